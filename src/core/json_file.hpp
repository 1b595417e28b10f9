#pragma once
// Reading and atomically writing JSON and text files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kestrimon::files {

namespace fs = std::filesystem;

// The whole file as bytes; the error text is the system's.
Result<std::string> read_text(const fs::path& path);

// Arrays and objects nested deeper than this are refused wherever we read outside input: copying,
// writing and freeing such a value recurses once per level.
inline constexpr size_t kMaxJsonDepth = 128;
// Texts longer than this are refused before they are read: the largest frame the gateway or the
// backend may send us is well below it.
inline constexpr size_t kMaxJsonBytes = 64 * 1024 * 1024;

// What the reader accepts. Every text that comes from outside this process is read through
// parse_json, never through the JSON library directly.
struct ReadLimits {
  size_t max_depth = kMaxJsonDepth;
  size_t max_bytes = kMaxJsonBytes;
  bool refuse_duplicate_keys = false;
};

// The byte offset at which `text` opens its (limit+1)-th nested array or object, if it does.
std::optional<size_t> nesting_beyond(std::string_view text, size_t limit);

// Parses one JSON value (white space around it allowed). When `refuse_duplicate_keys` is set,
// a key given twice in one object is an error. Error texts give the position and the kind of
// fault, never the text that was read. Nesting deeper than the limit, and texts longer than it,
// are refused before anything is built.
Result<json> parse_json(std::string_view text, const ReadLimits& limits);
Result<json> parse_json(std::string_view text, bool refuse_duplicate_keys = false);

// The parsed file, or an empty object when it is missing, unreadable, not UTF-8 or not JSON.
json read_json_or_empty(const fs::path& path);

enum class Mode { Normal, Private };  // Private: 0600

// Writes `content` to a temporary file in the same folder, flushes it and renames it over `path`.
// The parent folder must exist. Readers see the old or the new content, never a mix.
Status write_atomic(const fs::path& path, std::string_view content, Mode mode = Mode::Normal);

// Moves whatever stands at `path` (file, folder, unreadable file) to a new name,
// `<name>.broken-<unix ms>`, never replacing an existing one. Returns the new name. The caller
// decided from what it had read that the thing is unusable; nothing is read again here.
Result<fs::path> keep_aside(const fs::path& path);

}  // namespace kestrimon::files

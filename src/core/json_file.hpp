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

// Parses one JSON value (white space around it allowed). When `refuse_duplicate_keys` is set,
// a key given twice in one object is an error.
Result<json> parse_json(std::string_view text, bool refuse_duplicate_keys = false);

// The parsed file, or an empty object when it is missing, unreadable, not UTF-8 or not JSON.
json read_json_or_empty(const fs::path& path);

enum class Mode { Normal, Private };  // Private: 0600

// Writes `content` to a temporary file in the same folder, flushes it and renames it over `path`.
// The parent folder must exist. Readers see the old or the new content, never a mix.
Status write_atomic(const fs::path& path, std::string_view content, Mode mode = Mode::Normal);

// Keeps whatever stands at `path` under a new name, `<name>.broken-<unix ms>`: a file is copied,
// a folder (which no rename could replace) is moved. Returns the new name.
Result<fs::path> keep_aside(const fs::path& path);

// When `path` exists and does not parse as JSON (or is not a regular file), copies it aside as
// `<name>.broken-<unix ms>` and returns the copy's path. Nothing happens for a missing or valid file.
Result<std::optional<fs::path>> keep_unparsable_copy(const fs::path& path);

}  // namespace kestrimon::files

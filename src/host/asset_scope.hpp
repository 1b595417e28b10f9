#pragma once
// The asset protocol's scope: which local files the page may load through
// asset://localhost/<url-encoded absolute path>.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrimon::host {

namespace fs = std::filesystem;

// The base folders that scope patterns name. Empty members are unknown on this system.
struct BaseFolders {
  fs::path home, temp, download, document, desktop, picture, video, audio;
  fs::path config, data, cache;  // XDG config, data and cache homes

  // From the environment and the XDG user-dirs settings.
  static BaseFolders from_system();
};

// Maps patterns of the form "$VAR/**" or "$VAR/sub/folder/**" to folders:
// $HOME, $TEMP, $DOWNLOAD, $DOCUMENT, $DESKTOP, $PICTURE, $VIDEO, $AUDIO, $CACHE ($XDG_CACHE_HOME),
// $LOCALDATA ($XDG_DATA_HOME), $APPDATA (config/<identifier>), $APPLOCALDATA (data/<identifier>),
// $APPCACHE (cache/<identifier>), $APPLOG (data/<identifier>/logs). Patterns of another form,
// unknown variables and unknown folders are left out. The folders are made canonical as far as
// they exist; the file-system root is never a scope folder.
std::vector<fs::path> scope_folders(std::span<const std::string> patterns, std::string_view identifier,
                                    const BaseFolders& base);

// The local path that an asset:// address names, percent-decoded; nothing when the address is not
// asset://localhost/... or its escapes are broken.
std::optional<std::string> asset_url_path(std::string_view uri);

struct ScopedFile {
  int status = 0;  // 200, 403 (outside the scope) or 404 (no such regular file)
  fs::path path;   // the canonical path when 200
};

// Canonicalises `requested` (symbolic links and dot segments resolved) and admits it only when it
// lies below one of `folders` and below none of `denied` (which wins over any scope folder). A path
// outside the scope is 403 whether or not it exists.
ScopedFile resolve_in_scope(const fs::path& requested, std::span<const fs::path> folders,
                            std::span<const fs::path> denied = {});

// The folder a file manager opens to show `requested`: the canonical parent of the item (file or
// folder), only when the item exists and both it and that folder lie inside the scope and outside
// `denied`, as resolve_in_scope judges them.
std::optional<fs::path> reveal_folder(const fs::path& requested, std::span<const fs::path> folders,
                                      std::span<const fs::path> denied = {});

// The folders as resolve_in_scope compares them: canonical as far as they exist; empty and
// relative entries are left out.
std::vector<fs::path> canonical_folders(std::span<const std::string> folders);

struct ByteRange {
  uint64_t first = 0, last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};

// A Range header ("bytes=a-b", "bytes=a-", "bytes=-n"; one range) against a file of `size` bytes.
// Nothing when the header is not one such range (the whole file is served); an empty inner value
// when the range cannot be satisfied (416).
std::optional<std::optional<ByteRange>> parse_byte_range(std::string_view header, uint64_t size);

}  // namespace kestrimon::host

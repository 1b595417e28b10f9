#pragma once
// Media types by file extension, for the embedded page and for local files.
#include <string_view>

namespace kestrimon::host {

// The media type implied by the path's extension (case-insensitive);
// "application/octet-stream" when the extension is unknown or missing.
std::string_view mime_for_path(std::string_view path);

}  // namespace kestrimon::host

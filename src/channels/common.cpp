// Settings and the small helpers the channel commands share.
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "channels/internal.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"

namespace kestrimon::channels {

// A variable that is set but empty counts as unset, so the default address stays. The values are
// copied into the settings, which therefore do not depend on the environment afterwards.
Settings settings_from_environment() {
  Settings made;
  if (const char* v = std::getenv("KESTRIMON_WEIXIN_BASE_URL"); v && *v) made.weixin_base_url = v;
  if (const char* v = std::getenv("KESTRIMON_FEISHU_BASE_URL"); v && *v) made.feishu_base_url = v;
  return made;
}

// Codes outside the table give the bare number: 404 becomes "404 Not Found", while 418 becomes
// "418".
std::string http_status_text(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    default: break;
  }
  return phrase ? fmt::format("{} {}", status, phrase) : std::to_string(status);
}

// Strips every trailing slash from the base but adds none, so the path must bring its own. A base
// ending in "//" joined with "/token" has one slash between them.
std::string join_url(std::string_view base, std::string_view path_and_query) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path_and_query);
}

Result<json> parse_untrusted_json(std::string_view text) {
  // The parameter shares its name with the text namespace; lookup before :: ignores variables, so
  // this still reaches the namespace.
  if (!text::is_valid_utf8(text)) return fail("not UTF-8 text");
  return files::parse_json(text);
}

// A missing file is a success with an empty optional, so callers can tell it from a file that
// cannot be read or parsed. Those cases are errors that start with the path.
Result<std::optional<json>> read_json_document(const fs::path& file) {
  const std::string shown = text::path_text(file);
  std::error_code ec;
  const auto st = fs::status(file, ec);
  if (!fs::exists(st)) {
    // A status failure such as denied access also makes exists answer false; without this check it
    // would pass for a missing file.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(fmt::format("{}: {}", shown, ec.message()));
    return std::optional<json>{};
  }
  // The status follows links, so a link to a regular file is accepted. Folders and pipes are
  // refused before reading, as opening a pipe could block.
  if (!fs::is_regular_file(st)) return fail(fmt::format("{}: not a regular file", shown));
  auto content = files::read_text(file);
  if (!content) return fail(fmt::format("{}: {}", shown, content.error()));
  auto parsed = parse_untrusted_json(*content);
  if (!parsed) return fail(fmt::format("{}: {}", shown, parsed.error()));
  return std::optional<json>{std::move(*parsed)};
}

}  // namespace kestrimon::channels

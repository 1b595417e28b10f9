/*
 * Filters links by their text before the platform's default handler gets them. check_open_url
 * tests the scheme's syntax, then the list of accepted schemes, then the characters of the whole
 * link, then what follows the colon; a link that fails any step never reaches the handler.
 */
#include "host/opener.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/platform.hpp"

namespace kestrimon::host {
namespace {

bool is_scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

Status check_open_url(std::string_view url) {
  auto colon = url.find(':');
  if (url.empty() || colon == std::string_view::npos || colon == 0) {
    return fail("cannot open this link: it has no scheme (only http, https, mailto and tel links are opened)");
  }
  for (size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(url[i], i == 0)) {
      return fail("cannot open this link: its scheme is not valid (only http, https, mailto and tel links are opened)");
    }
  }
  std::string scheme = text::ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") {
    return fail(fmt::format("cannot open a link with the scheme \"{}\": only http, https, mailto and tel links are opened",
                            scheme));
  }
  // The unsigned type matters: as signed values, bytes above 0x7f would be negative and be refused
  // as control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return fail("cannot open this link: it contains white space or control characters");
  }
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/') {
      return fail(fmt::format("cannot open this {} link: it has no host", scheme));
    }
  } else if (rest.empty()) {
    return fail(fmt::format("cannot open this {} link: it is empty", scheme));
  }
  return {};
}

Status open_url_with_default_handler(const std::string& url) {
  if (auto ok = check_open_url(url); !ok) return ok;
  return platform::open_with_default_handler(url);
}

}  // namespace kestrimon::host

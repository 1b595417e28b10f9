#include "gateway_process/console.hpp"

#include <cstdint>

#include "app/data_dir.hpp"
#include "app/product.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "gateway_config/gateway_config.hpp"

namespace kestrimon::gateway_process {
namespace {

constexpr const char* kConsolePageName = "gateway-console.html";

// The gateway's console on this machine: the only address that may receive its token. The gateway
// listens on 127.0.0.1; another 127.x address on its port would be another program's.
bool is_gateway_console(const url::Address& address) {
  return address.scheme == "http" && address.port_number() == product::kGatewayPort && url::is_loopback_host(address.host) &&
         (!address.host.starts_with("127.") || address.host == "127.0.0.1");
}

// The pieces of a fragment written like a query, as they were, minus those whose key is "token".
std::string fragment_without_token(std::string_view fragment) {
  std::string kept;
  for (std::string_view piece : url::query_pieces(fragment))
    if (url::form_decode(piece.substr(0, piece.find('='))) != "token") kept += (kept.empty() ? "" : "&") + std::string(piece);
  return kept;
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A page that sends the browser on to `url` at once: the token travels in a private file instead
// of the opener's command line, where every account on the machine could read it.
std::string console_redirect_page(const std::string& url) {
  const std::string attr = html_escape(url);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + attr + "\">\n<title>OpenClaw</title></head>\n"
         "<body><p><a href=\"" + attr + "\">打开 OpenClaw 网关</a></p></body></html>\n";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> strip_token_pairs(std::string_view query) {
  auto pairs = url::form_pairs(query);
  std::erase_if(pairs, [](const auto& pair) { return pair.first == "token"; });
  return pairs;
}

Result<OfficialWebsiteTarget> official_website_target(const std::string& base_url, const std::string& token) {
  const std::string trimmed = text::trim(base_url);
  if (trimmed.empty()) return fail("Official website URL is empty");
  auto address = url::parse_web(trimmed);
  if (!address) return fail("Invalid official website URL " + trimmed + ": " + address.error());
  const std::string query = url::form_query(strip_token_pairs(address->query.value_or("")));
  std::string out = address->before_query() + (query.empty() ? "" : "?") + query;
  // The gateway's console takes the token from the fragment, which never reaches a server or a log.
  if (is_gateway_console(*address)) {
    std::string fragment = fragment_without_token(address->fragment.value_or(""));
    fragment += (fragment.empty() ? "" : "&") + url::form_query({{"token", token}});
    return OfficialWebsiteTarget{out + "#" + fragment, true};
  }
  if (address->fragment) out += "#" + *address->fragment;
  return OfficialWebsiteTarget{out, false};
}

std::filesystem::path console_page_path() { return app::data_dir() / kConsolePageName; }

Result<json> open_official_website(const std::string& base_url, const Openers& openers) {
  auto token = gateway_config::read_gateway_auth_token(app::data_dir() / gateway_config::kConfigFileName);
  if (!token) return fail(token.error());
  auto target = official_website_target(base_url, *token);
  if (!target) return fail(target.error());
  auto failed = [&](const std::string& why) {
    return fail("Failed to open official website " + text::trim(base_url) + ": " + why);
  };
  if (!target->with_token) {
    if (auto opened = openers.open_url(target->url); !opened) return failed(opened.error());
    return json(nullptr);
  }
  const auto page = console_page_path();
  if (auto written = files::write_atomic(page, console_redirect_page(target->url), files::Mode::Private); !written)
    return failed(written.error());
  if (auto opened = openers.open_file(page.string()); !opened) return failed(opened.error());
  return json(nullptr);
}

}  // namespace kestrimon::gateway_process

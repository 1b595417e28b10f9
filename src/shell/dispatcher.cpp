#include "app/product.hpp"
#include "shell/dispatcher.hpp"

#include <spdlog/spdlog.h>

#include <cctype>
#include <cstring>

#include "app/data_dir.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"
#include "gateway_config/gateway_config.hpp"

namespace kestrimon::shell {
namespace {

// The JSON reader's description of a value, as in "invalid type: integer `-1`, expected u32".
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string expected_integer(uint64_t max) {
  if (max == 0xFFFF) return "u16";
  if (max == 0xFFFFFFFFull) return "u32";
  return "u64";
}

// Completes one task-mode command: reads its arguments and runs its body on the runtime. An
// exception escaping the body is our panic: it stops the gateway (panic handler), and the page's
// call is rejected instead of hanging.
async::Task<void> run_task(const CommandSpec* spec, CommandContext* ctx, ArgReader args,
                           std::shared_ptr<host::Responder> responder) {
  try {
    auto result = co_await spec->task(*ctx, std::move(args));
    if (result) responder->resolve(*result);
    else responder->reject(result.error());
  } catch (const std::exception& e) {
    responder->reject(std::string("command ") + spec->name + " failed: " + e.what());
    async::report_panic(e.what());
  }
}

constexpr const char* kFormSafe = "*-._";

std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return text::utf8_lossy(out);
}

std::string form_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr(kFormSafe, c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Url {
  std::string scheme;        // lower case
  std::string host;          // for special schemes: the host without user and port
  std::optional<uint16_t> port;  // an explicit port
  std::string before_query;  // scheme://authority/path
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Enough of absolute-URL parsing for the website address: a scheme, and for special schemes an
// authority with a host and an optional numeric port.
Result<Url> parse_absolute_url(const std::string& s) {
  auto colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0])))
    return fail("relative URL without a base");
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return fail("relative URL without a base");
  }
  const std::string scheme = text::ascii_lower(s.substr(0, colon));
  Url url;
  url.scheme = scheme;
  std::string rest = s;
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    url.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    url.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string after = rest.substr(colon + 1);
    size_t slashes = 0;
    while (slashes < after.size() && (after[slashes] == '/' || after[slashes] == '\\')) ++slashes;
    std::string authority_and_path = after.substr(slashes);
    std::string authority = authority_and_path.substr(0, authority_and_path.find_first_of("/\\"));
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    std::string host = authority;
    // The port follows the last colon, which for an IPv6 address comes after its closing bracket.
    const auto bracket = authority.find(']');
    if (auto pc = authority.rfind(':'); pc != std::string::npos && (bracket == std::string::npos || pc > bracket)) {
      std::string port = authority.substr(pc + 1);
      host = authority.substr(0, pc);
      if (!port.empty() && (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
                            std::stoul(port) > 65535))
        return fail("invalid port number");
      if (!port.empty()) url.port = static_cast<uint16_t>(std::stoul(port));
    }
    if (host.empty()) return fail("empty host");
    if (host.find_first_of(" <>^|%") != std::string::npos) return fail("invalid domain character");
    url.host = text::ascii_lower(host);
    url.before_query = scheme + "://" + authority_and_path;
    if (authority_and_path.find('/') == std::string::npos) url.before_query += "/";
  } else {
    url.before_query = scheme + rest.substr(colon);
  }
  return url;
}

}  // namespace

std::optional<json> ArgReader::value(const char* key) const {
  if (!args_.is_object()) return std::nullopt;
  auto it = args_.find(key);
  if (it == args_.end()) return std::nullopt;
  return *it;
}

std::string ArgReader::missing(const char* key) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: command " + command_ +
         " missing required key " + key;
}

std::string ArgReader::mismatch(const char* key, const std::string& what) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + what;
}

Result<std::string> ArgReader::string(const char* key) const {
  auto v = value(key);
  if (!v) return fail(missing(key));
  if (!v->is_string()) return fail(mismatch(key, "invalid type: " + describe(*v) + ", expected a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> ArgReader::optional_string(const char* key) const {
  auto v = value(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(mismatch(key, "invalid type: " + describe(*v) + ", expected a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> ArgReader::boolean(const char* key) const {
  auto v = value(key);
  if (!v) return fail(missing(key));
  if (!v->is_boolean()) return fail(mismatch(key, "invalid type: " + describe(*v) + ", expected a boolean"));
  return v->get<bool>();
}

Result<uint64_t> ArgReader::integer(const char* key, uint64_t max) const {
  auto v = value(key);
  if (!v) return fail(missing(key));
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
    uint64_t n = v->get<uint64_t>();
    if (n > max) return fail(mismatch(key, "invalid value: integer `" + v->dump() + "`, expected " + expected_integer(max)));
    return n;
  }
  if (v->is_number_integer())
    return fail(mismatch(key, "invalid value: integer `" + v->dump() + "`, expected " + expected_integer(max)));
  return fail(mismatch(key, "invalid type: " + describe(*v) + ", expected " + expected_integer(max)));
}

Result<std::optional<uint64_t>> ArgReader::optional_integer(const char* key, uint64_t max) const {
  auto v = value(key);
  if (!v || v->is_null()) return std::optional<uint64_t>{};
  auto n = integer(key, max);
  if (!n) return fail(n.error());
  return std::optional<uint64_t>(*n);
}

Result<json> ArgReader::object(const char* key) const {
  auto v = value(key);
  if (!v) return fail(missing(key));
  if (!v->is_object()) return fail(mismatch(key, "invalid type: " + describe(*v) + ", expected a map"));
  return *v;
}

Result<json> ArgReader::any(const char* key) const {
  auto v = value(key);
  if (!v) return fail(missing(key));
  return *v;
}

Result<json> ArgReader::array(const char* key) const {
  auto v = value(key);
  if (!v) return fail(missing(key));
  if (!v->is_array()) return fail(mismatch(key, "invalid type: " + describe(*v) + ", expected a sequence"));
  return *v;
}

Result<std::optional<json>> ArgReader::optional_array(const char* key) const {
  auto v = value(key);
  if (!v || v->is_null()) return std::optional<json>{};
  if (!v->is_array()) return fail(mismatch(key, "invalid type: " + describe(*v) + ", expected a sequence"));
  return std::optional<json>(*v);
}

bool invoke_handler(CommandContext& ctx, const std::string& cmd, const json& args,
                    std::shared_ptr<host::Responder> responder) {
  const CommandSpec* spec = nullptr;
  for (const auto& c : command_table())
    if (cmd == c.name) {
      spec = &c;
      break;
    }
  if (!spec) return false;
  ArgReader reader(cmd, args);
  if (spec->mode == Mode::AtOnce) {
    Result<json> result = fail("");
    try {
      result = spec->at_once(ctx, reader);
    } catch (const std::exception& e) {
      responder->reject(std::string("command ") + spec->name + " failed: " + e.what());
      async::report_panic(e.what());
      return true;
    }
    if (result) responder->resolve(*result);
    else responder->reject(result.error());
    return true;
  }
  async::spawn(run_task(spec, &ctx, std::move(reader), std::move(responder)));
  return true;
}

std::vector<std::pair<std::string, std::string>> strip_token_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string key = form_decode(piece.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : form_decode(piece.substr(eq + 1));
      if (key != "token") pairs.emplace_back(std::move(key), std::move(value));
    }
    start = end + 1;
  }
  return pairs;
}

namespace {

constexpr uint16_t kGatewayPort = product::kGatewayPort;
constexpr const char* kConsolePageName = "gateway-console.html";

// The gateway's own console on this machine: the only address that may receive its token.
bool is_gateway_console(const Url& url) {
  return url.scheme == "http" && url.port == kGatewayPort &&
         (url.host == "127.0.0.1" || url.host == "localhost" || url.host == "[::1]");
}

// The pieces of a fragment written like a query, as they were, minus those whose key is "token".
std::string fragment_without_token(std::string_view fragment) {
  std::string kept;
  size_t start = 0;
  while (start <= fragment.size()) {
    size_t end = fragment.find('&', start);
    if (end == std::string_view::npos) end = fragment.size();
    std::string_view piece = fragment.substr(start, end - start);
    if (!piece.empty() && form_decode(piece.substr(0, piece.find('='))) != "token")
      kept += (kept.empty() ? "" : "&") + std::string(piece);
    start = end + 1;
  }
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

Result<OfficialWebsiteTarget> official_website_target(const std::string& base_url, const std::string& token) {
  const std::string trimmed = text::trim(base_url);
  if (trimmed.empty()) return fail("Official website URL is empty");
  auto url = parse_absolute_url(trimmed);
  if (!url) return fail("Invalid official website URL " + trimmed + ": " + url.error());
  std::string query;
  for (const auto& [k, v] : strip_token_pairs(url->query.value_or("")))
    query += (query.empty() ? "" : "&") + form_encode(k) + "=" + form_encode(v);
  std::string out = url->before_query + (query.empty() ? "" : "?") + query;
  // The gateway's console takes the token from the fragment, which never reaches a server or a log.
  if (is_gateway_console(*url)) {
    std::string fragment = fragment_without_token(url->fragment.value_or(""));
    fragment += (fragment.empty() ? "" : "&") + std::string("token=") + form_encode(token);
    return OfficialWebsiteTarget{out + "#" + fragment, true};
  }
  if (url->fragment) out += "#" + *url->fragment;
  return OfficialWebsiteTarget{out, false};
}

std::filesystem::path console_page_path() { return data_dir() / kConsolePageName; }

Result<json> open_official_website(CommandContext& ctx, const std::string& base_url) {
  auto token = gateway_config::read_gateway_auth_token(data_dir() / ".openclaw.json");
  if (!token) return fail(token.error());
  auto target = official_website_target(base_url, *token);
  if (!target) return fail(target.error());
  auto failed = [&](const std::string& why) {
    return fail("Failed to open official website " + text::trim(base_url) + ": " + why);
  };
  if (!target->with_token) {
    if (auto opened = ctx.open_url(target->url); !opened) return failed(opened.error());
    return json(nullptr);
  }
  const auto page = console_page_path();
  if (auto written = files::write_atomic(page, console_redirect_page(target->url), files::Mode::Private); !written)
    return failed(written.error());
  if (auto opened = ctx.open_file(page.string()); !opened) return failed(opened.error());
  return json(nullptr);
}

}  // namespace kestrimon::shell

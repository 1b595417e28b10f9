#include "shell/dispatcher.hpp"

#include <spdlog/spdlog.h>

#include <cctype>
#include <cstring>

#include "core/text.hpp"
#include "gateway_config/gateway_config.hpp"
#include "shell/data_dir.hpp"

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
    if (auto pc = authority.rfind(':'); pc != std::string::npos && authority.find(']') == std::string::npos) {
      std::string port = authority.substr(pc + 1);
      host = authority.substr(0, pc);
      if (!port.empty() && (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
                            std::stoul(port) > 65535))
        return fail("invalid port number");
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

// localhost, [::1] or a dotted IPv4 address in 127.0.0.0/8.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  int parts = 0;
  size_t i = 0;
  std::string first;
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    std::string part = host.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255)
      return false;
    if (parts++ == 0) first = part;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return parts == 4 && first == "127";
}

Result<std::string> official_website_url(const std::string& base_url, const std::string& token) {
  const std::string trimmed = text::trim(base_url);
  if (trimmed.empty()) return fail("Official website URL is empty");
  auto url = parse_absolute_url(trimmed);
  if (!url) return fail("Invalid official website URL " + trimmed + ": " + url.error());
  auto pairs = strip_token_pairs(url->query.value_or(""));
  // The gateway's token belongs to the gateway on this machine: any other address opens without it.
  if ((url->scheme == "http" || url->scheme == "https") && is_loopback_host(url->host)) pairs.emplace_back("token", token);
  std::string query;
  for (const auto& [k, v] : pairs) query += (query.empty() ? "" : "&") + form_encode(k) + "=" + form_encode(v);
  std::string out = url->before_query + (query.empty() ? "" : "?") + query;
  if (url->fragment) out += "#" + *url->fragment;
  return out;
}

Result<json> open_official_website(CommandContext& ctx, const std::string& base_url) {
  auto token = gateway_config::read_gateway_auth_token(data_dir() / ".openclaw.json");
  if (!token) return fail(token.error());
  auto url = official_website_url(base_url, *token);
  if (!url) return fail(url.error());
  if (auto opened = ctx.open_url(*url); !opened)
    return fail("Failed to open official website " + text::trim(base_url) + ": " + opened.error());
  return json(nullptr);
}

}  // namespace kestrimon::shell

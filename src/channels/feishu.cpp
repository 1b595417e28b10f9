// The Feishu channel: the saved credentials in `feishu.json`, the gateway's `channels.feishu`
// entry, and the credentials test against Feishu's tenant-token call.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <set>

#include "app/data_dir.hpp"
#include "channels/internal.hpp"
#include "core/http_client.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"
#include "gateway_config/gateway_config.hpp"

namespace kestrimon::channels {
namespace {

using async::Task;

// Joined to the data directory by both write_feishu_files and get_feishu_config, so saving and
// reading address the same file.
constexpr const char* kFileName = "feishu.json";
constexpr const char* kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";
// mask_all also uses the length of this text to step past a replacement, so the two stay in line
// if the mask is changed.
constexpr const char* kMask = "***";

// Every occurrence of each non-empty text of `secrets` replaced by the mask.
std::string mask_all(std::string text, const std::set<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty text is found at every position. Each hit would insert a mask and advance by the
    // same length, so the loop would never reach the end.
    if (secret.empty()) continue;
    // The search resumes behind the inserted mask, not inside it. With the secret "*", "a*b"
    // becomes "a***b" and the next search starts at "b"; starting at the mask itself would match
    // forever.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + std::strlen(kMask)))
      text.replace(at, secret.size(), kMask);
  }
  return text;
}

// The string values of members whose names end in "access_token", found in the raw text (plain
// or as escaped JSON inside a string) and in the parsed document.
void collect_tokens(std::string_view body, std::set<std::string>& out) {
  // Only the end of the name is searched for, so "tenant_access_token" is found as well. Working
  // on raw text means a body that is cut off or is no valid JSON still gives up its tokens.
  constexpr std::string_view kKey = "access_token";
  for (size_t at = body.find(kKey); at != std::string_view::npos; at = body.find(kKey, at + 1)) {
    size_t p = at + kKey.size();
    // Inside a JSON string that itself holds JSON, the closing quote of the name is written as a
    // backslash and a quote. The form found here also decides which quote must open and close the
    // value.
    const bool escaped = body.substr(p, 2) == "\\\"";
    if (!escaped && body.substr(p, 1) != "\"") continue;
    p += escaped ? 2 : 1;
    while (p < body.size() && std::isspace(static_cast<unsigned char>(body[p]))) ++p;
    // A quoted text without a colon after it is a value or a list item, not a member name.
    if (p >= body.size() || body[p] != ':') continue;
    ++p;
    while (p < body.size() && std::isspace(static_cast<unsigned char>(body[p]))) ++p;
    const std::string_view quote = escaped ? "\\\"" : "\"";
    // Numbers, null and nested values are passed over; only string values are collected.
    if (body.substr(p, quote.size()) != quote) continue;
    p += quote.size();
    size_t end = p;
    if (escaped) {
      // In the escaped form the value runs to the next backslash and quote. In the plain form a
      // backslash skips the character after it, so an escaped quote inside the value does not end
      // it.
      end = body.find(quote, p);
    } else {
      while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
    }
    // A missing closing quote, or a backslash as the last byte, puts the end outside the body. The
    // rest of the body then counts as the value, so a truncated token is still masked.
    if (end == std::string_view::npos || end > body.size()) end = body.size();
    if (end > p) out.emplace(body.substr(p, end - p));
  }
}

// Complements the raw scan: parsing resolves escapes, so a token written as "a\/b" is collected
// here as "a/b" and there as it was spelled. Objects and arrays are walked recursively to any
// depth.
void collect_tokens(const json& doc, std::set<std::string>& out) {
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (text::ends_with(it.key(), "access_token") && it->is_string()) out.insert(it->get<std::string>());
      collect_tokens(*it, out);
    }
  } else if (doc.is_array()) {
    for (const auto& v : doc) collect_tokens(v, out);
  }
}

// Counts code points, not bytes, so the cut never splits a multi-byte character of valid UTF-8.
std::string first_chars(std::string_view s, size_t limit) {
  size_t count = 0, i = 0;
  while (i < s.size() && count < limit) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: 0xC3 lies below 0xE0 and advances by 2, 0xE4
    // lies below 0xF0 and advances by 3.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // A sequence that breaks off at the end can push the index past the text, hence the upper bound.
  return std::string(s.substr(0, std::min(i, s.size())));
}

// All three members are present in every result; an absent text is written as null instead of
// being left out.
json test_result(bool success, std::optional<std::string> message, std::optional<std::string> bot_name) {
  json out;
  out["success"] = success;
  out["message"] = message ? json(*message) : json(nullptr);
  out["bot_name"] = bot_name ? json(*bot_name) : json(nullptr);
  return out;
}

// Writes the credentials file first and the gateway's configuration second, so a failure in the
// second part leaves the first one saved. Messages go into `log` for the caller to write, which
// keeps logging out of the locked section.
Status write_feishu_files(const std::string& app_id, const std::string& app_secret, std::vector<std::string>& log) {
  const fs::path data = app::data_dir();
  // Held from before the configuration is read until it is written back. The WeChat save takes the
  // same lock, so neither can overwrite a change the other made in between.
  std::lock_guard guard(gateway_config::config_file_lock());

  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return fail("Failed to create config dir: " + ec.message());
  ordered_json record;
  record["appId"] = app_id;
  record["appSecret"] = app_secret;
  record["enabled"] = true;
  const fs::path file = data / kFileName;
  std::string text;
  try {
    // The text is complete before the file is touched, so a serialization error leaves the old
    // file in place.
    text = dump_pretty(record);
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize config: ") + e.what());
  }
  if (auto w = files::write_atomic(file, text, files::Mode::Private); !w) return fail("Failed to write config: " + w.error());
  log.push_back(fmt::format("[Feishu] Config saved to: {}", text::path_text(file)));

  // The gateway's configuration: a file that cannot be read or parsed is left as it is.
  const fs::path config_file = data / gateway_config::kConfigFileName;
  const std::string shown = text::path_text(config_file);
  auto existing = read_json_document(config_file);
  if (!existing) return fail("Failed to read config: " + existing.error());
  // A missing file starts as an empty object, and so does one that holds only null. Any other top
  // level that is not an object is refused below instead of being overwritten.
  json doc = *existing ? std::move(**existing) : json::object();
  if (doc.is_null()) doc = json::object();
  if (!doc.is_object()) return fail(fmt::format("Failed to read config: {}: the top level is not an object", shown));
  // Indexing creates the member as null when it is missing, which the next step turns into an
  // object. `channels` refers into `doc`, so the assignment further down changes the document that
  // gets written.
  json& channels = doc["channels"];
  if (channels.is_null()) channels = json::object();
  if (!channels.is_object()) return fail(fmt::format("Failed to read config: {}: channels is not an object", shown));
  // The whole "feishu" entry is replaced, so members set there earlier do not survive. The other
  // channels and the rest of the document are kept.
  channels["feishu"] = json{
      {"appId", app_id},           {"appSecret", app_secret}, {"connectionMode", "websocket"}, {"dmPolicy", "pairing"},
      {"domain", "feishu"},        {"enabled", true},         {"groupPolicy", "allowlist"},   {"requireMention", true},
  };
  try {
    text = dump_pretty(doc);
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize config: ") + e.what());
  }
  if (auto w = files::write_atomic(config_file, text, files::Mode::Private); !w)
    return fail("Failed to write config: " + w.error());
  log.push_back("[Feishu] OpenClaw config updated with feishu channel");
  return {};
}

}  // namespace

// Masking comes before cutting. With a limit of 1000, an App Secret starting at character 996
// would otherwise be cut to five characters that no longer match the search.
std::string mask_feishu_body(std::string_view body, std::string_view secret, size_t limit) {
  std::set<std::string> secrets;
  collect_tokens(body, secrets);
  // A body that does not parse adds nothing here; the raw scan above has already run on it.
  if (auto doc = parse_untrusted_json(body)) collect_tokens(*doc, secrets);
  if (!secret.empty()) secrets.emplace(secret);
  return first_chars(mask_all(std::string(body), secrets), limit);
}

std::string decode_body(std::string_view body, std::string_view content_type) {
  const std::string lower = text::ascii_lower(content_type);
  auto at = lower.find("charset=");
  std::string charset;
  if (at != std::string::npos) {
    // Skips the 8 characters of "charset=". From `text/plain; charset="Latin1"; a=b` the steps
    // leave `"latin1"; a=b`, then `"latin1"`, then `latin1`. Without a semicolon, find gives npos
    // and the whole rest is kept.
    charset = lower.substr(at + 8);
    charset = charset.substr(0, charset.find(';'));
    std::erase(charset, '"');
    charset = text::trim(charset);
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii") {
    std::string out;
    for (unsigned char c : body) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // Latin-1 byte values equal the code points, so each byte from 0x80 up becomes two UTF-8
        // bytes: 0xE9 gives 0xC3 and 0xA9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  return text::utf8_lossy(body);
}

// Success is code 0, so every doubtful form has to end in another value: a missing code, the text
// "0" and the fraction 0.0 all give -1.
int64_t feishu_code(const json& answer) {
  if (!answer.is_object()) return -1;
  auto it = answer.find("code");
  if (it == answer.end()) return -1;
  // Has to come before the signed test, which is true for unsigned numbers too.
  // 9223372036854775808 is one above the signed maximum and gives -1 instead of wrapping to a
  // negative number.
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return -1;
}

// Whatever keeps the file from being used, be it missing, unreadable, no UTF-8 or lacking a member
// of the right type, gives null and not a failure. The caller cannot tell these cases apart.
Result<json> get_feishu_config() {
  const fs::path file = app::data_dir() / kFileName;
  auto content = files::read_text(file);
  if (!content || !text::is_valid_utf8(*content)) return json(nullptr);
  auto doc = files::parse_json(*content, true);
  if (!doc || !doc->is_object()) return json(nullptr);
  auto id = doc->find("appId");
  auto secret = doc->find("appSecret");
  auto enabled = doc->find("enabled");
  if (id == doc->end() || !id->is_string() || secret == doc->end() || !secret->is_string() || enabled == doc->end() ||
      !enabled->is_boolean())
    return json(nullptr);
  // Only these three members are passed on; others in the file are dropped.
  return json{{"appId", *id}, {"appSecret", *secret}, {"enabled", *enabled}};
}

Task<Result<json>> save_feishu_config(std::string app_id, std::string app_secret) {
  std::vector<std::string> log;
  // Captures by reference are valid because the coroutine's frame holds the arguments and `log`
  // until the awaited work has finished.
  auto work = [&] { return write_feishu_files(app_id, app_secret, log); };
  Status saved = co_await async::run_blocking(std::move(work));
  // Written before the result is examined, so a credentials file that was saved is reported even
  // when the configuration step failed.
  for (const auto& line : log) spdlog::info("{}", line);
  if (!saved) co_return fail(mask_all(saved.error(), {app_secret}));
  co_return json(nullptr);
}

// Fails only when the answer's body breaks off. A connection error, an HTTP error, bad JSON and
// refused credentials are all results with success false and a message.
Task<Result<json>> test_feishu_connection(Settings settings, std::string app_id, std::string app_secret) {
  const std::set<std::string> secrets{app_secret};
  const std::string url = join_url(settings.feishu_base_url, kTokenPath);
  spdlog::info("[Feishu] Testing connection for app_id: {}", app_id);
  spdlog::info("[Feishu] Calling API: {}", url);

  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = dump_compact(json{{"app_id", app_id}, {"app_secret", app_secret}});
  request.timeout = settings.feishu_timeout;
  request.max_body = settings.answer_limit;
  request.follow_redirects = false;  // a redirect must not carry the App Secret elsewhere
  auto exchange = co_await http::fetch_exchange(std::move(request));
  // No head means the service was never heard, which is a finding of the test. An error after the
  // head is handled below, once the status has been logged.
  if (exchange.error && !exchange.head_received) {
    const std::string error = mask_all(*exchange.error, secrets);
    spdlog::error("[Feishu] Connection error: {}", error);
    co_return test_result(false, "Connection error: " + error, std::nullopt);
  }
  const std::string status = http_status_text(exchange.response.status);
  spdlog::info("[Feishu] Response status: {}", status);
  if (exchange.error) co_return fail("Failed to read response: " + mask_all(*exchange.error, secrets));

  const std::string body = decode_body(exchange.response.body, exchange.response.content_type);
  spdlog::info("[Feishu] Raw response: {}", mask_feishu_body(body, app_secret));
  const long code_http = exchange.response.status;
  // Decided before parsing, so an error page that is not JSON is reported by its status and not as
  // invalid JSON.
  if (code_http < 200 || code_http > 299) co_return test_result(false, "HTTP error: " + status, std::nullopt);

  auto answer = parse_untrusted_json(body);
  if (!answer) {
    spdlog::error("[Feishu] JSON parse error: {}", answer.error());
    co_return test_result(false, "Invalid JSON response: " + answer.error(), std::nullopt);
  }
  const int64_t code = feishu_code(*answer);
  spdlog::info("[Feishu] Response code: {}", code);
  if (code == 0) {
    // The tenant's name fills the result's "bot_name"; without a text there it stays null and the
    // test still succeeds.
    std::optional<std::string> tenant;
    if (answer->is_object() && answer->contains("tenant_name") && (*answer)["tenant_name"].is_string())
      tenant = (*answer)["tenant_name"].get<std::string>();
    spdlog::info("[Feishu] Validation success, tenant: {}",
                 tenant ? "Some(" + dump_compact(json(*tenant)) + ")" : std::string("None"));
    co_return test_result(true, std::nullopt, tenant);
  }
  // The service's own text is used only for codes without a fixed message. An answer with neither
  // code nor msg gives "Feishu API error (-1): Unknown error".
  std::string msg = "Unknown error";
  if (answer->is_object() && answer->contains("msg") && (*answer)["msg"].is_string())
    msg = (*answer)["msg"].get<std::string>();
  std::string message;
  if (code == 10003) message = "Invalid App ID. Please check and try again.";
  else if (code == 10004) message = "Invalid App Secret. Please check and try again.";
  else message = fmt::format("Feishu API error ({}): {}", code, msg);
  spdlog::warn("[Feishu] Validation failed: {}", mask_all(message, secrets));
  co_return test_result(false, message, std::nullopt);
}

}  // namespace kestrimon::channels

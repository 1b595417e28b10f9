// Building, merging and writing `.openclaw.json`, its small readers, and the gateway token.
#include <spdlog/spdlog.h>

#include <chrono>

#include "app/data_dir.hpp"
#include "app/product.hpp"
#include "core/crypto.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"
#include "gateway_config/detail.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_protocol/device_identity.hpp"

namespace kestrimon::gateway_config {
namespace {

// Sections in which old entries that the built document lacks are carried over. Others, such as
// "models", "gateway" and "session", come from the built document alone, so a provider dropped
// from the settings also leaves the file.
constexpr const char* kKeptSections[] = {"agents", "channels", "messages", "plugins", "skills", "tools", "approvals"};

// Takes "0" and "12" but not "", "01" or "-1". The limit of 18 digits keeps the std::stoull in
// lookup from overflowing.
bool is_array_index(std::string_view t) {
  if (t.empty() || (t.size() > 1 && t[0] == '0')) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return t.size() < 19;
}

// The flag only picks the log line; the token is used the same way whether stored or new.
struct TokenChoice {
  std::string token;
  bool reused = false;
};

// Reuses a stored token unless it is missing, blank or the device serial (which every local
// user can read, so it must not be what guards the gateway).
TokenChoice choose_token(const json& old_doc) {
  const json* stored = lookup(old_doc, {"gateway", "auth", "token"});
  if (stored && stored->is_string()) {
    std::string token = text::trim(stored->get_ref<const std::string&>());
    if (!token.empty()) {
      auto serial = gateway_protocol::get_device_serial();
      // The stored token is already trimmed, so it is compared with the serial both as read and
      // trimmed. When no serial can be read there is nothing to compare with, and the stored token
      // stays.
      if (!serial || (token != *serial && token != text::trim(*serial))) return {std::move(token), true};
    }
  }
  return {random_hex_token(), false};
}

void log_token_choice(const TokenChoice& choice) {
  if (choice.reused) spdlog::info("[OpenClaw] Using stored gateway token");
  else spdlog::info("[OpenClaw] Generated new gateway token");
}

// What the blocking rewrite hands back, so that its callers can log after the file lock is
// released. kept_as is set only when the old file was unusable and a copy was put aside.
struct RewriteOutcome {
  TokenChoice token;
  std::optional<fs::path> kept_as;
  bool model_part_changed = false;
};

// Whether the gateway, on reading `next` after `old`, reloads its model settings: it does for a
// change anywhere under `models` or the agents' default model.
bool model_part_differs(const json& old, const json& next) {
  auto differs = [&](std::initializer_list<std::string_view> tokens) {
    const json* a = lookup(old, tokens);
    const json* b = lookup(next, tokens);
    // Present on one side only counts as a difference; absent on both sides does not.
    return (a == nullptr) != (b == nullptr) || (a && *a != *b);
  };
  return differs({"models"}) || differs({"agents", "defaults", "model"}) || differs({"agents", "defaults", "models"});
}

// One read-merge-write of `<dir>/.openclaw.json`, under the process-wide lock. Blocking.
Result<RewriteOutcome> rewrite_config(const fs::path& dir, const ModelConfig& values, const char* prompt) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Failed to create config dir: " + ec.message());
  const fs::path file = dir / kConfigFileName;

  // Held from the read to the refresh of the agents' copies, so that two rewrites cannot both
  // start from the same old file and lose one's result.
  std::lock_guard guard(config_file_lock());
  // An error here ends the rewrite before anything is overwritten, so the only copy of an unusable
  // old file is not lost.
  auto old = detail::read_existing_object(file);
  if (!old) return fail("Failed to write config: cannot keep the unreadable old file aside: " + old.error());
  // The token is chosen before the build because the new document embeds it. An old document
  // without a usable token leads to a new one.
  RewriteOutcome outcome{choose_token(old->doc), old->kept_as};
  json doc = build_gateway_config(dir / "workspace", outcome.token.token, values.provider_key, values.model_id,
                                  values.model_name, values.api_key, values.base_url, std::string(prompt));
  merge_config_sections(old->doc, doc);
  // Compared after the merge, since only then does doc hold what will be written, including the
  // agents' entries carried over from the old file.
  outcome.model_part_changed = model_part_differs(old->doc, doc);
  std::string text;
  try {
    // Serializing before the write means that an exception here leaves the old file as it was.
    text = dump_pretty(doc);
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize config: ") + e.what());
  }
  if (auto w = files::write_atomic(file, text, files::Mode::Private); !w) return fail("Failed to write config: " + w.error());
  // Runs only once the config is in place, so the agents' copies do not get ahead of it. It
  // reports no result, and the rewrite still succeeds when a copy could not be updated.
  if (const json* providers = lookup(doc, {"models", "providers"})) detail::refresh_agent_provider_copies(dir, *providers);
  return outcome;
}

void log_rewrite(const RewriteOutcome& outcome) {
  if (outcome.kept_as)
    spdlog::warn("[OpenClaw] Unusable old config kept as: {}", text::path_text(*outcome.kept_as));
  log_token_choice(outcome.token);
}

}  // namespace

namespace detail {

// A file that does not exist gives the default document with kept_as unset, and a JSON object is
// returned as parsed. Anything else, a directory included, is kept aside and reported through
// kept_as. The only error is a failure to keep it aside.
Result<ExistingDocument> read_existing_object(const fs::path& file) {
  ExistingDocument out;
  std::error_code ec;
  const auto st = fs::status(file, ec);
  if (!fs::exists(st)) return out;
  auto content = fs::is_regular_file(st) ? files::read_text(file) : Result<std::string>(fail("not a file"));
  Result<json> parsed = content ? files::parse_json(*content) : Result<json>(fail(content.error()));
  if (parsed && parsed->is_object()) {
    out.doc = std::move(*parsed);
    return out;
  }
  // Unreadable, not JSON, or JSON of another type: nothing of it can be merged, so it is
  // dropped whole; keep what stands there, decided from the bytes read above.
  auto copy = files::keep_aside(file);
  if (!copy) return fail(copy.error());
  out.kept_as = *copy;
  return out;
}

// Makes taking the model settings and writing them one step. It is an async mutex because its
// holders keep it across co_await; config_file_lock is a blocking one, held inside the worker's
// function.
async::AsyncMutex& model_change_mutex() {
  static async::AsyncMutex m;
  return m;
}

std::mutex& provider_store_lock() {
  static std::mutex m;
  return m;
}

}  // namespace detail

std::mutex& config_file_lock() {
  static std::mutex m;
  return m;
}

// Walks down by object key or array index, so {"a", "1"} on {"a":[5,6]} gives the 6. Returns
// nullptr when a step is absent or leads into a plain value; a member that holds null still gives
// a pointer. The pointer refers into doc and must not outlive it or a change to it.
const json* lookup(const json& doc, std::initializer_list<std::string_view> tokens) {
  const json* cur = &doc;
  for (std::string_view t : tokens) {
    if (cur->is_object()) {
      auto it = cur->find(t);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      if (!is_array_index(t)) return nullptr;
      size_t i = std::stoull(std::string(t));
      if (i >= cur->size()) return nullptr;
      cur = &(*cur)[i];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// Drops everything up to the first slash only: "acme/m1" becomes "m1", while "acme/team/m1"
// becomes "team/m1". An id without a slash is just trimmed.
std::string normalize_model_id(std::string_view model_id) {
  auto slash = model_id.find('/');
  if (slash != std::string_view::npos) model_id = model_id.substr(slash + 1);
  return text::trim(model_id);
}

// Provider "acme" with model id "acme/m1" and no name gives the default model "acme/m1" and a
// provider "acme" with one model whose id and name are both "m1". The prefix is cut from the id
// first, so it does not appear twice.
json build_gateway_config(const fs::path& workspace, const std::string& gateway_token, const std::string& provider_key,
                          const std::string& model_id, const std::string& model_name, const std::string& api_key,
                          const std::string& base_url, std::optional<std::string> system_prompt) {
  const std::string p = text::non_empty_or(provider_key, "bq");
  const std::string m = normalize_model_id(model_id);
  const std::string n = text::non_empty_or(model_name, m);

  json defaults = {
      {"compaction", {{"memoryFlush", {{"systemPrompt", system_prompt.value_or(kShortSystemPrompt)}}}}},
      // The gateway's periodic heartbeat would run agent turns against the user's model while
      // nobody uses the program; an interval of zero switches it off.
      {"heartbeat", {{"every", "0m"}}},
      {"maxConcurrent", 4},
      {"subagents", {{"maxConcurrent", 8}}},
      {"workspace", text::path_text(workspace)},
  };
  json providers = json::object();
  // Without a model id neither a default model nor a provider is written, and "providers" stays an
  // empty object.
  if (!m.empty()) {
    defaults["model"] = {{"primary", p + "/" + m}};
    json entry = {{"id", m}, {"input", json::array({"text", "image"})}, {"name", n}};
    providers[p] = {
        {"api", "openai-completions"},
        {"apiKey", text::trim(api_key)},
        {"baseUrl", text::trim(base_url)},
        {"models", json::array({entry})},
    };
  }

  json doc = json::object();
  doc["agents"] = {{"defaults", defaults}};
  doc["channels"] = json::object();
  // This section is not merged from the old file, so each rewrite sets it afresh and hand edits to
  // it are lost. Only the token carries over, through choose_token.
  doc["gateway"] = {
      {"auth", {{"mode", "token"}, {"token", gateway_token}}},
      {"bind", "loopback"},
      // Only the gateway's own pages may use the token from a browser.
      {"controlUi",
       {{"allowedOrigins", json::array({fmt::format("http://127.0.0.1:{}", product::kGatewayPort),
                                             fmt::format("http://localhost:{}", product::kGatewayPort)})},
        {"dangerouslyDisableDeviceAuth", true}}},
      {"http", {{"endpoints", {{"chatCompletions", {{"enabled", true}}}}}}},
      {"mode", "local"},
      {"port", product::kGatewayPort},
      {"tailscale", {{"mode", "off"}, {"resetOnExit", false}}},
  };
  doc["messages"] = {{"ackReactionScope", "group-mentions"}};
  doc["models"] = {{"mode", "merge"}, {"providers", providers}};
  // The browser plugin starts a browser control server at every start that the program never uses.
  doc["plugins"] = {{"entries", {{"browser", {{"enabled", false}}}}}, {"slots", {{"memory", "none"}}}};
  doc["session"] = {{"dmScope", "per-channel-peer"}};
  doc["skills"] = {{"install", {{"nodeManager", "npm"}}}};
  return doc;
}

// Fills gaps in target and leaves what it already has: {"a":1,"b":{"c":2}} with source
// {"a":9,"b":{"d":3}} becomes {"a":1,"b":{"c":2,"d":3}}. Arrays count as plain values and are not
// joined.
void merge_json_objects(json& target, const json& source) {
  if (!target.is_object() || !source.is_object()) return;
  for (auto it = source.begin(); it != source.end(); ++it) {
    auto found = target.find(it.key());
    if (found != target.end()) merge_json_objects(*found, it.value());
    else target[it.key()] = it.value();
  }
}

// Built values win over old ones: an agents' maxConcurrent edited to 6 goes back to 4, while a key
// that the build does not set survives. Sections that the build leaves out, such as "tools" and
// "approvals", are copied whole.
void merge_config_sections(const json& old_doc, json& new_doc) {
  if (!old_doc.is_object() || !new_doc.is_object()) return;
  for (const char* name : kKeptSections) {
    auto old_it = old_doc.find(name);
    if (old_it == old_doc.end()) continue;
    auto new_it = new_doc.find(name);
    if (new_it != new_doc.end()) merge_json_objects(*new_it, *old_it);
    else new_doc[name] = *old_it;
  }
}

namespace detail {

async::Task<Result<bool>> write_user_config_file(ModelConfig values) {
  const fs::path dir = app::data_dir();
  // The work runs off the coroutine's thread, so it holds its own copies of the folder and the
  // values.
  auto work = [dir, values] { return rewrite_config(dir, values, kFullSystemPrompt); };
  auto outcome = co_await async::run_blocking(std::move(work));
  if (!outcome) co_return fail(outcome.error());
  log_rewrite(*outcome);
  spdlog::info("[OpenClaw] Config updated at: {}", text::path_text(dir / kConfigFileName));
  co_return outcome->model_part_changed;
}

}  // namespace detail

// Drops the flag for a changed model part and does not take model_change_mutex itself;
// write_current_model_config calls it with that mutex held.
async::Task<Status> write_user_config(std::string provider_key, std::string model_id, std::string model_name,
                                      std::string api_key, std::string base_url) {
  ModelConfig values{std::move(provider_key), std::move(model_id), std::move(model_name), std::move(api_key),
                     std::move(base_url)};
  auto written = co_await detail::write_user_config_file(std::move(values));
  if (!written) co_return fail(written.error());
  co_return Status{};
}

async::Task<Status> write_current_model_config() {
  auto guard = co_await detail::model_change_mutex().lock();
  // Taken after the lock, so a caller that had to wait writes the settings as they are now, not as
  // they were when it queued. The guard lives until the write has ended.
  ModelConfig m = model_config_snapshot();
  co_return co_await write_user_config(std::move(m.provider_key), std::move(m.model_id), std::move(m.model_name),
                                       std::move(m.api_key), std::move(m.base_url));
}

// Differs from write_user_config_file in taking the folder from its caller, using the short system
// prompt and returning the token that the file now holds.
async::Task<Result<std::string>> refresh_gateway_config(fs::path config_dir) {
  const fs::path dir = std::move(config_dir);
  auto guard = co_await detail::model_change_mutex().lock();
  const ModelConfig values = model_config_snapshot();
  auto work = [dir, values] { return rewrite_config(dir, values, kShortSystemPrompt); };
  auto outcome = co_await async::run_blocking(std::move(work));
  if (!outcome) co_return fail(outcome.error());
  log_rewrite(*outcome);
  spdlog::info("[OpenClaw] Config written to: {}", text::path_text(dir / kConfigFileName));
  co_return outcome->token.token;
}

namespace {

// The document at `path`; the error texts name the file.
Result<json> read_config_document(const fs::path& path) {
  const std::string shown = text::path_text(path);
  auto content = files::read_text(path);
  if (!content) return fail("Failed to read OpenClaw config " + shown + ": " + content.error());
  // Checked before parsing so that bad bytes get a read error of their own instead of a parse
  // error.
  if (!text::is_valid_utf8(*content))
    return fail("Failed to read OpenClaw config " + shown + ": stream did not contain valid UTF-8");
  auto doc = files::parse_json(*content);
  if (!doc) return fail("Failed to parse OpenClaw config " + shown + ": " + doc.error());
  return std::move(*doc);
}

}  // namespace

// The first of the two that is a string wins and is returned untrimmed. Any failure gives an empty
// string, so the caller cannot tell a broken file from one without a token.
std::string read_client_token(const fs::path& path) {
  auto doc = read_config_document(path);
  if (!doc) return {};
  for (std::string_view key : {"token", "password"})
    if (const json* value = lookup(*doc, {"gateway", "auth", key}); value && value->is_string())
      return value->get<std::string>();
  return {};
}

// The file is read at each call, not when the function is made, so a client created after a
// rewrite gets the token written by it.
std::function<std::string()> client_token_source() {
  return [] { return read_client_token(app::data_dir() / kConfigFileName); };
}

// Unlike read_client_token, this trims the token, treats a blank one as missing and says what went
// wrong.
Result<std::string> read_gateway_auth_token(const fs::path& path) {
  const std::string shown = text::path_text(path);
  auto doc = read_config_document(path);
  if (!doc) return fail(doc.error());
  const json* token = lookup(*doc, {"gateway", "auth", "token"});
  if (token && token->is_string()) {
    std::string trimmed = text::trim(token->get_ref<const std::string&>());
    if (!trimmed.empty()) return trimmed;
  }
  return fail("Missing gateway.auth.token in OpenClaw config " + shown);
}

json read_json_file(const fs::path& path) { return files::read_json_or_empty(path); }

// 24 random bytes become 48 lowercase hex digits.
std::string random_hex_token() { return crypto::hex_lower(crypto::random_bytes(24)); }

}  // namespace kestrimon::gateway_config

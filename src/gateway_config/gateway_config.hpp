#pragma once
// The gateway's configuration file `.openclaw.json`, the current model choice, the provider store
// in `kestrimon.json`, the model commands of the page, the gateway token and the read-only
// queries over the gateway's pairing files.
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kestrimon::gateway_client {
struct OpenClawWsState;
}

namespace kestrimon::gateway_config {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Current model choice

struct ModelConfig {
  std::string provider_key;
  std::string model_id;
  std::string model_name;
  std::string api_key;
  std::string base_url;
  bool operator==(const ModelConfig&) const = default;
};

// The process-wide choice starts as {"bq", "", "", "", ""}. All five values sit behind one
// reader-writer lock, so a reader never sees one provider's key with another one's address.
std::string get_provider_key();
std::string get_model_id();
std::string get_model_name();
std::string get_api_key();
std::string get_base_url();
void set_provider_key(std::string value);
void set_model_id(std::string value);
void set_model_name(std::string value);
void set_api_key(std::string value);
void set_base_url(std::string value);

ModelConfig model_config_snapshot();
void set_model_config_values(const ModelConfig& config);
// Replaces all five values as one step (no trimming).
void apply_model_config(const ModelConfig& config);

// ---------------------------------------------------------------------------------------------
// Configuration document

inline constexpr const char* kShortSystemPrompt = "请使用中文进行所有对话和回复。";
inline constexpr const char* kFullSystemPrompt =
    "请使用中文进行所有对话和回复。用户的默认语言是中文，所以你应该始终使用中文进行交流，除非用户明确要求使用其他语言。";
inline constexpr const char* kConfigFileName = ".openclaw.json";

// Held around every read-merge-write of `.openclaw.json` by any writer in this process. Take it
// only on a blocking thread and never across a co_await.
std::mutex& config_file_lock();

// The text after the first "/" (when there is one), trimmed.
std::string normalize_model_id(std::string_view model_id);

json build_gateway_config(const fs::path& workspace, const std::string& gateway_token, const std::string& provider_key,
                          const std::string& model_id, const std::string& model_name, const std::string& api_key,
                          const std::string& base_url, std::optional<std::string> system_prompt = std::nullopt);

// Merges `source` into `target`: objects key by key to any depth, the target's value wins
// everywhere else; keys only the source has are copied. Nothing happens unless both are objects.
void merge_json_objects(json& target, const json& source);

// Carries the kept sections (agents, channels, messages, plugins, skills, tools, approvals) of
// `old_doc` into `new_doc`; every other member of the old document is dropped.
void merge_config_sections(const json& old_doc, json& new_doc);

// Rewrites `.openclaw.json` in the data folder from these values with the full system prompt.
async::Task<Status> write_user_config(std::string provider_key, std::string model_id, std::string model_name,
                                      std::string api_key, std::string base_url);

// Rewrites `.openclaw.json` in the data folder from the current model choice (full system prompt);
// a model change cannot come between reading the choice and writing the file.
async::Task<Status> write_current_model_config();

// Rewrites `.openclaw.json` in `config_dir` from the current model choice with the short system
// prompt; returns the gateway token written into it. The folder is taken by value: the task
// may start after the caller's expression has ended.
async::Task<Result<std::string>> refresh_gateway_config(fs::path config_dir);

// The trimmed, non-blank text at gateway.auth.token of the given document.
Result<std::string> read_gateway_auth_token(const fs::path& path);
// The token the gateway client sends, by the client's own rule: gateway.auth.token when it is a
// JSON text, else gateway.auth.password when that is a text, else empty (also when the file is
// missing or no JSON). Used unchanged: not trimmed, and an empty token text wins over a password.
std::string read_client_token(const fs::path& path);
// The source the gateway client takes its token from: read_client_token of `.openclaw.json` in
// the data folder, read at each call.
std::function<std::string()> client_token_source();

// The parsed file, or an empty object on any failure.
json read_json_file(const fs::path& path);

// The walk of a JSON pointer whose tokens are given unescaped: a member by name in an object, an
// element by decimal index in an array. Nothing when a step is missing.
const json* lookup(const json& doc, std::initializer_list<std::string_view> tokens);

// ---------------------------------------------------------------------------------------------
// Gateway token

// A rewrite of `.openclaw.json` keeps the non-blank gateway.auth.token already stored (when it
// is not the device serial), else stores a fresh random_hex_token. Never logged.
// 48 lower-case hexadecimal characters from 24 secure random bytes.
std::string random_hex_token();

// ---------------------------------------------------------------------------------------------
// Gateway pairing records (read only; the gateway owns these files)

// True when identity/device-auth.json gives the "operator" token both operator.write and
// operator.approvals.
bool gateway_device_token_has_operator_scopes();
// The requestId of the gateway's own waiting backend pairing request asking for operator.write.
std::optional<std::string> find_own_pending_pair_request();
// True when the pairing files show the gateway's own backend client as a device the gateway does
// not know, with no waiting request (or as no identity yet: the client would make a new one). The
// gateway then accepts it on loopback with the shared token and changes nothing, so connecting it
// would teach nothing. False whenever a file does not read or the device is known to the gateway
// (its pairing may lack scopes: only connecting tells).
bool backend_gateway_pairing_is_settled();
// Moves devices/paired.json and devices/pending.json aside (`files::keep_aside`) when the gateway
// could not read them, so that it starts new ones instead of failing every connection. Returns
// the names they were kept as. Logs what it did.
std::vector<fs::path> set_aside_unreadable_pairing_files();

// ---------------------------------------------------------------------------------------------
// Provider store (`providers` of kestrimon.json)

struct BelqoCustomModelConfig {
  std::string id;
  std::string provider_key;
  std::string model_id;
  std::string model_name;
  std::string api_key;
  std::string base_url;
  bool operator==(const BelqoCustomModelConfig&) const = default;
};

struct BelqoOfficialModelConfig {
  std::string model_id;
  std::string model_name;
  bool operator==(const BelqoOfficialModelConfig&) const = default;
};

struct BelqoOfficialProviderConfig {
  std::string api_key;
  std::string base_url;
  std::vector<BelqoOfficialModelConfig> models;
  bool operator==(const BelqoOfficialProviderConfig&) const = default;
};

struct ProviderStore {
  std::vector<BelqoCustomModelConfig> custom_models;
  std::optional<BelqoOfficialProviderConfig> official_provider;
  bool operator==(const ProviderStore&) const = default;
};

struct BelqoStoredModelConfig {
  std::string id;
  std::string model_id;
  std::string model_name;
  std::string api_key;
  std::string base_url;
  bool operator==(const BelqoStoredModelConfig&) const = default;
};

struct BelqoStoredProviderConfig {
  std::string api_key;
  std::string base_url;
  std::vector<BelqoStoredModelConfig> models;
  bool operator==(const BelqoStoredProviderConfig&) const = default;
};

// Reads a "providers" value as a map of provider key to stored provider; nothing when any part
// of it does not read.
std::optional<std::map<std::string, BelqoStoredProviderConfig>> parse_stored_providers(const json& providers);

// A settings file whose providers could not be read, kept aside and written anew with what the
// gateway's configuration still holds of the current model: the official provider's key and
// address when the current model is official, else the current custom model. The other custom
// models (their keys with them) cannot be brought back.
struct ProviderStoreRebuild {
  fs::path settings_path;
  fs::path kept_as;
  bool official_credentials = false;  // the official provider's key and address were brought back
  bool current_model = false;         // the current model is in the new store
};

// Rebuilds the settings file when it exists and its providers do not read; a readable or missing
// file is left alone. Answers the rebuild of the current settings file made in this process (now
// or earlier), if any; a failure to rebuild is logged and leaves the file for the next save.
std::optional<ProviderStoreRebuild> recover_provider_store();

ProviderStore load_provider_store();
Status save_provider_store(const fs::path& settings_path, const ProviderStore& store);
ProviderStore normalize_provider_store(ProviderStore store);
BelqoCustomModelConfig normalize_custom_model(BelqoCustomModelConfig model);
BelqoOfficialModelConfig normalize_official_model(BelqoOfficialModelConfig model);
BelqoStoredProviderConfig normalize_stored_provider(BelqoStoredProviderConfig provider);
BelqoStoredModelConfig normalize_stored_model(BelqoStoredModelConfig model);

// ---------------------------------------------------------------------------------------------
// Model settings

// Start-up: from `.openclaw.json`, else from the provider store, else the defaults stay.
void restore_model_config();
std::optional<ModelConfig> read_model_config_from_gateway_config();
std::optional<ModelConfig> restore_from_provider_store();
Status upsert_custom_model(BelqoCustomModelConfig record);

// The current model as "provider/model" for a chat session; empty when none is chosen.
std::string current_session_model();
// Points the main chat session at provider/model through the running gateway; skipped (success)
// when there is no connected client.
async::Task<Status> sync_main_session_model(gateway_client::OpenClawWsState& state, std::string provider_key,
                                            std::string model_id);

// The page's model commands (arguments already read by the dispatcher).
Result<json> get_model_config();
// When the write changes the gateway's model settings and the gateway runs connected, the answer
// waits (20 s at most) until the gateway reports that it has reloaded them (gateway_reload_watch):
// a message sent right after the answer then goes out with the new settings.
async::Task<Result<json>> set_model_config(gateway_client::OpenClawWsState& state,
                                           std::optional<std::string> provider_key, std::string model_id,
                                           std::optional<std::string> model_name, std::optional<std::string> api_key,
                                           std::optional<std::string> base_url);
Result<json> upsert_custom_model_config(std::string id, std::optional<std::string> provider_key, std::string model_id,
                                        std::string model_name, std::string api_key, std::string base_url);
Result<json> set_official_model_provider(std::string api_key, std::string base_url);
// `models`: a list whose entries are objects {model_id, model_name} (both texts) or arrays of
// exactly two texts.
Result<json> set_official_model_provider_models(const json& models);

}  // namespace kestrimon::gateway_config

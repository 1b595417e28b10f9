// The model settings: start-up restore, the page's model commands and the main session's model.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/data_dir.hpp"
#include "core/text.hpp"
#include "gateway_client/gateway_client.hpp"
#include "gateway_config/detail.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_config/reload_watch.hpp"

namespace kestrimon::gateway_config {
namespace {

// Sent as the session key of sessions.patch, so a model change repoints this one session and
// leaves other sessions alone.
const char* kMainSessionKey = "agent:main:main";

// How long a model change waits for the running gateway to take the new settings in.
constexpr std::chrono::seconds kGatewayReloadWait{20};

// Waits until the gateway this program runs has reloaded its configuration after the write that
// followed `seen` reloads: a message sent right after the change then already runs on the new
// settings. The gateway watches its file whether or not our connection to it is up (a new login
// replaces the client while the page changes the model), so only a gateway that is not running
// has nothing to reload. A reload that does not come is logged and the change goes on.
async::Task<void> wait_for_gateway_reload(uint64_t seen) {
  ReloadWatch& watch = gateway_reload_watch();
  if (!watch.following()) co_return;
  const auto started = async::Clock::now();
  const bool reloaded = co_await watch.wait_past(seen, kGatewayReloadWait);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(async::Clock::now() - started).count();
  if (reloaded) spdlog::info("[ModelConfig] Gateway reloaded the new model settings after {} ms", took);
  else spdlog::warn("[ModelConfig] Gateway did not report reloading the new model settings within {} ms", took);
}

json official_json(const BelqoOfficialProviderConfig& o) {
  // Starts as an array rather than a null value, so a provider without models is answered with an
  // empty list.
  json models = json::array();
  for (const auto& m : o.models) models.push_back({{"model_id", m.model_id}, {"model_name", m.model_name}});
  return {{"api_key", o.api_key}, {"base_url", o.base_url}, {"models", std::move(models)}};
}

json custom_json(const BelqoCustomModelConfig& c) {
  return {{"id", c.id},           {"provider_key", c.provider_key}, {"model_id", c.model_id},
          {"model_name", c.model_name}, {"api_key", c.api_key},         {"base_url", c.base_url}};
}

// Runs load-change-save of the store as one step against other writers in this process.
template <class F>
Status change_store(F change) {
  // Comes before the load, so that a settings file whose providers do not read is rebuilt first
  // and the change is applied to what could be brought back.
  recover_provider_store();
  // Held from the load to the end of the save; otherwise two changes could load the same store and
  // the later save would drop the earlier one. The callback runs under this plain mutex, so it
  // must not call change_store itself.
  std::lock_guard guard(detail::provider_store_lock());
  ProviderStore store = load_provider_store();
  // A refused change returns before the save, so whatever the callback did to its copy of the
  // store never reaches the file.
  if (auto s = change(store); !s) return s;
  return save_provider_store(app::settings_file_path(), normalize_provider_store(std::move(store)));
}

// Gives the JSON kind, such as "number" or "null", so error messages name what was sent without
// repeating the value.
std::string describe_type(const json& v) { return v.type_name(); }

// One entry of set_official_model_provider_models: {model_id, model_name} or [model_id, model_name].
Result<BelqoOfficialModelConfig> read_official_entry(const json& v) {
  // The array form goes by position: ["m1", "Model One"] gives the id m1 and the name Model One.
  // One or three elements are refused instead of being filled up or cut.
  if (v.is_array()) {
    if (v.size() != 2) return fail("invalid length " + std::to_string(v.size()) + ", expected 2 elements");
    if (!v[0].is_string() || !v[1].is_string()) return fail("invalid type: expected two strings");
    return BelqoOfficialModelConfig{v[0].get<std::string>(), v[1].get<std::string>()};
  }
  if (!v.is_object()) return fail("invalid type: " + describe_type(v) + ", expected an object {model_id, model_name}");
  BelqoOfficialModelConfig m;
  // Pairs each member name with the field it fills, so both get the same two checks. The first one
  // missing or not a text ends the read; further members of the object are ignored.
  for (auto [key, out] : {std::pair{"model_id", &m.model_id}, std::pair{"model_name", &m.model_name}}) {
    auto it = v.find(key);
    if (it == v.end()) return fail(std::string("missing field `") + key + "`");
    if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: " + describe_type(*it) + ", expected a string");
    *out = it->get<std::string>();
  }
  return m;
}

}  // namespace

// Takes the provider from the primary model reference, then reads that provider's entry for the
// other values, filling gaps from the choice in memory. Nothing is returned only when the file is
// not found: one that exists but does not parse reads as an empty object and yields provider "bq"
// with the current id, key and address.
std::optional<ModelConfig> read_model_config_from_gateway_config() {
  const fs::path file = app::data_dir() / kConfigFileName;
  std::error_code ec;
  if (!fs::exists(fs::status(file, ec))) return std::nullopt;
  const json doc = read_json_file(file);
  const ModelConfig current = model_config_snapshot();

  std::string provider = "bq";
  std::optional<std::string> primary_model;
  const json* primary = lookup(doc, {"agents", "defaults", "model", "primary"});
  if (primary && primary->is_string()) {
    const std::string t = text::trim(primary->get_ref<const std::string&>());
    if (!t.empty()) {
      std::string rest = t;
      // "custom/m1" gives provider custom and model m1. "/m1" has an empty provider part and falls
      // back to bq, as does a plain "m1" without a slash.
      if (auto slash = t.find('/'); slash != std::string::npos) {
        provider = text::non_empty_or(std::string_view(t).substr(0, slash), "bq");
        rest = t.substr(slash + 1);
      }
      primary_model = normalize_model_id(rest);
    }
  }

  // The provider is a member name: looked up by name, so "/" or "~" in it cannot misdirect.
  auto at = [&](std::initializer_list<std::string_view> suffix) -> const json* {
    // Fetches the provider's entry first and then goes down one step at a time, since the suffix
    // arrives as a list of its own. The first missing step gives a null pointer, which the uses
    // below test before the value's type.
    const json* p = lookup(doc, {"models", "providers", provider});
    if (!p) return nullptr;
    const json* cur = p;
    for (auto t : suffix) {
      cur = lookup(*cur, {t});
      if (!cur) return nullptr;
    }
    return cur;
  };

  ModelConfig out;
  out.provider_key = provider;
  // "0" is the first element of the provider's model list. Its id wins over the primary reference,
  // which in turn wins over the id in memory: with primary "bq/m1" and no such entry, m1 becomes
  // both id and name.
  if (const json* id = at({"models", "0", "id"}); id && id->is_string())
    out.model_id = normalize_model_id(id->get_ref<const std::string&>());
  else
    out.model_id = primary_model.value_or(current.model_id);
  if (const json* name = at({"models", "0", "name"}); name && name->is_string() && !text::is_blank(name->get_ref<const std::string&>()))
    out.model_name = name->get<std::string>();
  else
    out.model_name = out.model_id;
  // Only a missing or non-text key or address falls back to the value in memory; an empty text in
  // the file is taken as it stands.
  const json* key = at({"apiKey"});
  out.api_key = key && key->is_string() ? key->get<std::string>() : current.api_key;
  const json* url = at({"baseUrl"});
  out.base_url = url && url->is_string() ? url->get<std::string>() : current.base_url;
  return out;
}

// Picks the first usable model, the official provider before the custom records. Official models
// carry no credentials of their own, so they count only when the provider has both key and
// address; with one of them blank, its models are passed over and the custom records are tried.
std::optional<ModelConfig> restore_from_provider_store() {
  const ProviderStore store = normalize_provider_store(load_provider_store());
  if (store.official_provider) {
    const auto& o = *store.official_provider;
    const std::string api_key = text::trim(o.api_key);
    const std::string base_url = text::trim(o.base_url);
    if (!api_key.empty() && !base_url.empty()) {
      for (const auto& raw : o.models) {
        auto m = normalize_official_model(raw);
        if (!m.model_id.empty()) return ModelConfig{"bq", m.model_id, m.model_name, api_key, base_url};
      }
    }
  }
  for (const auto& raw : store.custom_models) {
    auto c = normalize_custom_model(raw);
    // A custom record needs id, key and address together; an incomplete one is skipped and does
    // not end the search.
    if (!c.model_id.empty() && !text::is_blank(c.api_key) && !text::is_blank(c.base_url))
      return ModelConfig{c.provider_key, c.model_id, c.model_name, c.api_key, c.base_url};
  }
  return std::nullopt;
}

void restore_model_config() {
  // Has to precede the fallback below, which loads the same settings file and should find the
  // rebuilt store.
  recover_provider_store();
  // The gateway's file has priority, and the store is asked only when that file is not found. Both
  // results replace all five values in one step, so no reader sees a half-restored choice.
  if (auto from_file = read_model_config_from_gateway_config()) {
    apply_model_config(*from_file);
    spdlog::info("[ModelConfig] Loaded from .openclaw.json");
  } else if (auto from_store = restore_from_provider_store()) {
    apply_model_config(*from_store);
    spdlog::info("[ModelConfig] Restored from Belqo local model state");
  } else {
    spdlog::info("[ModelConfig] No .openclaw.json found, using in-memory defaults");
  }
}

std::string current_session_model() {
  const ModelConfig current = model_config_snapshot();
  const std::string provider = text::trim(current.provider_key);
  const std::string model = text::trim(current.model_id);
  // The start-up choice has provider bq but no model id, so it gives an empty text here and not
  // "bq/".
  if (provider.empty() || model.empty()) return {};
  return provider + "/" + model;
}

// The texts are taken by value and live in the coroutine across its suspensions; the state is a
// reference and must outlive the task's use of it. A blank provider or model, no client and a
// client that is not connected all count as success; only a failed request is an error.
async::Task<Status> sync_main_session_model(gateway_client::OpenClawWsState& state, std::string provider_key,
                                            std::string model_id) {
  const std::string provider = text::trim(provider_key);
  const std::string model = text::trim(model_id);
  if (provider.empty() || model.empty()) co_return Status{};
  gateway_client::ClientPtr client = gateway_client::current_ws_client(state);
  if (!client) {
    spdlog::info("[ModelConfig] Skip session sync: OpenClaw WebSocket not initialized");
    co_return Status{};
  }
  const gateway_client::OpenClawWsStatus status = co_await gateway_client::ws_status(*client);
  if (!status.connected) {
    spdlog::info("[ModelConfig] Skip session sync: OpenClaw WebSocket not connected");
    co_return Status{};
  }
  const std::string reference = provider + "/" + model;
  json params = {{"key", kMainSessionKey}, {"model", reference}};
  auto reply = co_await gateway_client::gateway_request(*client, "sessions.patch", std::move(params));
  if (!reply) co_return fail(reply.error());
  spdlog::info("[ModelConfig] Main session synced to model via gateway: {}", reference);
  co_return Status{};
}

Result<json> get_model_config() {
  const auto rebuild = recover_provider_store();
  // The file is preferred to memory, so the page sees what the gateway is configured with even if
  // the two differ. The choice in memory serves only when the file is not found.
  const ModelConfig current = read_model_config_from_gateway_config().value_or(model_config_snapshot());
  const ProviderStore store = load_provider_store();
  json custom = json::array();
  for (const auto& c : store.custom_models) custom.push_back(custom_json(c));
  json answer{
      {"provider_key", current.provider_key},
      {"model_id", current.model_id},
      {"model_name", current.model_name},
      {"api_key", current.api_key},
      {"base_url", current.base_url},
      {"official_provider", store.official_provider ? official_json(*store.official_provider) : json(nullptr)},
      {"custom_models", std::move(custom)},
  };
  // Only after the settings file had to be rebuilt: the page tells the user what was lost.
  if (rebuild)
    answer["settings_rebuilt"] = {{"kept_as", rebuild->kept_as.filename().string()},
                                  {"official_credentials", rebuild->official_credentials},
                                  {"current_model", rebuild->current_model}};
  return answer;
}

async::Task<Result<json>> set_model_config(gateway_client::OpenClawWsState& state,
                                           std::optional<std::string> provider_key, std::string model_id,
                                           std::optional<std::string> model_name, std::optional<std::string> api_key,
                                           std::optional<std::string> base_url) {
  // Chat messages wait until the gateway runs on the new settings (or the change has failed).
  auto held = co_await gateway_client::model_change_gate().lock();
  ModelConfig next;
  bool model_part_changed = false;
  // Read before the write: a reload that comes between the write and the wait still counts.
  uint64_t reloads_seen = 0;
  {
    // Released at the end of this inner block, before the wait of up to 20 seconds, so other
    // writers of the file are not held up by a slow reload.
    auto guard = co_await detail::model_change_mutex().lock();
    // Read with the mutex already held: a count taken while still queuing for it could be passed
    // by the reload of the previous writer's change, and the wait would end too early.
    reloads_seen = gateway_reload_watch().applied();
    const ModelConfig old = model_config_snapshot();
    // An absent or blank provider keeps the old one. Key and address differ: absent keeps the old
    // value, but a given blank text clears it, so an api_key of "  " is stored as "".
    next.provider_key = provider_key ? text::non_empty_or(*provider_key, old.provider_key) : old.provider_key;
    next.model_id = text::trim(model_id);
    // Checked before the write, so a refused call leaves both the file and the choice in memory as
    // they were.
    if (next.model_id.empty()) co_return fail("model_id is required");
    next.model_name = model_name ? text::non_empty_or(*model_name, next.model_id) : next.model_id;
    next.api_key = api_key ? text::trim(*api_key) : old.api_key;
    next.base_url = base_url ? text::trim(*base_url) : old.base_url;

    // The file comes first and memory follows only on success; after a failed write the process
    // goes on with the old choice.
    auto written = co_await detail::write_user_config_file(next);
    if (!written) {
      spdlog::error("[ModelConfig] Failed to sync OpenClaw config: {}", written.error());
      co_return fail("Failed to sync OpenClaw config: " + written.error());
    }
    model_part_changed = *written;
    set_model_config_values(next);
    spdlog::info("[ModelConfig] OpenClaw config synced with new model_id");
    spdlog::info("[ModelConfig] provider_key set to: {}", next.provider_key);
    spdlog::info("[ModelConfig] model_id set to: {}", next.model_id);
    spdlog::info("[ModelConfig] model_name set to: {}", next.model_name);
    // For the key and the address only the fact of a change is logged, which keeps the key out of
    // the log.
    if (next.api_key != old.api_key) spdlog::info("[ModelConfig] api_key updated");
    if (next.base_url != old.base_url) spdlog::info("[ModelConfig] base_url updated");
  }
  // When the write left the gateway's model settings as they were, no reload is to be expected and
  // waiting would only use up the full time.
  if (model_part_changed) co_await wait_for_gateway_reload(reloads_seen);
  // Comes after the wait, so the gateway has had its chance to load the provider before the
  // session is pointed at it. An error from here does not undo the change: the file and memory
  // already hold the new choice.
  auto synced = co_await sync_main_session_model(state, next.provider_key, next.model_id);
  if (!synced) co_return fail(synced.error());
  co_return json(nullptr);
}

Status upsert_custom_model(BelqoCustomModelConfig record) {
  BelqoCustomModelConfig next = normalize_custom_model(std::move(record));
  // A blank model id would be dropped by the store's normalisation, silently deleting the record
  // it was meant to update.
  if (next.model_id.empty()) return fail("model_id is required");
  // Another record with the same provider and model id is refused, while the record's own id is
  // left out so that it can be saved again. With record 1 as custom/m1 and record 2 as custom/m2,
  // changing record 2 to m1 fails, but giving record 1 a new key works.
  return change_store([&](ProviderStore& store) -> Status {
    for (const auto& m : store.custom_models)
      if (m.id != next.id && m.provider_key == next.provider_key && m.model_id == next.model_id)
        return fail("provider_key + 模型 ID 组合不能重复");
    auto same = std::find_if(store.custom_models.begin(), store.custom_models.end(),
                             [&](const BelqoCustomModelConfig& m) { return m.id == next.id; });
    // An update keeps its place, a new record goes to the front. The order counts:
    // restore_from_provider_store takes the first complete custom record, so the newest is tried
    // first.
    if (same != store.custom_models.end()) *same = next;
    else store.custom_models.insert(store.custom_models.begin(), next);
    return {};
  });
}

Result<json> upsert_custom_model_config(std::string id, std::optional<std::string> provider_key, std::string model_id,
                                        std::string model_name, std::string api_key, std::string base_url) {
  // Only an absent provider becomes "custom"; a given text, even an empty one, goes on to the
  // normalisation as it is.
  BelqoCustomModelConfig record{std::move(id),         provider_key.value_or("custom"), std::move(model_id),
                                std::move(model_name), std::move(api_key),              std::move(base_url)};
  if (auto s = upsert_custom_model(std::move(record)); !s) return fail(s.error());
  return json(nullptr);
}

Result<json> set_official_model_provider(std::string api_key, std::string base_url) {
  auto s = change_store([&](ProviderStore& store) -> Status {
    std::vector<BelqoOfficialModelConfig> models;
    // The model list is moved out before the provider is replaced, so new credentials do not wipe
    // the models stored by set_official_model_provider_models.
    if (store.official_provider) models = std::move(store.official_provider->models);
    store.official_provider = BelqoOfficialProviderConfig{text::trim(api_key), text::trim(base_url), std::move(models)};
    return {};
  });
  if (!s) return fail(s.error());
  return json(nullptr);
}

Result<json> set_official_model_provider_models(const json& models) {
  auto argument_error = [](const std::string& what) {
    return fail("invalid args `models` for command `set_official_model_provider_models`: " + what);
  };
  if (!models.is_array()) return argument_error("invalid type: " + describe_type(models) + ", expected an array");
  std::vector<BelqoOfficialModelConfig> list;
  // The whole list is read before the store is touched, so one bad entry rejects the call and
  // nothing is saved. Entries are counted from 0 in the message: a faulty third one is reported as
  // "entry 2".
  for (size_t i = 0; i < models.size(); ++i) {
    auto entry = read_official_entry(models[i]);
    if (!entry) return argument_error("entry " + std::to_string(i) + ": " + entry.error());
    list.push_back(std::move(*entry));
  }
  // Same rule as the store's: trimmed, blank ids dropped, first of each id kept, order kept.
  std::vector<BelqoOfficialModelConfig> normalized;
  // The ids " m1 ", "" and "m1" come out as a single m1 that keeps the first entry's name.
  for (auto& raw : list) {
    auto m = normalize_official_model(std::move(raw));
    if (m.model_id.empty()) continue;
    bool seen = std::any_of(normalized.begin(), normalized.end(),
                            [&](const BelqoOfficialModelConfig& k) { return k.model_id == m.model_id; });
    if (!seen) normalized.push_back(std::move(m));
  }
  auto s = change_store([&](ProviderStore& store) -> Status {
    // Replaces the stored list as a whole, so an empty array clears it. The list is moved out of
    // the enclosing function, which works because change_store runs the callback at most once.
    if (store.official_provider) store.official_provider->models = std::move(normalized);
    else store.official_provider = BelqoOfficialProviderConfig{"", "", std::move(normalized)};
    return {};
  });
  if (!s) return fail(s.error());
  return json(nullptr);
}

}  // namespace kestrimon::gateway_config

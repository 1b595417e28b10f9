// The provider store: `providers` of kestrimon.json, its records, reading, normalising and saving.
#include <spdlog/spdlog.h>

#include <mutex>
#include <set>
#include <utility>

#include "app/data_dir.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "gateway_config/detail.hpp"
#include "gateway_config/gateway_config.hpp"

namespace kestrimon::gateway_config {
namespace {

// Reads the fields of a record given as an object (by name) or as an array (by position).
// Fields are texts, except where `read_other` takes over; a field of another type (null
// included), a missing required one or surplus array elements make the record unreadable.
class RecordReader {
 public:
  // The reader keeps only a reference, so the JSON value must outlive it.
  explicit RecordReader(const json& value) : v_(value) {}

  // An object passes whatever it holds, since its members are checked one by one later. An array
  // is judged by length: with 5 fields and 3 required, 3 to 5 elements pass, while 2 or 6 do not.
  bool usable(size_t field_count, size_t required_count) const {
    if (v_.is_object()) return true;
    return v_.is_array() && v_.size() >= required_count && v_.size() <= field_count;
  }

  // Nothing when absent; a null pointer result when present.
  const json* field(size_t position, const char* name) const {
    if (v_.is_object()) {
      auto it = v_.find(name);
      return it == v_.end() ? nullptr : &*it;
    }
    return position < v_.size() ? &v_[position] : nullptr;
  }

  // An absent optional field returns true and leaves `out` as it was, so the caller's default
  // stays. False means the whole record must be given up.
  bool text(size_t position, const char* name, bool required, std::string& out) const {
    const json* f = field(position, name);
    if (!f) return !required;
    if (!f->is_string()) return false;
    out = f->get<std::string>();
    return true;
  }

 private:
  const json& v_;
};

// The positions are the field order of the array form, so ["x", "m1", "Model"] reads as id, model
// id and name, with key and address left empty. Reordering them would misread records stored as
// arrays.
std::optional<BelqoStoredModelConfig> parse_stored_model(const json& value) {
  RecordReader r(value);
  if (!r.usable(5, 3)) return std::nullopt;
  BelqoStoredModelConfig m;
  if (!r.text(0, "id", true, m.id) || !r.text(1, "model_id", true, m.model_id) ||
      !r.text(2, "model_name", true, m.model_name) || !r.text(3, "api_key", false, m.api_key) ||
      !r.text(4, "base_url", false, m.base_url))
    return std::nullopt;
  return m;
}

// All three fields are optional, so {} and [] both read as an empty provider. One model that does
// not read fails the provider, rather than being dropped unnoticed.
std::optional<BelqoStoredProviderConfig> parse_stored_provider(const json& value) {
  RecordReader r(value);
  if (!r.usable(3, 0)) return std::nullopt;
  BelqoStoredProviderConfig p;
  if (!r.text(0, "api_key", false, p.api_key) || !r.text(1, "base_url", false, p.base_url)) return std::nullopt;
  if (const json* models = r.field(2, "models")) {
    if (!models->is_array()) return std::nullopt;
    for (const auto& m : *models) {
      auto parsed = parse_stored_model(m);
      if (!parsed) return std::nullopt;
      p.models.push_back(std::move(*parsed));
    }
  }
  return p;
}

// Builds the `providers` object that parse_stored_providers reads back. The official provider goes
// under "bq" with its credentials at provider level; custom models are grouped by provider key and
// carry their own credentials.
json providers_json(const ProviderStore& store) {
  json map = json::object();
  auto model_json = [](const std::string& id, const std::string& model_id, const std::string& model_name,
                       const std::string& api_key, const std::string& base_url) {
    json m = {{"id", id}, {"model_id", model_id}, {"model_name", model_name}};
    if (!api_key.empty()) m["api_key"] = api_key;
    if (!base_url.empty()) m["base_url"] = base_url;
    return m;
  };
  if (store.official_provider) {
    json models = json::array();
    for (const auto& raw : store.official_provider->models) {
      auto m = normalize_official_model(raw);
      if (m.model_id.empty()) continue;
      // An official model has no id of its own, so its model id fills both members; the reader
      // requires `id` to be present.
      models.push_back(model_json(m.model_id, m.model_id, m.model_name, "", ""));
    }
    map["bq"] = {{"api_key", store.official_provider->api_key},
                 {"base_url", store.official_provider->base_url},
                 {"models", std::move(models)}};
  }
  for (const auto& c : store.custom_models) {
    const std::string key = text::non_empty_or(c.provider_key, "custom");
    // The first model of a provider key creates its entry, with empty credentials, because models
    // sharing a key may have different ones. Later models are appended to the same entry.
    if (!map.contains(key)) map[key] = {{"api_key", ""}, {"base_url", ""}, {"models", json::array()}};
    map[key]["models"].push_back(model_json(c.id, c.model_id, c.model_name, c.api_key, c.base_url));
  }
  return map;
}

// The last rebuild done in this process. The mutex is held through the whole of
// recover_provider_store, so two callers cannot both set aside and rewrite the same file.
struct RebuildRecord {
  std::mutex m;
  std::optional<ProviderStoreRebuild> last;
};

RebuildRecord& rebuild_record() {
  static RebuildRecord r;
  return r;
}

// The settings document when its providers read (or it has none); nothing when the file exists
// and cannot be used. `doc` receives the parsed object even when only its providers are bad.
bool settings_readable(const fs::path& path, json& doc) {
  auto content = files::read_text(path);
  // On this return `doc` stays as the caller passed it, so nothing of the old file is carried
  // over.
  if (!content || !text::is_valid_utf8(*content)) return false;
  auto parsed = files::parse_json(*content);
  if (!parsed || !parsed->is_object()) return false;
  // Handed over before the providers are checked: when they alone are bad, the caller can replace
  // them and keep the other settings.
  doc = std::move(*parsed);
  auto it = doc.find("providers");
  return it == doc.end() || parse_stored_providers(*it).has_value();
}

// What the gateway's configuration still holds of the current model, as a store.
ProviderStoreRebuild rebuilt_store(ProviderStore& store) {
  // Both flags start out unset and `store` is changed only once the model is known to be complete,
  // so an early return means that nothing was recovered.
  ProviderStoreRebuild out;
  auto current = read_model_config_from_gateway_config();
  if (!current) return out;
  ModelConfig c = *current;
  c.model_id = text::trim(c.model_id);
  c.api_key = text::trim(c.api_key);
  c.base_url = text::trim(c.base_url);
  // A model without an id, key or address could not be used, so a partial one is treated as none.
  if (c.model_id.empty() || c.api_key.empty() || c.base_url.empty()) return out;
  if (c.provider_key == "bq") {
    store.official_provider = BelqoOfficialProviderConfig{c.api_key, c.base_url, {{c.model_id, c.model_name}}};
    out.official_credentials = true;
  } else {
    // A new id is made here for the custom model; only this one model is restored, not others the
    // settings may have listed.
    store.custom_models.push_back({uuid_v4(), c.provider_key, c.model_id, c.model_name, c.api_key, c.base_url});
  }
  out.current_model = true;
  return out;
}

}  // namespace

// Returns the rebuild made for the current settings path, by this call or an earlier one, and
// nothing when there was none or the old file could not be kept.
std::optional<ProviderStoreRebuild> recover_provider_store() {
  const fs::path path = app::settings_file_path();
  auto& record = rebuild_record();
  std::lock_guard guard(record.m);
  std::error_code ec;
  json doc = json::object();
  // A missing file is not damage: it skips the rebuild and is not created here.
  if (fs::exists(fs::status(path, ec)) && !settings_readable(path, doc)) {
    ProviderStore store;
    ProviderStoreRebuild rebuild = rebuilt_store(store);
    rebuild.settings_path = path;
    doc["providers"] = providers_json(normalize_provider_store(std::move(store)));
    // The old file must be kept before the write below replaces it. If that fails, the return
    // leaves the settings unwritten.
    auto kept = files::keep_aside(path);
    if (!kept) {
      spdlog::error("[ModelConfig] Cannot keep the unreadable settings aside: {}", kept.error());
      return std::nullopt;
    }
    rebuild.kept_as = *kept;
    spdlog::warn("[ModelConfig] Unreadable settings kept as: {}", text::path_text(*kept));
    if (auto w = files::write_atomic(path, dump_pretty(doc), files::Mode::Private); !w) {
      spdlog::error("[ModelConfig] Cannot write the rebuilt settings: {}", w.error());
    } else {
      spdlog::warn("[ModelConfig] Settings rebuilt from the gateway config (official credentials {}, current model {})",
                   rebuild.official_credentials ? "kept" : "lost", rebuild.current_model ? "kept" : "lost");
    }
    record.last = std::move(rebuild);
  }
  // A later call finds readable settings but still reports the earlier rebuild, unless the
  // settings path has changed since.
  if (record.last && record.last->settings_path == path) return record.last;
  return std::nullopt;
}

// All or nothing: one unreadable provider gives no map, which callers can tell from the empty map
// of {}.
std::optional<std::map<std::string, BelqoStoredProviderConfig>> parse_stored_providers(const json& providers) {
  if (!providers.is_object()) return std::nullopt;
  std::map<std::string, BelqoStoredProviderConfig> out;
  for (auto it = providers.begin(); it != providers.end(); ++it) {
    auto p = parse_stored_provider(it.value());
    if (!p) return std::nullopt;
    out.emplace(it.key(), std::move(*p));
  }
  return out;
}

// The id is trimmed before the name is filled, so an empty name falls back to the trimmed id. The
// other model normalisers keep the same order.
BelqoOfficialModelConfig normalize_official_model(BelqoOfficialModelConfig m) {
  m.model_id = text::trim(m.model_id);
  m.model_name = text::non_empty_or(m.model_name, m.model_id);
  return m;
}

BelqoStoredModelConfig normalize_stored_model(BelqoStoredModelConfig m) {
  m.model_id = text::trim(m.model_id);
  m.model_name = text::non_empty_or(m.model_name, m.model_id);
  m.id = text::trim(m.id);
  // A stored id must be present but may be blank. Such a record gets a fresh id at each load until
  // the store is saved.
  if (m.id.empty()) m.id = uuid_v4();
  m.api_key = text::trim(m.api_key);
  m.base_url = text::trim(m.base_url);
  return m;
}

BelqoCustomModelConfig normalize_custom_model(BelqoCustomModelConfig m) {
  m.model_id = text::trim(m.model_id);
  m.model_name = text::non_empty_or(m.model_name, m.model_id);
  m.id = text::trim(m.id);
  if (m.id.empty()) m.id = uuid_v4();
  m.provider_key = text::non_empty_or(m.provider_key, "custom");
  m.api_key = text::trim(m.api_key);
  m.base_url = text::trim(m.base_url);
  return m;
}

BelqoStoredProviderConfig normalize_stored_provider(BelqoStoredProviderConfig p) {
  p.api_key = text::trim(p.api_key);
  p.base_url = text::trim(p.base_url);
  std::vector<BelqoStoredModelConfig> kept;
  std::set<std::string> seen;
  for (auto& raw : p.models) {
    auto m = normalize_stored_model(std::move(raw));
    // The first model with a given id wins. As ids are already trimmed, " m1 " and "m1" count as
    // the same model.
    if (m.model_id.empty() || !seen.insert(m.model_id).second) continue;
    kept.push_back(std::move(m));
  }
  p.models = std::move(kept);
  return p;
}

// Takes the store by value and returns it trimmed, with blank and repeated models removed and the
// order of the rest kept. Loading and saving both pass through here.
ProviderStore normalize_provider_store(ProviderStore store) {
  if (store.official_provider) {
    auto& o = *store.official_provider;
    o.api_key = text::trim(o.api_key);
    o.base_url = text::trim(o.base_url);
    std::vector<BelqoOfficialModelConfig> kept;
    std::set<std::string> seen;
    for (auto& raw : o.models) {
      auto m = normalize_official_model(std::move(raw));
      if (m.model_id.empty() || !seen.insert(m.model_id).second) continue;
      kept.push_back(std::move(m));
    }
    o.models = std::move(kept);
  }
  std::vector<BelqoCustomModelConfig> kept;
  std::set<std::pair<std::string, std::string>> seen;
  for (auto& raw : store.custom_models) {
    auto m = normalize_custom_model(std::move(raw));
    // Custom models are compared by provider key and model id together, so "m1" may appear once
    // under each of two providers.
    if (m.model_id.empty() || !seen.insert({m.provider_key, m.model_id}).second) continue;
    kept.push_back(std::move(m));
  }
  store.custom_models = std::move(kept);
  return store;
}

// A missing file, absent providers and providers that do not read all give an empty store; the
// caller cannot tell them apart from the result.
ProviderStore load_provider_store() {
  const fs::path path = app::settings_file_path();
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec))) return {};
  const json doc = read_json_file(path);
  const json* providers = lookup(doc, {"providers"});
  if (!providers) return {};
  auto map = parse_stored_providers(*providers);
  if (!map) return {};

  ProviderStore store;
  for (auto& [raw_key, entry] : *map) {
    const std::string key = text::non_empty_or(raw_key, "custom");
    BelqoStoredProviderConfig p = normalize_stored_provider(std::move(entry));
    if (key == "bq") {
      // An entirely empty entry counts as no official provider, so it does not come back as one
      // with blank credentials.
      if (p.api_key.empty() && p.base_url.empty() && p.models.empty()) continue;
      BelqoOfficialProviderConfig official{p.api_key, p.base_url, {}};
      for (const auto& m : p.models) official.models.push_back({m.model_id, m.model_name});
      store.official_provider = std::move(official);
      continue;
    }
    // A model's own key and address win, and the provider's fill the gaps. With provider key "A"
    // and model keys "" and "B", the models load with "A" and "B", and a save then writes these
    // into each model.
    for (const auto& m : p.models)
      store.custom_models.push_back({m.id, key, m.model_id, m.model_name, m.api_key.empty() ? p.api_key : m.api_key,
                                     m.base_url.empty() ? p.base_url : m.base_url});
  }
  return normalize_provider_store(std::move(store));
}

// Replaces the whole `providers` member and keeps the document's other members, so the store must
// hold every provider that is to survive.
Status save_provider_store(const fs::path& settings_path, const ProviderStore& store) {
  const std::string shown = text::path_text(settings_path);
  auto existing = detail::read_existing_object(settings_path);
  if (!existing) return fail("Failed to write config " + shown + ": cannot keep the unreadable file aside: " + existing.error());
  json doc = std::move(existing->doc);
  std::optional<fs::path> kept_as = existing->kept_as;
  // Saved providers that do not read (and so were not loaded) would be replaced by what the
  // page sent; keep the whole file aside first.
  if (auto it = doc.find("providers"); it != doc.end() && !kept_as && !parse_stored_providers(*it)) {
    // Done only when read_existing_object has not already kept a copy, so one save does not set
    // the file aside twice.
    auto copy = files::keep_aside(settings_path);
    if (!copy) return fail("Failed to write config " + shown + ": cannot keep the unreadable providers aside: " + copy.error());
    kept_as = *copy;
  }
  if (kept_as) spdlog::warn("[ModelConfig] Unreadable settings kept as: {}", text::path_text(*kept_as));

  doc["providers"] = providers_json(normalize_provider_store(store));

  // A bare file name has no parent path, and "." stands in for it, since an empty path cannot be
  // created as a directory.
  const fs::path dir = settings_path.has_parent_path() ? settings_path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Failed to create config dir " + text::path_text(dir) + ": " + ec.message());
  std::string content;
  try {
    // The text is complete before the write starts, so an exception here becomes a failure without
    // any new content being written.
    content = dump_pretty(doc);
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize config: ") + e.what());
  }
  if (auto w = files::write_atomic(settings_path, content, files::Mode::Private); !w)
    return fail("Failed to write config " + shown + ": " + w.error());
  return {};
}

}  // namespace kestrimon::gateway_config

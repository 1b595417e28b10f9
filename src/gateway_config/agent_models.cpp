/*
 * Brings the model lists stored per agent in line with the provider settings just written to the
 * main config. For each entry under "agents" it reads agent/models.json, copies over the key and
 * address of providers that both sides know, and writes the file back only when something changed.
 * A file that is absent or of another shape is passed over, and a failed write is logged without
 * stopping the rest.
 */
#include <spdlog/spdlog.h>

#include "core/json_file.hpp"
#include "core/text.hpp"
#include "gateway_config/detail.hpp"

namespace kestrimon::gateway_config::detail {

namespace fs = std::filesystem;

namespace {

// Copies `member` of `written` into `stored` when they differ; true when it did.
bool refresh(json& stored, const json& written, const char* member) {
  const json value = written.value(member, json());
  // Null stands for an absent member, so absent on both sides counts as equal.
  if (stored.value(member, json()) == value) return false;
  if (value.is_null()) stored.erase(member);
  else stored[member] = value;
  return true;
}

}  // namespace

void refresh_agent_provider_copies(const fs::path& state_dir, const json& written_providers) {
  if (!written_providers.is_object() || written_providers.empty()) return;
  std::error_code ec;
  fs::directory_iterator agents(state_dir / "agents", ec);
  if (ec) return;
  for (const auto& agent : agents) {
    const fs::path file = agent.path() / "agent" / "models.json";
    // symlink_status does not follow links, so a linked models.json is left alone.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
    auto text = files::read_text(file);
    if (!text) continue;
    auto doc = files::parse_json(*text);
    if (!doc || !doc->is_object()) continue;  // the gateway rebuilds what it cannot read
    auto providers = doc->find("providers");
    if (providers == doc->end() || !providers->is_object()) continue;
    std::vector<std::string> changed;
    for (auto it = written_providers.begin(); it != written_providers.end(); ++it) {
      auto stored = providers->find(it.key());
      if (stored == providers->end() || !stored->is_object() || !it.value().is_object()) continue;
      // Kept as its own statement because joining both calls with || could skip the second
      // refresh.
      const bool key_changed = refresh(*stored, it.value(), "apiKey");
      if (refresh(*stored, it.value(), "baseUrl") || key_changed) changed.push_back(it.key());
    }
    if (changed.empty()) continue;
    if (auto w = files::write_atomic(file, doc->dump(2), files::Mode::Private); !w) {
      spdlog::warn("[OpenClaw] Failed to update the agent's model list {}: {}", text::path_text(file), w.error());
      continue;
    }
    for (const auto& key : changed)
      spdlog::info("[OpenClaw] Provider {} changed; the agent's stored copy now carries the new key and address", key);
  }
}

}  // namespace kestrimon::gateway_config::detail

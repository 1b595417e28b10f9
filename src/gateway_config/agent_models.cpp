#include <spdlog/spdlog.h>

#include "core/json_file.hpp"
#include "core/text.hpp"
#include "gateway_config/detail.hpp"

namespace kestrimon::gateway_config::detail {

namespace fs = std::filesystem;

namespace {

bool differs(const json& stored, const json& written, const char* member) {
  const json a = stored.value(member, json());
  const json b = written.value(member, json());
  return a != b;
}

}  // namespace

void forget_stale_agent_providers(const fs::path& state_dir, const json& written_providers) {
  if (!written_providers.is_object() || written_providers.empty()) return;
  std::error_code ec;
  fs::directory_iterator agents(state_dir / "agents", ec);
  if (ec) return;
  for (const auto& agent : agents) {
    const fs::path file = agent.path() / "agent" / "models.json";
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
    auto text = files::read_text(file);
    if (!text) continue;
    auto doc = files::parse_json(*text);
    if (!doc || !doc->is_object()) continue;  // the gateway rebuilds what it cannot read
    auto providers = doc->find("providers");
    if (providers == doc->end() || !providers->is_object()) continue;
    std::vector<std::string> stale;
    for (auto it = written_providers.begin(); it != written_providers.end(); ++it) {
      auto stored = providers->find(it.key());
      if (stored == providers->end() || !stored->is_object() || !it.value().is_object()) continue;
      if (differs(*stored, it.value(), "apiKey") || differs(*stored, it.value(), "baseUrl")) stale.push_back(it.key());
    }
    if (stale.empty()) continue;
    for (const auto& key : stale) providers->erase(key);
    if (auto w = files::write_atomic(file, doc->dump(2), files::Mode::Private); !w) {
      spdlog::warn("[OpenClaw] Failed to update the agent's model list {}: {}", text::path_text(file), w.error());
      continue;
    }
    for (const auto& key : stale)
      spdlog::info("[OpenClaw] Provider {} changed; the agent's stored copy was dropped so the new one is used", key);
  }
}

}  // namespace kestrimon::gateway_config::detail

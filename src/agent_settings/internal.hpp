#pragma once
// Shared inside the agent settings library only.
#include "agent_settings/security_model.hpp"
#include "core/async.hpp"
#include "gateway_client/gateway_client.hpp"

namespace kestrimon::agent_settings {

// Every gateway command's road: make sure the connection stands, then take the client.
async::Task<Result<gateway_client::ClientPtr>> connected_client(gateway_client::OpenClawWsState& state);

// "config.get", read as a snapshot. The payload is never logged: it holds the whole configuration.
async::Task<Result<OpenClawConfigSnapshot>> fetch_config_snapshot(gateway_client::OpenClawWsState& state);

// The "skills.status" payload as the page gets it: the listed fields only, in their order.
Result<ordered_json> read_skill_status_report(const json& payload);

// Skill import, run as plain blocking calls.
fs::path expand_home_prefix(const std::string& text);
fs::path skills_workspace_dir();
// Copies `source` into `target` (which the caller may later rename); error texts show paths under
// `shown_target` in place of `target`.
Status copy_skill_directory(const fs::path& source, const fs::path& target, const fs::path& shown_target);
Result<ordered_json> import_skill_now(const std::string& source_path, const std::string& scope, bool overwrite);

}  // namespace kestrimon::agent_settings

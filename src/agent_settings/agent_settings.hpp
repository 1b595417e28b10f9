#pragma once
// The agent's settings as the page edits them: the security policy (gateway configuration plus
// the execution-approvals file the gateway reads), the skills (list, switch, import) and a chat
// session's execution target. What other subsystems may call.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "gateway_client/gateway_client.hpp"

namespace kestrimon::agent_settings {

// Timings and the sandbox check; production values by default, tests shorten or fix them. The
// program makes one and hands it to the commands that use it.
struct Settings {
  // The pause after a successful skill switch, so the gateway's list shows it.
  std::chrono::milliseconds toggle_settle = std::chrono::milliseconds(1000);
  // Whether this machine can run the agent's sandbox; tests put a fixed answer here.
  std::function<bool()> container_runtime_available;
};

// The gateway runs sandboxed sessions in Docker containers: it needs the "docker" command in PATH
// and a Docker daemon to talk to. What the probe looks at, so that tests can hand it a fixture.
struct ContainerRuntimeProbe {
  std::string path;                                  // PATH
  std::optional<std::string> docker_host;            // DOCKER_HOST
  std::vector<std::filesystem::path> daemon_sockets;  // where a local daemon listens
};
// The probe of this process: its PATH and DOCKER_HOST, and the daemon's usual sockets.
ContainerRuntimeProbe local_container_runtime_probe();
bool container_runtime_available(const ContainerRuntimeProbe& probe);
// `settings.container_runtime_available` when set, else the probe of this machine.
bool sandbox_runtime_available(const Settings& settings);

// The warning of a read (and so of a save's answer) while the sandbox is on where no container
// runtime exists: every sandboxed conversation would fail, long after the save.
inline constexpr std::string_view kSandboxUnavailableWarning =
    "已开启隔离保护（沙箱），它需要 Docker 容器运行时，但本机没有可用的 Docker：放进沙箱的对话都会失败。"
    "如不打算安装 Docker，请关闭隔离保护后再保存。";

// The page's commands (arguments already read by the dispatcher).
async::Task<Result<json>> get_security_settings(gateway_client::OpenClawWsState& state, Settings cfg);
// `settings` is the page's JSON value; a value that does not read as a settings record fails with
// the reader's text, which the dispatcher prefixes with its argument error.
async::Task<Result<json>> save_security_settings(gateway_client::OpenClawWsState& state, json settings, Settings cfg);
async::Task<Result<json>> get_skills_list(gateway_client::OpenClawWsState& state);
async::Task<Result<json>> toggle_skill(gateway_client::OpenClawWsState& state, std::string skill_key, bool enabled,
                                       Settings cfg);
async::Task<Result<json>> import_skill(std::string source_path, std::string scope, bool overwrite);
async::Task<Result<json>> set_chat_exec_target(gateway_client::OpenClawWsState& state,
                                               std::optional<std::string> session_key,
                                               std::optional<std::string> node_id);

// Reads a page value as security settings; the error is the JSON reader's text.
Status check_security_settings_value(const json& value);

// The exec policy a node target carries: the text names of the settings' exec security and ask.
async::Task<Result<std::pair<std::string, std::string>>> resolve_node_exec_policy(
    gateway_client::OpenClawWsState& state);

}  // namespace kestrimon::agent_settings

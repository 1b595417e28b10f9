#pragma once
// The gateway process manager: what the shell and other subsystems may call.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "app/app_handle.hpp"
#include "app/product.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/ws.hpp"
#include "gateway_client/gateway_client.hpp"

namespace kestrimon::gateway_process {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The development folder a build names (its source tree's parent), so that a program run from
// the build folder finds the gateway among that tree's node modules; none for other builds.
std::optional<fs::path> build_dev_dir();

// Ports, folders and timings; production values by default. The state below holds the program's
// one copy; tests change it before the first use.
struct Settings {
  uint16_t gateway_port = product::kGatewayPort;
  std::chrono::milliseconds probe_timeout = 1000ms;
  std::chrono::milliseconds probe_pause = 100ms;
  int ready_probes = 300;                       // bootstrap readiness wait
  std::chrono::milliseconds start_ready_deadline = 30000ms;  // start_openclaw readiness wait
  std::chrono::milliseconds script_deadline = 60000ms;       // outer deadline of each repair script
  std::chrono::milliseconds child_exit_wait = 1500ms;
  std::optional<fs::path> program_dir;          // where node/ and openclaw/ are looked for
  std::optional<fs::path> dev_dir = build_dev_dir();  // development folder fallback
};

class OpenClawManager;

}  // namespace kestrimon::gateway_process

// Deleting a manager (its drop: the stop flow runs) is defined where the class is complete, so
// any code may hold, move and drop a std::unique_ptr<OpenClawManager> with only this header.
template <>
struct std::default_delete<kestrimon::gateway_process::OpenClawManager> {
  constexpr default_delete() noexcept = default;
  void operator()(kestrimon::gateway_process::OpenClawManager* manager) const;
};

namespace kestrimon::gateway_process {

struct Starting {};
struct NotStarted {};
struct Ready {};
struct Failed {
  std::string message;
};
using OpenClawStartupStatus = std::variant<NotStarted, Starting, Ready, Failed>;

// Managed state: the outcome of the latest bootstrap.
struct OpenClawStartupState {
  std::shared_ptr<std::shared_mutex> lock = std::make_shared<std::shared_mutex>();
  std::shared_ptr<OpenClawStartupStatus> status = std::make_shared<OpenClawStartupStatus>(NotStarted{});
};

// Where the news goes when a managed gateway ends without being asked to: the start-up status
// and the page. The bootstrap fills it in; until then such an exit is only logged.
struct GatewayExitWatch {
  std::mutex m;
  app::AppHandlePtr app;
  std::optional<OpenClawStartupState> startup;
};

// Managed state: at most one manager of a running gateway child.
struct OpenClawState {
  Settings settings;
  std::mutex m;
  std::unique_ptr<OpenClawManager> manager;
  std::shared_ptr<GatewayExitWatch> exit_watch = std::make_shared<GatewayExitWatch>();
};
json serialize_startup_status(const OpenClawStartupStatus& status);

// Commands of the page.
async::Task<Result<json>> bootstrap_openclaw(app::AppHandlePtr app, OpenClawStartupState& startup,
                                             OpenClawState& openclaw, gateway_client::OpenClawWsState& ws);
Result<json> get_openclaw_startup_status(OpenClawStartupState& startup);
async::Task<Result<json>> start_openclaw(uint16_t callback_port, OpenClawState& openclaw);
Result<json> stop_openclaw(OpenClawState& openclaw);
async::Task<Result<json>> force_kill_openclaw_port_occupants(Settings settings);
async::Task<Result<json>> get_openclaw_status(Settings settings);

// Exit clean-up and the panic hook.
std::unique_ptr<OpenClawManager> take_manager(OpenClawState& openclaw);
Status stop_gateway(OpenClawManager& manager);
void drop_manager(std::unique_ptr<OpenClawManager> manager);  // logs the drop and runs the stop flow
Result<bool> stop_gateway_from_pid_file();

// A restart that another subsystem asks for after changing the gateway configuration (the WeChat
// channel). It holds the bootstrap lock throughout, so it never overlaps a bootstrap or a page's
// start: the held manager is stopped (or the pid file's process), the port is given up to 30
// probes to close, a new gateway is started with the callback port and awaited for up to
// `ready_limit`; on success the new manager goes into the state. The caller's log lines come
// from `observe`, called at each step with the step's detail text (empty when it has none).
enum class RestartStep { StoppingManager, StopFailed, StoppingFromPidFile, Starting, StartFailed, WaitingReady, NotReady };
using RestartObserver = std::function<void(RestartStep step, const std::string& detail)>;
struct RestartError {
  RestartStep step;  // StartFailed or NotReady
  std::string text;  // the start's error text, or "Timeout waiting for OpenClaw to start"
};
async::Task<std::expected<void, RestartError>> restart_gateway(OpenClawState& openclaw, uint16_t callback_port,
                                                                std::chrono::milliseconds ready_limit,
                                                                RestartObserver observe);

// The checks around any connection that carries the gateway token, for the gateway client and the
// worker nodes. Before it opens, the listener on the gateway port must be the gateway we started
// or a process it started; a closed port passes (the connection then fails by itself). Once it is
// open, the process holding its far end must be ours: a program may have taken the port between
// the check and the open. A refusal that names another program makes the start-up status Failed
// with that text, the page hears of it as a failed step, and the check fails with that text.
ws::PeerCheck gateway_connect_guard(OpenClawState& openclaw);
// Whether the gateway child we manage still runs.
bool managed_gateway_running(OpenClawState& openclaw);

// Approves one pending device pairing request through the gateway package.
async::Task<Result<std::string>> approve_device_pairing(std::string request_id, Settings settings);
// The same with the settings of `openclaw`: the hook of the gateway client and the worker nodes.
std::function<async::Task<Result<std::string>>(std::string request_id)> pairing_approver(OpenClawState& openclaw);

}  // namespace kestrimon::gateway_process

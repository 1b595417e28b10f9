// The page's commands that act on the gateway process directly: start, stop, port clearing and
// the status report.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/data_dir.hpp"
#include "core/text.hpp"
#include "gateway_process/internal.hpp"

namespace kestrimon::gateway_process {
namespace {

using async::Task;

constexpr const char* kNotBundled = "OpenClaw not bundled. Run 'npm run setup' first.";

}  // namespace

Task<Result<json>> start_openclaw(uint16_t callback_port, OpenClawState& openclaw) {
  // One start at a time, bootstraps included: two overlapping launches would fight over the port
  // and the pid file.
  auto guard = co_await bootstrap_lock().lock();
  const fs::path data = app::data_dir();
  const Settings& settings = openclaw.settings;
  const bool held = holds_running_manager(openclaw);
  const bool open = co_await is_port_open(settings);
  if (open && held) {
    spdlog::info("[OpenClaw] Already running");
    co_return json(true);
  }
  if (open) {
    const bool still_open = co_await clear_unmanaged_gateway("[OpenClaw]", settings);
    if (still_open) co_return fail(port_conflict_text(settings.gateway_port));
  }
  if (!is_installed(settings)) co_return fail(kNotBundled);

  // A held manager has lost its gateway; it goes before the launch (its stop flow removes the
  // pid file that the launch writes).
  co_await drop_manager_off_thread(take_manager(openclaw));
  auto manager = std::make_unique<OpenClawManager>(data, settings);
  auto launched = co_await start_gateway_process(*manager, callback_port);
  if (!launched) {
    spdlog::info("[OpenClaw] Failed to start: {}", launched.error());
    co_await drop_manager_off_thread(std::move(manager));
    co_return fail(launched.error());
  }

  const auto deadline = async::Clock::now() + settings.start_ready_deadline;
  bool ready = false;
  while (async::Clock::now() < deadline) {
    if (co_await is_port_open(settings)) {
      ready = true;
      break;
    }
    co_await async::sleep_for(settings.probe_pause);
  }
  if (!ready) {
    spdlog::info("[OpenClaw] Failed to become ready: {}", kStartTimeout);
    co_await drop_manager_off_thread(std::move(manager));
    co_return fail(kStartTimeout);
  }
  spdlog::info("[OpenClaw] Ready");
  // The repair hands the token to whatever listens: only to the gateway just started.
  if (auto ours = co_await verify_gateway_listener(openclaw); !ours) {
    spdlog::info("[OpenClaw] Failed to become ready: {}", ours.error());
    co_await drop_manager_off_thread(std::move(manager));
    co_return fail(ours.error());
  }

  if (auto repaired = co_await repair_backend_gateway_scopes(settings); !repaired)
    spdlog::warn("[OpenClaw] Backend gateway scope bootstrap failed: {}", repaired.error());

  const auto pid = managed_child_pid(*manager);
  spdlog::info("[OpenClaw] Started successfully with PID: {}", pid ? std::to_string(*pid) : std::string("<none>"));
  install_manager(openclaw, std::move(manager));
  co_return json(true);
}

Result<json> stop_openclaw(OpenClawState& openclaw) {
  // The manager leaves the state at once; the stop itself runs without the state's lock.
  auto manager = take_manager(openclaw);
  if (!manager) {
    spdlog::info("[OpenClaw] No manager in state, trying pidfile fallback");
    auto stopped = stop_gateway_from_pid_file();
    if (!stopped) return fail(stopped.error());
    if (!*stopped) spdlog::info("[OpenClaw] No managed pidfile process found");
    return json(nullptr);
  }
  auto result = stop_gateway(*manager);
  drop_manager(std::move(manager));
  if (!result) return fail(result.error());
  return json(nullptr);
}

Task<Result<json>> force_kill_openclaw_port_occupants(Settings settings) {
  const uint16_t port = settings.gateway_port;
  auto work = [port] { return force_kill_port_occupants(port); };
  auto killed = co_await async::run_blocking(std::move(work));
  if (!killed) co_return fail(killed.error());
  if (killed->empty()) co_return fail(fmt::format("未找到占用 {} 端口的监听进程", port));
  (void)co_await wait_port_closed(20, settings);
  const std::string ids = format_pid_list(*killed);
  if (co_await is_port_open(settings))
    co_return fail(fmt::format("已尝试强制关闭进程 {}，但 {} 端口仍被占用", ids, port));
  co_return json(fmt::format("已强制关闭占用 {} 端口的进程: {}", port, ids));
}

Task<Result<json>> get_openclaw_status(Settings settings) {
  const bool running = co_await is_port_open(settings);
  const bool installed = is_installed(settings);
  json report;
  report["installed"] = installed;
  report["nodePath"] = text::path_text(find_node_runtime(settings));
  report["openclawPath"] = text::path_text(entry_script_path(settings));
  report["running"] = running;
  report["status"] = running ? "running" : (installed ? "bundled" : "not_bundled");
  co_return report;
}

}  // namespace kestrimon::gateway_process

// The restart that follows a channel's configuration change: stop, wait for the port to close,
// start anew and wait for readiness, all under the bootstrap lock.
#include <spdlog/spdlog.h>

#include "app/data_dir.hpp"
#include "gateway_process/internal.hpp"

namespace kestrimon::gateway_process {
namespace {

using async::Task;

constexpr int kPortClosedProbes = 30;

// Probes from the start; an open port ends the wait; the limit is checked at the start of each pass.
Task<Status> wait_gateway_ready(std::chrono::milliseconds limit, Settings settings) {
  const auto started = async::Clock::now();
  for (;;) {
    if (async::Clock::now() - started >= limit) co_return fail(kStartTimeout);
    if (co_await is_port_open(settings)) {
      spdlog::info("[OpenClaw] Ready");
      co_return Status{};
    }
    co_await async::sleep_for(settings.probe_pause);
  }
}

}  // namespace

Task<std::expected<void, RestartError>> restart_gateway(OpenClawState& openclaw, uint16_t callback_port,
                                                         std::chrono::milliseconds ready_limit,
                                                         RestartObserver observe) {
  auto note = [&observe](RestartStep step, const std::string& detail) {
    if (observe) observe(step, detail);
  };
  auto guard = co_await bootstrap_lock().lock();
  const Settings& settings = openclaw.settings;

  // The manager leaves the state at once; its stop runs on the blocking pool without the lock.
  if (auto old = take_manager(openclaw)) {
    note(RestartStep::StoppingManager, "");
    auto stop = [m = std::shared_ptr<OpenClawManager>(std::move(old))]() mutable {
      Status stopped = stop_gateway(*m);
      m.reset();  // the drop runs the stop flow once more
      return stopped;
    };
    Status stopped = co_await async::run_blocking(std::move(stop));
    if (!stopped) note(RestartStep::StopFailed, stopped.error());
  } else {
    note(RestartStep::StoppingFromPidFile, "");
    auto stop = [] { return stop_gateway_from_pid_file(); };
    (void)co_await async::run_blocking(std::move(stop));
  }

  (void)co_await wait_port_closed(kPortClosedProbes, settings);

  auto manager = std::make_unique<OpenClawManager>(app::data_dir(), settings);
  note(RestartStep::Starting, "");
  auto launched = co_await start_gateway_process(*manager, callback_port);
  if (!launched) {
    note(RestartStep::StartFailed, launched.error());
    co_await drop_manager_off_thread(std::move(manager));
    co_return std::unexpected(RestartError{RestartStep::StartFailed, launched.error()});
  }

  note(RestartStep::WaitingReady, "");
  Status ready = co_await wait_gateway_ready(ready_limit, settings);
  // Something answers on the port; whoever gets the token next must be the gateway just started.
  if (ready) {
    ready = co_await verify_gateway_listener(openclaw);
    if (!ready) report_foreign_listener(openclaw, ready.error());
  }
  if (!ready) {
    note(RestartStep::NotReady, ready.error());
    co_await drop_manager_off_thread(std::move(manager));
    co_return std::unexpected(RestartError{RestartStep::NotReady, ready.error()});
  }
  install_manager(openclaw, std::move(manager));
  co_return std::expected<void, RestartError>{};
}

}  // namespace kestrimon::gateway_process

/*
 * Stops the gateway process on two separate paths. On a normal exit the first caller wins
 * g_exit_cleanup_done, takes the manager out of the shared state and stops its process; the pid
 * file serves when there is no manager or its stop fails. The panic hooks have no access to the
 * managed states, so they go by the pid file alone and leave the flag untouched.
 */
#include "shell/exit.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>

#include "core/async.hpp"
#include "gateway_process/gateway_process.hpp"

namespace kestrimon::shell {
namespace {

std::atomic<bool> g_exit_cleanup_done{false};
std::terminate_handler g_previous_terminate = nullptr;
async::PanicHandler g_previous_task_panic;

void on_terminate() {
  stop_gateway_by_pid_file("panic-hook");
  if (g_previous_terminate) g_previous_terminate();
  // Reached when there was no previous handler or it returned; a terminate handler must not
  // return.
  std::abort();
}

}  // namespace

void stop_gateway_by_pid_file(const std::string& reason) {
  auto outcome = gateway_process::stop_gateway_from_pid_file();
  if (!outcome) spdlog::error("[App] [{}] Failed to stop OpenClaw via pidfile: {}", reason, outcome.error());
  else if (*outcome) spdlog::info("[App] [{}] OpenClaw stopped via pidfile fallback", reason);
  else spdlog::info("[App] [{}] No managed OpenClaw pidfile process found", reason);
}

void stop_gateway_on_exit(ManagedStates& states, const std::string& reason) {
  // The exchange sets the flag and reads its old value in one step, so of two simultaneous calls
  // just one cleans up.
  if (g_exit_cleanup_done.exchange(true)) {
    spdlog::info("[App] {}: OpenClaw cleanup already handled, skip", reason);
    return;
  }
  spdlog::info("[App] {}: cleaning up OpenClaw...", reason);
  auto manager = gateway_process::take_manager(states.openclaw);
  if (!manager) {
    stop_gateway_by_pid_file(reason);
    return;
  }
  spdlog::info("[App] {}: stopping OpenClaw manager-owned process", reason);
  if (auto stopped = gateway_process::stop_gateway(*manager); !stopped) {
    spdlog::error("[App] {}: manager stop failed: {}", reason, stopped.error());
    stop_gateway_by_pid_file(reason);
  }
  gateway_process::drop_manager(std::move(manager));
}

void install_panic_hooks() {
  g_previous_terminate = std::set_terminate(on_terminate);
  g_previous_task_panic = async::exchange_panic_handler([](const std::string& what) {
    stop_gateway_by_pid_file("panic-hook");
    if (g_previous_task_panic) g_previous_task_panic(what);
    else std::fprintf(stderr, "task panicked: %s\n", what.c_str());
  });
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void reset_exit_cleanup_for_tests() { g_exit_cleanup_done = false; }

}  // namespace kestrimon::shell

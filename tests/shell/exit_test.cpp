/*
 * Runs the exit paths of the program with live processes, a real pipe and real threads. The
 * cleanup tests point the data folder at a temp folder, trigger one way of exiting, and then look
 * at the log or at a child process recorded in the pid file. The folder override and the panic
 * handler are process-wide, so the tests put them back when done. The last two tests stand apart:
 * a write to a closed pipe, and detaching an application handle during an emit.
 */
#include "shell/exit.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <thread>

#include "app/app_handle.hpp"
#include "app/data_dir.hpp"
#include "core/json_file.hpp"
#include "core/uuid.hpp"
#include "platform/platform.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace kestrimon;
using namespace kestrimon::shell;
using kestrimon::testing::TempDir;
using namespace std::chrono_literals;

namespace {


// A real process recorded in the pid file the way a launch records the gateway.
std::shared_ptr<platform::Child> start_recorded_child(const TempDir& dir) {
  const std::string marker = uuid_v4();
  platform::SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"60"};
  // The same marker goes into the child's environment and into the record, which ties the recorded
  // pid to this very process.
  o.env_set = {{"OPENCLAW_MANAGED_MARKER", marker}};
  auto child = platform::spawn(o);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  ordered_json record;
  record["pid"] = (*child)->pid();
  record["marker"] = marker;
  record["started_at_ms"] = 1;
  record["entry"] = "/x/openclaw.mjs";
  EXPECT_TRUE(files::write_atomic(dir / "openclaw-gateway.pid.json", dump_pretty(record)));
  return *child;
}

// Polls for up to 500 x 10 ms, about five seconds. The recorded child sleeps for 60 seconds, so an
// end within that time is not its own doing.
bool wait_dead(platform::Child& child) {
  for (int i = 0; i < 500; ++i) {
    if (child.try_wait()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST(ExitCleanup, RunsOnceAcrossTheThreeRunEvents) {
  TempDir dir;
  app::set_data_dir_override(dir.path());
  // The memory of a finished cleanup lives outside `states`, so a fresh `states` alone would not
  // make the first event run the cleanup.
  reset_exit_cleanup_for_tests();
  ManagedStates states;
  kestrimon::testing::ScopedLogCapture logs;
  stop_gateway_on_exit(states, "window-close-requested");
  stop_gateway_on_exit(states, "exit-requested");
  stop_gateway_on_exit(states, "exit");
  const std::string log = logs.text();
  EXPECT_NE(log.find("[App] window-close-requested: cleaning up OpenClaw..."), std::string::npos);
  EXPECT_NE(log.find("[App] [window-close-requested] No managed OpenClaw pidfile process found"), std::string::npos);
  EXPECT_NE(log.find("[App] exit-requested: OpenClaw cleanup already handled, skip"), std::string::npos);
  EXPECT_NE(log.find("[App] exit: OpenClaw cleanup already handled, skip"), std::string::npos);
  // Equal first and last positions mean a single occurrence; the first check above has already
  // ruled out that both are npos.
  EXPECT_EQ(log.find("cleaning up OpenClaw"), log.rfind("cleaning up OpenClaw"));
  app::set_data_dir_override(std::nullopt);
}

TEST(ExitCleanup, TaskPanicStopsThePidFileProcessThenChains) {
  TempDir dir;
  app::set_data_dir_override(dir.path());
  auto child = start_recorded_child(dir);
  std::promise<std::string> chained;
  // Set before the hooks are installed, so that they find a handler to chain to.
  async::set_panic_handler([&](const std::string& what) { chained.set_value(what); });
  install_panic_hooks();
  async::spawn([]() -> async::Task<void> {
    co_await async::sleep_for(1ms);
    throw std::runtime_error("worker broke");
  }());
  auto f = chained.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), "worker broke");
  EXPECT_TRUE(wait_dead(*child)) << "the process named in the pid file must be stopped first";
  EXPECT_FALSE(std::filesystem::exists(dir / "openclaw-gateway.pid.json"));
  // The handler refers to the local promise, so it must not outlive this test.
  async::set_panic_handler(nullptr);
  app::set_data_dir_override(std::nullopt);
}

TEST(ExitCleanupDeathTest, UncaughtExceptionStopsThePidFileProcessBeforeAborting) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the forked child shares our data folder and pid file
  TempDir dir;
  app::set_data_dir_override(dir.path());
  auto child = start_recorded_child(dir);
  // The block runs in a forked copy, so the hooks are not installed in this process. The empty
  // pattern accepts whatever is printed; what counts is that the copy dies and that the child,
  // which belongs to the parent, is then found dead.
  EXPECT_DEATH(
      {
        install_panic_hooks();
        std::thread([] { throw std::runtime_error("main thread broke"); }).join();
      },
      "");
  EXPECT_TRUE(wait_dead(*child));
  app::set_data_dir_override(std::nullopt);
}

TEST(ExitCleanup, AWriteToAClosedPipeFailsInsteadOfEndingTheProgram) {
  ignore_broken_pipes();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Cleared so that the EPIPE seen below can come only from this write.
  errno = 0;
  // With no read end left, a write raises SIGPIPE, whose default action ends the process; once
  // that is ignored, the write returns -1 instead.
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

TEST(AppHandle, EmitsAfterDetachAreNoOpsAndDetachWaitsForOneInProgress) {
  std::atomic<int> delivered{0};
  std::atomic<bool> entered{false};
  auto handle = std::make_shared<kestrimon::app::DetachableHandle>([&](std::string_view, std::string) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Counted after the sleep, so a detach that did not wait would still see 0.
    ++delivered;
    return true;
  });
  std::thread emitter([&] { EXPECT_TRUE(handle->emit("openclaw:startup-progress", json{{"step", 1}})); });
  while (!entered) std::this_thread::yield();
  handle->detach();  // returns only once the emit in progress has left the application
  EXPECT_EQ(delivered, 1);
  EXPECT_FALSE(handle->emit("openclaw:startup-progress", json::object()));
  EXPECT_EQ(delivered, 1);
  emitter.join();
}

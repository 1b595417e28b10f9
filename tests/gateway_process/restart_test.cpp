// The restart another subsystem asks for after changing the configuration.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "app/product.hpp"
#include "core/async.hpp"
#include "fixture.hpp"
#include "support/fake_app.hpp"

namespace kestrimon::gateway_process {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::logs;

// Runs each restart to its end on the calling thread and records the steps the observer is told
// of, so a test can compare the whole sequence as well as the result.
class RestartTest : public testing::GatewayProcessTest {
 protected:
  // Guards steps: the lock test runs restart() on a second thread while the test thread reads the
  // list.
  std::mutex m;
  std::vector<std::pair<RestartStep, std::string>> steps;

  void SetUp() override {
    GatewayProcessTest::SetUp();
    plan_scripts(json::array({{{"stdout", R"({"ok":true})"}}, {{"stdout", R"({"ok":true})"}}}));
  }
  void TearDown() override {
    // The manager is taken out of the shared state and dropped while the base fixture still
    // stands.
    drop_manager(take_manager(openclaw));
    GatewayProcessTest::TearDown();
  }
  // The callback holds this, so it must not be called after the fixture is gone.
  RestartObserver observer() {
    return [this](RestartStep step, const std::string& detail) {
      std::lock_guard lock(m);
      steps.emplace_back(step, detail);
    };
  }
  // Returns a copy without the detail texts, so callers compare it after the mutex is released.
  std::vector<RestartStep> step_list() {
    std::lock_guard lock(m);
    std::vector<RestartStep> out;
    for (const auto& s : steps) out.push_back(s.first);
    return out;
  }
  std::expected<void, RestartError> restart(std::chrono::milliseconds limit = 5000ms) {
    return async::block_on(restart_gateway(openclaw, product::kCallbackPort, limit, observer()));
  }
};

TEST_F(RestartTest, HeldGatewayIsReplacedByAReadyOne) {
  ASSERT_TRUE(async::block_on(start_openclaw(product::kCallbackPort, openclaw)));
  // Read before the restart, because afterwards the last launch is the replacement.
  const auto old_pid = last_launch()["pid"].get<platform::Pid>();
  // The first start happens before this mark, so its own log lines cannot satisfy the checks
  // below.
  const size_t mark = logs().mark();
  ASSERT_TRUE(restart());
  EXPECT_EQ(step_list(), (std::vector<RestartStep>{RestartStep::StoppingManager, RestartStep::Starting,
                                                   RestartStep::WaitingReady}));
  EXPECT_FALSE(platform::is_process_alive(old_pid));
  // The launched fake records its own launch, which may come slightly later than the restart's
  // return, hence the wait.
  ASSERT_TRUE(eventually([&] { return launch_count() == 2; }));
  const auto new_pid = last_launch()["pid"].get<platform::Pid>();
  EXPECT_TRUE(platform::is_process_alive(new_pid));
  ASSERT_TRUE(openclaw.manager);
  // The launch record, the manager and the pid file must all name the same process.
  EXPECT_EQ(managed_child_pid(*openclaw.manager), new_pid);
  EXPECT_EQ(pid_file()["pid"], new_pid);
  EXPECT_TRUE(logs().contains("info [OpenClaw] Ready", mark));
  EXPECT_TRUE(logs().contains(fmt::format("info [config] Callback port: {}", product::kCallbackPort), mark));
}

TEST_F(RestartTest, WithoutAManagerThePidFileIsUsed) {
  ASSERT_TRUE(restart());
  // Nothing was started first, so there is no manager to stop and the first step is the pid file
  // one.
  EXPECT_EQ(step_list(), (std::vector<RestartStep>{RestartStep::StoppingFromPidFile, RestartStep::Starting,
                                                   RestartStep::WaitingReady}));
  EXPECT_TRUE(openclaw.manager);
}

TEST_F(RestartTest, AProgramThatTookThePortIsNamedAndNeverCountsAsReady) {
  auto app = std::make_shared<testing::FakeApp>();
  OpenClawStartupState startup;
  // Attached before the restart, so that the failure also reaches the startup status and the page
  // events checked below.
  watch_gateway_exits(openclaw, app, startup);
  // The gateway itself does not listen, which leaves the squatter as the one program on the port.
  set_gateway_mode("silent");
  testing::ForeignListener squatter(port());
  const std::string named = fmt::format(
      "{} 端口已被其他进程占用（python3 PID {}），不会向它发送网关令牌，请先手动关闭后再启动", port(), squatter.pid());
  auto r = restart(5000ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, RestartStep::NotReady);
  EXPECT_EQ(r.error().text, named);
  EXPECT_FALSE(openclaw.manager);
  // The same text arrives wrapped by format_bootstrap_failure here, but unwrapped in the error and
  // in the progress event.
  EXPECT_EQ(*get_openclaw_startup_status(startup), json({{"Failed", format_bootstrap_failure(named)}}));
  ASSERT_FALSE(app->named("bootstrap-progress").empty());
  EXPECT_EQ(json::parse(app->named("bootstrap-progress").back().payload),
            json({{"step", "wait-ready"}, {"message", named}, {"status", "failed"}}));
  EXPECT_TRUE(squatter.alive());
}

TEST_F(RestartTest, GatewayThatNeverListensIsStoppedAndTheStateStaysEmpty) {
  set_gateway_mode("silent");
  const auto started = std::chrono::steady_clock::now();
  // Long enough for the fake (a Python script) to record its launch on a loaded machine before it
  // is stopped: with one second it was sometimes stopped first, and its pid was never known.
  auto r = restart(5000ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, RestartStep::NotReady);
  EXPECT_EQ(r.error().text, "Timeout waiting for OpenClaw to start");
  // The restart must use up its whole limit before it gives up; an earlier return would mean it
  // failed for another reason.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5000ms);
  EXPECT_FALSE(platform::is_process_alive(last_launch()["pid"].get<platform::Pid>()));
  EXPECT_FALSE(openclaw.manager);
  // The failure is also told to the observer, as its last step.
  EXPECT_EQ(step_list().back(), RestartStep::NotReady);
}

TEST_F(RestartTest, FailedStartIsReported) {
  // With the runtime gone the launch itself fails, so the error carries StartFailed and not
  // NotReady.
  remove_runtime();
  auto r = restart();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, RestartStep::StartFailed);
  EXPECT_FALSE(r.error().text.empty());
  EXPECT_FALSE(openclaw.manager);
}

TEST_F(RestartTest, WaitsForARunningBootstrapOrStart) {
  // The lock is obtained with co_await, so a small coroutine is run to completion to bring the
  // guard out to the test.
  auto held = async::block_on([]() -> async::Task<async::AsyncMutex::Guard> { co_return co_await bootstrap_lock().lock(); }());
  auto done = std::async(std::launch::async, [this] { return restart(); });
  EXPECT_EQ(done.wait_for(500ms), std::future_status::timeout);
  EXPECT_TRUE(step_list().empty()) << "nothing was stopped while the lock was held";
  // Must come before get(), which waits for a restart that is itself waiting for this lock. For
  // the same reason no ASSERT may stand above: an early return would destroy done first, and its
  // destructor blocks until the restart ends.
  held.reset();
  ASSERT_TRUE(done.get());
  EXPECT_TRUE(openclaw.manager);
}

}  // namespace
}  // namespace kestrimon::gateway_process

/*
 * Runs the whole bootstrap against a fake runtime and, where the connection has to succeed, a
 * scripted operator gateway. A run is judged by what it leaves behind: its result, the
 * bootstrap-progress events, the startup status, the log and the recorded launches. The fixture
 * holds the startup, process and connection state, so a second bootstrap in one test meets the
 * gateway of the first. Script replies are planned before the run that uses them, and log marks
 * and event counts are taken before the action they measure.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "app/data_dir.hpp"
#include "app/logger.hpp"
#include "core/async.hpp"
#include "fixture.hpp"
#include "gateway_config/gateway_config.hpp"
#include "support/fake_app.hpp"
#include "support/fake_gateway.hpp"

namespace kestrimon::gateway_process {
namespace {

namespace fs = std::filesystem;
namespace gc = gateway_client;
using namespace std::chrono_literals;
using testing::logs;

using Event = std::tuple<std::string, std::string, std::string>;  // step, message, status

class BootstrapTest : public testing::GatewayProcessTest {
 protected:
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  OpenClawStartupState startup;
  gc::OpenClawWsState ws;
  std::shared_ptr<testing::FakeGateway> operator_gateway;

  void SetUp() override {
    GatewayProcessTest::SetUp();
    gc::Settings& c = *ws.settings;
    c.token_source = gateway_config::client_token_source();
    c.connect_poll = 20ms;
    c.connect_polls = 100;
    c.request_timeout = 2000ms;
    // The model choice lives outside the fixture, so it is put back to empty fields here.
    // Otherwise the fake-model set by one test would reach the tests that run after it in the same
    // process.
    gateway_config::set_model_config_values({"bq", "", "", "", ""});
    plan_scripts(json::array({{{"stdout", R"({"ok":true})"}}}));
    write_known_gateway_device();  // the repair has something to learn: its scripts run
  }

  // The client disconnects while its peer still runs, then the peer stops, and the gateway process
  // goes after both. A test that launched nothing makes the same calls with no manager held.
  void TearDown() override {
    if (auto client = gc::current_ws_client(ws)) async::block_on(gc::disconnect_ws_client(*client));
    if (operator_gateway) operator_gateway->stop();
    drop_manager(take_manager(openclaw));
    GatewayProcessTest::TearDown();
  }

  // The operator connection goes to a scripted stand-in; the fake runtime only opens the port.
  void serve_operator_connection(testing::FakeGateway::Handler handler = nullptr) {
    operator_gateway = testing::FakeGateway::start();
    if (handler) operator_gateway->on_request(std::move(handler));
    ws.settings->url = operator_gateway->url();
    gc::set_app_handle(ws, app);
  }

  Result<json> bootstrap() { return async::block_on(bootstrap_openclaw(app, startup, openclaw, ws)); }

  // Decodes the progress events in the order they were emitted. Passing a count seen earlier gives
  // just the events of a later action; a count at or past the end gives an empty list.
  std::vector<Event> events(size_t from = 0) const {
    std::vector<Event> out;
    auto all = app->named("bootstrap-progress");
    for (size_t i = from; i < all.size(); ++i) {
      json j = json::parse(all[i].payload);
      out.emplace_back(j["step"], j["message"], j["status"]);
    }
    return out;
  }

  json status() { return *get_openclaw_startup_status(startup); }
};

const std::vector<Event> kHappyTail = {
    {"wait-ready", "等待 OpenClaw 网关就绪", "running"},
    {"wait-ready", "OpenClaw 网关已就绪", "done"},
    {"repair-auth", "修复 OpenClaw 内部权限链路", "running"},
    {"repair-auth", "OpenClaw 内部权限链路已校验", "done"},
    {"connect-ws", "连接 OpenClaw 网关", "running"},
    {"connect-ws", "OpenClaw 网关连接成功", "done"},
    {"ready", "启动完成", "done"},
};

// The thirteen events of a run without a failure: six here, then the seven of the tail. Launch and
// reuse differ in one text, the done message of start-process, which the caller passes.
std::vector<Event> happy_run(const char* start_done) {
  std::vector<Event> e = {
      {"check-install", "检查 OpenClaw 运行时", "running"}, {"check-install", "OpenClaw 运行时检查通过", "done"},
      {"write-config", "写入 OpenClaw 配置", "running"},    {"write-config", "OpenClaw 配置已就绪", "done"},
      {"start-process", "启动 OpenClaw 进程", "running"},   {"start-process", start_done, "done"},
  };
  e.insert(e.end(), kHappyTail.begin(), kHappyTail.end());
  return e;
}

// A state without data is a bare string, while a failure is an object whose one key, Failed, holds
// the text. Comparing dumped text also fixes the key order of the payload.
TEST(StartupStatusTest, SerialisedAsThePageReadsIt) {
  EXPECT_EQ(serialize_startup_status(NotStarted{}), json("NotStarted"));
  EXPECT_EQ(serialize_startup_status(Starting{}), json("Starting"));
  EXPECT_EQ(serialize_startup_status(Ready{}), json("Ready"));
  EXPECT_EQ(serialize_startup_status(Failed{"坏了"}).dump(), R"({"Failed":"坏了"})");
  OpenClawStartupState fresh;
  EXPECT_EQ(*get_openclaw_startup_status(fresh), json("NotStarted"));
  EXPECT_EQ(dump_compact(write_bootstrap_progress("wait-ready", "等待", "running")),
            R"({"step":"wait-ready","message":"等待","status":"running"})");
}

// Results and the startup status carry this longer form; the progress event of the failed step
// keeps the short message.
TEST(StartupStatusTest, FailureLongFormNamesTheLogFile) {
  EXPECT_EQ(format_bootstrap_failure("OpenClaw 网关启动超时"),
            "OpenClaw 网关启动超时。kestrimon 日志：" + app::current_log_path().string());
}

// Overlapping calls must not mix their steps: the comparison expects 26 events, the 13 of a launch
// followed by the 13 of a reuse.
TEST_F(BootstrapTest, FullRunThenReuseOfTheManagedGatewayOneCallAfterTheOther) {
  gateway_config::set_model_config_values({"bq", "fake-model", "Fake", "k", "http://127.0.0.1:9/v1"});
  // Refusing sessions.patch makes the sync of the chosen model fail in both runs. Each run must
  // still succeed and leave one error line in the log.
  serve_operator_connection([](const std::string& method, const json&) {
    testing::FakeGateway::Reply r;
    if (method == "sessions.patch") {
      r.ok = false;
      r.error_code = "INVALID_REQUEST";
      r.error_message = "no such model";
    }
    return r;
  });
  plan_scripts(json::array({{{"stdout", R"({"ok":true})"}}, {{"stdout", R"({"ok":true})"}}}));
  const size_t mark = logs().mark();

  // Two calls at once: the second waits for the first and then runs every step itself.
  auto first =
      async::asio::co_spawn(async::executor(), bootstrap_openclaw(app, startup, openclaw, ws), async::asio::use_future);
  auto second =
      async::asio::co_spawn(async::executor(), bootstrap_openclaw(app, startup, openclaw, ws), async::asio::use_future);
  // Both results are collected before the first ASSERT, because a test that returned early would
  // leave the second run using fixture state while TearDown takes it apart.
  auto r1 = first.get();
  auto r2 = second.get();
  ASSERT_TRUE(r1) << r1.error();
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(*r1, json(nullptr));

  std::vector<Event> expected = happy_run("OpenClaw 进程已启动");
  const auto reuse = happy_run("OpenClaw 已在运行");
  expected.insert(expected.end(), reuse.begin(), reuse.end());
  EXPECT_EQ(events(), expected);
  EXPECT_EQ(status(), json("Ready"));
  EXPECT_EQ(launch_count(), 1u);
  EXPECT_EQ(script_calls().size(), 2u) << "the repair runs on every bootstrap";
  ASSERT_TRUE(openclaw.manager);
  EXPECT_EQ(managed_child_pid(*openclaw.manager), last_launch()["pid"].get<platform::Pid>());
  EXPECT_EQ(pid_file()["pid"], last_launch()["pid"]);
  EXPECT_EQ(logs().count("error [ModelConfig] Failed to sync main session after init_client: ", mark), 2u);
  const json written = json::parse(testing::read_file(data() / ".openclaw.json"));
  EXPECT_EQ(written.dump().find("fake-model") != std::string::npos, true) << "the current model choice is written";
  EXPECT_EQ(app->events().front().payload,
            R"({"step":"check-install","message":"检查 OpenClaw 运行时","status":"running"})");
}

TEST_F(BootstrapTest, MissingRuntimeFailsTheFirstStep) {
  remove_runtime();
  auto r = bootstrap();
  const std::string message = "OpenClaw 未打包，请先执行构建流程";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), format_bootstrap_failure(message));
  EXPECT_EQ(events(), (std::vector<Event>{{"check-install", "检查 OpenClaw 运行时", "running"},
                                          {"check-install", message, "failed"}}));
  EXPECT_EQ(status(), (json{{"Failed", r.error()}}));
}

TEST_F(BootstrapTest, ConfigurationWriteFailureStopsBeforeTheProcessStep) {
  // A plain file stands where the data folder should be, so nothing can be created beneath it and
  // the write fails whatever rights the test has.
  const fs::path not_a_folder = data() / "plain-file";
  testing::write_file(not_a_folder, "x");
  app::set_data_dir_override(not_a_folder);
  auto r = bootstrap();
  ASSERT_FALSE(r);
  auto e = events();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(std::get<0>(e[3]), "write-config");
  EXPECT_EQ(std::get<2>(e[3]), "failed");
  EXPECT_TRUE(std::get<1>(e[3]).starts_with("写入 OpenClaw 配置失败: ")) << std::get<1>(e[3]);
  EXPECT_GT(std::get<1>(e[3]).size(), std::string("写入 OpenClaw 配置失败: ").size());
  EXPECT_EQ(r.error(), format_bootstrap_failure(std::get<1>(e[3])));
  EXPECT_EQ(status(), (json{{"Failed", r.error()}}));
  EXPECT_EQ(launch_count(), 0u);
}

TEST_F(BootstrapTest, ForeignHolderOfThePortIsRefusedWithTheConflictText) {
  // This listener comes from no launch of ours. The two log lines show that a pid file is tried
  // first; as that finds nothing, the holder of the port is left running and the step fails.
  testing::ForeignListener foreign(port());
  const size_t mark = logs().mark();
  auto r = bootstrap();
  ASSERT_FALSE(r);
  const std::string message = "启动前检查失败: " + std::to_string(port()) +
                              " 端口已被其他进程占用，当前不会自动关闭未知进程，请先手动关闭后再启动";
  EXPECT_EQ(events().back(), (Event{"start-process", message, "failed"}));
  EXPECT_EQ(r.error(), format_bootstrap_failure(message));
  EXPECT_TRUE(foreign.alive());
  EXPECT_EQ(launch_count(), 0u);
  EXPECT_TRUE(logs().contains(
      "warning [prepare_openclaw_start] Found running gateway without in-memory manager, trying pidfile cleanup",
      mark));
  EXPECT_TRUE(logs().contains("info [prepare_openclaw_start] No managed pidfile process found for cleanup", mark));
}

TEST_F(BootstrapTest, GatewayOfAnEarlierRunFoundThroughThePidFileIsReplaced) {
  serve_operator_connection();
  plan_scripts(json::array({{{"stdout", R"({"ok":true})"}}, {{"stdout", R"({"ok":true})"}}}));
  ASSERT_TRUE(bootstrap());
  const auto old_pid = last_launch()["pid"].get<platform::Pid>();
  // The program "restarts": its manager is gone, the gateway and its pid file remain.
  static auto* forgotten = new std::vector<std::unique_ptr<OpenClawManager>>();
  // Taking the manager empties the state, and the vector is never freed, so the manager is not
  // dropped. A drop would stop the gateway and leave nothing to find through the pid file.
  forgotten->push_back(take_manager(openclaw));

  const size_t mark = logs().mark();
  ASSERT_TRUE(bootstrap());
  EXPECT_TRUE(
      logs().contains("info [OpenClaw] Stopping managed process from pidfile (pid=" + std::to_string(old_pid), mark));
  EXPECT_FALSE(platform::is_process_alive(old_pid));
  EXPECT_EQ(launch_count(), 2u);
  EXPECT_EQ(pid_file()["pid"], last_launch()["pid"]);
}

TEST_F(BootstrapTest, PortThatNeverOpensTimesOutAndLeavesTheGatewayRunning) {
  set_gateway_mode("silent");
  settings().ready_probes = 3;
  auto r = bootstrap();
  ASSERT_FALSE(r);
  EXPECT_EQ(events().back(), (Event{"wait-ready", "OpenClaw 网关启动超时", "failed"}));
  EXPECT_EQ(r.error(), format_bootstrap_failure("OpenClaw 网关启动超时"));
  // A timeout does not count as a dead gateway: the manager stays in the state, which is why the
  // next run reuses the process instead of launching one.
  ASSERT_TRUE(openclaw.manager);
  EXPECT_TRUE(managed_child_pid(*openclaw.manager).has_value());

  // Another program takes the port our running gateway never opened: the next run reuses the held
  // gateway, finds the stranger at the port and stops before the repair or the connection.
  testing::ForeignListener squatter(port());
  const size_t from = events().size();
  const std::string named = fmt::format(
      "连接前检查失败: {} 端口已被其他进程占用（python3 PID {}），不会向它发送网关令牌，请先手动关闭后再启动", port(),
      squatter.pid());
  r = bootstrap();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), format_bootstrap_failure(named));
  const auto tail = events(from);
  ASSERT_GE(tail.size(), 2u);
  // The last two events both belong to wait-ready, so the stranger was noticed before repair-auth
  // or connect-ws was announced.
  EXPECT_EQ(tail[tail.size() - 2], (Event{"wait-ready", "等待 OpenClaw 网关就绪", "running"}));
  EXPECT_EQ(tail.back(), (Event{"wait-ready", named, "failed"}));
  EXPECT_EQ(status(), (json{{"Failed", format_bootstrap_failure(named)}}));
}

TEST_F(BootstrapTest, FailedRepairIsOnlyLoggedAndAFailedConnectionFailsTheRun) {
  plan_scripts(json::array({{{"code", 1}, {"stderr", "Error: no runtime module"}}}));
  const size_t mark = logs().mark();
  auto r = bootstrap();  // no application handle for the operator connection
  ASSERT_FALSE(r);
  EXPECT_TRUE(logs().contains(
      "warning [OpenClaw] Backend gateway scope bootstrap failed: Backend gateway bootstrap command failed: Error: no "
      "runtime module",
      mark));
  const auto e = events();
  ASSERT_GE(e.size(), 4u);
  // Counted from the end: repair-auth done, connect-ws running, connect-ws failed. The repair step
  // reports done although its script failed, so the page sees no failure before the connection.
  EXPECT_EQ(e[e.size() - 3], (Event{"repair-auth", "OpenClaw 内部权限链路已校验", "done"}));
  EXPECT_EQ(e.back(), (Event{"connect-ws", "连接 OpenClaw 网关失败: App handle not set", "failed"}));
  EXPECT_EQ(status(), (json{{"Failed", format_bootstrap_failure("连接 OpenClaw 网关失败: App handle not set")}}));
  ASSERT_TRUE(openclaw.manager) << "the gateway keeps running after a failed connection";
}

// A signal number takes precedence over the code. The codes in the signal cases follow the shell's
// 128 + signal form: 137 is 128 + 9, and 143 is 128 + 15.
TEST(GatewayExitTextTest, NamesTheCodeOrTheSignal) {
  EXPECT_EQ(gateway_exit_text(1, std::nullopt), "退出码 1");
  EXPECT_EQ(gateway_exit_text(0, std::nullopt), "退出码 0");
  EXPECT_EQ(gateway_exit_text(137, 9), "信号 9 (SIGKILL)");
  EXPECT_EQ(gateway_exit_text(143, 15), "信号 15 (SIGTERM)");
}

TEST_F(BootstrapTest, GatewayThatDiesIsReportedAndOneRetryBringsItBack) {
  serve_operator_connection();
  plan_scripts(json::array({{{"stdout", R"({"ok":true})"}}, {{"stdout", R"({"ok":true})"}}}));
  ASSERT_TRUE(bootstrap());
  const auto pid = last_launch()["pid"].get<platform::Pid>();
  const size_t events_before = app->named("bootstrap-progress").size();
  const size_t mark = logs().mark();

  // The signal goes straight to the process, past the manager, so this exit counts as one nobody
  // asked for.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  const std::string message = "OpenClaw 进程已退出: 信号 9 (SIGKILL)";
  ASSERT_TRUE(testing::eventually([&] { return status() == json{{"Failed", format_bootstrap_failure(message)}}; }, 5s))
      << status().dump();
  ASSERT_TRUE(app->wait_for("bootstrap-progress", events_before + 1));
  EXPECT_EQ(events(events_before), (std::vector<Event>{{"start-process", message, "failed"}}));
  EXPECT_TRUE(logs().contains(
      "warning [OpenClaw] Process exited without being asked to (PID: " + std::to_string(pid) + ", signal 9)", mark));

  // The page's retry: a new gateway, and everything is ready again on the first try.
  auto again = bootstrap();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(status(), json("Ready"));
  EXPECT_EQ(launch_count(), 2u);
  // Index 0 is the exit report and the retry follows it: check-install at 1 and 2, write-config at
  // 3 and 4, start-process at 5 and 6. Index 6 is thus the done message, whose text tells a launch
  // from a reuse.
  EXPECT_EQ(std::get<1>(events(events_before)[6]), "OpenClaw 进程已启动");

  // Exits we ask for change nothing: a stop, and the drop of a replaced manager.
  const size_t events_after = app->named("bootstrap-progress").size();
  const auto second_pid = last_launch()["pid"].get<platform::Pid>();
  EXPECT_EQ(stop_openclaw(openclaw), json(nullptr));
  EXPECT_FALSE(platform::is_process_alive(second_pid));
  // An event that must not come cannot be polled for. The pause gives a wrong exit report time to
  // show up before the checks.
  std::this_thread::sleep_for(300ms);
  // The status stays Ready after a requested stop: it tells how the last bootstrap or unexpected
  // exit ended, not whether a gateway runs now.
  EXPECT_EQ(status(), json("Ready"));
  EXPECT_EQ(app->named("bootstrap-progress").size(), events_after);
  EXPECT_FALSE(logs().contains("Process exited without being asked to (PID: " + std::to_string(second_pid), mark));
}

}  // namespace
}  // namespace kestrimon::gateway_process

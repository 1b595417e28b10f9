// End to end with the real pinned gateway, in a network namespace of this process's own.
#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/data_dir.hpp"
#include "app/product.hpp"
#include "core/async.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"
#include "fixture.hpp"
#include "gateway_client/commands.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_process/console.hpp"
#include "support/e2e_process.hpp"
#include "support/fake_app.hpp"
#include "support/private_network.hpp"
#include "support/test_log.hpp"

namespace kestrimon::gateway_process {
namespace {

namespace fs = std::filesystem;
namespace gc = gateway_client;
using namespace std::chrono_literals;
using testing::eventually;
using testing::logs;

testing::PrivateNetwork g_network;

// Every live process that carries the launch's marker (the gateway and whatever it started).
std::vector<platform::Pid> processes_with_marker(const std::string& marker) {
  std::vector<platform::Pid> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    unsigned long v = std::strtoul(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    auto pid = static_cast<platform::Pid>(v);
    if (platform::is_process_alive(pid) && platform::process_env_var(pid, "OPENCLAW_MANAGED_MARKER") == marker)
      out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

class RealGatewayTest : public ::testing::Test {
 protected:
  testing::TempDir data;
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  OpenClawStartupState startup;
  OpenClawState openclaw;
  gc::OpenClawWsState ws;
  size_t log_start = 0;
  Settings& settings() { return openclaw.settings; }

  void SetUp() override {
    if (!g_network.ok) GTEST_SKIP() << "no private network for the real gateway: " << g_network.reason;
    log_start = logs().mark();
    app::set_data_dir_override(data.path());
    settings() = Settings{};
    settings().program_dir = fs::path(KESTRIMON_RUNTIME_DIR);
    settings().dev_dir.reset();
    gc::Settings& client = *ws.settings;
    client.token_source = gateway_config::client_token_source();
    // A machine running other gateways and builds can take a minute to start one: waits that
    // only end a failing run sooner are widened, so that load never fails a test.
    settings().ready_probes = 3000;
    client.challenge_timeout = 30s;
    client.hello_timeout = 30s;
    client.request_timeout = 120s;
    client.connect_polls = 600;
    gateway_config::set_model_config_values({"bq", "fake-model", "Fake Model", "sk-test", "http://127.0.0.1:18990/v1"});
    ASSERT_TRUE(is_installed(settings())) << "the pinned runtime is missing under " << KESTRIMON_RUNTIME_DIR;
  }

  Result<json> start() { return async::block_on(bootstrap_openclaw(app, startup, openclaw, ws)); }

  void TearDown() override {
    // The gateway's own lines are the best clue when something went wrong.
    if (HasFailure() || std::getenv("KESTRIMON_E2E_PRINT_LOG"))
      for (const auto& line : logs().since(log_start)) std::fprintf(stderr, "%s\n", line.c_str());
    if (auto client = gc::current_ws_client(ws)) async::block_on(gc::disconnect_ws_client(*client));
    drop_manager(take_manager(openclaw));
  }
};

TEST_F(RealGatewayTest, BootstrapReachesReadyAndStopLeavesNothingBehind) {
  gc::set_app_handle(ws, app);
  const size_t mark = logs().mark();
  auto r = async::block_on(bootstrap_openclaw(app, startup, openclaw, ws));
  ASSERT_TRUE(r) << r.error();

  std::vector<std::string> steps;
  for (const auto& e : app->named("bootstrap-progress")) {
    const json j = json::parse(e.payload);
    EXPECT_NE(j["status"], "failed") << e.payload;
    if (j["status"] == "done") steps.push_back(j["step"]);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"check-install", "write-config", "start-process", "wait-ready",
                                             "repair-auth", "connect-ws", "ready"}));
  EXPECT_EQ(*get_openclaw_startup_status(startup), json("Ready"));
  const json status = async::block_on(get_openclaw_status(settings())).value();
  EXPECT_EQ(status["status"], "running");
  // The repair's first script is skipped when the pairing files show nothing to learn; either
  // way the real gateway accepts its own backend client.
  EXPECT_TRUE(logs().contains("info [OpenClaw] Backend gateway device scopes ready", mark) ||
              logs().contains("no repair needed", mark));
  const std::string gateway_token = gateway_config::read_gateway_auth_token(data.path() / ".openclaw.json").value();
  auto accepted = async::block_on(run_backend_gateway_bootstrap(gateway_token, settings()));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_TRUE(accepted->ok) << "the backend client of the real gateway was accepted: "
                            << accepted->error.value_or("");

  ASSERT_TRUE(openclaw.manager);
  const auto pid = managed_child_pid(*openclaw.manager);
  ASSERT_TRUE(pid);
  const json record = json::parse(testing::read_file(data.path() / kPidFileName));
  EXPECT_EQ(record["pid"], *pid);
  const std::string marker = record["marker"];
  EXPECT_EQ(platform::process_env_var(*pid, "OPENCLAW_MANAGED_MARKER"), marker);

  const std::string token = gateway_config::read_gateway_auth_token(data.path() / ".openclaw.json").value();
  for (const auto& line : logs().since(mark)) {
    EXPECT_EQ(line.find(token), std::string::npos) << "the gateway token reached the log";
    const std::string lower = text::ascii_lower(line);
    if (line.find("[OpenClaw") == std::string::npos) continue;
    EXPECT_EQ(lower.find("invalid config"), std::string::npos) << line;
    EXPECT_EQ(lower.find("config invalid"), std::string::npos) << line;
    EXPECT_EQ(lower.find("unrecognized key"), std::string::npos) << line;
    EXPECT_EQ(lower.find("failed to start"), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << "colour codes reached the log: " << line;
  }

  if (auto client = gc::current_ws_client(ws)) async::block_on(gc::disconnect_ws_client(*client));
  EXPECT_EQ(stop_openclaw(openclaw), json(nullptr));
  EXPECT_FALSE(platform::is_process_alive(*pid));
  EXPECT_TRUE(processes_with_marker(marker).empty());
  EXPECT_FALSE(fs::exists(data.path() / kPidFileName));
}

// What the operator connection may do, one scope each: read, write and admin.
void expect_full_scopes(gc::OpenClawWsState& ws) {
  auto list = async::block_on(gc::list_chat_sessions(ws, std::nullopt));
  EXPECT_TRUE(list) << list.error();
  auto created = async::block_on(gc::create_chat_session(ws, std::nullopt));
  EXPECT_TRUE(created) << created.error();
  auto reset = async::block_on(gc::reset_chat_session(ws, std::nullopt));
  EXPECT_TRUE(reset) << reset.error();
}

TEST_F(RealGatewayTest, SecondStartSkipsTheRepairScriptsAndConnectsWithFullScopes) {
  gc::set_app_handle(ws, app);
  auto first = start();
  ASSERT_TRUE(first) << first.error();
  expect_full_scopes(ws);
  if (auto client = gc::current_ws_client(ws)) async::block_on(gc::disconnect_ws_client(*client));
  EXPECT_EQ(stop_openclaw(openclaw), json(nullptr));

  // The program starts again: a new connection state, the same data folder and settings.
  ws = gc::OpenClawWsState{.settings = ws.settings};
  gc::set_app_handle(ws, app);
  const size_t mark = logs().mark();
  auto second = start();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(logs().contains("no repair needed", mark));
  EXPECT_FALSE(logs().contains("Repairing backend gateway device scopes", mark));
  EXPECT_EQ(*get_openclaw_startup_status(startup), json("Ready"));
  expect_full_scopes(ws);
  // What was skipped would have taught nothing: the gateway accepts its backend client as it is.
  const std::string token = gateway_config::read_gateway_auth_token(data.path() / ".openclaw.json").value();
  auto accepted = async::block_on(run_backend_gateway_bootstrap(token, settings()));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_TRUE(accepted->ok) << accepted->error.value_or("");
}

TEST_F(RealGatewayTest, UnreadablePairingFilesAreSetAsideAndTheGatewayPairsAgain) {
  gc::set_app_handle(ws, app);
  testing::write_file(data.path() / "devices" / "paired.json", "{\"cut\":");
  testing::write_file(data.path() / "devices" / "pending.json", "");
  auto r = start();
  ASSERT_TRUE(r) << r.error();
  expect_full_scopes(ws);
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(data.path() / "devices"))
    if (e.path().filename().string().find(".broken-") != std::string::npos) ++kept;
  EXPECT_EQ(kept, 2u) << "both damaged files are kept beside the new ones";
  const json paired = json::parse(testing::read_file(data.path() / "devices" / "paired.json"));
  EXPECT_FALSE(paired.empty()) << "the program's device is paired again";
}

// The loopback model's record of every request it received.
json model_requests(uint16_t port) {
  platform::SpawnOptions o;
  o.program = "curl";
  o.args = {"-s", "http://127.0.0.1:" + std::to_string(port) + "/requests"};
  o.capture_stdout = true;
  auto out = async::block_on(platform::run_capture(o, 10s));
  if (!out) return json::array();
  return files::parse_json(out->out).value_or(json::array());
}

TEST_F(RealGatewayTest, IdleGatewayMakesNoModelCallAndRunsNoBrowserServer) {
  // The loopback model on the port that the fixture's model settings name.
  platform::SpawnOptions o;
  o.program = "node";
  o.args = {KESTRIMON_FAKE_MODEL};
  o.env_set = {{"PORT", "18990"}};
  o.capture_stdout = true;
  auto spawned = platform::spawn(o);
  ASSERT_TRUE(spawned) << spawned.error();
  std::shared_ptr<platform::Child> model = *spawned;
  auto line = async::block_on(model->take_stdout()->read_line());
  ASSERT_TRUE(line && line->starts_with("listening ")) << "the loopback model did not start";
  struct Stop {
    std::shared_ptr<platform::Child> child;
    ~Stop() { child->kill(); }
  } stop{model};

  gc::set_app_handle(ws, app);
  auto r = start();
  ASSERT_TRUE(r) << r.error();
  // The gateway's own account of its heartbeat.
  auto client = gc::current_ws_client(ws);
  ASSERT_TRUE(client);
  auto health = async::block_on(gc::gateway_request(*client, "health", json::object()));
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ((*health)["heartbeatSeconds"], 0) << health->dump();

  // Once the gateway has started its sidecars, none of them is the browser control server, which
  // the program never uses.
  ASSERT_TRUE(eventually([&] { return logs().contains("[gateway] ready", log_start); }, 180s));
  platform::SpawnOptions probe;
  probe.program = "curl";
  probe.args = {"-s", "-o", "/dev/null", "http://127.0.0.1:18891/"};
  auto probed = async::block_on(platform::run_capture(probe, 10s));
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_EQ(probed->exit_code, 7) << "something listens on the browser control port";

  // Idle far longer than the interval the gateway is given below.
  std::this_thread::sleep_for(20s);
  EXPECT_EQ(model_requests(18990), json::array()) << "an idle gateway called the model";

  // The same gateway with its heartbeat every two seconds and a task for it does call the model:
  // the silence above is the setting's, not the stand-in's.
  const fs::path config = data.path() / ".openclaw.json";
  json doc = json::parse(testing::read_file(config));
  const fs::path workspace = doc["agents"]["defaults"]["workspace"].get<std::string>();
  testing::write_file(workspace / "HEARTBEAT.md", "# Tasks\n\n- Say the current time.\n");
  doc["agents"]["defaults"]["heartbeat"]["every"] = "2s";
  ASSERT_TRUE(files::write_atomic(config, doc.dump(2), files::Mode::Private));
  EXPECT_TRUE(eventually([] { return !model_requests(18990).empty(); }, 180s))
      << "the stand-in never saw a heartbeat turn, so its silence proved nothing";
}

TEST_F(RealGatewayTest, RealApproveScriptAnswersAnUnknownRequest) {
  EXPECT_EQ(async::block_on(approve_device_pairing("no-such-request", settings())),
            fail("unknown requestId: no-such-request"));
}

TEST_F(RealGatewayTest, KillingTheProgramEndsTheGateway) {
  platform::SpawnOptions o;
  o.program = KESTRIMON_E2E_HELPER;
  o.args = {data.path().string()};
  o.capture_stdout = o.capture_stderr = false;
  auto spawned = platform::spawn(o);
  ASSERT_TRUE(spawned) << spawned.error();
  std::shared_ptr<platform::Child> helper = *spawned;
  const fs::path ready = data.path() / "helper-ready";
  ASSERT_TRUE(eventually([&] { return fs::exists(ready) || helper->try_wait().has_value(); }, 180s));
  ASSERT_TRUE(fs::exists(ready)) << "the helper's bootstrap failed";
  const auto gateway = static_cast<platform::Pid>(std::stoul(testing::read_file(ready)));
  const std::string marker = json::parse(testing::read_file(data.path() / kPidFileName))["marker"];
  ASSERT_TRUE(platform::is_process_alive(gateway));

  helper->kill();
  (void)async::block_on(
      [](std::shared_ptr<platform::Child> c) -> async::Task<int> { co_return co_await c->wait(); }(helper));
  EXPECT_TRUE(eventually([&] { return processes_with_marker(marker).empty(); }, 30s))
      << "the gateway outlived the program that started it";
  // A dying process can no longer show its environment before it is gone: wait for it too.
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(gateway); }, 30s));
}

// The page the sidebar's gateway button leaves for the browser brings Debian's chromium to a
// logged-in console of the real gateway; the token works from the gateway's own origin only.
TEST_F(RealGatewayTest, ConsoleButtonOpensALoggedInConsoleAndOnlyTheGatewaysOwnOriginsMayUseTheToken) {
  gc::set_app_handle(ws, app);
  auto r = async::block_on(bootstrap_openclaw(app, startup, openclaw, ws));
  ASSERT_TRUE(r) << r.error();

  std::vector<std::string> links;
  std::vector<std::string> files;
  Openers openers{[&](const std::string& url) -> Status {
                    links.push_back(url);
                    return {};
                  },
                  [&](const std::string& path) -> Status {
                    files.push_back(path);
                    return {};
                  }};
  auto opened = open_official_website(fmt::format("http://127.0.0.1:{}/", product::kGatewayPort), openers);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(links.empty());
  ASSERT_EQ(files.size(), 1u);

  platform::SpawnOptions check;
  check.program = find_node_runtime(settings());
  check.args = {KESTRIMON_CONSOLE_CHECK, files[0], KESTRIMON_WEB_DIR, std::string(KESTRIMON_RUNTIME_DIR) + "/openclaw",
                (data.path() / ".openclaw.json").string()};
  auto ran = async::block_on(platform::run_capture(check, 300s));
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(ran->exit_code, 0) << ran->err;
  const json result = json::parse(ran->out);
  ASSERT_FALSE(result.contains("error")) << result.dump(2) << "\n" << ran->err;
  EXPECT_EQ(result["connect"]["ok"], true) << result.dump(2);
  EXPECT_EQ(result["origins"]["http://evil.example"],
            json({{"ok", false}, {"code", "CONTROL_UI_ORIGIN_NOT_ALLOWED"}}))
      << result.dump(2);
  EXPECT_EQ(result["origins"][fmt::format("http://127.0.0.1:{}", product::kGatewayPort)]["ok"], true) << result.dump(2);
}

// Armed once the squatter waits for its signal to bind: the first listener check that passes after
// that gives the signal and waits until the squatter listens. The check is a coroutine of its own:
// its frame, not a lambda's captures, holds what it uses while it waits.
struct Trap {
  std::atomic<bool> armed{false};
  Pid squatter = 0;
  std::shared_ptr<platform::PipeReader> out;  // kept while a check may still read it
};

async::Task<Status> check_then_spring(std::function<async::Task<Status>()> checked, Trap* trap) {
  auto allowed = co_await checked();
  if (allowed && trap->armed.exchange(false)) {
    ::kill(static_cast<pid_t>(trap->squatter), SIGUSR1);
    EXPECT_EQ(co_await trap->out->read_line(), std::optional<std::string>("ready"));
  }
  co_return allowed;
}

// A program of another account that takes the port after our gateway died never hears the token:
// the client's reconnection, the status poll and a restart all refuse to connect, and the status
// names the program. With `between_check_and_open` the program binds the port right after the
// client's check before an attempt passed (nobody listened), so the client opens its socket to
// the program: the token still stays home.
class SquatterTest : public RealGatewayTest {
 protected:
  void squat_after_a_kill(bool between_check_and_open);
};

void SquatterTest::squat_after_a_kill(bool between_check_and_open) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account is simulated with setpriv, which needs root";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is missing: no second account to simulate";
  // The client's reconnection outlives this test for a moment: the state it checks must too.
  static auto* kept = new OpenClawState[2];
  OpenClawState& own = kept[between_check_and_open ? 1 : 0];
  own.settings = settings();
  static auto* traps = new Trap[2];
  Trap* trap = &traps[between_check_and_open ? 1 : 0];
  gc::Settings& cfg = *ws.settings;
  cfg.backoff = {200ms};
  // The status poll below waits this long for a connection that must never come.
  cfg.connect_polls = 20;
  cfg.peer_check = gateway_connect_guard(own);
  auto checked = cfg.peer_check.before_open;
  cfg.peer_check.before_open = [checked, trap] { return check_then_spring(checked, trap); };
  gc::set_app_handle(ws, app);
  auto r = async::block_on(bootstrap_openclaw(app, startup, own, ws));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(own.manager);
  const auto gateway = managed_child_pid(*own.manager);
  ASSERT_TRUE(gateway);

  platform::kill_process_tree(*gateway, 0ms);
  ASSERT_TRUE(eventually([&] { return !async::block_on(is_port_open(own.settings)); }, 60s));
  ASSERT_TRUE(eventually([&] { return get_openclaw_startup_status(startup)->dump().find("进程已退出") != std::string::npos; }, 60s));

  // Speaks just enough WebSocket to collect a connect request, and prints all it receives.
  const std::string squatter_code = R"(import base64, hashlib, signal, socket, sys, threading
def out(*a): print(*a, flush=True)
def frames(c, buf):
    while True:
        while len(buf) < 2 or len(buf) < 2 + {126: 2, 127: 8}.get(buf[1] & 127, 0) + 4:
            chunk = c.recv(65536)
            if not chunk: return
            out('data', len(chunk)); buf += chunk
        n, at = buf[1] & 127, 2
        if n >= 126:
            size = 2 if n == 126 else 8
            n, at = int.from_bytes(buf[2:2 + size], 'big'), 2 + size
        while len(buf) < at + 4 + n:
            chunk = c.recv(65536)
            if not chunk: return
            out('data', len(chunk)); buf += chunk
        mask, body = buf[at:at + 4], buf[at + 4:at + 4 + n]
        out('text', bytes(b ^ mask[i % 4] for i, b in enumerate(body)).decode('utf-8', 'replace'))
        buf = buf[at + 4 + n:]
def serve(c):
    out('conn')
    try:
        head = b''
        while b'\r\n\r\n' not in head:
            chunk = c.recv(65536)
            if not chunk: return
            out('data', len(chunk)); head += chunk
        head, rest = head.split(b'\r\n\r\n', 1)
        out('text', head.decode('utf-8', 'replace'))
        key = [l.split(b':', 1)[1].strip() for l in head.split(b'\r\n') if l.lower().startswith(b'sec-websocket-key:')][0]
        accept = base64.b64encode(hashlib.sha1(key + b'258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest())
        c.sendall(b'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ' + accept + b'\r\n\r\n')
        hello = b'{"type":"event","event":"connect.challenge","payload":{"nonce":"squat-nonce","ts":1}}'
        c.sendall(bytes([0x81, len(hello)]) + hello)
        frames(c, rest)
    except Exception as e:
        out('error', repr(e))
    finally:
        c.close()
if sys.argv[1:] == ['on-signal']:
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    out('armed')
    signal.sigwait({signal.SIGUSR1})
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 18889))
s.listen(64)
out('ready')
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";
  platform::SpawnOptions o;
  o.program = "/usr/bin/setpriv";
  o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/python3", "-u", "-c", squatter_code};
  if (between_check_and_open) o.args.push_back("on-signal");
  o.capture_stderr = false;
  auto spawned = platform::spawn(o);
  ASSERT_TRUE(spawned) << spawned.error();
  std::shared_ptr<platform::Child> squatter = *spawned;
  // Another account's process loses the parent-death signal: it goes with the test on every path.
  struct KillOnExit {
    std::shared_ptr<platform::Child> child;
    ~KillOnExit() {
      if (!child->try_wait()) child->kill();
    }
  } kill_on_exit{squatter};
  std::shared_ptr<platform::PipeReader> out = squatter->take_stdout();
  auto first = async::block_on([](platform::PipeReader* p) -> async::Task<std::optional<std::string>> {
    co_return co_await p->read_line();
  }(out.get()));
  if (between_check_and_open) {
    ASSERT_EQ(first, std::optional<std::string>("armed"));
    trap->squatter = squatter->pid();
    trap->out = out;
    trap->armed = true;
    ASSERT_TRUE(eventually([&] { return !trap->armed; }, 60s)) << "no attempt passed its check";
  } else {
    ASSERT_EQ(first, std::optional<std::string>("ready"));
  }
  const std::string named = fmt::format("{} 端口已被其他进程占用（python3 PID {}）", product::kGatewayPort, squatter->pid());

  // The client's reconnection finds the squatter and says so.
  auto client = gc::current_ws_client(ws);
  ASSERT_TRUE(client);
  EXPECT_TRUE(eventually([&] {
    auto st = async::block_on(gc::ws_status(*client));
    return st.error && st.error->find(named) != std::string::npos;
  }, 60s));
  const std::string status = get_openclaw_startup_status(startup)->dump();
  EXPECT_NE(json::parse(status)["Failed"].get<std::string>().find(named), std::string::npos) << status;
  bool announced = false;
  for (const auto& e : app->named("bootstrap-progress")) {
    const json j = json::parse(e.payload);
    if (j["status"] == "failed" && j["message"].get<std::string>().find(named) != std::string::npos) announced = true;
  }
  EXPECT_TRUE(announced) << "the page hears who holds the port";

  // The status poll and a restart refuse too.
  EXPECT_FALSE(async::block_on(gc::get_openclaw_ws_status(ws)));
  auto restarted = async::block_on(restart_gateway(own, kBootstrapCallbackPort, 120s, nullptr));
  EXPECT_FALSE(restarted) << "the squatter counted as a ready gateway";
  if (!restarted) {
    EXPECT_EQ(restarted.error().step, RestartStep::NotReady);
    EXPECT_NE(restarted.error().text.find(named), std::string::npos) << restarted.error().text;
  }

  const std::string token = gateway_config::read_gateway_auth_token(data.path() / ".openclaw.json").value();
  if (auto c = gc::current_ws_client(ws)) async::block_on(gc::disconnect_ws_client(*c));
  squatter->kill();
  const std::string heard = async::block_on([](platform::PipeReader* p) -> async::Task<std::string> {
    co_return co_await p->read_all();
  }(out.get()));
  (void)async::block_on([](std::shared_ptr<platform::Child> c) -> async::Task<int> { co_return co_await c->wait(); }(squatter));
  EXPECT_NE(heard.find("conn"), std::string::npos) << "the port probes reached the squatter";
  if (between_check_and_open) {
    EXPECT_NE(heard.find("GET / HTTP/1.1"), std::string::npos) << "the client opened its socket to the squatter";
    EXPECT_EQ(heard.find("\"connect\""), std::string::npos) << heard;
  } else {
    EXPECT_EQ(heard.find("data"), std::string::npos) << heard;
  }
  EXPECT_EQ(heard.find(token), std::string::npos) << heard;
  drop_manager(take_manager(own));
}

TEST_F(SquatterTest, ASquatterOnTheGatewayPortAfterAKillReceivesNothingAndIsNamed) { squat_after_a_kill(false); }

TEST_F(SquatterTest, ASquatterThatBindsBetweenTheCheckAndTheOpenGetsNoTokenAndIsNamed) { squat_after_a_kill(true); }

}  // namespace
}  // namespace kestrimon::gateway_process

int main(int argc, char** argv) {
  kestrimon::testing::install_test_logger();  // before anything starts a thread
  kestrimon::testing::E2EProcess process(&argc, argv, "gwp-e2e");
  kestrimon::gateway_process::g_network = process.network();
  return process.finish(RUN_ALL_TESTS());
}

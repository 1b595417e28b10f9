// The worker bridge driven as the backend link drives it (handle_backend_message and a recording
// sender), against the scripted loopback gateway.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json_file.hpp"
#include "gateway_protocol/device_identity.hpp"
#include "support/fake_gateway.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "worker_bridge/worker_bridge.hpp"
#include "worker_bridge/worker_node.hpp"

using namespace kestrimon;
using namespace kestrimon::worker_bridge;
using namespace std::chrono_literals;
using async::block_on;
using kestrimon::testing::FakeGateway;
using kestrimon::testing::TempDir;

namespace {

constexpr const char* kToken = "worker-test-token-7f3a";

// The backend link's outbound queue as the bridge sees it.
struct BackendRecorder {
  std::mutex m;
  std::vector<json> sent;
  // False plays a link whose queue is closed: sender() returns false and records nothing. Atomic,
  // since the test flips it while the bridge may be sending.
  std::atomic<bool> open{true};

  SendToBackend sender() {
    return [this](json message) {
      if (!open) return false;
      std::lock_guard lock(m);
      sent.push_back(std::move(message));
      return true;
    };
  }
  std::vector<json> invokes() {
    std::lock_guard lock(m);
    std::vector<json> out;
    for (const auto& s : sent)
      if (s.value("type", "") == "worker_node_invoke") out.push_back(s);
    return out;
  }
};

json description(const std::string& name = "Worker A") {
  return {{"displayName", name}, {"platform", "Windows"}, {"commands", {"system.run"}}, {"caps", {"system"}}};
}

// Checks every 10 ms. The call after the deadline has the last word, so a condition met during the
// final sleep still counts.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Each test gets its own data folder, scripted gateway and recorder, but calls make() itself, so
// that it can first change settings or the gateway's answers. The bridge is declared after all
// three and so is released before them.
class WorkerBridgeTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<FakeGateway> gw;
  BackendRecorder backend;
  std::shared_ptr<WorkerBridge> bridge;
  // Shared with the clock in the settings, which the bridge takes over and may read on its own
  // threads while a test moves the offset.
  std::shared_ptr<std::atomic<int64_t>> clock_offset_ms = std::make_shared<std::atomic<int64_t>>(0);

  void SetUp() override {
    write_token(kToken);
    FakeGateway::Options o;
    o.expected_token = kToken;
    gw = FakeGateway::start(o);
  }
  void TearDown() override {
    if (bridge) block_on(bridge->stop("test end"));
  }

  // Calling it again during a test rotates the token the bridge will read for its next connection.
  void write_token(const std::string& token) {
    kestrimon::testing::write_file(dir / ".openclaw.json", json{{"gateway", {{"auth", {{"token", token}}}}}}.dump());
  }

  // Short times keep the tests quick: a lost session tries again after 50 to 200 ms and the sweep
  // runs every 50 ms. The liveness limit keeps its default, which the staleness test pins at 45 s.
  WorkerBridgeSettings settings() {
    WorkerBridgeSettings s;
    s.gateway_url = gw->url();
    s.data_dir = dir.path();
    s.initial_backoff = 50ms;
    s.max_backoff = 200ms;
    s.challenge_timeout = 1000ms;
    s.connect_response_timeout = 1000ms;
    s.sweep_interval = 50ms;
    s.stop_grace = 500ms;
    s.stop_deadline = 5000ms;
    // A clock that moves only when the test moves it.
    auto offset = clock_offset_ms;
    // base is taken once per settings() call, so time stands still at base until a test stores an
    // offset: 45000 makes the bridge see exactly 45 s after the start, however long the test
    // really ran.
    s.clock = [offset, base = async::Clock::now()] { return base + std::chrono::milliseconds(offset->load()); };
    return s;
  }

  // Replaces the bridge, so a test that calls it twice stops the first one before. The backend is
  // reported as connected here because no link does it.
  void make(WorkerBridgeSettings s) {
    auto made = WorkerBridge::create(std::move(s), backend.sender());
    ASSERT_TRUE(made) << made.error();
    bridge = *made;
    bridge->set_backend_connected(true);
  }
  void make() { make(settings()); }

  // Returns once the bridge has handled the message, so state such as offline or a refused worker
  // can be checked right after; connections come and go later and need eventually().
  void deliver(const json& message) { block_on(bridge->handle_backend_message(message)); }
  void hello(const json& id, const json& worker = description()) {
    deliver({{"type", "worker_node_hello"}, {"source_device_id", id}, {"payload", {{"worker", worker}}}});
  }
  bool connected(uint64_t id) {
    auto w = bridge->worker(id);
    return w && w->connected;
  }
  // Reads the same identity file as the bridge, which gives the id the gateway knows the worker's
  // connection by. Empty when there is no usable identity.
  std::string device_of(uint64_t id) {
    auto identity = gateway_protocol::load_or_create_identity(dir / "worker-node-bridge" / ("openclaw-device-" + std::to_string(id) + ".json"));
    return identity ? identity->device_id : std::string();
  }
  // Requests of one method that reached the gateway.
  std::vector<json> requests(const std::string& method) {
    std::vector<json> out;
    for (const auto& f : gw->received())
      if (f.value("method", "") == method) out.push_back(f);
    return out;
  }
  std::vector<json> results_for(const std::string& invoke_id) {
    std::vector<json> out;
    for (const auto& r : requests("node.invoke.result"))
      if (r["params"].value("id", "") == invoke_id) out.push_back(r);
    return out;
  }
  void invoke(uint64_t worker, const std::string& id, const std::string& command = "system.run") {
    gw->push_event_to(device_of(worker), "node.invoke.request",
                      {{"id", id}, {"nodeId", device_of(worker)}, {"command", command}, {"paramsJSON", "{}"}});
  }
};

}  // namespace

// Plain digits with an optional plus are taken, up to the largest 64-bit value
// 18446744073709551615; one more gives no id instead of wrapping to 0. Negative numbers,
// fractions, a leading space, an empty text, a lone plus, null and arrays give none.
TEST(WorkerBridgePieces, WorkerIdsAreNumbersOrDigitTexts) {
  struct Case {
    json value;
    std::optional<uint64_t> id;
  };
  const std::vector<Case> cases = {
      {42, 42},          {"42", 42},          {"+42", 42},       {json(18446744073709551615ull), 18446744073709551615ull},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", std::nullopt},
      {-1, std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {4.2, std::nullopt}, {"4.2", std::nullopt}, {" 42", std::nullopt}, {nullptr, std::nullopt},
      {json::array({42}), std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(detail::parse_worker_id(c.value), c.id) << c.value.dump();
}

// The text is trimmed and its case ignored. A missing, blank or non-text platform counts as
// Windows, while an unknown name such as freebsd falls to linux.
TEST(WorkerBridgePieces, PlatformsMapToTheGatewaysNames) {
  const std::vector<std::pair<json, std::string>> cases = {
      {nullptr, "win32"},   {"", "win32"},        {"  ", "win32"},       {"win32", "win32"},  {"windows", "win32"},
      {"Windows", "win32"}, {" WINDOWS ", "win32"}, {"macos", "darwin"},  {"darwin", "darwin"}, {"MacOS", "darwin"},
      {"linux", "linux"},   {"freebsd", "linux"},   {42, "win32"}};
  for (const auto& [given, sent] : cases) {
    json d = json::object();
    if (!given.is_null()) d["platform"] = given;
    EXPECT_EQ(detail::normalize_worker_platform(d), sent) << given.dump();
  }
}

TEST(WorkerBridgePieces, ConnectFrameDefaultsAndSignedV3Proof) {
  TempDir dir;
  const auto path = dir / "worker-node-bridge" / "openclaw-device-7.json";
  // The blank name falls back to "Remote Worker", which also becomes the instanceId. The family is
  // trimmed, null caps stay null, and the absent commands turn into an empty array.
  const json d = {{"displayName", "   "}, {"platform", "macos"}, {"deviceFamily", "  Mac-Mini "}, {"caps", nullptr}};
  auto frame = detail::build_connect_frame(d, "tok", path, "nonce-1");
  ASSERT_TRUE(frame) << frame.error();
  ASSERT_TRUE(std::filesystem::exists(path)) << "the worker's identity file is made on first use";
  auto v = files::parse_json(frame->text);
  ASSERT_TRUE(v);
  EXPECT_EQ(frame->text, v->dump()) << "compact, keys in ascending order";
  EXPECT_EQ((*v)["id"], frame->request_id);
  const json& p = (*v)["params"];
  EXPECT_EQ((*v)["method"], "connect");
  EXPECT_EQ(p["client"],
            json({{"deviceFamily", "Mac-Mini"}, {"displayName", "Remote Worker"}, {"id", "node-host"},
                  {"instanceId", "Remote Worker"}, {"mode", "node"}, {"platform", "darwin"},
                  {"version", "belqo-worker-bridge/0.1.0"}}));
  EXPECT_EQ(p["caps"], nullptr);
  EXPECT_EQ(p["commands"], json::array());
  EXPECT_EQ(p["role"], "node");
  EXPECT_EQ(p["scopes"], json::array());
  EXPECT_EQ(p["minProtocol"], 3);
  EXPECT_EQ(p["maxProtocol"], 3);
  EXPECT_EQ(p["auth"]["token"], "tok");
  const json& dev = p["device"];
  EXPECT_EQ(dev["nonce"], "nonce-1");
  EXPECT_EQ(dev["id"], frame->device_id);
  // The signature covers the fields joined by bars, in this order. The empty one after the two
  // node fields (client mode and role) is the empty scope list, and the family is signed in lower
  // case although the client member keeps "Mac-Mini".
  const std::string signed_text = "v3|" + frame->device_id + "|node-host|node|node||" +
                                  std::to_string(dev["signedAt"].get<uint64_t>()) + "|tok|nonce-1|darwin|mac-mini";
  auto pub = base64::decode_url(dev["publicKey"].get<std::string>());
  auto sig = base64::decode_url(dev["signature"].get<std::string>());
  ASSERT_TRUE(pub && sig);
  EXPECT_TRUE(crypto::verify(*pub, base64::bytes_of(signed_text), *sig));

  // A full description is passed through; a second frame keeps the same identity.
  const json full = {{"displayName", " Build Box "}, {"platform", "linux"}, {"version", "2.0"}, {"instanceId", "i-1"},
                     {"modelIdentifier", "x86"}, {"caps", {"system"}}, {"commands", {"system.run"}}};
  auto again = detail::build_connect_frame(full, "tok", path, "n2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device_id, frame->device_id);
  const json p2 = files::parse_json(again->text).value()["params"];
  EXPECT_EQ(p2["client"]["displayName"], "Build Box");
  EXPECT_EQ(p2["client"]["modelIdentifier"], "x86");
  EXPECT_EQ(p2["client"]["instanceId"], "i-1");
  EXPECT_EQ(p2["client"]["version"], "2.0");
  EXPECT_EQ(p2["commands"], json({"system.run"}));
  // p is still the first frame, whose description had no modelIdentifier: it is left out, not sent
  // as null.
  EXPECT_FALSE(p["client"].contains("modelIdentifier"));
}

TEST(WorkerBridgePieces, InvokeReplyCopiesIdAndNodeId) {
  // nodeId 5 stays a number: both ids are copied as they came, so the gateway can match the answer
  // to its request. A request without an id is answered with null, as the last check shows.
  EXPECT_EQ(detail::build_invoke_reply(json{{"id", "i1"}, {"nodeId", 5}, {"command", "x"}}, "WORKER_OFFLINE",
                                       "worker node is offline or stale"),
            json({{"id", "i1"}, {"nodeId", 5}, {"ok", false},
                  {"error", {{"code", "WORKER_OFFLINE"}, {"message", "worker node is offline or stale"}}}}));
  EXPECT_EQ(detail::build_invoke_reply(json::object(), "C", "M")["id"], nullptr);
}

TEST(WorkerBridgeCreate, TokenProblemsDisableTheBridgeNamingTheFile) {
  TempDir dir;
  WorkerBridgeSettings s;
  s.data_dir = dir.path();
  // No sender is needed, as create fails on the token before the bridge could send anything. The
  // three cases are an absent file, a token of two spaces, which counts as missing, and text that
  // is not JSON; each has its own message.
  auto missing = WorkerBridge::create(s, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read OpenClaw config ")) << missing.error();
  EXPECT_NE(missing.error().find((dir / ".openclaw.json").string()), std::string::npos);
  kestrimon::testing::write_file(dir / ".openclaw.json", R"({"gateway":{"auth":{"token":"  "}}})");
  auto blank = WorkerBridge::create(s, nullptr);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().starts_with("Missing gateway.auth.token in OpenClaw config ")) << blank.error();
  kestrimon::testing::write_file(dir / ".openclaw.json", "{not json");
  auto bad = WorkerBridge::create(s, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse OpenClaw config ")) << bad.error();
}

TEST_F(WorkerBridgeTest, HelloConnectsEachWorkerWithItsOwnSignedIdentity) {
  make();
  hello(json("+42"));
  hello(7, description("Worker B"));
  ASSERT_TRUE(eventually([&] { return connected(42) && connected(7); }));
  EXPECT_EQ(gw->open_connections(), 2);
  auto proofs = gw->proofs();
  ASSERT_EQ(proofs.size(), 2u);
  std::set<std::string> devices;
  for (const auto& p : proofs) {
    EXPECT_TRUE(p.valid) << "the gateway checks the v3 proof with the token";
    EXPECT_EQ(p.client_id, "node-host");
    devices.insert(p.device_id);
  }
  // Comparing sets leaves the order of the two handshakes open, since the workers connect
  // independently.
  EXPECT_EQ(devices, (std::set<std::string>{device_of(42), device_of(7)}));
  EXPECT_EQ(bridge->worker(42)->identity_path, dir / "worker-node-bridge" / "openclaw-device-42.json");
  const json connect = requests("connect").front()["params"];
  EXPECT_EQ(connect["client"]["platform"], "win32") << "Windows is the gateway's windows platform";

  // A hello without a description, or with a bad id, makes nothing.
  deliver({{"type", "worker_node_hello"}, {"source_device_id", 9}, {"payload", {{"other", 1}}}});
  hello(json("-3"));
  hello(4.5);
  EXPECT_EQ(bridge->workers().size(), 2u);
}

// Refused before the socket opens, nothing reaches the port; refused once it is open (another
// program took the port in between), the socket carries nothing of ours.
TEST_F(WorkerBridgeTest, NoConnectRequestGoesOutWhileThePeerCheckRefuses) {
  for (const bool once_open : {false, true}) {
    SCOPED_TRACE(once_open ? "refused once open" : "refused before the open");
    auto allowed = std::make_shared<std::atomic<bool>>(false);
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto check = [allowed, asked]() -> async::Task<Status> {
      ++*asked;
      if (!allowed->load()) co_return fail("18889 端口已被其他进程占用（python3 PID 1）");
      co_return Status{};
    };
    // A new gateway for each round, so its connection and request counts start at zero again.
    gw->stop();
    FakeGateway::Options o;
    o.expected_token = kToken;
    gw = FakeGateway::start(o);
    auto s = settings();
    if (once_open) s.peer_check.once_open = [check](uint16_t) { return check(); };
    else s.peer_check.before_open = check;
    make(std::move(s));
    hello(42);
    // Two questions show that a refusal ends one attempt, not the session: it backs off and tries
    // again.
    ASSERT_TRUE(eventually([&] { return asked->load() >= 2; })) << "each attempt asks again";
    // The fake counts a connection once it serves it, which may come after the check.
    if (once_open) EXPECT_TRUE(eventually([&] { return gw->connections() >= 2; }));
    else EXPECT_EQ(gw->connections(), 0) << "nothing reached the port";
    EXPECT_TRUE(requests("connect").empty()) << "the token never went out";
    EXPECT_FALSE(connected(42));
    allowed->store(true);
    EXPECT_TRUE(eventually([&] { return connected(42); })) << "the worker connects once the check passes";
    block_on(bridge->stop("round end"));
  }
}

TEST_F(WorkerBridgeTest, OnlyAChangedDescriptionReconnects) {
  make();
  hello(1, {{"displayName", "A"}, {"commands", {"a"}}, {"platform", "linux"}});
  ASSERT_TRUE(eventually([&] { return connected(1); }));
  hello(1, {{"platform", "linux"}, {"commands", {"a"}}, {"displayName", "A"}});
  // Longer than the largest backoff of 200 ms, so a reconnect started by this hello would have
  // shown in the count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gw->connections(), 1) << "the same description in another member order";
  hello(1, {{"displayName", "A"}, {"commands", {"a", "b"}}, {"platform", "linux"}});
  // connected(1) may still speak for the old connection, so the second handshake is awaited with
  // it.
  ASSERT_TRUE(eventually([&] { return gw->handshakes() == 2 && connected(1); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gw->handshakes(), 2);
  EXPECT_EQ(requests("connect").back()["params"]["commands"], json({"a", "b"}));
}

TEST_F(WorkerBridgeTest, ByeOfflineAndStalenessSuspendAndAHelloBringsTheWorkerBack) {
  kestrimon::testing::ScopedLogCapture log;
  make();
  hello(1);
  ASSERT_TRUE(eventually([&] { return connected(1); }));

  // Bye with an empty reason: suspended with it, the connection closed.
  deliver({{"type", "worker_node_bye"}, {"source_device_id", 1}, {"payload", {{"reason", ""}}}});
  EXPECT_TRUE(bridge->worker(1)->offline);
  EXPECT_TRUE(bridge->is_worker_node_stale(1));
  ASSERT_TRUE(eventually([&] { return gw->open_connections() == 0; }));
  // The empty reason is kept as given: the line ends right after the colon and space. A default
  // text stands in when no reason was sent, as at the end of this test.
  EXPECT_NE(log.text().find("[worker-bridge] worker 1 suspended: \n"), std::string::npos) << log.text();

  // Back with a hello; then a device_status offline (the text id form).
  hello(1);
  ASSERT_TRUE(eventually([&] { return connected(1) && gw->open_connections() == 1; }));
  // Two messages that must be ignored: a device_id that is no number, and a status that differs in
  // case.
  deliver({{"type", "device_status"}, {"device_id", "OFFLINE"}, {"status", "offline"}});
  deliver({{"type", "device_status"}, {"device_id", "1"}, {"status", "Offline"}});
  EXPECT_TRUE(connected(1)) << "only the exact word, only a valid id";
  deliver({{"type", "device_status"}, {"device_id", "1"}, {"status", "offline"}});
  ASSERT_TRUE(eventually([&] { return gw->open_connections() == 0; }));
  EXPECT_NE(log.text().find("[worker-bridge] worker 1 suspended: worker websocket disconnected"), std::string::npos);

  // Back again; then silence. The liveness limit is exclusive and measured on our clock.
  hello(1);
  ASSERT_TRUE(eventually([&] { return connected(1); }));
  *clock_offset_ms = 45000;
  EXPECT_FALSE(bridge->is_worker_node_stale(1)) << "45 000 ms exactly is not stale";
  // About four sweeps fit into this wait at 50 ms each, so the sweep too has judged the worker at
  // exactly the limit and left it alone.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(connected(1));
  *clock_offset_ms = 45001 + 1000;
  // The clock now stands 46 001 ms after the last hello, past the limit, so the next sweep
  // suspends the worker and its connection is closed.
  ASSERT_TRUE(eventually([&] { return bridge->worker(1)->offline; }));
  ASSERT_TRUE(eventually([&] { return gw->open_connections() == 0; }));
  std::this_thread::sleep_for(300ms);  // several more sweeps
  const std::string text = log.text();
  const std::string line = "[worker-bridge] worker 1 suspended: no hello heartbeat for 45s";
  const auto first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "an offline worker is logged once";

  // A bye for an unknown worker and one without payload.
  deliver({{"type", "worker_node_bye"}, {"source_device_id", 99}});
  EXPECT_FALSE(bridge->worker(99));
  // The offset stays at 46 001 ms; this hello records that time as the last sign of life, so the
  // worker counts as fresh again.
  hello(1);
  ASSERT_TRUE(eventually([&] { return connected(1); }));
  // A payload that is plain text has no reason member, so the bridge uses its own wording.
  deliver({{"type", "worker_node_bye"}, {"source_device_id", 1}, {"payload", "gone"}});
  EXPECT_NE(log.text().find("[worker-bridge] worker 1 suspended: worker reported node disconnect"), std::string::npos);
}

TEST_F(WorkerBridgeTest, SessionReconnectsAfterTheGatewayDropsWithAFreshToken) {
  make();
  hello(3);
  ASSERT_TRUE(eventually([&] { return connected(3); }));
  // The token changes (a new bootstrap) while connected; the next connection uses the new one.
  write_token("rotated-token-91");
  auto o = FakeGateway::Options{};
  o.expected_token = "rotated-token-91";
  gw->set_options(o);
  // File and gateway are switched before the connections drop. The session reconnects after about
  // 50 ms and reads the file again for it, so in the other order it could still offer the old
  // token.
  gw->drop_all();
  ASSERT_TRUE(eventually([&] { return gw->handshakes() == 2 && connected(3); }));
  EXPECT_TRUE(gw->proofs().back().valid);
  EXPECT_EQ(requests("connect").back()["params"]["auth"]["token"], "rotated-token-91");
}

TEST_F(WorkerBridgeTest, InvocationsGoToTheBackendAndResultsComeBackOnce) {
  make();
  hello(5);
  ASSERT_TRUE(eventually([&] { return connected(5); }));

  invoke(5, "inv-1");
  ASSERT_TRUE(eventually([&] { return backend.invokes().size() == 1; }));
  const json sent = backend.invokes().front();
  EXPECT_EQ(sent["target_device_id"], 5);
  EXPECT_EQ(sent["payload"]["id"], "inv-1");
  EXPECT_EQ(sent["payload"]["command"], "system.run");
  // An invocation stays in flight from the relay until a result, a disconnect or a bye settles it,
  // which is why the repeated result below finds nothing to answer.
  EXPECT_EQ(bridge->worker(5)->in_flight, 1u);

  const json result = {{"id", "inv-1"}, {"nodeId", device_of(5)}, {"ok", true}, {"payloadJSON", "{\"stdout\":\"hi\"}"}};
  deliver({{"type", "worker_node_invoke_result"}, {"source_device_id", "5"}, {"payload", result}});
  ASSERT_TRUE(eventually([&] { return results_for("inv-1").size() == 1; }));
  EXPECT_EQ(results_for("inv-1").front()["params"], result) << "the worker's payload unchanged";
  // The same result again is not passed on.
  deliver({{"type", "worker_node_invoke_result"}, {"source_device_id", 5}, {"payload", result}});
  // Events go to the gateway unchanged.
  deliver({{"type", "worker_node_event"}, {"source_device_id", 5}, {"payload", {{"event", "exec.finished"}, {"x", 1}}}});
  ASSERT_TRUE(eventually([&] { return requests("node.event").size() == 1; }));
  EXPECT_EQ(requests("node.event").front()["params"], json({{"event", "exec.finished"}, {"x", 1}}));
  // Checked after the event has arrived, which was delivered after the repeated result, so a
  // duplicate that was passed on has had its time to arrive.
  EXPECT_EQ(results_for("inv-1").size(), 1u);
}

TEST_F(WorkerBridgeTest, InFlightInvocationIsAnsweredOnceWithTheDisconnectedErrorAndNotReplayed) {
  make();
  hello(5);
  ASSERT_TRUE(eventually([&] { return connected(5); }));
  invoke(5, "inv-lost");
  ASSERT_TRUE(eventually([&] { return backend.invokes().size() == 1; }));

  // The old connection is gone with this, so the error for inv-lost has to go out on the new one,
  // after the second handshake.
  gw->drop_all();
  ASSERT_TRUE(eventually([&] { return gw->handshakes() == 2 && connected(5); }));
  ASSERT_TRUE(eventually([&] { return results_for("inv-lost").size() == 1; }));
  const json answer = results_for("inv-lost").front()["params"];
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["nodeId"], device_of(5));
  EXPECT_EQ(answer["error"], json({{"code", "GO_GATEWAY_DISCONNECTED"}, {"message", "bridge is not connected to go gateway"}}));

  // The worker's late result is not passed on, and nothing is sent to the worker again.
  deliver({{"type", "worker_node_invoke_result"}, {"source_device_id", 5}, {"payload", {{"id", "inv-lost"}, {"ok", true}}}});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(results_for("inv-lost").size(), 1u);
  EXPECT_EQ(backend.invokes().size(), 1u);

  // An invocation in flight when the worker says bye is answered on the closing connection.
  invoke(5, "inv-bye");
  ASSERT_TRUE(eventually([&] { return backend.invokes().size() == 2; }));
  deliver({{"type", "worker_node_bye"}, {"source_device_id", 5}});
  // The worker stays away here, so no later connection could carry the answer: it has to go out
  // before this one closes.
  ASSERT_TRUE(eventually([&] { return results_for("inv-bye").size() == 1; }));
  EXPECT_EQ(results_for("inv-bye").front()["params"]["error"]["code"], "GO_GATEWAY_DISCONNECTED");
  hello(5);
  ASSERT_TRUE(eventually([&] { return connected(5); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(results_for("inv-bye").size(), 1u);
}

TEST_F(WorkerBridgeTest, InvocationsAreRefusedWhileTheBackendIsDownOrTheWorkerStale) {
  make();
  hello(6);
  ASSERT_TRUE(eventually([&] { return connected(6); }));
  bridge->set_backend_connected(false);
  invoke(6, "inv-down");
  ASSERT_TRUE(eventually([&] { return results_for("inv-down").size() == 1; }));
  EXPECT_EQ(results_for("inv-down").front()["params"]["error"]["code"], "GO_GATEWAY_DISCONNECTED");

  bridge->set_backend_connected(true);
  // The connected flag is up again, but sender() now returns false. A message the queue would not
  // take counts as undelivered and gets the same answer as a lost link.
  backend.open = false;  // the link's queue is closed
  invoke(6, "inv-closed");
  ASSERT_TRUE(eventually([&] { return results_for("inv-closed").size() == 1; }));
  EXPECT_EQ(results_for("inv-closed").front()["params"]["error"]["code"], "GO_GATEWAY_DISCONNECTED");
  backend.open = true;

  // Stale, but the sweep has not run yet (a long sweep interval).
  block_on(bridge->stop("restart"));
  auto s = settings();
  // With the next sweep an hour away the worker keeps its connection after 46 s of silence, so the
  // refusal has to come from the check made for the invocation itself.
  s.sweep_interval = 1h;
  make(s);
  hello(6);
  ASSERT_TRUE(eventually([&] { return connected(6); }));
  *clock_offset_ms = 46000;
  invoke(6, "inv-stale");
  ASSERT_TRUE(eventually([&] { return results_for("inv-stale").size() == 1; }));
  EXPECT_EQ(results_for("inv-stale").front()["params"]["error"],
            json({{"code", "WORKER_OFFLINE"}, {"message", "worker node is offline or stale"}}));
  // Covers all three cases: the recorder is kept across the restart, and none of the refused
  // invocations reached it.
  EXPECT_TRUE(backend.invokes().empty());
}

TEST_F(WorkerBridgeTest, WorkersBeyondTheCapAreRefused) {
  kestrimon::testing::ScopedLogCapture log;
  auto s = settings();
  s.max_workers = 2;
  make(s);
  hello(1);
  hello(2);
  // Handled strictly in this order, since hello() waits for each one, so worker 3 is the one that
  // meets two registered workers.
  hello(3);
  ASSERT_TRUE(eventually([&] { return connected(1) && connected(2); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(bridge->worker(3));
  EXPECT_EQ(gw->connections(), 2);
  EXPECT_NE(log.text().find("[worker-bridge] refusing worker 3: 2 workers are registered"), std::string::npos);
  hello(1);  // known workers still refresh
  EXPECT_EQ(bridge->workers().size(), 2u);
}

TEST_F(WorkerBridgeTest, BackendLossSuspendsEveryWorker) {
  make();
  hello(1);
  hello(2);
  ASSERT_TRUE(eventually([&] { return connected(1) && connected(2); }));
  block_on(bridge->on_backend_disconnected("main gateway websocket disconnected"));
  EXPECT_FALSE(bridge->backend_connected());
  // The workers stay registered, just offline; a new hello from each is what brings it back, so
  // worker 1 stays away below.
  for (const auto& w : bridge->workers()) EXPECT_TRUE(w.offline);
  ASSERT_TRUE(eventually([&] { return gw->open_connections() == 0; }));
  bridge->set_backend_connected(true);
  hello(2);
  ASSERT_TRUE(eventually([&] { return connected(2); }));
  EXPECT_FALSE(connected(1));
}

TEST_F(WorkerBridgeTest, StopJoinsEverySessionWriterAndTheSweep) {
  make();
  hello(1);
  hello(2);
  ASSERT_TRUE(eventually([&] { return connected(1) && connected(2); }));
  EXPECT_EQ(bridge->running_tasks(), 3) << "two sessions and the sweep";

  block_on(bridge->stop("main gateway websocket disconnected"));
  EXPECT_EQ(bridge->running_tasks(), 0);
  EXPECT_FALSE(bridge->backend_connected());
  ASSERT_TRUE(eventually([&] { return gw->open_connections() == 0; }));
  hello(4);
  EXPECT_FALSE(bridge->worker(4)) << "no worker after stop";
  const int before = gw->connections();
  // Longer than the 200 ms backoff, so a session that had survived the stop would have tried
  // again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gw->connections(), before) << "nothing reconnects";
}

TEST_F(WorkerBridgeTest, StopEndsSessionsInBackOffAndInHandshake) {
  // A gateway that never answers the connect request, and a worker whose gateway is gone.
  FakeGateway::Options o;
  o.expected_token = kToken;
  // The gateway takes the connect request and never answers. With 60 s for the response, stop has
  // to interrupt that wait, or the 5 s check below fails.
  o.hello = FakeGateway::Hello::Silent;
  gw->set_options(o);
  auto s = settings();
  s.connect_response_timeout = 60s;
  s.initial_backoff = 60s;
  make(s);
  hello(1);
  ASSERT_TRUE(eventually([&] { return gw->proofs().size() == 1; }));
  const auto started = std::chrono::steady_clock::now();
  block_on(bridge->stop("bye"));
  EXPECT_EQ(bridge->running_tasks(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  gw->stop();
  auto s2 = settings();
  s2.initial_backoff = 60s;
  s2.max_backoff = 60s;
  make(s2);
  hello(2);
  // The session and the sweep; with 60 s of backoff the session is then in its long sleep when
  // stop comes.
  ASSERT_TRUE(eventually([&] { return bridge->running_tasks() >= 2; }));
  std::this_thread::sleep_for(200ms);  // the first attempt fails; the session waits 60 s
  const auto again = std::chrono::steady_clock::now();
  block_on(bridge->stop("bye"));
  EXPECT_EQ(bridge->running_tasks(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
}

TEST_F(WorkerBridgeTest, PairingIsApprovedOnlyForTheWorkersOwnDevice) {
  static std::atomic<int> approvals{0};
  // The counter is static so that the coroutine lambda needs no captures. It outlives a repeated
  // run of the test, hence the reset.
  approvals = 0;
  FakeGateway::Options o;
  o.expected_token = kToken;
  o.hello = FakeGateway::Hello::RefuseNotPaired;
  o.not_paired_request_id = "req-worker";
  gw->set_options(o);
  auto s = settings();
  s.approve_pairing = [](std::string id) -> async::Task<Result<std::string>> {
    ++approvals;
    co_return "approved " + id;
  };
  make(s);
  // The pending record names another device first.
  kestrimon::testing::write_file(dir / "devices" / "pending.json",
                                 json{{"req-worker", {{"requestId", "req-worker"}, {"deviceId", "someone-else"}}}}.dump());
  hello(8);
  // Two handshakes mean that the first refusal has been dealt with, including the look at
  // pending.json, so the approval count is final for that attempt.
  ASSERT_TRUE(eventually([&] { return gw->proofs().size() >= 2; }));
  EXPECT_EQ(approvals.load(), 0);
  // The same request id now names the worker's own device, which is what allows the approval at
  // the next refusal.
  kestrimon::testing::write_file(dir / "devices" / "pending.json",
                                 json{{"req-worker", {{"requestId", "req-worker"}, {"deviceId", device_of(8)}}}}.dump());
  ASSERT_TRUE(eventually([&] { return approvals.load() >= 1; }));
  // The fake does not act on the approval, so the test switches it to accept; the session's next
  // attempt then connects.
  o.hello = FakeGateway::Hello::Accept;
  gw->set_options(o);
  ASSERT_TRUE(eventually([&] { return connected(8); }));
}

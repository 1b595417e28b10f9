// The gateway client against a scripted loopback gateway.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <sstream>

#include "core/json_file.hpp"
#include "gateway_client/client_core.hpp"
#include "gateway_client/gateway_client.hpp"
#include "shell/data_dir.hpp"
#include "shell/device_identity.hpp"
#include "support/fake_app.hpp"
#include "support/fake_gateway.hpp"
#include "shell/logger.hpp"
#include "support/log_capture.hpp"
#include "support/program_log.hpp"
#include "support/temp_dir.hpp"

using namespace kestrimon;
using namespace kestrimon::gateway_client;
using namespace std::chrono_literals;
using async::block_on;
using kestrimon::testing::FakeApp;
using kestrimon::testing::FakeGateway;
using kestrimon::testing::TempDir;

namespace {

constexpr const char* kToken = "tok-123";

// The approver outlives a test when an approval is still running at its end, so it keeps its
// record in globals rather than in the fixture.
std::atomic<int> g_approvals{0};
std::mutex g_approved_mutex;
std::string g_approved_id;

async::Task<Result<std::string>> fake_approve(std::string id) {
  {
    std::lock_guard lock(g_approved_mutex);
    g_approved_id = id;
  }
  ++g_approvals;
  co_await async::sleep_for(1500ms);
  co_return std::string("{\"requestId\":\"") + id + "\"}";
}


// The check before each connect: refuses while g_refuse holds.
std::atomic<bool> g_refuse{true};
std::atomic<int> g_checks{0};
async::Task<Status> fake_listener_check() {
  ++g_checks;
  if (g_refuse) co_return fail("18889 端口已被其他进程占用（squat PID 7）");
  co_return Status{};
}

class GatewayClientTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  OpenClawWsState state;
  std::shared_ptr<FakeGateway> gw;

  void SetUp() override {
    shell::set_data_dir_override(dir.path());
    auto& s = settings();
    s = Settings{};
    s.backoff = {100ms, 150ms, 200ms, 250ms, 300ms};
    s.challenge_timeout = 300ms;
    s.hello_timeout = 500ms;
    s.request_timeout = 800ms;
    s.connect_poll = 20ms;
    s.connect_polls = 50;
    s.approve_pairing = fake_approve;
    g_approvals = 0;
    set_app_handle(state, app);
    kestrimon::testing::write_file(dir / ".openclaw.json", json{{"gateway", {{"auth", {{"token", kToken}}}}}}.dump(2));
  }

  void TearDown() override {
    if (auto c = current_ws_client(state)) block_on(disconnect_ws_client(*c));
    if (gw) gw->stop();
    shell::set_data_dir_override(std::nullopt);
  }

  void start(FakeGateway::Options o = {}) {
    o.expected_token = kToken;
    gw = FakeGateway::start(o);
    settings().url = gw->url();
  }

  ClientPtr connect() {
    auto ok = block_on(ensure_gateway_connected(state));
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    EXPECT_TRUE(gw->wait_until([&] { return gw->handshakes() >= 1; }));
    return current_ws_client(state);
  }

  size_t pending(const ClientPtr& c) {
    std::lock_guard lock(c->core()->pending_mutex);
    return c->core()->pending_requests.size();
  }
  size_t chat_tables(const ClientPtr& c) {
    std::lock_guard w(c->core()->waiters_mutex);
    std::lock_guard b(c->core()->buffers_mutex);
    return c->core()->chat_waiters.size() + c->core()->chat_buffers.size();
  }
};

}  // namespace

TEST_F(GatewayClientTest, SignedHandshakeThenRequestsAndReplies) {
  start();
  gw->on_request([](const std::string& method, const json& params) {
    FakeGateway::Reply r;
    if (method == "sessions.list") r.payload = {{"sessions", json::array()}, {"limit", params["limit"]}};
    if (method == "empty") r.payload = nullptr;
    if (method == "refuse") {
      r.ok = false;
      r.error_code = "INVALID_REQUEST";
      r.error_message = "Cannot delete the main session";
    }
    if (method == "silent") r.send = false;
    return r;
  });
  auto client = connect();
  ASSERT_TRUE(client);
  auto proofs = gw->proofs();
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_TRUE(proofs[0].present);
  EXPECT_TRUE(proofs[0].valid) << "the gateway must accept our device proof";
  EXPECT_EQ(proofs[0].device_id, shell::load_device_identity()->device_id);

  auto list = block_on(gateway_request(*client, "sessions.list", {{"limit", 50}}));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ((*list)["limit"], 50);
  EXPECT_EQ(block_on(gateway_request(*client, "empty", json::object())).value(), json(nullptr));
  auto refused = block_on(gateway_request(*client, "refuse", json::object()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot delete the main session");
  auto silent = block_on(gateway_request(*client, "silent", json::object()));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Request timeout");
  EXPECT_EQ(pending(client), 0u) << "a timed-out request leaves no entry behind";

  // The request frame on the wire: envelope order, sorted params.
  auto seen = gw->wait_for_request("sessions.list");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["params"], json({{"limit", 50}}));
}

TEST_F(GatewayClientTest, MalformedErrorReplyStillSettlesTheRequest) {
  start();
  auto client = connect();
  gw->on_request([](const std::string&, const json&) {
    FakeGateway::Reply r;
    r.send = false;
    return r;
  });
  std::atomic<bool> done{false};
  Result<json> result;
  std::thread t([&] {
    result = block_on(gateway_request(*client, "odd", json::object()));
    done = true;
  });
  auto frame = gw->wait_for_request("odd");
  ASSERT_TRUE(frame);
  gw->push_raw(json{{"type", "res"}, {"id", (*frame)["id"]}, {"ok", false}, {"error", {{"code", "X"}}}}.dump());
  t.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Malformed gateway response");
  EXPECT_EQ(pending(client), 0u);
}

TEST_F(GatewayClientTest, MissingOrNonceLessChallengeSendsConnectWithoutProof) {
  for (bool send_challenge : {false, true}) {
    FakeGateway::Options o;
    o.send_challenge = send_challenge;
    o.challenge_has_nonce = false;
    start(o);
    auto client = connect();
    auto proofs = gw->proofs();
    ASSERT_EQ(proofs.size(), 1u);
    EXPECT_FALSE(proofs[0].present);
    auto connect_frame = gw->wait_for_request("connect");
    ASSERT_TRUE(connect_frame);
    EXPECT_FALSE((*connect_frame)["params"].contains("device"));
    EXPECT_EQ((*connect_frame)["params"]["auth"]["token"], kToken);
    block_on(disconnect_ws_client(*client));
    state.client->replace(nullptr);
    gw->stop();
  }
}

TEST_F(GatewayClientTest, RefusedHandshakeReadsNotConnectedAndRetries) {
  kestrimon::testing::ScopedLogCapture logs;
  FakeGateway::Options o;
  o.hello = FakeGateway::Hello::Refuse;
  start(o);
  (void)block_on(ensure_gateway_connected(state));  // the socket opens, the handshake is refused
  auto client = current_ws_client(state);
  ASSERT_TRUE(client);
  ASSERT_TRUE(gw->wait_until([&] { return gw->connections() >= 4; })) << "retries by the back-off schedule";
  EXPECT_TRUE(gw->wait_until([&] {
    auto s = block_on(ws_status(*client));
    return !s.connected && s.error == "unauthorized: gateway token mismatch";
  }));
  EXPECT_EQ(g_approvals, 0);
  // An opened socket does not reset the count, only a handshake does: the waits grow.
  const std::string log = logs.text();
  EXPECT_NE(log.find("⏳ Waiting 0s before reconnecting (attempt 4)..."), std::string::npos) << log;
}

TEST_F(GatewayClientTest, RefusedListenerCheckKeepsTheConnectAndItsTokenHome) {
  start();
  g_refuse = true;
  g_checks = 0;
  settings().before_connect = fake_listener_check;
  EXPECT_EQ(block_on(ensure_gateway_connected(state)), fail("OpenClaw connection timeout"));
  auto client = current_ws_client(state);
  ASSERT_TRUE(client);
  ASSERT_TRUE(gw->wait_until([&] { return g_checks >= 3; })) << "asked again on every attempt";
  const auto status = block_on(ws_status(*client));
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.error, "18889 端口已被其他进程占用（squat PID 7）");
  EXPECT_EQ(gw->connections(), 0);
  EXPECT_TRUE(gw->received().empty());

  g_refuse = false;
  EXPECT_TRUE(gw->wait_until([&] { return gw->handshakes() >= 1; })) << "a passing check connects";
}

TEST_F(GatewayClientTest, UnsendableConnectFrameCountsAsAFailedAttempt) {
  kestrimon::testing::ScopedLogCapture logs;
  FakeGateway::Options o;
  o.send_challenge = false;
  o.drop_at_once = true;  // the socket is gone by the time the connect frame goes out
  start(o);
  (void)block_on(ensure_gateway_connected(state));
  auto client = current_ws_client(state);
  ASSERT_TRUE(client);
  ASSERT_TRUE(gw->wait_until([&] { return gw->connections() >= 3; }));
  EXPECT_TRUE(gw->wait_until([&] {
    auto s = block_on(ws_status(*client));
    return !s.connected && s.error == "Connection closed";
  }));
  block_on(disconnect_ws_client(*client));
  const std::string log = logs.text();
  EXPECT_NE(log.find("[error] ❌ Failed to send connect frame"), std::string::npos) << log;
  EXPECT_EQ(log.find("❌ Failed to complete handshake"), std::string::npos) << log;
  EXPECT_NE(log.find("(attempt 3)"), std::string::npos) << "the count went on growing: " << log;
}

TEST_F(GatewayClientTest, FreshGatewayWakesTheClientFromItsBackOff) {
  kestrimon::testing::ScopedLogCapture logs;
  settings().backoff = {10s, 10s, 10s, 10s, 10s};
  start();
  const uint16_t port = gw->port();
  auto client = connect();
  gw->stop();  // the gateway dies; the client sleeps 10 s before its next attempt
  ASSERT_TRUE(gw->wait_until([&] { return !block_on(ws_status(*client)).connected; }));
  FakeGateway::Options o;
  o.port = port;
  o.expected_token = kToken;
  gw = FakeGateway::start(o);  // the gateway is back
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gw->connections(), 0) << "still asleep";

  // The plain wait of a command gives up while the client sleeps.
  auto plain = block_on(ensure_gateway_connected(state));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "OpenClaw not connected");

  const auto started = std::chrono::steady_clock::now();
  auto woken = block_on(reconnect_gateway_now(state));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(woken) << woken.error();
  EXPECT_LT(took, 5s) << "well within the 10 s back-off";
  EXPECT_EQ(gw->handshakes(), 1) << "the handshake completed before the answer";
  EXPECT_TRUE(block_on(ws_status(*client)).connected);
  EXPECT_EQ(current_ws_client(state), client) << "the same client, not a new one";
  auto r = block_on(gateway_request(*client, "health", json::object()));
  EXPECT_TRUE(r) << (r ? "" : r.error());
  const std::string log = logs.text();
  EXPECT_NE(log.find("⏳ Waiting 10s before reconnecting (attempt 2)..."), std::string::npos) << log;

  // With a client that is connected already, nothing happens.
  EXPECT_TRUE(block_on(reconnect_gateway_now(state)));
  EXPECT_EQ(gw->connections(), 1);
}

TEST_F(GatewayClientTest, WakeWithTheGatewayStillAwayGivesUp) {
  settings().backoff = {10s, 10s, 10s, 10s, 10s};
  settings().connect_polls = 5;
  start();
  auto client = connect();
  gw->stop();
  ASSERT_TRUE(gw->wait_until([&] { return !block_on(ws_status(*client)).connected; }));
  auto woken = block_on(reconnect_gateway_now(state));
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error(), "OpenClaw not connected");
}

TEST_F(GatewayClientTest, OpenRunsEndWithAnErrorEventWhenTheConnectionEnds) {
  start();
  gw->on_request([](const std::string&, const json&) { return FakeGateway::Reply{}; });
  auto client = connect();
  auto streaming = block_on(send_chat(*client, "long story", std::string("agent:main:story"), std::nullopt));
  auto finished = block_on(send_chat(*client, "short", std::nullopt, std::nullopt));
  ASSERT_TRUE(streaming && finished);
  gw->push_event("chat", {{"runId", *streaming}, {"sessionKey", "agent:main:story"}, {"state", "delta"}, {"delta", "Once"}});
  gw->push_event("chat", {{"runId", "other-client-run"}, {"sessionKey", "agent:main:x"}, {"state", "delta"}, {"delta", "a"}});
  gw->push_event("chat", {{"runId", *finished}, {"sessionKey", "agent:main:main"}, {"state", "final"}});
  ASSERT_TRUE(app->wait_for("openclaw-chat-event", 3));

  gw->drop_connection();
  ASSERT_TRUE(app->wait_for("openclaw-chat-event", 5));
  std::map<std::string, json> ended;
  for (const auto& e : app->named("openclaw-chat-event")) {
    const json p = json::parse(e.payload)["payload"];
    if (p["state"] == "error") ended[p["runId"]] = p;
  }
  ASSERT_EQ(ended.size(), 2u) << "the finished run is not ended twice";
  EXPECT_EQ(ended[*streaming], (json{{"runId", *streaming},
                                     {"sessionKey", "agent:main:story"},
                                     {"state", "error"},
                                     {"errorMessage", "OpenClaw WebSocket connection closed"}}));
  EXPECT_EQ(ended["other-client-run"]["sessionKey"], "agent:main:x");
  // They reach the page under both names, like the gateway's own chat events.
  size_t general = 0;
  for (const auto& e : app->named("openclaw-gateway-event"))
    if (e.payload.find("\"state\":\"error\"") != std::string::npos) ++general;
  EXPECT_EQ(general, 2u);
  std::lock_guard lock(client->core()->runs_mutex);
  EXPECT_TRUE(client->core()->open_runs.empty());
}

TEST_F(GatewayClientTest, NotPairedIsApprovedOnlyForOurOwnPendingRequest) {
  auto own = shell::load_device_identity();
  ASSERT_TRUE(own);
  FakeGateway::Options o;
  o.hello = FakeGateway::Hello::RefuseNotPaired;
  o.not_paired_request_id = "req-ours";
  kestrimon::testing::write_file(dir / "devices" / "pending.json",
                      json{{"req-ours", {{"requestId", "req-ours"}, {"deviceId", own->device_id}}},
                           {"req-other", {{"requestId", "req-other"}, {"deviceId", "someone-else"}}}}
                          .dump());
  start(o);
  (void)block_on(ensure_gateway_connected(state));  // refused at once: it may not read connected
  ASSERT_TRUE(gw->wait_until([&] { return g_approvals >= 1; }));
  {
    std::lock_guard lock(g_approved_mutex);
    EXPECT_EQ(g_approved_id, "req-ours");
  }
  // Refusals that repeat while the approval runs start no second approval.
  ASSERT_TRUE(gw->wait_until([&] { return gw->connections() >= 3; }));
  EXPECT_EQ(g_approvals, 1);

  // A refusal naming a request of another device is never approved.
  block_on(disconnect_ws_client(*current_ws_client(state)));
  state.client->replace(nullptr);
  gw->stop();
  g_approvals = 0;
  o.not_paired_request_id = "req-other";
  start(o);
  (void)block_on(ensure_gateway_connected(state));
  ASSERT_TRUE(gw->wait_until([&] { return gw->connections() >= 2; }));
  EXPECT_EQ(g_approvals, 0);
}

TEST_F(GatewayClientTest, DropReconnectsAndFailsWaitersAndRequestsAtOnce) {
  start();
  gw->on_request([](const std::string&, const json&) {
    FakeGateway::Reply r;
    r.send = false;
    return r;
  });
  settings().request_timeout = 20s;  // must not be what ends the request
  auto client = connect();
  std::atomic<bool> done{false};
  Result<json> request;
  Result<std::string> chat;
  std::thread t1([&] { request = block_on(gateway_request(*client, "slow", json::object())); });
  std::thread t2([&] { chat = block_on(chat_and_wait(*client, "hi", std::nullopt, 20s)); });
  ASSERT_TRUE(gw->wait_for_request("slow"));
  ASSERT_TRUE(gw->wait_for_request("chat.send"));
  gw->drop_connection();
  t1.join();
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(), "OpenClaw WebSocket connection closed");
  t2.join();
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error(), "OpenClaw WebSocket connection closed");
  EXPECT_TRUE(gw->wait_until([&] { return gw->handshakes() >= 2; })) << "reconnects after the back-off";
  EXPECT_TRUE(gw->wait_until([&] { return block_on(ws_status(*client)).connected; }));
  EXPECT_EQ(pending(client), 0u);
  EXPECT_EQ(chat_tables(client), 0u);
}

TEST_F(GatewayClientTest, EventsReachThePageExceptThoseBeforeTheHello) {
  FakeGateway::Options o;
  o.events_before_hello = {json{{"type", "event"}, {"event", "early"}, {"payload", 1}}};
  start(o);
  connect();
  gw->push_event("tick", json::object());
  gw->push_event("chat", {{"state", "delta"}, {"runId", "r"}, {"sessionKey", "s"}});
  ASSERT_TRUE(app->wait_for("openclaw-chat-event", 1));
  auto all = app->named("openclaw-gateway-event");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].payload, R"({"type":"event","event":"tick","payload":{}})");
  EXPECT_EQ(all[1].payload, R"({"type":"event","event":"chat","payload":{"runId":"r","sessionKey":"s","state":"delta"}})");
  EXPECT_EQ(app->named("openclaw-chat-event")[0].payload, all[1].payload);
}

TEST_F(GatewayClientTest, ChatRunsSettleTheirWaiters) {
  start();
  gw->on_request([](const std::string& method, const json& params) {
    FakeGateway::Reply r;
    if (method == "chat.send") r.payload = {{"runId", params["idempotencyKey"]}, {"status", "started"}};
    return r;
  });
  auto client = connect();
  auto delta = [](const std::string& run, json extra) {
    extra["runId"] = run;
    extra["state"] = "delta";
    return extra;
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> script;
    Result<std::string> want;
  };
  const std::vector<Case> cases = {
      {"deltas then a final without content",
       [&](const std::string& run) {
         gw->push_event("chat", delta(run, {{"delta", "Hel"}}));
         gw->push_event("chat", delta(run, {{"delta", "lo"}}));
         gw->push_event("chat", {{"runId", run}, {"state", "final"}});
       },
       std::string("Hello")},
      {"cumulative content deltas, as the real gateway sends them",
       [&](const std::string& run) {
         gw->push_event("chat", delta(run, {{"message", {{"content", {{{"type", "text"}, {"text", "你好"}}}}}}}));
         gw->push_event("chat", delta(run, {{"message", {{"content", {{{"type", "text"}, {"text", "你好！"}}}}}}}));
         gw->push_event("chat", {{"runId", run}, {"state", "final"}});
       },
       std::string("你好！")},
      {"final content wins over buffered deltas",
       [&](const std::string& run) {
         gw->push_event("chat", delta(run, {{"delta", "x"}}));
         gw->push_event("chat", {{"runId", run}, {"state", "final"}, {"message", {{"content", "whole"}}}});
       },
       std::string("whole")},
      {"final with nothing", [&](const std::string& run) { gw->push_event("chat", {{"runId", run}, {"state", "final"}}); },
       std::string("无回复")},
      {"error without text", [&](const std::string& run) { gw->push_event("chat", {{"runId", run}, {"state", "error"}}); },
       fail("Chat failed")},
      {"aborted", [&](const std::string& run) { gw->push_event("chat", {{"runId", run}, {"state", "aborted"}}); },
       fail("Chat aborted")},
      {"empty error text",
       [&](const std::string& run) { gw->push_event("chat", {{"runId", run}, {"state", "error"}, {"errorMessage", ""}}); },
       fail("")},
  };
  for (const auto& c : cases) {
    size_t before = gw->received().size();
    Result<std::string> got;
    std::thread t([&] { got = block_on(send_chat_and_wait(client, "hi", 5s)); });
    ASSERT_TRUE(gw->wait_until([&] { return gw->received().size() > before; }));
    const std::string run = gw->received().back()["params"]["idempotencyKey"];
    c.script(run);
    t.join();
    if (c.want) {
      EXPECT_EQ(got, c.want) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), "OpenClaw WS chat failed: " + c.want.error()) << c.what;
    }
    EXPECT_EQ(chat_tables(client), 0u) << c.what;
  }
  auto timed_out = block_on(send_chat_and_wait(client, "no answer", 200ms));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "OpenClaw WS chat failed: Chat response timeout");
  EXPECT_EQ(chat_tables(client), 0u);
}

TEST_F(GatewayClientTest, DisconnectClosesTheSocketForGood) {
  start();
  auto client = connect();
  ASSERT_EQ(gw->open_connections(), 1);
  block_on(disconnect_ws_client(*client));
  EXPECT_TRUE(gw->wait_until([&] { return gw->open_connections() == 0; })) << "the socket stayed open";
  auto s = block_on(ws_status(*client));
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.error);
  auto r = block_on(gateway_request(*client, "x", json::object()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OpenClaw not connected");
  std::this_thread::sleep_for(600ms);  // longer than every back-off step used here
  EXPECT_EQ(gw->connections(), 1) << "no reconnection after a disconnect";
  EXPECT_EQ(write_ws_status(s).dump(), R"({"connected":false,"error":null})");
}

TEST_F(GatewayClientTest, TheHellosDeviceTokenNeverReachesTheLogFile) {
  // The program's own logger, writing its real file in the data folder.
  std::optional<kestrimon::testing::ScopedProgramLog> program_log(std::in_place);
  start();
  auto client = connect();
  ASSERT_TRUE(client);
  const auto path = shell::current_log_path();
  std::string log;
  for (int i = 0; i < 100 && log.find("hello-ok") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);  // the hello is logged right after the handshake completes
    log = kestrimon::testing::read_file(path);
  }
  block_on(disconnect_ws_client(*client));
  program_log.reset();
  EXPECT_NE(log.find("hello-ok"), std::string::npos) << "the hello is logged in " << path;
  EXPECT_EQ(log.find("secret-device-token"), std::string::npos) << "the device token reached the log";
  EXPECT_EQ(log.find(kToken), std::string::npos) << "the gateway token reached the log";
}

TEST_F(GatewayClientTest, EnsureConnectedFailuresAndSingleCreation) {
  settings().url = "ws://127.0.0.1:1";  // nothing listens there
  settings().connect_polls = 5;
  kestrimon::testing::ScopedLogCapture logs;
  auto first = block_on(ensure_gateway_connected(state));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "OpenClaw connection timeout");
  auto second = block_on(ensure_gateway_connected(state));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "OpenClaw not connected");
  const std::string log = logs.text();
  EXPECT_NE(log.find("[ws] Waiting for connection... (1/5)"), std::string::npos);
  EXPECT_NE(log.find("❌ Failed to connect to OpenClaw: "), std::string::npos);

  OpenClawWsState no_app;
  auto none = block_on(ensure_gateway_connected(no_app));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "App handle not set");
  EXPECT_FALSE(current_ws_client(no_app));

  block_on(disconnect_ws_client(*current_ws_client(state)));
  state.client->replace(nullptr);
  start();
  settings().connect_polls = 50;
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) callers.emplace_back([&] { EXPECT_TRUE(block_on(ensure_gateway_connected(state))); });
  for (auto& t : callers) t.join();
  EXPECT_TRUE(gw->wait_until([&] { return gw->handshakes() >= 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gw->connections(), 1) << "concurrent callers share one client";
}

TEST_F(GatewayClientTest, TokenComesFromTheConfigWithItsFallbacks) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // nothing: no file at all
    std::string sent;                   // the token in the connect request
  };
  const std::vector<Case> cases = {
      {"token", R"({"gateway":{"auth":{"token":" t 1 ","password":"p"}}})", " t 1 "},
      {"password when the token is no text", R"({"gateway":{"auth":{"token":7,"password":"pw-9"}}})", "pw-9"},
      {"password alone", R"({"gateway":{"auth":{"password":"pw-9"}}})", "pw-9"},
      {"neither", R"({"gateway":{"auth":{}}})", ""},
      {"damaged file", R"({"gateway":)", ""},
      {"no file", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() / ".openclaw.json");
    if (c.config) kestrimon::testing::write_file(dir.path() / ".openclaw.json", *c.config);
    FakeGateway::Options o;
    o.expected_token = c.sent;
    gw = FakeGateway::start(o);
    settings().url = gw->url();
    (void)block_on(ensure_gateway_connected(state));
    auto client = current_ws_client(state);
    ASSERT_TRUE(client);
    auto frame = gw->wait_for_request("connect");
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["params"]["auth"].value("token", std::string("<none>")), c.sent);
    if (c.sent.empty()) {
      // The gateway refuses a connect without a token, and the status says why.
      EXPECT_TRUE(gw->wait_until([&] {
        auto s = block_on(ws_status(*client));
        return !s.connected && s.error && s.error->starts_with("unauthorized: gateway token missing");
      }));
      EXPECT_EQ(gw->handshakes(), 0);
    } else {
      EXPECT_TRUE(gw->wait_until([&] { return gw->handshakes() == 1; }));
      EXPECT_TRUE(gw->proofs().at(0).valid) << "the proof is signed over the token that was sent";
    }
    block_on(disconnect_ws_client(*client));
    state.client->replace(nullptr);
    gw->stop();
  }
}

TEST_F(GatewayClientTest, WrongTokenOrForgedProofIsRefused) {
  // Another token in the file than the gateway's own.
  FakeGateway::Options o;
  o.expected_token = "the-gateways-own";
  gw = FakeGateway::start(o);
  settings().url = gw->url();
  (void)block_on(ensure_gateway_connected(state));
  auto client = current_ws_client(state);
  ASSERT_TRUE(client);
  EXPECT_TRUE(gw->wait_until([&] {
    auto s = block_on(ws_status(*client));
    return !s.connected && s.error == "unauthorized: gateway token mismatch (provide gateway auth token)";
  }));
  EXPECT_EQ(gw->handshakes(), 0);
  ASSERT_FALSE(gw->proofs().empty());
  EXPECT_TRUE(gw->proofs()[0].signature_ok) << "our signature holds, only the token is wrong";
  EXPECT_FALSE(gw->proofs()[0].valid);
  block_on(disconnect_ws_client(*client));
  state.client->replace(nullptr);
  gw->stop();

  // A device proof whose public key is not the one that signed: the fake itself must refuse it.
  auto identity = shell::load_device_identity();
  ASSERT_TRUE(identity);
  start();
  auto conn = block_on(ws::Connection::connect(gw->url()));
  ASSERT_TRUE(conn);
  auto challenge = block_on((*conn)->next(async::Clock::now() + 5s));
  ASSERT_TRUE(challenge && challenge->kind == ws::Item::Kind::Text);
  const std::string nonce = json::parse(challenge->data)["payload"]["nonce"];
  const json forged = {{"type", "req"},
                       {"id", "c1"},
                       {"method", "connect"},
                       {"params",
                        {{"auth", {{"token", kToken}}},
                         {"client", {{"id", "openclaw-macos"}}},
                         {"device",
                          {{"id", identity->device_id},
                           {"nonce", nonce},
                           {"publicKey", identity->public_key},
                           {"signature", std::string(86, 'A')},
                           {"signedAt", 1}}}}}};
  ASSERT_TRUE(block_on((*conn)->send_text(forged.dump())));
  auto reply = block_on((*conn)->next(async::Clock::now() + 5s));
  ASSERT_TRUE(reply && reply->kind == ws::Item::Kind::Text);
  const json res = json::parse(reply->data);
  EXPECT_EQ(res["ok"], false);
  EXPECT_EQ(res["error"]["message"], "device signature invalid");
  EXPECT_EQ(gw->handshakes(), 0);
  (*conn)->close();
}

TEST_F(GatewayClientTest, PingsStartWithTheHelloAndRepeat) {
  settings().ping_interval = 100ms;
  start();
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(gw->wait_until([&] { return gw->pings() >= 1; }, 2s)) << "a ping right after the hello";
  EXPECT_TRUE(gw->wait_until([&] { return gw->pings() >= 4; }, 5s)) << "then one every interval";
  block_on(disconnect_ws_client(*client));
  EXPECT_TRUE(gw->wait_until([&] { return gw->open_connections() == 0; }));
  const int after = gw->pings();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gw->pings(), after) << "no ping after the disconnect";
}

TEST_F(GatewayClientTest, RequestMadeBeforeTheHelloGoesOutAfterIt) {
  FakeGateway::Options o;
  o.hello_delay = 400ms;
  start(o);
  gw->on_request([&](const std::string& method, const json&) {
    FakeGateway::Reply r;
    // Answered only if it came after the handshake completed.
    if (method == "health") r.payload = {{"handshakes", gw->handshakes()}};
    return r;
  });
  // Connected means the socket is open; the hello is still on its way.
  auto ok = block_on(ensure_gateway_connected(state));
  ASSERT_TRUE(ok) << ok.error();
  auto client = current_ws_client(state);
  ASSERT_TRUE(client);
  ASSERT_EQ(gw->handshakes(), 0) << "the test needs the request made before the hello";
  auto reply = block_on(gateway_request(*client, "health", json::object()));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["handshakes"], 1);
  const auto frames = gw->received();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["method"], "connect");
  EXPECT_EQ(frames[1]["method"], "health");
}

// The gateway client against a scripted loopback gateway.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <sstream>

#include "app/data_dir.hpp"
#include "app/logger.hpp"
#include "app/product.hpp"
#include "core/json_file.hpp"
#include "gateway_client/client_core.hpp"
#include "gateway_client/gateway_client.hpp"
#include "gateway_config/gateway_config.hpp"
#include "gateway_protocol/device_identity.hpp"
#include "platform/platform.hpp"
#include "support/fake_app.hpp"
#include "support/fake_gateway.hpp"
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

// SetUp writes this token into the config file and start() makes the fake gateway expect it, so a
// test that uses both connects without further setup.
constexpr const char* kToken = "tok-123";

// The approver outlives a test when an approval is still running at its end, so it keeps its
// record in globals rather than in the fixture.
std::atomic<int> g_approvals{0};
// Guards g_approved_id, which the approval writes from the client's side while the test thread
// reads it. The counter is atomic and needs no lock.
std::mutex g_approved_mutex;
std::string g_approved_id;

// Takes the place of the real pairing approval. It notes the id, counts itself and then stays busy
// for 1.5 s, far longer than the first back-off steps of 100, 150 and 200 ms, so that further
// refusals arrive while it is still running.
async::Task<Result<std::string>> fake_approve(std::string id) {
  {
    // The block ends the lock before the co_await below: a std::mutex must be unlocked by the
    // thread that locked it, and a coroutine can resume on another one.
    std::lock_guard lock(g_approved_mutex);
    g_approved_id = id;
  }
  // Counted after the id is stored, so a test that sees the count reach 1 finds the id in place
  // although the approval has not ended.
  ++g_approvals;
  co_await async::sleep_for(1500ms);
  co_return std::string("{\"requestId\":\"") + id + "\"}";
}

// The checks around each connect: both refuse while g_refuse holds. The check of an open
// connection also notes whether its port leads to the gateway's end of that connection.
std::atomic<bool> g_refuse{true};
// Set back to 0 by the test before each round; it counts the calls of both checks, as the peer
// check goes through the listener check.
std::atomic<int> g_checks{0};
// The check of an open connection is handed the client's local port and nothing else, so the test
// puts the gateway's port here before it connects.
std::atomic<uint16_t> g_gateway_port{0};
// Overwritten by every check of an open connection: it holds the result of the latest one.
std::atomic<bool> g_port_leads_to_the_gateway{false};
// The refusal's text is what the test later expects, word for word, as the error in the client's
// status.
async::Task<Status> fake_listener_check() {
  ++g_checks;
  if (g_refuse) co_return fail("18889 端口已被其他进程占用（squat PID 7）");
  co_return Status{};
}
// Looks up who holds the far end and then answers as the listener check does. The finding is
// stored before g_checks goes up, so a test that waits for the counter reads a finding made by
// then.
async::Task<Status> fake_peer_check(uint16_t local_port) {
  // The fake gateway runs in this process: it holds the far end.
  const auto holders = platform::connection_peer_pids(local_port, g_gateway_port);
  // True only when the lookup worked and names this process alone; a failed lookup or a second
  // holder gives false.
  g_port_leads_to_the_gateway =
      holders && *holders == std::vector<platform::Pid>{static_cast<platform::Pid>(::getpid())};
  co_return co_await fake_listener_check();
}
// A thread joined on every way out of a test: a failed assertion ends the test, not the run.
struct JoiningThread : std::thread {
  using std::thread::thread;
  // Declaring the destructor takes away the implicit move constructor, and the inherited
  // constructors do not bring it back, so it is asked for here.
  JoiningThread(JoiningThread&&) = default;
  // Destroying a std::thread that is still joinable calls std::terminate. After an explicit join,
  // joinable() is false and nothing happens here. Variables that the thread's lambda captures by
  // reference must be declared before the thread, so that they are destroyed after this join.
  ~JoiningThread() {
    if (joinable()) join();
  }
};

// Gives each test its own data folder, fake page, client state and shortened timings. A test
// normally adjusts settings(), calls start() for a gateway and connect() for a client; TearDown
// then stops whatever is left.
class GatewayClientTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the state and the gateway below it.
  TempDir dir;
  // The state gets this pointer through set_app_handle. A test that puts a new FakeApp here must
  // hand it over again, or events go on to the old one.
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  // Holds the shared settings and the current client, which ensure_gateway_connected creates when
  // there is none.
  OpenClawWsState state;
  // Null until a test starts a gateway, which TearDown allows for. A test may put several here one
  // after the other.
  std::shared_ptr<FakeGateway> gw;

  // What the client made from `state` reads.
  Settings& settings() { return *state.settings; }

  // Runs before each test. The waits are a fraction of the production ones, which
  // ProductionTimingsAndLimits checks separately.
  void SetUp() override {
    // Makes the temporary folder the data folder, so that the config file written below is the one
    // the token source reads.
    app::set_data_dir_override(dir.path());
    auto& s = settings();
    s.token_source = gateway_config::client_token_source();
    s.backoff = {100ms, 150ms, 200ms, 250ms, 300ms};
    s.challenge_timeout = 300ms;
    s.hello_timeout = 500ms;
    // Ends a request that the gateway leaves unanswered. Tests in which something else must end
    // the request raise it to 20 s.
    s.request_timeout = 800ms;
    // With the 150 polls below, a wait for the connection lasts up to 150 × 20 ms = 3 s.
    s.connect_poll = 20ms;
    s.connect_polls = 150;  // the hello included, on a busy machine
    // Five steps as in production, only shorter: the number of questions expected when a catch-up
    // gives up depends on this count.
    s.catch_up_pauses = {50ms, 50ms, 50ms, 50ms, 50ms};
    s.approve_pairing = fake_approve;
    // The counter is global to the process, so approvals of an earlier test would otherwise be
    // counted here.
    g_approvals = 0;
    // Without an app handle ensure_gateway_connected fails with "App handle not set" and creates
    // no client.
    set_app_handle(state, app);
    kestrimon::testing::write_file(dir / ".openclaw.json", json{{"gateway", {{"auth", {{"token", kToken}}}}}}.dump(2));
  }

  // The client goes first, so that it does not start reconnecting to a gateway that is being
  // stopped. The data folder override goes last, once no connection task is left that could read
  // from the folder.
  void TearDown() override {
    stop_client();
    if (gw) gw->stop();
    app::set_data_dir_override(std::nullopt);
  }

  // Disconnects `c` and waits until its connection task has ended: nothing of it (log lines,
  // connections) reaches what follows.
  static void stop_and_wait(const ClientPtr& c) {
    // The disconnect returns before the task has ended. The event channel reads closed once it
    // has, so that is what the loop below polls.
    block_on(disconnect_ws_client(*c));
    // A limit on the wait: a task that hangs fails the expectation below instead of blocking the
    // whole run.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!c->core()->event_tx->is_closed() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(c->core()->event_tx->is_closed()) << "the connection task did not end";
  }
  // Takes the client out of the state before stopping it. A second call, such as TearDown's after
  // a test that stopped its client itself, finds null and does nothing, and the next
  // ensure_gateway_connected makes a new client.
  void stop_client() {
    if (auto c = state.client->replace(nullptr)) stop_and_wait(c);
  }

  // Starts a gateway that expects kToken, whatever token the caller's options name, and points the
  // client's settings at it. It replaces the fixture's gateway, so callers stop an earlier one
  // first.
  void start(FakeGateway::Options o = {}) {
    o.expected_token = kToken;
    gw = FakeGateway::start(o);
    settings().url = gw->url();
  }

  // Uses EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and do not
  // compile in a function that returns one. After a failure the result can be null, so tests that
  // rely on it assert it.
  ClientPtr connect() {
    auto ok = block_on(ensure_gateway_connected(state));
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    // Waits for the gateway's own count as well, so that tests can compare handshakes from here
    // on.
    EXPECT_TRUE(gw->wait_until([&] { return gw->handshakes() >= 1; }));
    return current_ws_client(state);
  }

  // Connects to a gateway that starts every send's run under its key and tells of every run that
  // it still runs, with the process check answering `alive`.
  ClientPtr connect_answering_sends(bool alive) {
    // Captures `alive` by value, because the settings keep the function after this call has
    // returned.
    settings().gateway_alive = [alive] { return alive; };
    start();
    gw->on_request([](const std::string& method, const json& params) {
      FakeGateway::Reply r;
      // A status of "timeout" without an "endedAt" says that the run goes on. The same status with
      // an "endedAt" means a run that was stopped, as the catch-up cases further down show.
      if (method == "agent.wait") r.payload = {{"runId", params["runId"]}, {"status", "timeout"}};
      else r.payload = {{"runId", params.value("idempotencyKey", "")}, {"status", "started"}};
      return r;
    });
    return connect();
  }

  // Requests still waiting for their reply, read under the lock because the connection changes the
  // table while a test looks.
  size_t pending(const ClientPtr& c) {
    std::lock_guard lock(c->core()->pending_mutex);
    return c->core()->pending_requests.size();
  }
  // Waiters and buffered text together: 0 means that no chat left anything behind, 1 that just one
  // entry remains. Both locks are held so that the sum belongs to one moment; other code that
  // needs both must take them in this order to rule out a deadlock.
  size_t chat_tables(const ClientPtr& c) {
    std::lock_guard w(c->core()->waiters_mutex);
    std::lock_guard b(c->core()->buffers_mutex);
    return c->core()->chat_waiters.size() + c->core()->chat_buffers.size();
  }
};

}  // namespace

// Sends four requests over one connection, one for each way a request can end: a payload, a null
// payload, a refusal and no reply at all.
TEST_F(GatewayClientTest, SignedHandshakeThenRequestsAndReplies) {
  start();
  gw->on_request([](const std::string& method, const json& params) {
    FakeGateway::Reply r;
    // Sends the limit back, which shows that the parameters arrived and not merely the method's
    // name.
    if (method == "sessions.list") r.payload = {{"sessions", json::array()}, {"limit", params["limit"]}};
    if (method == "empty") r.payload = nullptr;
    if (method == "refuse") {
      r.ok = false;
      r.error_code = "INVALID_REQUEST";
      r.error_message = "Cannot delete the main session";
    }
    // No reply goes out, so the request ends by the fixture's 800 ms timeout.
    if (method == "silent") r.send = false;
    return r;
  });
  auto client = connect();
  ASSERT_TRUE(client);
  auto proofs = gw->proofs();
  // One proof for one connection: the first attempt was accepted.
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_TRUE(proofs[0].present);
  EXPECT_TRUE(proofs[0].valid) << "the gateway must accept our device proof";
  // Loading the identity again gives the same device id that the client signed with.
  EXPECT_EQ(proofs[0].device_id, gateway_protocol::load_device_identity()->device_id);

  auto list = block_on(gateway_request(*client, "sessions.list", {{"limit", 50}}));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ((*list)["limit"], 50);
  // A null payload is a successful result that holds null, not a failure.
  EXPECT_EQ(block_on(gateway_request(*client, "empty", json::object())).value(), json(nullptr));
  auto refused = block_on(gateway_request(*client, "refuse", json::object()));
  ASSERT_FALSE(refused);
  // The caller gets the gateway's message alone, without the error code.
  EXPECT_EQ(refused.error(), "Cannot delete the main session");
  auto silent = block_on(gateway_request(*client, "silent", json::object()));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Request timeout");
  EXPECT_EQ(pending(client), 0u) << "a timed-out request leaves no entry behind";

  // The request frame on the wire: envelope order, sorted params.
  auto seen = gw->wait_for_request("sessions.list");
  ASSERT_TRUE(seen);
  // Read from the gateway's side: the parameters arrive as the caller gave them.
  EXPECT_EQ((*seen)["params"], json({{"limit", 50}}));
}

// An error object without a message must still end its request, and at once, instead of leaving it
// to run into the timeout.
TEST_F(GatewayClientTest, MalformedErrorReplyStillSettlesTheRequest) {
  start();
  auto client = connect();
  // Leaves the request unanswered, so that the test can send a reply of its own making.
  gw->on_request([](const std::string&, const json&) {
    FakeGateway::Reply r;
    r.send = false;
    return r;
  });
  std::atomic<bool> done{false};
  Result<json> result;
  // Runs in a thread because block_on holds its caller until the reply, which this test has yet to
  // send. The result is read after the join only.
  JoiningThread t([&] {
    result = block_on(gateway_request(*client, "odd", json::object()));
    done = true;
  });
  auto frame = gw->wait_for_request("odd");
  ASSERT_TRUE(frame);
  // Carries the id of the waiting request, so it is matched to it, but the error has a code and no
  // "message".
  gw->push_raw(json{{"type", "res"}, {"id", (*frame)["id"]}, {"ok", false}, {"error", {{"code", "X"}}}}.dump());
  t.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Malformed gateway response");
  EXPECT_EQ(pending(client), 0u);
}

TEST_F(GatewayClientTest, HandshakesThatDoNotCompleteCountAsFailedAttempts) {
  // No connect request goes out without a device proof (the gateway would take it, with no
  // scopes); every attempt that ends before the hello counts, so the waits grow.
  struct Case {
    // Shown by SCOPED_TRACE in a failure's report.
    const char* name;
    std::function<void(FakeGateway::Options&)> setup;
    std::string status;           // the status error
    std::string log;              // a line the attempt logs
    // True for the one case that gets as far as the connect request; the others end before there
    // is a nonce to sign.
    bool connect_frame_sent;
  };
  // The texts in `log` are searched for as parts of the whole log, so the shorter one of the
  // dropped socket also matches a line that goes on after it.
  const std::vector<Case> cases = {
      {"no challenge", [](auto& o) { o.send_challenge = false; }, "No connect.challenge received",
       "⚠️ No connect.challenge received, not connecting without a device proof", false},
      {"a challenge without a nonce", [](auto& o) { o.challenge_has_nonce = false; }, "No connect.challenge received",
       "⚠️ No connect.challenge received, not connecting without a device proof", false},
      {"the socket gone at once", [](auto& o) { o.drop_at_once = true; }, "No connect.challenge received",
       "⚠️ No connect.challenge received", false},
      {"no hello", [](auto& o) { o.hello = FakeGateway::Hello::Silent; }, "Handshake timeout", "❌ Handshake timeout",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, so that a line logged by one case cannot satisfy the next.
    kestrimon::testing::ScopedLogCapture logs;
    FakeGateway::Options o;
    c.setup(o);
    start(o);
    (void)block_on(ensure_gateway_connected(state));
    auto client = current_ws_client(state);
    ASSERT_TRUE(client);
    // The wait before the n-th connect logs "attempt n", so once the third connection is there,
    // "(attempt 3)" must be in the log.
    ASSERT_TRUE(gw->wait_until([&] { return gw->connections() >= 3; }));
    // Polled, because the status may still change while the third attempt is under way.
    EXPECT_TRUE(gw->wait_until([&] {
      auto s = block_on(ws_status(*client));
      return !s.connected && s.error == c.status;
    }));
    // The client is stopped before the log and the frames are read, so nothing is added while they
    // are examined.
    stop_client();
    gw->stop();
    EXPECT_FALSE(block_on(ws_status(*client)).connected);
    EXPECT_EQ(gw->handshakes(), 0);
    // A wait of 0 ms only looks at what has already arrived, which is enough now that the client
    // has stopped.
    EXPECT_EQ(gw->wait_for_request("connect", 0ms).has_value(), c.connect_frame_sent);
    for (const auto& proof : gw->proofs()) EXPECT_TRUE(proof.valid) << "a connect request always carries its proof";
    const std::string log = logs.text();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_NE(log.find("(attempt 3)"), std::string::npos) << "the count went on growing: " << log;
    EXPECT_EQ(log.find("✅ Gateway handshake completed"), std::string::npos) << log;
  }
}

// The gateway answers the connect request with a refusal. The client must show the gateway's
// reason, go on trying, and not take this for a pairing request.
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
  // This refusal is about the token. Only one that says the device is not paired may start an
  // approval.
  EXPECT_EQ(g_approvals, 0);
  // An opened socket does not reset the count, only a handshake does: the waits grow.
  const std::string log = logs.text();
  // The wait is logged in whole seconds, so the fixture's steps of 100 to 300 ms all read "0s".
  // What counts here is the attempt number 4.
  EXPECT_NE(log.find("⏳ Waiting 0s before reconnecting (attempt 4)..."), std::string::npos) << log;
}

// Refused before the socket opens, nothing reaches the port; refused once it is open (another
// program took the port in between), the socket carries nothing of ours.
TEST_F(GatewayClientTest, RefusedPeerCheckKeepsTheConnectAndItsTokenHome) {
  // Each round sets one of the two checks and uses a new gateway and a new client.
  for (const bool once_open : {false, true}) {
    SCOPED_TRACE(once_open ? "refused once open" : "refused before the open");
    start();
    // The state of the checks is global and the previous round ended with them passing, so it is
    // set up again before the client starts.
    g_refuse = true;
    g_checks = 0;
    g_gateway_port = gw->port();
    g_port_leads_to_the_gateway = false;
    // Clears both checks first, otherwise the one set in the round before would stay in force.
    settings().peer_check = {};
    if (once_open) settings().peer_check.once_open = fake_peer_check;
    else settings().peer_check.before_open = fake_listener_check;
    // The connection stays refused, so the wait runs out after its 3 s. A client made by this very
    // call is reported as "connection timeout".
    EXPECT_EQ(block_on(ensure_gateway_connected(state)), fail("OpenClaw connection timeout"));
    auto client = current_ws_client(state);
    ASSERT_TRUE(client);
    ASSERT_TRUE(gw->wait_until([&] { return g_checks >= 3; })) << "asked again on every attempt";
    const auto status = block_on(ws_status(*client));
    EXPECT_FALSE(status.connected);
    // The status carries the check's own words, so the user can see who holds the port.
    EXPECT_EQ(status.error, "18889 端口已被其他进程占用（squat PID 7）");
    if (once_open) {
      // The fake counts a connection once it serves it, which may come after the check.
      EXPECT_TRUE(gw->wait_until([&] { return gw->connections() >= 3; }));
      EXPECT_TRUE(g_port_leads_to_the_gateway) << "the check is told the open connection's own port";
    } else {
      // Refused before the open, the client does not even open a socket.
      EXPECT_EQ(gw->connections(), 0);
    }
    // Holds in both rounds: no frame arrived, so neither did the connect request that carries the
    // token.
    EXPECT_TRUE(gw->received().empty());

    // From here the checks pass, and the client that is already running connects on its next
    // attempt without another call.
    g_refuse = false;
    EXPECT_TRUE(gw->wait_until([&] { return gw->handshakes() >= 1; })) << "a passing check connects";
    stop_client();
    gw->stop();
  }
}

// A client asleep in a long back-off must connect as soon as it is told that the gateway is there
// again, and stay the same client.
TEST_F(GatewayClientTest, FreshGatewayWakesTheClientFromItsBackOff) {
  kestrimon::testing::ScopedLogCapture logs;
  // Every step is 10 s, so a connection within a few seconds can only come from the wake-up.
  settings().backoff = {10s, 10s, 10s, 10s, 10s};
  start();
  // The client's settings keep the old address, so the new gateway has to listen on the same port.
  const uint16_t port = gw->port();
  auto client = connect();
  gw->stop();  // the gateway dies; the client sleeps 10 s before its next attempt
  // Uses the stopped gateway merely as a polling helper; what is waited for is the client noticing
  // the loss.
  ASSERT_TRUE(gw->wait_until([&] { return !block_on(ws_status(*client)).connected; }));
  FakeGateway::Options o;
  o.port = port;
  o.expected_token = kToken;
  gw = FakeGateway::start(o);  // the gateway is back
  // Long enough for a connect, had the client not been asleep.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gw->connections(), 0) << "still asleep";

  // The plain wait of a command gives up while the client sleeps.
  auto plain = block_on(ensure_gateway_connected(state));
  ASSERT_FALSE(plain);
  // A client that exists but is not connected gives this text; "connection timeout" is kept for a
  // client that the call created.
  EXPECT_EQ(plain.error(), "OpenClaw not connected");

  const auto started = std::chrono::steady_clock::now();
  auto woken = block_on(reconnect_gateway_now(state));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(woken) << woken.error();
  // The 0.3 s sleep and the plain wait's 3 s have used up about 3.3 s of the back-off, which
  // leaves some 6.7 s. Being done in less than 5 s therefore shows that the sleep was cut short.
  EXPECT_LT(took, 5s) << "well within the 10 s back-off";
  EXPECT_EQ(gw->handshakes(), 1) << "the handshake completed before the answer";
  EXPECT_TRUE(block_on(ws_status(*client)).connected);
  // Compares pointers: callers that hold the client go on using it after the wake-up.
  EXPECT_EQ(current_ws_client(state), client) << "the same client, not a new one";
  auto r = block_on(gateway_request(*client, "health", json::object()));
  EXPECT_TRUE(r) << (r ? "" : r.error());
  const std::string log = logs.text();
  EXPECT_NE(log.find("⏳ Waiting 10s before reconnecting (attempt 2)..."), std::string::npos) << log;

  // With a client that is connected already, nothing happens.
  EXPECT_TRUE(block_on(reconnect_gateway_now(state)));
  // Still one connection, so the call did not replace a connection that works.
  EXPECT_EQ(gw->connections(), 1);
}

// The wake-up makes the client try at once, but with no gateway there the call must return an
// error instead of waiting out the back-off.
TEST_F(GatewayClientTest, WakeWithTheGatewayStillAwayGivesUp) {
  settings().backoff = {10s, 10s, 10s, 10s, 10s};
  start();
  auto client = connect();
  // Lowered after the first connect, which still had the full 3 s. The wait below lasts 5 × 20 ms
  // = 100 ms.
  settings().connect_polls = 5;
  gw->stop();
  ASSERT_TRUE(gw->wait_until([&] { return !block_on(ws_status(*client)).connected; }));
  auto woken = block_on(reconnect_gateway_now(state));
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error(), "OpenClaw not connected");
}

// Three runs are seen before the drop: one of ours that is streaming, one started by another
// client, and one that has finished. The first two must each be ended by an error event, the third
// must not.
TEST_F(GatewayClientTest, OpenRunsEndWithAnErrorEventWhenTheConnectionEnds) {
  start();
  gw->on_request([](const std::string&, const json&) { return FakeGateway::Reply{}; });
  auto client = connect();
  auto streaming = block_on(send_chat(*client, "long story", std::string("agent:main:story"), std::nullopt));
  auto finished = block_on(send_chat(*client, "short", std::nullopt, std::nullopt));
  // send_chat's result has two layers: the outer one fails when the send is refused, the inner one
  // is empty when the send started no run. `**streaming` is thus the run's id.
  ASSERT_TRUE(streaming && *streaming && finished && *finished);
  gw->push_event("chat", {{"runId", **streaming}, {"sessionKey", "agent:main:story"}, {"state", "delta"}, {"delta", "Once"}});
  gw->push_event("chat", {{"runId", "other-client-run"}, {"sessionKey", "agent:main:x"}, {"state", "delta"}, {"delta", "a"}});
  gw->push_event("chat", {{"runId", **finished}, {"sessionKey", "agent:main:main"}, {"state", "final"}});
  // All three events must have been handled before the drop, otherwise it would be open which runs
  // count as running.
  ASSERT_TRUE(app->wait_for("openclaw-chat-event", 3));

  gw->drop_connection();
  // The three events from before plus one error event for each of the two open runs.
  ASSERT_TRUE(app->wait_for("openclaw-chat-event", 5));
  std::map<std::string, json> ended;
  // Keyed by run, so a repeated error event would not show here; the count of general events below
  // covers that.
  for (const auto& e : app->named("openclaw-chat-event")) {
    const json p = json::parse(e.payload)["payload"];
    if (p["state"] == "error") ended[p["runId"]] = p;
  }
  ASSERT_EQ(ended.size(), 2u) << "the finished run is not ended twice";
  EXPECT_EQ(ended[**streaming], (json{{"runId", **streaming},
                                     {"sessionKey", "agent:main:story"},
                                     {"state", "error"},
                                     {"errorMessage", "OpenClaw WebSocket connection closed"}}));
  // The session key comes from the run's own delta, as this client never sent that run.
  EXPECT_EQ(ended["other-client-run"]["sessionKey"], "agent:main:x");
  // They reach the page under both names, like the gateway's own chat events.
  size_t general = 0;
  for (const auto& e : app->named("openclaw-gateway-event"))
    if (e.payload.find("\"state\":\"error\"") != std::string::npos) ++general;
  EXPECT_EQ(general, 2u);
  // The lock is needed although the runs have ended, since the connection task is alive and
  // reconnecting.
  std::lock_guard lock(client->core()->runs_mutex);
  EXPECT_TRUE(client->core()->open_runs.empty());
}

// The refusal names a pairing request. The client looks it up among the pending ones in the data
// folder and approves it only if it belongs to its own device.
TEST_F(GatewayClientTest, NotPairedIsApprovedOnlyForOurOwnPendingRequest) {
  auto own = gateway_protocol::load_device_identity();
  ASSERT_TRUE(own);
  FakeGateway::Options o;
  o.hello = FakeGateway::Hello::RefuseNotPaired;
  o.not_paired_request_id = "req-ours";
  // Two pending requests, one with this device's id and one with another's. The same file serves
  // both halves of the test; only the id in the refusal changes.
  kestrimon::testing::write_file(dir / "devices" / "pending.json",
                      json{{"req-ours", {{"requestId", "req-ours"}, {"deviceId", own->device_id}}},
                           {"req-other", {{"requestId", "req-other"}, {"deviceId", "someone-else"}}}}
                          .dump());
  start(o);
  settings().connect_polls = 1;  // refused at once: it never reads connected
  (void)block_on(ensure_gateway_connected(state));
  ASSERT_TRUE(gw->wait_until([&] { return g_approvals >= 1; }));
  {
    std::lock_guard lock(g_approved_mutex);
    EXPECT_EQ(g_approved_id, "req-ours");
  }
  // Refusals that repeat while the approval runs start no second approval.
  ASSERT_TRUE(gw->wait_until([&] { return gw->connections() >= 3; }));
  // The third connection comes after waits of 100 and 150 ms, while the approval started by the
  // first refusal is still in its 1.5 s pause.
  EXPECT_EQ(g_approvals, 1);

  // A refusal naming a request of another device is never approved.
  stop_client();
  gw->stop();
  // The first approval may still be running, but it counted itself at its start and does not add
  // to the counter later.
  g_approvals = 0;
  o.not_paired_request_id = "req-other";
  start(o);
  (void)block_on(ensure_gateway_connected(state));
  ASSERT_TRUE(gw->wait_until([&] { return gw->connections() >= 2; }));
  // The second connection shows that the client is done with the first refusal, so an approval
  // would have been counted by now.
  EXPECT_EQ(g_approvals, 0);
}

// A lost connection must end at once what waits on it, both a plain request and a chat, and the
// client must then come back by itself.
TEST_F(GatewayClientTest, DropReconnectsAndFailsWaitersAndRequestsAtOnce) {
  start();
  // Nothing is answered, so both calls are still waiting when the connection drops.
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
  JoiningThread t1([&] { request = block_on(gateway_request(*client, "slow", json::object())); });
  JoiningThread t2([&] { chat = block_on(chat_and_wait(*client, "hi", std::nullopt, 20s)); });
  // Both frames must have reached the gateway before the drop; a call made after it would fail
  // with "not connected" instead.
  ASSERT_TRUE(gw->wait_for_request("slow"));
  ASSERT_TRUE(gw->wait_for_request("chat.send"));
  gw->drop_connection();
  t1.join();
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(), "OpenClaw WebSocket connection closed");
  t2.join();
  ASSERT_FALSE(chat);
  // chat_and_wait gives the bare reason, while send_chat_and_wait puts "OpenClaw WS chat failed: "
  // before it.
  EXPECT_EQ(chat.error(), "OpenClaw WebSocket connection closed");
  EXPECT_TRUE(gw->wait_until([&] { return gw->handshakes() >= 2; })) << "reconnects after the back-off";
  EXPECT_TRUE(gw->wait_until([&] { return block_on(ws_status(*client)).connected; }));
  EXPECT_EQ(pending(client), 0u);
  // Neither a waiter nor buffered text of the failed chat stays behind after the reconnect.
  EXPECT_EQ(chat_tables(client), 0u);
}

// Checks the exact text that the page receives, and that a chat event is sent under two names.
TEST_F(GatewayClientTest, EventsReachThePageExceptThoseBeforeTheHello) {
  FakeGateway::Options o;
  o.events_before_hello = {json{{"type", "event"}, {"event", "early"}, {"payload", 1}}};
  start(o);
  connect();
  gw->push_event("tick", json::object());
  gw->push_event("chat", {{"state", "delta"}, {"runId", "r"}, {"sessionKey", "s"}});
  // The chat event was pushed last, so once it has arrived the tick before it has been handled
  // too.
  ASSERT_TRUE(app->wait_for("openclaw-chat-event", 1));
  auto all = app->named("openclaw-gateway-event");
  // Tick and chat. The early event would make it three.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].payload, R"({"type":"event","event":"tick","payload":{}})");
  // The payload was pushed as state, runId, sessionKey and comes out sorted, because nlohmann's
  // json keeps its object keys in order. The envelope around it has a fixed order of its own:
  // type, event, payload.
  EXPECT_EQ(all[1].payload, R"({"type":"event","event":"chat","payload":{"runId":"r","sessionKey":"s","state":"delta"}})");
  EXPECT_EQ(app->named("openclaw-chat-event")[0].payload, all[1].payload);
}

// Runs one chat for each way a run can end and checks what the waiting caller gets. The cases
// share one connection, so anything left over from one would show in the next.
TEST_F(GatewayClientTest, ChatRunsSettleTheirWaiters) {
  start();
  gw->on_request([](const std::string& method, const json& params) {
    FakeGateway::Reply r;
    // Names the run by the key the client chose, so the events pushed below belong to the send
    // that waits.
    if (method == "chat.send") r.payload = {{"runId", params["idempotencyKey"]}, {"status", "started"}};
    return r;
  });
  auto client = connect();
  // Adds the run id and the state to whatever form of delta a case wants to send.
  auto delta = [](const std::string& run, json extra) {
    extra["runId"] = run;
    extra["state"] = "delta";
    return extra;
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> script;
    // For a failure this is the bare reason; the loop below adds the prefix that the caller sees.
    Result<std::string> want;
  };
  // A final event without any text gives "无回复". An error without a text gives "Chat failed", but
  // an error text that is present and empty stays empty.
  const std::vector<Case> cases = {
      {"deltas then a final without content",
       [&](const std::string& run) {
         // Plain "delta" pieces are appended: "Hel" and "lo" make "Hello".
         gw->push_event("chat", delta(run, {{"delta", "Hel"}}));
         gw->push_event("chat", delta(run, {{"delta", "lo"}}));
         gw->push_event("chat", {{"runId", run}, {"state", "final"}});
       },
       std::string("Hello")},
      {"cumulative content deltas, as the real gateway sends them",
       [&](const std::string& run) {
         // Content under "message" is the whole text so far and replaces what was buffered: "你好"
         // followed by "你好！" must give "你好！", not "你好你好！".
         gw->push_event("chat", delta(run, {{"message", {{"content", {{{"type", "text"}, {"text", "你好"}}}}}}}));
         gw->push_event("chat", delta(run, {{"message", {{"content", {{{"type", "text"}, {"text", "你好！"}}}}}}}));
         gw->push_event("chat", {{"runId", run}, {"state", "final"}});
       },
       std::string("你好！")},
      {"final content wins over buffered deltas",
       [&](const std::string& run) {
         // The buffered "x" is dropped, because the final event brings the full text itself.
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
    // Earlier cases have left their frames in the list, so this send is recognised by the list
    // growing, and its frame is the last one.
    size_t before = gw->received().size();
    Result<std::string> got;
    JoiningThread t([&] { got = block_on(send_chat_and_wait(client, "hi", 5s)); });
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
    // Checked after every case, so a leftover is reported with the case that caused it.
    EXPECT_EQ(chat_tables(client), 0u) << c.what;
  }
  // The send is answered but no event follows, so the chat's own 200 ms limit ends it, well before
  // the 800 ms limit for a request.
  auto timed_out = block_on(send_chat_and_wait(client, "no answer", 200ms));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "OpenClaw WS chat failed: Chat response timeout");
  EXPECT_EQ(chat_tables(client), 0u);
}

// A disconnect asked for by the caller differs from a lost connection: the client leaves no error
// behind and does not come back.
TEST_F(GatewayClientTest, DisconnectClosesTheSocketForGood) {
  start();
  auto client = connect();
  ASSERT_EQ(gw->open_connections(), 1);
  block_on(disconnect_ws_client(*client));
  EXPECT_TRUE(gw->wait_until([&] { return gw->open_connections() == 0; })) << "the socket stayed open";
  auto s = block_on(ws_status(*client));
  EXPECT_FALSE(s.connected);
  // No error is set, so the page can tell a wanted disconnect from a failure.
  EXPECT_FALSE(s.error);
  auto r = block_on(gateway_request(*client, "x", json::object()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OpenClaw not connected");
  std::this_thread::sleep_for(600ms);  // longer than every back-off step used here
  EXPECT_EQ(gw->connections(), 1) << "no reconnection after a disconnect";
  // The error key is written as null, not left out.
  EXPECT_EQ(write_ws_status(s).dump(), R"({"connected":false,"error":null})");
}

// Reads the log file of a real handshake and searches it for both tokens.
TEST_F(GatewayClientTest, TheHellosDeviceTokenNeverReachesTheLogFile) {
  // The program's own logger, writing its real file in the data folder.
  std::optional<kestrimon::testing::ScopedProgramLog> program_log(std::in_place);
  start();
  auto client = connect();
  ASSERT_TRUE(client);
  const auto path = app::current_log_path();
  std::string log;
  // Up to 100 reads, 20 ms apart, so about 2 s for the line to reach the file.
  for (int i = 0; i < 100 && log.find("hello-ok") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);  // the hello is logged right after the handshake completes
    log = kestrimon::testing::read_file(path);
  }
  block_on(disconnect_ws_client(*client));
  // Ends the program's log before the assertions run; the text to be checked was read above.
  program_log.reset();
  // Shows first that the hello was logged at all; without that, the two searches below would find
  // nothing and prove nothing.
  EXPECT_NE(log.find("hello-ok"), std::string::npos) << "the hello is logged in " << path;
  EXPECT_EQ(log.find("secret-device-token"), std::string::npos) << "the device token reached the log";
  EXPECT_EQ(log.find(kToken), std::string::npos) << "the gateway token reached the log";
}

// Covers the ways of having no connection, and then that several callers at once end up with one
// client.
TEST_F(GatewayClientTest, EnsureConnectedFailuresAndSingleCreation) {
  settings().url = "ws://127.0.0.1:1";  // nothing listens there
  // Keeps each failing wait at 5 × 20 ms = 100 ms.
  settings().connect_polls = 5;
  kestrimon::testing::ScopedLogCapture logs;
  // The first call creates the client and reports a timeout. The second finds that client there,
  // still without a connection, and says "not connected".
  auto first = block_on(ensure_gateway_connected(state));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "OpenClaw connection timeout");
  auto second = block_on(ensure_gateway_connected(state));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "OpenClaw not connected");
  const std::string log = logs.text();
  EXPECT_NE(log.find("[ws] Waiting for connection... (1/5)"), std::string::npos);
  EXPECT_NE(log.find("❌ Failed to connect to OpenClaw: "), std::string::npos);

  // A fresh state without an app handle: the call fails before it creates a client.
  OpenClawWsState no_app;
  auto none = block_on(ensure_gateway_connected(no_app));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "App handle not set");
  EXPECT_FALSE(current_ws_client(no_app));

  // Without this the callers below would find the old client, and the test would not show who
  // creates one.
  stop_client();
  start();
  settings().connect_polls = 150;
  std::vector<std::thread> callers;
  // Any of the six may be the one that creates the client; all of them must see it connected.
  for (int i = 0; i < 6; ++i) callers.emplace_back([&] { EXPECT_TRUE(block_on(ensure_gateway_connected(state))); });
  for (auto& t : callers) t.join();
  EXPECT_TRUE(gw->wait_until([&] { return gw->handshakes() >= 1; }));
  // Gives a surplus second client the time to show up as another connection.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gw->connections(), 1) << "concurrent callers share one client";
}

// Reads the token from the gateway's side, out of the connect request, for each form the config
// file can take.
TEST_F(GatewayClientTest, TokenComesFromTheConfigWithItsFallbacks) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // nothing: no file at all
    std::string sent;                   // the token in the connect request
  };
  // The token is sent as written: " t 1 " keeps its blanks. A token that is the number 7 is no
  // text, so the password is used. A damaged or absent file gives an empty token, not a failure to
  // connect.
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
    // Removes the file written by SetUp or by the case before, so that the last case has none.
    std::filesystem::remove(dir.path() / ".openclaw.json");
    if (c.config) kestrimon::testing::write_file(dir.path() / ".openclaw.json", *c.config);
    FakeGateway::Options o;
    o.expected_token = c.sent;
    // Calls the fake directly, because start() would set the expected token back to kToken.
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
    // The client is stopped in every round, so the next one makes a new client, which sends the
    // token of the file written there.
    stop_client();
    gw->stop();
  }
}

// The first half sends a good signature with a wrong token, the second a good token with a bad
// signature. The second shows that the fake does check signatures, which the other tests rely on.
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
  // signature_ok covers the signature alone, while `valid` also needs the right token.
  EXPECT_TRUE(gw->proofs()[0].signature_ok) << "our signature holds, only the token is wrong";
  EXPECT_FALSE(gw->proofs()[0].valid);
  stop_client();
  gw->stop();

  // A device proof whose public key is not the one that signed: the fake itself must refuse it.
  auto identity = gateway_protocol::load_device_identity();
  ASSERT_TRUE(identity);
  // This gateway expects kToken, so the token in the forged request is right.
  start();
  // Speaks to the gateway over a bare socket, as the client itself would send a proper signature.
  auto conn = block_on(ws::Connection::connect(gw->url()));
  ASSERT_TRUE(conn);
  auto challenge = block_on((*conn)->next(async::Clock::now() + 5s));
  ASSERT_TRUE(challenge && challenge->kind == ws::Item::Kind::Text);
  // The nonce is taken from the gateway's challenge, so the request does not fail for want of one.
  const std::string nonce = json::parse(challenge->data)["payload"]["nonce"];
  // Token, device id, nonce and public key are the real ones; the signature is a filler that no
  // key made. The refusal below must therefore name the signature.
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
  // Set before the client is made; with the production interval of 30 s the repeated pings would
  // not be seen within the test.
  settings().ping_interval = 100ms;
  start();
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(gw->wait_until([&] { return gw->pings() >= 1; }, 2s)) << "a ping right after the hello";
  EXPECT_TRUE(gw->wait_until([&] { return gw->pings() >= 4; }, 5s)) << "then one every interval";
  block_on(disconnect_ws_client(*client));
  EXPECT_TRUE(gw->wait_until([&] { return gw->open_connections() == 0; }));
  // Counted after the gateway has seen the socket close, then compared after 300 ms, a span in
  // which three more pings would have come.
  const int after = gw->pings();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gw->pings(), after) << "no ping after the disconnect";
}

// Looks at the client between the open socket and the hello: it must read not connected, and
// refuse requests itself instead of sending them.
TEST_F(GatewayClientTest, ConnectedMeansTheHandshakeCompleted) {
  // The hello comes after 600 ms, which is more than the fixture's limit of 500 ms, so the
  // handshake would time out without this.
  settings().hello_timeout = 10s;
  FakeGateway::Options o;
  o.hello_delay = 600ms;
  start(o);
  // Answers "health" with the number of handshakes, which shows that the request was served after
  // the hello.
  gw->on_request([&](const std::string& method, const json&) {
    FakeGateway::Reply r;
    if (method == "health") r.payload = {{"handshakes", gw->handshakes()}};
    return r;
  });
  // Starts as a failure, so a thread that did not get to its result cannot pass for a success.
  Status waited = fail("not run");
  JoiningThread waiter([&] { waited = block_on(ensure_gateway_connected(state)); });
  // The socket is open and the connect request sent; the hello is still on its way.
  ASSERT_TRUE(gw->wait_for_request("connect"));
  auto client = current_ws_client(state);
  ASSERT_TRUE(client);
  EXPECT_FALSE(block_on(ws_status(*client)).connected) << "an open socket is not a connection yet";
  auto early = block_on(gateway_request(*client, "health", json::object()));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "OpenClaw not connected");
  waiter.join();
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ(gw->handshakes(), 1) << "the wait ended with the hello";
  EXPECT_TRUE(block_on(ws_status(*client)).connected);
  auto reply = block_on(gateway_request(*client, "health", json::object()));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["handshakes"], 1);
  const auto frames = gw->received();
  // The connect request and the second "health". Had the early one been held back and sent later,
  // there would be three.
  ASSERT_EQ(frames.size(), 2u) << "the early request never went out";
  EXPECT_EQ(frames[0]["method"], "connect");
  EXPECT_EQ(frames[1]["method"], "health");
}

TEST_F(GatewayClientTest, AStoppedClientNeverReadsConnected) {
  // A logout at any moment of an attempt: before the socket opens, during the handshake, as the
  // hello arrives, after it. Whatever the connection task was doing, the stopped client reads
  // not connected, keeps no socket open and its task ends.
  FakeGateway::Options o;
  // Keeps a gap between the connect request and the hello, so that some stops fall into it.
  o.hello_delay = 5ms;
  start(o);
  // Stops after 0, 0.5, 1 ms and so on up to 29.5 ms, which moves the stop step by step across the
  // attempt.
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    // Made directly and not through the state, so TearDown does not know this client: the loop has
    // to stop it itself.
    auto client = new_ws_client(state.settings, kToken, async::make_queue<GatewayEvent>());
    async::spawn(run_gateway_connection(client->core()));
    std::this_thread::sleep_for(std::chrono::microseconds(500 * i));
    stop_and_wait(client);
    EXPECT_FALSE(block_on(ws_status(*client)).connected);
    EXPECT_FALSE(block_on(ws_status(*client)).error);
  }
  // Polled, as the gateway may notice a close a little after the client's task has ended.
  EXPECT_TRUE(gw->wait_until([&] { return gw->open_connections() == 0; })) << "a socket outlived its client";
  // Without a completed handshake in some round, only stops during an attempt would have been
  // tested.
  EXPECT_GT(gw->handshakes(), 0) << "some attempts must reach the hello";
}

TEST_F(GatewayClientTest, ProductionTimingsAndLimits) {
  // The values themselves; the tests above run the same code with shorter ones.
  const Settings production;
  using ms = std::chrono::milliseconds;
  // The steps differ in size, so the whole list is compared and not just its ends.
  EXPECT_EQ(production.backoff, (std::vector<ms>{1s, 2s, 5s, 10s, 30s}));
  EXPECT_EQ(production.open_timeout, 10s);
  EXPECT_EQ(production.challenge_timeout, 3s);
  EXPECT_EQ(production.hello_timeout, 5s);
  EXPECT_EQ(production.request_timeout, 30s);
  EXPECT_EQ(production.ping_interval, 30s);
  EXPECT_EQ(production.connect_poll, 100ms);
  // Together with the poll above, a command waits up to 30 × 100 ms = 3 s for the connection.
  EXPECT_EQ(production.connect_polls, 30);
  EXPECT_EQ(production.chat_connect_checks, 50);
  // The pauses add up to 1 + 2 + 4 + 8 + 16 = 31 s before a catch-up gives up.
  EXPECT_EQ(production.catch_up_pauses, (std::vector<ms>{1s, 2s, 4s, 8s, 16s}));
  EXPECT_EQ(production.url, product::kGatewayWsUrl);
}

// A socket can stay open while nothing comes through it. The client has to notice this from the
// missing ticks, report it and connect again.
TEST_F(GatewayClientTest, SilentGatewayIsStaleAndTheClientReconnects) {
  FakeGateway::Options o;
  // The gateway announces a tick every 300 ms but sends one every 100 ms, so a tick that comes
  // late on a busy machine does not count as silence.
  o.tick_interval_ms = 300;
  o.tick_every = 100ms;
  start(o);
  auto client = connect();
  ASSERT_TRUE(gw->wait_until([&] { return gw->ticks() >= 2; }));
  EXPECT_TRUE(block_on(ws_status(*client)).connected) << "ticks keep the connection";

  gw->freeze(true);  // as under SIGSTOP: the socket stays open, nothing comes
  EXPECT_TRUE(gw->wait_until([&] {
    auto s = block_on(ws_status(*client));
    return !s.connected && s.error == kStaleConnection;
  })) << "a silent gateway must read as such";
  auto r = block_on(gateway_request(*client, "health", json::object()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OpenClaw not connected");

  gw->freeze(false);  // it answers again
  // Allows 20 s, since attempts made while the gateway was frozen have failed and the next one
  // comes after a back-off step.
  EXPECT_TRUE(gw->wait_until([&] { return gw->handshakes() >= 2; }, 20s));
  EXPECT_TRUE(gw->wait_until([&] { return block_on(ws_status(*client)).connected; }));
}

// A message that is too large must fail by itself, before it is sent. Another request that is
// waiting on the same connection must not be disturbed.
TEST_F(GatewayClientTest, FrameOverTheGatewaysLimitIsRefusedAndTheConnectionStays) {
  FakeGateway::Options o;
  // 64 × 1024 = 65536 bytes. The image text below has 70 × 1024 = 71680 characters and is too long
  // even without the rest of the frame.
  o.max_payload = 64 * 1024;
  start(o);
  gw->on_request([](const std::string& method, const json&) {
    FakeGateway::Reply r;
    if (method == "slow") r.send = false;
    if (method == "chat.send") r.payload = {{"status", "started"}};
    return r;
  });
  settings().request_timeout = 20s;  // must not be what ends the slow request
  auto client = connect();
  Result<json> slow;
  // Left open during the refused send, to show later that its reply still reaches it.
  JoiningThread t([&] { slow = block_on(gateway_request(*client, "slow", json::object())); });
  auto slow_frame = gw->wait_for_request("slow");
  ASSERT_TRUE(slow_frame);

  const json big = json::array({{{"type", "image"}, {"mimeType", "image/png"}, {"fileName", "a.png"},
                                 {"content", std::string(70 * 1024, 'A')}}});
  auto refused = block_on(send_chat(*client, "看图", std::nullopt, big));
  ASSERT_FALSE(refused);
  // Looks for the part that speaks of the gateway's limit for a single message; the rest of the
  // text is left open.
  EXPECT_NE(refused.error().find("超过网关单条消息上限"), std::string::npos) << refused.error();
  EXPECT_EQ(gw->wait_for_request("chat.send", 0ms), std::nullopt) << "nothing went out";
  {
    std::lock_guard lock(client->core()->runs_mutex);
    EXPECT_TRUE(client->core()->open_runs.empty()) << "a refused send opens no run";
  }

  // The connection and the other request are untouched.
  gw->push_raw(json{{"type", "res"}, {"id", (*slow_frame)["id"]}, {"ok", true}, {"payload", {{"done", true}}}}.dump());
  // Ends because the reply sent just above was matched to the slow request, long before its 20 s
  // limit.
  t.join();
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ((*slow)["done"], true);
  EXPECT_TRUE(block_on(ws_status(*client)).connected);
  EXPECT_EQ(gw->connections(), 1);
  // The same kind of attachment at 1024 characters goes through on the same connection.
  const json small = json::array({{{"type", "image"}, {"content", std::string(1024, 'A')}}});
  EXPECT_TRUE(block_on(send_chat(*client, "看图", std::nullopt, small)));
}

TEST_F(GatewayClientTest, AWaitingRemoteCommandEndsWhenTheConnectionEndsOrFails) {
  // The chat.send is answered, so only the waiter for the run is left when the connection goes.
  struct Case {
    const char* name;
    bool gateway_alive;  // what the process check says after the drop
    std::string want;
  };
  // The process check decides how long the wait goes on. If the gateway's process is gone, the
  // close ends it; if the process still runs, the run may go on too, so the wait lasts until the
  // next connect fails.
  const std::vector<Case> cases = {
      // The gateway is gone with the socket: the wait ends with the close.
      {"gateway gone", false, "OpenClaw WS chat failed: OpenClaw WebSocket connection closed"},
      // The gateway process still runs, but the next connect fails: the wait ends with it.
      {"gateway alive but unreachable", true, "OpenClaw WS chat failed: OpenClaw WebSocket connection failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect_answering_sends(c.gateway_alive);
    Result<std::string> got;
    // The limit of 60 s is far off, so it cannot be what ends the wait.
    JoiningThread t([&] { got = block_on(send_chat_and_wait(client, "hi", 60s)); });
    // The gateway must have the send before it is stopped, or a different error would come back.
    ASSERT_TRUE(gw->wait_for_request("chat.send"));
    // The send answered: only the run's waiter is left.
    ASSERT_TRUE(gw->wait_until([&] { return chat_tables(client) == 1 && pending(client) == 0; }));
    gw->stop();  // socket and listener gone
    t.join();
    EXPECT_EQ(got, Result<std::string>(fail(c.want)));
    EXPECT_EQ(chat_tables(client), 0u);
    stop_client();
  }
}

// The run's final event arrives before the reply to the send. The client must already know the run
// by the key it chose itself, or the text would be lost and the call would wait until its limit.
TEST_F(GatewayClientTest, ARunThatEndsBeforeTheSendIsAnsweredIsNotMissed) {
  start();
  // Holds back the reply to the send, so that the test decides what comes first.
  gw->on_request([](const std::string&, const json&) {
    FakeGateway::Reply r;
    r.send = false;
    return r;
  });
  auto client = connect();
  Result<std::string> got;
  JoiningThread t([&] { got = block_on(send_chat_and_wait(client, "hi", 20s)); });
  auto frame = gw->wait_for_request("chat.send");
  ASSERT_TRUE(frame);
  // The key is at the same time the run's id, which lets the test write the event before any reply
  // has named the run.
  const std::string run = (*frame)["params"]["idempotencyKey"];
  // The whole run, then the reply to the send.
  gw->push_many({json{{"type", "event"},
                      {"event", "chat"},
                      {"payload", {{"runId", run}, {"state", "final"}, {"message", {{"content", "早"}}}}}}
                     .dump(),
                 json{{"type", "res"}, {"id", (*frame)["id"]}, {"ok", true}, {"payload", {{"runId", run}}}}.dump()});
  t.join();
  EXPECT_EQ(got, Result<std::string>(std::string("早")));
}

TEST_F(GatewayClientTest, ARemoteCommandWaitsForTheConnectionABoundedNumberOfChecks) {
  settings().url = "ws://127.0.0.1:1";  // never connects
  settings().chat_connect_checks = 3;
  // One step is enough: the first connect fails at once and the client then sleeps through the
  // rest of the test.
  settings().backoff = {10s};
  (void)block_on(ensure_gateway_connected(state));
  auto client = current_ws_client(state);
  ASSERT_TRUE(client);
  auto got = block_on(send_chat_and_wait(client, "hi", 60s));
  ASSERT_FALSE(got);
  // Without the "chat failed" prefix, since no send was made.
  EXPECT_EQ(got.error(), "OpenClaw WebSocket not connected");
  EXPECT_EQ(chat_tables(client), 0u);
}

TEST_F(GatewayClientTest, TheRunFollowsWhatTheSendsReplyNames) {
  // The gateway answers a repeated text with the run already under way, and a stop word with the
  // runs it stopped (no run of its own).
  std::string answer_with;  // "own", "other" or "stop"
  start();
  // Reads answer_with by reference, so each part of the test picks its answer. It is changed only
  // while no request is under way, as the handler and the test may run on different threads.
  gw->on_request([&](const std::string&, const json& params) {
    FakeGateway::Reply r;
    if (answer_with == "own") r.payload = {{"runId", params.value("idempotencyKey", "")}, {"status", "started"}};
    // Names a run other than the key that was sent: the text joined a run that had already begun.
    if (answer_with == "other") r.payload = {{"runId", "run-under-way"}, {"status", "in_flight"}};
    // Has a list of stopped runs but no "runId", which is how the client can tell that no run
    // began.
    if (answer_with == "stop") r.payload = {{"ok", true}, {"aborted", true}, {"runIds", {"run-under-way"}}};
    return r;
  });
  auto client = connect();
  // Copies the ids under the lock, so the caller compares a set that no longer changes.
  auto open_runs = [&] {
    std::lock_guard lock(client->core()->runs_mutex);
    std::set<std::string> out;
    for (const auto& [run, session] : client->core()->open_runs) out.insert(run);
    return out;
  };

  answer_with = "own";
  auto own = block_on(send_chat(*client, "你好", std::nullopt, std::nullopt));
  ASSERT_TRUE(own && *own);
  EXPECT_EQ(**own, gw->received().back()["params"]["idempotencyKey"]);
  EXPECT_EQ(open_runs(), std::set<std::string>{**own});
  gw->push_event("chat", {{"runId", **own}, {"state", "final"}});
  // The final event takes the run out of the open ones, so a later drop does not end it again.
  ASSERT_TRUE(gw->wait_until([&] { return open_runs().empty(); }));

  answer_with = "other";
  auto other = block_on(send_chat(*client, "你好", std::nullopt, std::nullopt));
  ASSERT_TRUE(other && *other);
  // The caller gets the gateway's id, as that is the one the events will carry.
  EXPECT_EQ(**other, "run-under-way");
  EXPECT_TRUE(open_runs().empty()) << "the key of a run that never streams is not kept open";

  answer_with = "stop";
  auto stop = block_on(send_chat(*client, "停止", std::nullopt, std::nullopt));
  ASSERT_TRUE(stop);
  EXPECT_FALSE(*stop) << "a stop word starts no run";
  EXPECT_TRUE(open_runs().empty());

  // A remote command follows the run that carries its text, and one that starts none ends at once.
  answer_with = "other";
  Result<std::string> followed;
  JoiningThread t([&] { followed = block_on(send_chat_and_wait(client, "你好", 20s)); });
  // The waiter has to be listed under the gateway's id before the final event is pushed, otherwise
  // the event could come while the waiter is still known by its own key.
  ASSERT_TRUE(gw->wait_until([&] {
    std::lock_guard lock(client->core()->waiters_mutex);
    return client->core()->chat_waiters.count("run-under-way") == 1;
  }));
  gw->push_event("chat", {{"runId", "run-under-way"}, {"state", "final"}, {"message", {{"content", "你好！"}}}});
  t.join();
  EXPECT_EQ(followed, Result<std::string>(std::string("你好！")));
  answer_with = "stop";
  // Returns long before the 20 s limit and gives the same "无回复" as a run that ends without text.
  EXPECT_EQ(block_on(send_chat_and_wait(client, "stop", 20s)), Result<std::string>(std::string("无回复")));
  EXPECT_EQ(chat_tables(client), 0u);

  // No error event for any of these keys when the connection ends.
  gw->drop_connection();
  // With the second handshake done, the old connection's end has been dealt with, and an error
  // event would be in the list.
  ASSERT_TRUE(gw->wait_until([&] { return gw->handshakes() >= 2; }));
  for (const auto& e : app->named("openclaw-chat-event"))
    EXPECT_EQ(e.payload.find("\"state\":\"error\""), std::string::npos) << e.payload;
}

// Whether a reply that is under way survives a drop depends on whether the same gateway process
// goes on. Each case ends with exactly two chat events for the page: the delta and one end.
TEST_F(GatewayClientTest, RepliesUnderWaySurviveADropWhileTheGatewayRuns) {
  struct Case {
    const char* name;
    // The answer of the process check when the socket drops. In the restart case it is true as
    // well, so the change has to be noticed after the reconnect.
    bool alive;
    bool restarted;  // another gateway process answers the reconnect
    bool kept;
    std::chrono::milliseconds stall{0};  // the reconnect's hello goes out this long after its uptime was read
  };
  // In the second case the hello arrives 2 s after its uptime was read. A start time taken as
  // arrival minus uptime would come out 2 s late, more than the 1.5 s pause of the restart case,
  // and still the run must be kept.
  const std::vector<Case> cases = {
      {"only our socket dropped", true, false, true},
      {"only our socket dropped, the gateway's hello held up", true, false, true, 2000ms},
      {"the gateway is gone", false, false, false},
      {"a new gateway took its place", true, true, false},
  };
  settings().hello_timeout = 10s;  // a held-up hello still completes its handshake
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new page for each case, so its events are counted from zero.
    app = std::make_shared<FakeApp>();
    set_app_handle(state, app);
    auto client = connect_answering_sends(c.alive);
    Result<std::string> waited;
    JoiningThread t([&] { waited = block_on(send_chat_and_wait(client, "讲个故事", 30s)); });
    auto frame = gw->wait_for_request("chat.send");
    ASSERT_TRUE(frame);
    // The key is the run's id here, because the handler answers each send with it.
    const std::string run = (*frame)["params"]["idempotencyKey"];
    gw->push_event("chat", {{"runId", run}, {"sessionKey", "agent:main:main"}, {"state", "delta"},
                            {"message", {{"content", "从前"}}}});
    ASSERT_TRUE(app->wait_for("openclaw-chat-event", 1));
    // With the send answered, what the drop leaves open is the run and not the request.
    ASSERT_TRUE(gw->wait_until([&] { return pending(client) == 0; })) << "the send is answered";

    if (c.restarted) {
      const uint16_t port = gw->port();
      std::this_thread::sleep_for(1500ms);  // the new gateway starts well after the old one
      gw->stop();
      FakeGateway::Options o;
      // The client comes back to the address it knows, so the new gateway takes over the old port.
      o.port = port;
      start(o);
    } else {
      FakeGateway::Options stalling;
      stalling.hello_in_transit = c.stall;
      // Changes the running gateway, so it applies to the handshake of the reconnect and not to
      // the one already made.
      gw->set_options(stalling);
      gw->drop_connection();
    }
    // A restarted gateway counts from zero, so its first handshake is the reconnect; on the same
    // gateway the reconnect is the second.
    ASSERT_TRUE(gw->wait_until([&] { return gw->handshakes() >= (c.restarted ? 1 : 2); }));
    ASSERT_TRUE(gw->wait_until([&] { return block_on(ws_status(*client)).connected; }));
    if (c.kept) {
      // The gateway's events of the run reach the new connection: the reply completes.
      gw->push_event("chat", {{"runId", run}, {"sessionKey", "agent:main:main"}, {"state", "final"},
                              {"message", {{"content", "从前有座山"}}}});
      t.join();
      EXPECT_EQ(waited, Result<std::string>(std::string("从前有座山")));
      ASSERT_TRUE(app->wait_for("openclaw-chat-event", 2));
    } else {
      t.join();
      ASSERT_FALSE(waited);
      // Closed when the gateway went with the socket; while one gateway gives way to the next, a
      // connect may fail in between.
      EXPECT_TRUE(waited.error() == "OpenClaw WS chat failed: OpenClaw WebSocket connection closed" ||
                  (c.restarted && waited.error() == "OpenClaw WS chat failed: OpenClaw WebSocket connection failed"))
          << waited.error();
      ASSERT_TRUE(app->wait_for("openclaw-chat-event", 2));
    }
    std::vector<std::string> states;
    for (const auto& e : app->named("openclaw-chat-event")) states.push_back(json::parse(e.payload)["payload"]["state"]);
    // The whole list is compared, so a second end of either kind would fail as well.
    EXPECT_EQ(states, (std::vector<std::string>{"delta", c.kept ? "final" : "error"}));
    stop_client();
    gw->stop();
  }
}

namespace {

// The page's chat events of one run, in order.
std::vector<json> run_events(const FakeApp& app, const std::string& run) {
  // Other runs appear among the page's events too, so the tests pick out the one they follow.
  std::vector<json> out;
  for (const auto& e : app.named("openclaw-chat-event")) {
    json p = json::parse(e.payload)["payload"];
    // An event without a "runId" reads as empty here and does not match.
    if (p.value("runId", "") == run) out.push_back(std::move(p));
  }
  return out;
}

// A history whose newest exchange is the story and its reply (an older exchange before it).
const json kStoryHistory = {{"sessionKey", "agent:main:main"},
                            {"messages",
                             {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "早"}}}}},
                              {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "早上好"}}}}},
                              {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "讲个故事"}}}}},
                              {{"role", "assistant"},
                               {"content", {{{"type", "text"}, {"text", "从前有座山"}}}},
                               {"timestamp", 1700000000000}}}}};

}  // namespace

TEST_F(GatewayClientTest, AReplyThatEndedWhileOnlyOurSocketWasDownEndsOnceAfterTheReconnect) {
  // The gateway sent the run's last event to no one; the same gateway answers the reconnect and
  // tells what became of the run ("agent.wait" without waiting), the history holds its words.
  struct Case {
    const char* name;
    std::function<FakeGateway::Reply(int asked)> wait;  // the answer to the n-th (from 0) "agent.wait"
    // Written without run id and session key, which the loop adds once the run's key is known.
    json end;                                           // the page's one end of the run
    Result<std::string> waited;                         // what the remote command gets
    // Includes questions that were refused: each one that reaches the gateway counts.
    int asks;                                           // "agent.wait" requests in all
    // Tells whether the log must hold a line about a failed question, and equally that it must not
    // when this is false.
    bool refusals = false;                              // some of them are refused
  };
  // Makes an answer that is the same for every question. The payload is captured by value, as the
  // case outlives this call.
  auto answer = [](json payload) {
    return [payload](int) {
      FakeGateway::Reply r;
      r.payload = payload;
      return r;
    };
  };
  auto refused = [] {
    FakeGateway::Reply r;
    r.ok = false;
    r.error_code = "UNAVAILABLE";
    r.error_message = "busy";
    return r;
  };
  const json finished = {{"status", "ok"}, {"startedAt", 1}, {"endedAt", 2}};
  // The words and the timestamp are those of the newest assistant message in the history. The
  // event the page missed is thus rebuilt in full, although the last delta had only "从前".
  const json final_end = {{"state", "final"},
                          {"message",
                           {{"role", "assistant"},
                            {"content", {{{"type", "text"}, {"text", "从前有座山"}}}},
                            {"timestamp", 1700000000000}}}};
  const std::vector<Case> cases = {
      {"finished", answer(finished), final_end, std::string("从前有座山"), 1},
      {"failed",
       answer({{"status", "error"}, {"error", "model unavailable"}, {"endedAt", 2}}),
       {{"state", "error"}, {"errorMessage", "model unavailable"}},
       fail("OpenClaw WS chat failed: model unavailable"),
       1},
      {"stopped",
       answer({{"status", "timeout"}, {"endedAt", 2}, {"stopReason", "rpc"}}),
       {{"state", "aborted"}, {"stopReason", "rpc"}},
       fail("OpenClaw WS chat failed: Chat aborted"),
       1},
      {"asked again after failed questions",
       [&](int asked) {
         // Questions 0 and 1 are refused and question 2 is answered, which makes the three asks
         // given below.
         if (asked < 2) return refused();
         return answer(finished)(asked);
       },
       final_end, std::string("从前有座山"), 3, true},
      // Its end went out just before our socket was back, and was on record only after the answer.
      {"said to run on, then on record as ended",
       [&](int asked) {
         // The first answer has no "endedAt", so the run counts as still going. The client must
         // ask once more and not rely on an event that may already have been missed.
         return answer(asked == 0 ? json{{"status", "timeout"}} : finished)(asked);
       },
       final_end, std::string("从前有座山"), 2},
      // One question and a try after each of the five pauses, then the run ends as closed.
      {"given up",
       [&](int) { return refused(); },
       {{"state", "error"}, {"errorMessage", "OpenClaw WebSocket connection closed"}},
       fail("OpenClaw WS chat failed: OpenClaw WebSocket connection closed"),
       6,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestrimon::testing::ScopedLogCapture logs;
    app = std::make_shared<FakeApp>();
    set_app_handle(state, app);
    auto client = connect_answering_sends(true);
    std::atomic<int> asks{0};
    // Replaces the handler set by connect_answering_sends, whose "agent.wait" says that each run
    // goes on.
    gw->on_request([&](const std::string& method, const json& params) {
      FakeGateway::Reply r;
      if (method == "agent.wait") {
        // The count goes up after its value is passed on, so the first question is number 0.
        r = c.wait(asks++);
        // The run's key is known only at run time, so it is added here; a refusal has no payload
        // to add it to.
        if (r.ok) r.payload["runId"] = params["runId"];
      } else if (method == "chat.history") {
        r.payload = kStoryHistory;
      } else {
        r.payload = {{"runId", params.value("idempotencyKey", "")}, {"status", "started"}};
      }
      return r;
    });
    Result<std::string> waited;
    JoiningThread t([&] { waited = block_on(send_chat_and_wait(client, "讲个故事", 30s)); });
    auto frame = gw->wait_for_request("chat.send");
    ASSERT_TRUE(frame);
    const std::string run = (*frame)["params"]["idempotencyKey"];
    gw->push_event(
        "chat",
        {{"runId", run}, {"sessionKey", "agent:main:main"}, {"state", "delta"}, {"message", {{"content", "从前"}}}});
    // The delta has to reach the client before the drop: it is the first of the two events checked
    // below.
    ASSERT_TRUE(app->wait_for("openclaw-chat-event", 1));
    ASSERT_TRUE(gw->wait_until([&] { return pending(client) == 0; })) << "the send is answered";

    gw->drop_connection();  // the run ends now, its final event going to no one
    // Returns once the client has reconnected and settled the run, through the history, the answer
    // alone or after giving up.
    t.join();
    EXPECT_EQ(waited, c.waited);
    ASSERT_TRUE(app->wait_for("openclaw-chat-event", 2));
    // Compared exactly: a question left out is as wrong as one too many.
    EXPECT_EQ(asks, c.asks);
    auto events = run_events(*app, run);
    ASSERT_EQ(events.size(), 2u);
    json end = c.end;
    end["runId"] = run;
    end["sessionKey"] = "agent:main:main";
    // The delta is event 0 and this is the end. Comparing the whole object also catches fields
    // that do not belong there.
    EXPECT_EQ(events[1], end);
    // The right side is a flag, so this checks both directions: the line is there in the cases
    // with refusals and absent in the others.
    EXPECT_EQ(logs.text().find("⚠️ Catch-up of reply " + run + " failed: busy") != std::string::npos, c.refusals);

    // The gateway's own end of the run, had it come late on this connection, does not end it twice:
    // the event of another run after it shows it was read.
    gw->push_event("chat", {{"runId", run},
                            {"sessionKey", "agent:main:main"},
                            {"state", "final"},
                            {"message", {{"content", "从前有座山"}}}});
    gw->push_event("chat", {{"runId", "later"}, {"sessionKey", "agent:main:main"}, {"state", "delta"}});
    // Delta, end and the later run's delta. Events are handled in order, so the late final before
    // it has been read.
    ASSERT_TRUE(app->wait_for("openclaw-chat-event", 3));
    EXPECT_EQ(run_events(*app, run).size(), 2u);
    EXPECT_EQ(chat_tables(client), 0u);
    {
      std::lock_guard lock(client->core()->runs_mutex);
      // Asks for this run alone, as the "later" run pushed above is open by now.
      EXPECT_FALSE(client->core()->open_runs.contains(run));
    }
    stop_client();
    gw->stop();
  }
}

TEST_F(GatewayClientTest, ALiveEndDuringTheCatchUpIsTheOnlyEnd) {
  // The run ends right after the reconnect: its final comes on the new connection while the
  // question about it is still out, and the answer says it ended.
  auto client = connect_answering_sends(true);
  // Leaves "agent.wait" open, so the test can put the live final event before the answer.
  gw->on_request([&](const std::string& method, const json& params) {
    FakeGateway::Reply r;
    if (method == "agent.wait") r.send = false;  // answered below
    else if (method == "chat.history") r.payload = kStoryHistory;
    else r.payload = {{"runId", params.value("idempotencyKey", "")}, {"status", "started"}};
    return r;
  });
  // Started after the connect, as only the catch-up's line is of interest.
  kestrimon::testing::ScopedLogCapture logs;
  Result<std::string> waited;
  JoiningThread t([&] { waited = block_on(send_chat_and_wait(client, "讲个故事", 30s)); });
  auto frame = gw->wait_for_request("chat.send");
  ASSERT_TRUE(frame);
  const std::string run = (*frame)["params"]["idempotencyKey"];
  gw->push_event(
      "chat",
      {{"runId", run}, {"sessionKey", "agent:main:main"}, {"state", "delta"}, {"message", {{"content", "从前"}}}});
  ASSERT_TRUE(app->wait_for("openclaw-chat-event", 1));
  ASSERT_TRUE(gw->wait_until([&] { return pending(client) == 0; }));
  gw->drop_connection();

  auto asked = gw->wait_for_request("agent.wait");
  ASSERT_TRUE(asked);
  // A timeout of 0 asks for the run's present state without waiting for its end.
  EXPECT_EQ((*asked)["params"], (json{{"runId", run}, {"timeoutMs", 0}}));
  // The text is longer than the one in the history, so the result shows which of the two sources
  // was used.
  gw->push_event("chat", {{"runId", run},
                          {"sessionKey", "agent:main:main"},
                          {"state", "final"},
                          {"message", {{"content", "从前有座山，山里有座庙"}}}});
  t.join();
  EXPECT_EQ(waited, Result<std::string>(std::string("从前有座山，山里有座庙")));
  // Answers the question that is still out, by its id, and says that the run has ended. By now
  // there is nothing left to end.
  gw->push_raw(json{{"type", "res"},
                    {"id", (*asked)["id"]},
                    {"ok", true},
                    {"payload", {{"runId", run}, {"status", "ok"}, {"endedAt", 2}}}}
                   .dump());
  // The client does nothing visible to the page here, so its log line is the sign that it has
  // handled the answer. Only then can the events be counted.
  ASSERT_TRUE(gw->wait_until([&] {
    return logs.text().find("⏭️ Reply " + run + " already ended on the new connection") != std::string::npos;
  }));
  auto events = run_events(*app, run);
  // The delta and the live final: the late answer added no second end.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["message"]["content"], "从前有座山，山里有座庙");
  // With 0 ms this looks only at frames that have arrived, which is enough because the answer has
  // been handled.
  EXPECT_FALSE(gw->wait_for_request("chat.history", 0ms)) << "nothing is missing: the history is not read";
}

// The backend link against a scripted loopback backend: its address and masking, pings, reconnects,
// dead links, and the remote commands it forwards to the (scripted) local gateway.
#include <future>

#include "core/url.hpp"
#include "remote_bridge/fixture.hpp"

using namespace kestrimon;
using namespace kestrimon::testing;
using async::block_on;

namespace {

// Gives "login%2Ftok%2Ben%3D42". It differs from the plain token, so log checks have to look for
// both forms.
std::string encoded_token() { return url::percent_encode(kBackendToken); }

// Runs one link per test against a server the test picks. The recorder outlives the link, so its
// notes can still be read after stop_link.
class LinkTest : public BridgeFixture {
 protected:
  std::shared_ptr<RecordingBridge> bridge = std::make_shared<RecordingBridge>();
  std::optional<rb::BackendLinkHandle> handle;
  rb::OutboundQueue callback_tx;

  // Settings are copied into the link here, so a test has to change state.settings before this
  // call; later changes do not reach the running link.
  void start_link(const std::string& gateway_url, bool with_bridge = true) {
    rb::LinkConfig config;
    config.gateway_url = gateway_url;
    config.user_id = 7;
    config.device_id = 9;
    config.token = kBackendToken;
    // Captures the slot and not the client in it, so each call yields whichever client the slot
    // holds at that moment.
    config.current_client = [slot = ws.client] { return slot->get(); };
    auto s = state.settings;
    if (with_bridge) {
      // The factory keeps the link's sender in the recorder, which lets a test send through it as
      // a real bridge would, and hands out the one shared recorder.
      s.worker_bridge = [b = bridge](rb::SendToBackend send) -> std::expected<std::shared_ptr<rb::WorkerBridgeApi>, std::string> {
        b->send = std::move(send);
        return b;
      };
    }
    auto client = rb::WebSocketClient::create(std::move(config), s);
    // The queue has to be fetched before the client is moved into start().
    callback_tx = client.callback_tx();
    handle = rb::WebSocketClient::start(std::move(client));
  }
  void stop_link() {
    if (handle) block_on(handle->stop());
    // An empty handle makes a second call do nothing, so a test may stop the link itself and
    // TearDown can still call this.
    handle.reset();
  }
  void TearDown() override {
    // The link goes first: were the backend stopped before it, the link would see a lost
    // connection and start its reconnect cycle during the teardown.
    stop_link();
    BridgeFixture::TearDown();
  }
};

}  // namespace

TEST(LinkHelpers, AddressMaskAndRefusal) {
  EXPECT_EQ(rb::backend_link_url("wss://b.example/gateway", 7, 9, "abc-._~Z9"),
            "wss://b.example/gateway/ws/connect?user_id=7&device_id=9&token=abc-._~Z9");
  // A trailing slash is kept, so the path gets two in a row: the address is the base plus a fixed
  // suffix, with no tidying.
  EXPECT_EQ(rb::backend_link_url("wss://b.example/gateway/", 7, 9, "t"), "wss://b.example/gateway//ws/connect?user_id=7&device_id=9&token=t");
  EXPECT_EQ(url::percent_encode("a b/+=é"), "a%20b%2F%2B%3D%C3%A9");
  // The secret "a b" has to vanish in both shapes: percent-encoded as a%20b, as it stands in an
  // address, and plain.
  EXPECT_EQ(rb::mask_secret("x token=a%20b and a b", "a b"), "x token=*** and ***");
  EXPECT_EQ(rb::mask_secret("nothing here", ""), "nothing here");

  struct Case {
    const char* url;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{{"ws://127.0.0.1:1/g", false},
                                         {"ws://localhost/g", false},
                                         {"ws://[::1]:80/g", false},
                                         {"ws://127.1.2.3/g", false},
                                         {"wss://b.example/g", false},
                                         {"ws://b.example/g", true},
                                         {"WS://B.EXAMPLE:80/g", true},
                                         {"ws://127.0.0.1.evil.example/g", true},
                                         {"ws://127.0.0.1@evil.example/g", true},
                                         {"ws://10.0.0.1/g", true}})
    EXPECT_EQ(rb::plain_link_refusal(c.url).has_value(), c.refused) << c.url;

  struct Id {
    const char* message;
    std::optional<uint64_t> id;
  };
  // An id is accepted only as a whole, non-negative number, up to 18446744073709551615, the
  // largest uint64_t. A negative number, a fraction, a string, null or a missing member all give
  // nullopt, without an exception.
  for (const Id& c : std::vector<Id>{{R"({"message_id":12})", 12},
                                     {R"({"message_id":18446744073709551615})", 18446744073709551615ull},
                                     {R"({"message_id":-1})", std::nullopt},
                                     {R"({"message_id":1.5})", std::nullopt},
                                     {R"({"message_id":"12"})", std::nullopt},
                                     {R"({"message_id":null})", std::nullopt},
                                     {R"({})", std::nullopt}})
    EXPECT_EQ(rb::command_message_id(json::parse(c.message)), c.id) << c.message;

  try {
    // The parser's own message quotes the input near the error, and a frame may hold private text.
    // The shortened message has to drop that quote ("nope") but keep the position, so a bad frame
    // can still be diagnosed.
    json parsed = json::parse("{\"secret-looking\": nope}");
    (void)parsed;
    FAIL();
  } catch (const json::exception& e) {
    const std::string text = rb::json_error_text(e.what());
    EXPECT_EQ(text.find("nope"), std::string::npos) << text;
    EXPECT_NE(text.find("column"), std::string::npos) << text;
  }
}

TEST_F(LinkTest, ConnectsWithTheAddressPingsAndStopsForGood) {
  // The capture starts before the link, because the "Connecting" line is logged on the first
  // attempt.
  ScopedLogCapture log;
  start_link(backend->gateway_url());
  ASSERT_TRUE(backend->wait_until([&] { return backend->connections() == 1 && backend->pings() >= 1; }));
  EXPECT_EQ(backend->targets()[0], "/gateway/ws/connect?user_id=7&device_id=9&token=" + encoded_token());
  // The backend can see the connection before the link has told its bridge, so this is waited for
  // and not checked at once.
  ASSERT_TRUE(backend->wait_until([&] { return bridge->backend_connected(); }));

  stop_link();
  EXPECT_TRUE(backend->wait_until([&] { return backend->open_connections() == 0; }));
  EXPECT_EQ(bridge->count("stop: main gateway websocket disconnected"), 1u);
  EXPECT_EQ(callback_tx->push(json{{"type", "late"}}), false) << "the queue closes with the link";
  // Waits 600 ms, twice the reconnect delay, so a reconnect left pending by the stop would have
  // shown up as a second connection.
  std::this_thread::sleep_for(state.settings.reconnect_delay * 2);
  EXPECT_EQ(backend->connections(), 1) << "no reconnection after a stop";

  const std::string text = log.text();
  EXPECT_NE(text.find("🔌 Connecting to Gateway WebSocket: " + backend->gateway_url() +
                      "/ws/connect?user_id=7&device_id=9&token=***"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("🟢 Gateway WebSocket connected"), std::string::npos);
  // Neither the plain nor the encoded token may appear; checking one form alone would miss a leak
  // of the other.
  EXPECT_EQ(text.find(kBackendToken), std::string::npos);
  EXPECT_EQ(text.find(encoded_token()), std::string::npos);
}

TEST_F(LinkTest, ReconnectsAfterTheDelayAndSendsWhatWasQueuedMeanwhile) {
  ScopedLogCapture log;
  start_link(backend->gateway_url());
  ASSERT_TRUE(backend->wait_until([&] { return backend->connections() == 1 && backend->pings() >= 1; }));
  backend->close_connection();
  const auto closed_at = std::chrono::steady_clock::now();
  // Waiting for the notice makes sure the link knows it is down. A message pushed earlier could be
  // taken by the old connection, and the test would not show that the queue outlives it.
  ASSERT_TRUE(backend->wait_until([&] { return bridge->count("disconnected: main gateway websocket disconnected") == 1; }));
  // Queued while the link is down: goes out, in order, on the next connection.
  ASSERT_TRUE(callback_tx->push(json{{"type", "first"}, {"n", 1}}));
  rb::OpenClawResponseEvent event;
  event.id = "id-1";
  event.payload = {{"text", "hi"}, {"to", "u"}, {"type", "text"}};
  event.timestamp = 1;
  ASSERT_TRUE(callback_tx->push(event));
  ASSERT_TRUE(backend->wait_until([&] { return backend->received().size() == 2; }, 5s));
  // The messages can arrive only on the second connection, so their arrival also proves that the
  // 300 ms pause was kept.
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, state.settings.reconnect_delay);
  EXPECT_EQ(backend->connections(), 2);
  EXPECT_EQ(backend->received()[0], (json{{"n", 1}, {"type", "first"}}));
  // Only the type and the payload go out; the event's id and timestamp stay behind.
  EXPECT_EQ(backend->received()[1], (json{{"type", "openclaw_response"}, {"payload", event.payload}}));
  // Compares the exact text, which pins the order of the members and the absence of spaces;
  // comparing parsed values would not show spacing.
  EXPECT_EQ(rb::frame_text(event), R"({"type":"openclaw_response","payload":{"text":"hi","to":"u","type":"text"}})");

  // Through the bridge's own sender as well.
  ASSERT_TRUE(bridge->send(json{{"type", "worker_node_invoke"}}));
  EXPECT_TRUE(backend->wait_for_type("worker_node_invoke"));

  // A second loss, after a successful reconnect, shows that the cycle repeats: a third connection
  // and a second "disconnected" notice.
  backend->drop_connection();
  ASSERT_TRUE(backend->wait_until([&] { return backend->connections() == 3; }, 5s));
  const std::string text = log.text();
  EXPECT_NE(text.find("🔴 Gateway WebSocket closed by server"), std::string::npos) << text;
  EXPECT_NE(text.find("🔄 Reconnecting Gateway WebSocket in 5 seconds..."), std::string::npos);
  EXPECT_EQ(bridge->count("disconnected: main gateway websocket disconnected"), 2u);
}

TEST_F(LinkTest, RefusedAttemptsRetryAfterEachPause) {
  ScopedLogCapture log;
  // Nothing listens on a port that was just released, so each attempt is refused at once and the
  // pace comes from the reconnect delay.
  start_link("ws://127.0.0.1:" + std::to_string(free_port()) + "/gateway");
  // The link does not talk to this backend; it only lends its polling loop. Three failures need at
  // least two pauses of 300 ms, well within the 5 s.
  ASSERT_TRUE(backend->wait_until([&] { return bridge->count("disconnected: main gateway websocket connect failed") >= 3; }, 5s));
  const std::string text = log.text();
  EXPECT_NE(text.find("❌ Gateway WebSocket connection error: "), std::string::npos) << text;
  EXPECT_EQ(text.find(kBackendToken), std::string::npos);

  // Stopped in the pause: no further attempt.
  stop_link();
  // Counted after the stop has returned, so an attempt that was still ending is included and the
  // number must not grow during the next 900 ms.
  const size_t attempts = bridge->count("disconnected: main gateway websocket connect failed");
  std::this_thread::sleep_for(state.settings.reconnect_delay * 3);
  EXPECT_EQ(bridge->count("disconnected: main gateway websocket connect failed"), attempts);
  // The bridge is stopped once even though no connection was ever made.
  EXPECT_EQ(bridge->count("stop: main gateway websocket disconnected"), 1u);
}

TEST_F(LinkTest, PlainWsToAnotherHostIsNeverOpened) {
  ScopedLogCapture log;
  // Names under .invalid never resolve, so this attempt would fail anyway. The log text is what
  // tells the refusal from a failed lookup.
  start_link("ws://backend.invalid/gateway");
  ASSERT_TRUE(backend->wait_until([&] { return bridge->count("disconnected: main gateway websocket connect failed") >= 1; }));
  EXPECT_NE(log.text().find("❌ Gateway WebSocket connection error: refusing an unencrypted ws:// link"), std::string::npos)
      << log.text();
}

TEST_F(LinkTest, AnUpgradeThatNeverAnswersMeetsTheOpenDeadline) {
  ScopedLogCapture log;
  // With these values an attempt is given up after 300 ms and the next follows 100 ms later, so
  // two accepted sockets fit easily into the 5 s.
  state.settings.open_timeout = 300ms;
  state.settings.reconnect_delay = 100ms;
  // This server accepts the TCP connection but leaves the upgrade request unanswered, so only the
  // open deadline can end the attempt.
  SilentServer silent(false);
  start_link(silent.gateway_url());
  ASSERT_TRUE(silent.wait_until([&] { return silent.accepted() >= 2; }, 5s));
  // At most the current attempt may hold a socket; a second open one would mean that each time-out
  // leaks a descriptor.
  EXPECT_LE(silent.open(), 1) << "a timed-out attempt closes its socket";
  EXPECT_GE(bridge->count("disconnected: main gateway websocket connect failed"), 1u);
  EXPECT_NE(log.text().find("❌ Gateway WebSocket connection error: "), std::string::npos);
}

TEST_F(LinkTest, ALinkWhosePongsStopIsDroppedAndReconnects) {
  ScopedLogCapture log;
  // A ping goes out every 150 ms and a pong is overdue after 300 ms, so a silent peer is noticed
  // in well under a second.
  state.settings.ping_interval = 150ms;
  state.settings.pong_timeout = 300ms;
  state.settings.reconnect_delay = 100ms;
  // Here the upgrade is answered but no pong follows. The link therefore counts as connected, and
  // its loss is told as "disconnected", not as "connect failed".
  SilentServer silent(true);
  start_link(silent.gateway_url());
  ASSERT_TRUE(silent.wait_until([&] { return silent.accepted() >= 2; }, 5s));
  ASSERT_TRUE(backend->wait_until([&] { return bridge->count("disconnected: main gateway websocket disconnected") >= 1; }));
  EXPECT_NE(log.text().find("❌ Gateway WebSocket read error: no pong within the time-out"), std::string::npos) << log.text();
}

TEST_F(LinkTest, FramesGoToTheBridgeAndBadTextIsOnlyLogged) {
  ScopedLogCapture log;
  start_link(backend->gateway_url());
  ASSERT_TRUE(backend->wait_until([&] { return backend->connections() == 1; }));
  ASSERT_TRUE(backend->send_raw("not json {"));
  ASSERT_TRUE(backend->send(json{{"type", "device_status"}, {"device_id", "42"}, {"status", "offline"}}));
  // An array is valid JSON, so it reaches the bridge, which has to cope with a message that is not
  // an object. Only text that does not parse is held back by the link.
  ASSERT_TRUE(backend->send(json::array({1, 2})));
  ASSERT_TRUE(backend->wait_until([&] { return bridge->count("message: device_status") == 1; }));
  ASSERT_TRUE(backend->wait_until([&] { return bridge->count("message: ?") == 1; }));
  EXPECT_EQ(backend->connections(), 1) << "the connection stays";
  const std::string text = log.text();
  EXPECT_NE(text.find("⚠️ Failed to parse gateway websocket message: "), std::string::npos);
  EXPECT_EQ(text.find("not json"), std::string::npos) << "the frame's text is not repeated";
}

TEST_F(LinkTest, ADeeplyNestedFrameIsDroppedAndTheLinkStaysUp) {
  ScopedLogCapture log;
  start_link(backend->gateway_url());
  ASSERT_TRUE(backend->wait_until([&] { return backend->connections() == 1; }));
  // About 40 KB: copying or freeing it as a value would recurse 20,000 levels deep.
  const std::string nested = "{\"type\":\"device_status\",\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  ASSERT_TRUE(backend->send_raw(nested));
  // This valid frame is sent second on the same connection, so once it has reached the bridge the
  // nested one has been dealt with. Both have the type "device_status": had the nested frame
  // passed, the count would be 2.
  ASSERT_TRUE(backend->send(json{{"type", "device_status"}, {"device_id", 1}, {"status", "online"}}));
  ASSERT_TRUE(backend->wait_until([&] { return bridge->count("message: device_status") >= 1; }));
  EXPECT_EQ(bridge->count("message: device_status"), 1u) << "only the well-formed frame reached the bridge";
  EXPECT_EQ(backend->connections(), 1);
  EXPECT_EQ(backend->open_connections(), 1);
  EXPECT_NE(log.text().find("⚠️ Failed to parse gateway websocket message: JSON nested deeper than 128 levels"),
            std::string::npos)
      << log.text();
}

TEST_F(LinkTest, RemoteCommandsRunAsChatsAndTheirRepliesGoBack) {
  // The gateway client has to stand before the first command; with an empty slot the command would
  // fail instead of running as a chat.
  ASSERT_TRUE(block_on(gc::ensure_gateway_connected(ws)));
  ScopedLogCapture log;
  start_link(backend->gateway_url(), /*with_bridge=*/false);
  ASSERT_TRUE(backend->wait_until([&] { return backend->connections() == 1; }));

  struct Case {
    json command;
    json reply;  // expected; null: none
  };
  // The command's type picks the reply's type. Only the first message_id is usable; -1, a missing
  // one and the string "12" come back as null, and the chat still runs. An empty command text
  // counts as a text and runs too.
  const std::vector<Case> cases = {
      {{{"type", "siri_command"}, {"command", "开灯"}, {"message_id", 12}},
       {{"message_id", 12}, {"result", "reply 1"}, {"type", "siri_reply"}}},
      {{{"type", "wx_command"}, {"command", "天气"}, {"message_id", -1}},
       {{"message_id", nullptr}, {"result", "reply 2"}, {"type", "wx_reply"}}},
      {{{"type", "wx_command"}, {"command", ""}}, {{"message_id", nullptr}, {"result", "reply 3"}, {"type", "wx_reply"}}},
      {{{"type", "siri_command"}, {"command", "x"}, {"message_id", "12"}},
       {{"message_id", nullptr}, {"result", "reply 4"}, {"type", "siri_reply"}}},
  };
  size_t n = 0;
  // Commands go one at a time, each waiting for its reply, so the n-th chat and the n-th received
  // frame both belong to the n-th case.
  for (const auto& c : cases) {
    ++n;
    ASSERT_TRUE(backend->send(c.command));
    ASSERT_TRUE(finish_chat(n, "reply " + std::to_string(n))) << c.command.dump();
    auto chat = chat_sends()[n - 1];
    EXPECT_EQ(chat["message"], c.command["command"]);
    EXPECT_EQ(chat["sessionKey"], "agent:main:main");
    EXPECT_EQ(chat["deliver"], false);
    ASSERT_TRUE(backend->wait_until([&] { return backend->received().size() == n; })) << c.command.dump();
    EXPECT_EQ(backend->received()[n - 1], c.reply);
  }

  // Without a command text nothing runs; a worker message without a bridge is ignored.
  ASSERT_TRUE(backend->send(json{{"type", "siri_command"}, {"message_id", 1}}));
  ASSERT_TRUE(backend->send(json{{"type", "worker_node_hello"}, {"source_device_id", 5}, {"payload", {{"worker", {}}}}}));
  // A failed run is logged and answers nothing.
  ASSERT_TRUE(backend->send(json{{"type", "wx_command"}, {"command", "坏"}, {"message_id", 3}}));
  // Five chats in all: four from the cases and one from the failing command. The two messages
  // before it added none, so the last chat is the one to fail.
  ASSERT_TRUE(backend->wait_until([&] { return chat_sends().size() == cases.size() + 1; }));
  fail_chat(chat_sends().back()["idempotencyKey"], "boom");
  ASSERT_TRUE(backend->wait_until([&] {
    return log.text().find("❌ Failed to forward WX command to OpenClaw: OpenClaw WS chat failed: boom") != std::string::npos;
  }));
  // An unwanted reply would come shortly after the failure is logged; the pause gives it time to
  // arrive before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(backend->received().size(), cases.size());
  EXPECT_NE(log.text().find("🎤 Siri command: 开灯"), std::string::npos);
  EXPECT_NE(log.text().find("🎤 WX command: 天气"), std::string::npos);
}

TEST_F(LinkTest, EachCommandTakesTheGatewayClientThatStandsWhenItStarts) {
  ASSERT_TRUE(block_on(gc::ensure_gateway_connected(ws)));
  ScopedLogCapture log;
  start_link(backend->gateway_url(), false);
  ASSERT_TRUE(backend->wait_until([&] { return backend->connections() == 1; }));

  // The client of the link's start is shut down and the slot emptied (a logout of the gateway side).
  block_on(gc::disconnect_ws_client(*gc::current_ws_client(ws)));
  // Empties the slot that the link's closure shares, so the next lookup finds no client. A link
  // that had kept its first client would fail with another message.
  ws.client->replace(nullptr);
  ASSERT_TRUE(backend->send(json{{"type", "siri_command"}, {"command", "a"}, {"message_id", 1}}));
  ASSERT_TRUE(backend->wait_until([&] {
    return log.text().find("❌ Failed to forward Siri command to OpenClaw: OpenClaw WebSocket not initialized") !=
           std::string::npos;
  }));

  // A new client stands: the next command uses it.
  ASSERT_TRUE(block_on(gc::ensure_gateway_connected(ws)));
  ASSERT_TRUE(backend->send(json{{"type", "siri_command"}, {"command", "b"}, {"message_id", 2}}));
  // Number 1, because command "a" failed before it reached the gateway and left no chat there.
  ASSERT_TRUE(finish_chat(1, "ok"));
  ASSERT_TRUE(backend->wait_for_type("siri_reply"));
  // The first reply of this type carries id 2, so the failed command with id 1 was not answered.
  EXPECT_EQ(backend->of_type("siri_reply")[0]["message_id"], 2);
}

TEST_F(LinkTest, AFailingBridgeFactoryLeavesTheLinkWithoutBridge) {
  ScopedLogCapture log;
  // Built by hand, since start_link always installs a factory that succeeds. No command is sent,
  // so current_client can stay unset.
  rb::LinkConfig config;
  config.gateway_url = backend->gateway_url();
  config.token = kBackendToken;
  auto s = state.settings;
  s.worker_bridge = [](rb::SendToBackend) -> std::expected<std::shared_ptr<rb::WorkerBridgeApi>, std::string> {
    // The factory reports its failure as a value. The link logs the reason and still connects,
    // only without passing messages to a bridge.
    return std::unexpected(std::string("no identity folder"));
  };
  auto client = rb::WebSocketClient::create(std::move(config), s);
  handle = rb::WebSocketClient::start(std::move(client));
  ASSERT_TRUE(backend->wait_until([&] { return backend->connections() == 1; }));
  // Checked without waiting: the reason has to be in the log by the time the backend sees the
  // connection.
  EXPECT_NE(log.text().find("[worker-bridge] disabled: no identity folder"), std::string::npos);
}

namespace {

// A frame far larger than what the kernel buffers between the link and a peer that stopped
// reading.
rb::OutboundGatewayMessage big_frame() {
  // The text is 24 << 20 = 25,165,824 bytes. in_place_type names the json alternative outright, so
  // the choice is not left to implicit conversions.
  return rb::OutboundGatewayMessage(std::in_place_type<json>, json{{"type", "bulk"}, {"data", std::string(24 << 20, 'x')}});
}

}  // namespace

TEST_F(LinkTest, AWriteThatNeverGoesOutMeetsItsDeadlineAndTheLinkReconnects) {
  ScopedLogCapture log;
  state.settings.write_timeout = 500ms;
  state.settings.reconnect_delay = 100ms;
  // The server completes the upgrade and then stops reading, so the socket's buffers fill up and
  // the write of the big frame stalls.
  SilentServer stuck(/*upgrade=*/true, /*read_after_upgrade=*/false);
  start_link(stuck.gateway_url());
  ASSERT_TRUE(stuck.wait_until([&] { return stuck.accepted() == 1; }));
  ASSERT_TRUE(callback_tx->push(big_frame()));
  // A second accepted socket shows that the 500 ms deadline ended the write and that the link went
  // on to reconnect. The 30 s only leave room for a slow machine.
  EXPECT_TRUE(stuck.wait_until([&] { return stuck.accepted() >= 2; }, 30s)) << log.text();
  EXPECT_NE(log.text().find("❌ Failed to send gateway websocket message: write timed out"), std::string::npos) << log.text();
  EXPECT_GE(bridge->count("disconnected: main gateway websocket disconnected"), 1u);
}

TEST_F(LinkTest, AStopDoesNotWaitBehindAWriteThatNeverGoesOut) {
  ScopedLogCapture log;
  state.settings.write_timeout = 3600s;  // the stop alone must end the write
  // Held by pointer so that the test can destroy the server while the stop may still be waiting.
  auto stuck = std::make_unique<SilentServer>(/*upgrade=*/true, /*read_after_upgrade=*/false);
  start_link(stuck->gateway_url());
  ASSERT_TRUE(stuck->wait_until([&] { return stuck->accepted() == 1; }));
  ASSERT_TRUE(callback_tx->push(big_frame()));
  // The write has begun (the peer's small buffer is full) and cannot finish.
  ASSERT_TRUE(stuck->wait_until([&] { return stuck->unread() > 1024; }, 30s));
  // The stop runs on its own thread so that its duration can be bounded. It works on a copy of the
  // handle, which leaves the member to this thread.
  auto stopped = std::async(std::launch::async, [h = *handle] { block_on(h.stop()); });
  // 30 s is far below the write time-out of 3600 s, so a stop that returns in time cannot have
  // waited for that deadline.
  const bool ended = stopped.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the stop waited behind the write";
  stuck.reset();  // lets a stuck write fail, so that the test itself ends
  stopped.wait();
  // The link is already stopped; with the handle emptied, TearDown does not stop it a second time.
  handle.reset();
  EXPECT_EQ(bridge->count("stop: main gateway websocket disconnected"), 1u);
  // The stop cuts the write short, and that must not be logged as a failed send, which is kept for
  // real errors and time-outs.
  EXPECT_EQ(log.text().find("❌ Failed to send gateway websocket message"), std::string::npos)
      << "a stop is no send failure: " << log.text();
}

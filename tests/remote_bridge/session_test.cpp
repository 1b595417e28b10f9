// init_client, cleanup_client and get_connection_status with a scripted local gateway and a fake
// backend: what runs after each, overlapping calls, a port held by another program.
#include <arpa/inet.h>

#include <regex>
#include <thread>

#include "core/url.hpp"
#include "remote_bridge/fixture.hpp"
#include "support/loopback_exchange.hpp"

using namespace kestrimon;
using namespace kestrimon::testing;
using async::block_on;

namespace {

// Nothing listens there: a server binds it (as ours does, reusing addresses in TIME_WAIT).
bool port_is_free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// `authorization`: the whole header line, or empty for none.
int post_callback(uint16_t port, const std::string& authorization) {
  const std::string body = R"({"account_id":"a","messages":[{"type":"text","to":"u","text":"hi"}]})";
  const std::string raw = "POST /callback HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\n" + (authorization.empty() ? "" : authorization + "\r\n") +
                          "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string out = loopback_exchange(port, raw);
  return out.starts_with("HTTP/1.1 ") ? std::stoi(out.substr(9, 3)) : 0;
}

class SessionTest : public BridgeFixture {
 protected:
  rb::InitParams params(uint64_t user = 7) {
    return {user, 9, kBackendToken, backend->gateway_url()};
  }
  Result<json> init(uint64_t user = 7) { return block_on(rb::init_client(params(user), state, ws, app)); }
  Result<json> cleanup() { return block_on(rb::cleanup_client(state, ws)); }
  std::string status() { return rb::get_connection_status(state)->value("status", ""); }
  uint16_t port() const { return state.settings.callback_port; }

  // Sends a remote command and answers the callback header its prompt tells the agent to use
  // (empty when it tells none). `n`: how many chats were sent before, plus one.
  std::string authorization_told_to_agent(size_t n) {
    EXPECT_TRUE(backend->send(json{{"type", "wx_command"}, {"command", "回个消息"}, {"message_id", n}}));
    if (!backend->wait_until([&] { return chat_sends().size() >= n; })) return "missing chat";
    const std::string prompt = chat_sends()[n - 1]["message"];
    EXPECT_TRUE(prompt.starts_with("回个消息")) << prompt;
    static const std::regex header("Authorization: Bearer [0-9a-f]{64}");
    std::smatch m;
    return std::regex_search(prompt, m, header) ? m.str() : std::string();
  }

  void TearDown() override {
    (void)cleanup();
    BridgeFixture::TearDown();
  }
};

}  // namespace

TEST(InitParams, ReaderAcceptsObjectOrArrayAndNamesTheBadMember) {
  auto ok = rb::read_init_params(json::parse(R"({"user_id":7,"device_id":9,"token":"t","gateway_url":"wss://g/gateway","x":1})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (rb::InitParams{7, 9, "t", "wss://g/gateway"}));
  EXPECT_EQ(*rb::read_init_params(json::parse(R"([7,9,"t","wss://g/gateway"])")), *ok);
  struct Case {
    const char* value;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"user_id":7,"device_id":9,"gateway_url":"u"})", "missing field `token`"},
           {R"({"user_id":-1,"device_id":9,"token":"t","gateway_url":"u"})", "user_id: invalid value: integer `-1`, expected u64"},
           {R"({"user_id":1.5,"device_id":9,"token":"t","gateway_url":"u"})", "user_id: invalid type: floating point `1.5`, expected u64"},
           {R"({"user_id":7,"device_id":"9","token":"t","gateway_url":"u"})", "device_id: invalid type: string, expected u64"},
           {R"({"user_id":7,"device_id":9,"token":5,"gateway_url":"u"})", "token: invalid type: integer `5`, expected a string"},
           {R"([7,9,"t"])", "invalid length 3, expected struct InitParams with 4 elements"},
           {R"(null)", "invalid type: null, expected struct InitParams"}}) {
    auto r = rb::read_init_params(json::parse(c.value));
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error(), c.error) << c.value;
  }
}

TEST_F(SessionTest, InitStartsLinkAndServerAndCleanupStopsEverything) {
  ScopedLogCapture log;
  EXPECT_EQ(status(), "disconnected");
  auto r = init();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json(port()));
  EXPECT_EQ(rb::get_connection_status(state)->dump(), R"({"message":"Client is initialized","status":"connected"})");
  ASSERT_TRUE(backend->wait_until([&] { return backend->open_connections() == 1; }));

  // Only a callback with the secret that the agent was told is taken; it reaches the page and,
  // wrapped, the backend.
  EXPECT_EQ(post_callback(port(), ""), 403);
  const std::string authorization = authorization_told_to_agent(1);
  ASSERT_FALSE(authorization.empty());
  EXPECT_NE(chat_sends()[0]["message"].get<std::string>().find("http://127.0.0.1:" + std::to_string(port()) + "/callback"),
            std::string::npos);
  ASSERT_EQ(post_callback(port(), authorization), 200);
  ASSERT_TRUE(app->wait_for("openclaw-response", 1));
  auto wrapped = backend->wait_for_type("openclaw_response");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ((*wrapped)["payload"]["text"], "hi");

  ASSERT_EQ(*cleanup(), json(nullptr));
  EXPECT_EQ(status(), "disconnected");
  EXPECT_EQ(gc::current_ws_client(ws), nullptr);
  EXPECT_TRUE(port_is_free(port())) << "cleanup answers once the port is free";
  EXPECT_TRUE(backend->wait_until([&] { return backend->open_connections() == 0; }));
  std::this_thread::sleep_for(state.settings.reconnect_delay * 2);
  EXPECT_EQ(backend->connections(), 1);

  const std::string text = log.text();
  EXPECT_NE(text.find("[init_client] OpenClaw is ready"), std::string::npos);
  EXPECT_NE(text.find("[init_client] Starting callback server on port " + std::to_string(port())), std::string::npos);
  EXPECT_NE(text.find("🟢 Callback server listening on http://127.0.0.1:" + std::to_string(port())), std::string::npos);
  EXPECT_NE(text.find("[cleanup] Client resources released"), std::string::npos);
  EXPECT_EQ(text.find(kBackendToken), std::string::npos);
  EXPECT_EQ(text.find(url::percent_encode(kBackendToken)), std::string::npos);
  EXPECT_EQ(text.find(authorization.substr(22)), std::string::npos) << "the secret is not logged";
}

TEST_F(SessionTest, TwoInitsAtOnceMakeOneLinkAndOneServer) {
  ScopedLogCapture log;
  Result<json> a = fail(""), b = fail("");
  std::thread t1([&] { a = init(); });
  std::thread t2([&] { b = init(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, json(port()));
  EXPECT_EQ(*b, json(port()));
  ASSERT_TRUE(backend->wait_until([&] { return backend->connections() >= 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(backend->connections(), 1);
  const std::string text = log.text();
  EXPECT_NE(text.find("[init_client] Already initialized, skipping..."), std::string::npos);
  size_t servers = 0;
  for (size_t at = 0; (at = text.find("🟢 Callback server listening", at)) != std::string::npos; ++at) ++servers;
  EXPECT_EQ(servers, 1u);
}

TEST_F(SessionTest, InitCleanupInitLeavesExactlyOneNewLinkAndServer) {
  ScopedLogCapture log;
  ASSERT_TRUE(init());
  ASSERT_TRUE(backend->wait_until([&] { return backend->open_connections() == 1; }));
  const std::string first = authorization_told_to_agent(1);
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(finish_chat(1, "ok"));
  ASSERT_TRUE(cleanup());
  EXPECT_TRUE(backend->wait_until([&] { return backend->open_connections() == 0; }));
  EXPECT_TRUE(port_is_free(port()));
  auto again = init();
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(backend->wait_until([&] { return backend->connections() == 2 && backend->open_connections() == 1; }));
  std::this_thread::sleep_for(state.settings.reconnect_delay * 2);
  EXPECT_EQ(backend->connections(), 2);
  EXPECT_EQ(backend->open_connections(), 1);
  const std::string second = authorization_told_to_agent(2);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first) << "each session has its own secret";
  EXPECT_EQ(post_callback(port(), first), 403);
  EXPECT_EQ(post_callback(port(), second), 200);
  EXPECT_TRUE(backend->wait_for_type("openclaw_response")) << "the new server feeds the new link";
  const std::string text = log.text();
  size_t starts = 0;
  for (size_t at = 0; (at = text.find("[init_client] Starting callback server on port", at)) != std::string::npos; ++at) ++starts;
  EXPECT_EQ(starts, 2u);
}

TEST_F(SessionTest, ASlowHandshakeRacingCleanupLeavesNothingRunning) {
  backend->set_handshake_delay(600ms);
  ASSERT_TRUE(init());
  ASSERT_TRUE(cleanup());  // while the link's upgrade is still held by the backend
  std::this_thread::sleep_for(600ms + state.settings.reconnect_delay * 2);
  EXPECT_EQ(backend->open_connections(), 0) << "an upgrade completed after the stop is closed at once";
  EXPECT_LE(backend->connections(), 1);
  EXPECT_TRUE(port_is_free(port()));
  EXPECT_EQ(status(), "disconnected");
}

TEST_F(SessionTest, AnotherUserReplacesTheRunningSession) {
  ASSERT_TRUE(init(7));
  ASSERT_TRUE(backend->wait_until([&] { return backend->open_connections() == 1; }));
  ASSERT_TRUE(init(8));
  ASSERT_TRUE(backend->wait_until([&] { return backend->connections() == 2 && backend->open_connections() == 1; }));
  EXPECT_NE(backend->targets()[1].find("user_id=8&"), std::string::npos);
  const std::string authorization = authorization_told_to_agent(1);
  ASSERT_FALSE(authorization.empty());
  EXPECT_EQ(post_callback(port(), authorization), 200);
}

TEST_F(SessionTest, GatewayNotUpFailsAndLeavesNothing) {
  state.settings.gateway_port = free_port();
  auto r = init();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OpenClaw 未就绪，请先等待启动完成");
  EXPECT_EQ(status(), "disconnected");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(backend->connections(), 0);
  EXPECT_TRUE(port_is_free(port()));
  // Once the gateway answers, the same call goes through.
  state.settings.gateway_port = gw->port();
  EXPECT_TRUE(init());
}

TEST_F(SessionTest, AForeignListenerOnTheCallbackPortIsReported) {
  ScopedLogCapture log;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto r = init();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json(port()));
  EXPECT_NE(log.text().find("[init_client] Failed to start callback server: Failed to bind callback server to 127.0.0.1:" +
                            std::to_string(port()) + ": Address already in use"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(backend->wait_until([&] { return backend->open_connections() == 1; })) << "the link runs anyway";
  EXPECT_EQ(authorization_told_to_agent(1), "") << "the agent is not told to post to a program that is not ours";
  ASSERT_TRUE(cleanup());
  ::close(fd);
}

TEST_F(SessionTest, CleanupWithoutSessionStillShutsTheGatewayClientDown) {
  ScopedLogCapture log;
  ASSERT_TRUE(block_on(gc::ensure_gateway_connected(ws)));
  EXPECT_EQ(*cleanup(), json(nullptr));
  EXPECT_EQ(gc::current_ws_client(ws), nullptr);
  EXPECT_NE(log.text().find("🔌 OpenClaw WebSocket disconnected"), std::string::npos);
  EXPECT_NE(log.text().find("[cleanup] Client resources released"), std::string::npos);
}

TEST_F(SessionTest, ARemoteCommandStillWaitingAtLogoutFailsWithoutReply) {
  ScopedLogCapture log;
  ASSERT_TRUE(init());
  ASSERT_TRUE(backend->wait_until([&] { return backend->open_connections() == 1; }));
  ASSERT_TRUE(backend->send(json{{"type", "wx_command"}, {"command", "慢"}, {"message_id", 5}}));
  ASSERT_TRUE(backend->wait_until([&] { return chat_sends().size() == 1; }));
  ASSERT_TRUE(cleanup());
  ASSERT_TRUE(backend->wait_until([&] {
    return log.text().find("❌ Failed to forward WX command to OpenClaw: OpenClaw WS chat failed: OpenClaw WebSocket disconnected") !=
           std::string::npos;
  })) << log.text();
  EXPECT_TRUE(backend->of_type("wx_reply").empty());
}

#include "core/ws.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace kestrimon;
using namespace kestrimon::async;

TEST(WebSocket, ClientAndServerExchangeTextPingAndClose) {
  auto server = ws::Server::listen(0);
  ASSERT_TRUE(server) << server.error();
  auto srv = *server;
  block_on([srv]() -> Task<void> {
    auto client = co_await ws::Connection::connect("ws://127.0.0.1:" + std::to_string(srv->port()) + "/x?y=1");
    EXPECT_TRUE(client) << client.error();
    auto peer = co_await srv->accept();
    EXPECT_TRUE(peer);
    EXPECT_TRUE(co_await (*client)->send_text("héllo"));
    auto got = co_await peer->next(Clock::now() + 5s);
    EXPECT_TRUE(got && got->kind == ws::Item::Kind::Text && got->data == "héllo");
    // A deadline with nothing to read gives nothing and loses nothing after it.
    EXPECT_FALSE(co_await (*client)->next(Clock::now() + 20ms));
    EXPECT_TRUE(co_await peer->send_text("back"));
    got = co_await (*client)->next(Clock::now() + 5s);
    EXPECT_TRUE(got && got->data == "back");
    EXPECT_TRUE(co_await (*client)->send_ping());
    got = co_await peer->next(Clock::now() + 5s);
    EXPECT_TRUE(got && got->kind == ws::Item::Kind::Ping);
    EXPECT_TRUE(co_await peer->send_close());
    got = co_await (*client)->next(Clock::now() + 5s);
    EXPECT_TRUE(got && got->kind == ws::Item::Kind::Pong);  // the answer to our ping
    got = co_await (*client)->next(Clock::now() + 5s);
    EXPECT_TRUE(got && got->kind == ws::Item::Kind::Close);
    got = co_await (*client)->next(Clock::now() + 5s);
    EXPECT_TRUE(got && got->kind == ws::Item::Kind::End);
  }());
  srv->close();
}

TEST(WebSocket, AbruptCloseEndsTheOtherSideAndRefusedConnectFails) {
  auto srv = *ws::Server::listen(0);
  block_on([srv]() -> Task<void> {
    auto client = co_await ws::Connection::connect("ws://127.0.0.1:" + std::to_string(srv->port()));
    EXPECT_TRUE(client);
    auto peer = co_await srv->accept();
    peer->close();
    auto got = co_await (*client)->next(Clock::now() + 5s);
    EXPECT_TRUE(got && (got->kind == ws::Item::Kind::Error || got->kind == ws::Item::Kind::End));
  }());
  const uint16_t port = srv->port();
  srv->close();  // takes effect on the server's own strand, a moment later
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    refused = !block_on(ws::Connection::connect("ws://127.0.0.1:" + std::to_string(port)));
    if (!refused) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(refused) << "a closed server still accepts";
  EXPECT_FALSE(block_on(ws::Connection::connect("http://127.0.0.1:1")));
}

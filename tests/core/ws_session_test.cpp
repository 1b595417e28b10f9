#include "core/ws_session.hpp"

#include <gtest/gtest.h>

using namespace kestrimon;
using namespace kestrimon::async;
using std::chrono::milliseconds;

TEST(Backoff, PausesByTheFailuresSinceAConnectionStood) {
  const std::vector<milliseconds> steps = {1000ms, 2000ms, 5000ms, 10000ms, 30000ms};
  struct Case {
    uint32_t failures;
    int stepped_ms;   // by the steps above
    int doubling_ms;  // from 1 s up to 30 s
  };
  for (const Case c : std::vector<Case>{{0, 0, 0},
                                        {1, 1000, 1000},
                                        {2, 2000, 2000},
                                        {3, 5000, 4000},
                                        {5, 30000, 16000},
                                        {6, 30000, 30000},
                                        {7, 30000, 30000},
                                        {4000000000u, 30000, 30000}}) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(ws::stepped_pause(steps, c.failures), milliseconds(c.stepped_ms));
    EXPECT_EQ(ws::doubling_pause(1000ms, 30000ms, c.failures), milliseconds(c.doubling_ms));
  }
  EXPECT_EQ(ws::stepped_pause({}, 3), 0ms) << "no steps: no pause";
  EXPECT_EQ(ws::doubling_pause(60000ms, 200ms, 1), 200ms) << "a first pause above the cap is capped";
}

namespace {

struct Pair {
  std::shared_ptr<ws::Server> server;
  std::shared_ptr<ws::Connection> client;
  std::shared_ptr<ws::Connection> peer;
};

Task<Pair> open_pair() {
  Pair p;
  p.server = *ws::Server::listen(0);
  auto client = co_await ws::Connection::connect("ws://127.0.0.1:" + std::to_string(p.server->port()));
  EXPECT_TRUE(client) << client.error();
  p.client = *client;
  p.peer = co_await p.server->accept();
  co_return p;
}

// The items the peer reads until `count` texts came or nothing more arrives.
Task<std::vector<ws::Item>> read_until_texts(ws::Connection& peer, size_t count) {
  std::vector<ws::Item> items;
  size_t texts = 0;
  while (texts < count) {
    auto item = co_await peer.next(Clock::now() + 5s);
    if (!item) break;
    if (item->kind == ws::Item::Kind::Text) ++texts;
    bool last =
        item->kind == ws::Item::Kind::Close || item->kind == ws::Item::Kind::End || item->kind == ws::Item::Kind::Error;
    items.push_back(std::move(*item));
    if (last) break;
  }
  co_return items;
}

}  // namespace

TEST(WsWriter, WritesInOrderPingsAtOnceAndWhileTheQueueIsBusyAndClosesTheSocketAtItsEnd) {
  block_on([]() -> Task<void> {
    auto p = co_await open_pair();
    auto queue = make_queue<ws::Outgoing>();
    // A ping is due at every turn: the frames and the pings take turns at random.
    auto writer = ws::Writer::start(p.client, queue, 0ms);
    auto first = co_await p.peer->next(Clock::now() + 5s);
    EXPECT_TRUE(first && first->kind == ws::Item::Kind::Ping) << "a ping goes out at once";
    for (int i = 0; i < 200; ++i) queue->push(ws::Outgoing{std::to_string(i)});
    auto items = co_await read_until_texts(*p.peer, 200);
    std::vector<std::string> texts;
    int pings = 0;
    for (auto& item : items) {
      if (item.kind == ws::Item::Kind::Text) texts.push_back(item.data);
      if (item.kind == ws::Item::Kind::Ping) ++pings;
    }
    EXPECT_EQ(texts.size(), 200u);
    for (int i = 0; i < 200 && i < static_cast<int>(texts.size()); ++i) EXPECT_EQ(texts[i], std::to_string(i));
    EXPECT_GE(pings, 2) << "a busy queue does not hold the pings back";

    queue->close();
    co_await writer->join();
    EXPECT_FALSE(writer->close_sent());
    // The socket is closed with the writer, so the session's reader ends too.
    auto rest = co_await read_until_texts(*p.peer, 1);
    EXPECT_FALSE(rest.empty());
    if (!rest.empty()) {
      EXPECT_NE(rest.back().kind, ws::Item::Kind::Text);
    }
    p.server->close();
  }());
}

TEST(WsWriter, OurCloseFrameIsTheLastFrameWritten) {
  block_on([]() -> Task<void> {
    auto p = co_await open_pair();
    auto queue = make_queue<ws::Outgoing>();
    queue->push(ws::Outgoing{"last words"});
    queue->push(ws::Outgoing{.text = {}, .close = true});
    queue->push(ws::Outgoing{"never sent"});
    auto writer = ws::Writer::start(p.client, queue, 60s);
    co_await writer->join();
    EXPECT_TRUE(writer->close_sent());
    auto items = co_await read_until_texts(*p.peer, 2);
    std::vector<std::string> texts;
    for (auto& item : items)
      if (item.kind == ws::Item::Kind::Text) texts.push_back(item.data);
    EXPECT_EQ(texts, std::vector<std::string>{"last words"});
    EXPECT_TRUE(!items.empty() && items.back().kind == ws::Item::Kind::Close);
    p.server->close();
  }());
}

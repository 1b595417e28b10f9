// The small HTTP server: whatever a handler does, the server goes on, nothing reaches the panic
// hook and the connection is closed.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>

#include "core/async.hpp"
#include "core/http_server.hpp"
#include "support/loopback_exchange.hpp"

using namespace kestrimon;

namespace {

// The declared length matches the two bytes of the body, so the server has no reason to wait for
// more.
std::string post(const std::string& path) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
}

}  // namespace

TEST(HttpServer, AThrowingHandlerAnswers500AndTheServerGoesOn) {
  auto panics = std::make_shared<std::atomic<int>>(0);
  // Counts calls of the panic hook and keeps the old hook for the end. The counter is shared, so
  // the hook owns its part of it.
  auto previous = async::exchange_panic_handler([panics](const std::string&) { ++*panics; });
  http_server::Handlers handlers;
  // Returning no response lets the request go on to on_body, which is how the second and third
  // paths get there.
  handlers.on_head = [](const http_server::Head& head) -> std::optional<http_server::Response> {
    if (head.target == "/head-throws") throw std::runtime_error("boom");
    return std::nullopt;
  };
  handlers.on_body = [](const http_server::Head& head, http_server::Body) -> http_server::Response {
    if (head.target == "/body-throws") throw std::bad_alloc();
    return {200, {}, "fine"};
  };
  // Port 0 lets the system choose a free one, so the real number is asked for afterwards.
  auto server = http_server::Server::listen("127.0.0.1", 0, std::move(handlers), http_server::Limits{});
  ASSERT_TRUE(server) << server.error();
  const uint16_t port = (*server)->port();

  struct Case {
    const char* path;
    const char* status_line;
  };
  // The good request comes last on purpose: it shows that the same server still answers after both
  // kinds of exception.
  for (const Case& c : std::vector<Case>{{"/head-throws", "HTTP/1.1 500"}, {"/body-throws", "HTTP/1.1 500"}, {"/ok", "HTTP/1.1 200"}}) {
    const std::string answer = kestrimon::testing::loopback_exchange(port, post(c.path), false, 10);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.path << ": " << answer;
  }
  EXPECT_EQ(*panics, 0);
  // The server is stopped before the old hook returns, so its shutdown still runs under the
  // counting one.
  async::block_on((*server)->stop());
  async::set_panic_handler(previous);
}

// The small HTTP server: whatever a handler does, the server goes on, nothing reaches the panic
// hook and the connection is closed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <stdexcept>

#include "core/async.hpp"
#include "core/http_server.hpp"

using namespace kestrimon;

namespace {

// Sends `raw` and reads until the server closes the connection.
std::string round_trip(uint16_t port, const std::string& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  (void)!::write(fd, raw.data(), raw.size());
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string post(const std::string& path) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
}

}  // namespace

TEST(HttpServer, AThrowingHandlerAnswers500AndTheServerGoesOn) {
  auto panics = std::make_shared<std::atomic<int>>(0);
  auto previous = async::exchange_panic_handler([panics](const std::string&) { ++*panics; });
  http_server::Handlers handlers;
  handlers.on_head = [](const http_server::Head& head) -> std::optional<http_server::Response> {
    if (head.target == "/head-throws") throw std::runtime_error("boom");
    return std::nullopt;
  };
  handlers.on_body = [](const http_server::Head& head, http_server::Body) -> http_server::Response {
    if (head.target == "/body-throws") throw std::bad_alloc();
    return {200, {}, "fine"};
  };
  auto server = http_server::Server::listen("127.0.0.1", 0, std::move(handlers), http_server::Limits{});
  ASSERT_TRUE(server) << server.error();
  const uint16_t port = (*server)->port();

  struct Case {
    const char* path;
    const char* status_line;
  };
  for (const Case& c : std::vector<Case>{{"/head-throws", "HTTP/1.1 500"}, {"/body-throws", "HTTP/1.1 500"}, {"/ok", "HTTP/1.1 200"}}) {
    const std::string answer = round_trip(port, post(c.path));
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.path << ": " << answer;
  }
  EXPECT_EQ(*panics, 0);
  async::block_on((*server)->stop());
  async::set_panic_handler(previous);
}

// Whose is the far end of a connection to the gateway port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/async.hpp"
#include "fixture.hpp"
#include "gateway_process/internal.hpp"

namespace kestrimon::gateway_process {
namespace {

using testing::eventually;

// A connection of ours to `port` on 127.0.0.1, closed at the end of scope.
struct Connection {
  int fd = -1;
  uint16_t local_port = 0;
  explicit Connection(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot connect");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    local_port = ntohs(a.sin_port);
  }
  ~Connection() { ::close(fd); }
};

using ListenerTest = testing::GatewayProcessTest;

// A far end that nobody we can see holds passes neither way: while another program listens it is
// that program's (named, to be reported), once nobody listens the connection has simply ended.
TEST_F(ListenerTest, AFarEndThatNobodyHoldsIsRefused) {
  auto verdict = [&](uint16_t local_port) { return async::block_on(verify_gateway_peer(openclaw, local_port)); };
  std::optional<Connection> ours;
  std::string named;
  {
    // It accepts and closes each connection at once: the far end has no holder left.
    testing::ForeignListener foreign(port());
    ours.emplace(port());
    named = foreign_listener_text(port(), {foreign.pid()});
    ASSERT_TRUE(eventually([&] { return platform::connection_peer_pids(ours->local_port, port())->empty(); }));
    const PeerVerdict taken = verdict(ours->local_port);
    EXPECT_EQ(taken.status, fail(named));
    EXPECT_TRUE(taken.foreign);
  }
  const PeerVerdict ended = verdict(ours->local_port);
  EXPECT_FALSE(ended.status);
  EXPECT_FALSE(ended.foreign) << "nobody to name: " << ended.status.error();
}

}  // namespace
}  // namespace kestrimon::gateway_process

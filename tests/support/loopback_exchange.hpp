#pragma once
// One exchange with a server on 127.0.0.1 over a plain socket, for tests that need the raw bytes
// of a request or an answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace kestrimon::testing {

// Sends `raw`, half-closes when asked, and reads until the server closes the connection or
// `wait_seconds` pass without a byte. Empty when nothing could connect.
inline std::string loopback_exchange(uint16_t port, const std::string& raw, bool half_close = false,
                                     long wait_seconds = 5) {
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
  if (half_close) ::shutdown(fd, SHUT_WR);
  timeval tv{wait_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace kestrimon::testing

/*
 * Moves the calling process into a new network namespace and brings up its loopback interface,
 * which starts down there. When either step fails, ok stays false and reason holds the system's
 * error text.
 */
#include "support/private_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrimon::testing {

PrivateNetwork enter_private_network() {
  PrivateNetwork net;
  if (::unshare(CLONE_NEWNET) != 0) {
    net.reason = std::string("cannot create a network namespace: ") + std::strerror(errno);
    return net;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (up) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  // Saved before close, which may overwrite errno and so the reason reported below.
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!up) {
    net.reason = std::string("cannot bring up the loopback interface: ") + std::strerror(err);
    return net;
  }
  net.ok = true;
  return net;
}

}  // namespace kestrimon::testing

// One program per folder: an exclusive lock on a file in the folder, and a unix socket beside it
// (mode 0600, peers of our own user only) through which a later launch asks the holder to present
// its window. The later launch only opens the lock file and connects: it writes, removes and
// signals nothing of the first.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "platform/posix/proc.hpp"

namespace kestrimon::platform {
namespace {

using proc::close_fd;

constexpr std::string_view kAsk = "present\n";
constexpr std::string_view kDone = "ok\n";
constexpr int kPeerTimeoutMs = 500;

std::string errno_text(int err) { return std::strerror(err); }

// The address of the socket file. A long folder path is reached through our own descriptor of
// the folder, so the address stays within the size of sun_path.
bool socket_address(int dir_fd, const fs::path& folder, const std::string& file, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string path = (folder / file).string();
  if (path.size() >= sizeof addr.sun_path) path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + file;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Asks the holder to present its window; true when it said it did.
bool ask_holder(int dir_fd, const fs::path& folder, const std::string& socket_file) {
  sockaddr_un addr{};
  if (!socket_address(dir_fd, folder, socket_file, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
      (errno == EINPROGRESS || errno == EAGAIN)) {
    if (wait_ready(fd, POLLOUT, deadline) && ::send(fd, kAsk.data(), kAsk.size(), MSG_NOSIGNAL) ==
                                                 static_cast<ssize_t>(kAsk.size())) {
      std::string reply;
      char buf[16];
      while (reply.size() < kDone.size() && wait_ready(fd, POLLIN, deadline)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
      }
      ok = reply.starts_with(kDone);
    }
  }
  close_fd(fd);
  return ok;
}

class PosixInstanceLock final : public InstanceLock {
 public:
  PosixInstanceLock(int lock_fd, int dir_fd, int listen_fd, std::function<void()> on_present)
      : lock_fd_(lock_fd), dir_fd_(dir_fd), listen_fd_(listen_fd) {
    if (listen_fd_ >= 0) thread_ = std::thread([this, f = std::move(on_present)] { serve(f); });
  }

  ~PosixInstanceLock() override {
    // Ends the accept of the listener thread.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close_fd(listen_fd_);
    close_fd(dir_fd_);
    close_fd(lock_fd_);  // releases the lock
  }

 private:
  void serve(const std::function<void()>& on_present) {
    for (;;) {
      int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      ucred peer{};
      socklen_t len = sizeof peer;
      const bool ours = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
      if (ours) {
        timeval tv{0, kPeerTimeoutMs * 1000};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string ask;
        char buf[32];
        while (ask.size() < kAsk.size()) {
          const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
          if (n <= 0) break;
          ask.append(buf, static_cast<size_t>(n));
        }
        if (ask.starts_with(kAsk)) {
          if (on_present) on_present();
          (void)::send(conn, kDone.data(), kDone.size(), MSG_NOSIGNAL);
        }
      }
      ::close(conn);
    }
  }

  int lock_fd_;
  int dir_fd_;
  int listen_fd_;
  std::thread thread_;
};

}  // namespace

Result<InstanceClaim> claim_instance(const fs::path& folder, std::string_view name, std::function<void()> on_present) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return fail("cannot create " + folder.string() + ": " + ec.message());
    ::chmod(folder.c_str(), 0700);
  }
  const std::string lock_file = std::string(name) + ".lock";
  const std::string socket_file = std::string(name) + ".sock";

  int dir_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail("cannot open " + folder.string() + ": " + errno_text(errno));
  int lock_fd = ::openat(dir_fd, lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    const int err = errno;
    close_fd(dir_fd);
    return fail("cannot open " + (folder / lock_file).string() + ": " + errno_text(err));
  }
  int rc;
  while ((rc = ::flock(lock_fd, LOCK_EX | LOCK_NB)) < 0 && errno == EINTR) {
  }
  if (rc < 0) {
    const int err = errno;
    close_fd(lock_fd);
    if (err != EWOULDBLOCK) {
      close_fd(dir_fd);
      return fail("cannot lock " + (folder / lock_file).string() + ": " + errno_text(err));
    }
    InstanceClaim claim;
    claim.presented = ask_holder(dir_fd, folder, socket_file);
    close_fd(dir_fd);
    return claim;
  }

  // Ours. A socket file left by a holder that died is replaced; only the lock holder does that.
  int listen_fd = -1;
  sockaddr_un addr{};
  if (socket_address(dir_fd, folder, socket_file, addr)) {
    (void)::unlinkat(dir_fd, socket_file.c_str(), 0);
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Peers are also checked for our user id, so the moment before the chmod opens nothing.
    const bool bound = listen_fd >= 0 && ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (!bound || ::fchmodat(dir_fd, socket_file.c_str(), 0600, 0) != 0 || ::listen(listen_fd, 4) != 0)
      close_fd(listen_fd);  // the lock still keeps a second program out; it only cannot present us
  }
  InstanceClaim claim;
  claim.lock = std::make_unique<PosixInstanceLock>(lock_fd, dir_fd, listen_fd, std::move(on_present));
  return claim;
}

}  // namespace kestrimon::platform

/*
 * Plays the backend at two levels. FakeBackend runs on the async runtime: an accept loop starts
 * one serving coroutine per connection, these record what arrives in a shared State, and test
 * threads read copies of it or wait for changes. SilentServer works on raw sockets with its own
 * poll thread, because it must control when bytes are read and when they are left in the kernel.
 * In both, test threads see results through locked or atomic state, and stopping goes through
 * closing the listener or setting a flag.
 */
#include "support/fake_backend.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "core/async.hpp"
#include "core/base64.hpp"
#include "core/json_file.hpp"

namespace kestrimon::testing {

using async::Task;

// Shared by the test's object and the coroutines, which hold it by shared_ptr and so may finish
// after the FakeBackend is gone. `connections` only grows, while `open` shrinks again as
// connections end.
struct FakeBackend::State {
  std::shared_ptr<ws::Server> server;
  mutable std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<ws::Connection>> open;
  std::vector<std::string> targets;
  std::vector<json> received;
  int connections = 0;
  int pings = 0;
  std::atomic<bool> stopped{false};

  void changed() { cv.notify_all(); }
  // Returns an owning pointer, so the connection stays usable after the lock is released, even if
  // its coroutine removes it from `open` meanwhile.
  std::shared_ptr<ws::Connection> newest() const {
    std::lock_guard lock(m);
    return open.empty() ? nullptr : open.back();
  }
};

namespace {

Task<void> serve(std::shared_ptr<FakeBackend::State> st, std::shared_ptr<ws::Connection> conn) {
  for (;;) {
    auto item = co_await conn->next();
    if (!item) continue;
    // Taken after the await, so the coroutine is not suspended while holding the mutex.
    std::lock_guard lock(st->m);
    if (item->kind == ws::Item::Kind::Text) {
      auto v = files::parse_json(item->data);
      st->received.push_back(v ? *v : json(item->data));
    } else if (item->kind == ws::Item::Kind::Ping) {
      ++st->pings;
    } else if (item->kind == ws::Item::Kind::Close || item->kind == ws::Item::Kind::Error ||
               item->kind == ws::Item::Kind::End) {
      std::erase(st->open, conn);
      st->changed();
      break;
    }
    st->changed();
  }
  conn->close();
}

Task<void> accept_loop(std::shared_ptr<FakeBackend::State> st) {
  for (;;) {
    auto conn = co_await st->server->accept();
    if (!conn) break;
    {
      std::lock_guard lock(st->m);
      // stop() sets the flag before it copies `open` under this lock. A connection is therefore
      // either in that copy or meets the flag here, and is closed in both cases.
      if (st->stopped) {
        conn->close();
        continue;
      }
      ++st->connections;
      st->targets.push_back(conn->request_target());
      st->open.push_back(conn);
      st->changed();
    }
    async::spawn(serve(st, conn));
  }
}

}  // namespace

std::shared_ptr<FakeBackend> FakeBackend::start() {
  auto fb = std::shared_ptr<FakeBackend>(new FakeBackend());
  fb->state_ = std::make_shared<State>();
  // Port 0 lets the system choose a free port; port() reports which one.
  auto server = ws::Server::listen(0);
  if (!server) throw std::runtime_error(server.error());
  fb->state_->server = *server;
  async::spawn(accept_loop(fb->state_));
  return fb;
}

FakeBackend::~FakeBackend() { stop(); }

uint16_t FakeBackend::port() const { return state_->server->port(); }
std::string FakeBackend::gateway_url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/gateway"; }
void FakeBackend::set_handshake_delay(std::chrono::milliseconds delay) { state_->server->set_handshake_delay(delay); }

int FakeBackend::connections() const {
  std::lock_guard lock(state_->m);
  return state_->connections;
}
int FakeBackend::open_connections() const {
  std::lock_guard lock(state_->m);
  return static_cast<int>(state_->open.size());
}
std::vector<std::string> FakeBackend::targets() const {
  std::lock_guard lock(state_->m);
  return state_->targets;
}
std::vector<json> FakeBackend::received() const {
  std::lock_guard lock(state_->m);
  return state_->received;
}
std::vector<json> FakeBackend::of_type(const std::string& type) const {
  std::vector<json> out;
  // A frame that was not JSON is stored as a string, on which value() would throw, so the object
  // check has to come first.
  for (auto& f : received())
    if (f.is_object() && f.value("type", "") == type) out.push_back(f);
  return out;
}
int FakeBackend::pings() const {
  std::lock_guard lock(state_->m);
  return state_->pings;
}

bool FakeBackend::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(state_->m);
  while (true) {
    // `pred` may call accessors that take the same mutex, so it runs with the lock released.
    lock.unlock();
    const bool ok = pred();
    lock.lock();
    if (ok) return true;
    // A change made between the check and this wait would go unnoticed, so the wait is cut into
    // slices of at most 20 ms. A slice that runs out before the deadline just leads to another
    // check.
    if (state_->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return pred();
    }
  }
}

std::optional<json> FakeBackend::wait_for_type(const std::string& type, std::chrono::milliseconds timeout) {
  // Filled by the predicate as a side effect, so it stays empty when the wait times out.
  std::optional<json> found;
  wait_until(
      [&] {
        auto all = of_type(type);
        if (all.empty()) return false;
        found = all.front();
        return true;
      },
      timeout);
  return found;
}

bool FakeBackend::send(const json& message) { return send_raw(dump_compact(message)); }

bool FakeBackend::send_raw(const std::string& text) {
  auto conn = state_->newest();
  if (!conn) return false;
  return static_cast<bool>(async::block_on(conn->send_text(text)));
}

void FakeBackend::close_connection() {
  if (auto conn = state_->newest()) (void)async::block_on(conn->send_close());
}

void FakeBackend::drop_connection() {
  if (auto conn = state_->newest()) conn->close();
}

void FakeBackend::stop() {
  // The exchange lets one call do the work; the destructor calls stop() again after an explicit
  // one.
  if (state_->stopped.exchange(true)) return;
  state_->server->close();
  std::vector<std::shared_ptr<ws::Connection>> open;
  {
    std::lock_guard lock(state_->m);
    // Copied so that the closing below runs without the lock, which the serving coroutines need to
    // remove their entries.
    open = state_->open;
  }
  for (auto& c : open) c->close();
}

// --- SilentServer ---

SilentServer::SilentServer(bool upgrade, bool read_after_upgrade) : upgrade_(upgrade), read_after_upgrade_(read_after_upgrade) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!read_after_upgrade_) {
    int small = 4096;  // set before listening: accepted sockets inherit it, and no autotuning follows
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  // The address was bound with port 0, so the port the system picked has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last: run() uses the socket and the two mode flags without a lock, so they must be in
  // place by now.
  thread_ = std::thread([this] { run(); });
}

SilentServer::~SilentServer() {
  stop_ = true;
  // run() notices the flag within one 20 ms poll. The listener is closed after the join because
  // the loop still polls it.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

// Plain polling is enough here, as the counters are atomic and nothing signals a change.
bool SilentServer::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

void SilentServer::run() {
  struct Peer {
    std::string request;
    bool answered = false;
  };
  std::map<int, Peer> peers;
  while (!stop_) {
    // Entry 0 is the listener, and the peers follow from index 1.
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    long unread = 0;
    for (auto& [fd, p] : peers) {
      // A peer that is no longer read asks for no events, yet poll still reports its hang-up or
      // error. Asking for POLLIN would make poll return at once for as long as bytes lie unread.
      const bool reading = read_after_upgrade_ || !p.answered;
      fds.push_back({fd, static_cast<short>(reading ? POLLIN : 0), 0});
      int queued = 0;
      if (!reading && ::ioctl(fd, FIONREAD, &queued) == 0) unread += queued;
    }
    // Summed afresh in each pass and published once, so readers do not see a partial sum: 3000 and
    // 1000 queued bytes give 4000.
    unread_ = unread;
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Not in `fds` yet, so it is first served in the next pass. Accepting before the closes
        // below keeps a reused descriptor number from being mistaken for an old entry.
        peers[fd] = {};
        ++accepted_;
        ++open_;
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int fd = fds[i].fd;
      if (!read_after_upgrade_ && peers[fd].answered) {
        if (!(fds[i].revents & (POLLHUP | POLLERR))) continue;
        ::close(fd);  // gone: nothing more to hold
        peers.erase(fd);
        --open_;
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        peers.erase(fd);
        --open_;
        continue;
      }
      auto& p = peers[fd];
      if (!upgrade_ || p.answered) continue;  // read and never answer
      // The request may come in pieces, so it is gathered until the blank line that ends the
      // headers.
      p.request.append(buf, static_cast<size_t>(n));
      if (p.request.find("\r\n\r\n") == std::string::npos) continue;
      std::string key;
      const std::string lower_name = "sec-websocket-key:";
      // Header names ignore case, but the key does not. The lowercase copy serves for finding the
      // position, and the value is cut from the original at the same offset: "Sec-WebSocket-Key:
      // aB==" yields "aB==".
      std::string lower = p.request;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto at = lower.find(lower_name); at != std::string::npos) {
        auto start = at + lower_name.size();
        auto end = p.request.find("\r\n", start);
        key = p.request.substr(start, end - start);
        while (!key.empty() && key.front() == ' ') key.erase(key.begin());
        while (!key.empty() && key.back() == ' ') key.pop_back();
      }
      // The WebSocket standard derives the accept value from the key plus this fixed text: SHA-1,
      // then base64 of the raw digest. A client refuses the upgrade if it does not match.
      const std::string source = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char digest[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(source.data()), source.size(), digest);
      const std::string accept = base64::encode(std::vector<uint8_t>(digest, digest + SHA_DIGEST_LENGTH));
      const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
      (void)!::write(fd, answer.data(), answer.size());
      p.answered = true;
    }
  }
  for (auto& [fd, p] : peers) ::close(fd);
}

}  // namespace kestrimon::testing

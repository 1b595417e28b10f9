/*
 * Gives HTTP client tests a real local server with scripted answers. The constructor opens a
 * listening socket and starts one thread, which takes connections one after another, notes the
 * requested path and sends the answer registered for it, or a 404. Tests register answers and read
 * the noted paths from their own thread, so one mutex guards both containers. Large bodies are
 * produced while sending, which lets a test ask for a huge download without holding it in memory.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: fixed answers by path, one request per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestrimon::testing {

class FakeHttpServer {
 public:
  struct Answer {
    // Needed by set(), where indexing the map first creates an empty answer and then assigns to
    // it.
    Answer() = default;
    Answer(int status_, std::string body_, std::string content_type_ = "application/octet-stream")
        : status(status_), body(std::move(body_)), content_type(std::move(content_type_)) {}
    // `n` zero bytes, with or without a Content-Length.
    static Answer zeros_of(uint64_t n, bool announce) {
      Answer a(200, "");
      a.zeros = n;
      a.announce_length = announce;
      return a;
    }
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
    std::vector<std::pair<std::string, std::string>> headers;  // more header lines
    uint64_t zeros = 0;           // zero bytes sent after `body`, generated as they go out
    bool announce_length = true;  // false: no Content-Length, the body ends when the connection does
  };

  FakeHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, so tests running side by side do not collide;
    // getsockname below reads back the choice.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since the thread uses the socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHttpServer() {
    // Set before the socket is shut down: the shutdown wakes the blocked accept, and its failure
    // must then read as the end and not as an error to retry.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread uses the members, so it must finish before they are destroyed.
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(m_);
    routes_[path] = std::move(answer);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::string req;
      char buf[4096];
      // A request may arrive in pieces, so reading goes on to the blank line that ends the
      // headers. A request body is not waited for.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string line = req.substr(0, req.find("\r\n"));
      auto sp1 = line.find(' ');
      auto sp2 = line.find(' ', sp1 + 1);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from 4 give "/a". A
      // query string stays part of the path.
      std::string path = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
      Answer a{404, "not found", "text/plain"};
      {
        // The answer is copied under the lock and sent after it is released, so a slow client does
        // not block the test's calls.
        std::lock_guard lock(m_);
        requests_.push_back(path);
        if (auto it = routes_.find(path); it != routes_.end()) a = it->second;
      }
      std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: " + a.content_type + "\r\n";
      if (a.announce_length) head += "Content-Length: " + std::to_string(a.body.size() + a.zeros) + "\r\n";
      for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
      head += "Connection: close\r\n\r\n";
      bool open = send_all(c, head + a.body);
      const std::string zeros(64 * 1024, '\0');
      // With 150000 zeros this sends 65536, 65536 and 18928 bytes, and it stops early once the
      // client is gone.
      for (uint64_t left = a.zeros; open && left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        open = send_all(c, std::string_view(zeros).substr(0, n));
        left -= n;
      }
      ::close(c);
    }
  }

  // False once the client has gone (a client that stops reading must not end the test).
  static bool send_all(int c, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE would end
      // the whole test process. A send may also take only part of the data, hence the loop.
      ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::map<std::string, Answer> routes_;
  std::vector<std::string> requests_;
};

}  // namespace kestrimon::testing

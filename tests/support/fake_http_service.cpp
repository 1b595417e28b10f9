/*
 * Answers HTTP requests on loopback: one thread accepts connections and hands each to its own
 * worker, which reads a single request, records it, picks an answer by path, sends it and closes.
 * Test calls and workers share the answer tables, the request log and the stop flag under one
 * mutex. Delays wait on a condition variable, so destruction cuts them short. Shutdown joins the
 * acceptor before the workers, because the acceptor is what adds workers.
 */
#include "support/fake_http_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace kestrimon::testing {
namespace {

// A status outside the table still gives a well-formed status line, such as "HTTP/1.1 429 Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// One send may take only part of the data, so the loop resumes at `done`. MSG_NOSIGNAL makes a
// client that hung up a false return instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  // The unsigned char cast matters: tolower is undefined for negative values other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

FakeHttpService::FakeHttpService() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 64);
  // The address was bound with port 0, so the kernel chose a free port; it is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

FakeHttpService::~FakeHttpService() {
  {
    // Setting the flag under the mutex keeps a worker in pause() from missing the wake-up between
    // its check and its sleep.
    std::lock_guard lock(m_);
    stop_ = true;
  }
  stopped_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  acceptor_.join();
  // The threads are moved out so that the joins run without the mutex, which workers still need in
  // order to finish.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(m_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void FakeHttpService::set(const std::string& path, Answer answer) {
  std::lock_guard lock(m_);
  standing_[path] = std::move(answer);
}

void FakeHttpService::queue(const std::string& path, Answer answer) {
  std::lock_guard lock(m_);
  queued_[path].push_back(std::move(answer));
}

std::vector<FakeHttpService::Seen> FakeHttpService::requests() const {
  std::lock_guard lock(m_);
  return seen_;
}

FakeHttpService::Answer FakeHttpService::json_answer(const std::string& body, int status) {
  Answer a;
  a.status = status;
  a.body = body;
  return a;
}

FakeHttpService::Answer FakeHttpService::html_page(int status, const std::string& title) {
  Answer a;
  a.status = status;
  a.content_type = "text/html; charset=utf-8";
  a.body = "<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1></body></html>";
  return a;
}

FakeHttpService::Answer FakeHttpService::redirect(int status, const std::string& location) {
  Answer a;
  a.status = status;
  a.content_type = "text/html";
  a.body = "<a href=\"" + location + "\">moved</a>";
  a.headers.emplace_back("Location", location);
  return a;
}

// True after the full delay, false as soon as stop_ is set. A zero delay returns at once but still
// reports a stop.
bool FakeHttpService::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(m_);
  return !stopped_.wait_for(lock, d, [this] { return stop_; });
}

void FakeHttpService::serve() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(m_);
    if (stop_) {
      if (c >= 0) ::close(c);
      return;
    }
    if (c < 0) continue;
    workers_.emplace_back([this, c] { handle(c); });
  }
}

void FakeHttpService::handle(int fd) {
  std::string req;
  char buf[4096];
  size_t head_end;
  // The head may arrive in pieces. Bytes read past the blank line are the start of the body and
  // are kept.
  while ((head_end = req.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    req.append(buf, static_cast<size_t>(n));
  }
  Seen seen;
  const std::string line = req.substr(0, req.find("\r\n"));
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  seen.method = line.substr(0, sp1);
  // For "GET /a?b=1 HTTP/1.1", sp1 is 3 and sp2 is 10, so the target is the 6 characters "/a?b=1",
  // the path "/a" and the query "b=1".
  seen.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto q = seen.target.find('?');
  seen.path = seen.target.substr(0, q);
  seen.query = q == std::string::npos ? "" : seen.target.substr(q + 1);
  size_t pos = req.find("\r\n") + 2;
  // The last header ends at head_end, so pos then becomes head_end + 2 and the loop stops.
  while (pos < head_end) {
    const size_t eol = req.find("\r\n", pos);
    const std::string h = req.substr(pos, eol - pos);
    const auto colon = h.find(':');
    if (colon != std::string::npos) {
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Lower-case names let the content-length lookup below work whatever the client's spelling;
      // a repeated header keeps its last value.
      seen.headers[lower(h.substr(0, colon))] = value;
    }
    pos = eol + 2;
  }
  seen.body = req.substr(head_end + 4);
  const auto cl = seen.headers.find("content-length");
  const size_t want = cl == seen.headers.end() ? 0 : std::strtoul(cl->second.c_str(), nullptr, 10);
  while (seen.body.size() < want) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.body.append(buf, static_cast<size_t>(n));
  }

  Answer a{404, "text/plain", "not found", {}, {}, {}};
  {
    std::lock_guard lock(m_);
    // Recorded before the answer goes out, so a client that has its answer will find its request
    // in requests().
    seen_.push_back(seen);
    // Queued answers are used up first, in order. A drained queue stays in the map, hence the
    // empty check; a standing answer is copied so it can serve again.
    if (auto qd = queued_.find(seen.path); qd != queued_.end() && !qd->second.empty()) {
      a = std::move(qd->second.front());
      qd->second.pop_front();
    } else if (auto st = standing_.find(seen.path); st != standing_.end()) {
      a = st->second;
    }
  }
  if (pause(a.head_delay)) {
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
    head += "Content-Type: " + a.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (send_all(fd, head) && pause(a.body_delay)) send_all(fd, a.body);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace kestrimon::testing

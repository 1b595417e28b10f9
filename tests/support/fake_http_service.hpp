#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 standing in for outside services (the WeChat iLink
// bot service, Feishu's open API): answers by path, queued or standing, delayed heads, bodies
// held back after the head, HTML error pages and redirects. One thread per connection, so a
// held answer never blocks the next request.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrimon::testing {

class FakeHttpService {
 public:
  struct Answer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds head_delay{0};  // before anything is sent
    std::chrono::milliseconds body_delay{0};  // after the head (with its Content-Length), before the body
  };
  struct Seen {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::string query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  FakeHttpService();
  ~FakeHttpService();
  FakeHttpService(const FakeHttpService&) = delete;
  FakeHttpService& operator=(const FakeHttpService&) = delete;

  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The answer for every request to `path` (no query) once the queued ones are used up.
  void set(const std::string& path, Answer answer);
  // One answer for the next request to `path`.
  void queue(const std::string& path, Answer answer);
  std::vector<Seen> requests() const;

  static Answer json_answer(const std::string& body, int status = 200);
  static Answer html_page(int status, const std::string& title);
  static Answer redirect(int status, const std::string& location);

 private:
  void serve();
  void handle(int fd);
  bool pause(std::chrono::milliseconds d);  // false when the server stops meanwhile

  int fd_ = -1;
  uint16_t port_ = 0;
  bool stop_ = false;
  mutable std::mutex m_;
  std::condition_variable stopped_;
  std::map<std::string, Answer> standing_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::vector<Seen> seen_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// The iLink bot service's two calls.
class FakeIlinkService : public FakeHttpService {
 public:
  static constexpr const char* kQrPath = "/ilink/bot/get_bot_qrcode";
  static constexpr const char* kStatusPath = "/ilink/bot/get_qrcode_status";
  void answer_qrcode(Answer a) { set(kQrPath, std::move(a)); }
  void answer_status(Answer a) { set(kStatusPath, std::move(a)); }
};

// Feishu's tenant-token call.
class FakeFeishuService : public FakeHttpService {
 public:
  static constexpr const char* kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";
  void answer_token(Answer a) { set(kTokenPath, std::move(a)); }
};

}  // namespace kestrimon::testing

#pragma once
// A small HTTP/1.1 server, as a facade over Boost.Beast so that only http_server.cpp
// instantiates Beast's HTTP templates. The owner decides every answer: once from the request
// head (before any of the body is read) and once with the body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"

namespace kestrimon::http_server {

struct Head {
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // the request target, e.g. "/callback?x=1"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order

  // The value of the first header of that name (lower case), if any.
  std::optional<std::string> header(std::string_view name) const;
  size_t count(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What became of the request body.
struct Body {
  enum class Kind { Read, TooLarge, Failed };
  Kind kind = Kind::Read;
  std::string data;   // the whole body when read
  std::string error;  // the reader's error when it failed
};

// What one server allows. A connection that has not sent a whole request head within
// `idle_timeout` (or a whole body within that time after its head) is closed; once
// `max_connections` are open, a new one takes the place of the one that has waited longest for a
// request head, or is closed at once when every open one is busy.
struct Limits {
  size_t body_limit = 2 * 1024 * 1024;  // longer bodies are not read
  size_t max_connections = 32;
  std::chrono::milliseconds idle_timeout{10000};
};

struct Handlers {
  // An answer here ends the exchange before the body is read (the connection is then closed).
  std::function<std::optional<Response>(const Head&)> on_head;
  std::function<Response(const Head&, Body)> on_body;
};

class Server {
 public:
  virtual ~Server() = default;

  // Binds `address`:`port` (an IPv4 or IPv6 address; port 0 picks a free one) and starts serving.
  // The bind error is the system's text. A handler that throws answers 500 and ends its
  // connection; nothing a peer sends ends the server.
  static Result<std::shared_ptr<Server>> listen(const std::string& address, uint16_t port, Handlers handlers,
                                                Limits limits);

  virtual uint16_t port() const = 0;
  // Closes the listener and every open connection; resumes once all of them have ended.
  virtual async::Task<void> stop() = 0;
  // Resumes when serving has ended: nothing after stop(), or the error that ended it.
  virtual async::Task<Status> finished() = 0;
};

}  // namespace kestrimon::http_server

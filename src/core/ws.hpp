#pragma once
// WebSocket connections (client and a small loopback server for tests), as a facade over
// Boost.Beast so that only ws.cpp instantiates Beast's WebSocket templates.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/result.hpp"

namespace kestrimon::ws {

struct Item {
  enum class Kind { Text, Binary, Ping, Pong, Close, Error, End };
  Kind kind;
  std::string data;  // the text, or the error's description
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Opens ws:// or wss:// (TLS verified). `timeout` bounds the whole open (name lookup, TCP, TLS
  // and the upgrade); zero: no bound of its own.
  static async::Task<Result<std::shared_ptr<Connection>>> connect(std::string url,
                                                                  std::chrono::milliseconds timeout = {});

  // The next item read from the socket, or nothing when the deadline passes first. After the
  // stream has ended every call returns Kind::End. One reader at a time.
  virtual async::Task<std::optional<Item>> next(std::optional<async::Clock::time_point> deadline = std::nullopt) = 0;

  // Bounds every later write (text, ping, close): one that has not gone out within `timeout`
  // closes the socket and fails with "write timed out". Zero (the default): no bound.
  virtual void set_write_timeout(std::chrono::milliseconds timeout) = 0;

  virtual async::Task<Status> send_text(std::string text) = 0;
  virtual async::Task<Status> send_ping() = 0;
  // Sends a close frame without status code or reason.
  virtual async::Task<Status> send_close() = 0;
  // Closes the socket at once; pending reads end with an error item.
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // The socket's own port (0 once it could not be read).
  virtual uint16_t local_port() const = 0;
  // On the server side: the target of the upgrade request (path and query); else empty.
  virtual std::string request_target() const { return {}; }
};

// Who may hear what a connection is to carry (a secret): asked before the connection is opened,
// and again once it is open with its local port, since another program may have taken the far end
// in between. A refusal leaves the connection unused. An unset member checks nothing.
struct PeerCheck {
  std::function<async::Task<Status>()> before_open;
  std::function<async::Task<Status>(uint16_t local_port)> once_open;

  async::Task<Status> may_open() const;
  async::Task<Status> may_use(const Connection& conn) const;
};

class Server {
 public:
  virtual ~Server() = default;
  // Listens on 127.0.0.1; port 0 picks a free one.
  static Result<std::shared_ptr<Server>> listen(uint16_t port = 0);
  virtual uint16_t port() const = 0;
  // Holds each upgrade this long before answering it (for tests of slow handshakes).
  virtual void set_handshake_delay(std::chrono::milliseconds delay) = 0;
  // The next accepted WebSocket connection (after its handshake), or nothing once closed.
  virtual async::Task<std::shared_ptr<Connection>> accept() = 0;
  virtual void close() = 0;
};

}  // namespace kestrimon::ws

#pragma once
// Stand-ins for the maker's backend gateway on 127.0.0.1.
//
// FakeBackend: a scriptable WebSocket end of the backend link. It records every upgrade (its
// target, with the query), every text frame and ping it receives, pushes frames to the newest
// connection, closes or drops it on demand, and can hold each upgrade for a while.
//
// SilentServer: a TCP listener that never answers the upgrade, or answers it and then never
// sends anything again (no pongs), and may stop reading as well: for deadlines and dead links.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/ws.hpp"

namespace kestrimon::testing {

class FakeBackend {
 public:
  static std::shared_ptr<FakeBackend> start();
  ~FakeBackend();

  uint16_t port() const;
  // "ws://127.0.0.1:<port>/gateway", the form of the page's base address.
  std::string gateway_url() const;
  // Holds every later upgrade this long before answering it.
  void set_handshake_delay(std::chrono::milliseconds delay);

  int connections() const;        // upgrades completed
  int open_connections() const;   // of those, still open
  std::vector<std::string> targets() const;  // the target of each upgrade, in order
  std::vector<json> received() const;        // text frames in order; a frame that is not JSON is kept as a string
  std::vector<json> of_type(const std::string& type) const;
  int pings() const;

  // Waits until `pred` holds (checked on every change), up to `timeout`.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The first received frame with that "type" (waiting for it).
  std::optional<json> wait_for_type(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // To the newest open connection; false when there is none or the write fails.
  bool send(const json& message);
  bool send_raw(const std::string& text);
  void close_connection();  // a close frame
  void drop_connection();   // the socket closed without a close frame
  void stop();              // no more connections; the open ones dropped

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class SilentServer {
 public:
  // `upgrade`: answer the WebSocket upgrade, then stay silent; else never answer at all.
  // `read_after_upgrade` false: nothing is read after the upgrade, and the receive buffer is
  // small, so the client's writes soon stop going out.
  explicit SilentServer(bool upgrade, bool read_after_upgrade = true);
  ~SilentServer();
  uint16_t port() const { return port_; }
  std::string gateway_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/gateway"; }
  int accepted() const { return accepted_; }
  int open() const { return open_; }  // accepted and not yet closed by the client
  long unread() const { return unread_; }  // bytes that arrived and were not read, over all connections
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void run();
  bool upgrade_;
  bool read_after_upgrade_;
  int listen_fd_ = -1;
  std::atomic<long> unread_{0};
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kestrimon::testing

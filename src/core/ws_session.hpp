#pragma once
// What every long-lived WebSocket connection of the program shares: the socket's one writer with
// its keep-alive pings, and the pause before each new attempt.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/async.hpp"
#include "core/ws.hpp"

namespace kestrimon::ws {

// One frame for a session's writer.
struct Outgoing {
  std::string text;
  bool close = false;  // our close frame (no status code or reason) in place of the text
};
using OutgoingQueue = async::QueuePtr<Outgoing>;

// The socket's only writer while a session stands: the queued frames in their order, and a ping
// at once and then every ping interval (either may go first when both are due). It ends at the
// first failed write, after our close frame's handshake, or once the queue is closed and empty,
// and closes the socket then, so that the session's reader ends too.
class Writer {
 public:
  static std::shared_ptr<Writer> start(std::shared_ptr<Connection> conn, OutgoingQueue queue,
                                       std::chrono::milliseconds ping_interval);

  // Whether our close frame was taken: a read that fails after it is the end we asked for.
  bool close_sent() const { return close_sent_; }
  // Until the writer has ended.
  async::Task<void> join() const { co_await ended_.wait(); }

 private:
  static async::Task<void> run(std::shared_ptr<Writer> self, std::shared_ptr<Connection> conn, OutgoingQueue queue,
                               std::chrono::milliseconds ping_interval);
  std::atomic<bool> close_sent_{false};
  mutable async::Latch ended_;
};

// The pause before the next attempt after `failures` failed ones since a connection last stood
// (none: no pause). Read where the pause is taken, so that a changed setting counts at once.
// The steps in order, the last one repeated:
std::chrono::milliseconds stepped_pause(std::span<const std::chrono::milliseconds> steps, uint32_t failures);
// `first`, doubled after each further failure up to `most`:
std::chrono::milliseconds doubling_pause(std::chrono::milliseconds first, std::chrono::milliseconds most,
                                         uint32_t failures);

}  // namespace kestrimon::ws

/*
 * Runs the sending side of a session and works out reconnect pauses. Writer::start launches one
 * loop that takes frames from the queue and sends them with pings in between; when the loop ends,
 * it closes the connection and then releases those waiting in join(). The pause functions are
 * plain arithmetic on a failure count and share no state with the writer.
 */
#include "core/ws_session.hpp"

#include <algorithm>
#include <random>

namespace kestrimon::ws {

using async::Clock;
using async::Task;

namespace {

bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1u) != 0;
}

}  // namespace

std::shared_ptr<Writer> Writer::start(std::shared_ptr<Connection> conn, OutgoingQueue queue,
                                      std::chrono::milliseconds ping_interval) {
  auto writer = std::make_shared<Writer>();
  async::spawn(run(writer, std::move(conn), std::move(queue), ping_interval));
  return writer;
}

Task<void> Writer::run(std::shared_ptr<Writer> self, std::shared_ptr<Connection> conn, OutgoingQueue queue,
                       std::chrono::milliseconds ping_interval) {
  auto next_ping = Clock::now();
  for (;;) {
    std::optional<Outgoing> frame;
    // Both due: either may go first, so that a busy queue never starves the pings.
    if (Clock::now() < next_ping || (queue->size() > 0 && coin_flip())) frame = co_await queue->pop_until(next_ping);
    if (frame) {
      if (frame->close) {
        // Set before the send suspends, so a reader that fails meanwhile already sees this end as
        // ours.
        self->close_sent_ = true;
        (void)co_await conn->send_close();
        break;
      }
      if (!co_await conn->send_text(std::move(frame->text))) break;
      continue;
    }
    if (queue->is_closed() && queue->size() == 0) break;
    if (Clock::now() < next_ping) continue;
    if (!co_await conn->send_ping()) break;
    next_ping = Clock::now() + ping_interval;
  }
  conn->close();
  self->ended_.set();
}

std::chrono::milliseconds stepped_pause(std::span<const std::chrono::milliseconds> steps, uint32_t failures) {
  if (failures == 0 || steps.empty()) return std::chrono::milliseconds(0);
  // With steps of 1, 5 and 10 s, failure 1 gives 1 s and failure 7 gives index min(6, 2), so 10 s.
  return steps[std::min<size_t>(failures - 1, steps.size() - 1)];
}

std::chrono::milliseconds doubling_pause(std::chrono::milliseconds first, std::chrono::milliseconds most,
                                         uint32_t failures) {
  if (failures == 0) return std::chrono::milliseconds(0);
  auto pause = first;
  // With 1 s and a limit of 30 s, six failures give 1, 2, 4, 8, 16, 32, cut to 30; more failures
  // double no further.
  for (uint32_t i = 1; i < failures && pause < most; ++i) pause *= 2;
  return std::min(pause, most);
}

}  // namespace kestrimon::ws

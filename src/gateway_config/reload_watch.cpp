/*
 * Counts the gateway's reload lines and wakes the tasks waiting for one. A task either gets its
 * answer at once from the count or is queued, and is then answered by a matching line, by the end
 * of the last followed stream, or by its timeout. One mutex guards the count, the streams and the
 * queue.
 */
#include "gateway_config/reload_watch.hpp"

namespace kestrimon::gateway_config {

// Assigning over a live handle first ends the stream it held; the self check keeps a handle from
// ending its own.
ReloadWatch::Stream& ReloadWatch::Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    release();
    watch_ = std::exchange(o.watch_, nullptr);
  }
  return *this;
}

void ReloadWatch::Stream::release() {
  if (auto* watch = std::exchange(watch_, nullptr)) watch->stream_ended();
}

ReloadWatch::Stream ReloadWatch::follow() {
  std::lock_guard lock(m_);
  ++streams_;
  return Stream(this);
}

bool ReloadWatch::following() const {
  std::lock_guard lock(m_);
  return streams_ > 0;
}

void ReloadWatch::stream_ended() {
  std::vector<Waiter> ended;
  {
    std::lock_guard lock(m_);
    if (--streams_ > 0) return;
    ended.swap(waiters_);
  }
  // Sent after the lock is released, so a woken task can call the watch again without blocking on
  // it.
  for (auto& w : ended) w.sender.send(false);
}

void ReloadWatch::observe(std::string_view line) {
  if (line.find(kReloadAppliedText) == std::string_view::npos) return;
  std::vector<Waiter> reached;
  {
    std::lock_guard lock(m_);
    ++applied_;
    auto keep = waiters_.begin();
    for (auto& w : waiters_) {
      if (w.seen < applied_) reached.push_back(std::move(w));
      else *keep++ = std::move(w);
    }
    waiters_.erase(keep, waiters_.end());
  }
  for (auto& w : reached) w.sender.send(true);
}

uint64_t ReloadWatch::applied() const {
  std::lock_guard lock(m_);
  return applied_;
}

ReloadWatch::Entry ReloadWatch::enter(uint64_t seen) {
  auto channel = async::OneShot<bool>::make();
  std::lock_guard lock(m_);
  // Checked under the same lock that queues the waiter, so no reload slips in between. With `seen`
  // 3 and a count of 4, the answer is true at once, even if no stream is left.
  if (applied_ > seen) return {true, {}};
  if (streams_ == 0) return {false, {}};
  waiters_.push_back({seen, std::move(channel.first)});
  return {std::nullopt, std::move(channel.second)};
}

async::Task<bool> ReloadWatch::wait_past(uint64_t seen, async::Clock::duration timeout) {
  Entry entry = enter(seen);
  if (entry.answer) co_return *entry.answer;
  const auto outcome = co_await entry.receiver.wait(timeout);
  if (outcome.status != async::WaitStatus::Value) co_return false;
  co_return outcome.value.value_or(false);
}

ReloadWatch& gateway_reload_watch() {
  static ReloadWatch watch;
  return watch;
}

}  // namespace kestrimon::gateway_config

/*
 * Trims the heap after a pause in traffic: traffic() stamps the time and arms a timer if none is
 * pending, and on_timer compares the stamp with the clock, then trims or arms again.
 */
#include "host/free_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrimon::host {

void trim_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

struct FreeMemory::State {
  Hooks hooks;
  std::chrono::milliseconds quiet;
  Clock::time_point last{};
  bool armed = false;  // a timer is pending
};

namespace {

using State = FreeMemory::State;

void arm(const std::shared_ptr<State>& state, std::chrono::milliseconds delay);

void on_timer(const std::shared_ptr<State>& state) {
  // With a quiet time of 5000 ms and traffic at 0 and 3000 ms, the timer fires at 5000, finds 2000
  // ms idle and waits 3000 more. Rounding the rest up keeps that wait from ending a fraction of a
  // millisecond early.
  const auto idle = state->hooks.now() - state->last;
  if (idle >= state->quiet) {
    // Cleared so that the next traffic() sets a new timer.
    state->armed = false;
    state->hooks.trim();
    return;
  }
  // Traffic came since the timer was set: wait for the rest of the quiet time after it.
  arm(state, std::chrono::ceil<std::chrono::milliseconds>(state->quiet - idle));
}

void arm(const std::shared_ptr<State>& state, std::chrono::milliseconds delay) {
  state->armed = true;
  std::weak_ptr<State> weak = state;
  state->hooks.after(delay, [weak] {
    if (auto s = weak.lock()) on_timer(s);
  });
}

}  // namespace

FreeMemory::FreeMemory(Hooks hooks, std::chrono::milliseconds quiet)
    : state_(std::make_shared<State>(State{std::move(hooks), quiet})) {}

FreeMemory::~FreeMemory() = default;

void FreeMemory::traffic() {
  state_->last = state_->hooks.now();
  if (!state_->armed) arm(state_, state_->quiet);
}

}  // namespace kestrimon::host

#include "host/free_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace kestrimon::host {
namespace {

using std::chrono::milliseconds;
using Clock = FreeMemory::Clock;

// A loop with a clock of its own: timers run when the test moves the clock past them.
struct FakeLoop {
  Clock::time_point start{};
  Clock::time_point now = start;
  struct Timer {
    Clock::time_point due;
    std::function<void()> fire;
  };
  std::vector<Timer> timers;
  size_t most_pending = 0;
  std::vector<long> trims;  // ms since start

  FreeMemory::Hooks hooks() {
    return {.now = [this] { return now; },
            .after =
                [this](milliseconds delay, std::function<void()> fire) {
                  timers.push_back({now + delay, std::move(fire)});
                  most_pending = std::max(most_pending, timers.size());
                },
            .trim = [this] { trims.push_back(at()); }};
  }
  long at() const { return std::chrono::duration_cast<milliseconds>(now - start).count(); }

  // Moves the clock to `ms` after the start, running each timer due by then at its own time.
  void run_until(long ms) {
    const auto end = start + milliseconds(ms);
    for (;;) {
      auto next = std::min_element(timers.begin(), timers.end(), [](auto& a, auto& b) { return a.due < b.due; });
      if (next == timers.end() || next->due > end) break;
      now = next->due;
      auto fire = std::move(next->fire);
      timers.erase(next);
      fire();
    }
    now = end;
  }
};

TEST(FreeMemory, TrimsOnceAfterTheQuietTimeFollowingTheLastTraffic) {
  struct Case {
    const char* name;
    std::vector<long> traffic;  // ms since start
    std::vector<long> trims;
  };
  const Case cases[] = {
      {"no traffic, no trim", {}, {}},
      {"one message", {0}, {5000}},
      {"a burst waits for its last message", {0, 1000, 2000, 3000}, {8000}},
      {"traffic just before the timer", {0, 4999}, {9999}},
      {"traffic after a trim trims again", {0, 6000, 6500}, {5000, 11500}},
      {"a burst long after the start", {20000, 20001, 24000}, {29000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLoop loop;
    FreeMemory free_memory(loop.hooks());
    for (long t : c.traffic) {
      loop.run_until(t);
      free_memory.traffic();
    }
    // Long idle afterwards: nothing more than the trims above, and no timer left that keeps firing.
    loop.run_until(120000);
    EXPECT_EQ(loop.trims, c.trims);
    EXPECT_TRUE(loop.timers.empty());
  }
}

TEST(FreeMemory, SteadyTrafficKeepsOneTimerPending) {
  FakeLoop loop;
  FreeMemory free_memory(loop.hooks(), milliseconds(5000));
  for (long t = 0; t < 30000; t += 7) {  // a long streamed reply: an event every 7 ms for 30 s
    loop.run_until(t);
    free_memory.traffic();
  }
  loop.run_until(120000);
  EXPECT_EQ(loop.most_pending, 1u);
  EXPECT_EQ(loop.trims, (std::vector<long>{29995 + 5000}));
}

TEST(FreeMemory, ATimerThatOutlivesItDoesNothing) {
  FakeLoop loop;
  {
    FreeMemory free_memory(loop.hooks());
    free_memory.traffic();
  }
  loop.run_until(10000);
  EXPECT_TRUE(loop.trims.empty());
  EXPECT_TRUE(loop.timers.empty());
}

}  // namespace
}  // namespace kestrimon::host

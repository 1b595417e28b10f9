// The watch of the gateway's reload lines that a model change waits on.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "core/async.hpp"
#include "gateway_config/reload_watch.hpp"

namespace kestrimon::gateway_config::test {
namespace {

using namespace std::chrono_literals;

// The gateway's own line for an applied reload, as it reaches the program's output reader.
const char* kApplied =
    "2026-12-17T20:36:03.625+00:00 [reload] config hot reload applied (models.providers.fake.apiKey)";

// A wait far longer than any test: only the line or the end of the output can end it.
constexpr auto kLongWait = std::chrono::minutes(3);

// Runs a wait on a thread of its own; the answer, or nothing when it has not ended after a minute.
class Waiting {
 public:
  Waiting(ReloadWatch& watch, uint64_t seen)
      : result_(std::async(std::launch::async,
                           [&watch, seen] { return async::block_on(watch.wait_past(seen, kLongWait)); })) {
    // Let the wait register before the test goes on (it answers the same either way).
    std::this_thread::sleep_for(100ms);
  }
  std::optional<bool> answer() {
    if (result_.wait_for(60s) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  bool ended_yet() { return result_.wait_for(0s) == std::future_status::ready; }

 private:
  std::future<bool> result_;
};

}  // namespace

TEST(ReloadWatch, CountsOnlyTheLinesOfAnAppliedReload) {
  struct Case {
    const char* line;
    bool counts;
  };
  const Case cases[] = {
      {kApplied, true},
      {"config hot reload applied (plugins.entries.openclaw-weixin)", true},
      {"[reload] config change detected; evaluating reload (models.providers.fake.apiKey)", false},
      {"[reload] config change applied (dynamic reads: agents.defaults.compaction)", false},
      {"[reload] config reload skipped (invalid config): models.providers", false},
      {"[reload] config hot reload", false},
      {"", false},
  };
  ReloadWatch watch;
  uint64_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    watch.observe(c.line);
    if (c.counts) ++expected;
    EXPECT_EQ(watch.applied(), expected);
  }
}

TEST(ReloadWatch, AWaitEndsOnTheNextReloadLine) {
  ReloadWatch watch;
  auto stream = watch.follow();
  watch.observe(kApplied);
  const uint64_t seen = watch.applied();
  Waiting waiting(watch, seen);
  watch.observe("[reload] config change detected; evaluating reload (models.providers.fake.apiKey)");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(waiting.ended_yet()) << "another line ended the wait";
  watch.observe(kApplied);
  EXPECT_EQ(waiting.answer(), std::optional<bool>(true));
}

TEST(ReloadWatch, AReloadBetweenTheCountAndTheWaitEndsTheWaitAtOnce) {
  // The count is read before the file is written; the gateway may report the reload before the
  // wait has begun.
  ReloadWatch watch;
  auto stream = watch.follow();
  const uint64_t seen = watch.applied();
  watch.observe(kApplied);
  EXPECT_TRUE(async::block_on(watch.wait_past(seen, kLongWait)));
  // A reload from before the count does not end a later wait.
  EXPECT_FALSE(async::block_on(watch.wait_past(watch.applied(), 50ms)));
}

TEST(ReloadWatch, AWaitEndsAtItsDeadlineAndLeavesTheWatchWorking) {
  ReloadWatch watch;
  auto stream = watch.follow();
  const uint64_t seen = watch.applied();
  EXPECT_FALSE(async::block_on(watch.wait_past(seen, 50ms)));
  // The timed-out wait is gone; the next line still counts and ends the next wait.
  Waiting waiting(watch, seen);
  watch.observe(kApplied);
  EXPECT_EQ(waiting.answer(), std::optional<bool>(true));
  EXPECT_EQ(watch.applied(), seen + 1);
}

TEST(ReloadWatch, WithoutGatewayOutputThereIsNothingToWaitFor) {
  ReloadWatch watch;
  EXPECT_FALSE(watch.following());
  EXPECT_FALSE(async::block_on(watch.wait_past(watch.applied(), kLongWait)));

  // Both output streams of a gateway: the wait goes on while one is open and ends with the last.
  std::optional<ReloadWatch::Stream> out(watch.follow());
  std::optional<ReloadWatch::Stream> err(watch.follow());
  EXPECT_TRUE(watch.following());
  Waiting waiting(watch, watch.applied());
  out.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(waiting.ended_yet()) << "the wait ended while the gateway still had output open";
  err.reset();
  EXPECT_EQ(waiting.answer(), std::optional<bool>(false));
  EXPECT_FALSE(watch.following());

  // A gateway started again is followed anew.
  auto again = watch.follow();
  Waiting next(watch, watch.applied());
  watch.observe(kApplied);
  EXPECT_EQ(next.answer(), std::optional<bool>(true));
}

}  // namespace kestrimon::gateway_config::test

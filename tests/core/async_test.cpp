/*
 * Exercises the coroutine tools under real threads and short deadlines: a queue, a one-shot
 * channel, a mutex, blocking work and the hook for uncaught exceptions. block_on runs a task and
 * returns when it is finished, so a test can use its results at once. spawn lets a task run on its
 * own, so those tests have to wait for a counter or a future before their local variables go away.
 */
#include "core/async.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace kestrimon;
using namespace kestrimon::async;

TEST(Async, QueueKeepsOrderAndValuesOutliveDeadlines) {
  auto q = make_queue<int>();
  // Inside a coroutine the checks are EXPECT, because a failing ASSERT uses a plain return, which
  // a coroutine does not allow.
  block_on([q]() -> Task<void> {
    EXPECT_FALSE(co_await q->pop_for(20ms));  // nothing yet: the deadline wins
    q->push(1);
    q->push(2);
    EXPECT_EQ(co_await q->pop_for(1s), 1);
    EXPECT_EQ(co_await q->pop(), 2);
    // A value pushed after a timed-out wait is still there for the next one.
    EXPECT_FALSE(co_await q->pop_for(5ms));
    q->push(3);
    EXPECT_EQ(co_await q->pop_for(1s), 3);
    q->push(4);
    q->close();
    // Closing refuses new values but keeps the queued ones: 4 still comes out, and only then does
    // pop return empty.
    EXPECT_FALSE(q->push(5));
    EXPECT_EQ(co_await q->pop(), 4);  // queued before close
    EXPECT_FALSE(co_await q->pop());
  }());
}

TEST(Async, QueueLosesNothingWhenPushesRaceDeadlines) {
  auto q = make_queue<int>();
  constexpr int kCount = 2000;
  std::thread producer([q] {
    for (int i = 0; i < kCount; ++i) {
      q->push(i);
      // A pause of 200 microseconds outlasts the consumer's deadline of 100, so the run mixes
      // waits that expire with waits that end in a value.
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int next = 0;
  block_on([&]() -> Task<void> {
    while (next < kCount) {
      // An expired wait leaves next unchanged. A value lost or delivered twice at that moment
      // would show up as a mismatch with the next one.
      auto v = co_await q->pop_for(std::chrono::microseconds(100));
      if (v) {
        EXPECT_EQ(*v, next);
        ++next;
      }
    }
  }());
  producer.join();
  EXPECT_EQ(next, kCount);
}

TEST(Async, OneShotValueClosedAndTimeout) {
  block_on([]() -> Task<void> {
    {
      auto pair = OneShot<int>::make();
      auto& tx = pair.first;
      auto& rx = pair.second;
      EXPECT_TRUE(tx.send(7));
      auto out = co_await rx.wait(1s);
      EXPECT_EQ(out.status, WaitStatus::Value);
      EXPECT_EQ(out.value, 7);
    }
    {
      // Moving the sender into the inner scope destroys it unsent, which the receiver sees as
      // Closed well before its deadline.
      auto [tx, rx] = OneShot<int>::make();
      { auto dropped = std::move(tx); }
      EXPECT_EQ((co_await rx.wait(1s)).status, WaitStatus::Closed);
    }
    {
      auto [tx, rx] = OneShot<int>::make();
      EXPECT_EQ((co_await rx.wait(10ms)).status, WaitStatus::Timeout);
      EXPECT_FALSE(tx.send(1));  // too late: dropped
    }
    {
      auto [tx, rx] = OneShot<std::string>::make();
      std::thread t([s = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        s.send("late but in time");
      });
      auto out = co_await rx.wait(5s);
      t.join();
      EXPECT_EQ(out.value, "late but in time");
    }
  }());
}

TEST(Async, MutexExcludesAcrossSuspensions) {
  AsyncMutex mutex;
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  auto worker = [&]() -> Task<void> {
    for (int i = 0; i < 20; ++i) {
      // The guard lives through the sleep, so the lock has to hold while the task is suspended and
      // others run.
      auto guard = co_await mutex.lock();
      int now = ++inside;
      max_inside = std::max(max_inside.load(), now);
      co_await sleep_for(std::chrono::microseconds(100));
      --inside;
    }
    ++done;
  };
  // The tasks refer to local variables, so the test must not leave before all eight have counted
  // themselves as done.
  for (int i = 0; i < 8; ++i) spawn(worker());
  while (done < 8) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(max_inside, 1);
  // Each worker raises done after its last guard is gone, so the mutex must be free here.
  EXPECT_TRUE(mutex.try_lock());
}

TEST(Async, BlockingWorkAndPanicsReachTheirPlaces) {
  auto tid = block_on([]() -> Task<std::thread::id> {
    co_return co_await run_blocking([] { return std::this_thread::get_id(); });
  }());
  EXPECT_NE(tid, std::this_thread::get_id());

  std::promise<std::string> seen;
  // The hook refers to the local promise, so it is taken out again before the test ends.
  set_panic_handler([&](const std::string& what) { seen.set_value(what); });
  spawn([]() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "boom");
  set_panic_handler(nullptr);
}

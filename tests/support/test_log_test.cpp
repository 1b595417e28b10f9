// Captures come and go while other threads log: the test logger is never replaced under them.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace kestrimon::testing {
namespace {

TEST(TestLog, CapturesComeAndGoWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 4; ++i)
    loggers.emplace_back([&] {
      while (!stop) spdlog::info("background line {}", 42);
    });
  std::string seen;
  for (int i = 0; i < 2000; ++i) {
    ScopedLogCapture capture;
    if (i % 100 == 0) spdlog::info("capture {}", i);
    seen = capture.text();
  }
  stop = true;
  for (auto& t : loggers) t.join();
  EXPECT_GE(thread_count(), 1);
  ScopedLogCapture last;
  spdlog::warn("after the storm");
  EXPECT_NE(last.text().find("[warning] after the storm"), std::string::npos) << last.text();
}

}  // namespace
}  // namespace kestrimon::testing

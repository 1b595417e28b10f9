#pragma once
// The one logger of a test process.
//
// spdlog's logging calls use the default logger through a raw pointer, so replacing it while
// another thread logs frees it under that thread (a crash seen once in a suite whose gateway had
// just started). A test process therefore installs one default logger before any thread exists
// and never replaces it; captures come and go as outputs of that logger.
#include <spdlog/sinks/sink.h>

#include <memory>
#include <sstream>
#include <string>

namespace kestrimon::testing {

// Installs the test logger; every test main calls it first. Aborts with a message when the
// process already runs another thread (the logger would be replaced under it). Idempotent.
void install_test_logger();

// Adds an output to the test logger until the returned guard goes; safe while others log.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(std::shared_ptr<spdlog::sinks::sink> sink);
  ~ScopedLogSink();
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// Number of threads of this process.
int thread_count();

}  // namespace kestrimon::testing

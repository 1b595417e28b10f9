#pragma once
// The program's own outputs (standard output and the log file in the data folder), added to the
// test logger for tests that read what the program really writes.
#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <vector>

#include "app/logger.hpp"
#include "support/test_log.hpp"

namespace kestrimon::testing {

class ScopedProgramLog {
 public:
  ScopedProgramLog() {
    for (auto& sink : app::program_log_sinks()) {
      sink->set_level(spdlog::level::debug);  // the program's own level
      added_.push_back(std::make_unique<ScopedLogSink>(sink));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedLogSink>> added_;
};

}  // namespace kestrimon::testing

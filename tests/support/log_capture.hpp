#pragma once
// Captures what the default logger writes, for the life of the object.
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "support/test_log.hpp"

namespace kestrimon::testing {

class ScopedLogCapture {
 public:
  // `pattern` is spdlog's; the default gives "[time] [test] [level] message".
  explicit ScopedLogCapture(const std::string& pattern = "[%Y-%m-%d %H:%M:%S.%e] [test] [%l] %v")
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)), added_(with_pattern(sink_, pattern)) {}

  std::string text() {
    sink_->flush();
    return out_.str();
  }
  void clear() {
    sink_->flush();
    out_.str("");
  }

 private:
  static std::shared_ptr<spdlog::sinks::sink> with_pattern(std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink,
                                                           const std::string& pattern) {
    sink->set_pattern(pattern);
    return sink;
  }
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  ScopedLogSink added_;
};

}  // namespace kestrimon::testing

#pragma once
// A responder that keeps the one answer a command gives: ok and the answer's JSON text, or the
// rejection's text.
#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "host/host.hpp"

namespace kestrimon::testing {

class RecordingResponder : public host::Responder {
 public:
  void resolve(const json& value) override { done_.set_value({true, value.dump()}); }
  void reject(const std::string& text) override { done_.set_value({false, text}); }
  // The answer, or {false, "<no answer>"} after 20 s.
  std::pair<bool, std::string> wait() {
    auto f = done_.get_future();
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, "<no answer>"};
    return f.get();
  }

 private:
  std::promise<std::pair<bool, std::string>> done_;
};

}  // namespace kestrimon::testing

/*
 * Keeps emitted events in memory under a mutex, so a test thread can read or await what other
 * threads emit.
 */
#pragma once
// An application handle that records the events emitted to the page.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle.hpp"
#include "core/json_file.hpp"

namespace kestrimon::testing {

class FakeApp : public app::AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  bool emit_raw(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(m_);
    events_.push_back({std::string(event), std::move(payload_json)});
    return true;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<Event> named(const std::string& name) const {
    std::vector<Event> out;
    // Works on the copy made by events(), which has already released the lock; taking it here as
    // well would deadlock, since std::mutex is not recursive.
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // `count` is a minimum. The check after the loop catches an event that came during the last
  // sleep.
  bool wait_for(const std::string& name, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (named(name).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return named(name).size() >= count;
  }

 private:
  mutable std::mutex m_;
  std::vector<Event> events_;
};

}  // namespace kestrimon::testing

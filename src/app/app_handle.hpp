#pragma once
// What back-end code may do with the application: emit named events to the page.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kestrimon::app {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Emits a named event whose payload is the given JSON text. Thread-safe; delivery happens on
  // the main thread. Returns false when the event cannot be delivered (callers ignore it).
  virtual bool emit_raw(std::string_view event, std::string payload_json) = 0;

  template <class J>
  bool emit(std::string_view event, const J& payload) {
    return emit_raw(event, dump_compact(payload));
  }
};
using AppHandlePtr = std::shared_ptr<AppHandle>;

// The handle given out while the application lives. Back-end tasks may outlive the window
// (a bootstrap still running at exit): once `detach` has returned, emits are no-ops that answer
// false, and no emit is still inside the application.
class DetachableHandle final : public AppHandle {
 public:
  using EmitFn = std::function<bool(std::string_view event, std::string payload_json)>;
  explicit DetachableHandle(EmitFn emit) : emit_(std::move(emit)) {}
  bool emit_raw(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(m_);
    return emit_ && emit_(event, std::move(payload_json));
  }
  // Waits for an emit in progress, then drops the application's side.
  void detach() {
    std::lock_guard lock(m_);
    emit_ = nullptr;
  }

 private:
  std::mutex m_;
  EmitFn emit_;
};

}  // namespace kestrimon::app

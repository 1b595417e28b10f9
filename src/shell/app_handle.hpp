#pragma once
// What back-end code may do with the application: emit named events to the page.
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kestrimon::shell {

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

}  // namespace kestrimon::shell

#pragma once
// What back-end code may do with the application: emit named events to the page.
#include <memory>
#include <string_view>

#include "core/json.hpp"

namespace kestrimon::shell {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Thread-safe; delivery happens on the main thread. Returns false when the event cannot be
  // delivered (callers ignore it).
  virtual bool emit(std::string_view event, const json& payload) = 0;
};
using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace kestrimon::shell

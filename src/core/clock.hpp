#pragma once
#include <chrono>
#include <cstdint>

namespace kestrimon {

// Milliseconds since 1970-01-01 UTC by the system clock; 0 when the clock stands before it.
inline uint64_t unix_time_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace kestrimon

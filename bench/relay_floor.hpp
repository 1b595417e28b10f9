#pragma once
// The floor for the relay: a bare Boost.Beast WebSocket read loop on its own thread, with nothing
// of the program in between. Beast lives only in relay_floor.cpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestrimon::bench {

class BeastReadLoop {
 public:
  // Connects to ws://127.0.0.1:<port>/ and calls `on_frame` with every text frame, on the loop's
  // thread, until destroyed. Nothing when the connection fails.
  static std::unique_ptr<BeastReadLoop> start(uint16_t port, std::function<void(std::string_view)> on_frame);
  virtual ~BeastReadLoop() = default;
};

}  // namespace kestrimon::bench

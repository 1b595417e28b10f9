#pragma once
// The seam between the backend link and the worker bridge. The link owns at most one bridge,
// tells it when its own connection opens and is lost, and offers it every message it receives.
// The bridge sends to the backend only through the callback it was made with.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/async.hpp"
#include "core/json.hpp"

namespace kestrimon::remote_bridge {

// Puts one `Direct` message on the link's outbound queue; never waits. Answers false when the
// queue is closed (the message comes back to the sender, who decides what to do).
using SendToBackend = std::function<bool(json message)>;

class WorkerBridgeApi {
 public:
  virtual ~WorkerBridgeApi() = default;
  // Set when the link's connection opens; cleared by on_backend_disconnected.
  virtual void set_backend_connected(bool connected) = 0;
  virtual bool backend_connected() const = 0;
  // The link's connection failed or was lost: every worker is suspended with `reason`.
  virtual async::Task<void> on_backend_disconnected(std::string reason) = 0;
  // The link ends: every worker is suspended, the sweep and every node session end and are joined.
  virtual async::Task<void> stop(std::string reason) = 0;
  // Every parsed message the link receives; worker messages are handled, the rest ignored.
  virtual async::Task<void> handle_backend_message(json message) = 0;
};

// Makes the bridge for one link; an error text disables the bridge for that link.
using WorkerBridgeFactory =
    std::function<std::expected<std::shared_ptr<WorkerBridgeApi>, std::string>(SendToBackend send)>;

}  // namespace kestrimon::remote_bridge

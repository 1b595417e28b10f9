#pragma once
// Inside the worker bridge: one worker's record, the wake-up signal, and the pieces of the node
// session (handshake frames, invocation replies, the writer's wait).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/ws.hpp"
#include "core/ws_session.hpp"
#include "worker_bridge/worker_bridge.hpp"

namespace kestrimon::worker_bridge::detail {

inline constexpr const char* kNodeClientId = "node-host";
inline constexpr const char* kNodeMode = "node";
inline constexpr const char* kNodeRole = "node";
inline constexpr const char* kDefaultDisplayName = "Remote Worker";
inline constexpr const char* kDefaultVersion = "belqo-worker-bridge/0.1.0";
inline constexpr const char* kDefaultDeviceFamily = "worker-node";
inline constexpr const char* kIdentityFolder = "worker-node-bridge";
inline constexpr const char* kDisconnectedCode = "GO_GATEWAY_DISCONNECTED";
inline constexpr const char* kDisconnectedMessage = "bridge is not connected to go gateway";
inline constexpr const char* kOfflineCode = "WORKER_OFFLINE";
inline constexpr const char* kOfflineMessage = "worker node is offline or stale";

// Wakes every task waiting at the moment it is raised; keeps nothing for later waiters. A waiter
// names the generation it saw, so a raise between looking and waiting is not missed.
class WakeSignal : public std::enable_shared_from_this<WakeSignal> {
 public:
  uint64_t generation() const;
  void raise();
  // True when raised since `seen`, false when the deadline passed first.
  async::Task<bool> wait(uint64_t seen, std::optional<async::Clock::time_point> deadline = std::nullopt);

 private:
  struct Waiter {
    uint64_t id;
    async::detail::Resumer<bool> resume;
    std::shared_ptr<async::asio::steady_timer> timer;
  };
  void on_deadline(uint64_t id);
  mutable std::mutex m_;
  uint64_t generation_ = 0;
  uint64_t next_id_ = 0;
  std::vector<Waiter> waiters_;
};

// The tasks a bridge must join when it stops.
struct TaskTracker {
  std::mutex m;
  int running = 0;
  std::shared_ptr<WakeSignal> changed = std::make_shared<WakeSignal>();
};

using NodeQueue = ws::OutgoingQueue;

// An invocation relayed to the worker and not answered yet.
struct PendingInvoke {
  json id;
  json node_id;
};

struct WorkerNodeState {
  std::optional<std::string> hello_signature;
  std::optional<json> hello;
  std::optional<async::Clock::time_point> last_seen;  // none: never seen, or suspended since
  uint32_t failures = 0;                              // attempts since a connection last stood
  NodeQueue session_tx;                       // while a node connection stands
  std::shared_ptr<ws::Connection> connection;  // of the current attempt, cut when the bridge stops
  bool offline = true;
  bool connected = false;
  bool session_running = false;
  bool stopped = false;
  std::map<std::string, PendingInvoke> in_flight;  // by the invocation id
  std::vector<PendingInvoke> unanswered;           // from a connection that ended
};

struct WorkerNode {
  uint64_t worker_id = 0;
  std::string local_gateway_url;
  std::filesystem::path identity_path;
  std::weak_ptr<WorkerBridge> bridge;
  std::shared_ptr<WakeSignal> stop_signal;  // the bridge's, for the back-off wait
  std::mutex m;
  WorkerNodeState state;
  std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();
};

// A worker id: a non-negative integer, or a text of decimal digits with an optional leading "+",
// within 64 bits.
std::optional<uint64_t> parse_worker_id(const json& value);

// The description's platform as the gateway knows it: "win32", "darwin" or "linux".
std::string normalize_worker_platform(const json& description);
std::string worker_display_name(const json& description);

std::string build_worker_auth_payload(const std::string& device_id, const std::string& client_id,
                                      const std::string& client_mode, const std::string& role,
                                      const std::vector<std::string>& scopes, uint64_t signed_at,
                                      const std::optional<std::string>& token, const std::string& nonce,
                                      const std::string& platform, const std::string& device_family);

struct ConnectFrame {
  std::string request_id;
  std::string text;
  std::string device_id;
};
Result<ConnectFrame> build_connect_frame(const json& description, const std::string& token,
                                         const std::filesystem::path& identity_path, const std::string& nonce);

// {"id", "nodeId", "ok": false, "error": {"code", "message"}}
json build_invoke_reply(const json& payload, const std::string& code, const std::string& message);
json build_invoke_reply(const PendingInvoke& invoke, const std::string& code, const std::string& message);

// {"id","method","params","type":"req"} compact, with a fresh id.
Result<std::string> write_node_request(const std::string& method, const json& params);

async::Task<void> run_worker_node_session(std::shared_ptr<WorkerNode> node);

}  // namespace kestrimon::worker_bridge::detail

#pragma once
// The worker bridge: every remote worker that the backend announces becomes a node of the local
// OpenClaw gateway, with a node session of its own that relays the gateway's invocations to the
// worker through the backend and the worker's events and results back to the gateway.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/product.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/ws.hpp"
#include "remote_bridge/worker_bridge_api.hpp"

namespace kestrimon::worker_bridge {

using namespace std::chrono_literals;

// The seam of the backend link this bridge plugs into.
using remote_bridge::SendToBackend;
using remote_bridge::WorkerBridgeApi;
using remote_bridge::WorkerBridgeFactory;

// Addresses, folders, timings and limits; production values by default, tests shorten them.
struct WorkerBridgeSettings {
  std::string gateway_url = product::kGatewayWsUrl;
  // The data folder (identity files, `.openclaw.json`); empty: the program's data folder when the
  // bridge is made.
  std::optional<std::filesystem::path> data_dir;
  // Reads the local gateway's token; empty: `gateway.auth.token` of `.openclaw.json` in the data
  // folder. Called when the bridge is made and again for every node connection.
  std::function<Result<std::string>()> token_source;
  // Approves one pending device pairing request of the local gateway; asked only for requests
  // whose pending record names the worker's own device. Empty: pairing requests are not approved.
  std::function<async::Task<Result<std::string>>(std::string request_id)> approve_pairing;
  // Asked around every connection to the local gateway (each carries its token); a refusal counts
  // as a failed attempt and nothing is sent.
  ws::PeerCheck peer_check;
  size_t max_workers = 64;  // hellos of further workers are refused
  std::chrono::milliseconds stale_after = 45000ms;
  std::chrono::milliseconds sweep_interval = 10000ms;
  std::chrono::milliseconds connect_timeout = 10000ms;
  std::chrono::milliseconds challenge_timeout = 5000ms;
  std::chrono::milliseconds connect_response_timeout = 5000ms;
  std::chrono::milliseconds ping_interval = 30000ms;
  std::chrono::milliseconds initial_backoff = 1000ms;
  std::chrono::milliseconds max_backoff = 30000ms;
  // At stop: how long node sessions get to close their connections politely before they are cut,
  // and how long the bridge then waits for its tasks at most.
  std::chrono::milliseconds stop_grace = 2000ms;
  std::chrono::milliseconds stop_deadline = 15000ms;
  // The monotonic clock of the liveness rule (tests may move it).
  std::function<async::Clock::time_point()> clock;
};

namespace detail {
struct WorkerNode;
class WakeSignal;
struct TaskTracker;
}  // namespace detail

// What a worker looks like from outside (tests, diagnostics).
struct WorkerSnapshot {
  uint64_t worker_id = 0;
  std::filesystem::path identity_path;
  bool offline = true;
  bool connected = false;
  bool session_running = false;
  size_t in_flight = 0;    // invocations relayed to the worker and not answered yet
  size_t unanswered = 0;   // invocations of a lost connection, answered on the next one
};

class WorkerBridge final : public WorkerBridgeApi, public std::enable_shared_from_this<WorkerBridge> {
 public:
  // Reads the token once to check it (its error disables the bridge) and starts the sweep.
  static Result<std::shared_ptr<WorkerBridge>> create(WorkerBridgeSettings settings, SendToBackend send);
  ~WorkerBridge() override;

  void set_backend_connected(bool connected) override;
  bool backend_connected() const override;
  async::Task<void> on_backend_disconnected(std::string reason) override;
  async::Task<void> stop(std::string reason) override;
  async::Task<void> handle_backend_message(json message) override;

  // Marks the worker offline and closes its node connection; false for an unknown worker.
  bool suspend_worker_node(uint64_t worker_id, const std::string& reason);
  // Never seen, suspended, or silent for longer than the staleness limit. Unknown: true.
  bool is_worker_node_stale(uint64_t worker_id) const;
  // Queues one request frame on the worker's node connection; false when it is not connected.
  bool send_node_request(uint64_t worker_id, const std::string& method, json params);
  // The worker's answer to an invocation; only an invocation still in flight is answered.
  bool forward_invoke_result(uint64_t worker_id, json params);

  std::vector<WorkerSnapshot> workers() const;
  std::optional<WorkerSnapshot> worker(uint64_t worker_id) const;
  // Sessions, writers and the sweep that have not ended yet.
  int running_tasks() const;

  // Used by the node sessions.
  const WorkerBridgeSettings& settings() const { return settings_; }
  bool send_to_backend(json message) const;
  Result<std::string> read_token() const;
  async::Clock::time_point now() const;
  bool stopped() const { return stopped_.load(); }
  void start_task(async::Task<void> task);

 private:
  WorkerBridge(WorkerBridgeSettings settings, SendToBackend send);
  std::shared_ptr<detail::WorkerNode> find(uint64_t worker_id) const;
  std::vector<std::shared_ptr<detail::WorkerNode>> all_workers() const;
  void handle_worker_hello(const json& message);
  async::Task<void> run_worker_liveness_sweep();
  async::Task<bool> wait_tasks(std::chrono::milliseconds limit);

  WorkerBridgeSettings settings_;
  SendToBackend send_;
  std::atomic<bool> backend_connected_{false};
  std::atomic<bool> stopped_{false};
  mutable std::mutex registry_mutex_;
  std::map<uint64_t, std::shared_ptr<detail::WorkerNode>> workers_;
  std::shared_ptr<detail::WakeSignal> stop_signal_;
  std::shared_ptr<detail::TaskTracker> tasks_;
};

// The factory the backend link calls once per link object.
WorkerBridgeFactory make_worker_bridge_factory(WorkerBridgeSettings settings = {});

}  // namespace kestrimon::worker_bridge

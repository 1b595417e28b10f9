#pragma once
// The remote control bridge after login: the client session commands, the link to the maker's
// backend gateway with its remote commands, and the local callback server.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_handle.hpp"
#include "app/product.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "gateway_client/gateway_client.hpp"
#include "remote_bridge/worker_bridge_api.hpp"

namespace kestrimon::remote_bridge {

using namespace std::chrono_literals;

// Ports, timings and the worker bridge; production values by default, tests change them. Held
// by the session state: each init_client reads them as it starts.
struct Settings {
  uint16_t callback_port = product::kCallbackPort;
  uint16_t gateway_port = product::kGatewayPort;         // must answer before a session starts
  std::chrono::milliseconds gateway_probe_timeout = 1000ms;
  std::chrono::milliseconds reconnect_delay = 5000ms;    // between two attempts of the backend link
  std::chrono::milliseconds ping_interval = 30000ms;
  std::chrono::milliseconds pong_timeout = 30000ms;      // no pong this long after a ping: the link is dropped
  std::chrono::milliseconds open_timeout = 30000ms;      // TCP, TLS and the WebSocket upgrade together
  std::chrono::milliseconds command_timeout = 120000ms;  // a remote command's wait for its run
  size_t callback_body_limit = 2 * 1024 * 1024;
  size_t callback_max_connections = 32;
  std::chrono::milliseconds callback_idle_timeout = 10000ms;  // for a request head, or a body after its head
  std::chrono::milliseconds write_timeout = 30000ms;          // one frame to the backend
  // Makes the worker bridge of each new link; empty: links run without one.
  WorkerBridgeFactory worker_bridge;
};

// The argument `params` of init_client.
struct InitParams {
  uint64_t user_id = 0;
  uint64_t device_id = 0;
  std::string token;
  std::string gateway_url;
  bool operator==(const InitParams&) const = default;
};
// Reads an object (or an array of the four values in order); the error names the member.
Result<InitParams> read_init_params(const json& value);

struct LinkControl;
struct CallbackServerControl;

// Stops one backend link task and waits until it has ended.
class BackendLinkHandle {
 public:
  explicit BackendLinkHandle(std::shared_ptr<LinkControl> control) : control_(std::move(control)) {}
  async::Task<void> stop() const;

 private:
  std::shared_ptr<LinkControl> control_;
};

// Stops one callback server (listener, connections and page forwarder) and waits until the port is free.
class CallbackServerHandle {
 public:
  explicit CallbackServerHandle(std::shared_ptr<CallbackServerControl> control) : control_(std::move(control)) {}
  async::Task<void> stop() const;

 private:
  std::shared_ptr<CallbackServerControl> control_;
};

struct ClientSession {
  std::string token;
  std::string gateway_url;
  uint64_t user_id = 0;
  uint64_t device_id = 0;
  uint16_t callback_port = product::kCallbackPort;
  uint64_t generation = 0;  // which init_client recorded it
  std::optional<BackendLinkHandle> link_handle;
  std::optional<CallbackServerHandle> callback_server_handle;
};

// Managed state: the settings and the logged-in client session. `m` is held only to look, store
// or take; `lifecycle` makes init_client and cleanup_client run one at a time.
struct AppStateWrapper {
  Settings settings;
  std::mutex m;
  std::optional<ClientSession> session;
  uint64_t generation = 0;
  async::AsyncMutex lifecycle;
};

// Commands of the page.
async::Task<Result<json>> init_client(InitParams params, AppStateWrapper& state, gateway_client::OpenClawWsState& ws,
                                      app::AppHandlePtr app);
async::Task<Result<json>> cleanup_client(AppStateWrapper& state, gateway_client::OpenClawWsState& ws);
Result<json> get_connection_status(AppStateWrapper& state);

}  // namespace kestrimon::remote_bridge

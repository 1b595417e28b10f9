#pragma once
// The operator connection to the local OpenClaw gateway: what other subsystems may use.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "app/product.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/ws.hpp"
#include "gateway_protocol/frames.hpp"

namespace kestrimon::gateway_client {

using namespace std::chrono_literals;

// Timings, addresses and the hooks the program plugs in; production values by default, tests
// shorten them. Held by the client's state: every client made from that state reads them.
struct Settings {
  std::string url = product::kGatewayWsUrl;
  std::vector<std::chrono::milliseconds> backoff = {1000ms, 2000ms, 5000ms, 10000ms, 30000ms};
  std::chrono::milliseconds open_timeout = 10000ms;  // the WebSocket open (TCP and upgrade)
  std::chrono::milliseconds challenge_timeout = 3000ms;
  std::chrono::milliseconds hello_timeout = 5000ms;
  std::chrono::milliseconds request_timeout = 30000ms;
  std::chrono::milliseconds ping_interval = 30000ms;
  std::chrono::milliseconds connect_poll = 100ms;  // between checks while waiting for "connected"
  int connect_polls = 30;                          // a command's wait for the connection
  int chat_connect_checks = 50;                    // a remote command's wait for the connection
  // Between tries of a catch-up (asking after the replies kept over a reconnect) that failed; after
  // the last it gives up and ends them as closed.
  std::vector<std::chrono::milliseconds> catch_up_pauses = {1000ms, 2000ms, 4000ms, 8000ms, 16000ms};
  // Approves one pending device pairing request; gives the approval's output or an error text.
  std::function<async::Task<Result<std::string>>(std::string request_id)> approve_pairing;
  // Asked around each connection attempt, whose connect request carries the token: a refusal
  // ends the attempt before anything is sent, which counts as a failed connection with that text.
  ws::PeerCheck peer_check;
  // Whether the gateway process we manage still runs. Without it every lost connection counts as
  // a lost gateway: the replies under way are ended at once.
  std::function<bool()> gateway_alive;
  // The current model as "provider/model" for a new chat session (empty: the gateway's default).
  std::function<std::string()> session_model;
  // The token a new client sends, asked once when the client is created (unset: no token).
  std::function<std::string()> token_source;
};

// Connected means the handshake completed: the gateway took our device proof.
struct OpenClawWsStatus {
  bool connected = false;
  std::optional<std::string> error;
};
// The status error while the gateway sends nothing (not even its ticks) for twice its tick interval.
inline constexpr const char* kStaleConnection = "Gateway not responding (no tick)";
// {"connected":…,"error":…}
ordered_json write_ws_status(const OpenClawWsStatus& status);

class OpenClawWsClient;
using ClientPtr = std::shared_ptr<OpenClawWsClient>;

// A value behind its own blocking lock, held only to copy or replace it.
template <class T>
class Slot {
 public:
  T get() const {
    std::lock_guard lock(m_);
    return value_;
  }
  T replace(T v) {
    std::lock_guard lock(m_);
    std::swap(value_, v);
    return v;
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(m_);
    return f(value_);
  }

 private:
  mutable std::mutex m_;
  T value_{};
};

// Managed state: the settings, the current client and the application handle.
struct OpenClawWsState {
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  std::shared_ptr<Slot<ClientPtr>> client = std::make_shared<Slot<ClientPtr>>();
  std::shared_ptr<Slot<app::AppHandlePtr>> app_handle = std::make_shared<Slot<app::AppHandlePtr>>();
};

ClientPtr current_ws_client(const OpenClawWsState& state);
void set_app_handle(OpenClawWsState& state, app::AppHandlePtr handle);

// Reuses or creates the client and waits until its socket is open.
// Errors: "OpenClaw not connected", "App handle not set", "OpenClaw connection timeout".
async::Task<Status> ensure_gateway_connected(OpenClawWsState& state);
// For a gateway that was just started: an existing client stops waiting out its back-off, tries at
// once with a fresh failure count, and is waited for until its handshake completes (the socket
// wait plus the challenge and hello deadlines). Without a client, ensure_gateway_connected.
// Error: "OpenClaw not connected".
async::Task<Status> reconnect_gateway_now(OpenClawWsState& state);

async::Task<OpenClawWsStatus> ws_status(const OpenClawWsClient& client);

// Sends one request and waits for its reply's payload (JSON null when none) or error text.
async::Task<Result<json>> gateway_request(OpenClawWsClient& client, std::string method, json params);

// Held by a change of the model settings until the gateway runs on the new ones: a chat message
// sent meanwhile waits for it, so that it does not go out with the settings being replaced.
async::AsyncMutex& model_change_gate();

// "chat.send"; returns the id of the run that carries the message, as the gateway's reply names it
// (usually the idempotency key; the run already under way for a repeated text; nothing for a stop
// word, which starts no run), or the error text of the request.
async::Task<Result<std::optional<std::string>>> chat_send(OpenClawWsClient& client, std::string message,
                                                          std::string idempotency_key,
                                                          std::optional<std::string> session_key,
                                                          std::optional<json> attachments);
// chat_send with a fresh key; returns the run id as chat_send does.
async::Task<Result<std::optional<std::string>>> send_chat(OpenClawWsClient& client, std::string message,
                                                          std::optional<std::string> session_key,
                                                          std::optional<json> attachments);

// Sends a message to the main session and waits for the run's final text.
async::Task<Result<std::string>> send_chat_and_wait(ClientPtr client, std::string message,
                                                    std::chrono::milliseconds timeout = 120000ms);

// Shuts the client down (logout): no reconnection, waiters failed, socket closed.
async::Task<void> disconnect_ws_client(OpenClawWsClient& client);

using gateway_protocol::is_approval_not_found_error;
using gateway_protocol::session_key_or_default;

}  // namespace kestrimon::gateway_client

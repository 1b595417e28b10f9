// Creating, reusing and shutting down the one gateway client, and forwarding its events.
#include <spdlog/spdlog.h>

#include "gateway_client/client_core.hpp"

namespace kestrimon::gateway_client {
namespace {

using async::Task;

Task<void> forward_gateway_events(app::AppHandlePtr app, async::QueuePtr<GatewayEvent> events) {
  for (;;) {
    auto event = co_await events->pop();
    if (!event) break;
    std::string payload = write_event(*event);
    const bool chat = event->event == "chat";
    app->emit_raw("openclaw-gateway-event", chat ? payload : std::move(payload));
    if (chat) app->emit_raw("openclaw-chat-event", std::move(payload));
  }
}

}  // namespace

ClientPtr current_ws_client(const OpenClawWsState& state) { return state.client->get(); }

void set_app_handle(OpenClawWsState& state, app::AppHandlePtr handle) { state.app_handle->replace(std::move(handle)); }

Task<Status> ensure_gateway_connected(OpenClawWsState& state) {
  const Settings& cfg = *state.settings;
  if (auto client = current_ws_client(state)) {
    if (client->core()->read_status().connected) co_return Status{};
    for (int i = 0; i < cfg.connect_polls; ++i) {
      co_await async::sleep_for(cfg.connect_poll);
      if (client->core()->read_status().connected) co_return Status{};
    }
    co_return fail("OpenClaw not connected");
  }

  auto app = state.app_handle->get();
  if (!app) co_return fail("App handle not set");

  // The token is read before the slot is locked: the lock is only ever held to look at or store
  // the pointer.
  std::string token = cfg.token_source ? cfg.token_source() : std::string();
  // Looking at the slot and storing a new client is one step, so two callers never create two.
  bool created = false;
  auto events = async::make_queue<GatewayEvent>();
  ClientPtr client = state.client->with([&](ClientPtr& slot) {
    if (!slot) {
      slot = new_ws_client(state.settings, std::move(token), events);
      created = true;
    }
    return slot;
  });
  if (created) {
    async::spawn(run_gateway_connection(client->core()));
    async::spawn(forward_gateway_events(app, events));
  }

  for (int n = 1; n <= cfg.connect_polls; ++n) {
    co_await async::sleep_for(cfg.connect_poll);
    auto current = current_ws_client(state);
    if (current && current->core()->read_status().connected) co_return Status{};
    if (created && (n == 1 || n % 10 == 0)) spdlog::info("[ws] Waiting for connection... ({}/{})", n, cfg.connect_polls);
  }
  co_return fail(created ? "OpenClaw connection timeout" : "OpenClaw not connected");
}

Task<Status> reconnect_gateway_now(OpenClawWsState& state) {
  const Settings& cfg = *state.settings;
  auto client = current_ws_client(state);
  if (!client) co_return co_await ensure_gateway_connected(state);
  auto core = client->core();
  if (core->handshake_done) co_return Status{};
  core->wake->push(1);
  // The client's own wait for the socket, then the handshake's deadlines.
  const auto deadline = async::Clock::now() + cfg.connect_poll * cfg.connect_polls + cfg.challenge_timeout +
                        cfg.hello_timeout;
  while (async::Clock::now() < deadline) {
    co_await async::sleep_for(cfg.connect_poll);
    if (core->handshake_done) co_return Status{};
  }
  co_return fail("OpenClaw not connected");
}

Task<void> disconnect_ws_client(OpenClawWsClient& client) {
  auto core = client.core();
  {
    std::lock_guard outbound(core->outbound_mutex);
    // From here no status write of the connection task makes the client read connected, and the
    // task leaves the waiting requests and runs to the texts below.
    core->stop();
    if (core->outbound_tx) core->outbound_tx->close_and_clear();
    core->outbound_tx.reset();
  }
  fail_chat_waiters(*core, "OpenClaw WebSocket disconnected");
  end_open_runs(*core, "OpenClaw WebSocket disconnected");
  fail_pending_requests(*core, "OpenClaw WebSocket disconnected");
  spdlog::info("🔌 OpenClaw WebSocket disconnected");
  // Close the socket too: no old connection lives on after a logout. A socket the connection task
  // keeps after this point is closed by the task itself (it sees the stop).
  std::shared_ptr<ws::Connection> socket;
  {
    std::lock_guard lock(core->socket_mutex);
    socket = core->socket;
  }
  if (socket) socket->close();
  // A back-off wait ends at once, so the connection task sees the stop and ends.
  core->wake->push(1);
  co_return;
}

}  // namespace kestrimon::gateway_client

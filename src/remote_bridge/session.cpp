// The client session commands: init_client starts the backend link and the callback server for
// the logged-in user, cleanup_client stops them, get_connection_status tells whether one is recorded.
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "remote_bridge/internal.hpp"

namespace kestrimon::remote_bridge {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using async::Task;
namespace gc = gateway_client;

constexpr const char* kNotReady = "OpenClaw 未就绪，请先等待启动完成";

// Runs on a strand of its own: the time-out handler and the probe's own path both close the
// socket, and closing one descriptor from two threads could close an unrelated one that reused it.
Task<bool> probe_port_on_strand(uint16_t port, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(ex);
  asio::steady_timer timer(ex, timeout);
  timer.async_wait([socket](const boost::system::error_code& ec) {
    if (ec) return;
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  auto [ec] = co_await socket->async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                             asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  const bool open = !ec && socket->is_open();
  boost::system::error_code ignored;
  socket->close(ignored);
  co_return open;
}

// True when 127.0.0.1:`port` accepts a TCP connection within `timeout` (closed again at once).
Task<bool> port_answers(uint16_t port, std::chrono::milliseconds timeout) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, probe_port_on_strand(port, timeout), asio::use_awaitable);
}

Result<uint64_t> read_u64(const json& v, const char* name) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return fail(std::string(name) + ": invalid value: " + json_kind_and_value(v, false) + ", expected u64");
  return fail(std::string(name) + ": invalid type: " + json_kind_and_value(v, false) + ", expected u64");
}

Result<std::string> read_string(const json& v, const char* name) {
  if (v.is_string()) return v.get<std::string>();
  return fail(std::string(name) + ": invalid type: " + json_kind_and_value(v, false) + ", expected a string");
}

// Stops what a session started and waits until both have ended.
Task<void> stop_session(ClientSession& session) {
  if (session.link_handle) co_await session.link_handle->stop();
  if (session.callback_server_handle) co_await session.callback_server_handle->stop();
  session.link_handle.reset();
  session.callback_server_handle.reset();
}

// Removes the record of `generation` and answers it, if it is still the recorded one.
std::optional<ClientSession> take_if(AppStateWrapper& state, uint64_t generation) {
  std::lock_guard lock(state.m);
  if (!state.session || state.session->generation != generation) return std::nullopt;
  auto out = std::move(state.session);
  state.session.reset();
  return out;
}

}  // namespace

Result<InitParams> read_init_params(const json& value) {
  static const char* const kNames[] = {"user_id", "device_id", "token", "gateway_url"};
  json members[4];
  if (value.is_array()) {
    if (value.size() != 4)
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct InitParams with 4 elements");
    for (size_t i = 0; i < 4; ++i) members[i] = value[i];
  } else if (value.is_object()) {
    for (size_t i = 0; i < 4; ++i) {
      auto f = value.find(kNames[i]);
      if (f == value.end()) return fail(std::string("missing field `") + kNames[i] + "`");
      members[i] = *f;
    }
  } else {
    return fail("invalid type: " + json_kind_and_value(value, false) + ", expected struct InitParams");
  }
  InitParams p;
  auto user = read_u64(members[0], kNames[0]);
  if (!user) return fail(user.error());
  auto device = read_u64(members[1], kNames[1]);
  if (!device) return fail(device.error());
  auto token = read_string(members[2], kNames[2]);
  if (!token) return fail(token.error());
  auto url = read_string(members[3], kNames[3]);
  if (!url) return fail(url.error());
  p.user_id = *user;
  p.device_id = *device;
  p.token = std::move(*token);
  p.gateway_url = std::move(*url);
  return p;
}

Task<Result<json>> init_client(InitParams params, AppStateWrapper& state, gc::OpenClawWsState& ws,
                               app::AppHandlePtr app) {
  auto lifecycle = co_await state.lifecycle.lock();
  const Settings cfg = state.settings;
  const uint16_t port = cfg.callback_port;

  // 1. Record the session, unless the same one is recorded already.
  uint64_t generation = 0;
  std::optional<ClientSession> replaced;
  bool same = false;
  {
    std::lock_guard lock(state.m);
    if (state.session) {
      const auto& s = *state.session;
      same = s.user_id == params.user_id && s.device_id == params.device_id && s.token == params.token &&
             s.gateway_url == params.gateway_url;
      if (!same) replaced = std::move(state.session);
    }
    if (!same) {
      generation = ++state.generation;
      ClientSession session;
      session.token = params.token;
      session.gateway_url = params.gateway_url;
      session.user_id = params.user_id;
      session.device_id = params.device_id;
      session.callback_port = port;
      session.generation = generation;
      state.session = std::move(session);
    }
  }
  if (same) {
    spdlog::info("[init_client] Already initialized, skipping...");
    co_return json(port);
  }
  if (replaced) {
    // Another login: the old user's link and server end before the new ones start.
    spdlog::info("[init_client] Session changed, stopping the previous one...");
    co_await stop_session(*replaced);
  }

  // 2. The page queue and its forwarder.
  PageQueue page = async::make_queue<OpenClawResponseEvent>();
  async::spawn(forward_callback_events(app, page));

  auto undo = [&](std::string error) -> Result<json> {
    (void)take_if(state, generation);
    page->close();
    return fail(std::move(error));
  };

  // 3.–6. The gateway must be up and its client connected.
  if (!co_await port_answers(cfg.gateway_port, cfg.gateway_probe_timeout)) co_return undo(kNotReady);
  spdlog::info("[init_client] OpenClaw is ready");
  if (auto connected = co_await gc::ensure_gateway_connected(ws); !connected) co_return undo(connected.error());
  if (!gc::current_ws_client(ws)) co_return undo("OpenClaw WebSocket not initialized");

  // 7. The backend link. Its remote commands tell the agent how to reach the callback server,
  // with this session's secret, once the server runs.
  auto callback = std::make_shared<CallbackAccess>();
  callback->port = port;
  callback->secret = new_callback_secret();
  LinkConfig link_config;
  link_config.callback = callback;
  link_config.gateway_url = params.gateway_url;
  link_config.user_id = params.user_id;
  link_config.device_id = params.device_id;
  link_config.token = params.token;
  link_config.current_client = [slot = ws.client] { return slot->get(); };
  auto client = WebSocketClient::create(std::move(link_config), cfg);
  OutboundQueue callback_tx = client.callback_tx();
  BackendLinkHandle link = WebSocketClient::start(std::move(client));
  bool stored = false;
  {
    std::lock_guard lock(state.m);
    if (state.session && state.session->generation == generation) {
      state.session->link_handle = link;
      stored = true;
    }
  }
  if (!stored) {
    co_await link.stop();
    page->close();
    co_return json(port);
  }

  // 8. The callback server binds its port itself: a port held by another program is reported,
  // never mistaken for our own server.
  spdlog::info("[init_client] Starting callback server on port {}", port);
  auto server = run_callback_server(port, callback->secret, std::move(callback_tx), page, cfg);
  if (!server) {
    spdlog::error("[init_client] Failed to start callback server: {}", server.error());
  } else {
    stored = false;
    {
      std::lock_guard lock(state.m);
      if (state.session && state.session->generation == generation) {
        state.session->callback_server_handle = *server;
        stored = true;
      }
    }
    if (!stored) co_await server->stop();
    else callback->serving = true;
  }
  co_return json(port);
}

Task<Result<json>> cleanup_client(AppStateWrapper& state, gc::OpenClawWsState& ws) {
  auto lifecycle = co_await state.lifecycle.lock();
  if (auto client = gc::current_ws_client(ws)) co_await gc::disconnect_ws_client(*client);
  ws.client->replace(nullptr);
  std::optional<ClientSession> session;
  {
    std::lock_guard lock(state.m);
    session = std::move(state.session);
    state.session.reset();
  }
  if (session) co_await stop_session(*session);
  session.reset();
  spdlog::info("[cleanup] Client resources released");
  co_return json(nullptr);
}

Result<json> get_connection_status(AppStateWrapper& state) {
  bool present;
  {
    std::lock_guard lock(state.m);
    present = state.session.has_value();
  }
  return json{{"status", present ? "connected" : "disconnected"},
              {"message", present ? "Client is initialized" : "Client not initialized"}};
}

}  // namespace kestrimon::remote_bridge

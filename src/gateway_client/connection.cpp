// The connection task: connect, answer the challenge with a signed connect request, wait for
// the hello, then read until the connection ends; reconnect by the back-off schedule.
#include <spdlog/spdlog.h>

#include <chrono>

#include "app/data_dir.hpp"
#include "core/clock.hpp"
#include "core/json_file.hpp"
#include "core/uuid.hpp"
#include "core/ws_session.hpp"
#include "gateway_client/client_core.hpp"
#include "gateway_protocol/device_identity.hpp"

namespace kestrimon::gateway_client {
namespace {

using async::Clock;
using async::Task;

constexpr const char* kConnectionLost = "Connection closed";  // the status error once a socket has gone

std::string pretty_or_empty(const json& value) {
  try {
    return dump_pretty(redact_credentials(value));
  } catch (...) {
    return {};
  }
}

std::optional<json> parse(const std::string& text) {
  auto v = files::parse_json(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Waits for the next text frame until `deadline`; nothing once the deadline passed. When the
// stream has ended the wait only ends at the deadline.
Task<std::optional<std::string>> next_text_until(ws::Connection& conn, Clock::time_point deadline) {
  for (;;) {
    auto item = co_await conn.next(deadline);
    if (!item) co_return std::nullopt;
    if (item->kind == ws::Item::Kind::Text) co_return std::move(item->data);
    if (item->kind == ws::Item::Kind::End) {
      co_await async::sleep_for(deadline - Clock::now());
      co_return std::nullopt;
    }
  }
}

// A pairing request is approved only when the gateway's own pending record names our device:
// a process holding the port must not get arbitrary requests approved.
bool pending_request_is_ours(const std::string& request_id, const std::string& device_id) {
  json pending = files::read_json_or_empty(app::data_dir() / "devices" / "pending.json");
  if (!pending.is_object()) return false;
  for (const auto& [key, record] : pending.items()) {
    if (!record.is_object()) continue;
    auto rid = record.find("requestId");
    auto did = record.find("deviceId");
    if (rid != record.end() && rid->is_string() && *rid == request_id && did != record.end() && did->is_string())
      return *did == device_id;
  }
  return false;
}

Task<void> approve_pairing_task(std::shared_ptr<ClientCore> core, std::string request_id) {
  Result<std::string> outcome = fail("pairing approval is not available");
  if (const auto& approve = core->settings->approve_pairing) outcome = co_await approve(request_id);
  if (outcome) spdlog::info("✅ Device approved successfully: {}", *outcome);
  else spdlog::info("❌ Failed to approve device: {}", outcome.error());
  std::lock_guard lock(core->pairing_mutex);
  core->pairing_in_flight.erase(request_id);
}

// Keeps the open socket where a disconnect can close it; false (and nothing kept) once the client
// was stopped, so a stop between the open and this call still closes the socket.
bool set_socket(ClientCore& core, std::shared_ptr<ws::Connection> conn) {
  std::lock_guard lock(core.socket_mutex);
  if (conn && core.shutdown) return false;
  core.socket = std::move(conn);
  return true;
}

void set_outbound(ClientCore& core, ws::OutgoingQueue queue) {
  std::lock_guard lock(core.outbound_mutex);
  core.outbound_tx = std::move(queue);
}

// What the gateway's hello tells us.
struct Hello {
  std::chrono::milliseconds tick_interval{0};  // 0: the gateway named none
  size_t max_payload = 0;
  std::optional<GatewayStart> started;  // from its uptime and when the connect went and the hello came
};

// `sent` and `received`: when our connect request went out and when the hello came.
Hello read_hello(const json& reply, Clock::time_point sent, Clock::time_point received) {
  Hello hello;
  const json payload = reply.value("payload", json());
  if (!payload.is_object()) return hello;
  const json policy = payload.value("policy", json());
  if (policy.is_object()) {
    const json tick = policy.value("tickIntervalMs", json());
    if (tick.is_number_unsigned() && tick.get<uint64_t>() > 0)
      hello.tick_interval = std::chrono::milliseconds(tick.get<uint64_t>());
    const json max = policy.value("maxPayload", json());
    if (max.is_number_unsigned()) hello.max_payload = max.get<size_t>();
  }
  const json snapshot = payload.value("snapshot", json());
  const json uptime = snapshot.is_object() ? snapshot.value("uptimeMs", json()) : json();
  if (uptime.is_number_unsigned()) {
    const std::chrono::milliseconds up(uptime.get<uint64_t>());
    hello.started = GatewayStart{sent - up, received - up};
  }
  return hello;
}

// The outcome of one handshake.
struct Handshake {
  bool done = false;
  bool send_failed = false;  // the connect frame could not be sent: the socket is gone
  std::string refusal;       // why it did not complete (the status error)
  Hello hello;
};

// Waits for the challenge's nonce until the deadline; empty when none came.
Task<std::string> await_challenge(ws::Connection& conn, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto text = co_await next_text_until(conn, deadline);
    if (!text) co_return std::string();
    auto v = parse(*text);
    if (!v || !v->is_object() || v->value("type", json()) != "event" ||
        v->value("event", json()) != "connect.challenge")
      continue;
    auto payload = v->find("payload");
    if (payload == v->end() || !payload->is_object()) continue;
    auto n = payload->find("nonce");
    if (n == payload->end() || !n->is_string() || n->get_ref<const std::string&>().empty()) continue;
    spdlog::debug("🔑 Received connect challenge nonce: {}", n->get_ref<const std::string&>());
    co_return n->get<std::string>();
  }
}

// A refusal of the handshake: logged, and a NOT_PAIRED one naming our own pending request starts
// its approval.
void handle_refusal(const std::shared_ptr<ClientCore>& core, const json& reply, const std::string& refusal,
                    const std::string& own_device_id) {
  spdlog::info("❌ Gateway rejected: {}", refusal);
  spdlog::info("Full response: {}", pretty_or_empty(reply));
  const json error = reply.value("error", json());
  const json code = error.is_object() ? error.value("code", json()) : json();
  const json details = error.is_object() ? error.value("details", json()) : json();
  const json request_id = details.is_object() ? details.value("requestId", json()) : json();
  if (code != "NOT_PAIRED" || !request_id.is_string()) return;
  const std::string rid = request_id.get<std::string>();
  spdlog::info("🔔 NOT_PAIRED detected, requestId: {}", rid);
  if (own_device_id.empty() || !pending_request_is_ours(rid, own_device_id)) {
    spdlog::warn("⚠️ Pairing request {} does not name this device, not approving it", rid);
    return;
  }
  bool fresh;
  {
    std::lock_guard lock(core->pairing_mutex);
    fresh = core->pairing_in_flight.insert(rid).second;
  }
  if (!fresh) spdlog::info("⏭️ Pair approval already in flight: {}", rid);
  else async::spawn(approve_pairing_task(core, rid));
}

// The challenge, the signed connect request and the hello. No connect request goes out without a
// device proof: the gateway would take one without it, but with no scopes.
Task<Handshake> run_handshake(const std::shared_ptr<ClientCore>& core, ws::Connection& conn) {
  const Settings& cfg = *core->settings;
  Handshake out;
  const std::string nonce = co_await await_challenge(conn, cfg.challenge_timeout);
  if (nonce.empty()) {
    spdlog::warn("⚠️ No connect.challenge received, not connecting without a device proof");
    out.refusal = "No connect.challenge received";
    co_return out;
  }
  auto identity = gateway_protocol::load_device_identity();
  if (!identity) {
    spdlog::warn("⚠️ Failed to load device identity: {}", identity.error());
    out.refusal = "Failed to load device identity: " + identity.error();
    co_return out;
  }
  const uint64_t signed_at = unix_time_ms();
  const std::string payload = build_device_auth_payload(identity->device_id, kClientId, kClientMode, kRole, kScopes,
                                                        signed_at, core->token, nonce);
  const ConnectDeviceAuth device = sign_device_auth(*identity, payload, nonce, signed_at);
  spdlog::debug("🔐 Device auth:");
  spdlog::debug("   deviceId: {}", identity->device_id);
  spdlog::debug("   publicKey: {}", identity->public_key);
  spdlog::debug("   signature: {}", device.signature);
  spdlog::debug("   signedAt: {}", signed_at);
  spdlog::debug("   nonce: {}", nonce);

  // The connect request goes straight on the socket.
  const std::string connect_id = uuid_v4();
  spdlog::debug("🔑 Sending connect with device auth");
  const auto sent_at = Clock::now();
  if (!co_await conn.send_text(write_connect_request(connect_id, core->token, device))) {
    spdlog::error("❌ Failed to send connect frame");
    out.send_failed = true;
    out.refusal = kConnectionLost;
    co_return out;
  }
  const auto deadline = Clock::now() + cfg.hello_timeout;
  std::optional<json> reply;
  for (;;) {
    auto text = co_await next_text_until(conn, deadline);
    if (!text) break;
    auto v = parse(*text);
    if (!v || !v->is_object()) continue;
    auto id = v->find("id");
    if (id == v->end() || !id->is_string() || *id != connect_id) continue;
    reply = std::move(*v);
    break;
  }
  if (!reply) {
    spdlog::info("❌ Handshake timeout");
    out.refusal = "Handshake timeout";
  } else if (reply->value("ok", json()) == true) {
    spdlog::info("✅ Gateway handshake completed");
    spdlog::debug("📋 Hello response: {}", pretty_or_empty(*reply));
    out.done = true;
    out.hello = read_hello(*reply, sent_at, Clock::now());
  } else {
    const json error = reply->value("error", json());
    const json message = error.is_object() ? error.value("message", json()) : json();
    out.refusal = message.is_string() ? message.get<std::string>() : "unknown error";
    handle_refusal(core, *reply, out.refusal, identity->device_id);
  }
  co_return out;
}

// How one established connection ended.
enum class Ending { Closed, Stale };

bool requests_waiting(ClientCore& core) {
  std::lock_guard lock(core.pending_mutex);
  return !core.pending_requests.empty();
}

// Reads until the connection ends. A gateway that sends nothing, not even its ticks, for twice its
// tick interval is taken for frozen: the connection is given up as stale. While one of our
// requests still waits within its own deadline, silence is a busy gateway (a large image keeps
// its event loop for a long while): the watch starts over, and the request's deadline bounds it.
Task<Ending> read_until_end(ClientCore& core, ws::Connection& conn, std::chrono::milliseconds tick_interval) {
  const auto silence_limit = tick_interval * 2;
  auto last_heard = Clock::now();
  for (;;) {
    std::optional<Clock::time_point> deadline;
    if (tick_interval.count() > 0) deadline = last_heard + silence_limit;
    auto item = co_await conn.next(deadline);
    if (!item) {
      if (deadline && Clock::now() >= *deadline) {
        if (requests_waiting(core)) {
          last_heard = Clock::now();
          continue;
        }
        spdlog::warn("⚠️ No tick from the gateway for {} ms, the connection is stale", silence_limit.count());
        co_return Ending::Stale;
      }
      continue;
    }
    last_heard = Clock::now();
    switch (item->kind) {
      case ws::Item::Kind::Text:
        co_await handle_gateway_frame(core, item->data);
        break;
      case ws::Item::Kind::Close:
        spdlog::info("🔴 OpenClaw WebSocket closed");
        co_return Ending::Closed;
      case ws::Item::Kind::Error:
        spdlog::info("❌ WebSocket error: {}", item->data);
        co_return Ending::Closed;
      case ws::Item::Kind::End:
        co_return Ending::Closed;
      default:
        break;
    }
  }
}

bool gateway_still_runs(const ClientCore& core) {
  const auto& alive = core.settings->gateway_alive;
  return alive && alive();
}

// The replies under way when a connection ends, and those who wait for them: ended when the
// gateway is gone; kept while it still runs them, for its chat events reach every operator
// connection, the next one included.
void settle_runs_after_drop(ClientCore& core) {
  if (core.shutdown) return;  // a disconnect ends them itself, with its own text
  if (gateway_still_runs(core)) {
    std::lock_guard lock(core.runs_mutex);
    spdlog::info("The gateway still runs: {} reply(s) under way are kept for the next connection",
                 core.open_runs.size());
    if (!core.runs_kept_since) core.runs_kept_since = std::chrono::steady_clock::now();
    return;
  }
  {
    std::lock_guard lock(core.runs_mutex);
    core.runs_kept_since.reset();
  }
  fail_chat_waiters(core, kConnectionClosed);
  end_open_runs(core, kConnectionClosed);
}

// Room for the two clocks behind the start windows; a restarted gateway needs seconds to come up.
constexpr auto kSameGatewaySlack = std::chrono::milliseconds(1000);

// Kept runs outlive a drop only with the gateway process that runs them: ended once it is gone,
// or when the gateway that answers started after the one that ran them (another process). The
// runs that the same gateway answers again are returned: some may have ended while we were away.
std::map<std::string, std::string> recheck_kept_runs(ClientCore& core, const std::optional<Hello>& hello) {
  bool end = false;
  {
    std::lock_guard lock(core.runs_mutex);
    const std::optional<GatewayStart> started = hello ? hello->started : std::nullopt;
    const auto previous = core.gateway_started;
    if (hello) core.gateway_started = started;
    if (!core.runs_kept_since) return {};
    if (!gateway_still_runs(core)) end = true;
    else if (hello && (!started || !previous || started->earliest > previous->latest + kSameGatewaySlack)) end = true;
    if (end || hello) core.runs_kept_since.reset();
    if (!end && hello) return core.open_runs;
  }
  if (!end) return {};
  fail_chat_waiters(core, kConnectionClosed);
  end_open_runs(core, kConnectionClosed);
  return {};
}

// The connection ends for the catch-ups and the ends made on it.
void end_connection_epoch(ClientCore& core) {
  std::lock_guard order(core.chat_order_mutex);
  ++core.connection_epoch;
  core.ended_here.clear();
}

// The pause before the attempt after `failures` failed ones; gives the count to go on with: a wake
// (the gateway was just started again) ends the pause at once and starts the count over.
Task<uint32_t> pause_before_retry(ClientCore& core, uint32_t failures) {
  const auto delay = ws::stepped_pause(core.settings->backoff, failures);
  spdlog::info("⏳ Waiting {}s before reconnecting (attempt {})...",
               std::chrono::duration_cast<std::chrono::seconds>(delay).count(), failures + 1);
  if (co_await core.wake->pop_for(delay)) {
    while (core.wake->try_pop()) {}
    co_return 0;
  }
  co_return failures;
}

// An attempt that did not reach the socket: the remote commands waiting for a connection fail.
void attempt_failed(ClientCore& core, const std::string& error) {
  fail_chat_waiters(core, "OpenClaw WebSocket connection failed");
  core.write_status({false, error});
}

// Serves a connection whose handshake completed until it ends, then settles what it leaves open.
Task<void> serve_connection(std::shared_ptr<ClientCore> core, std::shared_ptr<ws::Connection> conn, Hello hello) {
  core->max_payload = hello.max_payload;
  auto kept = recheck_kept_runs(*core, hello);
  auto outbound = async::make_queue<ws::Outgoing>();
  set_outbound(*core, outbound);
  ws::Writer::start(conn, outbound, core->settings->ping_interval);
  // Connected from here: requests find the queue, and a stop since the open keeps its status.
  core->write_status({true, std::nullopt});
  core->handshake_done = true;
  if (!kept.empty()) async::spawn(catch_up_kept_runs(core, core->connection_epoch, std::move(kept)));

  const Ending ending = co_await read_until_end(*core, *conn, hello.tick_interval);

  end_connection_epoch(*core);
  core->handshake_done = false;
  core->write_status({false, std::string(ending == Ending::Stale ? kStaleConnection : kConnectionLost)});
  settle_runs_after_drop(*core);
  {
    std::lock_guard lock(core->outbound_mutex);
    if (core->outbound_tx == outbound) core->outbound_tx.reset();
  }
  outbound->close_and_clear();
  if (!core->shutdown) fail_pending_requests(*core, kConnectionClosed);  // a disconnect fails them itself
}

}  // namespace

Task<void> run_gateway_connection(std::shared_ptr<ClientCore> core) {
  uint32_t failures = 0;
  const Settings& cfg = *core->settings;
  for (;;) {
    if (core->shutdown) {
      spdlog::info("🛑 OpenClaw WebSocket shutdown requested");
      break;
    }
    if (failures > 0) {
      failures = co_await pause_before_retry(*core, failures);
      if (core->shutdown) continue;  // a logout during the wait does not connect again
      recheck_kept_runs(*core, std::nullopt);
    }

    if (auto allowed = co_await cfg.peer_check.may_open(); !allowed) {
      spdlog::info("❌ Not connecting to OpenClaw: {}", allowed.error());
      ++failures;
      attempt_failed(*core, allowed.error());
      continue;
    }
    spdlog::info("🔌 Connecting to OpenClaw Gateway: {}", core->url);
    auto connected = co_await ws::Connection::connect(core->url, cfg.open_timeout);
    if (!connected) {
      spdlog::info("❌ Failed to connect to OpenClaw: {}", connected.error());
      ++failures;
      attempt_failed(*core, connected.error());
      continue;
    }
    std::shared_ptr<ws::Connection> conn = *connected;
    // Whoever holds the far end hears the token next.
    if (auto allowed = co_await cfg.peer_check.may_use(*conn); !allowed) {
      spdlog::info("❌ Not connecting to OpenClaw: {}", allowed.error());
      conn->close();
      ++failures;
      attempt_failed(*core, allowed.error());
      continue;
    }
    spdlog::info("🟢 OpenClaw WebSocket connected");
    if (!set_socket(*core, conn)) {  // stopped while we were connecting
      conn->close();
      continue;
    }

    const Handshake handshake = co_await run_handshake(core, *conn);
    if (handshake.done) {
      // Only a completed handshake proves the gateway takes us: a gateway that opens the socket
      // and then refuses is retried by the back-off schedule, not at once.
      failures = 0;
      while (core->wake->try_pop()) {}
      co_await serve_connection(core, conn, handshake.hello);
    } else {
      // A connect frame that could not be sent means the socket is gone: the attempt ends like a
      // connection that closed.
      if (!handshake.send_failed) spdlog::info("❌ Failed to complete handshake");
      core->write_status({false, handshake.refusal});
    }
    ++failures;
    conn->close();
    set_socket(*core, nullptr);
  }
  core->event_tx->close();
}

Task<void> handle_gateway_frame(ClientCore& core, const std::string& text) {
  auto value = parse(text);
  if (!value || !value->is_object()) co_return;
  auto type = value->find("type");
  if (type == value->end() || !type->is_string()) co_return;

  if (*type == "res") {
    auto id = value->find("id");
    if (id == value->end() || !id->is_string()) co_return;
    auto response = read_response(*value);
    const bool ok = response ? response->ok : false;
    spdlog::debug("📬 Response: id={}, ok={}", id->get<std::string>(), ok);
    std::optional<PendingRequest> pending;
    {
      std::lock_guard lock(core.pending_mutex);
      auto it = core.pending_requests.find(id->get<std::string>());
      if (it == core.pending_requests.end()) co_return;
      pending = std::move(it->second);
      core.pending_requests.erase(it);
    }
    if (response && response->ok) {
      json payload = response->payload ? std::move(*response->payload) : json(nullptr);
      // Before the run's next event is read: a waiter moved to another run misses none of it.
      if (!pending->chat_key.empty()) follow_chat_send_reply(core, pending->chat_key, payload);
      pending->reply.send(std::move(payload));
      co_return;
    }
    // Refusals, and replies too malformed to read, still settle their request with a text.
    std::string error_text;
    if (response) {
      error_text = response->error ? response->error->message : "Unknown error";
    } else {
      const json error = value->value("error", json());
      const json message = error.is_object() ? error.value("message", json()) : json();
      error_text = message.is_string() ? message.get<std::string>() : "Malformed gateway response";
    }
    spdlog::warn("Response error: {}", error_text);
    pending->reply.send(fail(error_text));
    co_return;
  }

  if (*type == "event") {
    auto event = read_event(*value);
    if (!event) {
      spdlog::error("Failed to parse event frame");
      co_return;
    }
    if (event->event != "health" && event->event != "tick") spdlog::info("📡 Event: {}", event->event);
    if (event->event == "chat") deliver_chat_event(core, std::move(*event));
    else core.event_tx->push(std::move(*event));
  }
}

void apply_chat_event(ClientCore& core, const json& payload) {
  if (!payload.is_object()) return;
  auto run_it = payload.find("runId");
  auto state_it = payload.find("state");
  if (run_it == payload.end() || !run_it->is_string()) return;
  if (state_it == payload.end() || !state_it->is_string()) return;
  const std::string run = run_it->get<std::string>();
  const std::string state = state_it->get<std::string>();

  auto content_text = [&]() -> std::optional<std::string> {
    auto message = payload.find("message");
    if (message == payload.end() || !message->is_object()) return std::nullopt;
    auto content = message->find("content");
    if (content == message->end()) return std::nullopt;
    return message_content_text(*content);
  };

  if (state == "delta") {
    auto delta = payload.find("delta");
    if (delta != payload.end() && delta->is_string()) {
      std::lock_guard lock(core.buffers_mutex);
      core.chat_buffers[run] += delta->get_ref<const std::string&>();
      return;
    }
    if (auto t = content_text()) {
      std::lock_guard lock(core.buffers_mutex);
      core.chat_buffers[run] = *t;
    }
    return;
  }
  if (state == "final") {
    std::string final_text;
    if (auto t = content_text()) {
      final_text = *t;
    } else {
      std::lock_guard lock(core.buffers_mutex);
      auto it = core.chat_buffers.find(run);
      if (it != core.chat_buffers.end()) {
        final_text = std::move(it->second);
        core.chat_buffers.erase(it);
      } else {
        final_text = "无回复";
      }
    }
    std::lock_guard waiters(core.waiters_mutex);
    auto [first, last] = core.chat_waiters.equal_range(run);
    for (auto it = first; it != last; ++it) it->second.send(final_text);
    core.chat_waiters.erase(first, last);
    std::lock_guard buffers(core.buffers_mutex);
    core.chat_buffers.erase(run);
    return;
  }
  if (state == "error" || state == "aborted") {
    auto em = payload.find("errorMessage");
    std::string error_text = (em != payload.end() && em->is_string()) ? em->get<std::string>()
                             : state == "error"                       ? "Chat failed"
                                                                      : "Chat aborted";
    std::lock_guard waiters(core.waiters_mutex);
    auto [first, last] = core.chat_waiters.equal_range(run);
    for (auto it = first; it != last; ++it) it->second.send(fail(error_text));
    core.chat_waiters.erase(first, last);
    std::lock_guard buffers(core.buffers_mutex);
    core.chat_buffers.erase(run);
  }
}

}  // namespace kestrimon::gateway_client

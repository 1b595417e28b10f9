// One worker's node session on the local gateway: connect, answer the challenge with the worker's
// own signed device proof, relay the gateway's invocations to the worker through the backend,
// and reconnect with a growing delay while the worker is online.
#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "gateway_protocol/device_identity.hpp"
#include "gateway_protocol/frames.hpp"
#include "worker_bridge/worker_node.hpp"

namespace kestrimon::worker_bridge::detail {

using async::Clock;
using async::Task;

namespace {

// Gives an empty text for a non-object description, a missing key, a value that is not a string
// and a string of blanks, so callers have one test for "not given".
std::string trimmed_text(const json& description, const char* key) {
  if (!description.is_object()) return {};
  auto it = description.find(key);
  if (it == description.end() || !it->is_string()) return {};
  return text::trim(it->get_ref<const std::string&>());
}

// A blank value counts as not given: a displayName of "  " trims to nothing and yields the
// fallback, while " box " yields "box".
std::string text_or(const json& description, const char* key, const std::string& fallback) {
  std::string t = trimmed_text(description, key);
  return t.empty() ? fallback : t;
}

std::string device_family_of(const json& description) {
  return text_or(description, "deviceFamily", kDefaultDeviceFamily);
}

std::optional<json> parse_frame(const std::string& text, std::string& error) {
  auto v = files::parse_json(text);
  if (!v) {
    error = v.error();
    return std::nullopt;
  }
  return std::move(*v);
}

bool is_event(const json& frame, const char* name) {
  if (!frame.is_object()) return false;
  auto type = frame.find("type");
  auto event = frame.find("event");
  return type != frame.end() && *type == "event" && event != frame.end() && *event == name;
}

// What ends a handshake wait: a text frame, or the reason it ended (an error text).
Task<Result<std::string>> next_handshake_text(ws::Connection& conn, Clock::time_point deadline,
                                              const std::string& timeout_text, const std::string& closed_text) {
  // The deadline is a fixed point in time, so items that are skipped here do not extend the wait,
  // however many arrive.
  for (;;) {
    auto item = co_await conn.next(deadline);
    if (!item) co_return fail(timeout_text);
    switch (item->kind) {
      case ws::Item::Kind::Text:
        co_return std::move(item->data);
      case ws::Item::Kind::End:
      case ws::Item::Kind::Close:
        co_return fail(closed_text);
      case ws::Item::Kind::Error:
        co_return fail("read failed: " + item->data);
      default:
        continue;
    }
  }
}

// Passes over well-formed frames that are not the challenge, but a frame that does not parse ends
// the wait with an error. The first challenge decides: without a usable nonce the handshake fails
// at once instead of waiting for another.
Task<Result<std::string>> wait_connect_challenge(ws::Connection& conn, Clock::time_point deadline) {
  for (;;) {
    auto text = co_await next_handshake_text(conn, deadline, "timeout waiting for connect.challenge",
                                             "connection closed before connect.challenge");
    if (!text) co_return fail(text.error());
    std::string error;
    auto frame = parse_frame(*text, error);
    if (!frame) co_return fail("invalid frame: " + error);
    if (!is_event(*frame, "connect.challenge")) continue;
    const json* nonce = nullptr;
    if (auto p = frame->find("payload"); p != frame->end() && p->is_object())
      if (auto n = p->find("nonce"); n != p->end()) nonce = &*n;
    if (nonce && nonce->is_string()) {
      std::string trimmed = text::trim(nonce->get_ref<const std::string&>());
      if (!trimmed.empty()) co_return trimmed;
    }
    co_return fail("OpenClaw connect.challenge missing nonce");
  }
}

// The refusal of a connect request, with what a pairing approval needs.
struct Refusal {
  std::string message;
  std::optional<std::string> pairing_request_id;
};

// Skips frames until a response carries the id of our request, so events and answers to other
// requests cannot settle the handshake. Timeouts, closed connections and unparsable frames also
// come back as a Refusal, without a pairing id.
Task<std::expected<void, Refusal>> wait_connect_response(ws::Connection& conn, const std::string& request_id,
                                                         Clock::time_point deadline) {
  for (;;) {
    auto text = co_await next_handshake_text(conn, deadline, "timeout waiting for connect response",
                                             "connection closed before connect response");
    if (!text) co_return std::unexpected(Refusal{text.error(), std::nullopt});
    std::string error;
    auto frame = parse_frame(*text, error);
    if (!frame) co_return std::unexpected(Refusal{"invalid frame: " + error, std::nullopt});
    if (!frame->is_object() || frame->value("type", json()) != "res") continue;
    auto id = frame->find("id");
    if (id == frame->end() || !id->is_string() || *id != request_id) continue;
    // Only a JSON true accepts: a missing ok reads as null, and 1 or "true" is not equal to it
    // either, so all of these fall through to the refusal.
    if (frame->value("ok", json()) == true) co_return std::expected<void, Refusal>();
    Refusal refusal{"connect failed", std::nullopt};
    const json err = frame->value("error", json());
    if (err.is_object()) {
      if (auto m = err.find("message"); m != err.end() && m->is_string()) refusal.message = m->get<std::string>();
      const json details = err.value("details", json());
      if (err.value("code", json()) == "NOT_PAIRED" && details.is_object()) {
        if (auto r = details.find("requestId"); r != details.end() && r->is_string())
          refusal.pairing_request_id = r->get<std::string>();
      }
    }
    co_return std::unexpected(std::move(refusal));
  }
}

// Sends one refusal of an invocation on this connection's queue.
void answer_invoke(const NodeQueue& queue, const json& payload, const char* code, const char* message) {
  auto text = write_node_request("node.invoke.result", build_invoke_reply(payload, code, message));
  if (text) queue->push(ws::Outgoing{std::move(*text)});
}

// Drops the invocation when the bridge is gone, refuses it on the queue when the backend is away,
// the worker is stale or the send fails, and otherwise leaves it in in_flight. What is still there
// when the connection ends is refused on the next one.
void relay_invocation(WorkerNode& node, const NodeQueue& queue, const json& payload) {
  auto bridge = node.bridge.lock();
  if (!bridge) return;
  if (!bridge->backend_connected()) {
    answer_invoke(queue, payload, kDisconnectedCode, kDisconnectedMessage);
    return;
  }
  if (bridge->is_worker_node_stale(node.worker_id)) {
    answer_invoke(queue, payload, kOfflineCode, kOfflineMessage);
    return;
  }
  json message;
  message["type"] = "worker_node_invoke";
  message["target_device_id"] = node.worker_id;
  message["payload"] = payload;
  auto text_of = [&](const char* key) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  spdlog::info("[worker-bridge] forwarding invoke to worker {}: id={} nodeId={} command={}", node.worker_id,
               text_of("id"), text_of("nodeId"), text_of("command"));
  // Noted before it is sent, so that a quick answer finds it.
  std::optional<std::string> key;
  if (auto id = payload.find("id"); id != payload.end() && id->is_string()) {
    key = id->get<std::string>();
    std::lock_guard lock(node.m);
    // A second request with the same id replaces the earlier record, so the map holds one entry
    // per id. A missing nodeId is kept as null and comes back as null in the reply.
    node.state.in_flight.insert_or_assign(*key, PendingInvoke{*id, payload.value("nodeId", json())});
  }
  if (bridge->send_to_backend(std::move(message))) return;
  // The record is taken back because the refusal below already answers it; left in place, it would
  // be answered a second time after this connection ends and the next one is adopted.
  if (key) {
    std::lock_guard lock(node.m);
    node.state.in_flight.erase(*key);
  }
  answer_invoke(queue, payload, kDisconnectedCode, kDisconnectedMessage);
}

// A pairing request is approved only when the gateway's own pending record names this worker's
// device: nothing else on the port gets requests approved through us.
bool pending_request_names(const std::filesystem::path& data_dir, const std::string& request_id,
                           const std::string& device_id) {
  json pending = files::read_json_or_empty(data_dir / "devices" / "pending.json");
  if (!pending.is_object()) return false;
  // Records are searched by their requestId member, not by the key they are stored under. The
  // first one with that requestId and a string deviceId decides; no such record means no.
  for (const auto& [key, record] : pending.items()) {
    if (!record.is_object()) continue;
    auto rid = record.find("requestId");
    auto did = record.find("deviceId");
    if (rid != record.end() && *rid == request_id && did != record.end() && did->is_string()) return *did == device_id;
  }
  return false;
}

struct AttemptEnd {
  // Decides only whether the end is logged as a warning; the back-off before the next attempt
  // follows after a clean end as well.
  std::optional<std::string> error;  // none: a clean end
};

// Asks for the approval of a refused connection's pairing request, when the gateway's own
// pending record names this worker's device.
Task<void> approve_own_pairing(const WorkerNode& node, const WorkerBridgeSettings& cfg, const std::string& request_id,
                               const std::string& device_id) {
  if (!cfg.approve_pairing) co_return;
  if (!pending_request_names(*cfg.data_dir, request_id, device_id)) {
    spdlog::warn("[worker-bridge] pairing request {} does not name worker {}, not approving it", request_id,
                 node.worker_id);
    co_return;
  }
  auto approved = co_await cfg.approve_pairing(request_id);
  if (approved) spdlog::info("[worker-bridge] approved the pairing of worker {}", node.worker_id);
  else spdlog::warn("[worker-bridge] pairing of worker {} not approved: {}", node.worker_id, approved.error());
}

// The handshake on an open connection: the gateway's challenge, our signed connect frame and the
// gateway's answer. The error text names the step that failed.
Task<Status> handshake(const WorkerNode& node, WorkerBridge& bridge, ws::Connection& conn, const json& description) {
  const auto& cfg = bridge.settings();
  auto nonce = co_await wait_connect_challenge(conn, Clock::now() + cfg.challenge_timeout);
  if (!nonce) co_return fail(nonce.error());
  // The token can change between bootstraps, so every connection reads it again.
  auto token = bridge.read_token();
  if (!token) co_return fail(token.error());
  auto frame = build_connect_frame(description, *token, node.identity_path, *nonce);
  if (!frame) co_return fail(frame.error());
  if (auto sent = co_await conn.send_text(frame->text); !sent)
    co_return fail("failed to send connect frame: " + sent.error());
  auto accepted = co_await wait_connect_response(conn, frame->request_id, Clock::now() + cfg.connect_response_timeout);
  if (accepted) co_return Status{};
  conn.close();  // not held open while an approval runs; the next attempt connects anew
  const Refusal& refusal = accepted.error();
  if (refusal.pairing_request_id)
    co_await approve_own_pairing(node, cfg, *refusal.pairing_request_id, frame->device_id);
  co_return fail(refusal.message);
}

// Makes the handshaken connection the node's own, with `queue` as its outgoing queue; false when
// the node was stopped, suspended or described anew meanwhile and the connection is not used.
bool adopt_connection(WorkerNode& node, const NodeQueue& queue, const std::string& signature) {
  // The check and the switch to connected happen under one lock, so a change made under the same
  // lock falls either before them, and the connection is not used, or after them, and finds
  // session_tx set.
  std::lock_guard lock(node.m);
  auto& st = node.state;
  // The signature is the compact text of the description this attempt was made with. If a hello
  // with other caps arrived during the handshake, the texts differ, and a later attempt connects
  // with the new description.
  if (st.stopped || st.offline || st.hello_signature != signature) return false;
  st.connected = true;
  st.failures = 0;
  st.session_tx = queue;
  // Invocations of a connection that ended are answered now, once.
  for (const auto& invoke : st.unanswered) {
    // Queued while the lock is held and before the writer starts, so these replies go ahead of the
    // new session's frames. One that cannot be serialized is dropped by the clear below.
    auto text =
        write_node_request("node.invoke.result", build_invoke_reply(invoke, kDisconnectedCode, kDisconnectedMessage));
    if (text) queue->push(ws::Outgoing{std::move(*text)});
  }
  st.unanswered.clear();
  return true;
}

// Reads the gateway's frames and relays its invocations until the connection ends.
Task<AttemptEnd> serve_gateway(WorkerNode& node, const WorkerBridge& bridge, ws::Connection& conn,
                               const NodeQueue& queue, const ws::Writer& writer) {
  for (;;) {
    auto item = co_await conn.next();
    if (!item) continue;
    if (item->kind == ws::Item::Kind::End || item->kind == ws::Item::Kind::Close) co_return AttemptEnd{};
    if (item->kind == ws::Item::Kind::Error) {
      // Our own close frame ends the pending read this way; that end is a clean one.
      if (writer.close_sent() || bridge.stopped()) co_return AttemptEnd{};
      co_return AttemptEnd{"read loop failed: " + item->data};
    }
    if (item->kind != ws::Item::Kind::Text) continue;
    std::string error;
    auto frame_in = parse_frame(item->data, error);
    // One malformed frame ends the session, while well-formed frames of no interest, such as
    // responses to our node.invoke.result requests, are skipped.
    if (!frame_in) co_return AttemptEnd{"invalid frame: " + error};
    if (!is_event(*frame_in, "node.invoke.request")) continue;
    auto payload = frame_in->find("payload");
    if (payload == frame_in->end() || !payload->is_object()) continue;
    relay_invocation(node, queue, *payload);
  }
}

// The parameters are held by value, so node, bridge and description live as long as this
// coroutine, across all its waits. An early return leaves the clearing of the session state to
// run_worker_node_session.
Task<AttemptEnd> run_connection_attempt(std::shared_ptr<WorkerNode> node, std::shared_ptr<WorkerBridge> bridge,
                                        json description) {
  const auto& cfg = bridge->settings();
  if (auto allowed = co_await cfg.peer_check.may_open(); !allowed)
    co_return AttemptEnd{"connect refused: " + allowed.error()};
  auto opened = co_await ws::Connection::connect(node->local_gateway_url, cfg.connect_timeout);
  if (!opened) co_return AttemptEnd{"connect failed: " + opened.error()};
  std::shared_ptr<ws::Connection> conn = *opened;
  // Whoever holds the far end hears the token next.
  if (auto allowed = co_await cfg.peer_check.may_use(*conn); !allowed) {
    conn->close();
    co_return AttemptEnd{"connect refused: " + allowed.error()};
  }
  {
    std::lock_guard lock(node->m);
    // Storing the connection and looking at stopped under one lock leaves no gap: a stop made
    // earlier is seen in the flag, and a later one finds the connection here to cut.
    node->state.connection = conn;
    if (node->state.stopped) {
      conn->close();
      co_return AttemptEnd{};
    }
  }
  if (auto shaken = co_await handshake(*node, *bridge, *conn, description); !shaken) {
    conn->close();
    co_return AttemptEnd{shaken.error()};
  }
  auto queue = async::make_queue<ws::Outgoing>();
  if (!adopt_connection(*node, queue, dump_compact(description))) {
    conn->close();
    co_return AttemptEnd{};
  }
  spdlog::info("[worker-bridge] connected worker {} to local OpenClaw as {}", node->worker_id,
               worker_display_name(description));
  // Started only after adoption: until here the queue merely collects, and a connection that is
  // not adopted has no writer to join.
  auto writer = ws::Writer::start(conn, queue, cfg.ping_interval);
  AttemptEnd end = co_await serve_gateway(*node, *bridge, *conn, queue, *writer);

  // This connection is given up: its writer ends, and is joined before the next attempt.
  {
    std::lock_guard lock(node->m);
    // The queue is withdrawn under the lock before it is closed, so whoever looks up session_tx
    // afterwards finds none. The comparison leaves another session's queue alone.
    if (node->state.session_tx == queue) node->state.session_tx.reset();
    node->state.connected = false;
  }
  // Queue and connection are both closed before the join, so that the writer has nothing left to
  // wait for or send; frames still queued are discarded.
  queue->close_and_clear();
  conn->close();
  co_await writer->join();
  co_return end;
}

}  // namespace

// Blanks and case do not matter: " macOS " becomes "darwin" and "Windows" becomes "win32". Nothing
// given counts as win32, while a name not listed here, such as "freebsd", becomes "linux".
std::string normalize_worker_platform(const json& description) {
  const std::string given = text::ascii_lower(trimmed_text(description, "platform"));
  if (given.empty() || given == "win32" || given == "windows") return "win32";
  if (given == "darwin" || given == "macos") return "darwin";
  return "linux";
}

std::string worker_display_name(const json& description) {
  return text_or(description, "displayName", kDefaultDisplayName);
}

std::string build_worker_auth_payload(const std::string& device_id, const std::string& client_id,
                                      const std::string& client_mode, const std::string& role,
                                      const std::vector<std::string>& scopes, uint64_t signed_at,
                                      const std::optional<std::string>& token, const std::string& nonce,
                                      const std::string& platform, const std::string& device_family) {
  return gateway_protocol::build_device_auth_payload_v3(device_id, client_id, client_mode, role, scopes, signed_at,
                                                      token, nonce, platform, device_family);
}

// Signs the challenge's nonce with the identity kept at identity_path and packs the proof with the
// worker's description. Values that are both signed and sent are computed once, because a signed
// text rebuilt from the frame would otherwise come out different.
Result<ConnectFrame> build_connect_frame(const json& description, const std::string& token,
                                         const std::filesystem::path& identity_path, const std::string& nonce) {
  auto identity = gateway_protocol::load_or_create_identity(identity_path);
  if (!identity) return fail(identity.error());
  const uint64_t signed_at = unix_time_ms();
  const std::string display_name = worker_display_name(description);
  const std::string platform = normalize_worker_platform(description);
  const std::string family = device_family_of(description);
  // The empty scopes here and the empty scopes array in params have to stay the same; a scope
  // added to one alone would make the signed text disagree with the frame.
  const std::string signed_text = build_worker_auth_payload(identity->device_id, kNodeClientId, kNodeMode, kNodeRole,
                                                            {}, signed_at, token, nonce, platform, family);
  const auto device = gateway_protocol::sign_device_auth(*identity, signed_text, nonce, signed_at);

  json client = {{"deviceFamily", family},
                 {"displayName", display_name},
                 {"id", kNodeClientId},
                 {"instanceId", text_or(description, "instanceId", display_name)},
                 {"mode", kNodeMode},
                 {"platform", platform},
                 {"version", text_or(description, "version", kDefaultVersion)}};
  if (std::string model = trimmed_text(description, "modelIdentifier"); !model.empty()) client["modelIdentifier"] = model;
  auto member_or_empty = [&](const char* key) {
    if (description.is_object())
      if (auto it = description.find(key); it != description.end()) return *it;
    return json::array();
  };
  json params = {{"auth", {{"token", token}}},
                 {"caps", member_or_empty("caps")},
                 {"client", client},
                 {"commands", member_or_empty("commands")},
                 {"device",
                  {{"id", device.id},
                   {"nonce", device.nonce},
                   {"publicKey", device.public_key},
                   {"signature", device.signature},
                   {"signedAt", device.signed_at}}},
                 {"maxProtocol", 3},
                 {"minProtocol", 3},
                 {"role", kNodeRole},
                 {"scopes", json::array()}};
  ConnectFrame out{uuid_v4(), {}, identity->device_id};
  json frame = {{"id", out.request_id}, {"method", "connect"}, {"params", std::move(params)}, {"type", "req"}};
  // dump throws on text that is not valid UTF-8, which names in the description could hold; the
  // failure is returned as an error text instead.
  try {
    out.text = frame.dump();
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize connect frame: ") + e.what());
  }
  return out;
}

// value() throws on anything but an object, so such a payload takes the path of an empty record,
// whose id and nodeId go out as null.
json build_invoke_reply(const json& payload, const std::string& code, const std::string& message) {
  if (!payload.is_object()) return build_invoke_reply(PendingInvoke{}, code, message);
  return build_invoke_reply(PendingInvoke{payload.value("id", json()), payload.value("nodeId", json())}, code, message);
}

json build_invoke_reply(const PendingInvoke& invoke, const std::string& code, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}}}, {"id", invoke.id}, {"nodeId", invoke.node_id}, {"ok", false}};
}

// The fresh id is not handed back: requests sent this way are not matched with a response, and
// serve_gateway skips any that comes.
Result<std::string> write_node_request(const std::string& method, const json& params) {
  json frame = {{"id", uuid_v4()}, {"method", method}, {"params", params}, {"type", "req"}};
  try {
    return frame.dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Runs until the node is stopped or the bridge is gone. Each pass either sleeps until a wake,
// while the worker is offline or has no hello yet, or makes one connection attempt, clears what it
// left behind and pauses before the next.
Task<void> run_worker_node_session(std::shared_ptr<WorkerNode> node) {
  for (;;) {
    json description;
    std::optional<uint64_t> wait_from;
    {
      std::lock_guard lock(node->m);
      const auto& st = node->state;
      if (st.stopped) break;
      // The generation is read under the lock that guards the state, so a change that is made
      // after this look and then raises the signal lets the wait return at once.
      if (st.offline || !st.hello) wait_from = node->wake->generation();
      else description = *st.hello;
    }
    if (wait_from) {
      co_await node->wake->wait(*wait_from);
      continue;
    }
    auto bridge = node->bridge.lock();
    if (!bridge) break;

    AttemptEnd end = co_await run_connection_attempt(node, bridge, std::move(description));

    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(node->m);
      auto& st = node->state;
      st.connected = false;
      st.session_tx.reset();
      st.connection.reset();
      // Requests the worker has not answered lose their connection with this attempt. With "a" and
      // "b" in flight, both move to unanswered, and adopt_connection refuses each once on the next
      // connection.
      for (auto& [key, invoke] : st.in_flight) st.unanswered.push_back(std::move(invoke));
      st.in_flight.clear();
      // An offline, undescribed or stopped node gets no pause: the next pass goes straight to the
      // idle wait or leaves the loop.
      if (!st.offline && st.hello && !st.stopped) {
        const auto& cfg = bridge->settings();
        // Counted up before use, so the first loss after a standing connection passes 1, and
        // further failed attempts pass 2, 3 and so on until a connection is adopted.
        delay = ws::doubling_pause(cfg.initial_backoff, cfg.max_backoff, ++st.failures);
      }
    }
    if (end.error && !bridge->stopped())
      spdlog::warn("[worker-bridge] local OpenClaw node session for worker {} ended: {}", node->worker_id, *end.error);
    if (delay.count() > 0) {
      // Only a stop cuts the delay short; hellos keep coming while a worker is online.
      const uint64_t seen = node->stop_signal->generation();
      if (!bridge->stopped()) co_await node->stop_signal->wait(seen, Clock::now() + delay);
    }
  }
}

}  // namespace kestrimon::worker_bridge::detail

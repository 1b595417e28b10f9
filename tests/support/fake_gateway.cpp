/*
 * Plays the gateway's side of the protocol over real WebSockets, with faults a test can switch on.
 * The accept loop starts one coroutine per connection, which sends the challenge, checks the
 * connect request, answers or refuses it, and then passes later requests to the test's handler.
 * State is shared by these coroutines and the test's threads: its mutex guards the records, and a
 * condition variable announces changes. Pushes and drops copy the connection pointer under the
 * lock and act after releasing it, because the coroutines need that lock to go on.
 */
#include "support/fake_gateway.hpp"

#include <cctype>
#include <thread>

#include "core/async.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json_file.hpp"
#include "core/uuid.hpp"

namespace kestrimon::testing {

using async::Task;

struct FakeGateway::State {
  std::shared_ptr<ws::Server> server;
  mutable std::mutex m;
  std::condition_variable cv;
  // Copied by a connection when it starts, so a change reaches later connections only; `handler`
  // is looked up again for each request.
  Options options;
  Handler handler;
  // The latest connection to arrive, and the target of the pushes that name no device.
  std::shared_ptr<ws::Connection> current;
  // Every open connection with the device id of its connect request (empty before it).
  std::vector<std::pair<std::shared_ptr<ws::Connection>, std::string>> open;
  std::vector<json> received;
  std::vector<ProofCheck> proofs;
  int connections = 0;
  int handshakes = 0;
  int pings = 0;
  int ticks = 0;
  std::atomic<bool> stopped{false};
  // Read live by the coroutines, so unlike the options it also affects connections already open.
  std::atomic<bool> frozen{false};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  void changed() { cv.notify_all(); }
};

namespace {

// Checks the connect request as the real gateway does: the token against `expected` (any token when
// that is empty) and, when present, the device proof signed over the token that was sent.
FakeGateway::ProofCheck check_proof(const json& params, const std::string& nonce, const std::string& expected) {
  FakeGateway::ProofCheck check;
  // A missing or mistyped field throws, and the result then holds what was found so far: a device
  // without "signature" still has `present` and `device_id` set, but is not valid.
  try {
    const json auth = params.value("auth", json::object());
    const std::string sent_token = auth.value("token", "");
    check.token_missing = sent_token.empty();
    // An empty token fails even when `expected` is empty: with no expectation "abc" passes and ""
    // does not.
    check.token_ok = !sent_token.empty() && (expected.empty() || sent_token == expected);
    auto device = params.find("device");
    if (device == params.end()) return check;
    check.present = true;
    const std::string id = device->at("id");
    check.device_id = id;
    auto pub = base64::decode_url(device->at("publicKey").get<std::string>());
    auto sig = base64::decode_url(device->at("signature").get<std::string>());
    const uint64_t signed_at = device->at("signedAt");
    // The copy into the 32-byte array below relies on the size check. The nonce must be the one of
    // this connection, so a proof made for another one does not pass.
    if (!pub || !sig || pub->size() != 32 || device->at("nonce") != nonce) return check;
    std::array<uint8_t, 32> pk{};
    std::copy(pub->begin(), pub->end(), pk.begin());
    // The device id has to be the lowercase hex SHA-256 of the public key, which binds the claimed
    // id to the key that signed.
    if (crypto::hex_lower(crypto::sha256(pk)) != id) return check;
    // Rebuilt from the expected values rather than taken from the client, so field order and
    // separators must match the signed text exactly. Id "d", time 5, token "t" and nonce "n" give
    // "v2|d|openclaw-macos|ui|operator|operator.write,operator.admin|5|t|n".
    std::string payload = "v2|" + id + "|openclaw-macos|ui|operator|operator.write,operator.admin|" +
                          std::to_string(signed_at) + "|" + sent_token + "|" + nonce;
    const json client = params.value("client", json::object());
    check.client_id = client.value("id", "");
    if (check.client_id == "node-host") {
      auto lower = [](std::string t) {
        for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
      };
      // The node host signs a longer form: an empty scope field, and platform and device family in
      // lowercase at the end. With platform "Linux" and no family, the text ends in "|n|linux|"
      // for nonce "n".
      payload = "v3|" + id + "|node-host|node|node||" + std::to_string(signed_at) + "|" + sent_token + "|" + nonce +
                "|" + lower(client.value("platform", "")) + "|" + lower(client.value("deviceFamily", ""));
    }
    check.signature_ok = crypto::verify(pk, base64::bytes_of(payload), *sig);
    check.valid = check.signature_ok && check.token_ok;
  } catch (...) {
  }
  return check;
}

// The refusal the real gateway sends for a connect request that fails its checks, if any.
std::optional<json> refusal_for(const FakeGateway::ProofCheck& proof, bool nonce_sent) {
  // A missing token also has `token_ok` false, so this case must come first or it would be
  // reported as a mismatch.
  if (proof.token_missing)
    return json{{"code", "INVALID_REQUEST"},
                {"message", "unauthorized: gateway token missing (provide gateway auth token)"},
                {"details", {{"code", "AUTH_TOKEN_MISSING"}}}};
  if (!proof.token_ok)
    return json{{"code", "INVALID_REQUEST"},
                {"message", "unauthorized: gateway token mismatch (provide gateway auth token)"},
                {"details", {{"code", "AUTH_TOKEN_MISMATCH"}}}};
  // A request without a device passes on its token alone.
  if (nonce_sent && proof.present && !proof.signature_ok)
    return json{{"code", "INVALID_REQUEST"},
                {"message", "device signature invalid"},
                {"details", {{"code", "DEVICE_AUTH_SIGNATURE_INVALID"}}}};
  return std::nullopt;
}

Task<void> send_ticks(std::shared_ptr<FakeGateway::State> st, std::shared_ptr<ws::Connection> conn,
                      std::chrono::milliseconds every) {
  while (conn->is_open() && !st->stopped) {
    // Sleeps first, so the first tick comes one full interval after the hello.
    co_await async::sleep_for(every);
    // Freezing skips ticks without ending the loop, so they resume after a thaw; for a closed
    // connection the loop condition then ends it.
    if (st->frozen || !conn->is_open()) continue;
    const json tick = {{"type", "event"}, {"event", "tick"}, {"payload", {{"ts", 1}}}};
    if (!co_await conn->send_text(dump_compact(tick))) break;
    std::lock_guard lock(st->m);
    ++st->ticks;
    st->changed();
  }
}

Task<void> serve(std::shared_ptr<FakeGateway::State> st, std::shared_ptr<ws::Connection> conn) {
  FakeGateway::Options options;
  {
    std::lock_guard lock(st->m);
    options = st->options;
    st->current = conn;
    st->open.emplace_back(conn, "");
    ++st->connections;
    st->changed();
  }
  if (options.drop_at_once) {
    conn->close();
    std::lock_guard lock(st->m);
    if (st->current == conn) st->current.reset();
    st->changed();
    co_return;
  }
  // Made anew for each connection, so a signature cannot be reused on the next one.
  const std::string nonce = uuid_v4();
  if (options.send_challenge && !st->frozen) {
    json payload = {{"ts", 1}};
    if (options.challenge_has_nonce) payload["nonce"] = nonce;
    const json challenge = {{"type", "event"}, {"event", "connect.challenge"}, {"payload", payload}};
    co_await conn->send_text(dump_compact(challenge));
  }
  bool hello_done = false;
  for (;;) {
    auto item = co_await conn->next();
    if (!item || item->kind == ws::Item::Kind::End || item->kind == ws::Item::Kind::Error ||
        item->kind == ws::Item::Kind::Close)
      break;
    // Pings before the hello are not counted.
    if (item->kind == ws::Item::Kind::Ping && hello_done) {
      std::lock_guard lock(st->m);
      ++st->pings;
      st->changed();
    }
    // While frozen, text frames are still taken off the socket but dropped here, before they are
    // recorded or answered.
    if (item->kind != ws::Item::Kind::Text || st->frozen) continue;
    // The real gateway closes the socket (1009) on a frame over its limit.
    if (item->data.size() > options.max_payload) {
      conn->close();
      break;
    }
    auto frame = files::parse_json(item->data);
    if (!frame) continue;
    {
      std::lock_guard lock(st->m);
      // Recorded before it is handled, so a test may see a request before its answer has gone out.
      st->received.push_back(*frame);
      st->changed();
    }
    const std::string method = frame->value("method", "");
    const json id = frame->value("id", json());
    // After the hello, a further "connect" goes to the handler like other requests.
    if (!hello_done && method == "connect") {
      const json params = frame->value("params", json::object());
      auto proof = check_proof(params, options.challenge_has_nonce ? nonce : "", options.expected_token);
      {
        std::lock_guard lock(st->m);
        st->proofs.push_back(proof);
        // Ties the connection to its device, which is how push_event_to finds it.
        for (auto& [c, device] : st->open)
          if (c == conn) device = proof.device_id;
        st->changed();
      }
      // Sent before the verdict, so they also reach a client that is then refused or left without
      // an answer.
      for (const auto& e : options.events_before_hello) co_await conn->send_text(dump_compact(e));
      // Since `hello_done` stays false, a second connect request on this connection is checked
      // again.
      if (options.hello == FakeGateway::Hello::Silent) continue;
      std::optional<json> refused;
      // A client that was given no nonce cannot sign over it, so a bad signature is then not held
      // against it; the token still counts.
      if (options.verify) refused = refusal_for(proof, options.send_challenge && options.challenge_has_nonce);
      if (refused) {
        json res = {{"type", "res"}, {"id", id}, {"ok", false}};
        res["error"] = std::move(*refused);
        co_await conn->send_text(dump_compact(res));
        conn->close();
        break;
      }
      if (options.hello_delay.count() > 0) co_await async::sleep_for(options.hello_delay);
      if (options.hello == FakeGateway::Hello::Accept) {
        const auto uptime =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - st->started);
        // With `max_payload` 1000 the policy announces maxPayload 1000 and maxBufferedBytes 2000.
        // The first is the same limit the size check above enforces.
        json hello = {{"type", "res"},
                      {"id", id},
                      {"ok", true},
                      {"payload",
                       {{"type", "hello-ok"},
                        {"protocol", 3},
                        {"snapshot", {{"uptimeMs", uptime.count()}}},
                        {"auth", {{"deviceToken", "secret-device-token"}}},
                        {"policy",
                         {{"maxPayload", options.max_payload},
                          {"maxBufferedBytes", 2 * options.max_payload},
                          {"tickIntervalMs", options.tick_interval_ms}}}}}};
        // Counted before it goes out: whoever reads the hello finds it counted.
        {
          std::lock_guard lock(st->m);
          ++st->handshakes;
          st->changed();
        }
        // Unlike `hello_delay`, this wait falls after the count, so handshakes() can already
        // include a hello the client has not received.
        if (options.hello_in_transit.count() > 0) co_await async::sleep_for(options.hello_in_transit);
        co_await conn->send_text(dump_compact(hello));
        hello_done = true;
        // A coroutine of its own, because this one goes back to waiting for frames. The real pace
        // is `tick_every`; the announced `tick_interval_ms` is a separate option, so the two may
        // differ.
        if (options.tick_every.count() > 0) async::spawn(send_ticks(st, conn, options.tick_every));
        continue;
      }
      // Reached when the options ask for a refusal, whatever the check of the token found.
      json error = {{"code", "INVALID_REQUEST"}, {"message", "unauthorized: gateway token mismatch"}};
      if (options.hello == FakeGateway::Hello::RefuseNotPaired) {
        error = {{"code", "NOT_PAIRED"},
                 {"message", "pairing required: device is asking for more scopes than currently approved"},
                 {"details", {{"code", "PAIRING_REQUIRED"}, {"reason", "scope-upgrade"},
                              {"requestId", options.not_paired_request_id}}}};
      }
      const json refusal = {{"type", "res"}, {"id", id}, {"ok", false}, {"error", error}};
      co_await conn->send_text(dump_compact(refusal));
      conn->close();
      break;
    }
    FakeGateway::Handler handler;
    {
      std::lock_guard lock(st->m);
      // Copied so that it runs without the lock and may itself use the accessors.
      handler = st->handler;
    }
    FakeGateway::Reply reply;
    if (handler) reply = handler(method, frame->value("params", json()));
    if (!reply.send) continue;
    // A raw reply goes out as it stands: the request's id is not added, so the handler must put it
    // in if the client is to match the answer.
    if (reply.raw) {
      co_await conn->send_text(dump_compact(*reply.raw));
      continue;
    }
    json res = {{"type", "res"}, {"id", id}, {"ok", reply.ok}};
    if (!reply.payload.is_null()) res["payload"] = reply.payload;
    if (!reply.ok) res["error"] = {{"code", reply.error_code}, {"message", reply.error_message}};
    co_await conn->send_text(dump_compact(res));
  }
  // Reached by every `break` above. A newer connection may have become `current` by now, so it is
  // cleared only if it is still this one.
  std::lock_guard lock(st->m);
  if (st->current == conn) st->current.reset();
  std::erase_if(st->open, [&](const auto& entry) { return entry.first == conn; });
  st->changed();
}

// Ends when accept() yields nothing more, which is how closing the server in stop() finishes it.
Task<void> accept_loop(std::shared_ptr<FakeGateway::State> st) {
  for (;;) {
    auto conn = co_await st->server->accept();
    if (!conn) break;
    async::spawn(serve(st, conn));
  }
}

}  // namespace

std::shared_ptr<FakeGateway> FakeGateway::start() { return start(Options{}); }

std::shared_ptr<FakeGateway> FakeGateway::start(Options options) {
  auto gw = std::shared_ptr<FakeGateway>(new FakeGateway());
  gw->state_ = std::make_shared<State>();
  gw->state_->options = std::move(options);
  auto server = ws::Server::listen(gw->state_->options.port);
  // A fixed port may still be held for a moment by the listener of a fake that was just stopped
  // (its close runs on the runtime's threads).
  for (int i = 0; !server && gw->state_->options.port != 0 && i < 200; ++i) {
    // Up to 200 tries 25 ms apart, about five seconds. Port 0 is not retried, since the loop
    // requires a fixed port.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    server = ws::Server::listen(gw->state_->options.port);
  }
  if (!server) throw std::runtime_error(server.error());
  gw->state_->server = *server;
  // The coroutine holds the state itself, not the FakeGateway, so the object can be destroyed
  // while the loop is winding down.
  async::spawn(accept_loop(gw->state_));
  return gw;
}

FakeGateway::~FakeGateway() { stop(); }

uint16_t FakeGateway::port() const { return state_->server->port(); }
std::string FakeGateway::url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

void FakeGateway::set_options(Options options) {
  std::lock_guard lock(state_->m);
  state_->options = std::move(options);
}

void FakeGateway::on_request(Handler handler) {
  std::lock_guard lock(state_->m);
  state_->handler = std::move(handler);
}

void FakeGateway::push_raw(const std::string& text) {
  std::shared_ptr<ws::Connection> conn;
  {
    std::lock_guard lock(state_->m);
    conn = state_->current;
  }
  if (conn) async::block_on(conn->send_text(text));
}

namespace {
Task<void> send_all(std::shared_ptr<ws::Connection> conn, std::vector<std::string> frames,
                    std::function<void(size_t)> sent) {
  for (size_t i = 0; i < frames.size(); ++i) {
    // Called before the frame is sent, so it marks an attempt. If the second of three sends fails,
    // it has been called with 0 and 1, and the third frame is not tried.
    if (sent) sent(i);
    if (!co_await conn->send_text(std::move(frames[i]))) break;
  }
}
}  // namespace

void FakeGateway::push_many(std::vector<std::string> frames, std::function<void(size_t)> sent) {
  std::shared_ptr<ws::Connection> conn;
  {
    std::lock_guard lock(state_->m);
    conn = state_->current;
  }
  // One coroutine sends the whole batch, so the calling thread blocks once rather than per frame.
  if (conn) async::block_on(send_all(conn, std::move(frames), std::move(sent)));
}

void FakeGateway::push_event(const std::string& name, const json& payload) {
  push_raw(dump_compact(json{{"type", "event"}, {"event", name}, {"payload", payload}}));
}

void FakeGateway::drop_connection() {
  std::shared_ptr<ws::Connection> conn;
  {
    std::lock_guard lock(state_->m);
    conn = state_->current;
  }
  if (conn) conn->close();
}

void FakeGateway::push_event_to(const std::string& device_id, const std::string& name, const json& payload) {
  std::shared_ptr<ws::Connection> conn;
  {
    std::lock_guard lock(state_->m);
    // Has no early exit, so the last match wins: after a reconnect that is the newer connection.
    // Without a match nothing is sent.
    for (const auto& [c, device] : state_->open)
      if (device == device_id) conn = c;
  }
  if (conn) async::block_on(conn->send_text(dump_compact(json{{"type", "event"}, {"event", name}, {"payload", payload}})));
}

void FakeGateway::drop_all() {
  std::vector<std::shared_ptr<ws::Connection>> conns;
  {
    std::lock_guard lock(state_->m);
    for (const auto& entry : state_->open) conns.push_back(entry.first);
  }
  // Closing does not touch the list; each connection's own coroutine removes its entry as it ends.
  for (auto& c : conns) c->close();
}

int FakeGateway::open_connections() const {
  std::lock_guard lock(state_->m);
  return static_cast<int>(state_->open.size());
}

void FakeGateway::close_connection() {
  std::shared_ptr<ws::Connection> conn;
  {
    std::lock_guard lock(state_->m);
    conn = state_->current;
  }
  // Sends a close frame, whereas drop_connection() closes without sending one first.
  if (conn) async::block_on(conn->send_close());
}

void FakeGateway::stop() {
  if (state_->stopped.exchange(true)) return;
  // Null when start() threw because it could not listen; the destructor still comes through here
  // then.
  if (state_->server) state_->server->close();
  drop_all();
}

std::vector<json> FakeGateway::received() const {
  std::lock_guard lock(state_->m);
  return state_->received;
}

std::optional<json> FakeGateway::wait_for_request(const std::string& method, std::chrono::milliseconds timeout) {
  std::optional<json> found;
  wait_until(
      [&] {
        // Searches from the beginning, so a request that arrived before the call also satisfies
        // the wait, and the oldest match is returned.
        for (const auto& f : received())
          if (f.value("method", "") == method) {
            found = f;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

int FakeGateway::connections() const {
  std::lock_guard lock(state_->m);
  return state_->connections;
}

int FakeGateway::handshakes() const {
  std::lock_guard lock(state_->m);
  return state_->handshakes;
}

void FakeGateway::freeze(bool frozen) {
  state_->frozen = frozen;
  std::lock_guard lock(state_->m);
  state_->changed();
}

int FakeGateway::ticks() const {
  std::lock_guard lock(state_->m);
  return state_->ticks;
}

int FakeGateway::pings() const {
  std::lock_guard lock(state_->m);
  return state_->pings;
}

std::vector<FakeGateway::ProofCheck> FakeGateway::proofs() const {
  std::lock_guard lock(state_->m);
  return state_->proofs;
}

bool FakeGateway::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  // `pred` may use the accessors (which lock), so it runs without the lock; short waits make a
  // change between the check and the wait harmless.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so even a zero timeout gets one look.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(state_->m);
    state_->cv.wait_for(lock, std::chrono::milliseconds(10));
  }
}

}  // namespace kestrimon::testing

/*
 * Sends requests to the gateway, pairs them with their replies and builds the chat calls on top.
 * send_request enters a one-shot slot in pending_requests, queues the frame for the socket's
 * writer and waits until the slot is settled or the time is up. A chat send also opens a run under
 * its idempotency key, which follow_chat_send_reply corrects if the reply names another run. The
 * fail_ and end_ functions empty these tables with an error for whoever waits.
 */
#include <spdlog/spdlog.h>

#include "core/uuid.hpp"
#include "gateway_client/client_core.hpp"

namespace kestrimon::gateway_client {

ordered_json write_ws_status(const OpenClawWsStatus& status) {
  ordered_json j;
  j["connected"] = status.connected;
  j["error"] = status.error ? json(*status.error) : json(nullptr);
  return j;
}

ClientPtr new_ws_client(std::shared_ptr<const Settings> settings, std::string token,
                        async::QueuePtr<GatewayEvent> event_tx) {
  auto core = std::make_shared<ClientCore>();
  // Read before the next line moves `settings` away.
  core->url = settings->url;
  core->settings = std::move(settings);
  core->token = std::move(token);
  core->event_tx = std::move(event_tx);
  return std::make_shared<OpenClawWsClient>(std::move(core));
}

async::Task<OpenClawWsStatus> ws_status(const OpenClawWsClient& client) { co_return client.core()->read_status(); }

Status check_frame_size(const ClientCore& core, size_t bytes) {
  const size_t limit = core.max_payload;
  // Zero means that no limit is known, so the frame passes; one of exactly the limit passes too.
  if (limit == 0 || bytes <= limit) return {};
  // MB in the text means 1024 × 1024 bytes: a frame of 1,572,864 bytes against a limit of
  // 1,048,576 reads as 1.5 MB and 1.0 MB.
  constexpr double kMiB = 1024.0 * 1024.0;
  return fail(fmt::format("消息过大（{:.1f} MB），超过网关单条消息上限 {:.1f} MB，未发送。请减少图片数量或压缩图片后重试。",
                          static_cast<double>(bytes) / kMiB, static_cast<double>(limit) / kMiB));
}

namespace {

// `core` and `params` are held by reference across the wait, so the caller must keep both alive
// until this returns. `chat_key` is empty except for a chat.send, whose reply must be tied to a
// run.
async::Task<Result<json>> send_request(ClientCore& core, std::string method, const json& params,
                                       std::string chat_key) {
  if (!core.read_status().connected) co_return fail("OpenClaw not connected");
  const std::string id = uuid_v4();
  std::string frame = write_request(id, method, params);
  // Refused here, before it is queued: the gateway would close the whole connection on it.
  if (auto fits = check_frame_size(core, frame.size()); !fits) {
    spdlog::warn("Request {} refused: {} bytes exceed the gateway's limit of {}", method, frame.size(),
                 core.max_payload.load());
    co_return fail(fits.error());
  }

  auto slot = async::OneShot<Result<json>>::make();
  {
    // Entered before the frame is queued, or a fast reply could find no entry to settle.
    std::lock_guard lock(core.pending_mutex);
    core.pending_requests.insert_or_assign(id, PendingRequest{std::move(slot.first), std::move(chat_key)});
  }
  // The entry leaves the table on every way out of this function.
  auto forget = [&core, &id] {
    std::lock_guard lock(core.pending_mutex);
    core.pending_requests.erase(id);
  };
  {
    // The queue pointer is copied and the lock released first, so forget() does not take
    // pending_mutex with outbound_mutex held.
    std::unique_lock lock(core.outbound_mutex);
    auto queue = core.outbound_tx;
    lock.unlock();
    if (!queue) {
      forget();
      co_return fail("WebSocket not ready");
    }
    // A refused push means no reply can come, so this fails at once instead of sitting out the
    // timeout.
    if (!queue->push(ws::Outgoing{std::move(frame)})) {
      forget();
      co_return fail("channel closed");
    }
  }
  auto outcome = co_await slot.second.wait(core.settings->request_timeout);
  switch (outcome.status) {
    case async::WaitStatus::Value:
      co_return std::move(*outcome.value);
    case async::WaitStatus::Closed:
      co_return fail("Response channel closed");
    case async::WaitStatus::Timeout:
      break;
  }
  // Without this, a request that got no reply would stay in the table.
  forget();
  co_return fail("Request timeout");
}

}  // namespace

async::Task<Result<json>> core_request(ClientCore& core, std::string method, json params) {
  co_return co_await send_request(core, std::move(method), params, std::string());
}

async::Task<Result<json>> gateway_request(OpenClawWsClient& client, std::string method, json params) {
  // Our own reference keeps the core alive if the client is dropped during the wait.
  auto core = client.core();
  co_return co_await send_request(*core, std::move(method), params, std::string());
}

// For key k1, a runId of r7 gives r7, a payload with runIds or aborted gives nothing, and an empty
// object or a non-object gives k1. An empty runId counts as absent; of runIds and aborted only the
// presence matters, not the value.
std::optional<std::string> reply_run_id(const std::string& key, const json& payload) {
  if (payload.is_object()) {
    auto run = payload.find("runId");
    if (run != payload.end() && run->is_string() && !run->get_ref<const std::string&>().empty())
      return run->get<std::string>();
    if (payload.contains("runIds") || payload.contains("aborted")) return std::nullopt;
  }
  return key;
}

void follow_chat_send_reply(ClientCore& core, const std::string& key, const json& payload) {
  const std::optional<std::string> run = reply_run_id(key, payload);
  // An empty `run` differs from the key, so a stop word goes on to the cleanup below.
  if (run == key) return;
  {
    std::lock_guard lock(core.runs_mutex);
    core.open_runs.erase(key);
  }
  std::lock_guard waiters(core.waiters_mutex);
  auto [first, last] = core.chat_waiters.equal_range(key);
  // The senders are taken out first because the loop below may insert into the same multimap. With
  // key k1 and a reply naming r7, k1's waiters end up under r7, next to those already there.
  std::vector<ChatSender> moved;
  for (auto it = first; it != last; ++it) moved.push_back(std::move(it->second));
  core.chat_waiters.erase(first, last);
  for (auto& sender : moved) {
    // A stop word starts no run: there is no reply text to wait for.
    if (!run) sender.send(std::string("无回复"));
    else core.chat_waiters.emplace(*run, std::move(sender));
  }
  std::lock_guard buffers(core.buffers_mutex);
  core.chat_buffers.erase(key);
}

async::AsyncMutex& model_change_gate() {
  static async::AsyncMutex gate;
  return gate;
}

// Returns the id of the run that carries the message, or an empty optional when it started none.
// The idempotency key stands in as the run id until the reply says otherwise.
async::Task<Result<std::optional<std::string>>> chat_send(OpenClawWsClient& client, std::string message,
                                                          std::string idempotency_key,
                                                          std::optional<std::string> session_key,
                                                          std::optional<json> attachments) {
  {
    // Released at the end of this block, so sends do not hold each other up while they wait for
    // replies.
    auto passed = co_await model_change_gate().lock();  // only waits while a model change is under way
  }
  auto core = client.core();
  const std::string session = session_key_or_default(session_key);
  json params;
  params["sessionKey"] = session;
  params["message"] = std::move(message);
  params["deliver"] = false;
  params["idempotencyKey"] = idempotency_key;
  if (attachments && attachments->is_array() && !attachments->empty()) params["attachments"] = std::move(*attachments);
  // The run is open from before the send: its first events may overtake the reply.
  {
    std::lock_guard lock(core->runs_mutex);
    core->open_runs.insert_or_assign(idempotency_key, session);
  }
  // The reply is followed (follow_chat_send_reply) by the connection task as it reads it, in
  // order with the run's events.
  auto reply = co_await send_request(*core, "chat.send", params, idempotency_key);
  if (!reply) {
    // The caller hears of this failure itself.
    std::lock_guard lock(core->runs_mutex);
    // Taken out so that end_open_runs does not later send the page a second error for it.
    core->open_runs.erase(idempotency_key);
    co_return fail(reply.error());
  }
  co_return reply_run_id(idempotency_key, *reply);
}

async::Task<Result<std::optional<std::string>>> send_chat(OpenClawWsClient& client, std::string message,
                                                          std::optional<std::string> session_key,
                                                          std::optional<json> attachments) {
  std::string key = uuid_v4();
  co_return co_await chat_send(client, std::move(message), key, std::move(session_key), std::move(attachments));
}

void fail_chat_waiters(ClientCore& core, const std::string& message) {
  std::multimap<std::string, ChatSender> taken;
  {
    std::lock_guard lock(core.waiters_mutex);
    // Swapped out under the lock, so a second call finds an empty table and settles nobody twice.
    taken.swap(core.chat_waiters);
    for (auto& [run, sender] : taken) sender.send(fail(message));
  }
  std::lock_guard lock(core.buffers_mutex);
  core.chat_buffers.clear();
}

void note_chat_run(ClientCore& core, const json& payload) {
  if (!payload.is_object()) return;
  auto run = payload.find("runId");
  auto state = payload.find("state");
  if (run == payload.end() || !run->is_string() || state == payload.end() || !state->is_string()) return;
  std::lock_guard lock(core.runs_mutex);
  if (*state == "final" || *state == "error" || *state == "aborted") {
    core.open_runs.erase(run->get<std::string>());
  } else if (*state == "delta") {
    auto session = payload.find("sessionKey");
    // try_emplace leaves a run that chat_send opened with the session it recorded. A run first
    // seen here is entered with the event's session, or the main one if the event names none.
    core.open_runs.try_emplace(run->get<std::string>(),
                               session != payload.end() && session->is_string() ? session->get<std::string>()
                                                                                : std::string(kMainSessionKey));
  }
}

void end_open_runs(ClientCore& core, const std::string& message) {
  std::map<std::string, std::string> runs;
  {
    std::lock_guard lock(core.runs_mutex);
    // Taking the whole table at once gives each run one error event here and lets the pushes go
    // out without runs_mutex held.
    runs.swap(core.open_runs);
  }
  for (auto& [run, session] : runs) {
    json payload = {{"runId", run}, {"sessionKey", session}, {"state", "error"}, {"errorMessage", message}};
    core.event_tx->push(GatewayEvent{"chat", std::move(payload)});
  }
}

void fail_pending_requests(ClientCore& core, const std::string& message) {
  std::map<std::string, PendingRequest> taken;
  {
    std::lock_guard lock(core.pending_mutex);
    taken.swap(core.pending_requests);
  }
  for (auto& [id, pending] : taken) pending.reply.send(fail(message));
}

// The waiter starts under our own key; if the reply names another run, follow_chat_send_reply
// moves it there and the slot here still gets the text.
async::Task<Result<std::string>> chat_and_wait(OpenClawWsClient& client, std::string message,
                                               std::optional<std::string> session_key,
                                               std::chrono::milliseconds timeout) {
  auto core = client.core();
  const std::string key = uuid_v4();
  auto slot = async::OneShot<Result<std::string>>::make();
  {
    std::lock_guard lock(core->waiters_mutex);
    core->chat_waiters.erase(key);
    core->chat_waiters.emplace(key, std::move(slot.first));
  }
  auto forget = [&core, &key] {
    std::lock_guard waiters(core->waiters_mutex);
    core->chat_waiters.erase(key);
    std::lock_guard buffers(core->buffers_mutex);
    core->chat_buffers.erase(key);
  };
  auto sent = co_await chat_send(client, std::move(message), key, std::move(session_key), std::nullopt);
  if (!sent) {
    forget();
    co_return fail(sent.error());
  }
  // `timeout` starts only now, after the send's own wait: with 60 s here and a request timeout of
  // 30 s, the caller can wait about 90 s, plus any time at the model change gate.
  auto outcome = co_await slot.second.wait(timeout);
  switch (outcome.status) {
    case async::WaitStatus::Value:
      co_return std::move(*outcome.value);
    case async::WaitStatus::Closed:
      co_return fail("Chat response channel closed");
    case async::WaitStatus::Timeout:
      break;
  }
  forget();
  co_return fail("Chat response timeout");
}

async::Task<Result<std::string>> send_chat_and_wait(ClientPtr client, std::string message,
                                                    std::chrono::milliseconds timeout) {
  bool connected = false;
  const Settings& cfg = *client->core()->settings;
  // Polls so that a client still connecting gets its chance. With 10 checks and a 500 ms poll it
  // gives up after about 5 s; a count of 0 fails without looking.
  for (int i = 0; i < cfg.chat_connect_checks && !connected; ++i) {
    connected = client->core()->read_status().connected;
    if (!connected) co_await async::sleep_for(cfg.connect_poll);
  }
  if (!connected) co_return fail("OpenClaw WebSocket not connected");
  auto result = co_await chat_and_wait(*client, std::move(message), std::nullopt, timeout);
  if (!result) co_return fail("OpenClaw WS chat failed: " + result.error());
  co_return result;
}

}  // namespace kestrimon::gateway_client

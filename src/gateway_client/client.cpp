#include <spdlog/spdlog.h>

#include "core/uuid.hpp"
#include "gateway_client/client_core.hpp"

namespace kestrimon::gateway_client {

Settings& settings() {
  static Settings s;
  return s;
}

ordered_json write_ws_status(const OpenClawWsStatus& status) {
  ordered_json j;
  j["connected"] = status.connected;
  j["error"] = status.error ? json(*status.error) : json(nullptr);
  return j;
}

ClientPtr new_ws_client(std::string url, std::string token, async::QueuePtr<GatewayEvent> event_tx) {
  auto core = std::make_shared<ClientCore>();
  core->url = std::move(url);
  core->token = std::move(token);
  core->event_tx = std::move(event_tx);
  return std::make_shared<OpenClawWsClient>(std::move(core));
}

async::Task<OpenClawWsStatus> ws_status(const OpenClawWsClient& client) { co_return client.core()->read_status(); }

async::Task<Result<json>> gateway_request(OpenClawWsClient& client, std::string method, json params) {
  auto core = client.core();
  if (!core->read_status().connected) co_return fail("OpenClaw not connected");
  const std::string id = uuid_v4();
  const std::string frame = write_request(id, method, params);

  auto slot = async::OneShot<Result<json>>::make();
  {
    std::lock_guard lock(core->pending_mutex);
    core->pending_requests.insert_or_assign(id, std::move(slot.first));
  }
  // The entry leaves the table on every way out of this function.
  auto forget = [&core, &id] {
    std::lock_guard lock(core->pending_mutex);
    core->pending_requests.erase(id);
  };
  {
    std::unique_lock lock(core->outbound_mutex);
    auto queue = core->outbound_tx;
    lock.unlock();
    if (!queue) {
      forget();
      co_return fail("WebSocket not ready");
    }
    if (!queue->push(OutboundMessage{frame})) {
      forget();
      co_return fail("channel closed");
    }
  }
  auto outcome = co_await slot.second.wait(settings().request_timeout);
  switch (outcome.status) {
    case async::WaitStatus::Value:
      co_return std::move(*outcome.value);
    case async::WaitStatus::Closed:
      co_return fail("Response channel closed");
    case async::WaitStatus::Timeout:
      break;
  }
  forget();
  co_return fail("Request timeout");
}

async::Task<Status> chat_send(OpenClawWsClient& client, std::string message, std::string idempotency_key,
                              std::optional<std::string> session_key, std::optional<json> attachments) {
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
  auto reply = co_await gateway_request(client, "chat.send", std::move(params));
  if (!reply) {
    // The caller hears of this failure itself.
    std::lock_guard lock(core->runs_mutex);
    core->open_runs.erase(idempotency_key);
    co_return fail(reply.error());
  }
  co_return Status{};
}

async::Task<Result<std::string>> send_chat(OpenClawWsClient& client, std::string message,
                                           std::optional<std::string> session_key, std::optional<json> attachments) {
  std::string key = uuid_v4();
  auto sent = co_await chat_send(client, std::move(message), key, std::move(session_key), std::move(attachments));
  if (!sent) co_return fail(sent.error());
  co_return key;
}

void fail_chat_waiters(ClientCore& core, const std::string& message) {
  std::map<std::string, ChatSender> taken;
  {
    std::lock_guard lock(core.waiters_mutex);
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
    core.open_runs.try_emplace(run->get<std::string>(),
                               session != payload.end() && session->is_string() ? session->get<std::string>()
                                                                                : std::string(kMainSessionKey));
  }
}

void end_open_runs(ClientCore& core, const std::string& message) {
  std::map<std::string, std::string> runs;
  {
    std::lock_guard lock(core.runs_mutex);
    runs.swap(core.open_runs);
  }
  for (auto& [run, session] : runs) {
    json payload = {{"runId", run}, {"sessionKey", session}, {"state", "error"}, {"errorMessage", message}};
    core.event_tx->push(GatewayEvent{"chat", std::move(payload)});
  }
}

void fail_pending_requests(ClientCore& core, const std::string& message) {
  std::map<std::string, ReplySender> taken;
  {
    std::lock_guard lock(core.pending_mutex);
    taken.swap(core.pending_requests);
  }
  for (auto& [id, sender] : taken) sender.send(fail(message));
}

async::Task<Result<std::string>> chat_and_wait(OpenClawWsClient& client, std::string message,
                                               std::optional<std::string> session_key,
                                               std::chrono::milliseconds timeout) {
  auto core = client.core();
  const std::string key = uuid_v4();
  auto slot = async::OneShot<Result<std::string>>::make();
  {
    std::lock_guard lock(core->waiters_mutex);
    core->chat_waiters.insert_or_assign(key, std::move(slot.first));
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
  for (int i = 0; i < 50 && !connected; ++i) {
    connected = client->core()->read_status().connected;
    if (!connected) co_await async::sleep_for(settings().connect_poll);
  }
  if (!connected) co_return fail("OpenClaw WebSocket not connected");
  auto result = co_await chat_and_wait(*client, std::move(message), std::nullopt, timeout);
  if (!result) co_return fail("OpenClaw WS chat failed: " + result.error());
  co_return result;
}

}  // namespace kestrimon::gateway_client

/*
 * Turns chat, session, approval and node commands into gateway requests: the JSON parameters are
 * built here, and the gateway's payload or error goes back to the caller. Commands that talk to
 * the gateway first pass through connected_client; those that need the client for one plain call
 * use request. The status command treats a missing client as a state to report, not as an error.
 * Nothing is kept here between calls: the connection and the settings are reached through the
 * state passed by reference, which must outlive the coroutine.
 */
#include "gateway_client/commands.hpp"

#include <spdlog/spdlog.h>

#include "app/data_dir.hpp"
#include "app/product.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "gateway_client/client_core.hpp"
#include "gateway_client/session_files.hpp"

namespace kestrimon::gateway_client {
namespace {

using async::Task;

// Every gateway command's road: make sure the connection stands, then take the client.
Task<Result<ClientPtr>> connected_client(OpenClawWsState& state) {
  // The client is read after this wait, not before, so that it is the one current once the
  // connection stands.
  auto ready = co_await ensure_gateway_connected(state);
  if (!ready) co_return fail(ready.error());
  auto client = current_ws_client(state);
  // Callers dereference the pointer without testing it, so a null one must end here as an error.
  if (!client) co_return fail("OpenClaw WebSocket not initialized");
  co_return client;
}

Task<Result<json>> request(OpenClawWsState& state, std::string method, json params) {
  auto client = co_await connected_client(state);
  if (!client) co_return fail(client.error());
  co_return co_await gateway_request(**client, std::move(method), std::move(params));
}

}  // namespace

Task<Result<json>> send_to_openclaw(OpenClawWsState& state, std::string message, std::optional<std::string> session_key,
                                    std::optional<json> attachments) {
  auto client = co_await connected_client(state);
  if (!client) co_return fail(client.error());
  auto run = co_await send_chat(**client, std::move(message), std::move(session_key), std::move(attachments));
  // Two layers: a failed Result is an error, while an empty value inside a good one is a normal
  // outcome.
  if (!run) co_return fail(run.error());
  // The run that will stream the reply; null when the message starts none (a stop word).
  co_return *run ? json(**run) : json(nullptr);
}

Task<Result<json>> send_chat_ws(OpenClawWsState& state, std::string message, std::optional<std::string> session_key) {
  co_return co_await send_to_openclaw(state, std::move(message), std::move(session_key), std::nullopt);
}

// The gateway's payload is dropped: an accepted abort gives null, a refused one gives its error.
Task<Result<json>> abort_chat(OpenClawWsState& state, std::string run_id, std::optional<std::string> session_key) {
  auto client = co_await connected_client(state);
  if (!client) co_return fail(client.error());
  json params = {{"sessionKey", session_key_or_default(session_key)}, {"runId", run_id}};
  spdlog::info("🛑 Aborting chat run: {}", run_id);
  auto reply = co_await gateway_request(**client, "chat.abort", std::move(params));
  if (!reply) co_return fail(reply.error());
  co_return json(nullptr);
}

Task<Result<json>> get_chat_history(OpenClawWsState& state, uint64_t limit, std::optional<std::string> session_key) {
  json params = {{"sessionKey", session_key_or_default(session_key)}, {"limit", limit}};
  co_return co_await request(state, "chat.history", std::move(params));
}

// The id picks the method. "plugin:7" goes straight to the plugin method; "7" is tried as an exec
// approval first, and as a plugin one only if the gateway does not know it.
Task<Result<json>> resolve_exec_approval(OpenClawWsState& state, std::string id, std::string decision) {
  auto client = co_await connected_client(state);
  if (!client) co_return fail(client.error());
  // Passed by copy, not moved, because the fallback below may send the same parameters again.
  const json params = {{"id", id}, {"decision", decision}};
  if (id.starts_with("plugin:")) co_return co_await gateway_request(**client, "plugin.approval.resolve", params);
  auto reply = co_await gateway_request(**client, "exec.approval.resolve", params);
  // Other errors go back as they are, so the plugin method's answer does not hide the real reason.
  if (reply || !is_approval_not_found_error(reply.error())) co_return reply;
  co_return co_await gateway_request(**client, "plugin.approval.resolve", params);
}

Task<Result<json>> list_chat_sessions(OpenClawWsState& state, std::optional<uint64_t> limit) {
  // An absent limit becomes 50, but an explicit 0 is sent as 0.
  json params = {{"includeGlobal", false},
                 {"includeUnknown", false},
                 {"includeDerivedTitles", true},
                 {"includeLastMessage", true},
                 {"limit", limit.value_or(50)}};
  co_return co_await request(state, "sessions.list", std::move(params));
}

Task<Result<json>> create_chat_session(OpenClawWsState& state, std::optional<std::string> label) {
  auto client = co_await connected_client(state);
  if (!client) co_return fail(client.error());
  // A new UUID makes the key differ on each call, so calling again asks for another session.
  json params = {{"key", std::string("agent:main:") + product::kLowerName + "-" + uuid_v4()}};
  // The session starts on the current model, not on the gateway's default (which may not have
  // caught up with a model chosen a moment ago).
  if (const auto& current = state.settings->session_model) {
    std::string model = text::trim(current());
    if (!model.empty()) params["model"] = std::move(model);
  }
  if (label) {
    // "  Notes " is sent as "Notes"; a label of blanks only is left out, like an absent one.
    std::string trimmed = text::trim(*label);
    if (!trimmed.empty()) params["label"] = trimmed;
  }
  co_return co_await gateway_request(**client, "sessions.create", std::move(params));
}

Task<Result<json>> delete_chat_session(OpenClawWsState& state, std::optional<std::string> session_key) {
  json params = {{"key", session_key_or_default(session_key)}, {"deleteTranscript", true}};
  auto reply = co_await request(state, "sessions.delete", std::move(params));
  // Local files go only after the gateway has confirmed the deletion; a refused one leaves them
  // alone.
  if (reply) {
    // The reply is copied into the task because the original is still returned below.
    auto tidy = [answer = *reply] { remove_deleted_session_files(answer, app::data_dir()); };
    co_await async::run_blocking(std::move(tidy));
  }
  co_return reply;
}

Task<Result<json>> reset_chat_session(OpenClawWsState& state, std::optional<std::string> session_key) {
  json params = {{"key", session_key_or_default(session_key)}, {"reason", "reset"}};
  co_return co_await request(state, "sessions.reset", std::move(params));
}

Task<Result<json>> list_openclaw_nodes(OpenClawWsState& state) {
  co_return co_await request(state, "node.list", json::object());
}

Task<Result<json>> get_openclaw_ws_status(OpenClawWsState& state) {
  auto ready = co_await ensure_gateway_connected(state);
  if (!ready) co_return fail(ready.error());
  auto client = current_ws_client(state);
  // No client yet still gives a successful answer, with the connected flag false; a failed
  // connection attempt above gives an error instead.
  if (!client) co_return json(write_ws_status({false, std::string("Initializing...")}));
  co_return json(write_ws_status(co_await ws_status(*client)));
}

}  // namespace kestrimon::gateway_client

/*
 * Declares coroutines that share one connection state by reference and take their other arguments
 * by value, so only the state has to outlive the task. Failures come back in the Result, and
 * successful answers are JSON ready to hand on.
 */
#pragma once
// The page's chat, session, approval, node and status commands (arguments already read).
#include <cstdint>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/json.hpp"
#include "gateway_client/gateway_client.hpp"

namespace kestrimon::gateway_client {

// Success means the message was taken, not that the reply is complete: the value is the run, or
// null.
async::Task<Result<json>> send_to_openclaw(OpenClawWsState& state, std::string message,
                                           std::optional<std::string> session_key, std::optional<json> attachments);
async::Task<Result<json>> send_chat_ws(OpenClawWsState& state, std::string message,
                                       std::optional<std::string> session_key);
async::Task<Result<json>> abort_chat(OpenClawWsState& state, std::string run_id, std::optional<std::string> session_key);
async::Task<Result<json>> get_chat_history(OpenClawWsState& state, uint64_t limit,
                                           std::optional<std::string> session_key);
// May take two gateway requests, one after the other, when the id has no "plugin:" prefix.
async::Task<Result<json>> resolve_exec_approval(OpenClawWsState& state, std::string id, std::string decision);
async::Task<Result<json>> list_chat_sessions(OpenClawWsState& state, std::optional<uint64_t> limit);
async::Task<Result<json>> create_chat_session(OpenClawWsState& state, std::optional<std::string> label);
// Also removes local session files before it returns, once the gateway has agreed.
async::Task<Result<json>> delete_chat_session(OpenClawWsState& state, std::optional<std::string> session_key);
async::Task<Result<json>> reset_chat_session(OpenClawWsState& state, std::optional<std::string> session_key);
async::Task<Result<json>> list_openclaw_nodes(OpenClawWsState& state);
async::Task<Result<json>> get_openclaw_ws_status(OpenClawWsState& state);

}  // namespace kestrimon::gateway_client

// Where a chat session's commands run: the gateway, or a node with the security policy in force.
#include "agent_settings/agent_settings.hpp"
#include "agent_settings/internal.hpp"
#include "core/text.hpp"

namespace kestrimon::agent_settings {

using async::Task;
namespace gc = gateway_client;

// Combines two sources, the local approvals and the gateway's configuration; if either cannot be
// read the call fails instead of falling back to a default policy. `state` is held by reference
// across the await, so it must outlive the task.
Task<Result<std::pair<std::string, std::string>>> resolve_node_exec_policy(gc::OpenClawWsState& state) {
  auto approvals = load_exec_approvals();
  if (!approvals) co_return fail(approvals.error());
  auto snapshot = co_await fetch_config_snapshot(state);
  if (!snapshot) co_return fail(snapshot.error());
  // Null when the snapshot carries no configuration; otherwise it points into `snapshot`, which
  // must stay alive while it is used.
  const json* config = snapshot->config ? &*snapshot->config : nullptr;
  const SecuritySettings s = security_settings_from_config(config, approvals->document);
  co_return std::pair{std::string(text_name(s.exec.security)), std::string(text_name(s.exec.ask))};
}

Task<Result<json>> set_chat_exec_target(gc::OpenClawWsState& state, std::optional<std::string> session_key,
                                        std::optional<std::string> node_id) {
  auto client = co_await connected_client(state);
  if (!client) co_return fail(client.error());
  // An id that trims to nothing counts as no id, so it selects the gateway just as a missing one
  // does.
  const std::string node = node_id ? text::trim(*node_id) : std::string();
  // The four exec fields go out in every patch: all null for the gateway, all filled for a node,
  // never a mix.
  json params = {{"key", gc::session_key_or_default(session_key)},
                 {"execHost", nullptr},
                 {"execNode", nullptr},
                 {"execSecurity", nullptr},
                 {"execAsk", nullptr}};
  if (!node.empty()) {
    auto policy = co_await resolve_node_exec_policy(state);
    // Leaving here sends no patch at all, so a node is never set without its policy.
    if (!policy) co_return fail(policy.error());
    params["execHost"] = "node";
    params["execNode"] = node;
    params["execSecurity"] = policy->first;
    params["execAsk"] = policy->second;
  }
  co_return co_await gc::gateway_request(**client, "sessions.patch", std::move(params));
}

}  // namespace kestrimon::agent_settings

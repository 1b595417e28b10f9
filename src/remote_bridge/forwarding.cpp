// Remote commands from the WeChat official account and the Siri shortcut: each runs as a chat of
// the main session on the local gateway, and the final text goes back over the backend link.
#include <spdlog/spdlog.h>

#include "remote_bridge/internal.hpp"

namespace kestrimon::remote_bridge {

async::Task<void> forward_remote_command(CommandKind kind, std::optional<uint64_t> message_id, std::string command,
                                         gateway_client::ClientPtr client, OutboundQueue tx,
                                         std::chrono::milliseconds timeout) {
  Result<std::string> result = fail("OpenClaw WebSocket not initialized");
  if (client) result = co_await gateway_client::send_chat_and_wait(client, std::move(command), timeout);
  client.reset();
  if (!result) {
    // No reply: an error passed off as the agent's answer would report a failure as success.
    if (kind == CommandKind::Siri) spdlog::error("❌ Failed to forward Siri command to OpenClaw: {}", result.error());
    else spdlog::error("❌ Failed to forward WX command to OpenClaw: {}", result.error());
    co_return;
  }
  json reply = {{"message_id", message_id ? json(*message_id) : json(nullptr)},
                {"result", std::move(*result)},
                {"type", kind == CommandKind::Siri ? "siri_reply" : "wx_reply"}};
  (void)tx->push(OutboundGatewayMessage(std::in_place_type<json>, std::move(reply)));
}

}  // namespace kestrimon::remote_bridge

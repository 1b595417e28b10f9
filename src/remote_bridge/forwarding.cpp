// Remote commands from the WeChat official account and the Siri shortcut: each runs as a chat of
// the main session on the local gateway, and the final text goes back over the backend link.
#include <spdlog/spdlog.h>

#include "remote_bridge/internal.hpp"

namespace kestrimon::remote_bridge {

std::string remote_command_prompt(const std::string& command, const CallbackAccess* callback) {
  if (!callback || !callback->serving) return command;
  return command + "\n\n" +
         fmt::format(
             "[回调] 需要给远程联系人发消息时，用 exec 运行下面的命令，把尖括号中的内容换成实际的值，"
             "Authorization 请求头原样保留：\n"
             "curl -s -X POST http://127.0.0.1:{}/callback -H 'Content-Type: application/json' "
             "-H '{}' -d '{{\"account_id\":\"<账号>\",\"messages\":[{{\"type\":\"text\",\"to\":\"<联系人>\","
             "\"text\":\"<内容>\"}}]}}'",
             callback->port, "Authorization: " + callback_authorization(callback->secret));
}

async::Task<void> forward_remote_command(CommandKind kind, std::optional<uint64_t> message_id, std::string command,
                                         gateway_client::ClientPtr client, OutboundQueue tx,
                                         std::chrono::milliseconds timeout, std::shared_ptr<const CallbackAccess> callback) {
  Result<std::string> result = fail("OpenClaw WebSocket not initialized");
  std::string prompt = remote_command_prompt(command, callback.get());
  callback.reset();
  if (client) result = co_await gateway_client::send_chat_and_wait(client, std::move(prompt), timeout);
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

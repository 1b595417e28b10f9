#pragma once
// Internal: the backend link, its outbound queue, the remote command forwarders and the
// callback server. Other subsystems use remote_bridge.hpp only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/app_handle.hpp"
#include "core/async.hpp"
#include "core/http_server.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "gateway_client/gateway_client.hpp"
#include "remote_bridge/remote_bridge.hpp"

namespace kestrimon::remote_bridge {

// One message of an OpenClaw callback as the program passes it on.
struct OpenClawResponseEvent {
  std::string id;
  std::string msg_type = "openclaw_response";
  json payload;
  int64_t timestamp = 0;
};
// {"id","msg_type","payload","timestamp"}
ordered_json event_json(const OpenClawResponseEvent& event);

// The element of the link's outbound queue: a JSON value sent as it is (Direct), or a callback
// event sent as {"type","payload"} (Wrapped).
using OutboundGatewayMessage = std::variant<json, OpenClawResponseEvent>;
using OutboundQueue = async::QueuePtr<OutboundGatewayMessage>;
using PageQueue = async::QueuePtr<OpenClawResponseEvent>;

// The frame text of one element.
std::string frame_text(const OutboundGatewayMessage& message);

// gateway_url + "/ws/connect?user_id=…&device_id=…&token=…" (token percent-encoded).
std::string backend_link_url(const std::string& gateway_url, uint64_t user_id, uint64_t device_id,
                             const std::string& token);
// `text` with every occurrence of the token (as it is and percent-encoded) replaced by "***".
std::string mask_secret(std::string text, const std::string& token);
// Why the address must not be opened (plain ws:// to a host that is not loopback), if it must not.
std::optional<std::string> plain_link_refusal(std::string_view url);
// The message id of a remote command: a non-negative integer within 64 bits, else none.
std::optional<uint64_t> command_message_id(const json& message);
// A JSON reader's error as kind and position, without the text it read.
std::string json_error_text(const std::string& what);

// Where and how the agent posts callbacks in this session: told to the agent with each remote
// command once the session's callback server runs.
struct CallbackAccess {
  uint16_t port = 0;
  std::string secret;
  std::atomic<bool> serving{false};
};
// The text the agent gets for a remote command: the command, followed by how to post a callback
// while the session's callback server runs.
std::string remote_command_prompt(const std::string& command, const CallbackAccess* callback);

// What a link needs besides its settings.
struct LinkConfig {
  std::string gateway_url;
  uint64_t user_id = 0;
  uint64_t device_id = 0;
  std::string token;
  // The gateway client at the moment a remote command starts.
  std::function<gateway_client::ClientPtr()> current_client;
  std::shared_ptr<const CallbackAccess> callback;  // none: the agent is told of no callback
};

// The link object: made with its queue and bridge, then handed to its task once.
class WebSocketClient {
 public:
  static WebSocketClient create(LinkConfig config, const Settings& settings);
  // A further sender of the outbound queue (for the callback server).
  OutboundQueue callback_tx() const;
  // Starts the link task and answers its handle at once.
  static BackendLinkHandle start(WebSocketClient client);

  std::shared_ptr<LinkControl> control() const { return control_; }

 private:
  std::shared_ptr<LinkControl> control_;
};

enum class CommandKind { Siri, Wx };
// Runs the command as a chat of the main session and queues the reply; a failure is only logged.
async::Task<void> forward_remote_command(CommandKind kind, std::optional<uint64_t> message_id, std::string command,
                                         gateway_client::ClientPtr client, OutboundQueue tx,
                                         std::chrono::milliseconds timeout,
                                         std::shared_ptr<const CallbackAccess> callback = nullptr);

// A fresh secret for one session's callback server (64 hex digits), and the Authorization
// header value that carries it.
std::string new_callback_secret();
std::string callback_authorization(const std::string& secret);

// The callback server's answers, before and after the body is read.
std::optional<http_server::Response> check_callback_head(const http_server::Head& head, uint16_t port,
                                                         const std::string& secret);
http_server::Response handle_callback_body(const http_server::Head& head, http_server::Body body,
                                           const OutboundQueue& backend, const PageQueue& page, size_t body_limit);

// Binds 127.0.0.1:`port` and serves "/callback" to requests that carry `secret`; the error is
// "Failed to bind callback server to …". The page queue is closed when the server ends.
Result<CallbackServerHandle> run_callback_server(uint16_t port, std::string secret, OutboundQueue backend,
                                                 PageQueue page, const Settings& settings);

// Emits every queued event to the page as "openclaw-response" until the queue is closed and empty.
async::Task<void> forward_callback_events(app::AppHandlePtr app, PageQueue page);

}  // namespace kestrimon::remote_bridge

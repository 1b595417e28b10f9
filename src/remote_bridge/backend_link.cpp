// The link to the maker's backend gateway: connect, wait on the outbound queue, the socket and
// the ping tick, dispatch what arrives, reconnect after a pause; stopped through its handle.
#include <spdlog/spdlog.h>

#include <deque>
#include <mutex>

#include "core/json_file.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/ws.hpp"
#include "remote_bridge/internal.hpp"

namespace kestrimon::remote_bridge {
namespace {

using async::Clock;
using async::Task;

constexpr const char* kConnectFailed = "main gateway websocket connect failed";
constexpr const char* kDisconnected = "main gateway websocket disconnected";

// What wakes the link task: all sources go through one queue, so the task takes them in the
// order they came and none is starved.
struct StopEvent {};
struct OutboundEvent {
  std::optional<OutboundGatewayMessage> message;  // none: the queue was closed
};
struct OpenedEvent {
  uint64_t attempt;
  Result<std::shared_ptr<ws::Connection>> connection;
};
struct SocketEvent {
  uint64_t attempt;
  ws::Item item;
};
using LinkEvent = std::variant<StopEvent, OutboundEvent, OpenedEvent, SocketEvent>;

}  // namespace

struct LinkControl {
  LinkConfig config;
  Settings settings;
  OutboundQueue outbound = async::make_queue<OutboundGatewayMessage>();
  async::QueuePtr<LinkEvent> inbox = async::make_queue<LinkEvent>();
  std::shared_ptr<WorkerBridgeApi> bridge;
  std::atomic<bool> started{false};
  std::atomic<bool> stop_requested{false};
  async::Latch ended;
  // The open connection, so that a stop can close it under a write that does not finish.
  std::mutex connection_m;
  std::shared_ptr<ws::Connection> connection;

  void set_connection(std::shared_ptr<ws::Connection> conn) {
    std::lock_guard lock(connection_m);
    connection = std::move(conn);
  }
};

namespace {

Task<void> pump_outbound(std::shared_ptr<LinkControl> link) {
  for (;;) {
    auto message = co_await link->outbound->pop();
    const bool closed = !message.has_value();
    if (!link->inbox->push(OutboundEvent{std::move(message)})) break;
    if (closed) break;
  }
}

Task<void> pump_socket(std::shared_ptr<LinkControl> link, uint64_t attempt, std::shared_ptr<ws::Connection> conn) {
  for (;;) {
    auto item = co_await conn->next();
    if (!item) continue;
    const auto kind = item->kind;
    const bool last = kind == ws::Item::Kind::Close || kind == ws::Item::Kind::Error || kind == ws::Item::Kind::End;
    if (!link->inbox->push(SocketEvent{attempt, std::move(*item)})) break;
    if (last) break;
  }
}

Task<void> open_connection(std::shared_ptr<LinkControl> link, uint64_t attempt, std::string url) {
  auto opened = co_await ws::Connection::connect(url, link->settings.open_timeout);
  std::shared_ptr<ws::Connection> conn = opened ? *opened : nullptr;
  // A link that has ended no longer reads its events: the late connection is closed here.
  if (!link->inbox->push(OpenedEvent{attempt, std::move(opened)}) && conn) conn->close();
}

void start_command(LinkControl& link, const json& value) {
  if (!value.is_object()) return;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return;
  const std::string& t = type->get_ref<const std::string&>();
  CommandKind kind;
  if (t == "siri_command") kind = CommandKind::Siri;
  else if (t == "wx_command") kind = CommandKind::Wx;
  else return;
  auto command = value.find("command");
  if (command == value.end() || !command->is_string()) return;
  std::string text = command->get<std::string>();
  if (kind == CommandKind::Siri) spdlog::info("🎤 Siri command: {}", text);
  else spdlog::info("🎤 WX command: {}", text);
  // The gateway client is taken when the command starts: the one that stood when the link was
  // made may have been replaced since.
  auto client = link.config.current_client ? link.config.current_client() : nullptr;
  async::spawn(forward_remote_command(kind, command_message_id(value), std::move(text), std::move(client),
                                      link.outbound, link.settings.command_timeout, link.config.callback));
}

Task<void> handle_text(LinkControl& link, const std::string& text) {
  auto parsed = files::parse_json(text);
  if (!parsed) {
    spdlog::warn("⚠️ Failed to parse gateway websocket message: {}", parsed.error());
    co_return;
  }
  json value = std::move(*parsed);
  if (link.bridge) co_await link.bridge->handle_backend_message(value);
  start_command(link, value);
}

// Ends the link: no reconnection; whatever arrives later is closed or dropped.
Task<void> finish(std::shared_ptr<LinkControl> link, std::shared_ptr<ws::Connection> conn, bool tell_bridge) {
  link->set_connection(nullptr);
  if (conn) conn->close();
  link->inbox->close();
  while (auto event = link->inbox->try_pop()) {
    if (auto* opened = std::get_if<OpenedEvent>(&*event); opened && opened->connection) (*opened->connection)->close();
  }
  link->outbound->close_and_clear();
  if (tell_bridge && link->bridge) co_await link->bridge->stop(kDisconnected);
  link->ended.set();
}

// The link's task: one connection attempt after another, each followed by a pause, until a stop
// or the end of the outbound queue. Every event reaches it through the inbox, in order.
class LinkTask {
 public:
  explicit LinkTask(std::shared_ptr<LinkControl> link) : link_(std::move(link)) {}

  Task<void> run() {
    const LinkConfig& cfg = link_->config;
    async::spawn(pump_outbound(link_));
    while (!ending()) {
      ++attempt_;
      const std::string url = backend_link_url(cfg.gateway_url, cfg.user_id, cfg.device_id, cfg.token);
      spdlog::info("🔌 Connecting to Gateway WebSocket: {}", mask_secret(url, cfg.token));
      auto opened = co_await open(url);
      if (ending()) {
        co_await end(nullptr);
        co_return;
      }
      if (!opened) {
        spdlog::error("❌ Gateway WebSocket connection error: {}", mask_secret(opened.error(), cfg.token));
        if (link_->bridge) co_await link_->bridge->on_backend_disconnected(kConnectFailed);
      } else {
        std::shared_ptr<ws::Connection> conn = std::move(*opened);
        co_await serve(conn);
        if (ending()) {
          co_await end(conn);
          co_return;
        }
        link_->set_connection(nullptr);
        if (link_->bridge) co_await link_->bridge->on_backend_disconnected(kDisconnected);
        conn->close();
      }
      spdlog::info("🔄 Reconnecting Gateway WebSocket in 5 seconds...");
      co_await pause();
    }
    if (outbound_closed_ && !stop_) spdlog::info("🔴 Gateway outbound channel closed");
    co_await finish(link_, nullptr, stop_);
  }

 private:
  bool ending() const { return stop_ || outbound_closed_; }

  Task<void> end(std::shared_ptr<ws::Connection> conn) {
    if (outbound_closed_) spdlog::info("🔴 Gateway outbound channel closed");
    co_await finish(link_, std::move(conn), stop_);
  }

  // The common handling of an event that is not the one the current phase waits for.
  void absorb(LinkEvent& event) {
    if (std::holds_alternative<StopEvent>(event)) {
      stop_ = true;
    } else if (auto* out = std::get_if<OutboundEvent>(&event)) {
      if (out->message) held_.push_back(std::move(*out->message));
      else outbound_closed_ = true;
    } else if (auto* opened = std::get_if<OpenedEvent>(&event)) {
      if (opened->connection) (*opened->connection)->close();  // from an attempt given up
    }
  }

  // This attempt's connection, or why it failed; an empty error when the link ends first.
  Task<Result<std::shared_ptr<ws::Connection>>> open(const std::string& url) {
    if (auto refusal = plain_link_refusal(url)) co_return fail(*refusal);
    async::spawn(open_connection(link_, attempt_, url));
    while (!ending()) {
      auto event = co_await link_->inbox->pop();
      if (!event) {
        stop_ = true;
        break;
      }
      if (auto* opened = std::get_if<OpenedEvent>(&*event); opened && opened->attempt == attempt_)
        co_return std::move(opened->connection);
      absorb(*event);
    }
    co_return fail(std::string());
  }

  // A write failed: under a stop (which closes the socket) the link ends, otherwise the
  // connection is lost.
  bool stopped_under_write() {
    if (link_->stop_requested) stop_ = true;
    return stop_;
  }

  // Writes, pings and reads one open connection until it is lost or the link ends.
  Task<void> serve(std::shared_ptr<ws::Connection> conn) {
    const Settings& timing = link_->settings;
    spdlog::info("🟢 Gateway WebSocket connected");
    conn->set_write_timeout(timing.write_timeout);
    link_->set_connection(conn);
    if (link_->stop_requested) conn->close();  // the stop came before the connection was known
    if (link_->bridge) link_->bridge->set_backend_connected(true);
    async::spawn(pump_socket(link_, attempt_, conn));
    auto next_tick = Clock::now();
    pong_due_.reset();
    while (!ending()) {
      const auto now = Clock::now();
      if (pong_due_ && now >= *pong_due_) {
        spdlog::error("❌ Gateway WebSocket read error: {}", "no pong within the time-out");
        co_return;
      }
      if (now >= next_tick) {
        if (!co_await conn->send_ping()) {
          if (!stopped_under_write()) spdlog::warn("⚠️ Failed to send gateway websocket ping");
          co_return;
        }
        next_tick = Clock::now() + timing.ping_interval;
        if (!pong_due_) pong_due_ = Clock::now() + timing.pong_timeout;
        continue;
      }
      if (!held_.empty()) {
        auto message = std::move(held_.front());
        held_.pop_front();
        if (auto sent = co_await conn->send_text(frame_text(message)); !sent) {
          if (!stopped_under_write())
            spdlog::error("❌ Failed to send gateway websocket message: {}",
                          mask_secret(sent.error(), link_->config.token));
          co_return;
        }
        continue;
      }
      auto event = co_await link_->inbox->pop_until(pong_due_ ? std::min(next_tick, *pong_due_) : next_tick);
      if (!event) continue;
      auto* socket = std::get_if<SocketEvent>(&*event);
      if (!socket) absorb(*event);
      else if (socket->attempt == attempt_ && !co_await take(socket->item)) co_return;  // else: an earlier connection's
    }
  }

  // One item read from the socket; false when it ends the connection.
  Task<bool> take(const ws::Item& item) {
    switch (item.kind) {
      case ws::Item::Kind::Text: co_await handle_text(*link_, item.data); co_return true;
      case ws::Item::Kind::Pong: pong_due_.reset(); co_return true;
      case ws::Item::Kind::Binary:
      case ws::Item::Kind::Ping: co_return true;
      case ws::Item::Kind::Close: spdlog::info("🔴 Gateway WebSocket closed by server"); co_return false;
      case ws::Item::Kind::Error:
        spdlog::error("❌ Gateway WebSocket read error: {}", mask_secret(item.data, link_->config.token));
        co_return false;
      case ws::Item::Kind::End: spdlog::info("🔴 Gateway WebSocket stream ended"); co_return false;
    }
    co_return true;
  }

  // The pause before the next attempt; a stop or the queue's end cuts it short.
  Task<void> pause() {
    const auto resume = Clock::now() + link_->settings.reconnect_delay;
    while (!ending()) {
      auto event = co_await link_->inbox->pop_until(resume);
      if (!event) break;
      absorb(*event);
    }
  }

  std::shared_ptr<LinkControl> link_;
  std::deque<OutboundGatewayMessage> held_;  // taken from the outbound queue, not yet written
  std::optional<Clock::time_point> pong_due_;
  bool stop_ = false;
  bool outbound_closed_ = false;
  uint64_t attempt_ = 0;
};

Task<void> run_backend_socket(std::shared_ptr<LinkControl> link) {
  LinkTask task(std::move(link));
  co_await task.run();
}

}  // namespace

std::string backend_link_url(const std::string& gateway_url, uint64_t user_id, uint64_t device_id,
                             const std::string& token) {
  return gateway_url + "/ws/connect?user_id=" + std::to_string(user_id) + "&device_id=" + std::to_string(device_id) +
         "&token=" + url::percent_encode(token);
}

std::string mask_secret(std::string text, const std::string& token) {
  if (token.empty()) return text;
  for (const std::string& needle : {token, url::percent_encode(token)}) {
    size_t at = 0;
    while ((at = text.find(needle, at)) != std::string::npos) {
      text.replace(at, needle.size(), "***");
      at += 3;
    }
  }
  return text;
}

std::optional<std::string> plain_link_refusal(std::string_view text) {
  auto address = url::parse(text);
  if (!address) return std::nullopt;  // the WebSocket client refuses it itself
  if (address->scheme != "ws" || url::is_loopback_host(address->host)) return std::nullopt;
  return std::string("refusing an unencrypted ws:// link to a host that is not loopback");
}

std::optional<uint64_t> command_message_id(const json& message) {
  auto id = message.find("message_id");
  if (id == message.end()) return std::nullopt;
  if (id->is_number_unsigned()) return id->get<uint64_t>();
  if (id->is_number_integer() && id->get<int64_t>() >= 0) return static_cast<uint64_t>(id->get<int64_t>());
  return std::nullopt;
}

std::string json_error_text(const std::string& what) {
  std::string out = what;
  if (out.starts_with("[json.exception.")) {
    if (auto close = out.find("] "); close != std::string::npos) out = out.substr(close + 2);
  }
  // The reader quotes what it read last; that is the peer's text, not ours to repeat.
  if (auto quote = out.find("; last read:"); quote != std::string::npos) out = out.substr(0, quote);
  return out;
}

std::string frame_text(const OutboundGatewayMessage& message) {
  if (auto* direct = std::get_if<json>(&message)) return dump_compact(*direct);
  const auto& event = std::get<OpenClawResponseEvent>(message);
  ordered_json wrapped;
  wrapped["type"] = event.msg_type;
  wrapped["payload"] = event.payload;
  return dump_compact(wrapped);
}

ordered_json event_json(const OpenClawResponseEvent& event) {
  ordered_json out;
  out["id"] = event.id;
  out["msg_type"] = event.msg_type;
  out["payload"] = event.payload;
  out["timestamp"] = event.timestamp;
  return out;
}

WebSocketClient WebSocketClient::create(LinkConfig config, const Settings& settings) {
  WebSocketClient client;
  client.control_ = std::make_shared<LinkControl>();
  auto& link = *client.control_;
  link.config = std::move(config);
  link.settings = settings;
  if (settings.worker_bridge) {
    SendToBackend send = [queue = link.outbound](json message) {
      return queue->push(OutboundGatewayMessage(std::in_place_type<json>, std::move(message)));
    };
    auto bridge = settings.worker_bridge(std::move(send));
    if (!bridge) spdlog::warn("[worker-bridge] disabled: {}", bridge.error());
    else link.bridge = std::move(*bridge);
  }
  return client;
}

OutboundQueue WebSocketClient::callback_tx() const { return control_->outbound; }

BackendLinkHandle WebSocketClient::start(WebSocketClient client) {
  auto link = std::move(client.control_);
  if (link->started.exchange(true)) {
    async::report_panic("WebSocketClient outbound_rx missing");
  } else {
    async::spawn(run_backend_socket(link));
  }
  return BackendLinkHandle(link);
}

async::Task<void> BackendLinkHandle::stop() const {
  if (!control_) co_return;
  control_->stop_requested = true;
  control_->inbox->push(StopEvent{});
  // A write that does not go out must not hold the stop up: closing the socket ends it.
  std::shared_ptr<ws::Connection> open;
  {
    std::lock_guard lock(control_->connection_m);
    open = control_->connection;
  }
  if (open) open->close();
  co_await control_->ended.wait();
}

}  // namespace kestrimon::remote_bridge

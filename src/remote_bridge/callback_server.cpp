// The local callback server: POST /callback on 127.0.0.1 turns each message of an OpenClaw
// callback into an event for the backend link and for the page.
#include <spdlog/spdlog.h>

#include <set>

#include "core/crypto.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "remote_bridge/internal.hpp"

namespace kestrimon::remote_bridge {

struct CallbackServerControl {
  std::shared_ptr<http_server::Server> server;
  async::Latch ended;  // set once the server has ended and the page queue is closed
};

namespace {

using http_server::Body;
using http_server::Head;
using http_server::Response;

Response text_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"content-type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

Response empty_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

// application/json, or application/<anything>+json, with or without parameters.
bool is_json_media_type(std::string value) {
  value = text::ascii_lower(text::trim(value.substr(0, value.find(';'))));
  auto slash = value.find('/');
  if (slash == std::string::npos) return false;
  const std::string type = text::trim(value.substr(0, slash));
  const std::string subtype = text::trim(value.substr(slash + 1));
  return type == "application" && (subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json")));
}

// Parses the body; a repeated field of the two records is remembered by its path.
struct Parsed {
  json value;
  std::optional<std::string> duplicate;  // "messages[1].to" etc.
};

Result<Parsed> parse_body(const std::string& body, size_t limit) {
  // The one guarded reader first: depth and length are judged before anything is built, so the
  // path bookkeeping below never sees more than a bounded nesting.
  auto value = files::parse_json(body, files::ReadLimits{.max_bytes = limit});
  if (!value) return fail(json_error_text(value.error()));
  Parsed out;
  // Keys seen per open object, and for each, the path of that object.
  std::vector<std::set<std::string>> keys;
  std::vector<std::string> paths;
  std::vector<size_t> array_index;  // per open array
  std::vector<bool> open_is_array;
  std::string pending_key;
  auto on = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
    (void)depth;
    switch (event) {
      case json::parse_event_t::object_start: {
        std::string path;
        if (!open_is_array.empty()) {
          const std::string& parent = paths.back();
          if (open_is_array.back()) path = parent + "[" + std::to_string(array_index.back()) + "]";
          else path = parent.empty() ? pending_key : parent + "." + pending_key;
        }
        keys.emplace_back();
        paths.push_back(path);
        open_is_array.push_back(false);
        break;
      }
      case json::parse_event_t::array_start: {
        std::string path;
        if (!open_is_array.empty()) {
          const std::string& parent = paths.back();
          if (open_is_array.back()) path = parent + "[" + std::to_string(array_index.back()) + "]";
          else path = parent.empty() ? pending_key : parent + "." + pending_key;
        }
        paths.push_back(path);
        open_is_array.push_back(true);
        array_index.push_back(0);
        break;
      }
      case json::parse_event_t::key: {
        pending_key = parsed.get<std::string>();
        if (!keys.back().insert(pending_key).second && !out.duplicate) {
          const std::string& parent = paths.back();
          out.duplicate = parent.empty() ? pending_key : parent + "." + pending_key;
          out.duplicate = *out.duplicate + ": duplicate field `" + pending_key + "`";
        }
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
      case json::parse_event_t::value: {
        if (event == json::parse_event_t::object_end) {
          keys.pop_back();
          paths.pop_back();
          open_is_array.pop_back();
        } else if (event == json::parse_event_t::array_end) {
          paths.pop_back();
          open_is_array.pop_back();
          array_index.pop_back();
        }
        // A finished element of an array moves its index on.
        if (!open_is_array.empty() && open_is_array.back()) ++array_index.back();
        break;
      }
    }
    return true;
  };
  try {
    const json walked = json::parse(body, on);  // for the repeated keys only
    (void)walked;
  } catch (const json::exception& e) {
    return fail(json_error_text(e.what()));
  }
  out.value = std::move(*value);
  return out;
}

// Checks the body against the callback record; the error names the path of the bad field.
Status check_callback(const json& v) {
  if (!v.is_object()) return fail("invalid type: " + json_kind(v) + ", expected struct OpenClawCallback");
  auto account = v.find("account_id");
  if (account == v.end()) return fail("missing field `account_id`");
  if (!account->is_string()) return fail("account_id: invalid type: " + json_kind(*account) + ", expected a string");
  auto messages = v.find("messages");
  if (messages == v.end()) return fail("missing field `messages`");
  if (!messages->is_array()) return fail("messages: invalid type: " + json_kind(*messages) + ", expected a sequence");
  for (size_t i = 0; i < messages->size(); ++i) {
    const json& m = (*messages)[i];
    const std::string at = "messages[" + std::to_string(i) + "]";
    if (!m.is_object()) return fail(at + ": invalid type: " + json_kind(m) + ", expected struct OpenClawMessage");
    for (const char* key : {"type", "to"}) {
      auto f = m.find(key);
      if (f == m.end()) return fail(at + ": missing field `" + std::string(key) + "`");
      if (!f->is_string()) return fail(at + "." + key + ": invalid type: " + json_kind(*f) + ", expected a string");
    }
    for (const char* key : {"replyTo", "text", "mediaUrl", "mediaType"}) {
      auto f = m.find(key);
      if (f != m.end() && !f->is_string() && !f->is_null())
        return fail(at + "." + key + ": invalid type: " + json_kind(*f) + ", expected a string or null");
    }
  }
  return {};
}

int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void handle_openclaw_callback(const json& callback, const OutboundQueue& backend, const PageQueue& page) {
  const json& messages = callback["messages"];
  spdlog::info("📨 Received OpenClaw callback: {} messages", messages.size());
  for (const json& m : messages) {
    OpenClawResponseEvent event;
    event.id = uuid_v4();
    event.payload = json::object();
    for (const char* key : {"mediaType", "mediaUrl", "replyTo", "text", "to", "type"}) event.payload[key] = m.value(key, json());
    event.timestamp = unix_seconds();
    if (!backend->push(OutboundGatewayMessage(std::in_place_type<OpenClawResponseEvent>, event)))
      spdlog::error("❌ Failed to send to WebSocket: {}", "channel closed");
    if (!page->push(std::move(event))) spdlog::error("❌ Failed to send to frontend: {}", "channel closed");
  }
}

// Compares without stopping at the first difference, so the time taken tells nothing of the secret.
bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

}  // namespace

std::string new_callback_secret() { return crypto::hex_lower(crypto::random_bytes(32)); }

std::string callback_authorization(const std::string& secret) { return "Bearer " + secret; }

std::optional<Response> check_callback_head(const Head& head, uint16_t port, const std::string& secret) {
  // Only callers on this machine that name us by a loopback name and our port, and no browser
  // page: a web page of any site can make the browser post here, but it always sends Origin.
  const std::string port_text = std::to_string(port);
  auto host = head.header("host");
  const std::string h = host ? text::ascii_lower(text::trim(*host)) : std::string();
  if (head.count("host") != 1 || (h != "127.0.0.1:" + port_text && h != "localhost:" + port_text))
    return text_response(403, "Forbidden");
  if (head.count("origin") > 0) return text_response(403, "Forbidden");

  const std::string path = head.target.substr(0, head.target.find('?'));
  if (path != "/callback") return empty_response(404);
  if (head.method != "POST") {
    Response r = empty_response(405);
    r.headers = {{"allow", "POST"}};
    return r;
  }
  // Only the agent we told the session's secret may post: another local program can reach this
  // port, but not the secret.
  auto authorization = head.header("authorization");
  if (secret.empty() || head.count("authorization") != 1 || !same_secret(*authorization, callback_authorization(secret)))
    return text_response(403, "Forbidden");
  auto type = head.header("content-type");
  if (!type || !is_json_media_type(*type))
    return text_response(415, "Expected request with `Content-Type: application/json`");
  return std::nullopt;
}

Response handle_callback_body(const Head& head, Body body, const OutboundQueue& backend, const PageQueue& page,
                              size_t body_limit) {
  (void)head;
  if (body.kind == Body::Kind::TooLarge)
    return text_response(413, "Failed to buffer the request body: length limit exceeded");
  if (body.kind == Body::Kind::Failed) return text_response(400, "Failed to buffer the request body: " + body.error);
  auto parsed = parse_body(body.data, body_limit);
  if (!parsed) return text_response(400, "Failed to parse the request body as JSON: " + parsed.error());
  if (auto ok = check_callback(parsed->value); !ok)
    return text_response(422, "Failed to deserialize the JSON body into the target type: " + ok.error());
  if (parsed->duplicate)
    return text_response(422, "Failed to deserialize the JSON body into the target type: " + *parsed->duplicate);
  handle_openclaw_callback(parsed->value, backend, page);
  Response r;
  r.headers = {{"content-type", "application/json"}};
  r.body = R"({"status":"ok"})";
  return r;
}

Result<CallbackServerHandle> run_callback_server(uint16_t port, std::string secret, OutboundQueue backend,
                                                 PageQueue page, const Settings& cfg) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  http_server::Handlers handlers;
  handlers.on_head = [port, secret](const Head& head) { return check_callback_head(head, port, secret); };
  handlers.on_body = [backend, page, limit = cfg.callback_body_limit](const Head& head, Body body) {
    return handle_callback_body(head, std::move(body), backend, page, limit);
  };
  auto server = http_server::Server::listen(
      "127.0.0.1", port, std::move(handlers),
      http_server::Limits{cfg.callback_body_limit, cfg.callback_max_connections, cfg.callback_idle_timeout});
  if (!server) {
    page->close();
    return fail("Failed to bind callback server to " + address + ": " + server.error());
  }
  spdlog::info("🟢 Callback server listening on http://{}", address);
  auto control = std::make_shared<CallbackServerControl>();
  control->server = *server;
  auto watch = [](std::shared_ptr<CallbackServerControl> control, PageQueue page) -> async::Task<void> {
    auto outcome = co_await control->server->finished();
    if (!outcome) spdlog::error("[init_client] Failed to start callback server: {}", "Callback server error: " + outcome.error());
    // The server's senders go with it: the page forwarder ends once its queue is empty.
    page->close();
    control->ended.set();
  };
  async::spawn(watch(control, std::move(page)));
  return CallbackServerHandle(control);
}

async::Task<void> CallbackServerHandle::stop() const {
  if (!control_) co_return;
  co_await control_->server->stop();
  co_await control_->ended.wait();
}

async::Task<void> forward_callback_events(app::AppHandlePtr app, PageQueue page) {
  for (;;) {
    auto event = co_await page->pop();
    if (!event) break;
    if (event->msg_type != "openclaw_response") continue;
    if (app) (void)app->emit("openclaw-response", event_json(*event));
  }
}

}  // namespace kestrimon::remote_bridge

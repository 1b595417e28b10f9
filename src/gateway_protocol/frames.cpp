/*
 * Turns requests, events and the connect handshake into compact JSON text, and turns parsed JSON
 * back into typed responses, events and config snapshots. The readers check the shape of their
 * input step by step and report the first mismatch through the Result. For a signed connect, the
 * caller builds the payload text with one of the build_device_auth_payload functions, passes it to
 * sign_device_auth, and hands the result to write_connect_request, which nests it in the params.
 * The functions keep no state between calls, so matching values across those steps is the caller's
 * job.
 */
#include "gateway_protocol/frames.hpp"

#include "core/base64.hpp"
#include "core/text.hpp"

namespace kestrimon::gateway_protocol {
namespace {

// A missing member and an explicit null both come back as nullopt, so the readers can't tell
// `"payload":null` from no payload. Otherwise the value is copied out and doesn't depend on `obj`.
std::optional<json> optional_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace

std::string write_request(const std::string& id, const std::string& method, const json& params) {
  ordered_json frame;
  frame["type"] = "req";
  frame["id"] = id;
  frame["method"] = method;
  frame["params"] = params;
  return dump_compact(frame);
}

std::string write_event(const GatewayEvent& event) {
  ordered_json frame;
  frame["type"] = "event";
  frame["event"] = event.event;
  // An absent payload is still written, as null; read_event maps that null back to nullopt.
  frame["payload"] = event.payload ? *event.payload : json(nullptr);
  return dump_compact(frame);
}

// Requires `type` to be a string but doesn't compare its value, so telling "res" frames from
// others is left to the caller.
Result<GatewayResponse> read_response(const json& v) {
  if (!v.is_object()) return fail("response is not an object");
  auto type = v.find("type");
  auto id = v.find("id");
  auto ok = v.find("ok");
  if (type == v.end() || !type->is_string()) return fail("missing field `type`");
  if (id == v.end() || !id->is_string()) return fail("missing field `id`");
  if (ok == v.end() || !ok->is_boolean()) return fail("missing or invalid field `ok`");
  GatewayResponse r;
  r.id = id->get<std::string>();
  r.ok = ok->get<bool>();
  r.payload = optional_member(v, "payload");
  // A null `error` counts as none, but one that is present must be an object with string `code`
  // and `message`, or the whole response is rejected. `ok` isn't checked against it: a response
  // with ok=false and no error is accepted, so callers can't assume `error` is set.
  if (auto err = optional_member(v, "error")) {
    if (!err->is_object()) return fail("invalid field `error`");
    auto code = err->find("code");
    auto message = err->find("message");
    if (code == err->end() || !code->is_string() || message == err->end() || !message->is_string())
      return fail("invalid field `error`");
    r.error = GatewayError{code->get<std::string>(), message->get<std::string>()};
  }
  return r;
}

Result<GatewayEvent> read_event(const json& v) {
  if (!v.is_object()) return fail("event is not an object");
  auto type = v.find("type");
  auto event = v.find("event");
  if (type == v.end() || !type->is_string()) return fail("missing field `type`");
  if (event == v.end() || !event->is_string()) return fail("missing field `event`");
  return GatewayEvent{event->get<std::string>(), optional_member(v, "payload")};
}

Result<OpenClawConfigSnapshot> read_config_snapshot(const json& v) {
  if (!v.is_object()) return fail("invalid type: expected an object");
  OpenClawConfigSnapshot s;
  // Pairs each key with the field it fills. Absent or null leaves the field empty; another type
  // fails and names the key, so {"hash":5} gives "invalid type for `hash`: expected a string".
  for (auto [key, slot] : {std::pair{"hash", &s.hash}, std::pair{"path", &s.path}}) {
    auto value = optional_member(v, key);
    if (!value) continue;
    if (!value->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
    *slot = value->get<std::string>();
  }
  // Taken as it is, whatever its JSON type; code that needs an object has to check.
  s.config = optional_member(v, "config");
  return s;
}

json connect_params(const std::string& token, const std::optional<ConnectDeviceAuth>& device) {
  json params;
  // The token goes into the frame in clear; pass a parsed copy through redact_credentials before
  // logging it.
  params["auth"] = {{"token", token}};
  params["caps"] = json::array({"chat", "history", "abort"});
  params["client"] = {{"id", kClientId}, {"mode", kClientMode}, {"platform", "macos"}, {"version", "1.0.0"}};
  // Without a device proof the member is left out altogether, not sent as null.
  if (device) {
    params["device"] = {{"id", device->id},
                        {"nonce", device->nonce},
                        {"publicKey", device->public_key},
                        {"signature", device->signature},
                        {"signedAt", device->signed_at}};
  }
  params["maxProtocol"] = 3;
  params["minProtocol"] = 1;
  params["scopes"] = kScopes;
  return params;
}

std::string write_connect_request(const std::string& id, const std::string& token,
                                  const std::optional<ConnectDeviceAuth>& device) {
  // Plain json sorts its keys, unlike the ordered_json in write_request, so the order of these
  // assignments doesn't reach the wire.
  json frame;
  frame["type"] = "req";
  frame["id"] = id;
  frame["method"] = "connect";
  frame["params"] = connect_params(token, device);
  return dump_compact(frame);
}

// Fields are told apart by position, so a missing token still leaves its empty slot. Device "d1",
// client "c", mode "ui", role "operator", scopes a and b, time 1700, no token and nonce "n" give
// "v2|d1|c|ui|operator|a,b|1700||n".
std::string build_device_auth_payload(const std::string& device_id, const std::string& client_id,
                                      const std::string& client_mode, const std::string& role,
                                      const std::vector<std::string>& scopes, uint64_t signed_at,
                                      const std::optional<std::string>& token, const std::string& nonce) {
  std::string joined;
  for (size_t i = 0; i < scopes.size(); ++i) joined += (i ? "," : "") + scopes[i];
  return "v2|" + device_id + "|" + client_id + "|" + client_mode + "|" + role + "|" + joined + "|" +
         std::to_string(signed_at) + "|" + token.value_or("") + "|" + nonce;
}

std::string build_device_auth_payload_v3(const std::string& device_id, const std::string& client_id,
                                         const std::string& client_mode, const std::string& role,
                                         const std::vector<std::string>& scopes, uint64_t signed_at,
                                         const std::optional<std::string>& token, const std::string& nonce,
                                         const std::string& platform, const std::string& device_family) {
  // The same fields as v2 after the mark, then the two client facts.
  const std::string v2 = build_device_auth_payload(device_id, client_id, client_mode, role, scopes, signed_at, token, nonce);
  // substr(2) drops the two characters "v2" and keeps the bar after them, so "v2|d1|…" becomes
  // "v3|d1|…". A longer mark in the v2 builder would need a new offset here.
  return "v3" + v2.substr(2) + "|" + text::ascii_lower(text::trim(platform)) + "|" +
         text::ascii_lower(text::trim(device_family));
}

// `nonce` and `signed_at` must be the values already built into `signed_text`; they are copied
// beside the signature without a check that they agree.
ConnectDeviceAuth sign_device_auth(const DeviceIdentity& identity, const std::string& signed_text,
                                   const std::string& nonce, uint64_t signed_at) {
  return ConnectDeviceAuth{identity.device_id, nonce, identity.public_key,
                           base64::encode_url(identity.signing_key.sign(signed_text)), signed_at};
}

// A plain string is trimmed, while the text parts of an array are joined without a separator and
// keep their outer spaces: "Hi ", an image part and "there" give "Hi there". Blank text and other
// JSON types give nullopt.
std::optional<std::string> message_content_text(const std::optional<json>& content) {
  if (!content) return std::nullopt;
  if (content->is_string()) {
    std::string t = text::trim(content->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
  }
  if (content->is_array()) {
    std::string buffer;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      auto t = part.find("text");
      if (t != part.end() && t->is_string()) buffer += t->get_ref<const std::string&>();
    }
    if (text::is_blank(buffer)) return std::nullopt;
    return buffer;
  }
  return std::nullopt;
}

// Walks objects and arrays at any depth, moving each child out and assigning the result back in
// its place. Key names must match exactly, case included, and a match replaces the whole value,
// even an object.
json redact_credentials(json value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key == "token" || key == "deviceToken" || key == "password" || key == "secret") {
        member = "[redacted]";
      } else {
        member = redact_credentials(std::move(member));
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) element = redact_credentials(std::move(element));
  }
  return value;
}

std::string session_key_or_default(const std::optional<std::string>& key) {
  std::string t = key ? text::trim(*key) : std::string();
  return t.empty() ? std::string(kMainSessionKey) : t;
}

// Judges by the wording of the message, ignoring ASCII case; the phrases compared here must
// therefore stay in lower case.
bool is_approval_not_found_error(const std::string& error) {
  std::string lower = text::ascii_lower(error);
  return lower.find("unknown or expired approval id") != std::string::npos ||
         lower.find("approval expired or not found") != std::string::npos;
}

}  // namespace kestrimon::gateway_protocol

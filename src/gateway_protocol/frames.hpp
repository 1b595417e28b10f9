#pragma once
// Gateway frames ("req", "res", "event"), the connect request with its signed device proof, and
// small pure helpers shared by the operator client and the worker nodes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "gateway_protocol/device_identity.hpp"

namespace kestrimon::gateway_protocol {

inline constexpr const char* kMainSessionKey = "agent:main:main";
inline constexpr const char* kClientId = "openclaw-macos";
inline constexpr const char* kClientMode = "ui";
inline constexpr const char* kRole = "operator";
inline const std::vector<std::string> kScopes = {"operator.write", "operator.admin"};

struct GatewayError {
  std::string code;
  std::string message;
};

struct GatewayResponse {
  std::string id;
  bool ok = false;
  std::optional<json> payload;
  std::optional<GatewayError> error;
};

struct GatewayEvent {
  std::string event;
  std::optional<json> payload;
};

struct OpenClawConfigSnapshot {
  std::optional<std::string> hash;
  std::optional<std::string> path;
  std::optional<json> config;
};

struct ConnectDeviceAuth {
  std::string id;
  std::string nonce;
  std::string public_key;
  std::string signature;
  uint64_t signed_at = 0;
};

// {"type":"req","id":…,"method":…,"params":…} compact; params keep sorted keys.
std::string write_request(const std::string& id, const std::string& method, const json& params);
// {"type":"event","event":…,"payload":…|null} compact.
std::string write_event(const GatewayEvent& event);

Result<GatewayResponse> read_response(const json& value);
Result<GatewayEvent> read_event(const json& value);
Result<OpenClawConfigSnapshot> read_config_snapshot(const json& value);

json connect_params(const std::string& token, const std::optional<ConnectDeviceAuth>& device);
// The connect request as one generic object (keys id, method, params, type on the wire).
std::string write_connect_request(const std::string& id, const std::string& token,
                                  const std::optional<ConnectDeviceAuth>& device);

std::string build_device_auth_payload(const std::string& device_id, const std::string& client_id,
                                      const std::string& client_mode, const std::string& role,
                                      const std::vector<std::string>& scopes, uint64_t signed_at,
                                      const std::optional<std::string>& token, const std::string& nonce);
// The v3 form, which also binds the client's platform and device family (both trimmed and
// with A-Z in lower case); node clients sign it.
std::string build_device_auth_payload_v3(const std::string& device_id, const std::string& client_id,
                                         const std::string& client_mode, const std::string& role,
                                         const std::vector<std::string>& scopes, uint64_t signed_at,
                                         const std::optional<std::string>& token, const std::string& nonce,
                                         const std::string& platform, const std::string& device_family);
// The device member of a connect request: `signed_text` signed with the identity's key.
ConnectDeviceAuth sign_device_auth(const DeviceIdentity& identity, const std::string& signed_text,
                                   const std::string& nonce, uint64_t signed_at);

std::optional<std::string> message_content_text(const std::optional<json>& content);

// The trimmed key, or "agent:main:main" when blank or missing.
std::string session_key_or_default(const std::optional<std::string>& key);
// The gateway's answer to an approval it does not know (any more).
bool is_approval_not_found_error(const std::string& text);

// A copy with credential-like members ("token", "deviceToken", "password", "secret") replaced.
json redact_credentials(json value);

}  // namespace kestrimon::gateway_protocol

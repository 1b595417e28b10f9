// Read-only queries over the gateway's own pairing files in the data folder.
#include "core/json_file.hpp"
#include "core/text.hpp"
#include "gateway_config/gateway_config.hpp"
#include "shell/data_dir.hpp"

namespace kestrimon::gateway_config {
namespace {

std::optional<json> read_json(const fs::path& path) {
  auto content = files::read_text(path);
  if (!content) return std::nullopt;
  auto parsed = files::parse_json(*content);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string normalize_scope(std::string_view scope) { return text::ascii_lower(text::trim_view(scope)); }

// `scopes` when absent is an empty list; any other type, or a non-text element, does not read.
std::optional<std::vector<std::string>> read_scopes(const json& record) {
  std::vector<std::string> out;
  auto it = record.find("scopes");
  if (it == record.end()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& s : *it) {
    if (!s.is_string()) return std::nullopt;
    out.push_back(s.get<std::string>());
  }
  return out;
}

// A member that may be absent or null, else must be a text.
bool read_optional_text(const json& record, const char* key, std::optional<std::string>& out) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

struct PendingRequest {
  std::string request_id;
  std::string device_id;
  std::optional<std::string> client_id;
  std::optional<std::string> client_mode;
  std::vector<std::string> scopes;
};

std::optional<PendingRequest> read_pending(const json& record) {
  if (!record.is_object()) return std::nullopt;
  PendingRequest r;
  auto id = record.find("requestId");
  auto dev = record.find("deviceId");
  if (id == record.end() || !id->is_string() || dev == record.end() || !dev->is_string()) return std::nullopt;
  r.request_id = id->get<std::string>();
  r.device_id = dev->get<std::string>();
  if (!read_optional_text(record, "clientId", r.client_id) || !read_optional_text(record, "clientMode", r.client_mode))
    return std::nullopt;
  auto scopes = read_scopes(record);
  if (!scopes) return std::nullopt;
  r.scopes = std::move(*scopes);
  return r;
}

}  // namespace

bool gateway_device_token_has_operator_scopes() {
  auto doc = read_json(shell::data_dir() / "identity" / "device-auth.json");
  if (!doc || !doc->is_object()) return false;
  auto tokens = doc->find("tokens");
  if (tokens == doc->end() || !tokens->is_object()) return false;
  // Every entry must read, as the gateway's store is taken whole or not at all.
  std::optional<std::vector<std::string>> operator_scopes;
  for (auto it = tokens->begin(); it != tokens->end(); ++it) {
    if (!it->is_object()) return false;
    auto scopes = read_scopes(*it);
    if (!scopes) return false;
    if (it.key() == "operator") operator_scopes = std::move(scopes);
  }
  if (!operator_scopes) return false;
  bool write = false, approvals = false;
  for (const auto& s : *operator_scopes) {
    const std::string n = normalize_scope(s);
    write = write || n == "operator.write";
    approvals = approvals || n == "operator.approvals";
  }
  return write && approvals;
}

std::optional<std::string> find_own_pending_pair_request() {
  const fs::path dir = shell::data_dir();
  auto identity = read_json(dir / "identity" / "device.json");
  if (!identity || !identity->is_object()) return std::nullopt;
  auto id_it = identity->find("deviceId");
  if (id_it == identity->end() || !id_it->is_string()) return std::nullopt;
  const std::string own_id = text::trim(id_it->get_ref<const std::string&>());
  if (own_id.empty()) return std::nullopt;

  auto pending = read_json(dir / "devices" / "pending.json");
  if (!pending || !pending->is_object()) return std::nullopt;
  std::vector<PendingRequest> records;  // in key order: the object's members are sorted by bytes
  for (const auto& value : *pending) {
    auto r = read_pending(value);
    if (!r) return std::nullopt;
    records.push_back(std::move(*r));
  }
  for (const auto& r : records) {
    if (r.device_id != own_id) continue;
    if (r.client_id && *r.client_id != "gateway-client") continue;
    if (r.client_mode && *r.client_mode != "backend") continue;
    for (const auto& s : r.scopes)
      if (normalize_scope(s) == "operator.write") return r.request_id;
  }
  return std::nullopt;
}

}  // namespace kestrimon::gateway_config

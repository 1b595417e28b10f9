// Queries over the gateway's own pairing files in the data folder, and the one change made to
// them: a file the gateway can no longer read is set aside before it starts.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/data_dir.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"
#include "gateway_config/gateway_config.hpp"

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

// The DER prefix of an Ed25519 public key in SubjectPublicKeyInfo form; the raw key follows.
constexpr uint8_t kEd25519SpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// The device id the gateway package derives from a PEM public key: SHA-256 of the raw key, in hex.
std::optional<std::string> fingerprint_of_pem(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN PUBLIC KEY-----", end = "-----END PUBLIC KEY-----";
  const size_t b = pem.find(begin), e = pem.find(end);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return std::nullopt;
  std::string body;
  for (char c : pem.substr(b + begin.size(), e - b - begin.size()))
    if (c != '\n' && c != '\r') body.push_back(c);
  auto der = base64::decode(body);
  if (!der || der->size() != sizeof kEd25519SpkiPrefix + 32 ||
      !std::equal(std::begin(kEd25519SpkiPrefix), std::end(kEd25519SpkiPrefix), der->begin()))
    return std::nullopt;
  return crypto::hex_lower(crypto::sha256(std::span<const uint8_t>(*der).subspan(sizeof kEd25519SpkiPrefix)));
}

std::optional<std::string> backend_client_device_id(const fs::path& path) {
  auto identity = read_json(path);
  if (!identity || !identity->is_object()) return std::nullopt;
  const json& j = *identity;
  auto version = j.find("version");
  if (version == j.end() || !version->is_number_integer() || version->get<int64_t>() != 1) return std::nullopt;
  for (const char* key : {"deviceId", "publicKeyPem", "privateKeyPem"})
    if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
  return fingerprint_of_pem(j["publicKeyPem"].get_ref<const std::string&>());
}

struct BackendIdentity {
  bool exists = false;     // false: the client will make a new identity, unknown to the gateway
  std::optional<std::string> device_id;  // when it exists: its id, if it reads as the package reads it
};

// The id under which the package's own backend client will connect: that of the complete
// identity in identity/device.json, as the package derives it from the key. No id when the file
// is incomplete or holds a key of another kind.
BackendIdentity backend_client_identity(const fs::path& dir) {
  const fs::path path = dir / "identity" / "device.json";
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return {};
  return {true, backend_client_device_id(path)};
}

enum class Presence { Missing, Object, Unusable };

// A pairing file as the checks below see it: missing, a JSON object, or anything else.
Presence read_pairing_file(const fs::path& path, json& out) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found) return Presence::Missing;
  auto parsed = read_json(path);
  if (!parsed || !parsed->is_object()) return Presence::Unusable;
  out = std::move(*parsed);
  return Presence::Object;
}

bool names_device(const json& records, const std::string& device_id) {
  if (records.contains(device_id)) return true;
  for (const auto& r : records) {
    if (!r.is_object()) continue;
    auto id = r.find("deviceId");
    if (id != r.end() && id->is_string() && text::trim(id->get_ref<const std::string&>()) == device_id) return true;
  }
  return false;
}

// Whether the gateway would fail to read the file at all: it takes a missing file as empty and any
// JSON value as readable, but refuses a file it cannot read or whose text is not JSON.
bool unreadable_by_gateway(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found) return false;
  auto content = files::read_text(path);
  if (!content) return true;
  return !files::parse_json(text::utf8_lossy(*content));
}

}  // namespace

bool backend_gateway_pairing_is_settled() {
  const fs::path dir = app::data_dir();
  const BackendIdentity own = backend_client_identity(dir);
  if (own.exists && !own.device_id) return false;
  json records;
  for (const char* file : {"paired.json", "pending.json"}) {
    switch (read_pairing_file(dir / "devices" / file, records)) {
      case Presence::Missing: break;
      case Presence::Unusable: return false;
      case Presence::Object:
        if (own.device_id && names_device(records, *own.device_id)) return false;
        break;
    }
  }
  return true;
}

std::vector<fs::path> set_aside_unreadable_pairing_files() {
  std::vector<fs::path> kept;
  const fs::path devices = app::data_dir() / "devices";
  for (const char* file : {"paired.json", "pending.json"}) {
    const fs::path path = devices / file;
    if (!unreadable_by_gateway(path)) continue;
    auto copy = files::keep_aside(path);
    if (!copy) {
      spdlog::warn("[OpenClaw] Unreadable pairing file {} could not be set aside: {}", text::path_text(path),
                   copy.error());
      continue;
    }
    spdlog::warn("[OpenClaw] Unreadable pairing file {} set aside as {}; the gateway starts a new one",
                 text::path_text(path), text::path_text(*copy));
    kept.push_back(*copy);
  }
  return kept;
}

bool gateway_device_token_has_operator_scopes() {
  auto doc = read_json(app::data_dir() / "identity" / "device-auth.json");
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
  const fs::path dir = app::data_dir();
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

/*
 * Loads the device's signing identity from a JSON file, or generates and stores a new one when the
 * file is absent or unusable. The stored seed is the root: the public key must follow from it, and
 * the device id is derived from that key and corrected in the file when it differs. An unusable
 * file has to be moved aside before a new key is written. Loading and creating run under one mutex
 * per path, which covers threads of this process only.
 */
#include "gateway_protocol/device_identity.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <map>
#include <mutex>

#include "app/data_dir.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/json_file.hpp"
#include "platform/platform.hpp"

namespace kestrimon::gateway_protocol {
namespace {

namespace fs = std::filesystem;

// One lock per identity file, so two first-time generations for the same path end up with the
// key pair that the file holds.
std::mutex& lock_for(const fs::path& path) {
  // Entries are not removed, so the reference returned stays valid after the registry lock is
  // released. That lock covers the lookup alone, and slow file work on one path does not hold up
  // another.
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(registry_mutex);
  // Different spellings of a path share one lock: a/../device.json and device.json give the same
  // key. Symlinks are not resolved.
  auto& slot = locks[fs::absolute(path).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Reads a stored identity: all five keys required with their types, no key twice.
std::optional<StoredIdentity> parse_stored(const std::string& text) {
  auto parsed = files::parse_json(text, /*refuse_duplicate_keys=*/true);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  for (const char* key : {"version", "device_id", "public_key", "private_key", "created_at_ms"})
    if (!j.contains(key)) return std::nullopt;
  const json& v = j["version"];
  // An unsigned value too large for int64_t turns negative in the conversion and is refused as
  // well. Version 2 passes here but is turned down by the loader, which accepts version 1 only.
  if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 255) return std::nullopt;
  if (!j["device_id"].is_string() || !j["public_key"].is_string() || !j["private_key"].is_string())
    return std::nullopt;
  const json& c = j["created_at_ms"];
  if (!c.is_number_unsigned() && !(c.is_number_integer() && c.get<int64_t>() >= 0)) return std::nullopt;
  StoredIdentity s;
  s.version = v.get<int>();
  s.device_id = j["device_id"].get<std::string>();
  s.public_key = j["public_key"].get<std::string>();
  s.private_key = j["private_key"].get<std::string>();
  s.created_at_ms = c.get<uint64_t>();
  return s;
}

// Moves an unusable identity file to a new name instead of losing it.
Status keep_aside(const fs::path& path) {
  auto copy = files::keep_aside(path);
  if (!copy) return fail("Failed to keep unusable identity file " + path.string() + " aside: " + copy.error());
  spdlog::warn("Unusable identity file kept as {}", copy->string());
  return {};
}

Status write_identity_file(const fs::path& path, const StoredIdentity& s) {
  return files::write_atomic(path, write_stored_identity(s), files::Mode::Private);
}

}  // namespace

std::string device_id_from_public_key(const crypto::PublicKey& public_key) {
  return crypto::hex_lower(crypto::sha256(public_key));
}

std::string write_stored_identity(const StoredIdentity& s) {
  ordered_json j;
  j["version"] = s.version;
  j["device_id"] = s.device_id;
  j["public_key"] = s.public_key;
  j["private_key"] = s.private_key;
  j["created_at_ms"] = s.created_at_ms;
  return dump_pretty(j);
}

Result<DeviceIdentity> load_or_create_identity(const fs::path& path) {
  // Held to the end of the function: a second caller waits through the generation and then reads
  // the file that the first one wrote.
  std::lock_guard guard(lock_for(path));
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(path, ec));

  if (exists) {
    auto text = files::read_text(path);
    // A file that cannot be read is treated like a malformed one and goes to the move below.
    std::optional<StoredIdentity> stored = text ? parse_stored(*text) : std::nullopt;
    std::optional<crypto::SigningKey> key;
    if (stored && stored->version == 1) {
      auto seed = base64::decode_url(stored->private_key);
      if (seed && seed->size() == 32) {
        auto k = crypto::SigningKey::from_seed(*seed);
        // The public key must belong to the seed; a file where they disagree is unusable.
        if (k && base64::encode_url(k->public_key()) == stored->public_key) key = std::move(*k);
      }
    }
    if (key) {
      const std::string derived = device_id_from_public_key(key->public_key());
      if (derived != stored->device_id) {
        // The id can be rebuilt from the key, so a wrong one does not cost the identity. A failed
        // rewrite only warns, because the value returned already carries the derived id.
        StoredIdentity fixed = *stored;
        fixed.device_id = derived;
        if (auto w = write_identity_file(path, fixed); !w)
          spdlog::warn("Failed to rewrite device id in {}: {}", path.string(), w.error());
      }
      return DeviceIdentity{derived, stored->public_key, stored->private_key, std::move(*key)};
    }
    // Never write a new identity over one we could not move away.
    if (auto kept = keep_aside(path); !kept) return fail(kept.error());
  }

  auto key = crypto::SigningKey::generate();
  StoredIdentity s;
  s.version = 1;
  s.public_key = base64::encode_url(key.public_key());
  s.private_key = base64::encode_url(key.seed());
  s.device_id = device_id_from_public_key(key.public_key());
  s.created_at_ms = unix_time_ms();
  // A bare file name has no parent, and creating an empty path would fail.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("Failed to create dir: " + ec.message());
  }
  // A key that could not be stored is not handed out, since the next start would not find it and
  // would generate another identity.
  if (auto w = write_identity_file(path, s); !w) return fail("Failed to write identity: " + w.error());
  spdlog::info("✅ Generated new device identity: {}", s.device_id);
  return DeviceIdentity{s.device_id, s.public_key, s.private_key, std::move(key)};
}

Result<DeviceIdentity> load_device_identity() { return load_or_create_identity(app::data_dir() / "device.json"); }

Result<std::string> get_device_serial() {
  auto serial = platform::machine_serial();
  if (!serial) return fail("Failed to get machine id: " + serial.error());
  return *serial;
}

}  // namespace kestrimon::gateway_protocol

#pragma once
// The device identity (an Ed25519 key pair kept in a JSON file) and the device serial.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/crypto.hpp"
#include "core/result.hpp"

namespace kestrimon::gateway_protocol {

struct StoredIdentity {
  int version = 1;
  std::string device_id;
  std::string public_key;   // Base64url, no padding
  std::string private_key;  // the 32-byte seed, Base64url, no padding
  uint64_t created_at_ms = 0;
};

struct DeviceIdentity {
  std::string device_id;
  std::string public_key;
  std::string private_key;
  crypto::SigningKey signing_key;
};

std::string device_id_from_public_key(const crypto::PublicKey& public_key);
std::string write_stored_identity(const StoredIdentity& identity);

// Loads the identity kept in `path`, or makes and writes a new one (see the .cpp for the rules).
Result<DeviceIdentity> load_or_create_identity(const std::filesystem::path& path);
Result<DeviceIdentity> load_device_identity();  // device.json in the data folder

// The machine's serial; "Failed to get machine id: {}" when it cannot be read.
Result<std::string> get_device_serial();

}  // namespace kestrimon::gateway_protocol

#pragma once
// Ed25519 (RFC 8032), SHA-2, BLAKE2b-512 and the system random source, over OpenSSL 3.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kestrimon::crypto {

using Seed = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

class SigningKey {
 public:
  static Result<SigningKey> from_seed(std::span<const uint8_t> seed);
  static SigningKey generate();

  const Seed& seed() const { return seed_; }
  const PublicKey& public_key() const { return public_; }
  Signature sign(std::span<const uint8_t> message) const;
  Signature sign(std::string_view message) const;

 private:
  Seed seed_{};
  PublicKey public_{};
};

bool verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
            std::span<const uint8_t> signature);

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);
std::array<uint8_t, 64> sha512(std::span<const uint8_t> data);

// Incremental BLAKE2b-512 (used for prehashed minisign signatures of large files).
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(std::span<const uint8_t> data);
  std::array<uint8_t, 64> finish();

 private:
  void* ctx_;
};

// Fills with bytes from a cryptographically secure generator; aborts when the generator fails.
void random_fill(std::span<uint8_t> out);
std::vector<uint8_t> random_bytes(size_t n);

std::string hex_lower(std::span<const uint8_t> data);

}  // namespace kestrimon::crypto

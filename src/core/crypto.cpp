/*
 * Wraps OpenSSL for Ed25519 signatures, digests, random bytes and hex text. A SigningKey holds
 * just the seed and the public key derived from it; sign builds a fresh OpenSSL key from the seed
 * on each call, so no OpenSSL object is shared between calls. Bad input comes back as a failed
 * Result or false, while failures inside signing or one-shot hashing throw.
 */
#include "core/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace kestrimon::crypto {
namespace {

// These deleters let unique_ptr release the OpenSSL objects on early returns and throws as well.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

PkeyPtr private_key(const Seed& seed) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::span<const uint8_t> data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  // The length check catches an N that does not match the algorithm, such as 32 with SHA-512.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
    throw std::runtime_error("digest failed");
  return out;
}

}  // namespace

Result<SigningKey> SigningKey::from_seed(std::span<const uint8_t> seed) {
  // Must come before the memcpy, which reads 32 bytes whatever the span holds.
  if (seed.size() != 32) return fail("Ed25519 seed must be 32 bytes");
  SigningKey key;
  std::memcpy(key.seed_.data(), seed.data(), 32);
  auto pkey = private_key(key.seed_);
  if (!pkey) return fail("invalid Ed25519 seed");
  // In and out: OpenSSL reads the buffer size from len and writes back the number of bytes stored.
  size_t len = key.public_.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_.data(), &len) != 1 || len != 32)
    return fail("cannot derive Ed25519 public key");
  return key;
}

SigningKey SigningKey::generate() {
  Seed seed;
  random_fill(seed);
  auto key = from_seed(seed);
  // A fresh seed always has the right length, so an error here means that OpenSSL failed; it is
  // thrown since the caller has no input to correct.
  if (!key) throw std::runtime_error(key.error());
  return *key;
}

Signature SigningKey::sign(std::span<const uint8_t> message) const {
  auto pkey = private_key(seed_);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Signature sig{};
  size_t len = sig.size();
  // The digest argument is null because Ed25519 hashes internally. It also needs the whole message
  // in one call, so there is no update step.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64)
    throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

Signature SigningKey::sign(std::string_view message) const {
  return sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

bool verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
            std::span<const uint8_t> signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL returns 0 for a wrong signature and may return a negative value for other errors;
  // comparing with 1 makes both false.
  return EVP_DigestVerify(ctx.get(), signature.data(), 64, message.data(), message.size()) == 1;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) { return digest<32>(EVP_sha256(), data); }
std::array<uint8_t, 64> sha512(std::span<const uint8_t> data) { return digest<64>(EVP_sha512(), data); }

// ctx_ is a void pointer so that the header needs no OpenSSL include; hence the casts in the
// methods.
Blake2b512::Blake2b512() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_blake2b512(), nullptr) != 1)
    throw std::runtime_error("BLAKE2b init failed");
}
Blake2b512::~Blake2b512() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Blake2b512::update(std::span<const uint8_t> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
// Call once, after the last update: the context takes no more data once finalized.
std::array<uint8_t, 64> Blake2b512::finish() {
  std::array<uint8_t, 64> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

void random_fill(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  random_fill(v);
  return v;
}

std::string hex_lower(std::span<const uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // High nibble first: 0xA5 becomes "a5".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace kestrimon::crypto

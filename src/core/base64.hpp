#pragma once
// Base64 (RFC 4648 section 4, padded) and Base64url (section 5, no padding).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrimon::base64 {

using Bytes = std::vector<uint8_t>;

std::string encode(std::span<const uint8_t> data);
std::string encode_url(std::span<const uint8_t> data);  // no padding

// Strict decoders: no white space, canonical trailing bits. The standard decoder
// requires padding to a multiple of four; the URL-safe one refuses any padding.
std::optional<Bytes> decode(std::string_view text);
std::optional<Bytes> decode_url(std::string_view text);

inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace kestrimon::base64

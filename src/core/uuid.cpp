/*
 * Turns 16 random bytes into UUID text with the version and variant bits forced: byte 6 0xAB
 * becomes 0x4B, byte 8 0xFF becomes 0xBF.
 */
#include "core/uuid.hpp"

#include <array>

#include "core/crypto.hpp"

namespace kestrimon {

std::string uuid_v4() {
  std::array<uint8_t, 16> b;
  crypto::random_fill(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = crypto::hex_lower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace kestrimon

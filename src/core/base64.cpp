/*
 * Converts bytes to Base64 text and back in the standard and URL alphabets. Both encoders share
 * encode_with and differ only in alphabet and padding. Both decoders end in decode_unpadded, which
 * takes a reverse table; decode first checks the length and strips the padding.
 */
#include "core/base64.hpp"

#include <array>

namespace kestrimon::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::span<const uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // The missing low bytes count as zero: 0x4D gives the indexes 19 and 16, so "TQ", then "==".
    uint32_t v = uint32_t(data[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::array<int8_t, 256> table_for(const char* alphabet) {
  std::array<int8_t, 256> t{};
  // 0 is the value of 'A', so characters outside the alphabet need -1.
  t.fill(-1);
  for (int k = 0; k < 64; ++k) t[static_cast<uint8_t>(alphabet[k])] = static_cast<int8_t>(k);
  return t;
}

std::optional<Bytes> decode_unpadded(std::string_view text, const std::array<int8_t, 256>& table) {
  // One leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of acc harmlessly, as at most 12 unread bits are ever needed.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // "TQ" leaves four zero bits and decodes to 0x4D; "TR" leaves 0001 and is refused, so each byte
  // string has one accepted spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-canonical
  return out;
}

}  // namespace

std::string encode(std::span<const uint8_t> data) { return encode_with(data, kStd, true); }
std::string encode_url(std::span<const uint8_t> data) { return encode_with(data, kUrl, false); }

std::optional<Bytes> decode(std::string_view text) {
  static const auto table = table_for(kStd);
  if (text.size() % 4 != 0) return std::nullopt;
  // Strips at most two; a third '=' stays in the text and fails the table lookup.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_unpadded(text.substr(0, text.size() - pad), table);
}

std::optional<Bytes> decode_url(std::string_view text) {
  static const auto table = table_for(kUrl);
  return decode_unpadded(text, table);
}

}  // namespace kestrimon::base64

/*
 * Repairs and reads the JSON text of a bridge message, keeping its id whenever that can be found.
 * read_bridge_message first mends the text, then measures its nesting, and parses it only when it
 * is shallow enough. If that yields no object, a small hand-written scan looks for an id at the
 * very start of the mended text, so the caller can still answer the call with an error. The
 * mending and depth passes each track strings on their own, because brackets and escapes mean
 * different things inside and outside them.
 */
#include "host/bridge_message.hpp"

#include <cctype>

#include "core/json_file.hpp"
#include "core/text.hpp"

namespace kestrimon::host {
namespace {

constexpr std::string_view kReplacementEscape = "\\ufffd";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
int escape_unit(std::string_view text, size_t at) {
  // The length test also covers a start beyond the end of the text, which mend_json_text relies on
  // when it looks for the second half of a pair.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int v = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int h = kestrimon::text::hex_digit_value(text[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Length of the valid UTF-8 sequence starting at `at`, or 0.
size_t utf8_length(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(at);
  size_t n;
  uint32_t min;
  uint32_t cp;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (at + n > text.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  // `min` refuses encodings longer than needed: C0 80 decodes to 0, below 0x80. Surrogates are
  // refused too: ED A0 80 decodes to U+D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string mend_json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      size_t n = utf8_length(text, i);
      if (n == 0) {
        out += kReplacementUtf8;
        // One byte is skipped, not the length the lead byte promised, so the characters after a
        // cut sequence survive: E2 82 before a quote becomes two replacements and the quote still
        // ends the string.
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    int unit = escape_unit(text, i);
    if (unit < 0) {  // another escape: copied whole, so an escaped backslash is never read as a start
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int next = escape_unit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
      } else {
        out += kReplacementEscape;
        i += 6;
      }
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += kReplacementEscape;
    } else {
      out.append(text.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

int json_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // The escaped character is skipped, so `\"` does not end the string and brackets after it
        // are not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Kinds of bracket are not matched, since only the depth matters: "[{}]" gives 2.
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

BridgeMessage read_bridge_message(std::string_view text) {
  BridgeMessage out;
  std::string mended = mend_json_text(text);
  // Text that is too deep goes to the scan below, so its call can still be answered.
  if (json_depth(mended) <= kMaxBridgeDepth) {
    json msg = files::parse_json(mended, files::ReadLimits{.max_depth = kMaxBridgeDepth}).value_or(json());
    if (msg.is_object()) {
      auto id = msg.find("id");
      if (id != msg.end() && id->is_number_integer()) out.id = id->get<int64_t>();
      // The body is set only together with an id; an object without a whole-number id returns
      // empty, with no second attempt.
      if (out.id) out.body = std::move(msg);
      return out;
    }
  }
  // Unreadable as a whole: the bridge script writes the id first, so it can still be answered.
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < mended.size() && std::isspace(static_cast<unsigned char>(mended[i]))) ++i;
  };
  // Moves on only when the text matches, after skipping white space.
  auto take = [&](std::string_view s) {
    skip_ws();
    if (mended.compare(i, s.size(), s) != 0) return false;
    i += s.size();
    return true;
  };
  if (!take("{") || !take("\"id\"") || !take(":")) return out;
  skip_ws();
  size_t start = i;
  while (i < mended.size() && i - start < 16 && std::isdigit(static_cast<unsigned char>(mended[i]))) ++i;
  // At most 15 digits are accepted, which fit an int64_t, so std::stoll below cannot go out of
  // range.
  if (i == start || i - start >= 16) return out;
  size_t end = i;
  skip_ws();
  // The number must be complete: "12.5" or "12e3" is not taken as 12. With `{"id":7,"cmd":` cut
  // off there, the id is 7 and the body stays empty.
  if (i >= mended.size() || (mended[i] != ',' && mended[i] != '}')) return out;
  out.id = std::stoll(mended.substr(start, end - start));
  return out;
}

}  // namespace kestrimon::host

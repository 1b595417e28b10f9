#pragma once
// Reading the page's bridge messages: JSON text {"id": n, "cmd" | "op": ..., "args": {...}} as the
// bridge script posts it. Every call that carries a readable id gets an answer, even when the
// rest of the message cannot be read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kestrimon::host {

// Deeper JSON than this is refused before it is parsed (the parser and the code that walks its
// result recurse per level).
inline constexpr int kMaxBridgeDepth = 64;

// The JSON text with every lone UTF-16 surrogate escape (\uD800-\uDFFF without its partner) and
// every byte that is not part of valid UTF-8 replaced by U+FFFD, so that text cut in the middle of
// a character on the page still parses. Nothing else changes.
std::string mend_json_text(std::string_view text);

// The nesting depth of JSON text (objects and arrays, outside strings).
int json_depth(std::string_view text);

struct BridgeMessage {
  std::optional<int64_t> id;  // none: the message cannot be answered
  std::optional<json> body;   // the whole message; none: readable id, unreadable rest
};

BridgeMessage read_bridge_message(std::string_view text);

}  // namespace kestrimon::host

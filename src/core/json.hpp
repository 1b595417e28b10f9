#pragma once
// JSON conventions: `json` keeps keys sorted by their bytes (generic objects), `ordered_json`
// keeps insertion order (records with a fixed field list).
#include <nlohmann/json.hpp>

#include <string>

namespace kestrimon {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Pretty form of files: two-space indent, UTF-8 as is, no trailing line feed.
template <class J>
std::string dump_pretty(const J& j) {
  return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}
// Compact form of frames.
template <class J>
std::string dump_compact(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// A value's kind as error texts name it: "null", "boolean", "integer", "floating point", "string",
// "sequence" or "map".
inline std::string json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// The kind with a boolean's or a number's value, as in "integer `-1`"; a string's own text too
// (as in "string \"x\"") when `with_string_text`.
inline std::string json_kind_and_value(const json& v, bool with_string_text) {
  if (v.is_boolean() || v.is_number()) return json_kind(v) + " `" + v.dump() + "`";
  if (v.is_string() && with_string_text) return "string " + v.dump();
  return json_kind(v);
}

}  // namespace kestrimon

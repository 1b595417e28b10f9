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

}  // namespace kestrimon

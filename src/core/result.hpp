#pragma once
// Results of fallible operations: a value or one error text.
#include <expected>
#include <string>
#include <utility>

namespace kestrimon {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace kestrimon

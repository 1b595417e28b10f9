// A downloaded update's signature: key file, signature file and data come apart at the first two
// NUL bytes of the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "host/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  auto first = all.find('\0');
  if (first == std::string_view::npos) return 0;
  auto second = all.find('\0', first + 1);
  if (second == std::string_view::npos) return 0;
  std::string_view key = all.substr(0, first);
  std::string_view sig = all.substr(first + 1, second - first - 1);
  std::span<const uint8_t> signed_data(data + second + 1, size - second - 1);
  (void)kestrimon::host::verify_minisign(key, sig, signed_data);
  return 0;
}

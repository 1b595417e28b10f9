// The JSON reader of every file and message we take in: it must refuse or parse, never crash or
// recurse without bound, and what it parsed must survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_file.hpp"

using namespace kestrimon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loose = files::parse_json(text);
  auto strict = files::parse_json(text, /*refuse_duplicate_keys=*/true);
  if (strict && !loose) std::abort();  // the strict reader accepts less, never more
  if (!loose) return 0;
  const std::string written = dump_pretty(*loose);
  auto again = files::parse_json(written);
  if (!again) std::abort();
  if (dump_pretty(*again) != written) std::abort();
  return 0;
}

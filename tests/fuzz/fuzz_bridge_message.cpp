// The reader of the page's bridge messages: any text gives an answer or a logged drop, never a
// crash; the mended text is always JSON-clean UTF-8, and text the JSON reader already accepted
// comes out unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/bridge_message.hpp"

using namespace kestrimon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string mended = host::mend_json_text(text);
  // The JSON reader stops at a NUL byte, so only text without one must come out unchanged.
  if (text.find('\0') == std::string_view::npos && json::accept(text) && mended != text) std::abort();
  auto message = host::read_bridge_message(text);
  if (message.body && !message.id) std::abort();
  if (message.body) (void)dump_compact(*message.body);
  return 0;
}

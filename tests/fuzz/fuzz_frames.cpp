// A text frame from whoever holds the gateway's port: parsed, read as a reply, an event and a
// configuration snapshot, redacted for the log and written back out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_file.hpp"
#include "gateway_protocol/frames.hpp"

using namespace kestrimon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = files::parse_json(text);
  if (!parsed) return 0;
  const json& frame = *parsed;
  if (auto r = gateway_protocol::read_response(frame); r && r->payload) {
    (void)gateway_protocol::read_config_snapshot(*r->payload);
    (void)gateway_protocol::message_content_text(r->payload);
  }
  if (auto e = gateway_protocol::read_event(frame)) {
    if (e->payload && e->payload->is_object()) {
      if (auto it = e->payload->find("message"); it != e->payload->end() && it->is_object())
        if (auto c = it->find("content"); c != it->end()) (void)gateway_protocol::message_content_text(*c);
    }
    (void)gateway_protocol::write_event(*e);
  }
  (void)dump_compact(gateway_protocol::redact_credentials(frame));
  return 0;
}

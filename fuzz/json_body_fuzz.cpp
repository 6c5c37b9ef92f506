// Request bodies as the receiver gets them: the JSON decoder (depth limit, surrogate repair) and
// the snapshot normalisation a save starts from.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/bridge_state.h"
#include "bridge/bridge_util.h"
#include "bridge/json_body.h"
#include "bridge/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  body.reserve(size + kivo::bridge::kJsonPadding);
  std::string repaired = body;
  kivo::bridge::repair_lone_surrogates(repaired);
  if (repaired.size() != body.size()) __builtin_trap();  // the repair keeps every length
  const auto value = kivo::bridge::parse_json_body(body);
  if (!value) return 0;
  (void)value->dump();  // every accepted string is valid UTF-8 (dump throws otherwise)
  if (value->is_object()) {
    if (auto snap = kivo::bridge::normalize_snapshot_envelope(*value, nullptr)) {
      (void)kivo::bridge::count_snapshot_images(snap->messages);
      (void)kivo::bridge::messages_to_json(snap->messages).dump();
    }
    const auto& messages = kivo::bridge::member(*value, "messages");
    if (messages.is_array()) (void)kivo::bridge::parse_messages(messages);
  }
  return 0;
}

// Byte figures the import page turns into an estimate of the saved size before a run starts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/json.h"
#include "importer/export_zip.h"

namespace kivo::importer {

struct ConversationSize {
  std::uint64_t text = 0;   // body text
  std::uint64_t embed = 0;  // images embedded into every output format
  std::uint64_t copy = 0;   // files copied once into the attachments folder
};

struct SizeEstimate {
  std::map<std::string, ConversationSize> conversations;
  std::uint64_t unplaced = 0;  // files no conversation refers to
};

// Reads the whole archive once (member by member). Unreadable single files are left out.
SizeEstimate estimate_sizes(ExportZip& zip, ExportKind kind);

// {"conversations": {id: {"embed", "copy", "text"}}, "unplaced": bytes}.
Json to_json(const SizeEstimate& estimate);

}  // namespace kivo::importer

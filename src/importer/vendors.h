// One row per export kind: how the import reads, converts, fills and extends that service's
// archives. A step a reader lacks is an empty function and is skipped by its callers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "importer/chatgpt_reader.h"
#include "importer/export_zip.h"
#include "importer/unplaced.h"

namespace kivo::importer {

struct VendorReader {
  ExportKind kind = ExportKind::unknown;
  std::string label;          // "ChatGPT", "Claude", "Gemini"
  std::string parser_global;  // the page's parser object, e.g. "KIVO_CHATGPT_PARSE"
  std::string parser_entry;   // its conversion function
  std::string url_prefix;     // conversation address without the id
  // Whether an id names a conversation on the service; empty: every id does.
  std::function<bool(std::string_view conv_id)> has_address;

  std::function<std::vector<ConversationSummary>(ExportZip&)> list_conversations;
  // The conversation as JSON text, handed to the page's parser unchanged.
  std::function<std::optional<std::string>(ExportZip&, std::string_view conv_id)> load_conversation;
  // Every conversation with its lookup id and exact bytes, for slicing (ConversationSpool).
  // Empty: conversations are found with load_conversation one at a time.
  std::function<void(ExportZip&, const std::function<void(std::string_view id, std::string_view raw)>&,
                     const std::function<void(bool member_ok)>&)>
      index_conversations;
  std::function<AssetIndex(ExportZip&)> build_asset_index;
  std::function<chatgpt::ImageAttachResult(std::vector<ChatMessage>&, ExportZip&, const AssetIndex&)> attach_images;
  std::function<chatgpt::FilesResult(std::vector<ChatMessage>&, std::string_view conv_json, ExportZip&,
                                     const AssetIndex&, const fs::path& save_root)>
      attach_files;
  std::function<UnplacedResult(ExportZip&, const fs::path& save_root)> write_unplaced;

  // The conversation's address on the service; "" for an id that has none.
  std::string conversation_url(std::string_view conv_id) const {
    if (has_address && !has_address(conv_id)) return "";
    return url_prefix + std::string(conv_id);
  }
};

// The reader of a kind; nullopt for unknown.
std::optional<VendorReader> reader_for(ExportKind kind);
// chatgpt, claude, gemini.
std::vector<ExportKind> supported_kinds();

// Service origins with a trailing "/". This edition's is the registered app_url; the siblings'
// are fixed.
std::string service_origin(ExportKind kind);

}  // namespace kivo::importer

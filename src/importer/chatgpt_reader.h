// Reader of ChatGPT's data export: the conversation list, one conversation exactly as stored, and
// after the page has converted a conversation, its images and generated files from the archive.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "importer/export_zip.h"

namespace kivo::importer::chatgpt {

// Members whose basename starts with "conversations" and ends with ".json" (except the asset
// name map), in ascending order of basename.
std::vector<const ExportEntry*> conversation_members(const ExportZip& zip);

// Calls `fn` with each conversation object's exact bytes and the basename of its member, member
// by member; only one member is held in memory at a time. The bytes are valid during the call
// only. `fn` returns false to stop. Members that cannot be read or parsed are skipped; a member
// that breaks off part-way may already have yielded its earlier conversations.
void iter_conversations(ExportZip& zip,
                        const std::function<bool(std::string_view conv_json, const std::string& member)>& fn);

// Every listable conversation, newest first.
std::vector<ConversationSummary> list_conversations(ExportZip& zip);

// The first conversation whose id equals the trimmed `conv_id`, byte for byte as stored.
std::optional<std::string> load_conversation(ExportZip& zip, std::string_view conv_id);

// Every conversation with its lookup id (the one load_conversation matches) and exact bytes, member
// by member; `member_end(ok)` follows each member, ok false meaning the member broke off and what
// it gave must be dropped. The bytes are valid during the call only.
void index_conversations(ExportZip& zip, const std::function<void(std::string_view id, std::string_view raw)>& keep,
                         const std::function<void(bool member_ok)>& member_end);

// ".dat" members by normalised id, with the original names of "conversation_asset_file_names.json".
AssetIndex build_asset_index(ExportZip& zip);

// A file the assistant produced, as named by a "file" content reference.
struct FileRef {
  std::string file_id;
  std::string name;
  bool operator==(const FileRef&) const = default;
};

// What one pass over a conversation object finds. Cheap parts are always filled; the
// references and text sizes only on request.
struct ConversationScan {
  std::string conv_id;  // trimmed; "" when missing
  std::string title;    // trimmed
  std::optional<double> create_time, update_time;
  bool is_archived = false, is_starred = false;
  bool mapping_ok = false;  // mapping is a non-empty object
  int visible_messages = 0, image_parts = 0;
  bool has_branches = false;
  // With `with_refs`: file references per message id (message order), and the normalised ids of
  // every file the conversation refers to in any way.
  std::vector<std::pair<std::string, std::vector<FileRef>>> file_refs;
  std::set<std::string> referenced_ids;
  // With `with_text_bytes`: UTF-8 length of every string part of every message.
  std::uint64_t text_bytes = 0;

  bool listable() const { return mapping_ok && !conv_id.empty(); }
  ConversationSummary summary(const std::string& member) const;
};

struct ScanOptions {
  bool with_refs = false;
  bool with_text_bytes = false;
};

// Scans one conversation given as JSON text. nullopt when it is not a JSON object.
std::optional<ConversationScan> scan_conversation(std::string_view conv_json, ScanOptions options = {});
// Scans every conversation of the archive, member by member (same skipping as iter_conversations,
// except that a member that breaks off yields nothing). `fn` returns false to stop.
void scan_conversations(ExportZip& zip, ScanOptions options,
                        const std::function<bool(const ConversationScan&, const std::string& member)>& fn);

// Message id -> the (file id, name) pairs of its "file" content references.
std::map<std::string, std::vector<FileRef>> collect_file_refs(std::string_view conv_json);
// Normalised ids of every file reference, attachment and asset pointer, over all nodes.
std::set<std::string> referenced_file_ids(std::string_view conv_json);
// The union over every conversation of the archive (for finding files nobody refers to).
std::set<std::string> referenced_file_ids(ExportZip& zip);

struct ImageAttachResult {
  int total = 0;
  int filled = 0;
  int missing = 0;
  int too_big = 0;
};

// Fills the data of every image block that names an asset of the archive, in place.
ImageAttachResult attach_images_from_zip(std::vector<ChatMessage>& messages, ExportZip& zip,
                                         const AssetIndex& assets);

struct FilesResult {
  int marked = 0;
  int written = 0;
  std::string folder;  // the attachments folder when anything was written, else ""
};

// Adds a "[ファイル: name]" line per generated-file reference to the messages' text and copies the
// files into the attachments folder of `save_root` (never overwriting a file there).
FilesResult attach_generated_files(std::vector<ChatMessage>& messages, std::string_view conv_json,
                                   ExportZip& zip, const AssetIndex& assets, const fs::path& save_root);

}  // namespace kivo::importer::chatgpt

// Reader of the Gemini part of a Google Takeout archive. There is no conversation data there,
// only the "My Activity" page: one record per prompt and answer, newest first. The records are
// cut out, grouped into conversations by their conversation address and handed to the page's
// parser; attachments beside the page become embedded images or "[ファイル: …]" lines and copies.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/message.h"
#include "importer/chatgpt_reader.h"
#include "importer/export_zip.h"

namespace kivo::importer::gemini {

// The service host whose "/app/<hex id>" addresses name the conversations.
inline constexpr std::string_view kDefaultHost = "gemini.google.com";
// Put in front of relative image sources so they survive the parser's HTML-to-Markdown step and
// can be recognised afterwards. The host is reserved and never resolves.
inline constexpr std::string_view kAssetUrlPrefix = "https://kivo-asset.invalid/asset/";
// Group of the records without a conversation address, and its list title.
inline constexpr std::string_view kUnplacedId = "unplaced";
inline constexpr std::string_view kUnplacedTitle = "未分類の記録";

struct Record {
  std::string conv_id;  // hexadecimal id, or "unplaced"
  std::string prompt;   // plain text, may be empty
  std::string html;     // answer HTML with attachment links and relative images rewritten
  std::string ts;       // "YYYY/MM/DD HH:MM:SS" or ""
  std::vector<std::pair<std::string, std::string>> files;  // (source, display name) of attachments
};

using Group = std::pair<std::string, std::vector<Record>>;

// The activity page: the largest ".html" member whose name holds "アクティビティ", else the
// largest ".html" member; nullptr when there is none.
const ExportEntry* activity_member(const ExportZip& zip);

// Every record of a page, in page order.
std::vector<Record> iter_records(std::string_view page, std::string_view host = kDefaultHost);
// Records by conversation in order of first appearance, each group oldest first.
std::vector<Group> group_records(std::vector<Record> records);
// The first non-blank prompt with white space collapsed, cut to 40 characters; "" when none.
std::string title_from(const std::vector<Record>& records);
// A record that only notes an action (no prompt, no rich answer, at most 30 characters of text).
bool is_activity_note(const Record& record);
// The names (after the asset prefix, entities decoded) of the archive images an answer shows.
std::vector<std::string> archive_image_sources(std::string_view html);
// "YYYY/MM/DD HH:MM:SS" read as local time.
std::optional<double> epoch(std::string_view ts);

std::vector<ConversationSummary> list_conversations(ExportZip& zip, std::string_view host = kDefaultHost);
// {"conv_id", "title", "records": [{"conv_id", "prompt", "html", "ts", "files": [[src, name]]}]}.
std::optional<Json> load_conversation(ExportZip& zip, std::string_view conv_id, std::string_view host = kDefaultHost);

// Every member by basename (later members replace earlier ones); no original names.
AssetIndex build_asset_index(const ExportZip& zip);
// The member a page refers to by `name`: as is, percent-decoded, then a member with the same
// name but another extension. nullptr when none.
const ExportEntry* asset_entry(const ExportZip& zip, const AssetIndex& assets, std::string_view name);
// Basenames of every member the page's images and attachment links resolve to.
std::set<std::string> collect_referenced_names(ExportZip& zip, const AssetIndex& assets,
                                               std::string_view host = kDefaultHost);
// Members of the Gemini folder other than pages and JSON, by basename (their own original name).
AssetIndex unplaced_candidates(const ExportZip& zip);

// Turns the parser's image markers and the page's archive images into image blocks, in place.
chatgpt::ImageAttachResult attach_images_from_activity(std::vector<ChatMessage>& messages, ExportZip& zip,
                                                       const AssetIndex& assets);
// Copies the conversation's attached files into the attachments folder of `save_root`.
chatgpt::FilesResult write_attached_files(const std::vector<ChatMessage>& messages, const Json& conv, ExportZip& zip,
                                          const AssetIndex& assets, const fs::path& save_root);

}  // namespace kivo::importer::gemini

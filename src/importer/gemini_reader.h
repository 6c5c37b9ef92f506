// Reader of the Gemini part of a Google Takeout archive. There is no conversation data there,
// only the "My Activity" file (a JSON list, or a page that may be split into several): one
// record per prompt and answer, newest first. The records are grouped into conversations (by a
// conversation address where a record names one, else by the gaps between prompts) and handed
// to the page's parser; attachments beside the file become embedded images or "[ファイル: …]"
// lines and copies.
#pragma once

#include <functional>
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
#include "importer/gemini_names.h"

namespace kivo::importer::gemini {

// The service host whose "/app/<hex id>" addresses name the conversations.
inline constexpr std::string_view kDefaultHost = "gemini.google.com";
// Put in front of relative image sources so they survive the parser's HTML-to-Markdown step and
// can be recognised afterwards. The host is reserved and never resolves.
inline constexpr std::string_view kAssetUrlPrefix = "https://kivo-asset.invalid/asset/";
// Group of the records without a conversation address, and its list title.
inline constexpr std::string_view kUnplacedId = "unplaced";
inline constexpr std::string_view kUnplacedTitle = "未分類の記録";
// Records without an address are one conversation while no more than this lies between two
// prompts. The export keeps no conversation boundaries; 30 minutes is what other importers use.
inline constexpr double kConversationGapSeconds = 30 * 60;
// Ids of conversations grouped by time start with this, followed by the first prompt's UTC time
// ("takeout-20250102T190405Z"): stable across exports, safe in file names and never taken for
// the service's hexadecimal ids, so such a conversation has no address on the service.
inline constexpr std::string_view kTimeGroupPrefix = "takeout-";

struct Record {
  std::string conv_id;         // hexadecimal id from the record's address, else "unplaced" until grouped
  std::string prompt;          // plain text, may be empty
  std::string html;            // answer HTML with attachment links and relative images rewritten
  std::string ts;              // "YYYY/MM/DD HH:MM:SS" local time, or ""
  std::optional<double> time;  // the same instant, seconds since 1970 UTC
  std::vector<std::pair<std::string, std::string>> files;  // (source, display name) of attachments
};

using Group = std::pair<std::string, std::vector<Record>>;

// The members the Gemini activity is read from: the JSON file of a Gemini folder; else the
// activity page of a Gemini folder with the pages it was split into ("My Activity-1.html", …) in
// order; else the largest ".html" member whose name holds "アクティビティ", else the largest
// ".html" member. Empty when there is none.
struct ActivityFiles {
  ActivityForm form = ActivityForm::none;
  std::vector<const ExportEntry*> members;
};
ActivityFiles activity_files(const ExportZip& zip);

// Every record of a page, in page order.
std::vector<Record> iter_records(std::string_view page, std::string_view host = kDefaultHost);
// Every Gemini record of a "MyActivity.json" text, in file order. Records of other products are
// left out. nullopt when the text is not a JSON list of records (damaged or cut off).
std::optional<std::vector<Record>> json_records(std::string_view json, std::string_view host = kDefaultHost);
// Every Gemini record of the archive, in file order. Throws ExportZipError when an activity
// member cannot be read, or its JSON is damaged: then nothing of it is used.
std::vector<Record> read_records(ExportZip& zip, std::string_view host = kDefaultHost);
// Records by conversation in order of first appearance, each group oldest first. Records with
// an address keep it; prompts without one but with a time are grouped by kConversationGapSeconds
// under a kTimeGroupPrefix id, and records without a prompt join the time group they fall in;
// the rest stay "unplaced".
std::vector<Group> group_records(std::vector<Record> records);
// The first non-blank prompt with white space collapsed, cut to 40 characters; "" when none.
std::string title_from(const std::vector<Record>& records);
// A record that only notes an action (no prompt, no rich answer, at most 30 characters of text).
bool is_activity_note(const Record& record);
// The names (after the asset prefix, entities decoded) of the archive images an answer shows.
std::vector<std::string> archive_image_sources(std::string_view html);
// "YYYY/MM/DD HH:MM:SS" read as local time.
std::optional<double> epoch(std::string_view ts);
// A page's time line: "Jan 2, 2025, 3:04:05\u202FPM EDT", "2 Jan 2025, 15:04:05 GMT+05:30",
// "12. 1. 2026 19:01:56 SEČ", "2025/01/02 15:04:05 JST". A zone the reader does not know is
// read as this computer's local time.
std::optional<double> page_time_epoch(std::string_view line);
// Seconds since 1970 as "YYYY/MM/DD HH:MM:SS" local time.
std::string local_ts(double epoch);
// The id of a conversation grouped by time, from its first prompt's time.
std::string time_group_id(double first_epoch);
// Whether an id came from an address on the service (not "unplaced", not a time group).
bool has_service_address(std::string_view conv_id);

// Throws ExportZipError when the activity cannot be read (see read_records).
std::vector<ConversationSummary> list_conversations(ExportZip& zip, std::string_view host = kDefaultHost);
// {"conv_id", "title", "records": [{"conv_id", "prompt", "html", "ts", "files": [[src, name]]}]}.
std::optional<Json> load_conversation(ExportZip& zip, std::string_view conv_id, std::string_view host = kDefaultHost);
// Every conversation as load_conversation gives it, for the spool; member_end(false) when the
// activity could not be read.
void index_conversations(ExportZip& zip, const std::function<void(std::string_view id, std::string_view raw)>& keep,
                         const std::function<void(bool member_ok)>& member_end, std::string_view host = kDefaultHost);

// Every member by basename (later members replace earlier ones); no original names.
AssetIndex build_asset_index(const ExportZip& zip);
// The member a page refers to by `name`: as is, percent-decoded, then a member with the same
// name but another extension. nullptr when none.
const ExportEntry* asset_entry(const ExportZip& zip, const AssetIndex& assets, std::string_view name);
// Basenames of every member the records' images and attachment links resolve to.
std::set<std::string> collect_referenced_names(ExportZip& zip, const AssetIndex& assets,
                                               std::string_view host = kDefaultHost);
// Members of Gemini folders other than pages and JSON, by basename (their own original name).
AssetIndex unplaced_candidates(const ExportZip& zip);

// Turns the parser's image markers and the page's archive images into image blocks, in place.
chatgpt::ImageAttachResult attach_images_from_activity(std::vector<ChatMessage>& messages, ExportZip& zip,
                                                       const AssetIndex& assets);
// Copies the conversation's attached files into the attachments folder of `save_root`.
chatgpt::FilesResult write_attached_files(const std::vector<ChatMessage>& messages, const Json& conv, ExportZip& zip,
                                          const AssetIndex& assets, const fs::path& save_root);

}  // namespace kivo::importer::gemini

// Reader of Claude's data export: the conversation list, and one conversation in the shape of the
// site's own response, with the branch to show chosen here (the export does not record it).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "importer/export_zip.h"

namespace kivo::importer::claude {

// The parent id that stands for "no parent".
inline constexpr std::string_view kRootParent = "00000000-0000-4000-8000-000000000000";

// What the leaf choice and the counts need of one message.
struct MessageInfo {
  std::string uuid;
  std::string parent;           // parent_message_uuid, "" when missing
  std::string sender;           // lower-cased
  bool has_body = false;        // text, a typed content part, or a named attachment
  std::optional<double> created, updated;
};

// Seconds since 1970 of an ISO 8601 time ("2026-04-19T12:22:10.417314Z", "+09:00" offsets; a
// time without zone is local time); nullopt when it cannot be read.
std::optional<double> parse_iso_time(std::string_view text);

// The newest message (created, else updated, else 0; on equal times the later one); "" when no
// message has a uuid.
std::string find_leaf_uuid(const std::vector<MessageInfo>& messages);
// The messages from the root to `leaf`, following parents; a loop ends the walk.
std::vector<const MessageInfo*> leaf_chain(const std::vector<MessageInfo>& messages, const std::string& leaf);

// The messages a conversation shows: the chain to the chosen leaf, or every message in order when
// none carries a parent link (older exports record none).
std::vector<const MessageInfo*> shown_messages(const std::vector<MessageInfo>& messages);

// Calls `fn` with each conversation object's bytes (valid during the call), member by member;
// `fn` returns false to stop.
void iter_conversations(ExportZip& zip, const std::function<bool(std::string_view conv_json)>& fn);

// Every conversation with messages and a uuid, newest first.
std::vector<ConversationSummary> list_conversations(ExportZip& zip);

// {"uuid", "name", "chat_messages", "current_leaf_message_uuid"} of the first conversation whose
// trimmed uuid equals the trimmed `conv_id`; nullopt when none or it has no message list. The leaf
// is left out when the messages carry no parent links: there is no branch to choose.
std::optional<Json> load_conversation(ExportZip& zip, std::string_view conv_id);

// Every conversation with a uuid and a message list, as load_conversation gives it (JSON text),
// for the spool; `member_end(ok)` after each member.
void index_conversations(ExportZip& zip,
                         const std::function<void(std::string_view id, std::string_view raw)>& keep,
                         const std::function<void(bool member_ok)>& member_end);

}  // namespace kivo::importer::claude

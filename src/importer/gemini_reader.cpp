// The Gemini reader: the activity's records grouped into conversations, listed and loaded.
#include "importer/gemini_reader.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "core/logging.h"
#include "core/text_util.h"
#include "importer/gemini_page.h"
#include "importer/json_walk.h"
#include "importer/text_codec.h"

namespace kivo::importer::gemini {

namespace {

// After each match the search resumes past it, so matches never overlap: "aaaa" holds "aa" twice.
int count_occurrences(std::string_view hay, std::string_view needle) {
  int n = 0;
  for (std::size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

// Gives the records without an address but with a time their time group's id. Prompts are
// taken oldest first; more than kConversationGapSeconds after the previous one starts a new
// conversation. A record without a prompt (a note, a notice) joins the conversation whose last
// prompt came at most that long before it, else stays unplaced; it never starts or extends one.
void assign_time_groups(std::vector<Record>& records) {
  // Only unplaced records with a time are grouped; records with an address or without a time keep
  // their id.
  std::vector<std::size_t> timed;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].conv_id == kUnplacedId && records[i].time) timed.push_back(i);
  }
  // Oldest first; of equal times the one listed later (the files list newest first) is older.
  std::stable_sort(timed.begin(), timed.end(), [&](std::size_t a, std::size_t b) {
    if (*records[a].time != *records[b].time) return *records[a].time < *records[b].time;
    return a > b;
  });
  std::string current;
  double last_prompt = 0;
  for (const std::size_t i : timed) {
    Record& r = records[i];
    // The gap is measured from the last prompt, not from the group's start. With prompts at 0,
    // 1700 and 3600 seconds, all three share one group, because 1700 - 0 and 3600 - 1700 are both
    // at most 1800. Only a gap of more than 1800 seconds opens a new group.
    const bool within = !current.empty() && *r.time - last_prompt <= kConversationGapSeconds;
    if (r.prompt.empty()) {
      if (within) r.conv_id = current;
      continue;
    }
    if (!within) current = time_group_id(*r.time);
    last_prompt = *r.time;
    r.conv_id = current;
  }
}

bool is_time_group(std::string_view conv_id) { return starts_with(conv_id, kTimeGroupPrefix); }

std::vector<Group> read_groups(ExportZip& zip, std::string_view host) { return group_records(read_records(zip, host)); }

// Activity notes are dropped from the records, but the title is still taken from every record.
Json conversation_json(const std::string& id, const std::vector<Record>& records) {
  std::vector<const Record*> kept;
  for (const auto& r : records) {
    if (!is_activity_note(r)) kept.push_back(&r);
  }
  // When every record is a note, all of them are kept so the conversation is never empty.
  if (kept.empty()) {
    for (const auto& r : records) kept.push_back(&r);
  }
  Json out = Json::object();
  out["conv_id"] = id;
  out["title"] = title_from(records);
  out["records"] = Json::array();
  for (const Record* r : kept) {
    Json files = Json::array();
    for (const auto& [src, name] : r->files) files.push_back(Json::array({src, name}));
    out["records"].push_back(
        {{"conv_id", r->conv_id}, {"prompt", r->prompt}, {"html", r->html}, {"ts", r->ts}, {"files", files}});
  }
  return out;
}

}  // namespace

std::vector<Record> read_records(ExportZip& zip, std::string_view host) {
  const ActivityFiles files = activity_files(zip);
  std::vector<Record> records;
  for (const ExportEntry* member : files.members) {
    if (files.form == ActivityForm::json) {
      bool record_ok = true;
      const bool ok = json_walk::for_each_top_object_streamed(zip, *member, [&](simdjson::ondemand::object& obj) {
        record_ok = detail::read_json_record(obj, host, records);
        return record_ok;
      });
      // A malformed record or an incomplete stream throws, so the records already read from
      // earlier members are discarded too.
      if (!ok || !record_ok) {
        throw ExportZipError(ExportZipError::Code::damaged_member,
                             "the activity file '" + member->name + "' is not complete JSON (damaged or cut off)");
      }
    } else {
      std::vector<Record> page = iter_records(zip.read_text(*member), host);
      std::move(page.begin(), page.end(), std::back_inserter(records));
    }
  }
  return records;
}

std::vector<Group> group_records(std::vector<Record> records) {
  assign_time_groups(records);
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> position;
  for (auto& r : records) {
    // emplace keeps the existing position, so a group sits where its id first appeared.
    auto [it, fresh] = position.emplace(r.conv_id, groups.size());
    if (fresh) groups.emplace_back(r.conv_id, std::vector<Record>{});
    groups[it->second].second.push_back(std::move(r));
  }
  for (auto& [id, group] : groups) {
    // The input is newest first, so reversing each group puts it oldest first.
    std::reverse(group.begin(), group.end());
    // Records in a time group all have a time, so sorting by it is safe and keeps equal times in
    // their reversed order.
    if (is_time_group(id)) {
      std::stable_sort(group.begin(), group.end(), [](const Record& a, const Record& b) { return *a.time < *b.time; });
    }
  }
  return groups;
}

// An empty id counts as having no address.
bool has_service_address(std::string_view conv_id) {
  return !conv_id.empty() && conv_id != kUnplacedId && !is_time_group(conv_id);
}

std::string title_from(const std::vector<Record>& records) {
  for (const auto& r : records) {
    const std::string collapsed = collapse_spaces(r.prompt);
    if (!collapsed.empty()) return utf8_truncate(collapsed, 40);
  }
  return "";
}

std::vector<ConversationSummary> list_conversations(ExportZip& zip, std::string_view host) {
  std::vector<ConversationSummary> rows;
  for (auto& [conv_id, records] : read_groups(zip, host)) {
    ConversationSummary s;
    s.conv_id = conv_id;
    s.title = title_from(records);
    // Only the unplaced group gets the fixed title; other groups without a prompt keep "".
    if (s.title.empty() && conv_id == kUnplacedId) s.title = kUnplacedTitle;
    for (const auto& r : records) {
      if (r.time) {
        s.create_time = s.create_time ? std::min(*s.create_time, *r.time) : *r.time;
        s.update_time = s.update_time ? std::max(*s.update_time, *r.time) : *r.time;
      }
      // A prompt counts as one message, and a non-blank answer that is not a note counts as a
      // second.
      if (!r.prompt.empty()) ++s.message_count;
      if (!trim(r.html).empty() && !is_activity_note(r)) ++s.message_count;
      // Images are counted by how often the asset prefix appears in the answer HTML.
      s.image_count += count_occurrences(r.html, kAssetUrlPrefix);
    }
    rows.push_back(std::move(s));
  }
  // Newest update comes first; groups without any time get key 0 and sort last, and ties keep
  // their order of first appearance.
  const auto key = [](const ConversationSummary& s) { return s.update_time.value_or(0.0); };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const ConversationSummary& a, const ConversationSummary& b) { return key(a) > key(b); });
  return rows;
}

std::optional<Json> load_conversation(ExportZip& zip, std::string_view conv_id, std::string_view host) {
  const std::string wanted = trim(conv_id);
  // A blank id returns without reading the archive.
  if (wanted.empty()) return std::nullopt;
  std::vector<Group> groups;
  try {
    groups = read_groups(zip, host);
  } catch (const ExportZipError& e) {
    log_swallowed_exception_once("importer.gemini.activity", "Activity unreadable", {{"reason", e.what()}});
    return std::nullopt;
  }
  for (const auto& [id, records] : groups) {
    if (id == wanted) return conversation_json(id, records);
  }
  return std::nullopt;
}

void index_conversations(ExportZip& zip, const std::function<void(std::string_view id, std::string_view raw)>& keep,
                         const std::function<void(bool member_ok)>& member_end, std::string_view host) {
  std::vector<Group> groups;
  try {
    groups = read_groups(zip, host);
  } catch (const ExportZipError& e) {
    log_swallowed_exception_once("importer.gemini.activity", "Activity unreadable", {{"reason", e.what()}});
    member_end(false);
    return;
  }
  for (const auto& [id, records] : groups) {
    // The dump is compact, keeps non-ASCII text as is, and replaces invalid UTF-8 instead of
    // throwing.
    keep(id, conversation_json(id, records).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  // member_end(true) is called only after keep has been called for every group.
  member_end(true);
}

}  // namespace kivo::importer::gemini

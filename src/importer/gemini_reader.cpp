// The Gemini reader: the activity page's records grouped into conversations, listed and loaded.
#include "importer/gemini_reader.h"

#include <algorithm>
#include <unordered_map>

#include "core/logging.h"
#include "core/text_util.h"
#include "importer/gemini_page.h"
#include "importer/text_codec.h"

namespace kivo::importer::gemini {

using detail::read_page;

namespace {

int count_occurrences(std::string_view hay, std::string_view needle) {
  int n = 0;
  for (std::size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace

std::vector<Group> group_records(std::vector<Record> records) {
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> position;
  for (auto& r : records) {
    auto [it, fresh] = position.emplace(r.conv_id, groups.size());
    if (fresh) groups.emplace_back(r.conv_id, std::vector<Record>{});
    groups[it->second].second.push_back(std::move(r));
  }
  for (auto& g : groups) std::reverse(g.second.begin(), g.second.end());
  return groups;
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
  std::string page;
  try {
    page = read_page(zip);
  } catch (const ExportZipError& e) {
    log_swallowed_exception_once("importer.gemini.page", "Activity page unreadable", {{"reason", e.what()}});
    return rows;
  }
  for (auto& [conv_id, records] : group_records(iter_records(page, host))) {
    ConversationSummary s;
    s.conv_id = conv_id;
    s.title = title_from(records);
    if (s.title.empty() && conv_id == kUnplacedId) s.title = kUnplacedTitle;
    for (const auto& r : records) {
      if (auto t = epoch(r.ts)) {
        s.create_time = s.create_time ? std::min(*s.create_time, *t) : *t;
        s.update_time = s.update_time ? std::max(*s.update_time, *t) : *t;
      }
      if (!r.prompt.empty()) ++s.message_count;
      if (!trim(r.html).empty() && !is_activity_note(r)) ++s.message_count;
      s.image_count += count_occurrences(r.html, kAssetUrlPrefix);
    }
    rows.push_back(std::move(s));
  }
  const auto key = [](const ConversationSummary& s) { return s.update_time.value_or(0.0); };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const ConversationSummary& a, const ConversationSummary& b) { return key(a) > key(b); });
  return rows;
}

std::optional<Json> load_conversation(ExportZip& zip, std::string_view conv_id, std::string_view host) {
  const std::string wanted = trim(conv_id);
  if (wanted.empty()) return std::nullopt;
  std::string page;
  try {
    page = read_page(zip);
  } catch (const ExportZipError& e) {
    log_swallowed_exception_once("importer.gemini.page", "Activity page unreadable", {{"reason", e.what()}});
    return std::nullopt;
  }
  for (auto& [id, records] : group_records(iter_records(page, host))) {
    if (id != wanted) continue;
    std::vector<const Record*> kept;
    for (const auto& r : records) {
      if (!is_activity_note(r)) kept.push_back(&r);
    }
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
  return std::nullopt;
}

}  // namespace kivo::importer::gemini

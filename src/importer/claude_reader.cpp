/*
 * Reads the conversations of Claude's export for listing, loading one conversation and indexing
 * all of them. walk streams every "conversations.json" member one conversation object at a time;
 * Scanner reads each object once into a ConversationScan (uuid, name, times, and one MessageInfo
 * per message element telling its uuid, parent, sender and whether it shows anything), and then
 * the caller's step function decides whether to go on and may take the object's raw text.
 * shown_messages picks the messages a conversation displays: all of them in order when none names
 * a parent, else the chain from the newest message back to the root. hand_out rebuilds a smaller
 * JSON object with that leaf for the page's parser, and parse_iso_time turns the export's
 * timestamps into epoch seconds.
 */
#include "importer/claude_reader.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "core/logging.h"
#include "core/text_util.h"
#include "importer/json_walk.h"
#include "importer/text_codec.h"

namespace kivo::importer::claude {

namespace {

using namespace json_walk;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the end of its year.
  y -= m <= 2;
  // Subtracting 399 before dividing rounds negative years down to their 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Example: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4·146097 + 135080 −
  // 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Optionals tell a missing field from an empty one; list_conversations and load_conversation treat
// the two differently.
struct ConversationScan {
  std::optional<std::string> uuid;
  std::optional<std::string> name;
  std::optional<double> created, updated;
  bool has_message_list = false;
  std::vector<MessageInfo> messages;
};

class Scanner {
 public:
  explicit Scanner(ConversationScan& out) : out_(out) {}

  // A false return from any nested walk makes the whole conversation malformed in walk.
  bool conversation(od::object& conv) {
    return for_each_field(conv, [&](od::raw_json_string key, od::value& v) {
      if (key == "uuid") {
        if (auto s = string_of(v)) out_.uuid = std::string(*s);
      } else if (key == "name") {
        if (auto s = string_of(v)) out_.name = std::string(*s);
      } else if (key == "created_at") {
        if (auto s = string_of(v)) out_.created = parse_iso_time(*s);
      } else if (key == "updated_at") {
        if (auto s = string_of(v)) out_.updated = parse_iso_time(*s);
      } else if (key == "chat_messages") {
        if (is_type(v, od::json_type::array)) {
          // Set even for an empty array: load_conversation and index_conversations need the list
          // to exist, list_conversations needs entries in it.
          out_.has_message_list = true;
          if (!messages(v)) return false;
        }
      }
      return true;
    });
  }

 private:
  bool messages(od::value& v) {
    return for_each_element(v, [&](od::value& item) {
      MessageInfo info;
      // Non-objects keep their place, since positions break ties between equal times.
      if (is_type(item, od::json_type::object) && !message(item, info)) return false;
      // A non-object element adds an empty MessageInfo with no uuid, which find_leaf_uuid and
      // leaf_chain skip.
      out_.messages.push_back(std::move(info));
      return true;
    });
  }

  bool message(od::value& v, MessageInfo& info) {
    return for_each_field(v, [&](od::raw_json_string key, od::value& val) {
      if (key == "uuid") {
        if (auto s = string_of(val)) info.uuid = std::string(*s);
      } else if (key == "parent_message_uuid") {
        if (auto s = string_of(val)) info.parent = std::string(*s);
      } else if (key == "sender") {
        // Lowercased so that list_conversations' comparisons with "human" and "assistant" ignore
        // case.
        if (auto s = string_of(val)) info.sender = to_lower_ascii(*s);
      } else if (key == "text") {
        // Text that collapse_spaces reduces to nothing does not count as a body.
        if (auto s = string_of(val); s && !collapse_spaces(*s).empty()) info.has_body = true;
      } else if (key == "created_at") {
        if (auto s = string_of(val)) info.created = parse_iso_time(*s);
      } else if (key == "updated_at") {
        if (auto s = string_of(val)) info.updated = parse_iso_time(*s);
      } else if (key == "content") {
        if (is_type(val, od::json_type::array) && !content(val, info)) return false;
      } else if (key == "attachments" || key == "files" || key == "sync_sources") {
        if (is_type(val, od::json_type::array) && !attachments(val, info)) return false;
      }
      return true;
    });
  }

  // A typed part (text, tool use and the like) gives the message a body. A thinking block (2026:
  // "thinking", "thinking_hidden", "summaries") does only when it has something to show: its
  // thinking when not hidden, or a summary. A token budget note never does.
  bool content(od::value& v, MessageInfo& info) {
    // The decision for each part comes after all its fields are read, so the order of "type",
    // "thinking" and "summaries" in the export does not matter.
    return for_each_object_element(v, [&](od::object& obj) {
      std::string type;
      bool typed = false, hidden = false, thought = false, summary = false;
      const bool ok = for_each_field(obj, [&](od::raw_json_string key, od::value& val) {
        if (key == "type") {
          typed = true;
          if (auto s = string_of(val)) type = std::string(*s);
        } else if (key == "thinking_hidden") {
          hidden = truthy(val);
        } else if (key == "thinking") {
          if (auto s = string_of(val); s && !collapse_spaces(*s).empty()) thought = true;
        } else if (key == "summaries") {
          if (is_type(val, od::json_type::array) && !summaries(val, summary)) return false;
        }
        return true;
      });
      if (!ok) return false;
      // A part without a "type" key gives no body, whatever else it holds.
      if (!typed || type == "token_budget") return true;
      // Example: {"type":"thinking","thinking":"x","thinking_hidden":true} gives no body; adding
      // "summaries":["s"] gives one.
      if (type == "thinking" && !((thought && !hidden) || summary)) return true;
      info.has_body = true;
      return true;
    });
  }

  // Whether a thinking block's summaries hold any text ({"summary": "…"} objects or strings).
  bool summaries(od::value& v, bool& any) {
    return for_each_element(v, [&](od::value& item) {
      if (is_type(item, od::json_type::string)) {
        if (auto s = string_of(item); s && !collapse_spaces(*s).empty()) any = true;
        return true;
      }
      // Elements that are neither strings nor objects are passed over without failing.
      if (!is_type(item, od::json_type::object)) return true;
      return for_each_field(item, [&](od::raw_json_string key, od::value& val) {
        if (key == "summary") {
          if (auto s = string_of(val); s && !collapse_spaces(*s).empty()) any = true;
        }
        return true;
      });
    });
  }

  // Only a named attachment shows up in the converted conversation.
  bool attachments(od::value& v, MessageInfo& info) {
    return for_each_object_element(v, [&](od::object& obj) {
      return for_each_field(obj, [&](od::raw_json_string key, od::value& val) {
        // Any one of the three keys with a non-empty string is enough.
        if (key == "file_name" || key == "name" || key == "title") {
          if (auto s = string_of(val); s && !s->empty()) info.has_body = true;
        }
        return true;
      });
    });
  }

  ConversationScan& out_;
};

// next goes on, stop ends the whole walk after the current member's member_end, and malformed ends
// the member and marks it not ok.
enum class Step { next, stop, malformed };

// Walks every "conversations.json" member one conversation at a time (a member can be hundreds of
// MB); `fn` sees each conversation's scan and its object (whose fields have all been visited, so
// only raw_object may still be taken from it). `member_end(ok)` follows each member and returns
// false to stop.
void walk(
    ExportZip& zip, const std::function<Step(ConversationScan&, od::object&)>& fn,
    const std::function<bool(bool ok)>& member_end = [](bool) { return true; }) {
  // Every member with this name is walked in turn, so an archive holding several of them yields
  // all their conversations.
  for (const ExportEntry* entry : zip.find("conversations.json")) {
    bool ok = false;
    bool stop = false;
    try {
      bool malformed = false;
      ok = for_each_top_object_streamed(zip, *entry, [&](od::object& obj) {
        ConversationScan scan;
        Scanner scanner(scan);
        const Step step = scanner.conversation(obj) ? fn(scan, obj) : Step::malformed;
        stop = step == Step::stop;
        malformed = step == Step::malformed;
        return step == Step::next;
      });
      // A conversation that the scanner or `fn` found malformed fails the member even when the
      // stream itself was read to its end.
      ok = ok && !malformed;
      if (!ok) {
        log_swallowed_exception_once("importer.claude.parse." + entry->name, "Export member could not be parsed",
                                     {{"member", entry->name}});
      }
    } catch (const ExportZipError& e) {
      log_swallowed_exception_once("importer.claude.member." + entry->name, "Export member skipped",
                                   {{"member", entry->name}, {"reason", e.what()}});
    }
    // member_end hears about every member, failed ones included (ok stays false after a read
    // error), before a stop ends the walk.
    if (!member_end(ok) || stop) return;
  }
}

// Both an empty parent and the root marker mean a message hangs at the top.
bool is_root_or_empty(const std::string& parent) { return parent.empty() || parent == kRootParent; }

}  // namespace

std::optional<double> parse_iso_time(std::string_view text) {
  const std::string s = trim(text);
  // Checks bounds before reading, so a string cut short fails instead of reading past its end.
  const auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour = 0, minute = 0, second = 0;
  // The date part is required; "2024-05-01" alone is accepted as midnight with no offset, so local
  // time.
  if (!digits(0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  std::size_t at = 10;
  std::int64_t micros = 0;
  if (at < s.size()) {
    if (s[at] != 'T' && s[at] != ' ') return std::nullopt;
    // The `at + 3 >= s.size()` test keeps the ':' read inside the string.
    if (!digits(at + 1, 2, hour) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(at + 4, 2, minute)) {
      return std::nullopt;
    }
    at += 6;
    if (at < s.size() && s[at] == ':') {
      if (!digits(at + 1, 2, second)) return std::nullopt;
      at += 3;
      if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
        ++at;
        int n = 0;
        std::int64_t frac = 0;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
          // Digits past the sixth are consumed but dropped, so fractions are truncated to
          // microseconds.
          if (n < 6) {
            frac = frac * 10 + (s[at] - '0');
            ++n;
          }
          ++at;
        }
        if (n == 0) return std::nullopt;
        while (n++ < 6) frac *= 10;
        micros = frac;
      }
    }
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::optional<int> offset_seconds;
  if (at < s.size()) {
    if (s[at] == 'Z' || s[at] == 'z') {
      offset_seconds = 0;
      ++at;
    } else if (s[at] == '+' || s[at] == '-') {
      const int sign = s[at] == '-' ? -1 : 1;
      int oh, om = 0;
      if (!digits(at + 1, 2, oh)) return std::nullopt;
      at += 3;
      // The offset's minutes are optional and may follow a colon: "+0530" and "+05:30" give 19800
      // seconds, "+05" gives 18000.
      if (at < s.size() && s[at] == ':') ++at;
      if (at < s.size()) {
        if (!digits(at, 2, om)) return std::nullopt;
        at += 2;
      }
      offset_seconds = sign * (oh * 3600 + om * 60);
    }
  }
  // Anything left over, such as a second offset or trailing text, rejects the whole string.
  if (at != s.size()) return std::nullopt;
  if (offset_seconds) {
    // Subtracting the offset turns the local clock into UTC: "10:00+09:00" gives 01:00 UTC.
    const std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                              hour * 3600 + minute * 60 + second - *offset_seconds;
    // Whole microseconds divided once, the way the export's own tooling computes timestamps.
    return static_cast<double>(secs * 1000000 + micros) / 1e6;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // −1 lets mktime decide whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime's −1 return is taken as failure.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<double>(t) + static_cast<double>(micros) / 1e6;
}

std::string find_leaf_uuid(const std::vector<MessageInfo>& messages) {
  std::string leaf;
  double best_time = 0;
  bool any = false;
  for (const auto& m : messages) {
    if (m.uuid.empty()) continue;
    // A message without times sorts as time 0, before any dated one.
    const double time = m.created.value_or(m.updated.value_or(0.0));
    // Messages without a uuid are skipped, so the result is "" when none has one.
    if (!any || time >= best_time) {  // ">=": the later of equal times wins
      leaf = m.uuid;
      best_time = time;
      any = true;
    }
  }
  return leaf;
}

std::vector<const MessageInfo*> leaf_chain(const std::vector<MessageInfo>& messages, const std::string& leaf) {
  std::unordered_map<std::string, const MessageInfo*> by_uuid;
  for (const auto& m : messages) {
    // With duplicate uuids the later message wins.
    if (!m.uuid.empty()) by_uuid[m.uuid] = &m;
  }
  std::vector<const MessageInfo*> chain;
  std::unordered_set<std::string> visited;
  auto it = by_uuid.find(leaf);
  // The visited set stops a parent cycle; the chain also ends at a root or at a parent that is not
  // in the list.
  while (it != by_uuid.end() && visited.insert(it->first).second) {
    chain.push_back(it->second);
    const std::string& parent = it->second->parent;
    if (is_root_or_empty(parent)) break;
    it = by_uuid.find(parent);
  }
  // Reversed so the chain runs root first; an unknown leaf gives an empty chain.
  return {chain.rbegin(), chain.rend()};
}

void iter_conversations(ExportZip& zip, const std::function<bool(std::string_view conv_json)>& fn) {
  walk(zip, [&](ConversationScan&, od::object& obj) {
    auto raw = raw_object(obj);
    // Raw text that cannot be taken marks the member malformed, so walk logs it and moves to the
    // next member.
    if (!raw) return Step::malformed;
    return fn(*raw) ? Step::next : Step::stop;
  });
}

namespace {

// Whether the messages say where they hang; the root marker says it too.
bool has_parent_links(const std::vector<MessageInfo>& messages) {
  // The root marker counts as a link, so a conversation whose messages all name the root is still
  // read as a tree.
  return std::any_of(messages.begin(), messages.end(),
                     [](const MessageInfo& m) { return !m.parent.empty(); });
}

}  // namespace

// The pointers point into `messages` and stay valid only while that vector is unchanged.
std::vector<const MessageInfo*> shown_messages(const std::vector<MessageInfo>& messages) {
  if (!has_parent_links(messages)) {
    std::vector<const MessageInfo*> all;
    for (const auto& m : messages) all.push_back(&m);
    return all;
  }
  return leaf_chain(messages, find_leaf_uuid(messages));
}

namespace {

// The conversation as the page's parser gets it: uuid, name and messages as the export has them,
// plus the leaf chosen here when the messages form a tree (without parent links the parser reads
// them in order). nullopt when the object cannot be read.
std::optional<Json> hand_out(const ConversationScan& scan, std::string_view raw) {
  try {
    // Parses the raw text again so the object handed out keeps only three keys from the export.
    Json conv = Json::parse(raw);
    Json out = Json::object();
    out["uuid"] = conv.value("uuid", Json());
    out["name"] = conv.contains("name") ? conv["name"] : Json();
    // operator[] adds a null "chat_messages" when the key is absent, and the move leaves `conv`
    // unusable afterwards.
    out["chat_messages"] = std::move(conv["chat_messages"]);
    // Without parent links the key is left out, so the page's parser reads the messages in order;
    // an empty list gets a leaf of "".
    if (scan.messages.empty() || has_parent_links(scan.messages)) {
      out["current_leaf_message_uuid"] = find_leaf_uuid(scan.messages);
    }
    return out;
  } catch (const std::exception& e) {
    log_swallowed_exception("Claude conversation unreadable",
                            {{"conv_id", scan.uuid.value_or("")}, {"reason", e.what()}});
    return std::nullopt;
  }
}

std::string dump(const Json& j) {
  // Compact output that keeps non-ASCII text as is and replaces invalid UTF-8 instead of throwing.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::vector<ConversationSummary> list_conversations(ExportZip& zip) {
  std::vector<ConversationSummary> rows;
  walk(zip, [&](ConversationScan& scan, od::object&) {
    const std::string uuid = trim(scan.uuid.value_or(""));
    // Conversations without a uuid or without any message element are not listed.
    if (uuid.empty() || scan.messages.empty()) return Step::next;
    ConversationSummary s;
    s.conv_id = uuid;
    s.title = trim(scan.name.value_or(""));
    s.create_time = scan.created;
    // A conversation without an update time sorts by its creation time.
    s.update_time = scan.updated ? scan.updated : scan.created;
    for (const MessageInfo* m : shown_messages(scan.messages)) {
      // Only human and assistant messages with a body on the shown chain are counted, so
      // off-branch edits are left out.
      if ((m->sender == "human" || m->sender == "assistant") && m->has_body) ++s.message_count;
    }
    std::unordered_map<std::string, int> children;
    for (const auto& m : scan.messages) {
      // A parent with a second child marks branches; several messages at the root do not.
      if (!is_root_or_empty(m.parent) && ++children[m.parent] > 1) s.has_branches = true;
    }
    rows.push_back(std::move(s));
    return Step::next;
  });
  sort_newest_first(rows);
  return rows;
}

std::optional<Json> load_conversation(ExportZip& zip, std::string_view conv_id) {
  const std::string wanted = trim(conv_id);
  if (wanted.empty()) return std::nullopt;
  std::optional<Json> found;
  walk(zip, [&](ConversationScan& scan, od::object& obj) {
    // Ids are compared trimmed on both sides, and the first match in archive order wins.
    if (!scan.uuid || trim(*scan.uuid) != wanted) return Step::next;
    // A match without a message list ends the search with no result, even when a later
    // conversation has the same id.
    if (!scan.has_message_list) return Step::stop;
    auto raw = raw_object(obj);
    if (!raw) return Step::malformed;
    found = hand_out(scan, *raw);
    return Step::stop;
  });
  return found;
}

void index_conversations(ExportZip& zip,
                         const std::function<void(std::string_view id, std::string_view raw)>& keep,
                         const std::function<void(bool member_ok)>& member_end) {
  walk(
      zip,
      [&](ConversationScan& scan, od::object& obj) {
        const std::string uuid = trim(scan.uuid.value_or(""));
        // Unlike list_conversations, an empty message list is still indexed.
        if (uuid.empty() || !scan.has_message_list) return Step::next;
        auto raw = raw_object(obj);
        if (!raw) return Step::malformed;
        // A conversation hand_out cannot read is skipped and the walk goes on.
        if (auto conv = hand_out(scan, *raw)) keep(uuid, dump(*conv));
        return Step::next;
      },
      [&](bool ok) {
        member_end(ok);
        // Always true, so indexing never stops early; `keep`'s output for a failed member is for
        // member_end to drop.
        return true;
      });
}

}  // namespace kivo::importer::claude

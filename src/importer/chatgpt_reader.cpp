/*
 * Reads a ChatGPT export archive. It finds the conversation members, streams each member's
 * top-level conversation objects, and then does one of three things: passes their raw JSON on,
 * scans them into summaries and file references, or picks out one conversation by id. walk_members
 * is the shared loop, and each caller decides, through on_member_end, what happens to the results
 * of a member that broke off. build_asset_index maps the .dat members and their original names.
 * attach_images_from_zip and attach_generated_files use that index to put images inline as data
 * URIs and to copy files into the attachments folder.
 */
#include "importer/chatgpt_reader.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/logging.h"
#include "core/text_util.h"
#include "importer/attachments.h"
#include "importer/file_types.h"
#include "importer/json_walk.h"

namespace kivo::importer::chatgpt {

namespace {

using namespace json_walk;

constexpr std::string_view kAssetNamesMember = "conversation_asset_file_names.json";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Walks arrays and objects field by field in one pass, since the export does not promise any
// key order. Every function returns false only on a malformed document.
class Scanner {
 public:
  // `out` must outlive the Scanner. One Scanner is made per conversation, so parents_ and the
  // branch check cover that conversation only.
  Scanner(ScanOptions options, ConversationScan& out) : opt_(options), out_(out) {}

  // The ids are gathered during the walk and chosen only afterwards, because "id" may come before
  // or after "conversation_id".
  bool conversation(od::object& conv) {
    std::optional<std::string> conversation_id, id;
    const bool ok = for_each_field(conv, [&](od::raw_json_string key, od::value& v) {
      if (key == "mapping") {
        if (is_type(v, od::json_type::object) && !mapping(v)) return false;
      } else if (key == "conversation_id") {
        if (auto s = string_of(v)) conversation_id = std::string(*s);
      } else if (key == "id") {
        if (auto s = string_of(v)) id = std::string(*s);
      } else if (key == "title") {
        if (auto s = string_of(v)) out_.title = trim(*s);
      } else if (key == "create_time") {
        out_.create_time = number_of(v);
      } else if (key == "update_time") {
        out_.update_time = number_of(v);
      } else if (key == "is_archived") {
        out_.is_archived = truthy(v);
      } else if (key == "is_starred") {
        out_.is_starred = truthy(v);
      }
      return true;
    });
    if (!ok) return false;
    // A non-empty conversation_id wins, otherwise id is used. For example, conversation_id "" with
    // id "abc" gives "abc", and when both are missing the result is "".
    const std::string& chosen = (conversation_id && !conversation_id->empty()) ? *conversation_id : id.value_or("");
    out_.conv_id = trim(chosen);
    return true;
  }

 private:
  bool mapping(od::value& v) {
    std::size_t count = 0;
    // Entries that are not objects still count towards the total but are not walked.
    const bool ok = for_each_field(v, [&](od::raw_json_string, od::value& node) {
      ++count;
      return !is_type(node, od::json_type::object) || this->node(node);
    });
    if (!ok) return false;
    // A mapping written as {} leaves mapping_ok false, because no node can be shown from it.
    out_.mapping_ok = count > 0;
    return true;
  }

  bool node(od::value& v) {
    return for_each_field(v, [&](od::raw_json_string key, od::value& val) {
      if (key == "parent") {
        if (auto p = string_of(val); p && !p->empty()) {
          // Views into the parser's string buffer stay valid for the whole member.
          if (!parents_.insert(*p).second) out_.has_branches = true;
        }
      } else if (key == "message") {
        if (is_type(val, od::json_type::object) && !message(val)) return false;
      }
      return true;
    });
  }

  bool message(od::value& v) {
    std::string role;
    // Defaults to "text", so a content object with no content_type still counts as visible text.
    std::string content_type = "text";
    std::string msg_id;
    bool hidden = false;
    int images = 0;
    std::vector<FileRef> refs;
    const bool ok = for_each_field(v, [&](od::raw_json_string key, od::value& val) {
      if (key == "author") {
        if (!is_type(val, od::json_type::object)) return true;
        return for_each_field(val, [&](od::raw_json_string author_key, od::value& author_val) {
          if (author_key == "role") {
            if (auto s = string_of(author_val)) role = to_lower_ascii(*s);
          }
          return true;
        });
      } else if (key == "id") {
        if (auto s = string_of(val)) msg_id = std::string(*s);
      } else if (key == "metadata") {
        if (is_type(val, od::json_type::object) && !metadata(val, hidden, refs)) return false;
      } else if (key == "content") {
        if (is_type(val, od::json_type::object) && !content(val, content_type, images)) return false;
      }
      return true;
    });
    if (!ok) return false;
    // Only user and assistant messages that are not hidden and hold text or multimodal_text are
    // counted. The role was lowercased, so "User" counts, while "tool" or "system" never do.
    // Images are added only for counted messages.
    const bool visible = (role == "user" || role == "assistant") && !hidden &&
                         (content_type == "text" || content_type == "multimodal_text");
    if (visible) {
      ++out_.visible_messages;
      out_.image_parts += images;
    }
    // Every ref id goes into referenced_ids. Refs are grouped per message id only when the message
    // has an id; a repeated id appends to its existing group. The search over file_refs is linear.
    if (opt_.with_refs && !refs.empty()) {
      for (const auto& r : refs) out_.referenced_ids.insert(normalize_asset_id(r.file_id));
      if (!msg_id.empty()) {
        auto it = std::find_if(out_.file_refs.begin(), out_.file_refs.end(),
                               [&](const auto& p) { return p.first == msg_id; });
        if (it == out_.file_refs.end()) {
          out_.file_refs.emplace_back(msg_id, std::move(refs));
        } else {
          it->second.insert(it->second.end(), refs.begin(), refs.end());
        }
      }
    }
    return true;
  }


  bool metadata(od::value& v, bool& hidden, std::vector<FileRef>& refs) {
    return for_each_field(v, [&](od::raw_json_string key, od::value& val) {
      if (key == "is_visually_hidden_from_conversation") {
        hidden = truthy(val);
      } else if (opt_.with_refs && key == "content_references") {
        if (is_type(val, od::json_type::array) && !content_references(val, refs)) return false;
      } else if (opt_.with_refs && key == "attachments") {
        if (is_type(val, od::json_type::array) && !attachments(val)) return false;
      }
      return true;
    });
  }

  bool content_references(od::value& v, std::vector<FileRef>& refs) {
    return for_each_object_element(v, [&](od::object& obj) {
      std::string type, id, name;
      bool cited = false;
      const bool ok = for_each_field(obj, [&](od::raw_json_string key, od::value& val) {
        if (key == "type") {
          if (auto s = string_of(val)) type = std::string(*s);
        } else if (key == "id") {
          if (auto s = string_of(val)) id = std::string(*s);
        } else if (key == "name") {
          if (auto s = string_of(val)) name = std::string(*s);
        } else if (key == "input_pointer") {
          cited = true;
        }
        return true;
      });
      if (!ok) return false;
      // Only references of type "file" that carry an id or a name are kept; other types are
      // ignored.
      if (type != "file" || (id.empty() && name.empty())) return true;
      if (cited) {
        // A citation of a file the user gave (2026 "filecite"): the parser writes its name into
        // the text where it is cited; it is not a file the assistant produced.
        if (opt_.with_refs && !id.empty()) out_.referenced_ids.insert(normalize_asset_id(id));
        // Cited files end up only in referenced_ids and never in refs, so attach_generated_files
        // adds no marker line for them.
        return true;
      }
      refs.push_back({std::move(id), std::move(name)});
      return true;
    });
  }

  // Every non-empty attachment id counts as referenced, whatever message it belongs to.
  bool attachments(od::value& v) {
    return for_each_object_element(v, [&](od::object& obj) {
      return for_each_field(obj, [&](od::raw_json_string key, od::value& val) {
        if (key == "id") {
          if (auto s = string_of(val); s && !s->empty()) out_.referenced_ids.insert(normalize_asset_id(*s));
        }
        return true;
      });
    });
  }

  bool content(od::value& v, std::string& content_type, int& images) {
    return for_each_field(v, [&](od::raw_json_string key, od::value& val) {
      if (key == "content_type") {
        if (auto s = string_of(val); s && !s->empty()) content_type = std::string(*s);
      } else if (key == "parts") {
        if (is_type(val, od::json_type::array) && !parts(val, images)) return false;
      }
      return true;
    });
  }

  bool parts(od::value& v, int& images) {
    return for_each_element(v, [&](od::value& part) {
      od::json_type t;
      // If the type cannot be read, the element is treated as malformed, which fails the whole
      // conversation.
      if (part.type().get(t)) return false;
      if (t == od::json_type::string) {
        if (opt_.with_text_bytes) {
          std::string_view s;
          if (part.get_string().get(s)) return false;
          // Counts the byte length of string parts, not characters. Object parts add nothing here.
          out_.text_bytes += s.size();
        }
      } else if (t == od::json_type::object) {
        return for_each_field(part, [&](od::raw_json_string key, od::value& val) {
          if (key == "asset_pointer") {
            if (auto s = string_of(val); s && !s->empty()) {
              // Each non-empty asset_pointer counts as one image.
              ++images;
              if (opt_.with_refs) out_.referenced_ids.insert(normalize_asset_id(*s));
            }
          }
          return true;
        });
      }
      return true;
    });
  }

  ScanOptions opt_;
  ConversationScan& out_;
  // These are views into the parser's buffer, so a Scanner must not be used after its document is
  // gone.
  std::unordered_set<std::string_view> parents_;
};

// next keeps reading, stop ends the walk after the current member, and malformed marks the current
// member as failed.
enum class Step { next, stop, malformed };

// Reads and walks the conversation members one by one. `on_member_end(ok)` follows each member;
// ok false tells the caller to drop what the member gave, and a false return stops the walk.
void walk_members(ExportZip& zip, const std::function<Step(od::object&, const std::string&)>& on_conversation,
                  const std::function<bool(bool ok)>& on_member_end) {
  // Members come in basename order, so results follow the same order on every run.
  for (const ExportEntry* entry : conversation_members(zip)) {
    const std::string member = entry->basename();
    bool ok = false;
    bool stop = false;
    try {
      bool malformed = false;
      // The callback keeps streaming only on next, so both stop and malformed end this member
      // here.
      ok = for_each_top_object_streamed(zip, *entry, [&](od::object& obj) {
        const Step step = on_conversation(obj, member);
        stop = step == Step::stop;
        malformed = step == Step::malformed;
        return step == Step::next;
      });
      // A malformed step counts the same as a parse failure, so a member that broke off part-way
      // reports ok false.
      ok = ok && !malformed;
      if (!ok) {
        log_swallowed_exception_once("importer.chatgpt.parse." + member, "Export member could not be parsed",
                                     {{"member", member}});
      }
    } catch (const ExportZipError& e) {
      log_swallowed_exception_once("importer.chatgpt.member." + member, "Export member skipped",
                                   {{"member", member}, {"reason", e.what()}});
    }
    // on_member_end always runs before the walk stops, so whatever the caller buffered for this
    // member can still be used or dropped.
    if (!on_member_end(ok) || stop) return;
  }
}

// Returns nullopt when the text does not parse, is not a JSON object, or is malformed anywhere
// inside.
std::optional<ConversationScan> scan_padded(const simdjson::padded_string& buf, ScanOptions options) {
  od::parser parser;
  od::document doc;
  if (parser.iterate(buf).get(doc)) return std::nullopt;
  od::json_type t;
  if (doc.type().get(t) || t != od::json_type::object) return std::nullopt;
  od::object obj;
  if (doc.get_object().get(obj)) return std::nullopt;
  ConversationScan scan;
  Scanner scanner(options, scan);
  if (!scanner.conversation(obj)) return std::nullopt;
  return scan;
}

}  // namespace

ConversationSummary ConversationScan::summary(const std::string& member) const {
  ConversationSummary s;
  s.conv_id = conv_id;
  s.title = title;
  s.create_time = create_time;
  s.update_time = update_time;
  s.message_count = visible_messages;
  s.image_count = image_parts;
  s.has_branches = has_branches;
  s.is_archived = is_archived;
  s.is_starred = is_starred;
  s.source_member = member;
  return s;
}

// Picks basenames such as "conversations.json" or "conversations-001.json". stable_sort keeps the
// archive order among members that share a basename in different folders.
std::vector<const ExportEntry*> conversation_members(const ExportZip& zip) {
  std::vector<const ExportEntry*> out;
  for (const auto& e : zip.entries()) {
    const std::string base = e.basename();
    if (starts_with(base, "conversations") && ends_with(base, ".json") && base != kAssetNamesMember) {
      out.push_back(&e);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ExportEntry* a, const ExportEntry* b) { return a->basename() < b->basename(); });
  return out;
}

void iter_conversations(ExportZip& zip,
                        const std::function<bool(std::string_view, const std::string&)>& fn) {
  walk_members(
      zip,
      [&](od::object& obj, const std::string& member) {
        // An object whose raw text cannot be taken fails its member, but the walk goes on, since
        // the member end always returns true. Objects already given to fn are not taken back.
        auto raw = raw_object(obj);
        if (!raw) return Step::malformed;
        return fn(*raw, member) ? Step::next : Step::stop;
      },
      [](bool) { return true; });
}

void scan_conversations(ExportZip& zip, ScanOptions options,
                        const std::function<bool(const ConversationScan&, const std::string&)>& fn) {
  // Holds the scans of the member being read until walk_members reports whether that member
  // finished.
  std::vector<std::pair<ConversationScan, std::string>> pending;
  walk_members(
      zip,
      [&](od::object& obj, const std::string& member) {
        ConversationScan scan;
        Scanner scanner(options, scan);
        if (!scanner.conversation(obj)) return Step::malformed;
        pending.emplace_back(std::move(scan), member);
        return Step::next;
      },
      [&](bool ok) {
        // A member that breaks off part-way is dropped whole, as if it could not be parsed.
        bool go_on = true;
        if (ok) {
          for (const auto& [scan, member] : pending) {
            if (!fn(scan, member)) {
              go_on = false;
              break;
            }
          }
        }
        // Cleared after every member, whether it was delivered or dropped, so no scan carries over
        // into the next member.
        pending.clear();
        return go_on;
      });
}

std::vector<ConversationSummary> list_conversations(ExportZip& zip) {
  std::vector<ConversationSummary> rows;
  scan_conversations(zip, {}, [&](const ConversationScan& scan, const std::string& member) {
    // Only listable scans become rows, and all rows are then sorted newest first.
    if (scan.listable()) rows.push_back(scan.summary(member));
    return true;
  });
  sort_newest_first(rows);
  return rows;
}

namespace {

// The id a conversation object is looked up by: "conversation_id", else "id"; nullopt when the
// object is malformed.
std::optional<std::string> lookup_id(od::object& obj) {
  std::optional<std::string> conversation_id, id;
  const bool ok = for_each_field(obj, [&](od::raw_json_string key, od::value& val) {
    if (key == "conversation_id") {
      if (auto s = string_of(val)) conversation_id = std::string(*s);
    } else if (key == "id") {
      if (auto s = string_of(val)) id = std::string(*s);
    }
    return true;
  });
  if (!ok) return std::nullopt;
  // Uses the same choice as Scanner::conversation, so lookups match the conv_id that listings
  // show.
  return trim((conversation_id && !conversation_id->empty()) ? *conversation_id : id.value_or(""));
}

}  // namespace

// Never stops early. member_end gets each member's ok, so the caller can drop what keep received
// from a member that failed. Objects with an empty id are not kept.
void index_conversations(ExportZip& zip, const std::function<void(std::string_view id, std::string_view raw)>& keep,
                         const std::function<void(bool member_ok)>& member_end) {
  walk_members(
      zip,
      [&](od::object& obj, const std::string&) {
        const std::optional<std::string> id = lookup_id(obj);
        if (!id) return Step::malformed;
        auto raw = raw_object(obj);
        if (!raw) return Step::malformed;
        if (!id->empty()) keep(*id, *raw);
        return Step::next;
      },
      [&](bool ok) {
        member_end(ok);
        return true;
      });
}

// The first matching object becomes a candidate, and it counts as found only once its member has
// parsed to the end. A candidate from a broken member is discarded, and later members are
// searched.
std::optional<std::string> load_conversation(ExportZip& zip, std::string_view conv_id) {
  const std::string wanted = trim(conv_id);
  if (wanted.empty()) return std::nullopt;
  std::optional<std::string> found;
  std::optional<std::string> candidate;
  walk_members(
      zip,
      [&](od::object& obj, const std::string&) {
        if (candidate) return Step::next;  // walk the rest so a damaged member is noticed
        const std::optional<std::string> id = lookup_id(obj);
        if (!id) return Step::malformed;
        if (*id != wanted) return Step::next;
        auto raw = raw_object(obj);
        if (!raw) return Step::malformed;
        candidate = std::string(*raw);
        return Step::next;
      },
      [&](bool ok) {
        if (ok && candidate) found = std::move(candidate);
        candidate.reset();
        // Returning false once something is found ends the walk, so members after the one that
        // held it are never read.
        return !found;
      });
  return found;
}

AssetIndex build_asset_index(ExportZip& zip) {
  AssetIndex index;
  const ExportEntry* names_member = nullptr;
  for (const auto& e : zip.entries()) {
    const std::string base = e.basename();
    // Every .dat member is indexed under its normalised basename, whatever folder it sits in.
    if (ends_with(base, ".dat")) index.put(normalize_asset_id(base), e);
    // Only the first member with this name is read.
    if (base == kAssetNamesMember && !names_member) names_member = &e;
  }
  if (!names_member) return index;
  try {
    const Json names = Json::parse(zip.read(*names_member));
    if (!names.is_object()) return index;
    for (const auto& [member, original] : names.items()) {
      if (original.is_string() && !original.get<std::string>().empty()) {
        index.original_names[member] = original.get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    // Any failure drops every original name, so a half-read map is never used, while the .dat
    // index is kept.
    index.original_names.clear();
    log_swallowed_exception_once("importer.chatgpt.asset_names", "Asset name map unreadable", {{"reason", e.what()}});
  }
  return index;
}

std::optional<ConversationScan> scan_conversation(std::string_view conv_json, ScanOptions options) {
  return scan_padded(simdjson::padded_string(conv_json), options);
}

std::map<std::string, std::vector<FileRef>> collect_file_refs(std::string_view conv_json) {
  std::map<std::string, std::vector<FileRef>> out;
  if (auto scan = scan_conversation(conv_json, {.with_refs = true})) {
    // Merges groups by message id in a std::map, which sorts them by id.
    for (auto& [msg_id, refs] : scan->file_refs) {
      auto& list = out[msg_id];
      list.insert(list.end(), refs.begin(), refs.end());
    }
  }
  return out;
}

std::set<std::string> referenced_file_ids(std::string_view conv_json) {
  if (auto scan = scan_conversation(conv_json, {.with_refs = true})) return std::move(scan->referenced_ids);
  return {};
}

std::set<std::string> referenced_file_ids(ExportZip& zip) {
  std::set<std::string> out;
  scan_conversations(zip, {.with_refs = true}, [&](const ConversationScan& scan, const std::string&) {
    // Collects the ids from all members that parsed in full, since scan_conversations drops the
    // others.
    out.insert(scan.referenced_ids.begin(), scan.referenced_ids.end());
    return true;
  });
  return out;
}

ImageAttachResult attach_images_from_zip(std::vector<ChatMessage>& messages, ExportZip& zip,
                                         const AssetIndex& assets) {
  // Counts total, filled, missing and too_big for each block with a non-empty reference. Blocks
  // that already have a data URI count as filled without being read.
  ImageAttachResult result;
  std::unordered_map<std::string, std::string> by_ref;  // img_ref -> data URI made in this call
  // Each member is read at most once, even when several spellings of a reference point at it.
  std::unordered_map<std::uint64_t, std::pair<bool, std::string>> by_member;
  for (auto& message : messages) {
    for (auto& block : message.image_blocks) {
      const std::string ref = trim(block.img_ref);
      if (ref.empty()) continue;
      ++result.total;
      if (!block.data_uri.empty()) {
        ++result.filled;
        continue;
      }
      if (auto it = by_ref.find(ref); it != by_ref.end()) {
        block.data_uri = it->second;
        ++result.filled;
        continue;
      }
      const ResolvedAsset asset = resolve_asset(assets, ref);
      if (!asset.entry) {
        ++result.missing;
        continue;
      }
      // The stated size is checked before any read, and the read itself is capped at the same
      // limit.
      if (asset.entry->size > kMaxImageBytes) {
        ++result.too_big;
        continue;
      }
      // (read succeeded, data URI or "" when the bytes are not an image)
      auto cached = by_member.find(asset.entry->index);
      if (cached == by_member.end()) {
        std::pair<bool, std::string> made{false, ""};
        try {
          const std::string bytes = zip.read(*asset.entry, kMaxImageBytes);
          made.first = true;
          if (auto mime = sniff_image_mime(bytes)) made.second = make_data_uri(*mime, bytes);
        } catch (const ExportZipError& e) {
          if (e.code() == ExportZipError::Code::member_too_large) {
            ++result.too_big;
            // Nothing is cached in this case, so another reference to the same member tries it
            // again.
            continue;
          }
          // Any other read error is cached with read_ok false, so every block pointing at that
          // member counts as missing and the member is not read again.
          log_swallowed_exception_once("importer.chatgpt.image." + asset.entry->name, "Image member unreadable",
                                       {{"member", asset.entry->name}, {"reason", e.what()}});
        }
        cached = by_member.emplace(asset.entry->index, std::move(made)).first;
      }
      const auto& [read_ok, data_uri] = cached->second;
      if (!read_ok) {
        ++result.missing;
        continue;
      }
      // The original name becomes the title even when the bytes turn out not to be an image.
      if (block.title.empty() && asset.original_name) block.title = *asset.original_name;
      if (data_uri.empty()) {
        ++result.missing;
        continue;
      }
      block.data_uri = data_uri;
      // Only successful lookups are stored, so a reference that failed is resolved again when it
      // comes up.
      by_ref[ref] = data_uri;
      ++result.filled;
    }
  }
  return result;
}

FilesResult attach_generated_files(std::vector<ChatMessage>& messages, std::string_view conv_json,
                                   ExportZip& zip, const AssetIndex& assets, const fs::path& save_root) {
  FilesResult result;
  const auto refs = collect_file_refs(conv_json);
  // Nothing is marked when the conversation refers to no files or there are no messages.
  if (refs.empty() || messages.empty()) return result;
  const fs::path folder = attachments_folder(save_root);
  std::set<std::string> handled;
  for (auto& message : messages) {
    if (!message.msg_id) continue;
    auto it = refs.find(*message.msg_id);
    if (it == refs.end()) continue;
    std::vector<std::string> lines;
    for (const auto& ref : it->second) {
      const std::string& shown = ref.name.empty() ? ref.file_id : ref.name;
      lines.push_back("[ファイル: " + shown + "]");
      ++result.marked;
      const ResolvedAsset asset = resolve_asset(assets, ref.file_id);
      // Files are copied once per shown name. A later ref with the same name, even in another
      // message, still gets its marker line but is not copied again. A ref whose asset cannot be
      // resolved is marked only.
      if (!asset.entry || !handled.insert(shown).second) continue;
      std::string out_name = clean_file_name(shown);
      // Falls back to the normalised id when cleaning leaves nothing of the name.
      if (out_name.empty()) out_name = normalize_asset_id(ref.file_id);
      try {
        if (copy_member_no_clobber(zip, *asset.entry, folder, out_name)) ++result.written;
      } catch (const std::exception& e) {
        log_swallowed_exception("Generated file not copied", {{"file", out_name}, {"reason", e.what()}});
      }
    }
    // The trim removes the leading blank lines when the message had no text. For example, ""
    // becomes "[ファイル: a.csv]" rather than starting with "\n\n".
    message.text = trim(message.text + "\n\n" + join(lines, "\n"));
  }
  // folder is reported only when at least one file was written in this call.
  if (result.written > 0) result.folder = folder.string();
  return result;
}

}  // namespace kivo::importer::chatgpt

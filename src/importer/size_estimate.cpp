/*
 * Estimates, per conversation, the bytes an export's text, embedded assets and copied files will
 * take, plus the bytes of archive files no conversation places. estimate_sizes picks the walk for
 * the export kind, and an unknown kind gives an empty estimate; to_json turns the result into
 * {"conversations": {id: {"embed", "copy", "text"}}, "unplaced": n}.
 */
#include "importer/size_estimate.h"

#include <set>

#include "core/logging.h"
#include "core/text_util.h"
#include "importer/chatgpt_reader.h"
#include "importer/claude_archive.h"
#include "importer/claude_reader.h"
#include "importer/gemini_reader.h"
#include "importer/text_codec.h"
#include "importer/unplaced.h"

namespace kivo::importer {

namespace {

// Sums the recorded sizes of the candidate entries that find_unplaced_files reports as not
// referenced.
std::uint64_t unplaced_bytes(ExportZip& zip, const AssetIndex& candidates, const std::set<std::string>& referenced) {
  std::uint64_t total = 0;
  for (const auto& f : find_unplaced_files(zip, candidates, referenced)) total += f.entry.size;
  return total;
}

SizeEstimate estimate_chatgpt(ExportZip& zip) {
  SizeEstimate out;
  const AssetIndex assets = chatgpt::build_asset_index(zip);
  std::set<std::string> referenced_anywhere;
  // Ids referenced by every scanned conversation, listable or not, go into the referenced set, so
  // an asset used only by an unlisted conversation is not counted as unplaced.
  chatgpt::scan_conversations(zip, {.with_refs = true, .with_text_bytes = true},
                              [&](const chatgpt::ConversationScan& scan, const std::string&) {
                                referenced_anywhere.insert(scan.referenced_ids.begin(), scan.referenced_ids.end());
                                if (!scan.listable()) return true;
                                std::set<std::string> generated;
                                for (const auto& [msg_id, refs] : scan.file_refs)
                                  for (const auto& ref : refs) generated.insert(normalize_asset_id(ref.file_id));
                                ConversationSize size;
                                size.text = scan.text_bytes;
                                // Example: referenced ids a and b, with a also named in a file
                                // ref, put a's size into copy and b's into embed; an id missing
                                // from the asset index adds nothing.
                                for (const auto& id : scan.referenced_ids) {
                                  const ExportEntry* entry = assets.find(id);
                                  if (!entry) continue;
                                  (generated.count(id) ? size.copy : size.embed) += entry->size;
                                }
                                out.conversations[scan.conv_id] = size;
                                return true;
                              });
  // With no indexed assets the unplaced total stays zero.
  if (!assets.empty()) out.unplaced = unplaced_bytes(zip, assets, referenced_anywhere);
  return out;
}

// A non-empty trimmed top-level "text" is used alone. Otherwise the string "text" members of the
// content parts are joined with single spaces: parts "ab" and "cd" give "ab cd", 5 bytes.
std::uint64_t claude_message_text_bytes(const Json& message) {
  if (!message.is_object()) return 0;
  if (auto it = message.find("text"); it != message.end() && it->is_string()) {
    const std::string t = trim(it->get<std::string>());
    if (!t.empty()) return t.size();
  }
  auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return 0;
  std::vector<std::string> parts;
  for (const auto& part : *content) {
    if (!part.is_object()) continue;
    auto text = part.find("text");
    if (text != part.end() && text->is_string()) parts.push_back(text->get<std::string>());
  }
  return join(parts, " ").size();
}

// Conversations whose uuid is missing or blank are skipped, and the trimmed uuid is the key; embed
// and copy stay zero. The unplaced total is the summed content of the project documents.
SizeEstimate estimate_claude(ExportZip& zip) {
  SizeEstimate out;
  claude::iter_conversations(zip, [&](std::string_view conv_json) {
    const Json conv = Json::parse(conv_json, nullptr, false);
    if (!conv.is_object()) return true;
    auto uuid = conv.find("uuid");
    if (uuid == conv.end() || !uuid->is_string() || trim(uuid->get<std::string>()).empty()) return true;
    ConversationSize size;
    if (auto messages = conv.find("chat_messages"); messages != conv.end() && messages->is_array()) {
      for (const auto& m : *messages) size.text += claude_message_text_bytes(m);
    }
    out.conversations[trim(uuid->get<std::string>())] = size;
    return true;
  });
  for (const auto& doc : claude::project_docs(zip)) out.unplaced += doc.content.size();
  return out;
}

// Text counts the prompt plus the reply with tags stripped. `counted` holds archive entry indexes,
// so a member shown in the reply and also attached is counted once, under whichever use came
// first.
SizeEstimate estimate_gemini(ExportZip& zip) {
  SizeEstimate out;
  const AssetIndex assets = gemini::build_asset_index(zip);
  for (const auto& [conv_id, group] : gemini::group_records(gemini::read_records(zip))) {
    ConversationSize size;
    std::set<std::uint64_t> counted;  // each member once per conversation
    auto count = [&](const ExportEntry* e, std::uint64_t& into) {
      if (e && counted.insert(e->index).second) into += e->size;
    };
    for (const auto& r : group) {
      size.text += r.prompt.size() + strip_tags(r.html).size();
      for (const auto& src : gemini::archive_image_sources(r.html)) count(gemini::asset_entry(zip, assets, src), size.embed);
      for (const auto& [src, name] : r.files) count(gemini::asset_entry(zip, assets, src), size.copy);
    }
    out.conversations[conv_id] = size;
  }
  const AssetIndex candidates = gemini::unplaced_candidates(zip);
  if (!candidates.empty()) out.unplaced = unplaced_bytes(zip, candidates, gemini::collect_referenced_names(zip, assets));
  return out;
}

}  // namespace

SizeEstimate estimate_sizes(ExportZip& zip, ExportKind kind) {
  switch (kind) {
    case ExportKind::chatgpt: return estimate_chatgpt(zip);
    case ExportKind::claude: return estimate_claude(zip);
    case ExportKind::gemini: return estimate_gemini(zip);
    case ExportKind::unknown: break;
  }
  return {};
}

Json to_json(const SizeEstimate& estimate) {
  Json conversations = Json::object();
  for (const auto& [id, s] : estimate.conversations) {
    conversations[id] = Json{{"embed", s.embed}, {"copy", s.copy}, {"text", s.text}};
  }
  return Json{{"conversations", std::move(conversations)}, {"unplaced", estimate.unplaced}};
}

}  // namespace kivo::importer

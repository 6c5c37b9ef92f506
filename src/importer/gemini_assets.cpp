// The Gemini archive's files: finding the member a page names, and turning the page's images and
// attachment links into image blocks and copied files.
#include <algorithm>
#include <unordered_map>

#include "core/logging.h"
#include "core/text_util.h"
#include "core/url.h"
#include "importer/attachments.h"
#include "importer/file_types.h"
#include "importer/gemini_page.h"
#include "importer/gemini_reader.h"

namespace kivo::importer::gemini {

using detail::ends_with_ci;
using detail::is_space;

namespace {

// Opens a marker left in message text; everything up to the next "]]" is an address.
constexpr std::string_view kMarkerOpen = "[[KIVO_GEMIMG:";

// Drops only the last extension ("a.b.png" gives "a.b"); a name with no dot, or whose only dot is
// first (".env"), is kept whole.
std::string stem_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

// "x.png" has one, while "x." and ".png" do not, so those skip the stem fallback.
bool has_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && dot + 1 < name.size();
}

}  // namespace

// Keys are base names, so a lookup ignores the folder a member sits in.
AssetIndex build_asset_index(const ExportZip& zip) {
  AssetIndex index;
  for (const auto& e : zip.entries()) index.put(e.basename(), e);
  return index;
}

// Tries the name as given, then percent-decoded, then any member with the same stem, in archive
// order. For "photo%201.png" that is "photo%201.png", "photo 1.png", then the stems "photo%201"
// and "photo 1", which would match "photo 1.jpg".
const ExportEntry* asset_entry(const ExportZip& zip, const AssetIndex& assets, std::string_view name) {
  const std::string as_is(name);
  const std::string decoded = kivo::percent_decode(name);
  if (const ExportEntry* e = assets.find(as_is)) return e;
  if (const ExportEntry* e = assets.find(decoded)) return e;
  // The page sometimes names "….png" where the member is "….jpg".
  for (const std::string& form : {as_is, decoded}) {
    if (!has_extension(form)) continue;
    const std::string stem = stem_of(form);
    for (const auto& e : zip.entries()) {
      if (stem_of(e.basename()) == stem) return &e;
    }
  }
  return nullptr;
}

// If reading the records throws ExportZipError, an empty set is returned instead of passing the
// error on.
std::set<std::string> collect_referenced_names(ExportZip& zip, const AssetIndex& assets, std::string_view host) {
  std::set<std::string> out;
  std::vector<Record> records;
  try {
    records = read_records(zip, host);
  } catch (const ExportZipError&) {
    return out;
  }
  for (const auto& r : records) {
    for (const auto& src : archive_image_sources(r.html)) {
      if (const ExportEntry* e = asset_entry(zip, assets, src)) out.insert(e->basename());
    }
    for (const auto& [src, name] : r.files) {
      if (const ExportEntry* e = asset_entry(zip, assets, src)) out.insert(e->basename());
    }
  }
  return out;
}

AssetIndex unplaced_candidates(const ExportZip& zip) {
  AssetIndex index;
  for (const auto& e : zip.entries()) {
    if (ends_with_ci(e.name, ".html") || ends_with_ci(e.name, ".json")) continue;
    if (!in_gemini_folder(e.name)) continue;
    const std::string base = e.basename();
    index.put(base, e);
    // Each base name is also recorded as its own original name.
    index.original_names[base] = base;
  }
  return index;
}

// Makes two passes over each message: marker addresses, then Markdown images under the asset
// prefix. Both become [[KIVO_IMAGE_n]] placeholders, where n is the index the new block receives.
// The made cache spans all messages, so each name is resolved, read and sniffed at most once.
chatgpt::ImageAttachResult attach_images_from_activity(std::vector<ChatMessage>& messages, ExportZip& zip,
                                                       const AssetIndex& assets) {
  chatgpt::ImageAttachResult result;
  std::unordered_map<std::string, std::string> made;  // name -> data URI, "" when unusable
  for (auto& message : messages) {
    std::string& text = message.text;
    auto& blocks = message.image_blocks;

    // The parser's markers for images on the service's own servers.
    std::string out;
    std::size_t i = 0;
    for (std::size_t p = text.find(kMarkerOpen); p != std::string::npos; p = text.find(kMarkerOpen, i)) {
      const std::size_t close = text.find("]]", p + kMarkerOpen.size());
      // An unclosed marker ends the scan, and the rest of the text is copied unchanged below.
      if (close == std::string::npos) break;
      const std::string address =
          trim(std::string_view(text).substr(p + kMarkerOpen.size(), close - p - kMarkerOpen.size()));
      out.append(text, i, p - i);
      // Only http and https addresses become blocks; any other marker is kept verbatim.
      if (starts_with(address, "http://") || starts_with(address, "https://")) {
        ImageBlock b;
        b.src = address;
        b.gen = address.find("/gg") != std::string::npos;
        out += "[[KIVO_IMAGE_" + std::to_string(blocks.size()) + "]]";
        blocks.push_back(std::move(b));
      } else {
        out.append(text, p, close + 2 - p);
      }
      i = close + 2;
    }
    out.append(text, std::min(i, text.size()), std::string::npos);
    text = std::move(out);

    // Markdown images that point at files of the archive.
    out.clear();
    i = 0;
    for (std::size_t p = text.find("!["); p != std::string::npos; p = text.find("![", p + 2)) {
      // Skips a "![" that lies inside an image already replaced. Paths that continue leave i
      // alone, so the skipped text is still copied later.
      if (p < i) continue;
      const std::size_t alt_end = text.find(']', p + 2);
      if (alt_end == std::string::npos) break;
      // "![alt]" with no "(" right after it is ordinary text.
      if (alt_end + 1 >= text.size() || text[alt_end + 1] != '(') continue;
      std::size_t u = alt_end + 2;
      const bool angle = u < text.size() && text[u] == '<';
      if (angle) ++u;
      if (std::string_view(text).substr(u, kAssetUrlPrefix.size()) != kAssetUrlPrefix) continue;
      const std::size_t name_start = u + kAssetUrlPrefix.size();
      std::size_t name_end = name_start;
      // The name stops at ')', '>' or whitespace, so a trailing title is passed over up to the ')'
      // found next.
      while (name_end < text.size() && text[name_end] != ')' && text[name_end] != '>' && !is_space(text[name_end])) {
        ++name_end;
      }
      const std::size_t close = text.find(')', name_end);
      if (name_end == name_start || close == std::string::npos) continue;
      const std::string alt = text.substr(p + 2, alt_end - p - 2);
      const std::string name = text.substr(name_start, name_end - name_start);
      // Counts every occurrence, repeats of one name included.
      ++result.total;
      auto it = made.find(name);
      if (it == made.end()) {
        std::string data_uri;
        if (const ExportEntry* e = asset_entry(zip, assets, name)) {
          try {
            const std::string bytes = zip.read(*e);
            // Bytes that do not sniff as an image leave the URI empty; that empty value is cached,
            // so every later use of the name also counts as missing.
            if (auto mime = sniff_image_mime(bytes)) data_uri = make_data_uri(*mime, bytes);
          } catch (const ExportZipError& err) {
            // A read failure is logged once per member and then treated as unusable.
            log_swallowed_exception_once("importer.gemini.image." + e->name, "Image member unreadable",
                                         {{"member", e->name}, {"reason", err.what()}});
          }
        }
        it = made.emplace(name, std::move(data_uri)).first;
      }
      out.append(text, i, p - i);
      if (it->second.empty()) {
        const std::string shown = trim(alt);
        // For example, alt " cat " gives "[画像: cat]" and an empty alt gives "[画像]".
        out += shown.empty() ? "[画像]" : "[画像: " + shown + "]";
        ++result.missing;
      } else {
        ImageBlock b;
        b.alt = alt;
        b.data_uri = it->second;
        b.title = name;
        b.img_ref = name;
        b.gen = true;
        out += "[[KIVO_IMAGE_" + std::to_string(blocks.size()) + "]]";
        blocks.push_back(std::move(b));
        ++result.filled;
      }
      // Moving past ')' drops the whole "![…](…)" from the output.
      i = close + 1;
    }
    out.append(text, std::min(i, text.size()), std::string::npos);
    text = std::move(out);
  }
  return result;
}

// Messages are ignored. The [source, name] pairs come from conv["records"][*]["files"], and
// entries that are not two strings are skipped.
chatgpt::FilesResult write_attached_files(const std::vector<ChatMessage>&, const Json& conv, ExportZip& zip,
                                          const AssetIndex& assets, const fs::path& save_root) {
  chatgpt::FilesResult result;
  std::vector<std::pair<std::string, std::string>> pairs;
  if (conv.is_object() && conv.contains("records") && conv["records"].is_array()) {
    for (const auto& rec : conv["records"]) {
      if (!rec.is_object() || !rec.contains("files") || !rec["files"].is_array()) continue;
      for (const auto& f : rec["files"]) {
        if (f.is_array() && f.size() >= 2 && f[0].is_string() && f[1].is_string()) {
          pairs.emplace_back(f[0].get<std::string>(), f[1].get<std::string>());
        }
      }
    }
  }
  if (pairs.empty()) return result;
  // Counts every pair, including duplicates and sources that do not resolve.
  result.marked = static_cast<int>(pairs.size());
  const fs::path folder = attachments_folder(save_root);
  std::set<std::string> handled;
  for (const auto& [src, name] : pairs) {
    // Deduplicates by display name, so a second file with the same name is skipped even when its
    // source differs.
    if (!handled.insert(name).second) continue;
    const ExportEntry* e = asset_entry(zip, assets, src);
    if (!e) continue;
    std::string out_name = clean_file_name(name);
    if (out_name.empty()) out_name = clean_file_name(e->basename());
    if (copy_member_no_clobber(zip, *e, folder, out_name)) ++result.written;
  }
  // The folder is reported only when at least one file was written.
  if (result.written > 0) result.folder = folder.string();
  return result;
}

}  // namespace kivo::importer::gemini

/*
 * Copies the files in an export archive that no conversation refers to into an attachments folder,
 * and writes an index page listing them. write_unplaced runs the steps in order.
 * find_unplaced_files checks the vendor's asset index against the referenced ids and names each
 * file from its original name or its sniffed content. write_unplaced_files copies without
 * overwriting, and write_folder_index then lists the folder. The vendor entry points only build
 * the candidate index and the referenced set; the Claude one writes project documents from their
 * in-memory content. The index page is built from the folder on disk, so files from earlier
 * imports are listed too.
 */
#include "importer/unplaced.h"

#include <algorithm>

#include "core/fs_util.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/text_util.h"
#include "importer/attachments.h"
#include "importer/chatgpt_reader.h"
#include "importer/claude_archive.h"
#include "importer/file_types.h"
#include "importer/gemini_reader.h"
#include "importer/text_codec.h"

namespace kivo::importer {

namespace {

constexpr std::size_t kHeadBytes = 512;
constexpr std::size_t kMaxNameChars = 120;
constexpr const char* kIndexPage = "index.html";

// "1234567" -> "1,234,567".
std::string grouped(std::uintmax_t n) {
  std::string digits = std::to_string(n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
  return digits;
}

// A file name used as a relative address: HTML-escaped, with the characters that would end the
// path ("#", and "%" which would start an escape) encoded.
std::string address_of(const std::string& name) {
  // "%" is encoded so that names already containing "%xx" are not read back as escapes, and "#"
  // would otherwise start a fragment. Example: "50%#1.png" becomes "50%25%231.png".
  std::string out;
  for (char c : name) {
    if (c == '%') {
      out += "%25";
    } else if (c == '#') {
      out += "%23";
    } else {
      out += c;
    }
  }
  return html_escape(out);
}

void write_folder_index(const fs::path& folder, const ExportZip& zip) {
  try {
    // The page is written atomically with mode 0644, and the note names the archive's file.
    write_file_atomic(folder / kIndexPage,
                      build_folder_index_html(folder, zip.path().filename().string()), 0644);
  } catch (const std::exception& e) {
    // A failed index page is logged but does not fail the import.
    log_swallowed_exception("Attachments index page not written",
                            {{"folder", folder.string()}, {"reason", e.what()}});
  }
}

}  // namespace

std::string unplaced_file_name(std::string_view asset_id, const std::optional<std::string>& original_name,
                               std::string_view head, bool& is_image) {
  // is_image comes from sniffing the content, not from the name, so a file with any original
  // extension can still be filed as an image.
  const auto mime = sniff_image_mime(head);
  is_image = mime.has_value();
  std::string name;
  if (original_name && !original_name->empty()) {
    name = *original_name;
  } else {
    // Without an original name, the asset id gets an extension guessed from the file's first
    // bytes.
    name = std::string(asset_id) + (mime ? image_extension_for_mime(*mime) : sniff_other_extension(head));
  }
  std::string cleaned = clean_file_name(name);
  // A name that cleans down to nothing falls back to the asset id. If that is empty as well, the
  // result is empty and find_unplaced_files skips the file.
  if (cleaned.empty()) cleaned = clean_file_name(asset_id);
  return utf8_truncate(cleaned, kMaxNameChars);
}

std::vector<UnplacedFile> find_unplaced_files(ExportZip& zip, const AssetIndex& candidates,
                                              const std::set<std::string>& referenced) {
  std::vector<UnplacedFile> out;
  for (const auto& [id, entry] : candidates.items()) {
    if (referenced.count(id)) continue;
    std::string head;
    try {
      // An unreadable head is logged once per member and leaves head empty. The file is still
      // considered, and its name is worked out from the empty head.
      head = zip.read_head(entry, kHeadBytes);
    } catch (const ExportZipError& e) {
      log_swallowed_exception_once("importer.unplaced.head." + entry.name, "Unplaced file unreadable",
                                   {{"member", entry.name}, {"reason", e.what()}});
    }
    UnplacedFile f;
    f.entry = entry;
    f.asset_id = id;
    // Original names are looked up by the member's base name, not by the asset id.
    if (auto it = candidates.original_names.find(entry.basename()); it != candidates.original_names.end()) {
      f.original_name = it->second;
    }
    f.out_name = unplaced_file_name(id, f.original_name, head, f.is_image);
    if (f.out_name.empty()) continue;
    out.push_back(std::move(f));
  }
  // Images come first, then names compared without regard to ASCII case. stable_sort keeps the
  // candidate order for names that tie.
  std::stable_sort(out.begin(), out.end(), [](const UnplacedFile& a, const UnplacedFile& b) {
    if (a.is_image != b.is_image) return a.is_image;
    return to_lower_ascii(a.out_name) < to_lower_ascii(b.out_name);
  });
  return out;
}

std::vector<UnplacedFile> write_unplaced_files(ExportZip& zip, const std::vector<UnplacedFile>& items,
                                               const fs::path& folder) {
  std::vector<UnplacedFile> written;
  for (const auto& f : items) {
    // Only files actually copied are returned. An existing file of the same name, or a failed
    // copy, leaves the item out.
    if (copy_member_no_clobber(zip, f.entry, folder, f.out_name)) written.push_back(f);
  }
  return written;
}

std::string build_folder_index_html(const fs::path& folder, std::string_view source_zip_name) {
  const std::string lang = get_lang();
  struct Item {
    std::string name;
    std::string size;
    bool image;
  };
  std::vector<Item> items;
  std::error_code ec;
  // An error while listing ends the loop quietly, and the page shows whatever entries were read.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string name = it->path().filename().string();
    // Skips the page itself and copies still in progress, whose names start with ".kivo-".
    if (name == kIndexPage || starts_with(name, ".kivo-")) continue;  // the page itself, copies in flight
    std::error_code size_ec;
    const std::uintmax_t size = fs::file_size(it->path(), size_ec);
    items.push_back({name,
                     size_ec ? "-" : fill_placeholders(t("import.orphans.bytes", "{n} bytes", lang), {{"n", grouped(size)}}),
                     has_image_extension(name)});
  }
  // The same order as find_unplaced_files: images first, then names without regard to case.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.image != b.image) return a.image;
    return to_lower_ascii(a.name) < to_lower_ascii(b.name);
  });
  const auto images = std::count_if(items.begin(), items.end(), [](const Item& i) { return i.image; });
  const auto others = static_cast<std::ptrdiff_t>(items.size()) - images;
  const std::string title = html_escape(t("import.orphans.title", "Imported files", lang));

  // The page is one HTML string with inline CSS; images form a grid below and other files a table.
  std::string html = "<!DOCTYPE html>\n<html lang=\"" + lang + "\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
                     "</title>\n<style>\n"
                     "body{font-family:system-ui,-apple-system,\"Segoe UI\",\"Hiragino Sans\",\"Noto Sans CJK JP\",sans-serif;margin:24px;}\n"
                     ".grid{display:flex;flex-wrap:wrap;gap:16px;}\n"
                     "figure{margin:0;width:180px;}\n"
                     "figure img{width:180px;height:180px;object-fit:contain;background:#f0f0f0;display:block;}\n"
                     "figcaption{font-size:13px;word-break:break-all;margin-top:4px;}\n"
                     "table{border-collapse:collapse;}\n"
                     "th,td{border:1px solid #ccc;padding:4px 8px;text-align:left;}\n"
                     "</style>\n</head>\n<body>\n<h1>" + title + "</h1>\n<p>" +
                     fill_placeholders(t("import.orphans.note", "", lang), {{"zip", html_escape(source_zip_name)},
                                                                           {"images", std::to_string(images)},
                                                                           {"others", std::to_string(others)}}) +
                     "</p>\n";
  // A section is left out entirely when it has no entries.
  if (images > 0) {
    html += "<h2>" + html_escape(t("import.orphans.h2.images", "Images", lang)) + "</h2>\n<div class=\"grid\">\n";
    for (const auto& i : items) {
      if (!i.image) continue;
      const std::string shown = html_escape(i.name);
      // src and href go through address_of so that "%" and "#" in names survive as paths, while
      // alt and the caption show the escaped plain name.
      html += "<figure><img src=\"" + address_of(i.name) + "\" alt=\"" + shown + "\" loading=\"lazy\"><figcaption>" +
              shown + "<br><small>" + html_escape(i.size) + "</small></figcaption></figure>\n";
    }
    html += "</div>\n";
  }
  if (others > 0) {
    html += "<h2>" + html_escape(t("import.orphans.h2.others", "Other files", lang)) + "</h2>\n<table>\n<tr><th>" +
            html_escape(t("import.orphans.th.file", "File", lang)) + "</th><th>" +
            html_escape(t("import.orphans.th.size", "Size", lang)) + "</th></tr>\n";
    for (const auto& i : items) {
      if (i.image) continue;
      html += "<tr><td><a href=\"" + address_of(i.name) + "\">" + html_escape(i.name) + "</a></td><td>" +
              html_escape(i.size) + "</td></tr>\n";
    }
    html += "</table>\n";
  }
  return html + "</body>\n</html>\n";
}

UnplacedResult write_unplaced(ExportZip& zip, const AssetIndex& candidates, const std::set<std::string>& referenced,
                              const fs::path& save_root) {
  UnplacedResult result;
  const auto items = find_unplaced_files(zip, candidates, referenced);
  // With no unplaced files, no folder is created and the result stays empty.
  if (items.empty()) return result;
  const fs::path folder = attachments_folder(save_root);
  // If the folder cannot be created, nothing is copied and the result stays empty.
  if (!ensure_dir(folder)) {
    log_warning("Cannot create the attachments folder", {{"folder", folder.string()}});
    return result;
  }
  const auto written = write_unplaced_files(zip, items, folder);
  result.files = static_cast<int>(written.size());
  // Counts come from the files really written, not from the candidates.
  result.images = static_cast<int>(std::count_if(written.begin(), written.end(), [](const auto& f) { return f.is_image; }));
  result.folder = folder.string();
  // The index is rewritten even when no file was newly copied, since written can be empty while
  // the folder exists.
  write_folder_index(folder, zip);
  return result;
}

UnplacedResult write_unplaced_chatgpt(ExportZip& zip, const fs::path& save_root) {
  const AssetIndex candidates = chatgpt::build_asset_index(zip);
  // An empty candidate index means the referenced ids are never read.
  if (candidates.empty()) return {};
  return write_unplaced(zip, candidates, chatgpt::referenced_file_ids(zip), save_root);
}

UnplacedResult write_unplaced_gemini(ExportZip& zip, const fs::path& save_root) {
  const AssetIndex candidates = gemini::unplaced_candidates(zip);
  if (candidates.empty()) return {};
  // Gemini's referenced names are gathered against its full asset index, while the candidates come
  // from the separate unplaced list.
  return write_unplaced(zip, candidates, gemini::collect_referenced_names(zip, gemini::build_asset_index(zip)), save_root);
}

// Claude's export carries no files, but its projects carry documents no conversation links to.
UnplacedResult write_unplaced_claude(ExportZip& zip, const fs::path& save_root) {
  // Documents are written from their in-memory content, not copied from archive members.
  UnplacedResult result;
  const auto docs = claude::project_docs(zip);
  if (docs.empty()) return result;
  const fs::path folder = attachments_folder(save_root);
  // taken lives outside the loop, so every call to project_doc_file_name receives the same list.
  std::vector<std::string> taken;
  for (const auto& doc : docs) {
    if (write_bytes_no_clobber(doc.content, folder, claude::project_doc_file_name(doc, taken)))
      ++result.files;
  }
  // When nothing was written, neither a folder nor an index page is reported.
  if (result.files == 0) return result;
  result.folder = folder.string();
  write_folder_index(folder, zip);
  return result;
}

}  // namespace kivo::importer

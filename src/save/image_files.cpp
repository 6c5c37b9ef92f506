/*
 * Writes a Markdown document together with a sibling "<name>_files" folder holding its images
 * (decoded from data URIs) and its artifacts (the bodies of titled code entries). The files are
 * collected first and made distinct by content, and each is placed through a temporary renamed
 * without replacing to a free name. Then a copy of the messages is pointed at the local files and
 * rendered, and the document is placed last. The document and folder names are chosen as a pair so
 * both are free. On any failure after the folder is created, the folder and the temporary are
 * removed before the error is passed on. With nothing to place, a plain document is written
 * through write_new_document.
 */
#include "save/image_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include "core/encoding.h"
#include "core/fs_util.h"
#include "core/image_types.h"
#include "core/logging.h"
#include "core/runtime_config.h"
#include "core/text_util.h"
#include "core/url.h"
#include "save/output_writer.h"
#include "save/setting_lookup.h"
#include "save/title_names.h"

namespace kivo::save {

namespace {

constexpr std::string_view kFolderSuffix = "_files";
// Byte cap for the stem of each file in the folder; the extension and any " (n)" come on top.
constexpr std::size_t kStemMaxBytes = 100;

// One distinct file of the document's folder (an image, or an artifact's body): its bytes and
// where they go.
struct FolderFile {
  std::string bytes;
  std::string stem;
  std::string ext;
  // The message code counts images by the leading 'i' of this text.
  const char* kind;       // "image" or "file", for messages
  std::string file_name;  // in the folder, once written
};

// The distinct files, and which entries point at each.
struct CollectedFiles {
  std::vector<FolderFile> files;
  // Several entries can map to one file index when their contents are the same.
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> by_image;  // (message, image) -> file
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> by_code;   // (message, code) -> file
};

// Images with the same bytes share one file, whose stem and extension come from the first entry.
// An image that cannot be decoded gets no by_image entry, so it gets no local link.
void collect_images(const std::vector<ChatMessage>& messages, CollectedFiles& out) {
  std::map<std::string, std::size_t> by_hash;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const auto& blocks = messages[m].image_blocks;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::string address = trim(blocks[i].data_uri);
      if (address.empty()) continue;
      auto data = parse_data_uri(address);
      if (!data || data->bytes.empty()) {
        // Not fatal: the entry keeps the form it had before (its label, or its web link).
        log_warning("Image data unreadable; the Markdown document shows its label",
                    {{"title", blocks[i].title}, {"start", address.substr(0, 40)}});
        continue;
      }
      const std::string hash = sha256_hex(data->bytes);
      auto [it, added] = by_hash.emplace(hash, out.files.size());
      if (added) {
        const std::string ext = image_file_extension(data->bytes, data->mime);
        out.files.push_back(
            {std::move(data->bytes), image_file_stem(blocks[i], hash), ext, "image", {}});
      }
      out.by_image[{m, i}] = it->second;
    }
  }
}

// Artifacts (code entries with a title); one file for each distinct name and body.
void collect_artifacts(const std::vector<ChatMessage>& messages, CollectedFiles& out) {
  // The key is name plus content hash. The same body under two names gives two files. Two
  // "main.py" with different bodies also give two files, which place_new_file then names "main.py"
  // and "main (1).py".
  std::map<std::string, std::size_t> by_key;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const auto& blocks = messages[m].code_blocks;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].title.empty()) continue;
      const std::string hash = sha256_hex(blocks[i].body);
      auto [stem, ext] = artifact_file_parts(blocks[i], hash);
      auto [it, added] = by_key.emplace(stem + ext + '\n' + hash, out.files.size());
      if (added) out.files.push_back({blocks[i].body, std::move(stem), std::move(ext), "file", {}});
      out.by_code[{m, i}] = it->second;
    }
  }
}

// For example, "COM1.txt" gives base "com1" and is a device name, while "com10" has five
// characters and is not. Trailing spaces are ignored, so "con .txt" matches too.
bool is_device_name(std::string_view stem) {
  // Windows takes these for devices whatever follows the first dot ("con.txt", "nul.tar.gz").
  std::string base = to_lower_ascii(stem.substr(0, stem.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) &&
         base[3] >= '0' && base[3] <= '9';
}

// symlink_status does not follow links, so a link's own name is what gets tested.
bool name_taken(const fs::path& path) {
  std::error_code ec;
  // A dangling link or an entry that cannot be examined counts as taken too.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Writes the bytes to a temporary (synced unless the caller syncs later) and renames it to the
// first free name `name_for(n)`, n = 0, 1, ...; returns the name used.
std::string place_new_file(const fs::path& dir, const std::string& bytes,
                           const std::function<std::string(int)>& name_for, bool sync) {
  // Tries up to 1000 names, from name_for(0) to name_for(999). An error other than EEXIST stops at
  // once. The temporary is removed on any failure before the error is rethrown.
  const PartFile part = PartFile::create(dir, "part");
  const fs::path& tmp = part.path();
  try {
    write_document_file(tmp, bytes, sync);
    for (int n = 0; n <= 999; ++n) {
      const std::string name = name_for(n);
      const int err = rename_no_replace(tmp, dir / name);
      if (err == 0) return name;
      if (err != EEXIST)
        throw FileError("cannot name '" + (dir / name).string() + "': " + std::strerror(err), err);
    }
    throw FileError("no free file name for '" + name_for(0) + "' in '" + dir.string() + "'",
                    EEXIST);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

void remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) {
    log_warning("An unfinished image folder could not be removed; delete it by hand",
                {{"folder", folder.string()}, {"error", ec.message()}});
  }
}

}  // namespace

bool markdown_images_as_files(const Json& settings) {
  // Defaults to true when neither the setting nor the environment says otherwise.
  return settings_or_env_truthy(settings, "MARKDOWN_IMAGES_AS_FILES", true);
}

std::string image_folder_name(const std::string& document_name) {
  return document_name + std::string(kFolderSuffix);
}

// Sniffed content wins over the declared type, so bytes declared image/png that sniff as another
// format get that format's extension. The declared type is looked up in lower case and is used
// only for formats with no sniff check; anything else becomes ".bin".
std::string image_file_extension(std::string_view bytes, std::string_view declared_mime) {
  if (auto mime = sniff_image_mime(bytes)) return image_extension_for_mime(*mime);
  if (looks_like_svg(bytes)) return ".svg";
  // Formats without a check of their own keep the type they came with.
  static const std::map<std::string, std::string, std::less<>> kDeclared = {
      {"image/avif", ".avif"}, {"image/heic", ".heic"},  {"image/heif", ".heif"},
      {"image/tiff", ".tiff"}, {"image/x-icon", ".ico"}, {"image/vnd.microsoft.icon", ".ico"}};
  if (auto it = kDeclared.find(to_lower_ascii(declared_mime)); it != kDeclared.end())
    return it->second;
  return ".bin";
}

// The stem is the title, or else the percent-decoded last segment of the src URL path. One known
// image extension is removed without regard to case, because the real one is added later. For
// example, "/a/photo%20one.PNG" becomes "photo one" before cleaning. An empty result falls back to
// "image-" plus the first 16 hash characters.
std::string image_file_stem(const ImageBlock& image, const std::string& content_hash) {
  std::string name = trim(image.title);
  if (name.empty()) {
    if (auto url = parse_url(trim(image.src))) {
      name = percent_decode(url->path.substr(url->path.rfind('/') + 1));
    }
  }
  const std::string lower = to_lower_ascii(name);
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".svg"}) {
    if (lower.ends_with(ext)) {
      name.resize(name.size() - ext.size());
      break;
    }
  }
  name = edge_trim(utf8_cut_bytes(folder_safe_name(name), kStemMaxBytes));
  if (name.empty()) name = "image-" + content_hash.substr(0, 16);
  return name;
}

// A dot at the start of the name does not count as an extension. Otherwise the extension is kept
// only when it has 1 to 10 alphanumeric characters: "report.tar.gz" splits into "report.tar" and
// ".gz", while "notes.v1-draft" keeps no extension and gets ".txt". If the stem is empty, the
// title is used, then "artifact-" plus 16 hash characters. Device names are prefixed with "_".
std::pair<std::string, std::string> artifact_file_parts(const CodeBlock& block,
                                                        const std::string& content_hash) {
  std::string name = block.file_name;
  // Only the last segment: a file name from the service never reaches another folder.
  if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string::npos)
    name.erase(0, slash + 1);
  std::string ext;
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    const std::string_view tail = std::string_view(name).substr(dot + 1);
    const bool plain =
        !tail.empty() && tail.size() <= 10 && std::all_of(tail.begin(), tail.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0;
        });
    if (plain) {
      ext = "." + std::string(tail);
      name.resize(dot);
    }
  }
  std::string stem = edge_trim(utf8_cut_bytes(folder_safe_name(name), kStemMaxBytes));
  if (stem.empty()) stem = edge_trim(utf8_cut_bytes(folder_safe_name(block.title), kStemMaxBytes));
  if (stem.empty()) stem = "artifact-" + content_hash.substr(0, 16);
  if (is_device_name(stem)) stem = "_" + stem;
  if (ext.empty()) ext = ".txt";
  return {stem, ext};
}

std::string markdown_link_target(std::string_view relative_path) {
  // Percent-encoded, with only "/" kept as it is, so spaces and brackets in the folder or file
  // names do not break the Markdown link.
  return percent_encode(relative_path, "/");
}

fs::path write_markdown_with_image_files(const fs::path& dir, const std::string& base,
                                         const std::vector<ChatMessage>& messages,
                                         const MarkdownRender& render, bool sync) {
  CollectedFiles collected;
  collect_images(messages, collected);
  collect_artifacts(messages, collected);
  if (collected.files.empty()) {
    const std::string text = render(messages);
    return write_new_document(
        dir, base, "md", [&](const fs::path& tmp) { write_document_file(tmp, text, sync); }, sync);
  }

  // The same cleaning and cutting as write_new_document, with room for the longer "_files".
  const std::string clean_base = replace_invalid_chars(strip_bidi_controls(base));
  // Cuts the base so that the base, the suffix and "_files" together fit kNameMaxBytes. For
  // example, with the suffix " (2)" the base gets at most kNameMaxBytes minus 10 bytes. An empty
  // result becomes "_".
  auto fitted = [&](const std::string& suffix) {
    const std::size_t tail = suffix.size() + kFolderSuffix.size();
    std::string b =
        edge_trim(utf8_cut_bytes(clean_base, kNameMaxBytes > tail ? kNameMaxBytes - tail : 0));
    if (b.empty()) b = "_";
    return b + suffix;
  };
  // 1000 candidates: "name", "name (1)" up to "name (999)".
  std::vector<std::string> names;
  for (int i = 0; i <= 999; ++i)
    names.push_back(fitted(i == 0 ? "" : " (" + std::to_string(i) + ")"));

  for (std::size_t attempt = 0; attempt < names.size() + 100; ++attempt) {
    // Every numbered name taken: a time and random suffix, as for documents.
    const std::string name = attempt < names.size()
                                 ? names[attempt]
                                 : fitted(" (" + format_local_time("%Y%m%d%H%M%S") + "-" +
                                          random_uuid_hex().substr(0, 4) + ")");
    const fs::path doc = dir / (name + ".md");
    const std::string folder_name = image_folder_name(name);
    const fs::path folder = dir / folder_name;
    // The document and the folder must both be free. mkdir then claims the folder, and EEXIST
    // means a concurrent save took it, so the next name is tried.
    if (name_taken(doc) || name_taken(folder)) continue;
    if (::mkdir(folder.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;  // another save took it just now
      const int err = errno;
      // Any other mkdir error ends the save before anything has been written.
      throw FileError("cannot create the folder '" + folder.string() +
                          "' for the Markdown document's files: " + std::strerror(err),
                      err);
    }

    std::optional<PartFile> tmp;
    try {
      for (auto& file : collected.files) {
        try {
          file.file_name = place_new_file(folder, file.bytes, [&](int n) {
            return file.stem + (n == 0 ? "" : " (" + std::to_string(n) + ")") + file.ext;
          }, sync);
        } catch (const FileError& e) {
          throw FileError("cannot save the " + std::string(file.kind) + " '" + file.stem +
                              file.ext + "' of the Markdown document in '" + folder.string() +
                              "' (the document was not saved): " + e.what(),
                          e.error);
        }
      }
      // The folder is synced before the document that links into it is written.
      if (sync) sync_dir(folder);

      // A copy, so the caller's messages keep their data URIs. The copy's entries get local_href
      // and lose data_uri.
      std::vector<ChatMessage> linked = messages;
      auto href = [&](std::size_t index) {
        return markdown_link_target(folder_name + "/" + collected.files[index].file_name);
      };
      for (const auto& [entry, index] : collected.by_image) {
        ImageBlock& block = linked[entry.first].image_blocks[entry.second];
        block.local_href = href(index);
        block.data_uri.clear();
      }
      for (const auto& [entry, index] : collected.by_code) {
        CodeBlock& block = linked[entry.first].code_blocks[entry.second];
        block.local_href = href(index);
        // Uses the name each file was actually given, which may carry a " (n)".
        block.file_name = collected.files[index].file_name;
      }
      const std::string text = render(linked);

      tmp.emplace(PartFile::create(dir, "part"));
      write_document_file(tmp->path(), text, sync);
      // If the document name was taken since the check, this attempt is undone, including the
      // folder and its files, and the next name is tried.
      const int err = rename_no_replace(tmp->path(), doc);
      if (err == EEXIST) {
        // Another save placed this document name after the check: its folder is the next name.
        std::error_code ec;
        fs::remove(tmp->path(), ec);
        tmp.reset();
        remove_folder(folder);
        continue;
      }
      if (err != 0)
        throw FileError("cannot name '" + doc.string() + "': " + std::strerror(err), err);
      // The directory is synced so that the new document's name is stored.
      if (sync) sync_dir(dir);
      const auto images = std::count_if(collected.files.begin(), collected.files.end(),
                                        [](const FolderFile& f) { return f.kind[0] == 'i'; });
      log_info("Markdown images and artifacts saved as files",
               {{"folder", folder.string()},
                {"images", std::to_string(images)},
                {"artifacts", std::to_string(static_cast<long>(collected.files.size()) - images)}});
      return doc;
    } catch (...) {
      std::error_code ec;
      if (tmp) fs::remove(tmp->path(), ec);
      remove_folder(folder);
      throw;
    }
  }
  // Reached only after all 1000 numbered names and the 100 time-stamped names were taken.
  throw std::runtime_error("no free name for '" + base + ".md' and its files folder in '" +
                           dir.string() + "'");
}

}  // namespace kivo::save

#include "save/image_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
constexpr std::size_t kStemMaxBytes = 100;

// One distinct image of the document: its bytes and where they go.
struct ImageFile {
  std::string bytes;
  std::string stem;
  std::string ext;
  std::string file_name;  // in the folder, once written
};

// Where each image entry with readable data points in the list of distinct images.
struct CollectedImages {
  std::vector<ImageFile> files;
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> by_entry;  // (message, image) -> file
};

CollectedImages collect_images(const std::vector<ChatMessage>& messages) {
  CollectedImages out;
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
        out.files.push_back({std::move(data->bytes), image_file_stem(blocks[i], hash), ext, {}});
      }
      out.by_entry[{m, i}] = it->second;
    }
  }
  return out;
}

bool name_taken(const fs::path& path) {
  std::error_code ec;
  // A dangling link or an entry that cannot be examined counts as taken too.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Writes the bytes to a temporary (synced unless the caller syncs later) and renames it to the
// first free name `name_for(n)`, n = 0, 1, ...; returns the name used.
std::string place_new_file(const fs::path& dir, const std::string& bytes,
                           const std::function<std::string(int)>& name_for, bool sync) {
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
  return settings_or_env_truthy(settings, "MARKDOWN_IMAGES_AS_FILES", true);
}

std::string image_folder_name(const std::string& document_name) {
  return document_name + std::string(kFolderSuffix);
}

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

std::string markdown_link_target(std::string_view relative_path) {
  return percent_encode(relative_path, "/");
}

fs::path write_markdown_with_image_files(const fs::path& dir, const std::string& base,
                                         const std::vector<ChatMessage>& messages,
                                         const MarkdownRender& render, bool sync) {
  CollectedImages images = collect_images(messages);
  if (images.files.empty()) {
    const std::string text = render(messages);
    return write_new_document(
        dir, base, "md", [&](const fs::path& tmp) { write_document_file(tmp, text, sync); }, sync);
  }

  // The same cleaning and cutting as write_new_document, with room for the longer "_files".
  const std::string clean_base = replace_invalid_chars(strip_bidi_controls(base));
  auto fitted = [&](const std::string& suffix) {
    const std::size_t tail = suffix.size() + kFolderSuffix.size();
    std::string b =
        edge_trim(utf8_cut_bytes(clean_base, kNameMaxBytes > tail ? kNameMaxBytes - tail : 0));
    if (b.empty()) b = "_";
    return b + suffix;
  };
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
    if (name_taken(doc) || name_taken(folder)) continue;
    if (::mkdir(folder.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;  // another save took it just now
      const int err = errno;
      throw FileError(
          "cannot create the image folder '" + folder.string() + "': " + std::strerror(err), err);
    }

    std::optional<PartFile> tmp;
    try {
      for (auto& file : images.files) {
        try {
          file.file_name = place_new_file(folder, file.bytes, [&](int n) {
            return file.stem + (n == 0 ? "" : " (" + std::to_string(n) + ")") + file.ext;
          }, sync);
        } catch (const FileError& e) {
          throw FileError("cannot save the image '" + file.stem + file.ext +
                              "' of the Markdown document in '" + folder.string() +
                              "' (the document was not saved): " + e.what(),
                          e.error);
        }
      }
      if (sync) sync_dir(folder);

      std::vector<ChatMessage> linked = messages;
      for (const auto& [entry, index] : images.by_entry) {
        ImageBlock& block = linked[entry.first].image_blocks[entry.second];
        block.local_href = markdown_link_target(folder_name + "/" + images.files[index].file_name);
        block.data_uri.clear();
      }
      const std::string text = render(linked);

      tmp.emplace(PartFile::create(dir, "part"));
      write_document_file(tmp->path(), text, sync);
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
      if (sync) sync_dir(dir);
      log_info("Markdown images saved as files",
               {{"folder", folder.string()}, {"count", std::to_string(images.files.size())}});
      return doc;
    } catch (...) {
      std::error_code ec;
      if (tmp) fs::remove(tmp->path(), ec);
      remove_folder(folder);
      throw;
    }
  }
  throw std::runtime_error("no free name for '" + base + ".md' and its image folder in '" +
                           dir.string() + "'");
}

}  // namespace kivo::save

// Files of an export that no conversation refers to: named from their first bytes when the export
// recorded no name, copied into the attachments folder, listed on an index page there.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "importer/export_zip.h"

namespace kivo::importer {

struct UnplacedFile {
  ExportEntry entry;
  std::string asset_id;
  std::optional<std::string> original_name;
  bool is_image = false;
  std::string out_name;  // the file name to write; a clean base name
};

// The name to write a file under: the original name, else the asset id with an extension from
// the first bytes; invalid characters replaced, cut to 120 characters. "" when nothing usable
// remains (the file is then skipped).
std::string unplaced_file_name(std::string_view asset_id, const std::optional<std::string>& original_name,
                               std::string_view head, bool& is_image);

// Candidates whose id is not referenced, images first, then by name ignoring case. Reads only
// the first 512 bytes of each.
std::vector<UnplacedFile> find_unplaced_files(ExportZip& zip, const AssetIndex& candidates,
                                              const std::set<std::string>& referenced);

// Copies each file into `folder` unless a file of that name is there (which counts as written);
// returns the items written.
std::vector<UnplacedFile> write_unplaced_files(ExportZip& zip, const std::vector<UnplacedFile>& items,
                                               const fs::path& folder);

// The index page of the attachments folder as it is now, in the effective language.
std::string build_folder_index_html(const fs::path& folder, std::string_view source_zip_name);

struct UnplacedResult {
  int files = 0;
  int images = 0;
  std::string folder;  // "" when there was nothing to write
};

// Finds, writes and indexes the unplaced files of an archive into the attachments folder of
// `save_root`; "index.html" is rewritten whenever anything was found.
UnplacedResult write_unplaced(ExportZip& zip, const AssetIndex& candidates, const std::set<std::string>& referenced,
                              const fs::path& save_root);

// The per-service writers: the candidates and references each export defines.
UnplacedResult write_unplaced_chatgpt(ExportZip& zip, const fs::path& save_root);
UnplacedResult write_unplaced_gemini(ExportZip& zip, const fs::path& save_root);
// Claude: the documents of its projects, as "<project> - <document name>".
UnplacedResult write_unplaced_claude(ExportZip& zip, const fs::path& save_root);

}  // namespace kivo::importer

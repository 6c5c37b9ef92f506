// Writing files taken out of an archive into the attachments folder of a save folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "importer/export_zip.h"

namespace kivo::importer {

// "<save_root>/<files_folder_name()>".
fs::path attachments_folder(const fs::path& save_root);

// Copies the member to `folder`/`file_name` unless a file of that name is already there; the
// copy appears complete or not at all. `file_name` must already be a clean base name
// (clean_file_name); anything with a path separator or "." / ".." is refused. Returns true when
// the file exists afterwards (copied now or before); false on any failure, which is logged.
bool copy_member_no_clobber(ExportZip& zip, const ExportEntry& entry, const fs::path& folder,
                            const std::string& file_name);
// The same for bytes held in memory (a document an export carries inline).
bool write_bytes_no_clobber(std::string_view data, const fs::path& folder,
                            const std::string& file_name);

}  // namespace kivo::importer

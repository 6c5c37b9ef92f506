#include "importer/attachments.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include "core/fs_util.h"
#include "core/logging.h"
#include "save/part_files.h"

namespace kivo::importer {

namespace {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("cannot write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

fs::path attachments_folder(const fs::path& save_root) { return save_root / files_folder_name(); }

namespace {

// Writes `file_name` in `folder` with `fill` unless a file of that name is there; see
// copy_member_no_clobber. `what` names the source in log lines.
bool place_no_clobber(const fs::path& folder, const std::string& file_name, const std::string& what,
                      const std::function<void(int fd)>& fill) {
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find('/') != std::string::npos || file_name.find('\\') != std::string::npos) {
    return false;
  }
  const fs::path target = folder / file_name;
  std::error_code ec;
  if (fs::exists(target, ec)) return true;
  if (!ensure_dir(folder)) {
    log_warning("Cannot create the attachments folder", {{"folder", folder.string()}});
    return false;
  }
  // Written under a temporary name and linked into place, so a failed copy leaves no partial
  // file that a later run would take for a finished one, and a file created meanwhile is kept.
  std::optional<save::PartFile> part;
  try {
    part.emplace(save::PartFile::create(folder, "part"));
  } catch (const std::exception& e) {
    log_warning("Cannot create an attachment file", {{"folder", folder.string()}, {"reason", e.what()}});
    return false;
  }
  const fs::path tmp = part->path();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    log_warning("Cannot create an attachment file", {{"file", tmp.string()}, {"reason", std::strerror(errno)}});
    fs::remove(tmp, ec);
    return false;
  }
  bool ok = false;
  try {
    fill(fd);
    ok = ::fsync(fd) == 0;
  } catch (const std::exception& e) {
    log_warning("Cannot write an attachment file", {{"source", what}, {"reason", e.what()}});
  }
  ::close(fd);
  if (ok) {
    if (::link(tmp.c_str(), target.c_str()) != 0 && errno != EEXIST) {
      // File systems without hard links (FAT on a stick): a plain rename, checked just before.
      if (fs::exists(target, ec) || ::rename(tmp.c_str(), target.c_str()) != 0) {
        ok = fs::exists(target, ec);
        if (!ok) {
          log_warning("Cannot place an attachment file", {{"file", target.string()}, {"reason", std::strerror(errno)}});
        }
      }
    }
  }
  fs::remove(tmp, ec);
  return ok;
}

}  // namespace

bool copy_member_no_clobber(ExportZip& zip, const ExportEntry& entry, const fs::path& folder,
                            const std::string& file_name) {
  return place_no_clobber(folder, file_name, entry.name, [&](int fd) {
    zip.read_chunks(entry, [fd](std::string_view chunk) { write_all(fd, chunk); });
  });
}

bool write_bytes_no_clobber(std::string_view data, const fs::path& folder,
                            const std::string& file_name) {
  return place_no_clobber(folder, file_name, file_name, [&](int fd) { write_all(fd, data); });
}

}  // namespace kivo::importer

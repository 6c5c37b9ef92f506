// Temporary files a save fills before giving them their final name, and the removal of those a
// killed save left behind.
//
// A temporary is named ".kivo-part-<pid>-<12 hex>.<ext>" and its owner holds an exclusive flock
// on it for as long as it exists; the system drops the lock when the owner ends, however it ends.
// So a temporary nobody holds a lock on belongs to no running save, whichever program made it.
// The pid in the name lets a leftover of a dead process go at once; one whose pid is alive (a
// reused pid) goes once it is older than a minute, since an owner takes its lock right after
// creating the file.
//
// Cost: the folders are walked at start (in the background) and once per folder root per run
// before the first save there, never before every save; a save itself only creates its own
// temporaries.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace kivo::save {

namespace fs = std::filesystem;

// What the name of every temporary a save makes starts with.
inline constexpr const char* kPartFilePrefix = ".kivo-part-";

// An empty temporary in a folder, locked by this process until the object goes. It does not
// remove the file: the owner renames it into place or removes it, then lets the object go.
class PartFile {
 public:
  // Creates ".kivo-part-<pid>-<12 hex>.<ext>" in `dir` exclusively and locks it. Throws FileError.
  static PartFile create(const fs::path& dir, const std::string& ext);

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  const fs::path& path() const { return path_; }

 private:
  PartFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  fs::path path_;
};

// Removes the temporaries below `root` (links not followed) that no running save owns. Returns how
// many were removed.
std::size_t remove_orphaned_part_files(const fs::path& root);

// remove_orphaned_part_files, once per root and run: the first save into a folder calls it; the
// start-up clean-up marks the roots it walked so they are not walked again.
void clear_part_files_once(const fs::path& root);

// The folders a save may write temporaries into under these settings: the save folder and each
// format's own folder (every format, chosen or not: a leftover may be from when it was chosen).
// Folders inside another one of the list are left out.
std::vector<fs::path> part_file_roots(const fs::path& save_dir, const Json& settings);

// The start-up clean-up: every root of part_file_roots, each marked as done for this run.
void clear_part_files_at_start(const fs::path& save_dir, const Json& settings);

}  // namespace kivo::save

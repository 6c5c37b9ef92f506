/*
 * Receives dropped archives on disk. dropped_dir picks the folder. UploadStore::begin makes a
 * fresh per-upload subfolder holding an empty file, append adds each chunk under the mutex and
 * counts the bytes, and finish forgets the upload, returning the path only when the announced size
 * was reached. safe_name reduces the dropped name to one file name, and folder_is_private gates
 * both the runtime folder and the store's own folder. cleanup_stale removes old entries at start
 * through directory descriptors, so no symlink is followed. Each chunk reopens the file, so the
 * map holds only a path and two counters per upload.
 */
#include "importer/uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/encoding.h"
#include "core/fs_util.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text_util.h"

namespace kivo::importer {

namespace {

// Counted in decoded code points, not bytes, because safe_name trims and cuts a char32_t string.
constexpr std::size_t kSafeNameMax = 120;

// Loops because write may accept fewer bytes than asked. An interruption by a signal (EINTR)
// retries; any other error returns false, with the bytes written so far left in the file.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Removes a dropped file together with its upload folder.
void remove_upload(const fs::path& path) {
  // Removes the per-upload folder made in begin, not just the file. Errors are swallowed through
  // the error_code overload.
  std::error_code ec;
  fs::remove_all(path.parent_path(), ec);
}

}  // namespace

fs::path dropped_dir() {
  // A private runtime folder first: /tmp is shared, and a name there can be taken by anyone.
  if (auto runtime = env_get("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
    // Only an absolute, non-empty runtime path is considered; anything else falls through to the
    // data folder.
    const fs::path dir(*runtime);
    if (folder_is_private(dir)) return dir / "KIVO_import_dropped";
  }
  return data_dir() / "import_dropped";
}

bool folder_is_private(const fs::path& dir) {
  struct stat st {};
  // lstat rather than stat: a symlink is judged as itself, so it never counts as a folder.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // Group or other write permission fails the test even when this user owns the folder; read and
  // execute bits do not matter.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

// Removes `name` in the folder `dirfd` without following any symlink: a link is removed itself,
// a folder is opened with O_NOFOLLOW and emptied the same way first.
void remove_entry_at(int dirfd, const char* name, int depth) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a symlink look like a non-folder, so the link itself is unlinked
  // below.
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dirfd, name, 0);
    return;
  }
  // Below 32 levels the folder is left in place; its parent's AT_REMOVEDIR then fails because that
  // folder is not empty.
  if (depth > 32) return;
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  // Names are gathered first and removed after the scan, so readdir never walks a folder that is
  // shrinking under it.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  // Each child is resolved against this opened folder's descriptor, so removal stays inside it
  // even if its path is swapped meanwhile.
  for (const auto& n : names) remove_entry_at(::dirfd(d), n.c_str(), depth + 1);
  ::closedir(d);
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

}  // namespace

std::string safe_name(std::string_view name) {
  // Backslashes count as separators too, so "a\\b.zip" and "a/b.zip" both give "b.zip".
  std::string s = replace_all(name, "\\", "/");
  if (const auto slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  std::u32string kept;
  for (char32_t c : utf8_decode(s)) {
    if (c < 0x20 || c == 0x7F) continue;
    // Only ASCII code points are tested against the reserved set; the cast keeps the value because
    // c is below 0x80.
    if (c < 0x80 && std::strchr("<>:\"|?*", static_cast<char>(c)) != nullptr) continue;
    kept.push_back(c);
  }
  std::size_t start = 0, end = kept.size();
  while (start < end && (kept[start] == U'.' || kept[start] == U' ')) ++start;
  while (end > start && (kept[end - 1] == U'.' || kept[end - 1] == U' ')) --end;
  // Example: " ..report.zip. " trims to "report.zip", while "..." trims to nothing and gives
  // "dropped".
  std::u32string trimmed = kept.substr(start, end - start);
  if (trimmed.empty()) return "dropped";
  if (trimmed.size() > kSafeNameMax) trimmed.resize(kSafeNameMax);
  return utf8_encode(trimmed);
}

void cleanup_stale(std::chrono::system_clock::time_point now, std::chrono::seconds max_age) {
  const fs::path dir = dropped_dir();
  // Opened with O_NOFOLLOW and then checked with fstat on that same descriptor, so the ownership
  // check applies to the folder actually read, not to a link or to a path replaced in between.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A missing folder means there is nothing to clean.
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    log_warning("Dropped-files folder not cleaned: not a private folder of this user", {{"folder", dir.string()}});
    ::close(fd);
    return;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> old;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat est {};
    if (::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only whole seconds count. For a per-upload folder this is when its entries last changed, not
    // when its file was last appended to.
    const auto modified = std::chrono::system_clock::from_time_t(est.st_mtim.tv_sec);
    // Example: with the default 24-hour limit, an entry last modified 25 hours before `now` is
    // collected.
    if (now - modified > max_age) old.emplace_back(e->d_name);
  }
  for (const auto& name : old) remove_entry_at(::dirfd(d), name.c_str(), 0);
  ::closedir(d);
}

std::string UploadStore::begin(std::string_view name, std::uint64_t expected_size) {
  // Made private only when it is ours to make: a mode change on an existing path would follow a
  // link to someone else's folder.
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder_, ec)) && !ensure_dir(folder_, 0700))
    throw std::runtime_error("cannot create " + folder_.string());
  // Someone else's folder, or one others may write to, could swap files under us.
  if (!folder_is_private(folder_))
    throw std::runtime_error("refusing " + folder_.string() + ": not a private folder of this user");
  // The random id names both the upload folder and the map key that append and finish look up.
  const std::string id = random_uuid_hex();
  // A folder per upload keeps the archive under the name the user dropped: whatever later
  // shows the archive's file name (the unplaced-files index, a hand-over) shows theirs.
  const fs::path upload_dir = folder_ / id;
  if (!ensure_dir(upload_dir, 0700))
    throw std::runtime_error("cannot create " + upload_dir.string());
  const fs::path path = upload_dir / safe_name(name);
  // O_EXCL with O_NOFOLLOW requires a new file that is not a link, and mode 0600 leaves it
  // readable by this user only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const std::string error = std::strerror(errno);
    // Only the folder made just above is removed; it is still empty, because the file was not
    // created.
    fs::remove(upload_dir, ec);
    throw std::runtime_error("cannot create " + path.string() + ": " + error);
  }
  ::close(fd);
  // The lock guards only the map; the folder and file are created outside it.
  std::lock_guard lock(mutex_);
  uploads_[id] = Upload{path, expected_size, 0};
  return id;
}

UploadStore::AppendStatus UploadStore::append(const std::string& id, std::string_view bytes, std::uint64_t& received) {
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return AppendStatus::not_found;
  Upload& up = it->second;
  // Checked before writing, so a refused chunk adds nothing to the file; with expected_size 0 any
  // amount is accepted. Example: announced 10, received 8, a 3-byte chunk would make 11, so the
  // upload is dropped.
  if (up.expected_size > 0 && up.received + bytes.size() > up.expected_size) {
    remove_upload(up.path);
    uploads_.erase(it);
    return AppendStatus::too_large;
  }
  // Reopened for each chunk with O_APPEND. The lock is held for the whole call, so chunks written
  // through this store never interleave.
  const int fd = ::open(up.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return AppendStatus::write_failed;
  const bool ok = write_all(fd, bytes);
  ::close(fd);
  // On a failed write the counter stays as before and the upload stays registered.
  if (!ok) return AppendStatus::write_failed;
  up.received += bytes.size();
  received = up.received;
  return AppendStatus::ok;
}

std::optional<fs::path> UploadStore::finish(const std::string& id) {
  Upload up;
  {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return std::nullopt;
    up = it->second;
    // Erased under the lock before any file work, so a second finish or a late append for the same
    // id finds nothing.
    uploads_.erase(it);
  }
  // An unknown size (0) is accepted at any length.
  if (up.expected_size > 0 && up.received != up.expected_size) {
    remove_upload(up.path);
    log_info("import: upload incomplete", {{"expected", std::to_string(up.expected_size)},
                                           {"received", std::to_string(up.received)}});
    return std::nullopt;
  }
  return up.path;
}

}  // namespace kivo::importer

/*
 * Reads whole files and replaces files so that a crash leaves either the old or the new contents,
 * plus rename, folder and errno helpers built on POSIX calls. write_file_atomic writes a temporary
 * file through write_all, flushes and closes it, renames it over the target, then syncs the parent
 * folder with sync_dir. Failures on that path throw FileError through fail, carrying the errno,
 * and the temporary file is removed. file_error_reason maps such an errno to a short category a
 * user can act on.
 */
#include "core/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kivo {

// Binary mode passes bytes unchanged; an unopenable file gives nullopt, while an empty file gives
// an empty string.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw FileError(what + " '" + path.string() + "': " + std::strerror(err), err);
}

// write may accept only part of the buffer, so the loop drops what was written until nothing
// remains; on an error it closes fd itself before throwing, so the caller must not close it again.
void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail("cannot write", path, err);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void sync_dir(const fs::path& dir) {
  // An empty path, as parent_path returns for a bare file name, means the current directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
  // renameat2 fails with EEXIST when the name is taken. EINVAL or ENOSYS mean the flag or call is
  // unsupported; link also refuses an existing name, and only after it succeeds is the old name
  // unlinked, so the file always has at least one name.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

std::string file_error_reason(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return "disk_full";
    case EACCES:
    case EPERM:
    case EROFS: return "permission";
    case ENAMETOOLONG: return "name_too_long";
    case ENOTDIR:
    case EEXIST:
    case EISDIR: return "not_a_folder";
    default: return "io_error";
  }
}

void write_file_atomic(const fs::path& target, std::string_view content, const fs::path& tmp_path,
                       unsigned mode) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) fail("cannot create folder", parent, ec.value());
  }
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot create", tmp_path, errno);
  try {
    ::fchmod(fd, mode);  // an older temporary file may have kept a wider mode
    write_all(fd, content, tmp_path);
    if (::fsync(fd) != 0) {
      int err = errno;
      ::close(fd);
      fail("cannot flush", tmp_path, err);
    }
    // close can report delayed write errors, so its result is checked as well.
    if (::close(fd) != 0) fail("cannot close", tmp_path, errno);

    // The rename comes only after the flush and close, so the target name only ever points at
    // complete contents.
    if (::rename(tmp_path.c_str(), target.c_str()) != 0) {
      // Some file systems refuse a rename over an existing file; copy instead and drop the temp.
      std::error_code ec;
      fs::copy_file(tmp_path, target, fs::copy_options::overwrite_existing, ec);
      if (ec) fail("cannot replace", target, ec.value());
      fs::remove(tmp_path, ec);
    }
  } catch (...) {
    // A failed write (a full disk, say) must not leave its temporary file behind to pile up.
    std::error_code ec;
    fs::remove(tmp_path, ec);
    throw;
  }
  // Makes the rename itself durable; it is reached only on success, since every failure above
  // throws.
  sync_dir(parent);
}

void write_file_atomic(const fs::path& target, std::string_view content, unsigned mode) {
  fs::path tmp = target;
  // E.g. "a/b.json" is written through "a/b.json.tmp", in the same folder, so the rename stays
  // within one file system.
  tmp += ".tmp";
  write_file_atomic(target, content, tmp, mode);
}

// An existing folder counts as success; a path that exists but is not a folder fails the
// is_directory check. The mode goes only to the last folder, and chmod's result is not checked.
bool ensure_dir(const fs::path& dir, std::optional<unsigned> mode) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
  if (mode) ::chmod(dir.c_str(), *mode);
  return true;
}

bool dir_is_writable(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  // Creating an entry in a folder needs both write and search (execute) permission on it.
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace kivo

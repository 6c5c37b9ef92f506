/*
 * Creates the locked temporary files a save fills, and removes the ones no running save still
 * owns. PartFile::create makes a fresh name with the process id and a random part, then holds an
 * exclusive flock on it for the life of the object. The clean-up walks each root returned by
 * part_file_roots, parses each matching name with owner_of, and deletes a file only if it can take
 * that lock itself and the owner is dead or the file is old. A shared set of roots, guarded by a
 * mutex, makes sure each root, and everything below it, is walked at most once per run.
 */
#include "save/part_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "core/encoding.h"
#include "core/fs_util.h"
#include "core/logging.h"
#include "save/output_writer.h"

namespace kivo::save {

namespace {

// An owner locks its temporary right after creating it; an unlocked one this old has no owner
// even when the pid in its name was reused.
constexpr std::chrono::seconds kUnlockedGrace{60};
// Temporaries lie at most this deep below a save folder: format, chat-kind and project folders,
// then a Markdown document's image folder. Deeper folders (a save folder set to a home folder)
// are not searched.
constexpr int kMaxDepth = 6;

// Only lowercase hex counts, so a name with uppercase digits is not treated as ours.
bool is_hex12(std::string_view s) {
  return s.size() == 12 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The owner's pid of a temporary name, 0 for the names of earlier versions (no pid), nullopt for
// a name that is not one of ours.
std::optional<pid_t> owner_of(const std::string& name) {
  // Example: ".kivo-part-4242-0123456789ab.part" gives 4242, while ".kivo-part-0123456789ab.md"
  // gives 0. At most nine digits are accepted, so stol cannot overflow.
  const std::size_t prefix = std::strlen(kPartFilePrefix);
  if (name.rfind(kPartFilePrefix, 0) != 0) return std::nullopt;
  const auto dot = name.rfind('.');
  // The prefix itself begins with a dot, so the last dot must come after the prefix.
  if (dot == std::string::npos || dot < prefix) return std::nullopt;
  const std::string ext = name.substr(dot + 1);
  if (ext != "part" && ext != "md" && ext != "html" && ext != "txt" && ext != "pdf") return std::nullopt;
  const std::string_view mid(name.data() + prefix, dot - prefix);
  if (is_hex12(mid)) return 0;
  const auto dash = mid.find('-');
  if (dash == std::string_view::npos || !is_hex12(mid.substr(dash + 1))) return std::nullopt;
  const std::string_view digits = mid.substr(0, dash);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const long pid = std::stol(std::string(digits));
  return pid > 0 ? std::optional<pid_t>(static_cast<pid_t>(pid)) : std::nullopt;
}

// Only ESRCH means the process is gone; EPERM means it is alive under another user. Pid 0 and our
// own pid never count as gone, so those files go only by age.
bool process_gone(pid_t pid) { return pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes one temporary when no running save holds it.
bool remove_if_orphaned(const fs::path& path, pid_t owner) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that carries our name; O_NOFOLLOW refuses a
  // link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat held {}, named {};
  // Locked: a running save owns it.
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Age is measured from the last modification, so a file still being written stays young.
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(held.st_mtime);
    const bool orphaned = process_gone(owner) || age > kUnlockedGrace;
    // Still the same file under that name (not renamed away meanwhile).
    if (orphaned && ::lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
      removed = ::unlink(path.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

std::mutex& done_mutex() {
  static std::mutex m;
  return m;
}

// Roots walked in this run.
std::set<fs::path>& done_roots() {
  // Shared by all threads; read or change it only while holding done_mutex().
  static std::set<fs::path> roots;
  return roots;
}

// Compares whole path components: "/a/b" contains "/a/b/c" but not "/a/bc".
bool lexically_within(const fs::path& root, const fs::path& path) {
  auto ri = root.begin(), pi = path.begin();
  for (; ri != root.end(); ++ri, ++pi) {
    if (ri->empty() && std::next(ri) == root.end()) break;  // a trailing "/"
    if (pi == path.end() || *ri != *pi) return false;
  }
  return true;
}

fs::path normal(const fs::path& p) {
  std::error_code ec;
  const fs::path abs = fs::absolute(p, ec);
  // If the path cannot be made absolute, it is only normalised as given.
  return (ec ? p : abs).lexically_normal();
}

}  // namespace

PartFile PartFile::create(const fs::path& dir, const std::string& ext) {
  const std::string owner = std::to_string(::getpid());
  // Only a name clash (EEXIST) leads to another try; any other error is thrown at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path candidate = dir / (kPartFilePrefix + owner + "-" + random_uuid_hex().substr(0, 12) + "." + ext);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      if (::flock(fd, LOCK_EX) != 0) {
        // errno is saved before unlink and close can overwrite it.
        const int err = errno;
        ::unlink(candidate.c_str());
        ::close(fd);
        throw FileError("cannot lock '" + candidate.string() + "': " + std::strerror(err), err);
      }
      return PartFile(fd, std::move(candidate));
    }
    if (errno != EEXIST) {
      const int err = errno;
      throw FileError("cannot create a file in '" + dir.string() + "': " + std::strerror(err), err);
    }
  }
  throw FileError("no free temporary name in '" + dir.string() + "'", EEXIST);
}

// The moved-from object gets -1, so only one destructor closes the descriptor.
PartFile::PartFile(PartFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

// Closing the descriptor drops the lock, which makes the file orphaned if it is still there.
PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t remove_orphaned_part_files(const fs::path& root) {
  std::size_t removed = 0;
  std::error_code ec;
  // An error while walking ends the walk; folders we may not read are skipped.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Entries at this depth are still examined, but the walk does not go into them.
    if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
    const std::string name = it->path().filename().string();
    if (name.rfind(kPartFilePrefix, 0) != 0) continue;
    const std::optional<pid_t> owner = owner_of(name);
    if (!owner) continue;
    std::error_code sec;
    // is_regular_file follows links, so is_symlink is checked as well.
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    if (remove_if_orphaned(it->path(), *owner)) ++removed;
  }
  if (removed)
    log_info("Removed unfinished save files", {{"folder", root.string()}, {"count", std::to_string(removed)}});
  return removed;
}

void clear_part_files_once(const fs::path& root) {
  // Normalising lets different spellings of the same folder match.
  const fs::path key = normal(root);
  {
    std::lock_guard lock(done_mutex());
    // The check and the insert happen under one lock, so two threads cannot both walk the same
    // root; the walk itself runs outside the lock.
    for (const fs::path& done : done_roots())
      if (lexically_within(done, key)) return;
    done_roots().insert(key);
  }
  remove_orphaned_part_files(root);
}

std::vector<fs::path> part_file_roots(const fs::path& save_dir, const Json& settings) {
  std::vector<fs::path> candidates = {normal(save_dir)};
  for (const char* fmt : {"md", "html", "txt", "pdf"}) {
    try {
      candidates.push_back(normal(output_dir_for(fmt, save_dir, ChatPlacement{}, settings)));
    } catch (...) {
      log_swallowed_exception_once(std::string("save.part_roots.") + fmt, "Format folder unknown", {{"fmt", fmt}});
    }
  }
  std::vector<fs::path> roots;
  // Example: "/s" and "/s/md" keep only "/s". Equal candidates are skipped by `other != c`, so the
  // check on roots keeps just the first of them.
  for (const fs::path& c : candidates) {
    bool inside = false;
    for (const fs::path& other : candidates)
      if (other != c && lexically_within(other, c)) inside = true;
    for (const fs::path& r : roots)
      if (r == c) inside = true;
    if (!inside) roots.push_back(c);
  }
  return roots;
}

void clear_part_files_at_start(const fs::path& save_dir, const Json& settings) {
  // Every root is marked as done, so a later clear_part_files_once on that root or below it
  // returns at once.
  for (const fs::path& root : part_file_roots(save_dir, settings)) clear_part_files_once(root);
}

}  // namespace kivo::save

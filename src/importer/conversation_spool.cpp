/*
 * Keeps every conversation of an archive in an unnamed temporary file and hands each one back by
 * id. `build` runs the caller's walk, appending each kept conversation at the current end of the
 * file and buffering its id, offset and length until the member's end is reported. Only a member
 * that ends well has its ids moved into `slices_`. `get` reads a slice back with `pread`, which
 * leaves the shared file offset alone, so reads made at the same time do not move each other's
 * position.
 */
#include "importer/conversation_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/fs_util.h"
#include "core/text_util.h"

namespace kivo::importer {

namespace {

namespace fs = std::filesystem;

// A read-write file nobody else can open and that vanishes with the last descriptor.
int anonymous_file() {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  const std::string folder = ec ? std::string("/tmp") : dir.string();
  // O_TMPFILE makes a file with no name in `folder`, so no other process can open it by path; mode
  // 0600 limits it to the owner.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without O_TMPFILE: create, then unlink at once.
  std::string name = folder + "/kivo-import-XXXXXX";
  // mkostemp fills in the XXXXXX in place and opens the new file, so `name` holds the real path to
  // unlink at once; the open descriptor keeps the data alive.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw FileError("cannot create a temporary file in '" + folder + "': " + std::strerror(errno), errno);
  ::unlink(name.c_str());
  return fd;
}

void write_at(int fd, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A write that reports zero bytes is turned into ENOSPC, so the loop cannot spin forever on a
    // write that makes no progress.
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      throw FileError(std::string("cannot write the temporary conversation file: ") + std::strerror(err), err);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

std::unique_ptr<ConversationSpool> ConversationSpool::build(
    const std::function<void(const Keep&, const MemberEnd&)>& walk) {
  std::unique_ptr<ConversationSpool> spool(new ConversationSpool(anonymous_file()));
  std::uint64_t end = 0;
  // The current member's slices, held back until its member_end. When the member is dropped, its
  // bytes stay in the file but no id points at them.
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> member;
  walk(
      [&](std::string_view id, std::string_view raw) {
        write_at(spool->fd_, end, raw);
        member.push_back({std::string(id), {end, raw.size()}});
        end += raw.size();
      },
      [&](bool ok) {
        if (ok) {
          // emplace leaves an existing key untouched, so an id seen in an earlier member, or
          // earlier in this one, keeps its first slice.
          for (auto& [id, slice] : member) spool->slices_.emplace(std::move(id), slice);  // the first one wins
        }
        member.clear();
      });
  return spool;
}

ConversationSpool::~ConversationSpool() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> ConversationSpool::get(std::string_view id) const {
  // The lookup id is trimmed but stored ids are used as `walk` gave them, so only ids stored
  // without surrounding spaces can match.
  const auto it = slices_.find(trim(id));
  if (it == slices_.end()) return std::nullopt;
  const auto [offset, length] = it->second;
  std::string out(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A read error, or a file that ends inside the slice, gives nullopt rather than a partly
    // filled string.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace kivo::importer

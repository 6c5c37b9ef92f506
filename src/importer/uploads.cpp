#include "importer/uploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/encoding.h"
#include "core/fs_util.h"
#include "core/logging.h"
#include "core/text_util.h"

namespace kivo::importer {

namespace {

constexpr std::size_t kSafeNameMax = 120;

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
  std::error_code ec;
  fs::remove_all(path.parent_path(), ec);
}

}  // namespace

fs::path dropped_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || tmp.empty()) tmp = "/tmp";
  return tmp / "KIVO_import_dropped";
}

std::string safe_name(std::string_view name) {
  std::string s = replace_all(name, "\\", "/");
  if (const auto slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  std::u32string kept;
  for (char32_t c : utf8_decode(s)) {
    if (c < 0x20 || c == 0x7F) continue;
    if (c < 0x80 && std::strchr("<>:\"|?*", static_cast<char>(c)) != nullptr) continue;
    kept.push_back(c);
  }
  std::size_t start = 0, end = kept.size();
  while (start < end && (kept[start] == U'.' || kept[start] == U' ')) ++start;
  while (end > start && (kept[end - 1] == U'.' || kept[end - 1] == U' ')) --end;
  std::u32string trimmed = kept.substr(start, end - start);
  if (trimmed.empty()) return "dropped";
  if (trimmed.size() > kSafeNameMax) trimmed.resize(kSafeNameMax);
  return utf8_encode(trimmed);
}

void cleanup_stale(std::chrono::system_clock::time_point now, std::chrono::seconds max_age) {
  const fs::path dir = dropped_dir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code mec;
    const auto mtime = fs::last_write_time(it->path(), mec);
    if (mec) continue;
    const auto modified = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(mtime));
    if (now - modified <= max_age) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
  }
}

std::string UploadStore::begin(std::string_view name, std::uint64_t expected_size) {
  if (!ensure_dir(folder_, 0700)) throw std::runtime_error("cannot create " + folder_.string());
  const std::string id = random_uuid_hex();
  // A folder per upload keeps the archive under the name the user dropped: whatever later
  // shows the archive's file name (the unplaced-files index, a hand-over) shows theirs.
  const fs::path upload_dir = folder_ / id;
  if (!ensure_dir(upload_dir, 0700))
    throw std::runtime_error("cannot create " + upload_dir.string());
  const fs::path path = upload_dir / safe_name(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const std::string error = std::strerror(errno);
    std::error_code ec;
    fs::remove(upload_dir, ec);
    throw std::runtime_error("cannot create " + path.string() + ": " + error);
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  uploads_[id] = Upload{path, expected_size, 0};
  return id;
}

UploadStore::AppendStatus UploadStore::append(const std::string& id, std::string_view bytes, std::uint64_t& received) {
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return AppendStatus::not_found;
  Upload& up = it->second;
  if (up.expected_size > 0 && up.received + bytes.size() > up.expected_size) {
    remove_upload(up.path);
    uploads_.erase(it);
    return AppendStatus::too_large;
  }
  const int fd = ::open(up.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return AppendStatus::write_failed;
  const bool ok = write_all(fd, bytes);
  ::close(fd);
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
    uploads_.erase(it);
  }
  if (up.expected_size > 0 && up.received != up.expected_size) {
    remove_upload(up.path);
    log_info("import: upload incomplete", {{"expected", std::to_string(up.expected_size)},
                                           {"received", std::to_string(up.received)}});
    return std::nullopt;
  }
  return up.path;
}

}  // namespace kivo::importer

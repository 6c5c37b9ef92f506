// The receiver's connection and token files.
#include "bridge/connection_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "bridge/bridge_util.h"
#include "core/fs_util.h"
#include "core/json.h"
#include "core/logging.h"

namespace kivo::bridge::detail {

// The temporary name carries the process id so two processes never share one, and O_NOFOLLOW makes
// the open fail if that name is a symbolic link.
bool write_private_file(const fs::path& target, const std::string& content) {
  fs::path tmp = target;
  tmp += ".";
  tmp += std::to_string(::getpid());
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  std::string_view rest = content;
  bool ok = true;
  // write() may take fewer bytes than asked, so the loop advances through the rest and retries
  // calls interrupted by a signal.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) ok = false;
  // The target is replaced only after a complete write and a clean close; any failure removes the
  // temporary and leaves the old file as it was.
  if (ok && ::rename(tmp.c_str(), target.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

std::optional<std::string> read_stored_token(const fs::path& path, const std::string& slug) {
  try {
    std::error_code ec;
    // With an error code, file_size returns the largest unsigned value on failure, which exceeds
    // the cap, so an unreadable size also counts as no token.
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > 65536) return std::nullopt;
    const auto text = read_file(path);
    if (!text) return std::nullopt;
    const Json doc = Json::parse(*text, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    const Json& tool = member(doc, "tool");
    const Json& token = member(doc, "token");
    if (!tool.is_string() || tool.get<std::string>() != slug) return std::nullopt;
    if (!token.is_string()) return std::nullopt;
    const std::string value = token.get<std::string>();
    if (value.empty()) return std::nullopt;
    // The token travels in query strings and headers: printable ASCII only.
    for (unsigned char c : value) {
      // A space, a control byte or any non-ASCII byte, such as part of a UTF-8 character, rejects
      // the whole token.
      if (c <= 0x20 || c >= 0x7F) return std::nullopt;
    }
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

void ConnectionFileWriter::start() {
  thread_ = start_thread("receiver_file", [this] { run(); });
}

void ConnectionFileWriter::request(const std::string* last_event) {
  try {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // Only the newest event is kept; requests that arrive before the writer runs overwrite it.
    last_event_ = last_event ? std::optional<std::string>(*last_event) : std::nullopt;
    ++requested_;
    cv_.notify_all();
  } catch (...) {
  }
}

void ConnectionFileWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    cv_.wait(lock, [&] { return stopped_ || requested_ != written_; });
    if (stopped_) break;
    // The generation is taken under the lock, so requests made during the write leave requested_
    // ahead of written_; after writing generation 1 with requests 2 and 3 pending, one more write
    // covers both.
    const std::uint64_t generation = requested_;
    const std::optional<std::string> last_event = last_event_;
    lock.unlock();
    write_now_(last_event);
    lock.lock();
    written_ = generation;
    cv_.notify_all();
  }
  // Requests left after a stop are counted as done without a write.
  written_ = requested_;
  cv_.notify_all();
}

void ConnectionFileWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool ConnectionFileWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // With no writer thread, nothing can be written, so only an empty history or a stop counts as
  // flushed.
  if (!thread_.joinable()) return requested_ == 0 || stopped_;
  const std::uint64_t target = requested_;
  // Only requests made before this call are awaited; later ones do not extend the wait.
  return cv_.wait_for(lock, timeout, [&] { return stopped_ || written_ >= target; });
}

}  // namespace kivo::bridge::detail

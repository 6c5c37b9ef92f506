// The receiver's connection file (how to reach it, rewritten as its queues change) and token
// file (the token kept for the next start).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kivo::bridge::detail {

namespace fs = std::filesystem;

// Writes a small file readable by the owner only; the rename makes readers see the old or the
// new content, never a mixture. Not synced: the files describe the running process only.
bool write_private_file(const fs::path& target, const std::string& content);

// The stored token when the file belongs to the tool `slug`; any problem counts as no token.
std::optional<std::string> read_stored_token(const fs::path& path, const std::string& slug);

// Connection-file rewrites are requested by request threads and done by one writer thread,
// which writes the latest state: a burst of events costs one or two writes instead of one per
// event (replacing a file by rename costs ~0.2 ms on ext4). Once stopped, nothing is written.
class ConnectionFileWriter {
 public:
  // `write_now` writes the file with the given last event; called on the writer thread only.
  using WriteNow = std::function<void(const std::optional<std::string>& last_event)>;
  explicit ConnectionFileWriter(WriteNow write_now) : write_now_(std::move(write_now)) {}

  void start();
  // Asks for a rewrite; `last_event` (may be null) is the event that caused it.
  void request(const std::string* last_event);
  // No write starts after this; one in progress finishes before it returns.
  void stop();
  // Waits until every rewrite requested so far is done (false on timeout).
  bool flush(std::chrono::milliseconds timeout);

 private:
  void run();

  WriteNow write_now_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::uint64_t requested_ = 0;
  std::uint64_t written_ = 0;
  std::optional<std::string> last_event_;
  std::thread thread_;
};

}  // namespace kivo::bridge::detail

// Archives dropped on the import page arrive in chunks and are appended to a file in the
// dropped-files folder, so a file of hundreds of megabytes never sits in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::importer {

namespace fs = std::filesystem;

// Half the receiver's request-body limit.
inline constexpr std::uint64_t kUploadChunkBytes = 8 * 1024 * 1024;
// Files left in the dropped-files folder longer than this are removed at start.
inline constexpr std::chrono::seconds kDroppedMaxAge{24 * 60 * 60};

// "KIVO_import_dropped" in $XDG_RUNTIME_DIR when that is a private folder of this user, else
// "import_dropped" in the data folder (not created here).
fs::path dropped_dir();

// A real folder (not a symlink) owned by this user that nobody else may write to.
bool folder_is_private(const fs::path& dir);

// The base name of a dropped file made safe: folder parts, the characters < > : " | ? * and
// control characters removed, leading and trailing dots and spaces stripped, at most 120
// characters; "dropped" when nothing is left.
std::string safe_name(std::string_view name);

// Removes every file or folder in the dropped-files folder older than `max_age`, never following
// a symlink (a link is removed, not what it points to); a folder that is not private to this user
// is left alone. Never throws.
void cleanup_stale(std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                   std::chrono::seconds max_age = kDroppedMaxAge);

class UploadStore {
 public:
  explicit UploadStore(fs::path folder = dropped_dir()) : folder_(std::move(folder)) {}

  // Creates the empty file "<id>/<safe name>" and remembers it; returns the id (32 hexadecimal
  // digits). Throws std::runtime_error when the file cannot be created.
  std::string begin(std::string_view name, std::uint64_t expected_size);

  enum class AppendStatus { ok, not_found, too_large, write_failed };
  // Appends to the upload's file; `received` is the total so far. A chunk that would take the
  // file past its announced size is refused and the upload dropped.
  AppendStatus append(const std::string& id, std::string_view bytes, std::uint64_t& received);

  // Forgets the upload. The path when everything announced arrived; nullopt (and the file and
  // its folder removed) when the id is unknown or the size differs.
  std::optional<fs::path> finish(const std::string& id);

  const fs::path& folder() const { return folder_; }

 private:
  struct Upload {
    fs::path path;
    std::uint64_t expected_size = 0;  // 0: unknown
    std::uint64_t received = 0;
  };

  fs::path folder_;
  std::mutex mutex_;
  std::map<std::string, Upload> uploads_;
};

}  // namespace kivo::importer

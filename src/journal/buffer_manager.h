// The crash buffer: while a conversation is captured live, every snapshot is appended to a
// journal file (JSON Lines, synced record by record) with an image vault beside it, so a crash
// or a closed window loses nothing. Journals left behind are found and restored at the next start.
// No operation throws; failures come back as false, null or empty results.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/logging.h"
#include "core/message.h"

namespace kivo::journal {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxImageBytes = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxVaultBytesPerJournal = 256ull * 1024 * 1024;

struct BufferHandle {
  fs::path path;
  std::string conversation_id;
  bool pending = false;
  std::string started_at;  // the start text of the file name
  long long seq = 0;
  std::map<std::string, std::string> hash_map;  // message id -> last written content hash
  bool closed = false;
  long long synth_index = 0;
  std::string current_title;
  std::string current_url;
  std::map<std::string, std::string> image_key_to_ref;
  std::uint64_t image_vault_bytes = 0;
};

struct BufferInfo {
  fs::path path;
  std::string platform;
  std::string conversation_id;
  std::string started_at;
  double mtime = 0;  // seconds since the epoch
  bool pending = false;
};

// Where a manager reports what went wrong: ("warning" | "info", message, context).
using BufferLogger = std::function<void(const std::string& level, const std::string& message, const LogContext&)>;
// A logger that writes through the program's log.
BufferLogger program_buffer_logger();

// Parts of a journal file name; nullopt when the name is not a journal's.
struct JournalName {
  std::string platform, conversation_id, started_at;
};
std::optional<JournalName> parse_journal_name(const std::string& file_name);

class BufferManager {
 public:
  BufferManager(std::string platform, fs::path base_dir, bool enabled = false,
                std::optional<int> auto_delete_days = std::nullopt, BufferLogger logger = nullptr);

  const fs::path& base_dir() const { return base_dir_; }
  const std::string& platform() const { return platform_; }
  bool enabled() const { return enabled_; }

  std::unique_ptr<BufferHandle> open(const std::string& conversation_id, const std::string& title,
                                     const std::string& url);
  bool update_meta(BufferHandle* handle, const std::string& title, const std::string& url);
  // `code_blocks`: list of {body, lang}; `image_blocks`: list of {alt, src, title, data_uri, img_ref}.
  bool write_message(BufferHandle* handle, const std::string& msg_id, const std::string& role,
                     const std::string& content, const Json& code_blocks = Json::array(),
                     const Json& image_blocks = Json::array(), const std::optional<std::string>& batch_id = {},
                     std::optional<long long> batch_index = {}, std::optional<long long> batch_size = {});
  // A message record of the program as one journal record.
  bool write_chat_message(BufferHandle* handle, const ChatMessage& message,
                          const std::optional<std::string>& batch_id = {}, std::optional<long long> batch_index = {},
                          std::optional<long long> batch_size = {});
  // One snapshot as one batch: every record is appended and the file synced once at the end, so a
  // crash loses at most the batch being written (recovery prefers the last complete batch anyway).
  // Returns the number of records written.
  int write_batch(BufferHandle* handle, const std::vector<ChatMessage>& messages, const std::string& batch_id);
  bool rename_to_real(BufferHandle* handle, const std::string& real_uuid);
  bool close_only(BufferHandle* handle);
  bool close_and_delete(BufferHandle* handle);
  bool purge_path(const fs::path& path);
  std::vector<BufferInfo> scan_orphans();
  std::vector<Json> restore(const fs::path& path);
  int auto_purge();

 private:
  std::optional<Json> build_record(BufferHandle& h, long long seq, const std::string& msg_id, const std::string& role,
                                   const std::string& content, const Json& code_blocks, const Json& image_blocks,
                                   const std::optional<std::string>& batch_id, std::optional<long long> batch_index,
                                   std::optional<long long> batch_size);
  bool prepare_dir();
  bool append_line(const fs::path& path, const std::string& line);
  std::string store_image(BufferHandle& handle, const std::string& data_uri);
  void log(const std::string& level, const std::string& message, const LogContext& ctx) const;

  std::string platform_;
  fs::path base_dir_;
  bool enabled_;
  std::optional<int> auto_delete_days_;
  BufferLogger logger_;
};

// Restored message records as the program's message records (metadata records left out).
std::vector<ChatMessage> restored_messages(const std::vector<Json>& records);

}  // namespace kivo::journal

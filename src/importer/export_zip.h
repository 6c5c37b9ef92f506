// The one entry into an official export archive: member listing under readable names, bounded
// reads of single members, service detection, and the small records the per-service readers share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.h"

struct zip;  // libzip's archive handle (zip_t)

namespace kivo::importer {

namespace fs = std::filesystem;

enum class ExportKind { chatgpt, claude, gemini, unknown };

// "chatgpt", "claude", "gemini", "unknown": the names used on the wire.
std::string_view export_kind_name(ExportKind kind);
// The kind for a wire name; unknown for anything else.
ExportKind export_kind_from_name(std::string_view name);

// One file member (directories are never listed).
struct ExportEntry {
  std::uint64_t index = 0;  // position in the central directory; members are read by it
  std::string raw_name;     // name bytes exactly as stored
  std::string name;         // decoded display name (UTF-8)
  std::uint64_t size = 0;   // uncompressed size as the archive declares it
  std::uint64_t compressed_size = 0;

  // The part of `name` after the last "/".
  std::string basename() const;
};

class ExportZipError : public std::runtime_error {
 public:
  enum class Code {
    not_found,               // the path does not exist
    not_a_zip,               // missing central directory, truncated, not a ZIP at all
    no_such_member,          // a raw name that is not in the archive
    member_too_large,        // declared or actual size above the cap
    suspicious_compression,  // compression ratio no real export reaches
    damaged_member,          // bad compressed data, CRC mismatch, size not as declared
  };
  ExportZipError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}
  Code code() const { return code_; }

 private:
  Code code_;
};

// Bounds that keep a hostile archive from exhausting memory. A member is refused when its
// declared size, or the bytes it actually inflates to, pass `max_member_bytes`, or when it is
// larger than `ratio_floor_bytes` and inflates more than `max_ratio` times its stored size.
// Deflate cannot pass about 1032:1, and real export members stay far below that (JSON 5-15:1,
// even a file of zeros rarely reaches the ceiling), so a higher ratio means a crafted member.
struct ZipLimits {
  std::uint64_t max_member_bytes = std::uint64_t{2} << 30;
  std::uint64_t ratio_floor_bytes = std::uint64_t{1} << 20;
  double max_ratio = 1000.0;
};

// An open archive. Only the central directory is read when opening; members are read one at a
// time on request. Not safe for use from two threads at once (libzip handles are not).
class ExportZip {
 public:
  // Throws ExportZipError (not_found, not_a_zip) when the file is missing or not a readable ZIP.
  explicit ExportZip(const fs::path& path, ZipLimits limits = {});
  ~ExportZip();
  ExportZip(ExportZip&& other) noexcept;
  ExportZip& operator=(ExportZip&& other) noexcept;
  ExportZip(const ExportZip&) = delete;
  ExportZip& operator=(const ExportZip&) = delete;

  const fs::path& path() const { return path_; }
  const ZipLimits& limits() const { return limits_; }
  const std::vector<ExportEntry>& entries() const { return entries_; }
  std::set<std::string> basenames() const;

  // The first entry with this raw name, or nullptr.
  const ExportEntry* entry_by_raw_name(std::string_view raw_name) const;

  // Entries whose basename equals `basename`, starts with `prefix` and ends with `suffix` (each
  // test only when given), in archive order.
  std::vector<const ExportEntry*> find(std::optional<std::string_view> basename = std::nullopt,
                                       std::optional<std::string_view> prefix = std::nullopt,
                                       std::optional<std::string_view> suffix = std::nullopt) const;

  // The member's bytes. `max_bytes` lowers the cap for this read (an image limit, say); a member
  // above it is refused with member_too_large. Throws ExportZipError on every failure.
  std::string read(const ExportEntry& entry, std::optional<std::uint64_t> max_bytes = std::nullopt);
  std::string read(std::string_view raw_name);
  // The member decoded from `encoding` (an iconv name) to UTF-8, invalid sequences as U+FFFD.
  std::string read_text(const ExportEntry& entry, std::string_view encoding = "UTF-8");
  std::string read_text(std::string_view raw_name, std::string_view encoding = "UTF-8");
  // At most the first `n` bytes (fewer when the member is shorter).
  std::string read_head(const ExportEntry& entry, std::size_t n) const;

  // Checks the member against the limits and returns the size a full read will produce.
  std::uint64_t checked_size(const ExportEntry& entry,
                             std::optional<std::uint64_t> max_bytes = std::nullopt) const;
  // Reads the whole member into `dest`, which holds checked_size(entry) bytes; fails when the
  // data is shorter or longer than declared.
  void read_into(const ExportEntry& entry, char* dest, std::uint64_t size);
  // Streams the member in chunks of up to 1 MiB; the same checks as `read`.
  void read_chunks(const ExportEntry& entry, const std::function<void(std::string_view)>& sink,
                   std::optional<std::uint64_t> max_bytes = std::nullopt);

  ExportKind kind() const;

 private:
  void close() noexcept;

  fs::path path_;
  ZipLimits limits_;
  ::zip* za_ = nullptr;
  std::vector<ExportEntry> entries_;
  mutable std::optional<ExportKind> kind_;
};

// The display name of a member: UTF-8 when the language-encoding flag is set or the bytes are
// valid UTF-8, else CP932 (Japanese Takeout folders), else CP437 (the ZIP default).
std::string decode_member_name(std::string_view raw, bool utf8_flag);

// The service of an open archive's members, by the first matching rule (names only).
ExportKind detect_kind_from_entries(const std::vector<ExportEntry>& entries);
// Opens and closes the archive itself; any failure gives unknown.
ExportKind detect_export_kind(const fs::path& path);

// The service whose conversation list opens with `head` (the first bytes of a conversations.json,
// possibly cut anywhere): Claude's conversations carry "chat_messages" (and "uuid", "name"),
// ChatGPT's "mapping" and "current_node" (and "title"). unknown when the bytes do not tell.
ExportKind sniff_conversations_kind(std::string_view head);
// How many opening bytes of a conversations.json the sniff reads.
inline constexpr std::size_t kSniffBytes = 64 * 1024;

// One row of the import list; no message bodies.
struct ConversationSummary {
  std::string conv_id;
  std::string title;
  std::optional<double> create_time;  // seconds since 1970 UTC
  std::optional<double> update_time;
  int message_count = 0;
  int image_count = 0;
  bool has_branches = false;
  bool is_archived = false;
  bool is_starred = false;
  std::string source_member;  // basename of the member it came from
};
Json to_json(const ConversationSummary& summary);

// Sorts newest first by update time, else creation time, else 0; equal keys keep their order.
void sort_newest_first(std::vector<ConversationSummary>& rows);

// Attached files of an archive by normalised id, in the order of their first appearance.
class AssetIndex {
 public:
  // Adds or replaces (keeping the first position) the entry for `id`.
  void put(const std::string& id, const ExportEntry& entry);
  const ExportEntry* find(std::string_view id) const;
  const std::vector<std::pair<std::string, ExportEntry>>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // Member basename -> the file's original name, where the export records one.
  std::unordered_map<std::string, std::string> original_names;

 private:
  std::vector<std::pair<std::string, ExportEntry>> items_;
  std::unordered_map<std::string, std::size_t> positions_;
};

// "file-service://file-ABC", "file-ABC.dat" and "sediment://file_ABC" all give "file_ABC".
std::string normalize_asset_id(std::string_view pointer);

struct ResolvedAsset {
  const ExportEntry* entry = nullptr;  // points into the index
  std::optional<std::string> original_name;
};
ResolvedAsset resolve_asset(const AssetIndex& index, std::string_view pointer);

// A name safe to create inside a folder: invalid file-name characters (slashes included) become
// "_", leading and trailing ".", "_" and spaces are stripped. May be empty.
std::string clean_file_name(std::string_view name);

// The subfolder of the save folder that receives every file taken out of an export.
std::string files_folder_name();

}  // namespace kivo::importer

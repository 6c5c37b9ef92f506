/*
 * Opens an official export with libzip, lists its file members under readable names, reads single
 * members within fixed limits, and tells which service made the export. The constructor reads only
 * the central directory. Every full read goes through `checked_size` and then `read_chunks`, which
 * streams through `zip_fread` and compares the bytes it actually gets with the declared size.
 * `kind()` applies the name rules of `detect_kind_from_entries`, sniffs the head of a lone
 * conversations.json when the names alone point to ChatGPT, and caches the result. The rest are
 * helpers the readers share: summary JSON, newest-first sorting, the asset index, and file-name
 * cleaning.
 */
#include "importer/export_zip.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/localization.h"
#include "core/runtime_config.h"
#include "core/text_util.h"
#include "importer/gemini_names.h"
#include "importer/text_codec.h"
#include "save/title_names.h"

namespace kivo::importer {

namespace {

// The largest read buffer `read_chunks` uses; a smaller member gets a buffer of its declared size
// plus one byte.
constexpr std::size_t kChunk = std::size_t{1} << 20;
// The folder name used when the localized name is missing or cleans to nothing.
constexpr const char* kDefaultFilesFolder = "添付ファイル";

bool has_high_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// zip_open reports failure only as an integer code; a zip_error_t built from that code supplies
// the message.
std::string zip_open_error_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// Closes the member handle on every way out of a read, thrown errors included.
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

std::string describe(const ExportEntry& entry) { return "'" + entry.name + "'"; }

}  // namespace

std::string_view export_kind_name(ExportKind kind) {
  switch (kind) {
    case ExportKind::chatgpt: return "chatgpt";
    case ExportKind::claude: return "claude";
    case ExportKind::gemini: return "gemini";
    case ExportKind::unknown: break;
  }
  return "unknown";
}

ExportKind export_kind_from_name(std::string_view name) {
  if (name == "chatgpt") return ExportKind::chatgpt;
  if (name == "claude") return ExportKind::claude;
  if (name == "gemini") return ExportKind::gemini;
  return ExportKind::unknown;
}

std::string ExportEntry::basename() const {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A strict CP932 decode is tried only when the bytes are neither flagged nor valid UTF-8; CP437 is
// the last fallback.
std::string decode_member_name(std::string_view raw, bool utf8_flag) {
  if (utf8_flag || is_valid_utf8(raw)) return sanitize_utf8(raw);
  if (auto cp932 = decode_strict(raw, "CP932")) return *cp932;
  return decode_cp437(raw);
}

ExportZip::ExportZip(const fs::path& path, ZipLimits limits) : path_(path), limits_(limits) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    throw ExportZipError(ExportZipError::Code::not_found, "export archive not found: " + path.string());
  }
  int err = 0;
  za_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za_) {
    throw ExportZipError(ExportZipError::Code::not_a_zip,
                         "not a readable ZIP archive: " + path.string() + " (" + zip_open_error_text(err) + ")");
  }
  const zip_int64_t count = zip_get_num_entries(za_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    // A member whose stat fails or has no name is skipped, so it never shows up in `entries_` and
    // cannot be read.
    if (zip_stat_index(za_, index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !st.name) continue;
    std::string raw = st.name;
    // Names ending in "/" are directory records.
    if (raw.empty() || raw.back() == '/') continue;  // directories
    ExportEntry entry;
    entry.index = index;
    // An unknown size counts as 0. Trace: `read_chunks` then uses a one-byte buffer and asks for 1
    // byte, so a member that yields any data fails with "more data than its header declares".
    entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    entry.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    bool flag = false;
    // An ASCII-only name is valid UTF-8 and takes the first branch of decode_member_name whatever
    // the flag says, so only names with a byte of 0x80 or above need the check.
    if (has_high_byte(raw)) {
      // libzip offers no accessor for the language-encoding flag; a strict-mode name equal to the
      // raw bytes means the flag is set (otherwise strict mode converts from CP437).
      const char* strict = zip_get_name(za_, index, ZIP_FL_ENC_STRICT);
      flag = strict && raw == strict;
    }
    entry.name = decode_member_name(raw, flag);
    entry.raw_name = std::move(raw);
    entries_.push_back(std::move(entry));
  }
}

ExportZip::~ExportZip() { close(); }

// The source's handle is set to null, so its destructor's close() does nothing and the archive is
// closed only once.
ExportZip::ExportZip(ExportZip&& other) noexcept
    : path_(std::move(other.path_)),
      limits_(other.limits_),
      za_(std::exchange(other.za_, nullptr)),
      entries_(std::move(other.entries_)),
      kind_(other.kind_) {}

ExportZip& ExportZip::operator=(ExportZip&& other) noexcept {
  if (this != &other) {
    // The handle this object already holds is closed first so it is not leaked when the other's
    // handle replaces it.
    close();
    path_ = std::move(other.path_);
    limits_ = other.limits_;
    za_ = std::exchange(other.za_, nullptr);
    entries_ = std::move(other.entries_);
    kind_ = other.kind_;
  }
  return *this;
}

void ExportZip::close() noexcept {
  if (za_) {
    zip_discard(za_);  // read-only: nothing to write back
    za_ = nullptr;
  }
}

std::set<std::string> ExportZip::basenames() const {
  std::set<std::string> out;
  for (const auto& e : entries_) out.insert(e.basename());
  return out;
}

// A linear scan in archive order. When raw names repeat, the later entries cannot be reached by
// name.
const ExportEntry* ExportZip::entry_by_raw_name(std::string_view raw_name) const {
  for (const auto& e : entries_) {
    if (e.raw_name == raw_name) return &e;
  }
  return nullptr;
}

std::vector<const ExportEntry*> ExportZip::find(std::optional<std::string_view> basename,
                                                std::optional<std::string_view> prefix,
                                                std::optional<std::string_view> suffix) const {
  std::vector<const ExportEntry*> out;
  for (const auto& e : entries_) {
    const std::string base = e.basename();
    if (basename && base != *basename) continue;
    if (prefix && !starts_with(base, *prefix)) continue;
    if (suffix && !ends_with(base, *suffix)) continue;
    out.push_back(&e);
  }
  return out;
}

// The cap is the smaller of the archive limit and this call's `max_bytes`. Ratio example with the
// default limits: a 2 MiB member stored in 1 KiB gives 2,097,152 > 1000 × 1024, so it is refused.
// A member of exactly 1 MiB is not above the floor and gets no ratio check. A compressed size of 0
// counts as 1.
std::uint64_t ExportZip::checked_size(const ExportEntry& entry, std::optional<std::uint64_t> max_bytes) const {
  const std::uint64_t cap = std::min(limits_.max_member_bytes, max_bytes.value_or(limits_.max_member_bytes));
  if (entry.size > cap) {
    throw ExportZipError(ExportZipError::Code::member_too_large,
                         "archive member " + describe(entry) + " is too large (" + std::to_string(entry.size) +
                             " bytes, limit " + std::to_string(cap) + ")");
  }
  if (entry.size > limits_.ratio_floor_bytes &&
      static_cast<double>(entry.size) > limits_.max_ratio * static_cast<double>(std::max<std::uint64_t>(entry.compressed_size, 1))) {
    throw ExportZipError(ExportZipError::Code::suspicious_compression,
                         "archive member " + describe(entry) + " claims an implausible compression ratio (" +
                             std::to_string(entry.size) + " bytes from " + std::to_string(entry.compressed_size) + ")");
  }
  return entry.size;
}

void ExportZip::read_chunks(const ExportEntry& entry, const std::function<void(std::string_view)>& sink,
                            std::optional<std::uint64_t> max_bytes) {
  const std::uint64_t declared = checked_size(entry, max_bytes);
  // `za_` is null after close() or after this object was moved from.
  if (!za_) throw ExportZipError(ExportZipError::Code::damaged_member, "archive is closed");
  ZipFilePtr file(zip_fopen_index(za_, entry.index, 0));
  if (!file) {
    throw ExportZipError(ExportZipError::Code::damaged_member,
                         "cannot open archive member " + describe(entry) + ": " + zip_strerror(za_));
  }
  // Example: declared 100 gives a 101-byte buffer. The first round asks for 101 bytes and gets
  // 100. The next round asks for 1 byte, gets 0 and stops, and total equals declared.
  std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, declared + 1)), '\0');
  std::uint64_t total = 0;
  for (;;) {
    // Ask for one byte more than declared in the last round, so a member that inflates beyond
    // its header is caught here instead of filling memory.
    const std::uint64_t want = std::min<std::uint64_t>(buf.size(), declared + 1 - total);
    const zip_int64_t n = zip_fread(file.get(), buf.data(), want);
    if (n < 0) {
      throw ExportZipError(ExportZipError::Code::damaged_member,
                           "archive member " + describe(entry) + " is damaged: " +
                               zip_error_strerror(zip_file_get_error(file.get())));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Checked before `sink` runs, so surplus bytes never reach the caller.
    if (total > declared) {
      throw ExportZipError(ExportZipError::Code::damaged_member,
                           "archive member " + describe(entry) + " holds more data than its header declares");
    }
    sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  // Also catches a member that ends early, which the loop alone would take as a normal end.
  if (total != declared) {
    throw ExportZipError(ExportZipError::Code::damaged_member,
                         "archive member " + describe(entry) + " is truncated (" + std::to_string(total) + " of " +
                             std::to_string(declared) + " bytes)");
  }
}

// `max_bytes` is not passed, so the archive-wide cap applies. The bounds check guards `dest` even
// if `size` is smaller than what `read_chunks` lets through.
void ExportZip::read_into(const ExportEntry& entry, char* dest, std::uint64_t size) {
  std::uint64_t at = 0;
  read_chunks(entry, [&](std::string_view chunk) {
    if (at + chunk.size() > size) {
      throw ExportZipError(ExportZipError::Code::damaged_member,
                           "archive member " + describe(entry) + " holds more data than its header declares");
    }
    std::memcpy(dest + at, chunk.data(), chunk.size());
    at += chunk.size();
  });
}

// The string is sized from `checked_size` with the same `max_bytes`, and `read_chunks` never
// passes on more than that size, so each memcpy stays inside `out`.
std::string ExportZip::read(const ExportEntry& entry, std::optional<std::uint64_t> max_bytes) {
  const std::uint64_t size = checked_size(entry, max_bytes);
  std::string out(static_cast<std::size_t>(size), '\0');
  std::uint64_t at = 0;
  read_chunks(
      entry,
      [&](std::string_view chunk) {
        std::memcpy(out.data() + at, chunk.data(), chunk.size());
        at += chunk.size();
      },
      max_bytes);
  return out;
}

std::string ExportZip::read(std::string_view raw_name) {
  const ExportEntry* e = entry_by_raw_name(raw_name);
  if (!e) {
    throw ExportZipError(ExportZipError::Code::no_such_member, "no archive member named '" + std::string(raw_name) + "'");
  }
  return read(*e);
}

// "utf-8" and "utf8" are matched in any letter case and only cleaned of invalid sequences; any
// other name goes to decode_lossy exactly as the caller spelled it.
std::string ExportZip::read_text(const ExportEntry& entry, std::string_view encoding) {
  const std::string bytes = read(entry);
  const std::string enc = to_lower_ascii(encoding);
  if (enc == "utf-8" || enc == "utf8") return sanitize_utf8(bytes);
  return decode_lossy(bytes, std::string(encoding).c_str());
}

std::string ExportZip::read_text(std::string_view raw_name, std::string_view encoding) {
  const ExportEntry* e = entry_by_raw_name(raw_name);
  if (!e) {
    throw ExportZipError(ExportZipError::Code::no_such_member, "no archive member named '" + std::string(raw_name) + "'");
  }
  return read_text(*e, encoding);
}

// No size limits apply because at most `n` bytes are ever read; reading stops early at the end of
// the member.
std::string ExportZip::read_head(const ExportEntry& entry, std::size_t n) const {
  if (!za_) throw ExportZipError(ExportZipError::Code::damaged_member, "archive is closed");
  ZipFilePtr file(zip_fopen_index(za_, entry.index, 0));
  if (!file) {
    throw ExportZipError(ExportZipError::Code::damaged_member,
                         "cannot open archive member " + describe(entry) + ": " + zip_strerror(za_));
  }
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const zip_int64_t r = zip_fread(file.get(), out.data() + got, n - got);
    if (r < 0) {
      throw ExportZipError(ExportZipError::Code::damaged_member,
                           "archive member " + describe(entry) + " is damaged: " +
                               zip_error_strerror(zip_file_get_error(file.get())));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

namespace {

// Members only Claude's export has. Its 2026 exports come as separate archives (users, projects,
// memories) beside the conversations archive, and as a manifest naming them; ChatGPT's own
// manifest is "export_manifest.json".
bool is_claude_side_member(const ExportEntry& e) {
  const std::string base = e.basename();
  if (base == "users.json" || base == "memories.json" || base == "projects.json") return true;
  if (starts_with(base, "manifest-") && ends_with(base, ".json")) return true;
  // Any JSON file inside a "projects" folder, at the top of the archive or nested deeper.
  return ends_with(base, ".json") &&
         (starts_with(e.name, "projects/") || e.name.find("/projects/") != std::string::npos);
}

}  // namespace

// The rules are tried in order and the first match wins. Examples: conversations-001.json means
// ChatGPT even when users.json is present; conversations.json with users.json means Claude;
// conversations.json alone means ChatGPT, which `kind()` may still overturn.
ExportKind detect_kind_from_entries(const std::vector<ExportEntry>& entries) {
  std::set<std::string> bases;
  for (const auto& e : entries) bases.insert(e.basename());
  for (const auto& b : bases) {
    if (starts_with(b, "conversations-") && ends_with(b, ".json")) return ExportKind::chatgpt;
  }
  for (const auto& e : entries) {
    if (starts_with(e.name, "Takeout/")) return ExportKind::gemini;
  }
  const bool has_conversations = bases.count("conversations.json") > 0;
  if (has_conversations && bases.count("users.json")) return ExportKind::claude;
  if (has_conversations) return ExportKind::chatgpt;
  for (const auto& e : entries) {
    // An HTML member whose display name contains the Japanese word shown here.
    if (ends_with(e.name, ".html") && e.name.find("アクティビティ") != std::string::npos) return ExportKind::gemini;
    // The Gemini activity out of its "Takeout/" folder: "My Activity/Gemini Apps/MyActivity.json".
    if (gemini::is_gemini_activity(e.name)) return ExportKind::gemini;
  }
  // Checked last, so these side members decide only when no conversation list or Gemini member
  // matched.
  for (const auto& e : entries) {
    if (is_claude_side_member(e)) return ExportKind::claude;
  }
  return ExportKind::unknown;
}

namespace {

// A cursor over JSON text that may end anywhere; a step that runs out of text fails.
class HeadCursor {
 public:
  // Skips a UTF-8 byte order mark so the first real character can be peeked.
  explicit HeadCursor(std::string_view text) : s_(text) {
    if (starts_with(s_, "\xEF\xBB\xBF")) s_.remove_prefix(3);
  }
  // Skips whitespace as a side effect, so `peek` and the loops that test `done` always land on a
  // token.
  bool done() { return skip_ws() >= s_.size(); }
  char peek() { return done() ? '\0' : s_[i_]; }
  void advance() { ++i_; }
  // The raw text of a string (escapes left as they are); nullopt when it is cut off.
  std::optional<std::string_view> string() {
    if (peek() != '"') return std::nullopt;
    const std::size_t start = ++i_;
    for (; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\') {
        ++i_;
      } else if (s_[i_] == '"') {
        return s_.substr(start, i_++ - start);
      }
    }
    return std::nullopt;
  }
  // Passes over one value of any type; false when it is cut off.
  bool skip_value() {
    // A scalar runs to the next ",", "}" or "]", and counts as complete only when that delimiter
    // is present, because a number cut at the end of the text might be missing digits.
    const char c = peek();
    if (c == '"') return string().has_value();
    if (c != '{' && c != '[') {
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') ++i_;
      return i_ < s_.size();
    }
    // Strings inside a nested value are skipped whole, so brackets inside them do not change
    // `depth`. Example: `["]"]` ends at the final "]".
    int depth = 0;
    while (!done()) {
      const char d = s_[i_];
      if (d == '"') {
        if (!string()) return false;
        continue;
      }
      ++i_;
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return true;
    }
    return false;
  }

 private:
  std::size_t skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
      ++i_;
    return i_;
  }
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// Accepts either an array of conversations or a bare object. Example:
// `[{"uuid":"x","name":"y","summary":"` cut inside the summary: the string read fails, the loop
// breaks, and uuid plus name give claude.
ExportKind sniff_conversations_kind(std::string_view head) {
  HeadCursor cur(head);
  if (cur.peek() == '[') cur.advance();
  if (cur.peek() != '{') return ExportKind::unknown;
  cur.advance();
  bool uuid = false, name = false, title = false;
  // The first conversation's own keys, until one decides or the bytes run out.
  while (!cur.done() && cur.peek() != '}') {
    if (cur.peek() == ',') {
      cur.advance();
      continue;
    }
    const auto key = cur.string();
    // A key that is not a string, or a key with no colon after it, ends the scan with what has
    // been seen so far.
    if (!key || cur.peek() != ':') break;
    cur.advance();
    if (*key == "chat_messages") return ExportKind::claude;
    if (*key == "mapping" || *key == "current_node") return ExportKind::chatgpt;
    uuid = uuid || *key == "uuid";
    name = name || *key == "name";
    title = title || *key == "title";
    if (!cur.skip_value()) break;
  }
  // Cut off before the messages (after a long summary, say): the naming keys still tell.
  if (title) return ExportKind::chatgpt;
  if (uuid && name) return ExportKind::claude;
  return ExportKind::unknown;
}

// The result is cached in the mutable `kind_`. The first call may read up to kSniffBytes of a
// member; later calls only read the cache.
ExportKind ExportZip::kind() const {
  if (kind_) return *kind_;
  ExportKind kind = detect_kind_from_entries(entries_);
  // A lone conversations.json is ChatGPT's by name, but Claude's 2026 conversations archive holds
  // only that member too: the first conversation in it decides.
  if (kind == ExportKind::chatgpt && find(std::nullopt, "conversations-", ".json").empty()) {
    const auto members = find("conversations.json");
    try {
      // Only the first conversations.json in archive order is sniffed.
      if (!members.empty() && sniff_conversations_kind(read_head(*members.front(), kSniffBytes)) ==
                                  ExportKind::claude) {
        kind = ExportKind::claude;
      }
    } catch (const ExportZipError&) {
      // An unreadable member is for the reader to report; the names decide.
    }
  }
  kind_ = kind;
  return kind;
}

// Any exception, including a failed open, gives unknown; the archive closes when `zip` goes out of
// scope.
ExportKind detect_export_kind(const fs::path& path) {
  try {
    ExportZip zip(path);
    return zip.kind();
  } catch (...) {
    return ExportKind::unknown;
  }
}

Json to_json(const ConversationSummary& s) {
  Json j = Json::object();
  j["conv_id"] = s.conv_id;
  j["title"] = s.title;
  // A missing time becomes JSON null rather than 0.
  j["create_time"] = s.create_time ? Json(*s.create_time) : Json(nullptr);
  j["update_time"] = s.update_time ? Json(*s.update_time) : Json(nullptr);
  j["message_count"] = s.message_count;
  j["image_count"] = s.image_count;
  j["has_branches"] = s.has_branches;
  j["is_archived"] = s.is_archived;
  j["is_starred"] = s.is_starred;
  j["source_member"] = s.source_member;
  return j;
}

void sort_newest_first(std::vector<ConversationSummary>& rows) {
  // Example: a row with no update time and creation time 5 has key 5, so it sorts before a row
  // updated at 3.
  const auto key = [](const ConversationSummary& s) { return s.update_time.value_or(s.create_time.value_or(0.0)); };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const ConversationSummary& a, const ConversationSummary& b) { return key(a) > key(b); });
}

// `positions_` maps an id to its slot in `items_`. Replacing an entry writes into the old slot, so
// `items_` keeps first-appearance order and each id appears in it once.
void AssetIndex::put(const std::string& id, const ExportEntry& entry) {
  if (auto it = positions_.find(id); it != positions_.end()) {
    items_[it->second].second = entry;
    return;
  }
  positions_.emplace(id, items_.size());
  items_.emplace_back(id, entry);
}

const ExportEntry* AssetIndex::find(std::string_view id) const {
  // The map is keyed by std::string, so the view is copied to build the lookup key.
  auto it = positions_.find(std::string(id));
  return it == positions_.end() ? nullptr : &items_[it->second].second;
}

std::string normalize_asset_id(std::string_view pointer) {
  // Shared conversations add "?shared_conversation_id=…" to a pointer: the id ends before it.
  if (const auto query = pointer.find_first_of("?#"); query != std::string_view::npos) pointer = pointer.substr(0, query);
  const auto slash = pointer.rfind('/');
  std::string_view tail = slash == std::string_view::npos ? pointer : pointer.substr(slash + 1);
  if (ends_with(tail, ".dat")) tail.remove_suffix(4);
  std::string out(tail);
  if (starts_with(out, "file-")) out.replace(0, 5, "file_");
  return out;
}

ResolvedAsset resolve_asset(const AssetIndex& index, std::string_view pointer) {
  ResolvedAsset out;
  out.entry = index.find(normalize_asset_id(pointer));
  if (out.entry) {
    // The original name is looked up by the basename of the member that matched, not by the
    // pointer text; an unresolved pointer gives no entry and no name.
    if (auto it = index.original_names.find(out.entry->basename()); it != index.original_names.end()) {
      out.original_name = it->second;
    }
  }
  return out;
}

std::string clean_file_name(std::string_view name) {
  // Bidi controls are removed before invalid characters are replaced, so they can never survive
  // into the name.
  const std::string replaced = replace_invalid_chars(save::strip_bidi_controls(name));
  std::size_t b = 0, e = replaced.size();
  const auto strip = [](char c) { return c == '.' || c == '_' || c == ' '; };
  while (b < e && strip(replaced[b])) ++b;
  while (e > b && strip(replaced[e - 1])) --e;
  std::string cleaned = replaced.substr(b, e - b);
  if (cleaned.size() <= save::kNameMaxBytes) return cleaned;
  // Too long for a file name: the stem gives way, a short extension stays.
  const std::size_t dot = cleaned.rfind('.');
  // An extension is kept only when it is 16 bytes or fewer, the dot included. Example: with ".pdf"
  // the stem is cut at a UTF-8 boundary to kNameMaxBytes − 4 bytes, its edges are trimmed, and
  // ".pdf" is added back.
  const std::string ext = dot != std::string::npos && cleaned.size() - dot <= 16 ? cleaned.substr(dot) : "";
  return save::edge_trim(save::utf8_cut_bytes(cleaned.substr(0, cleaned.size() - ext.size()),
                                              save::kNameMaxBytes - ext.size())) + ext;
}

std::string files_folder_name() {
  try {
    const std::string cleaned = clean_file_name(t("import.files_folder", std::string(kDefaultFilesFolder)));
    // A translation that cleans to nothing, or any exception during the lookup or cleaning, gives
    // the default folder name.
    return cleaned.empty() ? kDefaultFilesFolder : cleaned;
  } catch (...) {
    return kDefaultFilesFolder;
  }
}

}  // namespace kivo::importer

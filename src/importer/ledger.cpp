/*
 * Keeps the import ledger's records in memory, one Store per snapshot path, backed by a
 * pretty-printed snapshot file and a journal of one-line JSON records beside it. Every Store read
 * first calls refresh, which compares each file's device, inode, size and nanosecond mtime with
 * what it last saw and, when either differs, rebuilds the cache from the snapshot plus the
 * replayed journal, then folds the journal in. Changes wait in an ImportLedger's `pending` until
 * save_ledger appends them in one synced write, after which the cache is updated and the journal
 * may be compacted. All Store access runs under the single recursive mutex from lock_ledger; each
 * public function takes it itself.
 */
#include "importer/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "core/fs_util.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text_util.h"

namespace kivo::importer {

namespace {

// Both files sit in one directory; Store derives the journal path from the snapshot's parent, so
// they always travel together.
constexpr const char* kLedgerName = "import_index.json";
constexpr const char* kJournalName = "import_index.log";
// The journal is folded into the snapshot once it is as large as the snapshot (but not before it
// holds this much), so folding costs a constant share of each record.
constexpr std::uint64_t kCompactFloorBytes = 1u << 20;

// Function-local static, built on first use. Recursive because load_ledger holds it while calling
// ImportLedger::record and save_ledger, which lock it again.
std::recursive_mutex& ledger_mutex() {
  static std::recursive_mutex m;
  return m;
}

// Sixteen random hex digits that make the compaction temp file name unique. The generator is
// thread_local and seeded once per thread, so threads never share its state.
std::string unique_part() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) out += kHex[rng() & 15];
  return out;
}

// An unreadable file and any parse exception both give nullopt; callers cannot tell the two apart.
std::optional<Json> read_json(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  try {
    return Json::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Case-insensitive match: "Chat.HTML" counts, "chat.json" does not.
bool is_document(const fs::path& p) {
  const std::string ext = to_lower_ascii(p.extension().string());
  return ext == ".html" || ext == ".txt" || ext == ".pdf" || ext == ".md";
}

// A directory that cannot be opened is skipped; an error opening the root or advancing stops the
// walk and returns the stems gathered so far. Stems from different subfolders collapse, so
// "a/notes.md" and "b/notes.txt" both give "notes".
std::set<std::string> collect_stems(const fs::path& root) {
  std::set<std::string> stems;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && is_document(it->path())) stems.insert(it->path().stem().string());
  }
  return stems;
}

// A path entry that is not a string is dumped as JSON text (5 becomes "5"), so it simply fails the
// existence checks that follow.
std::string path_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Compact form with no newlines inside, so each record is exactly one journal line; invalid UTF-8
// is replaced instead of making dump throw.
std::string dump_line(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// What identifies a file's current content well enough to trust a cached copy of it.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// A failed stat, e.g. a missing file, gives the default stamp with exists false, so two checks of
// a missing file compare equal. The mtime is combined into nanoseconds: 12 s and 5 ns give
// 12000000005.
FileStamp stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Records by save folder key, then by ledger key. Sorted maps: the JSON object type keeps its
// keys in a vector and finds them by walking it, which made every lookup cost the whole history.
using Roots = std::map<std::string, std::map<std::string, Json>>;

// A record in the order the ledger writes its members ("base", "saved_at", "paths"), any other
// member after them.
Json ordered_record(const nlohmann::json& record) {
  // The three known members are copied first; the rest follow in the input object's own iteration
  // order, which the nlohmann::json default type keeps sorted by key.
  Json out = Json::object();
  for (const char* name : {"base", "saved_at", "paths"})
    if (const auto it = record.find(name); it != record.end()) out[name] = Json(*it);
  for (const auto& [key, value] : record.items())
    if (key != "base" && key != "saved_at" && key != "paths") out[key] = Json(value);
  return out;
}

// A missing file, text that does not parse (no exception, since exceptions are turned off), a
// non-object, or no "roots" object all give an empty result; non-object folders and records are
// skipped one by one.
Roots roots_of_snapshot(const fs::path& snapshot) {
  Roots roots;
  const auto text = read_file(snapshot);
  if (!text) return roots;
  // Parsed into the sorted JSON type: the ordered one finds each key by walking the keys read so
  // far, which for a ledger of 20,000 records is hundreds of millions of comparisons.
  const nlohmann::json file = nlohmann::json::parse(*text, nullptr, false);
  if (!file.is_object()) return roots;
  const auto it = file.find("roots");
  if (it == file.end() || !it->is_object()) return roots;
  for (const auto& [root, records] : it->items()) {
    if (!records.is_object()) continue;
    auto& into = roots[root];
    for (const auto& [key, record] : records.items())
      if (record.is_object()) into.emplace(key, ordered_record(record));
  }
  return roots;
}

// The records as a JSON object. Appended to the object's vector directly: the keys are unique
// already, and inserting by key would search the vector each time.
Json records_to_json(const std::map<std::string, Json>& records) {
  // The source map is sorted, so the output keys come out sorted too.
  Json out = Json::object();
  auto& items = static_cast<std::vector<std::pair<const std::string, Json>>&>(out.get_ref<Json::object_t&>());
  items.reserve(records.size());
  for (const auto& [key, record] : records) items.emplace_back(key, record);
  return out;
}

Json roots_to_json(const Roots& roots) {
  Json out = Json::object();
  for (const auto& [root, records] : roots) out[root] = records_to_json(records);
  return out;
}

// Applies every complete journal line to `roots`; returns the length up to the last complete
// line. A line a crash cut short can only be the last one; damaged lines are passed over.
std::uint64_t replay_journal(std::string_view text, Roots& roots) {
  // Each complete line either sets roots[root][key] or, if it fails to parse or lacks a string
  // root, string key or object record, is skipped; a later line for the same root and key
  // overwrites an earlier one. Example: "A\nB\npart" returns 4, leaving the unterminated "part"
  // unapplied; write_journal then cuts the file back to 4 before appending.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    try {
      const Json line = Json::parse(text.substr(pos, nl - pos));
      const auto root = line.find("root"), key = line.find("key"), record = line.find("record");
      if (line.is_object() && root != line.end() && root->is_string() && key != line.end() && key->is_string() &&
          record != line.end() && record->is_object()) {
        roots[root->get<std::string>()][key->get<std::string>()] = *record;
      }
    } catch (const std::exception&) {
    }
    pos = nl + 1;
  }
  return pos;
}

// FileError carries an errno that file_error_reason turns into a reason word; any other exception
// reports "io_error".
std::string reason_of(const std::exception& e) {
  const auto* fe = dynamic_cast<const FileError*>(&e);
  return fe ? file_error_reason(fe->error) : "io_error";
}

// The records of one ledger file pair, cached. Every member runs under ledger_mutex().
class Store {
 public:
  // The journal is always the fixed journal name beside the snapshot.
  explicit Store(fs::path snapshot)
      : snapshot_(std::move(snapshot)), journal_(snapshot_.parent_path() / kJournalName) {}

  // Reads (or re-reads) the files when they changed.
  void touch() { refresh(); }

  // Returns a copy; an unknown save folder gives an empty object rather than null.
  Json records(const std::string& root) {
    refresh();
    const auto r = roots_.find(root);
    return r == roots_.end() ? Json::object() : records_to_json(r->second);
  }

  // The pointer aims into roots_ and holds only until the next refresh rebuilds it, so callers
  // copy the record while still under the lock.
  const Json* find(const std::string& root, const std::string& key) {
    refresh();
    const auto r = roots_.find(root);
    if (r == roots_.end()) return nullptr;
    const auto it = r->second.find(key);
    return it == r->second.end() ? nullptr : &it->second;
  }

  // refresh comes first so journal_bytes_ matches the file on disk, since that is the offset
  // write_journal appends at. An empty batch returns true without touching disk.
  bool append(const std::string& root, const std::map<std::string, Json>& records, std::string* reason) {
    if (records.empty()) return true;
    refresh();
    std::string lines;
    for (const auto& [key, record] : records)
      lines += dump_line(Json{{"root", root}, {"key", key}, {"record", record}}) + "\n";
    // A journal created by this write needs its directory synced afterwards, or the new entry
    // could vanish in a crash even though the data was synced.
    const bool created = !journal_stamp_.exists;
    try {
      write_journal(lines);
    } catch (const std::exception& e) {
      if (reason) *reason = reason_of(e);
      log_warning("Import ledger not written", {{"path", journal_.string()}, {"reason", e.what()}});
      return false;
    }
    if (created) sync_dir(journal_.parent_path());
    // The cache changes only after the write succeeded, so a failed write leaves memory and disk
    // in agreement.
    auto& at = roots_[root];
    for (const auto& [key, record] : records) at[key] = record;
    // Example: with a 300 KB snapshot compaction waits for 1 MiB of journal; with a 5 MB snapshot
    // it waits until the journal passes 5 MB. A failed compaction is ignored here, because the
    // records are already safe in the journal.
    if (journal_bytes_ > std::max<std::uint64_t>(kCompactFloorBytes, snapshot_stamp_.size)) compact(nullptr);
    return true;
  }

  // Called from refresh after the stamps and loaded_ are already set, so the refresh at its start
  // finds nothing changed and returns without recursing again.
  bool compact(std::string* reason) {
    refresh();
    try {
      const Json doc = {{"version", 2}, {"roots", roots_to_json(roots_)}};
      // Example temp name: "import_index.<16 hex digits>.tmp", in the snapshot's directory so the
      // final rename stays on one filesystem.
      const fs::path tmp = snapshot_.parent_path() / ("import_index." + unique_part() + ".tmp");
      write_file_atomic(snapshot_, doc.dump(1, ' ', false, Json::error_handler_t::replace) + "\n", tmp);
    } catch (const std::exception& e) {
      if (reason) *reason = reason_of(e);
      log_warning("Import ledger not written", {{"path", snapshot_.string()}, {"reason", e.what()}});
      return false;
    }
    // The snapshot holds every journal line now; a crash before the removal replays them again,
    // which changes nothing.
    std::error_code ec;
    // A removal error is ignored; the following restamp then records whatever journal remains, and
    // journal_bytes_ is reset regardless.
    fs::remove(journal_, ec);
    sync_dir(journal_.parent_path());
    snapshot_stamp_ = stamp_of(snapshot_);
    journal_stamp_ = stamp_of(journal_);
    journal_bytes_ = 0;
    return true;
  }

 private:
  // Re-reads both files when either changed since this process last read or wrote them.
  void refresh() {
    // loaded_ is needed because both files missing yields two default stamps that equal the
    // initial ones; without it the first call would skip loading.
    const FileStamp snap = stamp_of(snapshot_), journal = stamp_of(journal_);
    if (loaded_ && snap == snapshot_stamp_ && journal == journal_stamp_) return;
    roots_ = roots_of_snapshot(snapshot_);
    // An unreadable journal counts as empty.
    const std::string text = journal.exists ? read_file(journal_).value_or("") : "";
    journal_bytes_ = replay_journal(text, roots_);
    snapshot_stamp_ = snap;
    journal_stamp_ = journal;
    loaded_ = true;
    // Folding happens whenever the journal holds at least one complete line; if it fails,
    // journal_bytes_ keeps the replayed length so appends continue after it.
    if (journal_bytes_ > 0) compact(nullptr);  // the snapshot is kept whole for readers of the file
  }

  // Appends at the end of the last complete line (dropping a tail a crash cut short) and syncs;
  // on failure cuts the journal back to where it was.
  void write_journal(const std::string& lines) {
    // Directory creation errors are ignored here; open then reports the real failure. The 0600
    // mode only applies when the file is created.
    std::error_code ec;
    fs::create_directories(journal_.parent_path(), ec);
    // No O_APPEND: writes go to an explicit offset, the end of the last complete line, so a torn
    // tail is overwritten rather than followed.
    const int fd = ::open(journal_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw FileError("cannot open '" + journal_.string() + "': " + std::strerror(errno), errno);
    const off_t start = static_cast<off_t>(journal_bytes_);
    // Every fail call throws, so no statement after a failed check runs; the truncate back to
    // `start` removes any partial line this write left.
    auto fail = [&](const char* what, int err) {
      if (::ftruncate(fd, start) == 0) ::fdatasync(fd);
      ::close(fd);
      throw FileError(std::string(what) + " '" + journal_.string() + "': " + std::strerror(err), err);
    };
    if (::ftruncate(fd, start) != 0) fail("cannot write", errno);
    std::size_t done = 0;
    while (done < lines.size()) {
      const ssize_t n = ::pwrite(fd, lines.data() + done, lines.size() - done, start + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot write", errno);
      // pwrite returning 0 for a nonzero length means no progress; treating it as ENOSPC stops an
      // endless loop.
      if (n == 0) fail("cannot write", ENOSPC);
      done += static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd) != 0) fail("cannot flush", errno);
    ::close(fd);
    // Restamping after our own write keeps the next refresh from re-reading a file this process
    // just wrote.
    journal_bytes_ += lines.size();
    journal_stamp_ = stamp_of(journal_);
  }

  const fs::path snapshot_, journal_;
  bool loaded_ = false;
  Roots roots_;
  FileStamp snapshot_stamp_, journal_stamp_;
  // Offset just after the last complete journal line, kept in step with the file.
  std::uint64_t journal_bytes_ = 0;
};

// One Store per snapshot path string for the life of the process; unique_ptr keeps each Store's
// address fixed as the map grows. The map has no lock of its own, and every caller holds the
// ledger lock.
Store& store_at(const fs::path& snapshot) {
  static std::map<std::string, std::unique_ptr<Store>> stores;
  auto& slot = stores[snapshot.string()];
  if (!slot) slot = std::make_unique<Store>(snapshot);
  return *slot;
}

}  // namespace

// data_dir throwing falls back to the temporary directory.
fs::path store_path() {
  try {
    return data_dir() / kLedgerName;
  } catch (const std::exception&) {
    return fs::temp_directory_path() / kLedgerName;
  }
}

fs::path journal_path() { return store_path().parent_path() / kJournalName; }

// If resolving throws, the raw text is used. Example: "C:\\Saves\\Kivo\\" becomes "c:/saves/kivo",
// so spellings that differ only in case or trailing separators share one key.
std::string root_key(const fs::path& save_root) {
  std::string text;
  try {
    text = fs::weakly_canonical(fs::absolute(save_root)).string();
  } catch (const std::exception&) {
    text = save_root.string();
  }
  text = replace_all(text, "\\", "/");
  while (!text.empty() && text.back() == '/') text.pop_back();
  return to_lower_ascii(text);
}

// Example: " ChatGPT " and " abc1 " give "chatgpt:abc1"; the id keeps its case.
std::string ledger_key(std::string_view vendor, std::string_view conv_id) {
  return to_lower_ascii(trim(vendor)) + ":" + trim(conv_id);
}

LedgerLock lock_ledger() { return LedgerLock(ledger_mutex()); }

// pending belongs to this object and is read without the lock; only the shared Store lookup is
// locked. The result is a copy.
std::optional<Json> ImportLedger::record(const std::string& key) const {
  if (auto it = pending.find(key); it != pending.end()) return it->second;
  LedgerLock lock = lock_ledger();
  const Json* found = store_at(path).find(root_key, key);
  return found ? std::optional<Json>(*found) : std::nullopt;
}

// Pending records overwrite stored ones with the same key.
Json ImportLedger::records() const {
  LedgerLock lock = lock_ledger();
  Json out = store_at(path).records(root_key);
  for (const auto& [key, record] : pending) out[key] = record;
  return out;
}

// touch runs under the lock so the cache reflects the disk before any record lookup.
ImportLedger load_ledger(const fs::path& save_root) {
  LedgerLock lock = lock_ledger();
  ImportLedger ledger;
  ledger.path = store_path();
  ledger.root_key = root_key(save_root);
  ledger.save_root = save_root;
  store_at(ledger.path).touch();  // read (or re-read) the files now, under the lock

  const fs::path legacy = save_root / kLegacyLedgerName;
  std::error_code ec;
  if (fs::is_regular_file(legacy, ec)) {
    // The legacy file is removed only when it parsed; for keys already present in the Store or
    // pending, the existing record is kept.
    if (auto old = read_json(legacy)) {
      if (old->is_object()) {
        if (auto it = old->find("entries"); it != old->end() && it->is_object()) {
          for (const auto& [key, record] : it->items()) {
            if (record.is_object() && !ledger.record(key)) ledger.pending[key] = record;  // current records win
          }
        }
      }
      fs::remove(legacy, ec);
      save_ledger(ledger);
    }
  }
  return ledger;
}

// Example: a record with paths ["/s/a.html"] counts as saved only while that file exists. A record
// with no paths, or an empty list, falls back to its "base" stem, matched against document stems
// found anywhere below the save folder.
bool ledger_has(const ImportLedger* ledger, std::string_view vendor, std::string_view conv_id) {
  if (!ledger || trim(conv_id).empty()) return false;
  const std::optional<Json> record = ledger->record(ledger_key(vendor, conv_id));
  if (!record) return false;
  if (auto paths = record->find("paths"); paths != record->end() && paths->is_array() && !paths->empty()) {
    for (const auto& p : *paths) {
      std::error_code ec;
      if (fs::exists(fs::path(path_text(p)), ec)) return true;
    }
    return false;
  }
  const auto base = record->find("base");
  if (base == record->end() || !base->is_string()) return false;
  const std::string stem = base->get<std::string>();
  if (stem.empty()) return false;
  // The walk runs once per ledger object and its result is cached, so files added later are not
  // seen through the same ledger.
  if (!ledger->present_stems) ledger->present_stems = collect_stems(ledger->save_root);
  return ledger->present_stems->count(stem) > 0;
}

std::set<std::string> ledger_formats_present(const ImportLedger* ledger, std::string_view vendor,
                                             std::string_view conv_id) {
  std::set<std::string> out;
  if (!ledger || trim(conv_id).empty()) return out;
  const std::optional<Json> record = ledger->record(ledger_key(vendor, conv_id));
  if (!record) return out;
  if (auto paths = record->find("paths"); paths != record->end() && paths->is_array()) {
    for (const auto& p : *paths) {
      const fs::path path(path_text(p));
      std::error_code ec;
      // Only existing files with an extension count; "/s/a.html" adds "html" without the dot.
      if (path.has_extension() && fs::exists(path, ec)) out.insert(path.extension().string().substr(1));
    }
  }
  return out;
}

// Example: stored paths ["a.html"] plus new ["a.html", "a.md"] give ["a.html", "a.md"]; order is
// kept and duplicates dropped, while base and saved_at are replaced. Nothing reaches disk until
// save_ledger.
void ledger_record(ImportLedger* ledger, std::string_view vendor, std::string_view conv_id, const std::string& base,
                   const std::string& saved_at, const std::vector<std::string>* paths) {
  if (!ledger || trim(conv_id).empty()) return;
  const std::string key = ledger_key(vendor, conv_id);
  std::vector<std::string> merged;
  if (const std::optional<Json> old = ledger->record(key)) {
    if (auto it = old->find("paths"); it != old->end() && it->is_array()) {
      for (const auto& p : *it) merged.push_back(path_text(p));
    }
  }
  if (paths) {
    for (const auto& p : *paths) {
      if (std::find(merged.begin(), merged.end(), p) == merged.end()) merged.push_back(p);
    }
  }
  ledger->pending[key] = Json{{"base", base}, {"saved_at", saved_at}, {"paths", merged}};
}

// pending is cleared only after append succeeds, so failed records stay for a later try; the catch
// also covers exceptions raised inside append's refresh.
bool save_ledger(ImportLedger& ledger, std::string* reason) {
  LedgerLock lock = lock_ledger();
  try {
    if (!store_at(ledger.path).append(ledger.root_key, ledger.pending, reason)) return false;
  } catch (const std::exception& e) {
    if (reason) *reason = reason_of(e);
    log_warning("Import ledger not written", {{"path", ledger.path.string()}, {"reason", e.what()}});
    return false;
  }
  ledger.pending.clear();
  return true;
}

// The lock is held from load to save, so no other thread's changes can land in between. A false
// from change skips the save and returns true, though load_ledger may already have written
// migrated legacy records.
bool update_ledger(const fs::path& save_root, const std::function<bool(ImportLedger&)>& change, std::string* reason) {
  LedgerLock lock = lock_ledger();
  ImportLedger ledger = load_ledger(save_root);
  return !change(ledger) || save_ledger(ledger, reason);
}

std::optional<std::string> record_saved_conversation(const fs::path& save_root, std::string_view vendor,
                                                     std::string_view conv_id, const std::string& base,
                                                     const std::vector<std::string>& paths) {
  // A blank id returns before any file is read.
  if (trim(conv_id).empty()) return std::nullopt;
  std::string reason;
  try {
    const bool written = update_ledger(
        save_root,
        [&](ImportLedger& ledger) {
          ledger_record(&ledger, vendor, conv_id, base, format_local_time("%Y-%m-%d %H:%M:%S"), &paths);
          return true;
        },
        &reason);
    if (written) return std::nullopt;
  } catch (const std::exception& e) {
    log_swallowed_exception("Saved conversation not recorded", {{"reason", e.what()}});
    reason.clear();
  }
  // An exception, or a failed write that gave no reason, reports "io_error".
  return reason.empty() ? std::string("io_error") : reason;
}

// Always works on the default ledger path, not a save folder's.
bool compact_ledger(std::string* reason) {
  LedgerLock lock = lock_ledger();
  return store_at(store_path()).compact(reason);
}

// Reads both files directly, bypassing the Store and the lock, so nothing is cached and nothing is
// compacted; the journal read is the one beside the given snapshot.
Json read_ledger_document(const fs::path& snapshot) {
  Roots roots = roots_of_snapshot(snapshot);
  if (auto text = read_file(snapshot.parent_path() / kJournalName)) replay_journal(*text, roots);
  return Json{{"version", 2}, {"roots", roots_to_json(roots)}};
}

}  // namespace kivo::importer

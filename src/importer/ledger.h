// The ledger of saved conversations ("import_index.json" in the data directory). It keys on the
// service's conversation id, since file names carry the time of saving, and keeps the written
// paths; a conversation counts as saved while one of its files still exists. Records are kept
// per save folder. Normal saves and import saves both record here.
//
// Storage: the snapshot "import_index.json" plus a journal "import_index.log" beside it, one JSON
// line per changed record, appended and synced; so recording costs the same however many
// conversations were saved before. The journal is folded into the snapshot when it has grown to
// the snapshot's size and when a run first reads the ledger. The records are cached in memory and
// re-read only when either file changed on disk.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kivo::importer {

namespace fs = std::filesystem;

// A save folder's view of the ledger. Changes made through it wait in `pending` until
// save_ledger writes them.
struct ImportLedger {
  fs::path path;         // the ledger file
  std::string root_key;  // of the current save folder
  fs::path save_root;
  std::map<std::string, Json> pending;  // changed records by ledger key, not yet written
  // Names without extension of the documents below the folder: walked once, and only when a
  // record from before paths were kept is asked about.
  mutable std::optional<std::set<std::string>> present_stems;

  // The record for a ledger key (pending changes first); nullopt when there is none.
  std::optional<Json> record(const std::string& key) const;
  // Every record of this save folder, pending changes applied.
  Json records() const;
};

// The name of the file earlier versions kept inside the save folder.
inline constexpr const char* kLegacyLedgerName = ".kivo_import_index.json";

// "<data dir>/import_index.json", or the same name in the temporary folder when the data
// directory cannot be resolved.
fs::path store_path();
// The journal beside it: "import_index.log".
fs::path journal_path();

// The save folder's absolute, resolved path with "/" separators, no trailing "/", lower-cased.
std::string root_key(const fs::path& save_root);
// "<vendor trimmed and lower-cased>:<conversation id trimmed>".
std::string ledger_key(std::string_view vendor, std::string_view conv_id);

// Every read-modify-write of the ledger happens under this one lock, whichever thread saves
// (normal saves on the save worker, import saves on receiver threads). It is recursive, so a
// holder may call the functions below, which take it themselves as well.
using LedgerLock = std::unique_lock<std::recursive_mutex>;
LedgerLock lock_ledger();

// The ledger for a save folder; a missing or damaged file gives no records. Takes over (and
// deletes) a legacy file in the save folder, writing the merged records at once.
ImportLedger load_ledger(const fs::path& save_root);

// Whether the conversation counts as saved in the ledger's save folder.
bool ledger_has(const ImportLedger* ledger, std::string_view vendor, std::string_view conv_id);

// The formats ("html", "md", ...) of the recorded files that still exist.
std::set<std::string> ledger_formats_present(const ImportLedger* ledger, std::string_view vendor,
                                             std::string_view conv_id);

// Adds or replaces the record in `pending`; earlier paths are kept, new ones appended once.
void ledger_record(ImportLedger* ledger, std::string_view vendor, std::string_view conv_id, const std::string& base,
                   const std::string& saved_at, const std::vector<std::string>* paths = nullptr);

// Appends the pending records to the journal in one write and syncs it, then clears them.
// Failures are logged, never raised, and leave neither a torn line nor a temporary file; false
// tells the caller the records are not on disk (they stay pending), with the reason
// ("disk_full", "permission", ...) in `reason` when given.
bool save_ledger(ImportLedger& ledger, std::string* reason = nullptr);

// Load, change, save under the lock. `change` returns false to skip the write. False (with the
// reason) when the changes could not be written.
bool update_ledger(const fs::path& save_root, const std::function<bool(ImportLedger&)>& change,
                   std::string* reason = nullptr);

// For the normal save: records the conversation with the current local time. Never throws.
// Returns the reason ("disk_full", ...) when the record could not be written, nullopt when it was
// written or there was nothing to record.
std::optional<std::string> record_saved_conversation(const fs::path& save_root, std::string_view vendor,
                                                     std::string_view conv_id, const std::string& base,
                                                     const std::vector<std::string>& paths = {});

// Folds the journal into the snapshot (written whole through a temporary file and a rename) and
// removes the journal. False with the reason when the snapshot could not be written; the journal
// then stays and nothing is lost.
bool compact_ledger(std::string* reason = nullptr);

// The whole ledger as stored, snapshot and journal together: {"version": 2, "roots": {...}}.
// Damaged files or lines count as absent.
Json read_ledger_document(const fs::path& snapshot = store_path());

}  // namespace kivo::importer

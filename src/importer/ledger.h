// The ledger of saved conversations ("import_index.json" in the data directory). It keys on the
// service's conversation id, since file names carry the time of saving, and keeps the written
// paths; a conversation counts as saved while one of its files still exists. Records are kept
// per save folder. Normal saves and import saves both record here.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kivo::importer {

namespace fs = std::filesystem;

struct ImportLedger {
  fs::path path;                       // the ledger file
  std::string root_key;                // of the current save folder
  Json entries = Json::object();       // records of the current save folder, by ledger key
  Json roots = Json::object();         // every save folder's records, written back unchanged
  std::set<std::string> present_stems;  // names without extension of the documents below the folder
};

// The name of the file earlier versions kept inside the save folder.
inline constexpr const char* kLegacyLedgerName = ".kivo_import_index.json";

// "<data dir>/import_index.json", or the same name in the temporary folder when the data
// directory cannot be resolved.
fs::path store_path();

// The save folder's absolute, resolved path with "/" separators, no trailing "/", lower-cased.
std::string root_key(const fs::path& save_root);
// "<vendor trimmed and lower-cased>:<conversation id trimmed>".
std::string ledger_key(std::string_view vendor, std::string_view conv_id);

// Every read-modify-write of the ledger file happens under this one lock, whichever thread saves
// (normal saves on the save worker, import saves on receiver threads). It is recursive, so a
// holder may call the functions below, which take it themselves as well.
using LedgerLock = std::unique_lock<std::recursive_mutex>;
LedgerLock lock_ledger();

// The ledger for a save folder; a missing or damaged file gives no records. Takes over (and
// deletes) a legacy file in the save folder, writing the merged ledger at once.
ImportLedger load_ledger(const fs::path& save_root);

// Whether the conversation counts as saved in the ledger's save folder.
bool ledger_has(const ImportLedger* ledger, std::string_view vendor, std::string_view conv_id);

// The formats ("html", "md", ...) of the recorded files that still exist.
std::set<std::string> ledger_formats_present(const ImportLedger* ledger, std::string_view vendor,
                                             std::string_view conv_id);

// Adds or replaces the record in memory; earlier paths are kept, new ones appended once.
void ledger_record(ImportLedger* ledger, std::string_view vendor, std::string_view conv_id, const std::string& base,
                   const std::string& saved_at, const std::vector<std::string>* paths = nullptr);

// Writes every record back through a temporary file and a rename. Failures are logged, never
// raised, and leave no temporary file; false tells the caller the records are not on disk, with
// the reason ("disk_full", "permission", ...) in `reason` when given.
bool save_ledger(const ImportLedger& ledger, std::string* reason = nullptr);

// Load, change, save under the lock. `change` returns false to skip the write.
void update_ledger(const fs::path& save_root, const std::function<bool(ImportLedger&)>& change);

// For the normal save: records the conversation with the current local time. Never throws.
void record_saved_conversation(const fs::path& save_root, std::string_view vendor, std::string_view conv_id,
                               const std::string& base, const std::vector<std::string>& paths = {});

}  // namespace kivo::importer

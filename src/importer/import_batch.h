// Saving a batch of imported conversations: the archive opened once (conversations spooled for
// slicing, attachments indexed), the conversations saved on a small pool of workers, everything
// they wrote made durable with one flush, then recorded in the ledger with one write. So the
// ledger never names a file a crash could take back, and a crash loses at most the batch in
// flight, which the next run redoes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "importer/conversation_spool.h"
#include "importer/export_zip.h"
#include "importer/unattended_save.h"
#include "importer/vendors.h"

namespace kivo::importer {

// The archive an import reads from, opened once per run.
struct ImportArchive {
  std::string path;
  std::uintmax_t size = 0;
  fs::file_time_type mtime;
  std::unique_ptr<ConversationSpool> spool;  // null when the reader cannot index
  AssetIndex assets;

  // Whether this is still the file at `path` (same size and time).
  bool current(const std::string& zip_path) const;
};

// Opens the archive, spools its conversations and indexes its attachments. Throws
// ExportZipError for a missing or damaged archive.
std::shared_ptr<const ImportArchive> open_import_archive(const VendorReader& reader, const std::string& zip_path);

// A conversation exactly as stored: a slice of the spool, else found through the reader.
std::optional<std::string> stored_conversation(const ImportArchive* archive, const VendorReader& reader, ExportZip& zip,
                                               const std::string& id);

// One conversation as the page sent it.
struct ImportItem {
  std::string id, title, url;
  std::optional<double> updated, created;
  const Json* messages = nullptr;  // the wire records; must outlive the call
};

struct ImportItemResult {
  ImportSaveResult result;
  chatgpt::ImageAttachResult images;
  chatgpt::FilesResult files;
  bool cancelled = false;     // not started: the run was stopped first
  bool recorded = true;       // false when the ledger could not be written
  std::string ledger_reason;  // why not
};

struct ImportBatchContext {
  save::SaveContext save_ctx;
  save::VendorSpec vendor;
  const VendorReader* reader = nullptr;  // attachments come through it; null: none
  const ImportArchive* archive = nullptr;
  fs::path save_root;
  bool force = false;
  std::size_t workers = 2;
  std::function<bool()> stop_requested;                    // checked before each conversation
  std::function<void(const ImportItem&)> starting;         // called as a worker takes one
};

// Saves the items (order kept in the results). Already saved conversations are skipped before
// anything is read for them, unless `force`.
std::vector<ImportItemResult> save_import_batch(const ImportBatchContext& ctx, const std::vector<ImportItem>& items);

// What the import page is told of one conversation.
Json import_answer(const ImportItemResult& done);

}  // namespace kivo::importer

// Saving one imported conversation while nobody watches: the second half of a normal save (tags,
// base name, rendering, writing) through the very same helpers, without any window.
#pragma once

#include <filesystem>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/message.h"
#include "importer/ledger.h"
#include "save/output_writer.h"
#include "save/save_context.h"

namespace kivo::importer {

struct ImportSaveResult {
  bool saved = false;    // at least one format was written and synced
  bool partial = false;  // saved, but some selected format was not
  bool skipped_existing = false;
  std::string base;                // the file base name, or the cleaned title when nothing was saved
  std::vector<std::string> paths;  // files written by this save (only these are recorded)
  std::vector<save::FormatFailure> failed;
  bool pdf_unavailable = false;
};

struct ImportSaveOptions {
  // The conversation's creation time (seconds since 1970): the date and time parts of the file
  // name show it unless IMPORT_NAMES_USE_CONVERSATION_TIME is off. Absent: the time of saving.
  std::optional<double> created;
  // Leave the documents unsynced and unrecorded: the caller makes a whole batch durable
  // (save::make_durable), then records what is on disk.
  bool defer_sync = false;
};

// Saves with the current settings and records the written files in `ledger` (which the caller
// loaded and writes back). Without `force`, a conversation the ledger has a file of for every
// selected format is skipped; one that misses some formats gets only those written.
// `timestamp` is the export's update time (seconds since 1970), shown in the document.
ImportSaveResult save_imported_conversation(const save::SaveContext& save_ctx, const save::VendorSpec& vendor,
                                            std::vector<ChatMessage> messages, const std::string& raw_title,
                                            const std::string& source_url, const std::string& conv_id = "",
                                            std::optional<double> timestamp = std::nullopt,
                                            ImportLedger* ledger = nullptr, bool force = false,
                                            const ImportSaveOptions& options = {});

// Whether the ledger already holds the conversation in every selected format, so an import
// without `force` skips it; `missing` receives the formats still to write otherwise.
bool import_already_saved(const ImportLedger* ledger, const save::VendorSpec& vendor, const std::string& conv_id,
                          std::optional<std::set<std::string>>* missing = nullptr);
// The same against the given formats (for a whole list: the settings are read once).
bool import_already_saved(const ImportLedger* ledger, const std::string& vendor_name, const std::string& conv_id,
                          const std::set<std::string>& formats,
                          std::optional<std::set<std::string>>* missing = nullptr);

// A time from an export (seconds since 1970) when it is usable: finite, after 1970, before 3000.
std::optional<std::time_t> usable_export_time(std::optional<double> seconds);

// The files a save would create for `base`, before any " (n)" numbering: one per selected format
// in sorted order; a format whose folder cannot be worked out is left out.
std::vector<fs::path> planned_output_paths(const std::string& base, const save::SaveContext& save_ctx,
                                           const save::VendorSpec& vendor,
                                           const std::optional<std::string>& project);

// The export's update time in local time ("%Y-%m-%d %H:%M:%S"); now when absent, 0 or unusable.
std::string import_display_timestamp(std::optional<double> timestamp);

}  // namespace kivo::importer

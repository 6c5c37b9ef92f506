// Recovery of conversations whose live capture never ended in a save: at start-up (when
// auto-recovery is on) and on demand from the settings.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/logging.h"
#include "core/message.h"
#include "journal/buffer_manager.h"
#include "save/save_context.h"

namespace kivo::journal {

struct RecoveryDecision {
  std::vector<fs::path> save, discard, later;
};

struct RecoveryCounts {
  int saved = 0, discarded = 0, deferred = 0, purged = 0;
};

// One row of the recovery dialog.
struct RecoveryRow {
  fs::path path;
  std::string title;
  std::string excerpt;  // empty: no preview
  std::string detail;   // start, last update and message count
  int message_count = 0;
};

using RecoverySaveFn = std::function<bool(const std::string& conv_id, const std::string& title, const std::string& url,
                                          const std::vector<ChatMessage>& messages)>;
using RecoveryLogFn = std::function<void(const std::string& message, const LogContext& context)>;
// The dialog: shows the rows and returns the user's decision.
using RecoveryDialogFn = std::function<RecoveryDecision(const std::vector<RecoveryRow>& rows)>;
// An information box (title, text).
using InfoBoxFn = std::function<void(const std::string& title, const std::string& text)>;

// "<app data>/ChatGPT_KIVO/buffer".
fs::path crash_buffer_dir();

std::vector<RecoveryRow> recovery_rows(BufferManager& manager);

// `platform` is the edition's name ("ChatGPT"); journals carry it lower-cased.
RecoveryCounts run_startup_recovery(const std::string& platform, const RecoveryDialogFn& dialog,
                                    const RecoverySaveFn& save_fn, const RecoveryLogFn& log_fn);
RecoveryCounts run_recovery_now(const std::string& platform, const RecoveryDialogFn& dialog, const InfoBoxFn& info_box,
                                const RecoverySaveFn& save_fn, const RecoveryLogFn& log_fn);
void process_recovery_decision(BufferManager& manager, const RecoveryDecision& decision,
                               const RecoverySaveFn& save_fn, const RecoveryLogFn& log_fn, RecoveryCounts& counts);

struct RecoveryRenderers {
  save::TextRenderer render_html, render_markdown, render_text;
  save::PdfRenderer render_pdf;  // empty when PDF output is unavailable
  std::function<bool(const std::string& url)> is_temporary_chat_url;
};

// Saves a recovered conversation into the formats of the settings with the recovery's own file
// names ("<title>_<time stamp>.<format>").
RecoverySaveFn make_recovery_save_fn(const fs::path& default_save_directory, RecoveryRenderers renderers,
                                     RecoveryLogFn log_fn);
// Logs a warning with the given context; never fails.
RecoveryLogFn make_recovery_log_fn();

}  // namespace kivo::journal

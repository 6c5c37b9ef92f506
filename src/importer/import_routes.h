// The import feature's routes under "/import" on the local receiver: the page, the parser script
// and the JSON API the page drives (listing, raw conversations, the unattended save, chunked
// uploads, the file picker, settings, hand-over). Window work is queued for the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/local_receiver.h"
#include "importer/export_zip.h"
#include "importer/launcher.h"
#include "save/save_context.h"

namespace kivo::importer {

struct ImportContext {
  save::SaveContext save_ctx;     // current_save_dir, renderers and the title/tag hooks
  save::VendorSpec vendor_spec;   // vendor_name "chatgpt" names the ledger records
  ExportKind expected_kind = ExportKind::chatgpt;

  // Window hooks. The routes never call them on a request thread: they run on the main thread
  // from run_pending_main_thread_calls(). Empty means the feature is unavailable.
  std::function<std::string()> pick_zip;  // the chosen archive, "" when cancelled
  std::function<void()> open_settings;

  // The main loop's "tab_closed" flag: the idle exit reads it and sets it.
  std::function<bool()> stop_requested;
  std::function<void()> request_stop;

  // conversation_parse.js; when empty, "<tool>_extension/" beside the program (or in "_internal").
  std::optional<fs::path> parser_file;
  // A run started only for an import closes itself once its page is gone; nullopt reads
  // KIVO_STARTED_FOR_IMPORT.
  std::optional<bool> started_for_import;
  std::chrono::duration<double> idle_limit{90.0};
  // How long a closing page may take to come back (a reload) before the run counts as over.
  std::chrono::duration<double> closed_grace{3.0};

  // Hand-over of an archive of another service; launcher::handoff when empty.
  std::function<launcher::HandoffResult(ExportKind kind, const std::string& zip_path)> handoff;
};

class ImportServer;

// Builds the routes for `token` (the receiver's). Keeps `ctx` for the lifetime of the router.
std::shared_ptr<ImportServer> make_import_server(const std::string& token, ImportContext ctx);
bridge::ExtraRouter router_of(const std::shared_ptr<ImportServer>& server);

// Registers the routes on the receiver, removes stale dropped archives and makes this server the
// one the idle exit watches. Returns false (after logging) when that fails; the program then runs
// on without the import page.
bool install_import_routes(bridge::LocalReceiver& receiver, ImportContext ctx);

// The main loop's idle hook, called on every pass (and by open dialogs): runs up to four queued
// main-thread calls, then checks the idle exit of a run started for an import.
void run_pending_main_thread_calls();

// "<tool without _KIVO, lower-cased>_extension/conversation_parse.js" beside the program, then in
// its "_internal" folder; nullopt when neither exists.
std::optional<fs::path> default_parser_file();

}  // namespace kivo::importer

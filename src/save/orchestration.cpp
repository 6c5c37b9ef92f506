/*
 * Runs one save from snapshot to report. save_once_impl gets a snapshot through
 * acquire_save_prompt_loop_impl and turns its title, address and debug flags into a TitleInputs
 * and then a SaveRequest, letting the title and tag resolvers ask the user along the way. It has
 * render_save_outputs_impl write the formats, notes the conversation in the ledger, and leaves the
 * last word to report_save_outcome. Acquisition and rendering may run on a worker behind a waiting
 * window. Dialogs the acquisition asks for meanwhile are held in a DialogRecorder and shown
 * afterwards only if acquisition failed.
 */
#include "save/orchestration.h"

#include <mutex>
#include <regex>

#include "bridge/bridge_util.h"
#include "bridge/bridge_state.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/runtime_config.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "save/output_writer.h"
#include "save/setting_lookup.h"
#include "save/title_names.h"
#include "save/title_tags.h"

namespace kivo::save {

namespace {

// Remembers the first dialog call a worker wanted to make, to replay it on the main thread.
class DialogRecorder {
 public:
  // Only the first call is kept and later ones are dropped, so a worker that meets several
  // problems leads to one window: the earliest.
  void record(std::function<void()> call) {
    std::lock_guard lock(mutex_);
    if (!call_) call_ = std::move(call);
  }
  // The call is taken out under the lock but run after the lock is released, so a blocking dialog
  // does not hold the mutex. The slot is emptied, so a second replay does nothing, and anything
  // the dialog throws is swallowed.
  void replay() {
    std::function<void()> call;
    {
      std::lock_guard lock(mutex_);
      call = std::move(call_);
      call_ = nullptr;
    }
    if (!call) return;
    try {
      call();
    } catch (...) {
    }
  }

 private:
  std::mutex mutex_;
  std::function<void()> call_;
};

// Without run_with_saving_dialog the work runs inline on the calling thread. With it, the context
// decides where the work runs and shows the waiting window named by the two localization keys.
void run_on_worker(const SaveContext& ctx, const std::function<void()>& work, const std::string& title_key,
                   const std::string& body_key) {
  if (ctx.run_with_saving_dialog) {
    ctx.run_with_saving_dialog(work, title_key, body_key);
  } else {
    work();
  }
}

// False when the snapshot has no debug object or the object lacks the key; otherwise the key's
// value is judged by json_truthiness.
bool truthy_debug(const bridge::SnapshotPayload& snap, const char* key) {
  if (!snap.debug || !snap.debug->is_object() || !snap.debug->contains(key)) return false;
  return json_truthiness((*snap.debug)[key]);
}

// What the log says of a snapshot: how many messages, and where the extension read them (the
// service's data call or the page) with the reason the data call gave when it fell back.
LogContext snapshot_log_context(const bridge::SnapshotPayload& snap) {
  LogContext context{{"message_count", std::to_string(snap.messages.size())}};
  if (!snap.debug || !snap.debug->is_object()) return context;
  const Json& debug = *snap.debug;
  if (debug.contains("parser") && debug["parser"].is_string())
    context.emplace_back("parser", debug["parser"].get<std::string>());
  // The parser and apiError entries are added only when they are strings, and the error is cut by
  // utf8_truncate to 300 so a long server message cannot swamp the log line.
  if (debug.contains("apiError") && debug["apiError"].is_string())
    context.emplace_back("api_error", utf8_truncate(debug["apiError"].get<std::string>(), 300));
  return context;
}

}  // namespace

std::string extract_conv_id_from_url(const std::string& url, const VendorSpec& vendor) {
  // An empty address, an empty pattern, a pattern std::regex rejects, or a match without a first
  // capture group all give "". The pattern is compiled anew on each call. For a pattern
  // "/c/([a-z0-9]+)" and an address ending in "/c/ab12", the result is "ab12".
  if (url.empty() || vendor.conv_id_regex.empty()) return "";
  try {
    const std::regex re(vendor.conv_id_regex);
    std::smatch m;
    if (std::regex_search(url, m, re) && m.size() > 1) return m[1];
  } catch (...) {
  }
  return "";
}

std::unique_ptr<journal::BufferManager> build_crash_buffer_manager(const VendorSpec& vendor) {
  const Json s = settings_snapshot();
  // Enabled only when the setting is the JSON value true; a string such as "true" leaves it off.
  const bool enabled = s.value("CRASH_BUFFER_ENABLED", Json(false)) == true;
  std::optional<int> days;
  const Json d = s.value("CRASH_BUFFER_AUTO_DELETE_DAYS", Json());
  // Auto-deletion needs a positive integer, capped at 1,000,000 days so the cast to int cannot
  // overflow. Zero, negatives, fractions and strings leave days empty.
  if ((d.is_number_integer() || d.is_number_unsigned()) && d.get<long long>() > 0)
    days = static_cast<int>(std::min<long long>(d.get<long long>(), 1000000));
  // The buffer goes under the local application data root, else the home folder, else the system
  // temporary folder, each inside the vendor's subfolder.
  const fs::path base = local_app_data_root().value_or(home_dir().value_or(fs::temp_directory_path()));
  return std::make_unique<journal::BufferManager>(vendor.crash_buffer_name, base / vendor.crash_buffer_subdir, enabled,
                                                  days, journal::program_buffer_logger());
}

std::string display_time_of(const std::optional<std::string>& ts) {
  // With no timestamp, the current local time is used. A value without 'T' is not read as ISO 8601
  // and is shown unchanged, as is one that parse_iso_datetime cannot read.
  if (!ts || ts->empty()) return format_local_time("%Y-%m-%d %H:%M:%S");
  if (ts->find('T') == std::string::npos) return *ts;
  if (auto parsed = bridge::parse_iso_datetime(*ts)) return bridge::format_display_time(*parsed);
  return *ts;
}

bool save_once_impl(const BridgeContext& bridge_ctx, const SaveContext& save_ctx, const VendorSpec& vendor,
                    const std::string& forced_mode, const std::optional<Json>& precaptured_snapshot) {
  bridge::BridgeSaveSession session;
  bool acquired = false;
  // The scroll_snap and realtime modes acquire on the calling thread with the caller's own dialog
  // callbacks, so those dialogs appear at once.
  if (forced_mode == "scroll_snap" || forced_mode == "realtime") {
    acquired = acquire_save_prompt_loop_impl(session, bridge_ctx, forced_mode, precaptured_snapshot);
  } else {
    // On the worker: dialogs are recorded and the first one is shown once the worker is done.
    DialogRecorder recorder;
    // This copy's dialog callbacks only record. Each wrapper holds the original callback by value
    // and the recorder by reference, which stays valid because the recorder outlives
    // run_on_worker. Callbacks that were empty stay empty.
    BridgeContext worker_ctx = bridge_ctx;
    if (bridge_ctx.show_tk_messagebox) {
      worker_ctx.show_tk_messagebox = [&recorder, f = bridge_ctx.show_tk_messagebox](
                                          const std::string& kind, const std::string& title, const std::string& msg) {
        recorder.record([f, kind, title, msg] { f(kind, title, msg); });
      };
    }
    if (bridge_ctx.show_bridge_extension_disabled_dialog) {
      worker_ctx.show_bridge_extension_disabled_dialog = [&recorder, f = bridge_ctx.show_bridge_extension_disabled_dialog] {
        recorder.record(f);
      };
    }
    if (bridge_ctx.show_extension_setup_guide_if_needed) {
      worker_ctx.show_extension_setup_guide_if_needed = [&recorder, f = bridge_ctx.show_extension_setup_guide_if_needed] {
        recorder.record(f);
      };
    }
    // An exception from acquisition counts as a failed acquisition; it is logged as a warning
    // rather than passed on.
    try {
      run_on_worker(save_ctx,
                    [&] { acquired = acquire_save_prompt_loop_impl(session, worker_ctx, forced_mode, precaptured_snapshot); },
                    "save_pending.title", "save_pending.body");
    } catch (...) {
      log_exception("Snapshot acquisition failed", "warning");
      acquired = false;
    }
    // The recorded dialog is shown only after a failure; when acquisition succeeded it is dropped
    // along with the recorder.
    if (!acquired) recorder.replay();
  }
  if (!acquired || !session.snapshot_payload) return false;
  const bridge::SnapshotPayload& snap = *session.snapshot_payload;
  log_info("Using bridge snapshot for save", snapshot_log_context(snap));

  const std::string url = snap.url;
  // A title that is blank after trimming becomes the vendor default before sanitize_title sees it.
  const std::string raw_title = trim(snap.title).empty() ? vendor.default_title : snap.title;
  // A chat is temporary when the debug data flags it or when the context's address test says so.
  const bool temporary = truthy_debug(snap, "isTemporaryChat") ||
                         (save_ctx.is_temporary_chat_url && save_ctx.is_temporary_chat_url(url));
  const std::string lower_url = to_lower_ascii(url);
  // Group and code chats are recognized by "/gg/" and "/code/" anywhere in the lowercased address.
  const bool group = lower_url.find("/gg/") != std::string::npos;
  const bool code = lower_url.find("/code/") != std::string::npos;

  std::string title = sanitize_title(raw_title, vendor.default_title);
  // A temporary chat with a generic title takes the first line of the first user message instead,
  // with invalid file-name characters replaced. If no message qualifies, the sanitized title
  // stays.
  if (temporary && is_generic_chat_title(title, vendor)) {
    if (auto first = choose_title_from_messages(snap.messages, true)) title = *first;
  }

  TitleInputs in;
  in.raw_title = raw_title;
  in.title = title;
  in.snapshot_project = snap.project;
  in.message_count = static_cast<long long>(snap.messages.size());
  // Image counts are optional: if counting throws, the fields keep their defaults and the save
  // goes on.
  try {
    const auto [captured, total] = bridge::count_snapshot_images(snap.messages);
    in.image_captured = captured;
    in.image_total = total;
  } catch (...) {
  }
  const auto resolution = resolve_title_with_confirm(in, save_ctx);
  // No resolution means the user cancelled at the title step.
  if (!resolution) return false;
  const auto body_tags = resolve_body_tags(save_ctx);

  // An empty conversation is refused with an information window; this check runs after the title
  // prompt.
  if (snap.messages.empty()) {
    if (save_ctx.show_tk_messagebox) save_ctx.show_tk_messagebox("showinfo", t("ok.title"), t("no_messages_found.body"));
    return false;
  }
  const CleanTitle clean = compute_confirm_clean_title(resolution->title, body_tags, resolution->title_confirm_used_full);
  const std::string display_ts = display_time_of(snap.timestamp);
  auto [project, base] = resolve_project_and_basename(in, *resolution, save_ctx);
  auto [final_base, doc_title] = apply_tags_to_basename(base, *resolution, body_tags, clean);

  SaveRequest request;
  request.render_title = doc_title;
  request.url = url;
  request.ts = display_ts;
  request.messages = snap.messages;
  request.tags_for_body = body_tags;
  request.base = final_base;
  request.chat = ChatPlacement{temporary, project, group, code};

  SaveOutcome outcome;
  // When PDF is selected but unsupported, render_save_outputs_impl calls
  // show_pdf_dependency_warning, so rendering stays on this thread instead of moving to the
  // worker.
  const bool pdf_needs_main_thread = current_output_set().count("pdf") && !save_ctx.have_pdf;
  if (pdf_needs_main_thread) {
    outcome = render_save_outputs_impl(save_ctx, request, vendor);
  } else {
    run_on_worker(save_ctx, [&] { outcome = render_save_outputs_impl(save_ctx, request, vendor); }, "saving.title",
                  "saving.body");
  }
  const std::vector<fs::path>& written = outcome.written;

  std::optional<RecordFailure> unrecorded;
  // A save is recorded only when at least one file was written, the chat is not temporary, the
  // address yields an id and the context offers a ledger.
  if (!written.empty() && !temporary) {
    const std::string conv_id = extract_conv_id_from_url(url, vendor);
    if (!conv_id.empty() && save_ctx.record_saved_conversation) {
      try {
        const fs::path root = save_ctx.current_save_dir ? save_ctx.current_save_dir() : SAVE_DIRECTORY();
        // The callback returns the failure, if any, that report_save_outcome then tells the user
        // about.
        unrecorded = save_ctx.record_saved_conversation(root, vendor.vendor_name, conv_id, final_base, written);
      } catch (const std::exception& e) {
        log_swallowed_exception_once("save.ledger", "Saved conversation not recorded", {{"reason", e.what()}});
        // A thrown error becomes an io_error failure with an empty folder and is logged through
        // log_swallowed_exception_once under "save.ledger".
        unrecorded = RecordFailure{"io_error", {}};
      }
    }
  }
  return report_save_outcome(outcome, save_ctx, unrecorded);
}

namespace {

// What the user is told when the ledger could not note a save: where, why, and what it means.
std::string unrecorded_note(const RecordFailure& failure) {
  // The reason is looked up as "save.reason.<reason>", with the bare reason code passed as t's
  // second argument.
  return fill_placeholders(t("save.unrecorded.note"), {{"folder", failure.folder.string()},
                                                       {"reason", t("save.reason." + failure.reason, failure.reason)}});
}

}  // namespace

bool report_save_outcome(const SaveOutcome& outcome, const SaveContext& save_ctx,
                         const std::optional<RecordFailure>& unrecorded) {
  // A missing PDF renderer has its own window already; anything else the user must hear about.
  std::vector<FormatFailure> to_tell;
  // Failures for missing PDF support are left out of what the user is told, because
  // show_pdf_dependency_warning has already run; the log lines below still list every failure.
  for (const auto& f : outcome.failed)
    if (f.reason != "pdf_unavailable") to_tell.push_back(f);
  if (!outcome.any_written()) {
    log_error("Save failed: no file was written", false, {{"failures", describe_failures(outcome.failed)}});
    // The error window appears only when some other failure remains. A save whose only format was
    // an unsupported PDF therefore shows no second window.
    if (!to_tell.empty() && save_ctx.show_tk_messagebox) {
      save_ctx.show_tk_messagebox(
          "showerror", t("save.failed.title"),
          fill_placeholders(t("save.failed.body"),
                            {{"reasons", describe_failures(to_tell)}}));
    }
    return false;
  }
  std::string saved;
  // The written paths, one per line, fill the windows below.
  for (const auto& p : outcome.written) saved += (saved.empty() ? "" : "\n") + p.string();
  if (unrecorded) {
    log_warning("Saved conversation not recorded",
                {{"reason", unrecorded->reason}, {"folder", unrecorded->folder.string()}});
  }
  // When some formats failed for reasons the user must hear, one warning names what was saved and
  // what failed. The ledger note is appended to that warning rather than shown in a window of its
  // own.
  if (!to_tell.empty()) {
    log_warning("Save incomplete", {{"failures", describe_failures(outcome.failed)}});
    if (save_ctx.show_tk_messagebox) {
      std::string body =
          fill_placeholders(t("save.partial.body"), {{"saved", saved}, {"reasons", describe_failures(to_tell)}});
      if (unrecorded) body += "\n\n" + unrecorded_note(*unrecorded);
      save_ctx.show_tk_messagebox("showwarning", t("save.partial.title"), body);
    }
    return false;
  }
  // Every file was written but the ledger could not note the save: the user gets a warning and the
  // result is still false.
  if (unrecorded) {
    if (save_ctx.show_tk_messagebox) {
      save_ctx.show_tk_messagebox(
          "showwarning", t("save.unrecorded.title"),
          fill_placeholders(t("save.unrecorded.body"), {{"saved", saved}, {"note", unrecorded_note(*unrecorded)}}));
    }
    return false;
  }
  // Reached when every requested format was written, or the only failure was missing PDF support,
  // and no ledger failure was passed in.
  return true;
}

}  // namespace kivo::save

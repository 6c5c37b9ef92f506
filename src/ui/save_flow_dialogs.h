// The small windows of the save flow: the progress window that appears only for slow steps, the
// wait for a snapshot announced by the widget, the realtime and scroll-snapshot capture windows,
// the "saved" notice, the two continue-or-finish questions and the PDF-support question.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"
#include "ui/dialog_foundation.h"

namespace kivo::ui {

// The save flow's windows share one remembered position.
inline constexpr const char* kSaveFlowKey = "save_progress_popup";

// ---- Progress window -------------------------------------------------------------------------

struct SavingDialogOptions {
  int delay_ms = 250;     // no window for work that ends sooner
  int min_show_ms = 500;  // once shown, at least this long
  std::string title_key = "saving.title";
  std::string body_key = "saving.body";
};

// Runs `work` on the thread "kivo-save" while the main thread waits; shows an indeterminate
// progress window when the work takes longer than `delay_ms` and closes it when the work ends
// (not before `min_show_ms`). Rethrows what `work` threw. `work` must not touch any widget.
void run_with_saving_dialog_impl(const std::function<void()>& work, const SavingDialogOptions& options = {});

template <class Work>
auto run_with_saving_dialog(Work&& work, const SavingDialogOptions& options = {}) -> std::invoke_result_t<Work&> {
  using Result = std::invoke_result_t<Work&>;
  if constexpr (std::is_void_v<Result>) {
    run_with_saving_dialog_impl([&work] { work(); }, options);
  } else {
    std::optional<Result> result;
    run_with_saving_dialog_impl([&work, &result] { result.emplace(work()); }, options);
    return std::move(*result);
  }
}

// ---- Save pending ----------------------------------------------------------------------------

struct SavePendingResult {
  // "open", "timeout", "error", "failed" (the page could not be collected; `reason` says why) or
  // "cancelled" (the user closed the window).
  std::string status;
  Json snapshot;       // with "open": the snapshot the save-open action carried, or null
  std::string reason;  // with "error" and "failed": the error text (at most 600 characters)
};

struct SavePendingOptions {
  std::vector<Json> initial_actions;  // drained together with the pending announcement
  int timeout_ms = 300000;
  int delay_ms = 250;
  int min_show_ms = 300;
  // The snapshot a "widget_save_open" action carries; by default its payload's "snapshot" when
  // that is an object with a non-empty "messages" list, else null.
  std::function<Json(const Json& action)> extract_snapshot;
};

// Waits for the widget's "widget_save_open" after a "widget_save_pending" announcement, showing
// a waiting window only when the wait lasts longer than `delay_ms`. `drain_actions` returns the
// widget actions queued since the last call; every action other than the save-open goes to
// dispatch_widget_action_in_dialog.
SavePendingResult show_save_pending_dialog(const std::function<std::vector<Json>()>& drain_actions,
                                           const SavePendingOptions& options = {});

// The default snapshot extraction (see SavePendingOptions::extract_snapshot).
Json snapshot_of_save_open_action(const Json& action);

// ---- Realtime capture ------------------------------------------------------------------------

// Called once a second: a count, or {"count": n, "tail_role": "user"/"assistant"/...,
// "tail_text": newest message}.
using RealtimeCollectFn = std::function<Json()>;
// true: Save; false: Cancel (or a failing window); nullopt: closed with the window's close button
// (the caller keeps the crash buffer for recovery).
std::optional<bool> show_realtime_dialog(const RealtimeCollectFn& collect_count);

// The preview line for a tail message: "<role label>: <text><suffix>" (see the window).
std::string realtime_preview_text(const std::string& tail_role, const std::string& tail_text,
                                  const std::string& lang);

// ---- Scroll snapshot -------------------------------------------------------------------------

struct ScrollSnapResult {
  std::vector<Json> batches;  // each a JSON array of messages ({"role", "text", ...})
  bool ok = false;            // Save pressed
};
// `enqueue` asks the extension for the messages now in the page; `collect` returns the newest
// batch received since the last call, or nullopt.
ScrollSnapResult show_scroll_snap_dialog(const std::function<void()>& enqueue,
                                         const std::function<std::optional<Json>()>& collect);
// Distinct messages over all batches: (role, text, occurrence within its batch) counted once.
std::size_t count_distinct_messages(const std::vector<Json>& batches);

// ---- Notices and questions -------------------------------------------------------------------

// "Saved" notice that closes itself after 2 seconds, or at once when the browser goes away.
void show_save_complete_notice(const BrowserProbe& browser = {});
// "Continue saving another chat?": true for Continue; false for Finish, the close button, a
// vanished browser or a failure.
bool ask_continue_popup(const BrowserProbe& browser = {});
// The same question after a cancelled save.
bool ask_continue_after_cancel(const BrowserProbe& browser = {});

// Asks whether to set up PDF support now; on Yes runs `install_pdf_library` (true when PDF
// support is present afterwards) and confirms a success.
void show_pdf_dependency_warning(const std::function<bool()>& install_pdf_library);

}  // namespace kivo::ui

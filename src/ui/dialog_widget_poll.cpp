// While a dialog waits: the in-dialog widget poll (keep-on-top keeps working, other presses are
// answered "busy") and closing every window when the program shuts down.
#include "ui/dialog_foundation.h"

#include <QApplication>
#include <QDialog>

namespace kivo::ui {

namespace {

// One process-wide context. It stays empty until set, and setting it replaces the whole context.
std::optional<WidgetPollContext>& poll_context() {
  static std::optional<WidgetPollContext> ctx;
  return ctx;
}

}  // namespace

// ---- Widget poll -----------------------------------------------------------------------------

void set_widget_poll_context(WidgetPollContext context) { poll_context() = std::move(context); }
void clear_widget_poll_context() { poll_context().reset(); }

namespace {
// Declared ahead because schedule_poll and poll_cycle call each other.
void poll_cycle(const std::shared_ptr<WidgetPollHandle>& handle, int interval_ms);

// A missing root or a failed schedule marks the handle dead, which ends the chain. The callback
// holds only a weak pointer, so dropping the last handle stops the polling.
void schedule_poll(const std::shared_ptr<WidgetPollHandle>& handle, int interval_ms) {
  std::weak_ptr<WidgetPollHandle> weak = handle;
  handle->after_id = window_exists(handle->root)
                         ? schedule_after(handle->root, interval_ms,
                                          [weak, interval_ms] {
                                            if (auto h = weak.lock()) poll_cycle(h, interval_ms);
                                          })
                         : std::nullopt;
  if (!handle->after_id) handle->alive = false;
}

void poll_cycle(const std::shared_ptr<WidgetPollHandle>& handle, int interval_ms) {
  // The timer that fired is cleared first, so stop_dialog_widget_poll will not cancel a timer that
  // has already run.
  handle->after_id.reset();
  if (!handle->alive) return;
  if (poll_context()) {
    std::vector<Json> actions;
    try {
      if (poll_context()->drain_widget_actions) actions = poll_context()->drain_widget_actions();
    } catch (...) {
      actions.clear();  // a failing drain counts as empty
    }
    for (const Json& action : actions) {
      // Each action is guarded on its own, so one failing action does not skip the rest.
      run_guarded([&] { dispatch_widget_action_in_dialog(action); });
    }
    // Copied first: a queued call may open a window that replaces the context.
    if (auto run_calls = poll_context() ? poll_context()->run_main_thread_calls : nullptr)
      run_guarded(run_calls);
  }
  // stop_dialog_widget_poll during dispatch sets alive to false, so the loop ends here.
  if (handle->alive) schedule_poll(handle, interval_ms);
}
}  // namespace

// The caller must keep the returned handle alive; the scheduled callback holds only a weak
// reference.
std::shared_ptr<WidgetPollHandle> start_dialog_widget_poll(QWidget* window, int interval_ms) {
  auto handle = std::make_shared<WidgetPollHandle>();
  handle->root = window;
  schedule_poll(handle, interval_ms);
  return handle;
}

void stop_dialog_widget_poll(const std::shared_ptr<WidgetPollHandle>& handle) {
  if (!handle) return;
  handle->alive = false;
  if (handle->root && handle->after_id) cancel_after(*handle->after_id);
  handle->after_id.reset();
}

void dispatch_widget_action_in_dialog(const Json& action) {
  // Anything that is not an object with a string "event" leaves event empty and is answered as a
  // busy press.
  std::string event;
  if (action.is_object() && action.contains("event") && action["event"].is_string())
    event = action["event"].get<std::string>();
  if (event == "widget_toggle_topmost") {
    const auto& ctx = poll_context();
    if (!ctx || !ctx->toggle_topmost) return;
    const LogFn noop = [](const std::string&, const LogContext&) {};
    // Missing log callbacks are replaced by a no-op, so toggle_topmost can always call both.
    ctx->toggle_topmost(action, ctx->log_info ? ctx->log_info : noop, ctx->log_warning ? ctx->log_warning : noop);
    return;
  }
  // Every other press is logged, reported as busy, and answered by bringing the open dialogs to
  // the front.
  const auto& ctx = poll_context();
  if (ctx && ctx->log_info) ctx->log_info("Widget press answered busy: a window is open", {{"event", event}});
  if (ctx && ctx->report_busy) run_guarded([&] { ctx->report_busy(action); });
  try {
    lift_all_dialog_roots();
  } catch (...) {
  }
}

namespace {
bool g_shutting_down = false;
}  // namespace

bool shutting_down() { return g_shutting_down; }

void close_all_windows_for_shutdown() {
  // The flag is set before any window closes, so code run by those closes can already see
  // shutting_down().
  g_shutting_down = true;
  // live_dialog_roots returns a copy, so closing windows does not disturb this loop.
  for (QWidget* w : live_dialog_roots()) {
    if (window_exists(w)) run_guarded([w] { w->close(); });
  }
  // Message boxes and file pickers run their own loops; cancelling them lets those loops end.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) run_guarded([d] { d->reject(); });
  }
}

}  // namespace kivo::ui

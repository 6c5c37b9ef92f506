/*
 * Runs the main thread's widget loop and turns each widget button press into a handler call. Each
 * round of run_main_widget_loop runs the idle hook and drains bridge events. It stops once the
 * bridge runtime marks the tab closed. Otherwise it takes the first drained widget action and
 * hands it, with the rest, to the dispatcher built by make_widget_dispatcher. The dispatcher
 * routes by event name to the keep-on-top toggle, the save-pending dialog, a direct save, the
 * settings panel or a scroll-snap/realtime save, reaching the windows only through the copied
 * WidgetHandlerHooks. Presses that queue up while a handler runs are drained afterwards and
 * answered with a busy notice instead of being run.
 */
#include "save/widget_loop.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "bridge/bridge_state.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "save/orchestration.h"
#include "save/setting_lookup.h"

namespace kivo::save {

namespace {

// Failures while lifting the dialogs are swallowed, so the press handler still goes on to open its
// window or save.
void lift(const WidgetHandlerHooks& hooks) {
  if (!hooks.lift_all_dialog_roots) return;
  try {
    hooks.lift_all_dialog_roots();
  } catch (...) {
  }
}

// The completion notice appears only when save_once_impl reported a save; a failed or aborted save
// shows nothing here.
void notice_after_save(bool saved, const WidgetHandlerHooks& hooks) {
  if (saved && hooks.show_save_complete_notice) hooks.show_save_complete_notice();
}

}  // namespace

void report_widget_busy(bridge::LocalReceiver* receiver, const std::string& event, const std::string& reason) {
  // The counter is shared by all calls and incremented only when a receiver exists, so each sent
  // notice carries a new seq even when event and reason repeat.
  static std::atomic<long long> seq{0};
  if (!receiver) return;
  try {
    receiver->set_widget_state(
        Json{{"notice", {{"kind", "busy"}, {"event", event}, {"reason", reason}, {"seq", ++seq}}}});
  } catch (...) {
  }
}

void handle_widget_toggle_topmost(bridge::LocalReceiver* receiver, const std::function<void(bool)>& apply_topmost_to_all) {
  // Holds the flipped value; if reading or writing the setting throws, the function returns before
  // anything is applied or reported.
  bool now = true;
  try {
    const Json s = settings_snapshot();
    // With no stored or environment value the current state counts as true, so the first press
    // turns keep-on-top off.
    const bool current = settings_or_env_truthy(s, "DIALOG_TOPMOST", true);
    now = !current;
    apply_setting("DIALOG_TOPMOST", now);
  } catch (const std::exception& e) {
    log_warning("widget_toggle_topmost dispatch failed", {{"error", utf8_truncate(e.what(), 600)}});
    return;
  }
  // Applying the flag to the open windows is best effort; the widget state and log line below
  // still record the new value.
  try {
    if (apply_topmost_to_all) apply_topmost_to_all(now);
  } catch (...) {
  }
  if (receiver) receiver->set_widget_state(Json{{"dialog_topmost", now}});
  log_info("widget_toggle_topmost", {{"new", now ? "True" : "False"}});
}

WidgetDispatcher make_widget_dispatcher(const BridgeContext& bridge_ctx, const SaveContext& save_ctx,
                                        const VendorSpec& vendor, const WidgetHandlerHooks& hooks) {
  // The two contexts and the vendor are captured by reference and must outlive the returned
  // dispatcher; the hooks are captured by value.
  return [&bridge_ctx, &save_ctx, &vendor, hooks](const bridge::ReceiverEvent& action,
                                                  const std::vector<bridge::ReceiverEvent>& remaining) {
    const std::string& name = action.event;
    if (name == "widget_toggle_topmost") {
      handle_widget_toggle_topmost(bridge_ctx.runtime.receiver, hooks.apply_topmost_to_all);
      return;
    }
    if (name == "widget_save_pending") {
      lift(hooks);
      if (!hooks.show_save_pending_dialog) return;
      // The remaining actions from the same drain are passed to the dialog as its initial actions.
      const SavePendingOutcome outcome = hooks.show_save_pending_dialog(remaining);
      // Only "open" leads to a save, using the dialog's snapshot; every other status ends the
      // press with a log line, and "failed" also shows the collect-failed window.
      if (outcome.status == "open") {
        notice_after_save(save_once_impl(bridge_ctx, save_ctx, vendor, "save", outcome.snapshot), hooks);
      } else if (outcome.status == "failed") {
        log_warning("Save stopped: the page could not be collected", {{"reason", utf8_truncate(outcome.reason, 600)}});
        if (hooks.show_collect_failed) hooks.show_collect_failed(outcome.reason);
      } else if (outcome.status == "cancelled") {
        log_info("Save pending window closed by the user");
      } else if (outcome.status == "timeout") {
        log_warning("widget_save_pending dialog timeout", {{"timeout_ms", "300000"}});
      } else {
        log_warning("widget_save_pending dialog error", {{"reason", utf8_truncate(outcome.reason, 600)}});
      }
      return;
    }
    if (name == "widget_save_open") {
      lift(hooks);
      // A failure reason carried by the action stops the press before any snapshot is extracted or
      // a save starts.
      if (auto why = bridge::widget_save_open_failure(action)) {
        log_warning("Save stopped: the page could not be collected", {{"reason", utf8_truncate(*why, 600)}});
        if (hooks.show_collect_failed) hooks.show_collect_failed(*why);
        return;
      }
      notice_after_save(save_once_impl(bridge_ctx, save_ctx, vendor, "save", bridge::extract_widget_save_open_snapshot(action)),
                        hooks);
      return;
    }
    if (name == "widget_settings") {
      lift(hooks);
      try {
        if (hooks.show_settings_panel) hooks.show_settings_panel();
      } catch (const std::exception& e) {
        log_warning("widget_settings dispatch failed", {{"error", utf8_truncate(e.what(), 600)}});
      }
      return;
    }
    if (name == "widget_scroll_snap" || name == "widget_toggle_realtime") {
      lift(hooks);
      // Both presses run a save without a snapshot and differ only in the mode string passed on.
      const std::string mode = name == "widget_scroll_snap" ? "scroll_snap" : "realtime";
      notice_after_save(save_once_impl(bridge_ctx, save_ctx, vendor, mode, std::nullopt), hooks);
      return;
    }
    log_info("Unknown widget action", {{"event", name}});
  };
}

void run_main_widget_loop(const bridge::BridgeRuntimeContext& runtime, const WidgetDispatcher& dispatch,
                          const std::function<void()>& on_tick, const std::function<void()>& wait_round) {
  // Each round runs the idle hook, drains events and checks the tab, dispatches at most one
  // action, then waits; the tab-closed flag is the only way out.
  while (true) {
    if (on_tick) {
      try {
        on_tick();
      } catch (...) {
        // A failing hook never stops the loop; it is called again next round.
        log_swallowed_exception_once("loop.on_tick", "Idle hook failed");
      }
    }
    if (runtime.receiver && runtime.bridge_state) {
      try {
        runtime.bridge_state->ingest(runtime.receiver->drain_events());
        // Any tab event held by the bridge state marks the tab closed, and the check just below
        // ends the loop before another widget action runs.
        if (runtime.bridge_state->latest_tab_event() && runtime.bridge_runtime) runtime.bridge_runtime->tab_closed = true;
      } catch (...) {
        log_swallowed_exception_once("loop.drain_events", "Failed to drain bridge events");
      }
    }
    if (runtime.bridge_runtime && runtime.bridge_runtime->tab_closed) return;
    std::vector<bridge::ReceiverEvent> actions;
    try {
      if (runtime.receiver) actions = runtime.receiver->drain_widget_actions();
    } catch (...) {
      // A failed drain counts as no press this round.
      actions.clear();
    }
    if (!actions.empty()) {
      // Only the first action is dispatched; the loop never runs the others itself. Example: a
      // drain of three presses dispatches one and logs count 2.
      const bridge::ReceiverEvent first = actions.front();
      std::vector<bridge::ReceiverEvent> rest(actions.begin() + 1, actions.end());
      if (!rest.empty()) log_info("Discard duplicate widget actions in initial drain", {{"count", std::to_string(rest.size())}});
      try {
        dispatch(first, rest);
      } catch (...) {
        log_exception("Widget action failed", "error", {{"event", first.event}});
      }
      try {
        // Presses queued while the handler ran are never run late; each gets a busy notice with
        // reason handling_previous_press.
        const auto late = runtime.receiver ? runtime.receiver->drain_widget_actions() : std::vector<bridge::ReceiverEvent>{};
        if (!late.empty()) {
          log_info("Discard widget actions queued during dispatch", {{"count", std::to_string(late.size())}});
          for (const auto& a : late) report_widget_busy(runtime.receiver, a.event, "handling_previous_press");
        }
      } catch (...) {
      }
    }
    if (wait_round) {
      wait_round();
    } else {
      // Without a wait hook the round still pauses 100 ms, so widget actions are polled at most
      // about ten times a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace kivo::save

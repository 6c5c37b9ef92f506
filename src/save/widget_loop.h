// The main thread's loop over the widget's button presses: ten times a second it drains the
// receiver, ends when the extension's tab closed, and hands the first press of each drain to its
// handler. Only one press runs at a time; presses that arrive meanwhile are consumed by the open
// dialog or dropped.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/local_receiver.h"
#include "bridge/readiness.h"
#include "save/acquisition.h"
#include "save/save_context.h"

namespace kivo::save {

struct SavePendingOutcome {
  std::string status;  // "open", "timeout", "error", "failed" (page not collected) or "cancelled"
  std::optional<Json> snapshot;
  std::string reason;
};

// The windows the handlers open; empty hooks are skipped.
struct WidgetHandlerHooks {
  std::function<void()> lift_all_dialog_roots;
  std::function<SavePendingOutcome(const std::vector<bridge::ReceiverEvent>& initial_actions)> show_save_pending_dialog;
  std::function<void()> show_save_complete_notice;
  std::function<void()> show_settings_panel;
  std::function<void(bool on)> apply_topmost_to_all;
  // The page could not be collected for a save; `reason` is the extension's explanation.
  std::function<void(const std::string& reason)> show_collect_failed;
};

using WidgetDispatcher =
    std::function<void(const bridge::ReceiverEvent& action, const std::vector<bridge::ReceiverEvent>& remaining)>;

WidgetDispatcher make_widget_dispatcher(const BridgeContext& bridge_ctx, const SaveContext& save_ctx,
                                        const VendorSpec& vendor, const WidgetHandlerHooks& hooks);

// Tells the widget that a press was not taken because KIVO was busy (a window open, a save
// running): the widget state gets a "notice" {"kind":"busy","event","reason","seq"} whose
// sequence number changes with every report.
void report_widget_busy(bridge::LocalReceiver* receiver, const std::string& event, const std::string& reason);

// Flips DIALOG_TOPMOST, applies it to the open dialogs and tells the widget.
void handle_widget_toggle_topmost(bridge::LocalReceiver* receiver, const std::function<void(bool)>& apply_topmost_to_all);

// Runs until "tab_closed". `on_tick` runs first in every round (the import feature's main-thread
// calls); `wait_round` ends each round (processes window events and sleeps 0.1 s).
void run_main_widget_loop(const bridge::BridgeRuntimeContext& runtime, const WidgetDispatcher& dispatch,
                          const std::function<void()>& on_tick, const std::function<void()>& wait_round);

}  // namespace kivo::save

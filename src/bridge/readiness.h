// Whether the extension is alive and on a usable page: refreshing the bridge state from the
// receiver, runtime readiness, and the per-save readiness mark. Two flavours share the rules:
// run-wide (outside saves) and per save session (during snapshot acquisition).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge_state.h"
#include "bridge/local_receiver.h"
#include "core/logging.h"

namespace kivo::bridge {

// Flags shared by the whole run. "tab_closed" ends the main loop; it is set from the main thread,
// the save worker and the import routes' threads.
struct BridgeRuntimeFlags {
  std::atomic<bool> tab_closed{false};
};

// What the readiness checks need from the running program. The bootstrap builds one for the
// run; the save pipeline's context carries the same fields.
struct BridgeRuntimeContext {
  LocalReceiver* receiver = nullptr;          // absent when it could not start
  ExtensionBridgeState* bridge_state = nullptr;
  BridgeRuntimeFlags* bridge_runtime = nullptr;
  std::function<void(const std::string&)> persist_last_url;
  std::function<void(const std::string&)> sync_last_url_from_page;
  double max_age_seconds = 8.5;          // freshness of page status and snapshots
  double action_max_age_seconds = 2.5;   // how long a readiness mark lets a save start
  // Where "Bridge page status updated" goes; the program's info log when empty.
  std::function<void(const std::string&, const LogContext&)> log_info;
};

// One save's view of the bridge; discarded when the save ends.
struct BridgeSaveSession {
  std::shared_ptr<const SnapshotPayload> snapshot_payload;
  // received_at of the snapshot that was there when a request was sent; a snapshot with this
  // value is not new.
  std::optional<std::string> snapshot_floor_received_at;
  std::string last_logged_bridge_status_key;
  bool external_status_retry_attempted = false;
  bool bridge_ready_for_prompt = false;
  double bridge_ready_last_seen_monotonic = 0;
};

// Run-wide: drain events, keep the last-URL setting in step, and set "tab_closed" to whether a
// tab-closed notice younger than max_age_seconds exists (so an old notice resets it).
void refresh_runtime_bridge_state(const BridgeRuntimeContext& ctx);
bool bridge_extension_runtime_ready(const BridgeRuntimeContext& ctx, bool refresh_runtime = true,
                                    std::optional<double> max_age_seconds = std::nullopt);

// Per save: drain events, take a snapshot newer than the session's floor, set "tab_closed" when
// any notice exists (never reset here), follow the page status and mark readiness.
void refresh_bridge_state_impl(BridgeSaveSession& session, const BridgeRuntimeContext& ctx);
bool bridge_extension_runtime_ready_impl(BridgeSaveSession& session, const BridgeRuntimeContext& ctx,
                                         bool refresh_runtime = true,
                                         std::optional<double> max_age_seconds = std::nullopt);

void mark_bridge_ready_for_prompt_impl(BridgeSaveSession& session);
// True while the mark is at most action_max_age_seconds old and the tab is open.
bool prompt_bridge_ready_active_impl(const BridgeSaveSession& session, const BridgeRuntimeContext& ctx);

}  // namespace kivo::bridge

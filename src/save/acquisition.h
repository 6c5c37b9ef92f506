// Getting the snapshot a save needs from the extension: the one sent along with the press, one
// requested with a deadline, a live capture polled once a second (with the crash buffer), or the
// batches collected while the user scrolls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/readiness.h"
#include "core/json.h"
#include "core/message.h"
#include "journal/buffer_manager.h"

namespace kivo::save {

// (kind, title, message): "showinfo", "showwarning", "showerror".
using MessageBoxFn = std::function<void(const std::string& kind, const std::string& title, const std::string& message)>;
// The realtime window: calls `collect` on its timer; true Save, false Cancel, nullopt closed.
using RealtimeDialogFn = std::function<std::optional<bool>(const std::function<Json()>& collect)>;
// The scroll-snapshot window: (batches, Save pressed).
using ScrollSnapDialogFn = std::function<std::pair<std::vector<Json>, bool>(
    const std::function<void()>& enqueue, const std::function<std::optional<Json>()>& collect)>;

struct BridgeContext {
  bridge::BridgeRuntimeContext runtime;  // receiver, bridge state, flags, last-URL operations
  bool external_extension_mode = true;
  double realtime_bridge_request_timeout_seconds = 7.0;
  double extension_snapshot_timeout_seconds = 2.5;
  double status_wait_seconds = 6.0;
  double poll_interval_seconds = 0.15;
  MessageBoxFn show_tk_messagebox;
  std::function<void()> show_bridge_extension_disabled_dialog;
  std::function<void()> show_extension_setup_guide_if_needed;
  RealtimeDialogFn show_realtime_dialog;
  ScrollSnapDialogFn show_scroll_snap_dialog;
  std::function<bool(const std::string& url)> is_restorable_chat_url;
  // Outside external-extension mode: no local extension configured, one lies next to the program
  // and the inspected browser profile lacks it.
  std::function<bool()> bridge_extension_missing;
  // The crash-buffer manager of this save and the conversation id of an address.
  std::function<std::unique_ptr<journal::BufferManager>()> build_crash_buffer_manager;
  std::function<std::string(const std::string& url)> extract_conv_id_from_url;
  std::string default_title;
};

// Fills `session.snapshot_payload`; true when there is a snapshot to save. Refusals have been
// explained to the user where there is something to explain.
bool acquire_save_prompt_loop_impl(bridge::BridgeSaveSession& session, const BridgeContext& ctx,
                                   const std::string& forced_mode, const std::optional<Json>& precaptured_snapshot);

// Scroll-snapshot batches (bottom first) merged into one conversation from the top.
std::vector<ChatMessage> merge_scroll_snap_batches(const std::vector<std::vector<ChatMessage>>& batches);

// The realtime poll, exposed for tests: one tick of the capture window.
class RealtimeCapture {
 public:
  RealtimeCapture(const BridgeContext& ctx, bridge::BridgeSaveSession& session);
  ~RealtimeCapture();
  // Opens the first buffer and asks the extension to start capturing.
  void begin();
  Json poll();
  int running_count() const { return running_count_; }
  journal::BufferHandle* handle() const { return handle_.get(); }
  journal::BufferManager* manager() const { return manager_.get(); }
  void close_keep();
  void close_delete();

 private:
  void open_buffer(const std::string& conv_id, const std::string& title, const std::string& url);
  const BridgeContext& ctx_;
  bridge::BridgeSaveSession& session_;
  std::unique_ptr<journal::BufferManager> manager_;
  std::unique_ptr<journal::BufferHandle> handle_;
  std::string floor_;
  std::string current_id_;
  std::string last_url_;
  long long polls_ = 0;
  int running_count_ = 0;
  std::string tail_role_, tail_text_;
};

}  // namespace kivo::save

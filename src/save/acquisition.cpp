/*
 * Gets the snapshot a save writes into session.snapshot_payload, using one of four routes: a
 * snapshot pushed along with the press, one requested from the extension and awaited until a
 * deadline, a realtime capture driven by a dialog, or DOM batches gathered while the user scrolls.
 * acquire_save_prompt_loop_impl is the entry point. In external mode it first waits for a page
 * status, then hands off to the scroll-snap, realtime or per-mode path. Every path shares the
 * receiver and bridge state in ctx.runtime: commands go out through the receiver's queue, and
 * replies are found by draining receiver events into the bridge state and comparing their
 * received_at with a floor recorded before asking. RealtimeCapture keeps a crash buffer open
 * across poll ticks; begin must run before poll, and the capture ends with close_keep or
 * close_delete.
 */
#include "save/acquisition.h"

#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "bridge/bridge_util.h"
#include "bridge/message.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/text_util.h"

namespace kivo::save {

namespace {

using bridge::BridgeSaveSession;
using bridge::SnapshotPayload;

// Blocks the calling thread. The double duration keeps fractions, so the default poll interval of
// 0.15 sleeps 150 ms.
void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The body is the localised text of body_key. With no message-box callback nothing is shown, and a
// refusal is then only logged.
void info_box(const BridgeContext& ctx, const std::string& body_key) {
  if (ctx.show_tk_messagebox) ctx.show_tk_messagebox("showinfo", t("ok.title"), t(body_key));
}

void extension_disabled(const BridgeContext& ctx) {
  if (ctx.show_bridge_extension_disabled_dialog) ctx.show_bridge_extension_disabled_dialog();
}

// False when there is no bridge runtime. Otherwise it reads the tab_closed flag through load().
bool tab_closed(const BridgeContext& ctx) {
  return ctx.runtime.bridge_runtime && ctx.runtime.bridge_runtime->tab_closed.load();
}

// Moves pending receiver events into the bridge state so that latest_status, latest_snapshot and
// latest_dom_batch can see them. A missing receiver or state makes this a no-op. A failure is
// logged once and swallowed, so the polling loops that call this keep going.
void drain_into_state(const BridgeContext& ctx) {
  if (!ctx.runtime.receiver || !ctx.runtime.bridge_state) return;
  try {
    ctx.runtime.bridge_state->ingest(ctx.runtime.receiver->drain_events());
  } catch (...) {
    log_swallowed_exception_once("acquire.drain", "Failed to drain bridge events");
  }
}

// Event record for snapshots that did not come from a receiver event (pushed or scroll-snap). It
// is stamped now, so its received_at can also serve as the snapshot's received_at.
std::shared_ptr<const bridge::ReceiverEvent> synthetic_event(const std::string& name) {
  auto e = std::make_shared<bridge::ReceiverEvent>();
  e->event = name;
  e->received_at = bridge::utc_iso_seconds_now();
  e->client_ip = "127.0.0.1";
  e->path = "/";
  return e;
}

// Polls until the latest status (no older than max_age_seconds) has both a page state and a page
// URL, or until limit seconds pass. Either way it returns the last status read, which may be
// incomplete or nullopt, so callers must check its fields themselves.
std::optional<bridge::BridgeRecord> wait_for_bridge_status_impl(BridgeSaveSession& session, const BridgeContext& ctx,
                                                                 double limit) {
  const double deadline = bridge::monotonic_seconds() + limit;
  std::optional<bridge::BridgeRecord> last;
  while (true) {
    bridge::refresh_bridge_state_impl(session, ctx.runtime);
    // Reassigned on every round, so a status that ages past max_age_seconds before the deadline
    // becomes nullopt rather than being kept.
    if (ctx.runtime.bridge_state) last = ctx.runtime.bridge_state->latest_status(ctx.runtime.max_age_seconds);
    if (last && !bridge::status_page_state(&*last).empty() && !bridge::status_page_url(&*last).empty()) return last;
    if (bridge::monotonic_seconds() >= deadline) return last;
    sleep_seconds(ctx.poll_interval_seconds);
  }
}

// Sends the command, then waits up to limit seconds for a snapshot newer than the one held before
// sending. On a skipped or failed enqueue, or on a timeout, snapshot_payload is left empty, and
// callers read that as failure.
void request_extension_snapshot_impl(BridgeSaveSession& session, const BridgeContext& ctx, const std::string& command,
                                     double limit) {
  if (!ctx.runtime.receiver) {
    log_info("Snapshot request skipped", {{"reason", "receiver_unavailable"}});
    return;
  }
  // The floor is the received_at of the newest snapshot before the command goes out. The payload
  // is cleared so a snapshot from an earlier save cannot pass for this reply.
  session.snapshot_floor_received_at =
      ctx.runtime.bridge_state ? ctx.runtime.bridge_state->latest_snapshot_received_at() : std::nullopt;
  session.snapshot_payload.reset();
  try {
    ctx.runtime.receiver->enqueue_command(command, Json{{"reason", "save_once"}});
    log_info("Snapshot request enqueued", {{"command", command}, {"timeout_seconds", std::to_string(limit)}});
  } catch (const std::exception& e) {
    log_warning("Failed to enqueue snapshot request", {{"command", command}, {"error", e.what()}});
    return;
  }
  const double deadline = bridge::monotonic_seconds() + limit;
  while (bridge::monotonic_seconds() < deadline) {
    bridge::refresh_bridge_state_impl(session, ctx.runtime);
    // A payload whose received_at still equals the floor is the old snapshot, so the loop keeps
    // waiting. Any other received_at, including one appearing where the floor was nullopt, counts
    // as the answer.
    if (session.snapshot_payload && session.snapshot_payload->received_at != session.snapshot_floor_received_at) {
      log_info("Snapshot received from bridge",
               {{"command", command}, {"message_count", std::to_string(session.snapshot_payload->messages.size())}});
      return;
    }
    sleep_seconds(ctx.poll_interval_seconds);
  }
  // Cleared again because the refreshes may have left the old, floor-equal snapshot in place, and
  // callers must see nothing on a timeout.
  session.snapshot_payload.reset();
  log_info(ctx.external_extension_mode ? "Snapshot request timed out in external extension mode"
                                       : "Snapshot request timed out with no available extraction path",
           {{"command", command}});
}

// Compared with both a status's page state and a pushed snapshot's debug "pageState".
constexpr const char* kLayoutUnrecognised = "layout_unrecognised";

// The extension found a conversation page whose markup none of its readers knows. `info` is the
// status's "details" or a snapshot's "debug": the selectors that found nothing go to the log.
void log_layout_unrecognised(const Json& info, const std::string& url) {
  // The log always has the URL. observerVersion and failedSelectors are added only for an object;
  // non-string selectors are skipped, so ["a", 3, "b"] logs as "a | b".
  LogContext context{{"url", url}};
  if (info.is_object()) {
    if (info.contains("observerVersion")) context.emplace_back("observerVersion", bridge::json_to_text(info["observerVersion"]));
    if (info.contains("failedSelectors") && info["failedSelectors"].is_array()) {
      std::string failed;
      for (const Json& f : info["failedSelectors"]) {
        if (!f.is_string()) continue;
        if (!failed.empty()) failed += " | ";
        failed += f.get<std::string>();
      }
      context.emplace_back("failedSelectors", failed);
    }
  }
  log_warning("Page layout not recognised by the extension", context);
}

// Returns a reference to a function-local static null when the payload is not an object or has no
// "details". Callers always get a valid reference, and in that case the log carries only the URL.
const Json& status_details(const bridge::BridgeRecord& status) {
  static const Json none;
  if (!status.payload.is_object() || !status.payload.contains("details")) return none;
  return status.payload["details"];
}

// When the page's latest status says its layout is not recognised: logs it, tells the user and
// returns true.
bool refuse_unrecognised_layout(const BridgeContext& ctx) {
  // No bridge state means no status, hence no refusal. The status is read without an age limit, so
  // an old unrecognised-layout report still refuses.
  if (!ctx.runtime.bridge_state) return false;
  const auto status = ctx.runtime.bridge_state->latest_status();
  if (!status || bridge::status_page_state(&*status) != kLayoutUnrecognised) return false;
  log_layout_unrecognised(status_details(*status), bridge::status_page_url(&*status));
  info_box(ctx, "layout_unrecognised.body");
  return true;
}

// What the page's latest status says about saving; empty when nothing is wrong. An unrecognised
// layout is only a refusal once the extension has failed to deliver (its conversation API may
// still answer).
std::string page_refusal(const BridgeContext& ctx, const bridge::BridgeRecord& status) {
  // The order matters: human_check and layout_unrecognised win before any URL test. The last rule
  // applies only when there is a URL. For example, "ready" on a non-restorable URL gives "" (ready
  // overrides), and "fetching" on a restorable URL gives "no_chat_selected". An empty URL never
  // refuses. The values returned are the message keys later passed to info_box.
  const std::string state = bridge::status_page_state(&status);
  const std::string url = bridge::status_page_url(&status);
  if (state == "human_check") return "human_check.body";
  if (state == kLayoutUnrecognised) return "layout_unrecognised.body";
  const bool has_conversation = ctx.is_restorable_chat_url && ctx.is_restorable_chat_url(url);
  const bool ready = state == "ready";
  if (!url.empty() && ((!has_conversation && !ready) || state == "login_required" || state == "unsupported_page" ||
                       state == "fetching"))
    return "no_chat_selected";
  return "";
}

// Always returns a value; a failure shows up as an exception, which the caller catches.
std::optional<SnapshotPayload> build_pushed_snapshot(const BridgeContext& ctx, const Json& pushed) {
  SnapshotPayload s;
  // A missing "messages" key is read as an empty array, giving an empty message list.
  s.messages = bridge::parse_messages(pushed.value("messages", Json::array()));
  // Draining comes first so that image events arriving just before the press are in the state when
  // apply_images fills the messages. An image failure is ignored, so the text still saves.
  drain_into_state(ctx);
  try {
    if (ctx.runtime.bridge_state) ctx.runtime.bridge_state->apply_images(s.messages);
  } catch (...) {
  }
  // A snapshot may lack either (a page without a title): absent or not text counts as empty.
  auto text_of = [&](const char* key) {
    const auto it = pushed.find(key);
    return it != pushed.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string title = text_of("title");
  s.title = trim(title).empty() ? ctx.default_title : title;
  s.url = text_of("url");
  // The project is kept only when it is a non-blank string, and it is stored trimmed.
  if (pushed.contains("project") && pushed["project"].is_string() && !trim(pushed["project"].get<std::string>()).empty())
    s.project = trim(pushed["project"].get<std::string>());
  if (pushed.contains("timestamp") && pushed["timestamp"].is_string() && !pushed["timestamp"].get<std::string>().empty()) {
    s.timestamp = pushed["timestamp"].get<std::string>();
  } else {
    // A missing or empty timestamp becomes the local time of this call.
    s.timestamp = format_local_time("%Y-%m-%d %H:%M:%S");
  }
  if (pushed.contains("debug") && pushed["debug"].is_object()) s.debug = pushed["debug"];
  s.raw_event = synthetic_event("widget_save_open");
  s.received_at = s.raw_event->received_at;
  return s;
}

// Tries the pushed snapshot first. If building it throws, it falls through to the pull path below
// as if nothing had been pushed. The pull path then checks the extension and page status, requests
// a snapshot by mode, and on failure explains why.
bool acquire_snapshot_for_mode_impl(BridgeSaveSession& session, const BridgeContext& ctx, const std::string& mode,
                                    const std::optional<Json>& pushed) {
  if (pushed) {
    try {
      auto snap = build_pushed_snapshot(ctx, *pushed);
      // An empty pushed snapshot is refused only for an unrecognised layout, reported either in
      // its own debug or by the latest status. Otherwise it is still stored and saved with no
      // messages.
      if (snap->messages.empty()) {
        // Nothing read from the page: say why when the extension knows it.
        const Json debug = snap->debug.value_or(Json::object());
        const bool unrecognised = (debug.contains("pageState") && debug["pageState"] == kLayoutUnrecognised);
        if (unrecognised) {
          log_layout_unrecognised(debug, snap->url);
          info_box(ctx, "layout_unrecognised.body");
          return false;
        }
        if (refuse_unrecognised_layout(ctx)) return false;
      }
      session.snapshot_payload = std::make_shared<const SnapshotPayload>(std::move(*snap));
      log_info("PL-024 push snapshot used",
               {{"message_count", std::to_string(session.snapshot_payload->messages.size())}, {"mode", mode}});
      return true;
    } catch (const std::exception& e) {
      log_warning("PL-024 push snapshot build failed, fallback to pull", {{"error", utf8_truncate(e.what(), 600)}});
    }
  }
  // Outside external mode, a missing extension stops the save before any request and offers the
  // setup guide.
  if (!ctx.external_extension_mode && ctx.bridge_extension_missing && ctx.bridge_extension_missing()) {
    log_info("Skip save because bridge extension is not installed");
    if (ctx.show_extension_setup_guide_if_needed) ctx.show_extension_setup_guide_if_needed();
    return false;
  }
  if (ctx.external_extension_mode) {
    bridge::refresh_bridge_state_impl(session, ctx.runtime);
    std::optional<bridge::BridgeRecord> status;
    if (ctx.runtime.bridge_state) {
      // Realtime accepts a status of any age. Every other mode needs one no older than
      // action_max_age_seconds, so an idle page can block a normal save.
      status = ctx.runtime.bridge_state->latest_status(mode == "realtime" ? std::nullopt
                                                                          : std::optional<double>(ctx.runtime.action_max_age_seconds));
    }
    // With no usable status the extension is treated as not running, and the disabled dialog is
    // shown.
    if (!status) {
      log_info("Skip snapshot request because bridge status is no longer fresh");
      extension_disabled(ctx);
      return false;
    }
    // Only human_check and no_chat_selected stop the request here. layout_unrecognised is let
    // through and reported only after the request fails.
    const std::string refusal = page_refusal(ctx, *status);
    if (refusal == "human_check.body") {
      log_info("Skip snapshot request due to human check state", {{"page_state", bridge::status_page_state(&*status)}});
      info_box(ctx, refusal);
      return false;
    }
    if (refusal == "no_chat_selected") {
      log_info("Skip snapshot request because no restorable conversation is selected",
               {{"page_state", bridge::status_page_state(&*status)}});
      info_box(ctx, refusal);
      return false;
    }
  }
  // Realtime first asks for the capture buffer, then falls back to a quick capture when nothing or
  // an empty snapshot came back. Each wait uses the realtime timeout, so with the default of 7.0
  // this can take up to 14 seconds.
  if (mode == "realtime") {
    request_extension_snapshot_impl(session, ctx, "get_realtime_buffer", ctx.realtime_bridge_request_timeout_seconds);
    if (!session.snapshot_payload || session.snapshot_payload->messages.empty()) {
      log_info("Realtime buffer empty, falling back to capture_snapshot");
      request_extension_snapshot_impl(session, ctx, "capture_snapshot_quick",
                                       ctx.realtime_bridge_request_timeout_seconds);
    }
  } else {
    request_extension_snapshot_impl(session, ctx, "capture_snapshot", ctx.extension_snapshot_timeout_seconds);
  }
  // One more refresh after the waits, so a snapshot arriving after the last deadline can still be
  // used.
  bridge::refresh_bridge_state_impl(session, ctx.runtime);
  if (session.snapshot_payload) return true;
  // A closed tab ends the save silently, with no message box.
  if (tab_closed(ctx)) return false;
  if (ctx.external_extension_mode) {
    std::optional<bridge::BridgeRecord> status =
        ctx.runtime.bridge_state ? ctx.runtime.bridge_state->latest_status() : std::nullopt;
    // Without a status there is no refusal, and the generic "snapshot unavailable" message is
    // shown. An unrecognised layout also gets its selectors logged.
    std::string refusal = status ? page_refusal(ctx, *status) : "";
    if (refusal == "layout_unrecognised.body") log_layout_unrecognised(status_details(*status), bridge::status_page_url(&*status));
    info_box(ctx, refusal.empty() ? "extension.snapshot_unavailable.body" : refusal);
  }
  return false;
}

// Passes when either the runtime readiness check or the prompt-ready check succeeds. Otherwise it
// logs the page state, taken from the fresh status if there is one, else any status, else none,
// and shows the disabled dialog.
bool guard_save_action_impl(BridgeSaveSession& session, const BridgeContext& ctx, const std::string& mode) {
  if (bridge::bridge_extension_runtime_ready_impl(session, ctx.runtime, true, ctx.runtime.action_max_age_seconds) ||
      bridge::prompt_bridge_ready_active_impl(session, ctx.runtime))
    return true;
  std::optional<bridge::BridgeRecord> fresh, any;
  if (ctx.runtime.bridge_state) {
    fresh = ctx.runtime.bridge_state->latest_status(ctx.runtime.action_max_age_seconds);
    any = ctx.runtime.bridge_state->latest_status();
  }
  log_info("Blocked save action because bridge extension is not ready",
           {{"mode", mode},
            {"status_fresh", fresh ? "True" : "False"},
            {"page_state", bridge::status_page_state(fresh ? &*fresh : (any ? &*any : nullptr))}});
  extension_disabled(ctx);
  return false;
}

// Needs external mode and a receiver. After the readiness and layout checks it starts a capture
// and shows the dialog, which calls poll on its timer. Cancel deletes the crash buffer; closing
// the window (or having no dialog callback) keeps it. A stop command is sent on each of these
// exits.
bool acquire_realtime_snapshot_impl(BridgeSaveSession& session, const BridgeContext& ctx) {
  if (!ctx.external_extension_mode || !ctx.runtime.receiver) {
    extension_disabled(ctx);
    return false;
  }
  if (!guard_save_action_impl(session, ctx, "realtime")) return false;
  // A page the extension cannot read gives realtime capture nothing to follow.
  if (refuse_unrecognised_layout(ctx)) return false;
  RealtimeCapture capture(ctx, session);
  capture.begin();
  std::optional<bool> outcome;
  // With no dialog callback, outcome stays nullopt and is handled as a closed window, so the
  // buffer is kept.
  if (ctx.show_realtime_dialog) outcome = ctx.show_realtime_dialog([&capture] { return capture.poll(); });
  auto stop = [&] {
    try {
      ctx.runtime.receiver->enqueue_command("stop_realtime_capture", Json::object());
    } catch (...) {
    }
  };
  if (!outcome || !*outcome) {
    stop();
    if (!outcome) {
      capture.close_keep();
    } else {
      capture.close_delete();
    }
    return false;
  }
  drain_into_state(ctx);
  bool result = false;
  // A snapshot no older than 3 seconds is reused only if the capture saw at least one message.
  // Otherwise a fresh realtime request is made.
  auto latest = ctx.runtime.bridge_state ? ctx.runtime.bridge_state->latest_snapshot(3.0) : nullptr;
  if (capture.running_count() > 0 && latest) {
    session.snapshot_payload = latest;
    log_info("Realtime buffer reuse short-circuit",
             {{"msg_count", std::to_string(latest->messages.size())}, {"max_age_seconds", "3.0"}});
    result = true;
  } else {
    result = acquire_snapshot_for_mode_impl(session, ctx, "realtime", std::nullopt);
  }
  stop();
  // After a save attempt the crash buffer is deleted, whether or not a snapshot was obtained.
  capture.close_delete();
  return result;
}

std::vector<ChatMessage> messages_of_batch(const Json& batch) { return bridge::parse_messages(batch); }

// Needs external mode and a receiver. The dialog drives the collection: enqueue asks the extension
// for the visible DOM messages, and collect returns each new non-empty batch once. The batches are
// then merged, and the metadata comes from the latest batch or status.
bool acquire_scroll_snap_snapshot_impl(BridgeSaveSession& session, const BridgeContext& ctx) {
  if (!ctx.external_extension_mode || !ctx.runtime.receiver) {
    if (ctx.show_tk_messagebox) ctx.show_tk_messagebox("showwarning", t("ok.title"), t("scroll_snap.external_only"));
    return false;
  }
  auto& state = *ctx.runtime.bridge_state;
  drain_into_state(ctx);
  if (refuse_unrecognised_layout(ctx)) return false;
  // The floor is the newest DOM batch before the dialog opens, so a batch left from an earlier
  // collection is never returned.
  std::optional<std::string> floor = state.latest_dom_batch_received_at();
  auto enqueue = [&ctx] {
    try {
      ctx.runtime.receiver->enqueue_command("get_dom_messages", Json::object());
    } catch (...) {
    }
  };
  auto collect = [&]() -> std::optional<Json> {
    drain_into_state(ctx);
    auto batch = state.latest_dom_batch();
    if (!batch || batch->received_at == floor) return std::nullopt;
    // The floor advances even for an empty batch, so that batch is not looked at again on the next
    // call.
    floor = batch->received_at;
    if (batch->messages.empty()) return std::nullopt;
    return bridge::messages_to_json(batch->messages);
  };
  // Without a dialog callback the save fails silently.
  if (!ctx.show_scroll_snap_dialog) return false;
  const auto [batches, ok] = ctx.show_scroll_snap_dialog(enqueue, collect);
  if (!ok || batches.empty()) return false;
  std::vector<std::vector<ChatMessage>> parsed;
  for (const auto& b : batches) parsed.push_back(messages_of_batch(b));
  auto merged = merge_scroll_snap_batches(parsed);
  if (merged.empty()) return false;

  SnapshotPayload s;
  auto latest = state.latest_dom_batch();
  if (latest) {
    s.url = latest->url;
    s.title = latest->title;
    s.project = latest->project;
  }
  // The URL, title and project of the latest DOM batch come first. The latest status's URL and
  // source title/project fill only the gaps, and the project only when it is non-blank.
  if (s.url.empty() || s.title.empty()) {
    if (auto status = state.latest_status()) {
      if (s.url.empty()) s.url = bridge::status_page_url(&*status);
      if (s.title.empty() && status->source.is_object() && status->source.contains("title") &&
          status->source["title"].is_string())
        s.title = status->source["title"].get<std::string>();
      if (!s.project && status->source.is_object() && status->source.contains("project") &&
          status->source["project"].is_string() && !trim(status->source["project"].get<std::string>()).empty())
        s.project = trim(status->source["project"].get<std::string>());
    }
  }
  if (trim(s.title).empty()) s.title = ctx.default_title;
  s.messages = std::move(merged);
  s.timestamp = format_local_time("%Y-%m-%d %H:%M:%S");
  // Marks the snapshot's origin in its debug data. The timestamp is the local time of the merge.
  s.debug = Json{{"captureSource", "scroll_snap"}};
  s.raw_event = synthetic_event("scroll_snap");
  s.received_at = s.raw_event->received_at;
  session.snapshot_payload = std::make_shared<const SnapshotPayload>(std::move(s));
  return true;
}

}  // namespace

// Removes messages seen in several batches, keyed by (role, text, occurrence index within the
// batch). The index resets for each batch, so a text repeated twice in one batch keeps both
// copies, while the same text appearing once in two batches is kept once. For example, batches
// [a:"x", u:"ok"] then [u:"hi", a:"x"] walk as "hi", "x", "ok".
std::vector<ChatMessage> merge_scroll_snap_batches(const std::vector<std::vector<ChatMessage>>& batches) {
  std::vector<ChatMessage> out;
  std::set<std::tuple<std::string, std::string, int>> kept;
  // Batches arrive bottom first: walking from the last collected gives the top of the page first.
  for (auto it = batches.rbegin(); it != batches.rend(); ++it) {
    std::map<std::pair<std::string, std::string>, int> occurrence;
    for (const auto& m : *it) {
      const int n = occurrence[{m.role, m.text}]++;
      if (kept.insert({m.role, m.text, n}).second) out.push_back(m);
    }
  }
  return out;
}

// ---- realtime capture -----------------------------------------------------------------------

RealtimeCapture::RealtimeCapture(const BridgeContext& ctx, bridge::BridgeSaveSession& session)
    : ctx_(ctx), session_(session) {}

RealtimeCapture::~RealtimeCapture() = default;

// The manager is built lazily on the first call and reused afterwards. If it is absent, or opening
// throws, there is no handle, and the capture continues without a crash buffer.
void RealtimeCapture::open_buffer(const std::string& conv_id, const std::string& title, const std::string& url) {
  try {
    if (!manager_ && ctx_.build_crash_buffer_manager) manager_ = ctx_.build_crash_buffer_manager();
    handle_ = manager_ ? manager_->open(conv_id, title, url) : nullptr;
  } catch (...) {
    handle_.reset();
  }
}

// The floor is the latest snapshot before capture starts, so poll never writes that pre-existing
// snapshot. The conversation id comes from its URL, or is "" with no snapshot. A failed start
// command is ignored.
void RealtimeCapture::begin() {
  drain_into_state(ctx_);
  auto latest = ctx_.runtime.bridge_state ? ctx_.runtime.bridge_state->latest_snapshot() : nullptr;
  floor_ = latest ? latest->received_at : "";
  const std::string url = latest ? latest->url : "";
  current_id_ = ctx_.extract_conv_id_from_url ? ctx_.extract_conv_id_from_url(url) : "";
  last_url_ = url;
  open_buffer(current_id_, latest ? latest->title : "", url);
  try {
    ctx_.runtime.receiver->enqueue_command("start_realtime_capture", Json::object());
  } catch (...) {
  }
}

// One tick: asks for the buffer, drains events and inspects the latest snapshot. For the dialog it
// returns the running count and the last message's role and short text. Any exception is logged
// once, and the values from before the failure are returned.
Json RealtimeCapture::poll() {
  try {
    ++polls_;
    ctx_.runtime.receiver->enqueue_command("get_realtime_buffer", Json::object());
    drain_into_state(ctx_);
    auto snap = ctx_.runtime.bridge_state->latest_snapshot();
    // Logs a heartbeat every fifth tick (5, 10, ...).
    if (polls_ % 5 == 0) {
      log_info("Realtime poll heartbeat", {{"tick", std::to_string(polls_)},
                                           {"snap_url", snap ? snap->url : "<no_snap>"},
                                           {"current_conv_id", current_id_},
                                           {"last_count", std::to_string(running_count_)}});
    }
    if (snap) {
      const std::string observed = ctx_.extract_conv_id_from_url ? ctx_.extract_conv_id_from_url(snap->url) : "";
      if (snap->url != last_url_) {
        log_info("Realtime poll snap.url changed",
                 {{"prev_url", last_url_}, {"new_url", snap->url}, {"observed_cid", observed}, {"current_conv_id", current_id_}});
        last_url_ = snap->url;
      }
      // A switch means a real id different from the current one, or no id while the current one is
      // real. For example, "abc" to "def" switches, and "abc" to "" switches, but "pending-7" to
      // "" does not.
      const bool switched = (!observed.empty() && !observed.starts_with("pending-") && observed != current_id_) ||
                            (observed.empty() && !current_id_.empty() && !current_id_.starts_with("pending-"));
      if (switched) {
        log_info("Realtime conv switch detected", {{"from_cid", current_id_},
                                                   {"to_cid", observed},
                                                   {"to_no_cid", observed.empty() ? "True" : "False"},
                                                   {"snap_url", snap->url}});
        // The old buffer is closed but kept. A new buffer opens for the new conversation, the
        // counters reset, and the floor moves to this snapshot so its messages are not written to
        // the new buffer. Capture is then restarted.
        if (manager_) manager_->close_only(handle_.get());
        open_buffer(observed, snap->title, snap->url);
        running_count_ = 0;
        tail_role_.clear();
        tail_text_.clear();
        floor_ = snap->received_at;
        current_id_ = observed;
        ctx_.runtime.receiver->enqueue_command("start_realtime_capture", Json::object());
        return 0;
      }
      if (manager_) manager_->update_meta(handle_.get(), snap->title, snap->url);
      // Only a snapshot newer than the floor updates the count, tail and buffer.
      if (snap->received_at != floor_) {
        // Messages count only on a page with a conversation id or a temporary chat. Elsewhere the
        // list is empty, nothing is written, and the count does not drop.
        const bool is_conversation = !observed.empty() || snap->is_temporary_chat;
        static const std::vector<ChatMessage> none;
        const std::vector<ChatMessage>& msgs = is_conversation ? snap->messages : none;
        const int n = static_cast<int>(msgs.size());
        // The running count is the largest snapshot size seen in this conversation, so a shorter
        // later snapshot never lowers it.
        running_count_ = std::max(running_count_, n);
        if (!msgs.empty()) {
          tail_role_ = trim(msgs.back().role);
          // Line breaks become spaces, and the text is cut with utf8_truncate at 40, so the dialog
          // shows a single short line.
          std::string text = replace_all(replace_all(trim(msgs.back().text), "\r\n", " "), "\n", " ");
          tail_text_ = utf8_truncate(trim(text), 40);
        }
        // A pending buffer is renamed with the first confirmed id that renames successfully.
        // Failing that, it takes the observed real id from the URL.
        if (handle_ && handle_->pending && manager_) {
          for (const auto& c : ctx_.runtime.bridge_state->consume_conversation_id_confirmations()) {
            if (manager_->rename_to_real(handle_.get(), c.real_uuid)) break;
          }
          if (handle_->pending && !observed.empty() && !observed.starts_with("pending-"))
            manager_->rename_to_real(handle_.get(), observed);
        }
        if (manager_ && !msgs.empty()) {
          // The batch key is tick, received_at and count, for example "12:<received_at>:30".
          manager_->write_batch(handle_.get(), msgs,
                                std::to_string(polls_) + ":" + snap->received_at + ":" + std::to_string(n));
        }
      }
    }
  } catch (...) {
    log_swallowed_exception_once("realtime.poll", "Realtime poll failed");
  }
  return Json{{"count", running_count_}, {"tail_role", tail_role_}, {"tail_text", tail_text_}};
}

void RealtimeCapture::close_keep() {
  if (manager_) manager_->close_only(handle_.get());
}

void RealtimeCapture::close_delete() {
  if (manager_) manager_->close_and_delete(handle_.get());
}

// In external mode it first waits for a status with a page state and URL. A single 3-second retry
// is allowed per session when the page reports unsupported_page. Then it hands off by forced_mode:
// scroll_snap, realtime, or the pushed/requested snapshot path.
bool acquire_save_prompt_loop_impl(bridge::BridgeSaveSession& session, const BridgeContext& ctx,
                                   const std::string& forced_mode, const std::optional<Json>& precaptured_snapshot) {
  if (ctx.external_extension_mode) {
    auto status = wait_for_bridge_status_impl(session, ctx, ctx.status_wait_seconds);
    if (status && bridge::status_page_state(&*status) == "unsupported_page" &&
        !bridge::status_page_url(&*status).empty() && !session.external_status_retry_attempted) {
      session.external_status_retry_attempted = true;
      log_warning("Bridge reported unsupported page in external extension mode",
                  {{"page_state", bridge::status_page_state(&*status)}});
      // The result is discarded; the wait only refreshes the bridge state that the later paths
      // read.
      wait_for_bridge_status_impl(session, ctx, 3.0);
    }
  }
  bridge::refresh_bridge_state_impl(session, ctx.runtime);
  log_info("Widget dispatch — forced_mode", {{"forced_mode", forced_mode}});
  bridge::refresh_bridge_state_impl(session, ctx.runtime);
  if (forced_mode == "scroll_snap") {
    if (ctx.external_extension_mode) {
      bridge::refresh_bridge_state_impl(session, ctx.runtime);
      if (!tab_closed(ctx)) {
        // Unless the tab was closed, the bridge is marked ready again before the scroll-snap
        // dialog runs.
        bridge::mark_bridge_ready_for_prompt_impl(session);
        log_info("Preserve bridge ready state after scroll-snap cancel");
      }
    }
    return acquire_scroll_snap_snapshot_impl(session, ctx);
  }
  if (forced_mode == "realtime") return acquire_realtime_snapshot_impl(session, ctx);
  return acquire_snapshot_for_mode_impl(session, ctx, forced_mode, precaptured_snapshot);
}

}  // namespace kivo::save

// Bridge refresh and readiness, run-wide and per save session.
#include "bridge/readiness.h"

#include "bridge/bridge_util.h"

namespace kivo::bridge {

namespace {

void drain_into_state(const BridgeRuntimeContext& ctx) {
  try {
    // Moves every event queued by the receiver into the bridge state; a failure is logged once
    // under its key.
    ctx.bridge_state->ingest(ctx.receiver->drain_events());
  } catch (...) {
    log_swallowed_exception_once("bridge.refresh.drain", "Bridge events could not be drained");
  }
}

// An empty callback is skipped. Exceptions are logged once under the given key, so a failing URL
// callback never cuts a refresh short.
void call_quietly(const std::function<void(const std::string&)>& fn, const std::string& url, const char* key) {
  if (!fn) return;
  try {
    fn(url);
  } catch (...) {
    log_swallowed_exception_once(key, "Last-URL update from the bridge failed");
  }
}

void set_tab_closed(const BridgeRuntimeContext& ctx, bool value) {
  // This is a no-op without a bridge runtime, and tab_closed then reads false.
  if (ctx.bridge_runtime) ctx.bridge_runtime->tab_closed.store(value);
}

bool tab_closed(const BridgeRuntimeContext& ctx) {
  return ctx.bridge_runtime && ctx.bridge_runtime->tab_closed.load();
}

// Shared by both flavours once refreshed.
bool ready_from_state(const BridgeRuntimeContext& ctx, std::optional<double> max_age_seconds) {
  // An explicit age limit overrides the context's; when both are nullopt, nullopt is passed on.
  const std::optional<double> max_age = max_age_seconds ? max_age_seconds : ctx.max_age_seconds;
  try {
    // Ready when a snapshot within the age limit has a non-blank URL, or else when the status has
    // a page URL or page state. An exception from either lookup counts as "not ready" for that
    // source.
    if (auto snap = ctx.bridge_state->latest_snapshot(max_age); snap && !is_blank_text(snap->url)) return true;
  } catch (...) {
  }
  try {
    if (auto status = ctx.bridge_state->latest_status(max_age)) {
      if (!status_page_url(&*status).empty() || !status_page_state(&*status).empty()) return true;
    }
  } catch (...) {
  }
  return false;
}

void log_status(const BridgeRuntimeContext& ctx, const std::string& page_state, const Json& payload) {
  LogContext context{{"page_state", page_state}};
  // Diagnostic details are added only for these two states, and only for the listed keys that are
  // present.
  if (page_state == "fetching" || page_state == "layout_unrecognised") {
    if (const Json& details = member(payload, "details"); details.is_object()) {
      for (const char* key : {"observerVersion", "messageNodeCount", "loginFormPresent", "challengePresent",
                              "mainCount", "articleCount", "documentTitle", "failedSelectors"}) {
        if (details.contains(key)) context.emplace_back(key, json_to_text(details[key]));
      }
    }
  }
  // Uses the context's logger when one is provided, so callers can send these lines elsewhere.
  if (ctx.log_info) {
    ctx.log_info("Bridge page status updated", context);
  } else {
    log_info("Bridge page status updated", context);
  }
}

}  // namespace

void refresh_runtime_bridge_state(const BridgeRuntimeContext& ctx) {
  // Each step below sits in its own try, so one failure does not skip the remaining ones.
  if (!ctx.receiver || !ctx.bridge_state) return;
  drain_into_state(ctx);
  try {
    if (auto snap = ctx.bridge_state->latest_snapshot(); snap && !snap->url.empty()) {
      call_quietly(ctx.persist_last_url, snap->url, "bridge.refresh.persist_last_url");
    }
  } catch (...) {
  }
  try {
    if (auto status = ctx.bridge_state->latest_status()) {
      if (std::string url = status_page_url(&*status); !url.empty()) {
        call_quietly(ctx.sync_last_url_from_page, url, "bridge.refresh.sync_last_url");
      }
    }
  } catch (...) {
  }
  try {
    // Set to false when no tab event falls within max_age_seconds, so the flag clears once the
    // event ages out.
    set_tab_closed(ctx, ctx.bridge_state->latest_tab_event(ctx.max_age_seconds).has_value());
  } catch (...) {
  }
}

bool bridge_extension_runtime_ready(const BridgeRuntimeContext& ctx, bool refresh_runtime,
                                    std::optional<double> max_age_seconds) {
  // Without bridge state the answer is always false. Without a receiver the refresh does nothing,
  // but the state already held is still read.
  if (!ctx.bridge_state) return false;
  if (refresh_runtime) refresh_runtime_bridge_state(ctx);
  return ready_from_state(ctx, max_age_seconds);
}

void refresh_bridge_state_impl(BridgeSaveSession& session, const BridgeRuntimeContext& ctx) {
  if (!ctx.receiver || !ctx.bridge_state) return;
  drain_into_state(ctx);

  try {
    std::shared_ptr<const SnapshotPayload> snap = ctx.bridge_state->latest_snapshot();
    if (snap && !snap->url.empty()) call_quietly(ctx.persist_last_url, snap->url, "bridge.session.persist_last_url");
    // A snapshot whose received_at equals the session's floor is treated as older than the session
    // and dropped. For example, with floor T, a snapshot received at T gives nullptr, while a
    // later one is kept. With no floor, any snapshot is kept.
    if (snap && (!session.snapshot_floor_received_at || snap->received_at != *session.snapshot_floor_received_at)) {
      session.snapshot_payload = std::move(snap);
    } else {
      session.snapshot_payload = nullptr;
    }
  } catch (...) {
    session.snapshot_payload = nullptr;
  }

  try {
    // This only sets the flag to true; unlike the run-wide refresh, it never clears it.
    if (ctx.bridge_state->latest_tab_event()) set_tab_closed(ctx, true);
  } catch (...) {
  }

  try {
    const std::optional<BridgeRecord> status = ctx.bridge_state->latest_status();
    // A status with neither an object payload nor an object source ends the refresh here, skipping
    // both the ready mark and the logging.
    if (!status || !(status->payload.is_object() || status->source.is_object())) return;
    const std::string page_state = status_page_state(&*status);
    const std::string page_url = status_page_url(&*status);
    if (!page_url.empty()) call_quietly(ctx.sync_last_url_from_page, page_url, "bridge.session.sync_last_url");
    // The prompt counts as ready when the page URL is known or the state is one of these three;
    // each mark renews the last-seen time.
    if (!page_url.empty() || page_state == "ready" || page_state == "content_ping_ok" || page_state == "content_ready") {
      mark_bridge_ready_for_prompt_impl(session);
    }
    // The status is logged only when the state/URL pair differs from the last one logged, so a
    // repeated "ready" with no URL (key "ready::") is logged once per session.
    const std::string key = page_state + "::" + page_url;
    if (key != session.last_logged_bridge_status_key) {
      session.last_logged_bridge_status_key = key;
      log_status(ctx, page_state, status->payload);
    }
  } catch (...) {
  }
}

bool bridge_extension_runtime_ready_impl(BridgeSaveSession& session, const BridgeRuntimeContext& ctx,
                                         bool refresh_runtime, std::optional<double> max_age_seconds) {
  if (!ctx.bridge_state) return false;
  if (refresh_runtime) refresh_bridge_state_impl(session, ctx);
  return ready_from_state(ctx, max_age_seconds);
}

void mark_bridge_ready_for_prompt_impl(BridgeSaveSession& session) {
  session.bridge_ready_for_prompt = true;
  session.bridge_ready_last_seen_monotonic = monotonic_seconds();
}

bool prompt_bridge_ready_active_impl(const BridgeSaveSession& session, const BridgeRuntimeContext& ctx) {
  // Active only while the session is marked ready, the tab is not closed, seen is positive and the
  // elapsed time is at most action_max_age_seconds. For example, with seen 100.0 and a limit of
  // 30, a time of 130.0 gives true and 130.1 gives false.
  if (!session.bridge_ready_for_prompt || tab_closed(ctx)) return false;
  const double seen = session.bridge_ready_last_seen_monotonic;
  // The negated comparison also rejects NaN, as well as 0 for a session that was never marked.
  if (!(seen > 0)) return false;
  return monotonic_seconds() - seen <= ctx.action_max_age_seconds;
}

}  // namespace kivo::bridge

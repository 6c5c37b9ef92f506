// Refresh and readiness rules, both flavours.
#include <algorithm>

#include <gtest/gtest.h>

#include "bridge/bridge_util.h"
#include "bridge/readiness.h"
#include "support/test_env.h"

namespace kivo::bridge {
namespace {

using namespace std::chrono_literals;

// received_at is whole-second UTC text, so an age is exact only to the second, and a negative age
// puts the receipt in the future.
ReceiverEvent aged(const std::string& name, Json payload, std::chrono::seconds age) {
  ReceiverEvent e;
  e.event = name;
  e.payload = std::move(payload);
  e.received_at = utc_iso_seconds(std::chrono::system_clock::now() - age);
  e.path = "/";
  return e;
}

Json snapshot(const std::string& url) {
  return Json{{"source", {{"url", url}}}, {"payload", {{"messages", {{{"role", "user"}, {"text", "hi"}}}}}}};
}

// url and details are added only when given, so status("") is a status with neither a page state
// nor a URL.
Json status(const std::string& state, const std::string& url = "", Json details = nullptr) {
  Json payload{{"pageState", state}};
  if (!url.empty()) payload["url"] = url;
  if (!details.is_null()) payload["details"] = std::move(details);
  return Json{{"payload", std::move(payload)}};
}

// A bound receiver whose queues the refreshes drain; nothing is served.
class ReadinessTest : public ::testing::Test {
 protected:
  // ctx points at the fixture's own receiver, state and flags. Its three callbacks only record
  // what they receive, so tests can check last-URL handling and logging directly.
  ReadinessTest() {
    test::ensure_edition_registered();
    ReceiverOptions opt;
    opt.token = "t";
    opt.info_path = dir / "extension_bridge.json";
    receiver = std::make_unique<LocalReceiver>(opt);
    ctx.receiver = receiver.get();
    ctx.bridge_state = &state;
    ctx.bridge_runtime = &flags;
    ctx.persist_last_url = [this](const std::string& u) { persisted.push_back(u); };
    ctx.sync_last_url_from_page = [this](const std::string& u) { synced.push_back(u); };
    ctx.log_info = [this](const std::string& message, const LogContext& context) {
      logs.push_back({message, context});
    };
  }
  // Published events wait in the receiver's queue and reach state only when some refresh drains
  // it.
  void post(const std::string& name, const Json& payload) { receiver->publish(name, payload, "127.0.0.1", "/"); }
  // Feeding state directly skips the receiver; this is the only way to choose an event's
  // received_at.
  void ingest_aged(const std::string& name, Json payload, std::chrono::seconds age) {
    std::vector<ReceiverEvent> v;
    v.push_back(aged(name, std::move(payload), age));
    state.ingest(std::move(v));
  }

  test::TempDir dir;
  std::unique_ptr<LocalReceiver> receiver;
  ExtensionBridgeState state;
  BridgeRuntimeFlags flags;
  BridgeRuntimeContext ctx;
  std::vector<std::string> persisted, synced;
  std::vector<std::pair<std::string, LogContext>> logs;
};

// An event counts only while it is younger than max_age, or 8.5 s when none is given, and a status
// also needs a page state or a URL. For example, a ready status 3 s old fails against 2.5 s but
// passes the default, and at 9 s it fails the default too.
TEST_F(ReadinessTest, RuntimeReadyNeedsAFreshSnapshotOrAFreshUsableStatus) {
  struct Case {
    const char* kind;
    Json payload;
    std::chrono::seconds age;
    std::optional<double> max_age;
    bool ready;
  } cases[] = {
      {"status", status("ready"), 3s, 2.5, false},
      {"status", status("ready"), 3s, std::nullopt, true},  // the context's 8.5
      {"status", status("ready"), 9s, std::nullopt, false},
      {"status", status("fetching"), 0s, std::nullopt, true},
      {"status", status("", "https://chatgpt.com/c/1"), 0s, std::nullopt, true},
      {"status", status(""), 0s, std::nullopt, false},
      {"snapshot", snapshot("https://chatgpt.com/c/1"), 0s, std::nullopt, true},
      {"snapshot", snapshot("https://chatgpt.com/c/1"), 3s, 2.5, false},
  };
  for (const auto& c : cases) {
    // A new state for each case keeps earlier cases' events from making it ready.
    ExtensionBridgeState fresh;
    ctx.bridge_state = &fresh;
    std::vector<ReceiverEvent> v;
    v.push_back(aged(c.kind, c.payload, c.age));
    fresh.ingest(std::move(v));
    BridgeSaveSession session;
    EXPECT_EQ(bridge_extension_runtime_ready(ctx, true, c.max_age), c.ready) << c.kind << c.payload.dump();
    // The plain form and the form taking a session must reach the same answer.
    EXPECT_EQ(bridge_extension_runtime_ready_impl(session, ctx, true, c.max_age), c.ready) << c.kind << c.payload.dump();
  }
}

TEST_F(ReadinessTest, RefreshDrainsTheReceiverAndKeepsTheLastUrlInStep) {
  post("snapshot", snapshot("https://chatgpt.com/c/snap"));
  post("status", status("ready", "https://chatgpt.com/c/page"));
  // The readiness check drains and processes the queue. The snapshot's URL goes to
  // persist_last_url and the status's page URL goes to sync_last_url_from_page.
  EXPECT_TRUE(bridge_extension_runtime_ready(ctx));
  EXPECT_TRUE(receiver->drain_events().empty());
  EXPECT_EQ(persisted, std::vector<std::string>{"https://chatgpt.com/c/snap"});
  EXPECT_EQ(synced, std::vector<std::string>{"https://chatgpt.com/c/page"});

  // Failing last-URL operations do not stop the refresh.
  ctx.persist_last_url = [](const std::string&) { throw std::runtime_error("disk full"); };
  post("snapshot", snapshot("https://chatgpt.com/c/2"));
  BridgeSaveSession session;
  refresh_bridge_state_impl(session, ctx);
  ASSERT_TRUE(session.snapshot_payload);
  EXPECT_EQ(session.snapshot_payload->url, "https://chatgpt.com/c/2");
}

TEST_F(ReadinessTest, SessionTakesOnlySnapshotsNewerThanItsFloor) {
  post("snapshot", snapshot("https://chatgpt.com/c/1"));
  BridgeSaveSession session;
  refresh_bridge_state_impl(session, ctx);
  ASSERT_TRUE(session.snapshot_payload);

  // With the floor at the last receipt time, nothing is newer, and the refresh leaves
  // snapshot_payload empty.
  session.snapshot_floor_received_at = state.latest_snapshot_received_at();
  refresh_bridge_state_impl(session, ctx);
  EXPECT_FALSE(session.snapshot_payload);

  // A receipt five seconds ahead is strictly after the floor despite whole-second precision, which
  // a receipt in the same second might not be.
  ingest_aged("snapshot", snapshot("https://chatgpt.com/c/2"), -5s);  // a different receipt time
  refresh_bridge_state_impl(session, ctx);
  ASSERT_TRUE(session.snapshot_payload);
  EXPECT_EQ(session.snapshot_payload->url, "https://chatgpt.com/c/2");
}

// The same status refreshed twice is logged once. The logged details keep only known keys, with
// their values as text, and drop "unrelated".
TEST_F(ReadinessTest, StatusMarksReadinessAndIsLoggedOnlyWhenItChanges) {
  BridgeSaveSession session;
  const Json details{{"observerVersion", 3}, {"documentTitle", "ChatGPT"}, {"unrelated", 1}};
  post("status", status("fetching", "", details));
  refresh_bridge_state_impl(session, ctx);
  refresh_bridge_state_impl(session, ctx);
  // "fetching" does not mark the session ready for a prompt, although it does count for runtime
  // readiness.
  EXPECT_FALSE(session.bridge_ready_for_prompt);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].first, "Bridge page status updated");
  EXPECT_EQ(logs[0].second, (LogContext{{"page_state", "fetching"}, {"observerVersion", "3"}, {"documentTitle", "ChatGPT"}}));

  post("status", status("content_ready"));
  refresh_bridge_state_impl(session, ctx);
  // "content_ready" marks the session and stores a monotonic time, which the ready-for-prompt
  // window is measured from.
  EXPECT_TRUE(session.bridge_ready_for_prompt);
  EXPECT_GT(session.bridge_ready_last_seen_monotonic, 0);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].second, (LogContext{{"page_state", "content_ready"}}));

  BridgeSaveSession other;
  post("status", status("login_required", "https://chatgpt.com/auth/login"));
  refresh_bridge_state_impl(other, ctx);
  EXPECT_TRUE(other.bridge_ready_for_prompt);  // any page URL counts
  EXPECT_EQ(synced.back(), "https://chatgpt.com/auth/login");
}

TEST_F(ReadinessTest, AnUnrecognisedLayoutIsLoggedWithTheSelectorsThatFailed) {
  BridgeSaveSession session;
  const Json details{{"observerVersion", "1.1.0"},
                     {"messageNodeCount", 0},
                     {"failedSelectors", Json::array({"pairTurn: [data-turn-key]", "message: [data-message-author-role]"})}};
  post("status", status("layout_unrecognised", "https://chatgpt.com/c/abc", details));
  refresh_bridge_state_impl(session, ctx);
  ASSERT_EQ(logs.size(), 1u);
  const LogContext& c = logs[0].second;
  // page_state comes first, and both failed selectors appear inside the single failedSelectors
  // text.
  EXPECT_EQ(c.front(), (std::pair<std::string, std::string>{"page_state", "layout_unrecognised"}));
  const auto failed = std::find_if(c.begin(), c.end(), [](const auto& kv) { return kv.first == "failedSelectors"; });
  ASSERT_NE(failed, c.end());
  EXPECT_NE(failed->second.find("pairTurn: [data-turn-key]"), std::string::npos) << failed->second;
  EXPECT_NE(failed->second.find("message: [data-message-author-role]"), std::string::npos) << failed->second;
}

// A session refresh raises tab_closed even for an event 20 s old. The run-wide refresh sets the
// flag from recency, so it clears the flag until a fresh tab_closed arrives.
TEST_F(ReadinessTest, TabClosedIsResetOnlyByTheRunWideRefresh) {
  ingest_aged("tab_closed", Json::object(), 20s);
  BridgeSaveSession session;
  refresh_bridge_state_impl(session, ctx);
  EXPECT_TRUE(flags.tab_closed.load());
  refresh_runtime_bridge_state(ctx);
  EXPECT_FALSE(flags.tab_closed.load());  // older than 8.5 s

  post("tab_closed", Json::object());
  refresh_runtime_bridge_state(ctx);
  EXPECT_TRUE(flags.tab_closed.load());
}

// Readiness lasts 2.5 s from the last sighting: 2.6 s ago is over and 2.0 s is inside. A time of 0
// means never seen, and tab_closed ends readiness even right after marking.
TEST_F(ReadinessTest, ReadyForPromptLastsTwoAndAHalfSecondsAndEndsWithTheTab) {
  BridgeSaveSession session;
  EXPECT_FALSE(prompt_bridge_ready_active_impl(session, ctx));
  mark_bridge_ready_for_prompt_impl(session);
  EXPECT_TRUE(prompt_bridge_ready_active_impl(session, ctx));

  session.bridge_ready_last_seen_monotonic = monotonic_seconds() - 2.6;
  EXPECT_FALSE(prompt_bridge_ready_active_impl(session, ctx));
  session.bridge_ready_last_seen_monotonic = monotonic_seconds() - 2.0;
  EXPECT_TRUE(prompt_bridge_ready_active_impl(session, ctx));
  session.bridge_ready_last_seen_monotonic = 0;
  EXPECT_FALSE(prompt_bridge_ready_active_impl(session, ctx));

  mark_bridge_ready_for_prompt_impl(session);
  flags.tab_closed = true;
  EXPECT_FALSE(prompt_bridge_ready_active_impl(session, ctx));
}

// With no receiver the queued snapshot is never read: no payload, nothing persisted, and not
// ready.
TEST_F(ReadinessTest, WithoutAReceiverRefreshesDoNothing) {
  ctx.receiver = nullptr;
  post("snapshot", snapshot("https://chatgpt.com/c/1"));
  BridgeSaveSession session;
  refresh_bridge_state_impl(session, ctx);
  refresh_runtime_bridge_state(ctx);
  EXPECT_FALSE(session.snapshot_payload);
  EXPECT_TRUE(persisted.empty());
  EXPECT_FALSE(bridge_extension_runtime_ready(ctx));
}

}  // namespace
}  // namespace kivo::bridge

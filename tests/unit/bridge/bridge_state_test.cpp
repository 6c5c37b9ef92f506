// Bridge state: snapshots (with the sample envelopes), images, statuses, counts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bridge/bridge_state.h"
#include "bridge/bridge_util.h"
#include "support/test_env.h"
#include "tz_guard.h"

namespace kivo::bridge {
namespace {

using namespace std::chrono_literals;

// KIVO_TEST_DATA_DIR comes from the build; the bridge fixtures sit in its "bridge" subfolder.
const test::fs::path kData = test::fs::path(KIVO_TEST_DATA_DIR) / "bridge";

Json load_json(const std::string& name) { return Json::parse(test::read_text(kData / name)); }

// Reads JSON Lines: blank lines are skipped, and every other line has to parse.
std::vector<Json> load_jsonl(const std::string& name) {
  std::vector<Json> out;
  std::istringstream in(test::read_text(kData / name));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// Builds a receiver event as if it came from loopback on /event. Its received_at is set age in the
// past, so freshness tests can age events.
ReceiverEvent event(const std::string& name, Json payload,
                    std::chrono::system_clock::duration age = std::chrono::seconds(0)) {
  ReceiverEvent e;
  e.event = name;
  e.payload = std::move(payload);
  e.received_at = utc_iso_seconds(std::chrono::system_clock::now() - age);
  e.client_ip = "127.0.0.1";
  e.path = "/event";
  return e;
}

// Keeps any extra payload fields, but messages always replaces a messages key in them.
Json snapshot_envelope(const std::string& url, Json messages, Json extra_payload = Json::object()) {
  Json inner = std::move(extra_payload);
  inner["messages"] = std::move(messages);
  return Json{{"event", "snapshot"}, {"source", {{"url", url}, {"title", "T"}}}, {"payload", std::move(inner)}};
}

Json one_message(const std::string& text = "hello") { return Json::array({{{"role", "user"}, {"text", text}}}); }

// Wraps the key and data in "payload"; an image event without this wrapper is also accepted below.
Json image_event_payload(const std::string& key, const std::string& data) {
  return Json{{"payload", {{"key", key}, {"data_uri", data}}}};
}

class BridgeStateTest : public ::testing::Test {
 protected:
  // Makes sure an edition is registered before any parsing; the fallback titles expected below
  // read "ChatGPT_Conversation".
  void SetUp() override { test::ensure_edition_registered(); }
  // ingest takes a batch, so a single event goes in as a one-element vector.
  void ingest(ReceiverEvent e) {
    std::vector<ReceiverEvent> v;
    v.push_back(std::move(e));
    state.ingest(std::move(v));
  }
  ExtensionBridgeState state;
};

TEST_F(BridgeStateTest, FixtureSnapshotNormalisesAsExpected) {
  // The expected figures live in a sidecar file next to the fixture.
  const Json expect = load_json("snapshot.json.expect.json");
  ingest(event("snapshot", load_json("snapshot.json")));
  auto snap = state.latest_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->url, expect["url"]);
  EXPECT_EQ(snap->title, "JSON schema for config file follow-up");
  ASSERT_EQ(snap->messages.size(), expect["valid_messages"].get<std::size_t>());
  std::map<std::string, int> roles;
  int code = 0, images = 0;
  for (const ChatMessage& m : snap->messages) {
    ++roles[m.role];
    code += static_cast<int>(m.code_blocks.size());
    images += static_cast<int>(m.image_blocks.size());
  }
  // roles[role] reads 0 for a role that never occurred, so a missing role fails the comparison
  // instead of throwing.
  for (const auto& [role, n] : expect["roles"].items()) EXPECT_EQ(roles[role], n.get<int>()) << role;
  EXPECT_EQ(code, expect["code_blocks"]);
  EXPECT_EQ(images, expect["image_blocks"]);
  EXPECT_EQ(snap->is_temporary_chat, expect["is_temporary_chat"]);
  EXPECT_FALSE(snap->project);
  ASSERT_TRUE(snap->debug);
  ASSERT_TRUE(snap->raw_event);
  // The raw event keeps the original payload, token included.
  EXPECT_EQ(snap->raw_event->payload["token"], "kivo-test-token");

  const auto counts = count_snapshot_images(snap->messages);
  // The count pair is compared as a two-element JSON array to match the sidecar.
  EXPECT_EQ(Json::array({counts.first, counts.second}), expect["count_snapshot_images"]);

  // The image events fill the deferred blocks on the next read.
  for (const Json& img : load_jsonl("snapshot.json.images.jsonl")) ingest(event("image", img));
  EXPECT_EQ(state.image_count(), expect["deferred_images"].get<std::size_t>());
  const auto after = count_snapshot_images(state.latest_snapshot()->messages);
  EXPECT_EQ(Json::array({after.first, after.second}), expect["count_snapshot_images_after_image_events"]);
  // The snapshot handed out before keeps what it had.
  EXPECT_EQ(count_snapshot_images(snap->messages), counts);
}

TEST_F(BridgeStateTest, FixtureTimestampIsShownInLocalTime) {
  const Json envelope = load_json("snapshot.json");
  {
    // POSIX TZ strings: "UTC0" is UTC, and "JST-9" is nine hours ahead of UTC.
    test::TzGuard utc("UTC0");
    ingest(event("snapshot", envelope));
    EXPECT_EQ(state.latest_snapshot()->timestamp, load_json("snapshot.json.expect.json")["display_time_if_utc"]);
  }
  {
    test::TzGuard tokyo("JST-9");
    ingest(event("snapshot", envelope));
    EXPECT_EQ(state.latest_snapshot()->timestamp, "2026-06-13 23:04:48");
  }
}

TEST_F(BridgeStateTest, TimestampTitleAndProjectFallbacks) {
  test::TzGuard tokyo("JST-9");
  struct Case {
    Json envelope;
    std::optional<std::string> timestamp, project;
    std::string title;
  };
  // Builds an envelope from a source object, an inner payload that always gets one message, and
  // extra top-level fields.
  auto base = [](Json source, Json inner, Json top = Json::object()) {
    Json env = std::move(top);
    env["source"] = std::move(source);
    inner["messages"] = one_message();
    env["payload"] = std::move(inner);
    return env;
  };
  // The first case keeps a payload timestamp without seconds as given. The second trims a
  // top-level " ...Z " time and converts it: 00:00Z in JST-9 gives 09:00:00, and the blank title
  // falls back. "Tuesday" is kept verbatim. An empty timestamp gives none, and the trimmed source
  // project P1 wins over P2. An empty source project falls back to the trimmed top-level " P2 ".
  const Case cases[] = {
      {base({{"url", "u"}}, {{"timestamp", "2026-06-13 14:04"}}), "2026-06-13 14:04", std::nullopt, "ChatGPT_Conversation"},
      {base({{"url", "u"}, {"title", "  "}}, Json::object(), {{"timestamp", " 2026-06-13T00:00:00Z "}}),
       "2026-06-13 09:00:00", std::nullopt, "ChatGPT_Conversation"},
      {base({{"url", "u"}}, {{"timestamp", "Tuesday"}}), "Tuesday", std::nullopt, "ChatGPT_Conversation"},
      {base({{"url", "u"}, {"title", " Title "}, {"project", " P1 "}}, {{"timestamp", ""}}, {{"project", "P2"}}),
       std::nullopt, "P1", "Title"},
      {base({{"url", "u"}, {"project", ""}}, Json::object(), {{"project", " P2 "}}), std::nullopt, "P2", "ChatGPT_Conversation"},
  };
  for (const auto& c : cases) {
    ingest(event("snapshot", c.envelope));
    auto snap = state.latest_snapshot();
    ASSERT_TRUE(snap) << c.envelope.dump();
    EXPECT_EQ(snap->timestamp, c.timestamp) << c.envelope.dump();
    EXPECT_EQ(snap->project, c.project) << c.envelope.dump();
    EXPECT_EQ(snap->title, c.title) << c.envelope.dump();
  }
}

TEST_F(BridgeStateTest, InvalidSnapshotsLeaveThePreviousOneInPlace) {
  ingest(event("snapshot", snapshot_envelope("https://chatgpt.com/c/first", one_message("first"))));
  // The last envelope has a source that is a string, not an object.
  const Json invalid[] = {
      snapshot_envelope("https://chatgpt.com/c/x", one_message("   ")),  // only blank text
      snapshot_envelope("   ", one_message()),                            // no URL
      snapshot_envelope("https://chatgpt.com/c/x", Json::object()),       // messages not a list
      Json{{"source", {{"url", "https://chatgpt.com/c/x"}}}},              // no payload at all
      Json{{"source", "oops"}, {"payload", {{"messages", one_message()}}}},
  };
  for (const Json& env : invalid) ingest(event("snapshot", env));
  // None of the invalid snapshots replaced the first one.
  EXPECT_EQ(state.latest_snapshot()->messages[0].text, "first");

  // A valid one replaces it whatever its URL; event names are compared trimmed and lower-cased.
  ingest(event("  SnapShot ", snapshot_envelope("https://other.example/c/2", one_message("second"))));
  EXPECT_EQ(state.latest_snapshot()->url, "https://other.example/c/2");
}

TEST_F(BridgeStateTest, ImagesArrivingLateFillBlocksButNeverOverwriteData) {
  // Three blocks: a has empty data, b carries its own data, and c has no data key at all.
  Json messages = Json::array({{{"role", "user"},
                                {"text", "see"},
                                {"image_blocks",
                                 {{{"img_ref", "a"}, {"data_uri", ""}},
                                  {{"img_ref", "b"}, {"data_uri", "data:own"}},
                                  {{"img_ref", "c"}}}}}});
  ingest(event("snapshot", snapshot_envelope("u", messages)));
  // The padded data is stored trimmed.
  ingest(event("image", image_event_payload("a", " data:A ")));
  ingest(event("image", Json{{"key", "b"}, {"data_uri", "data:B"}}));  // envelope form
  ingest(event("image", image_event_payload("c", "   ")));            // blank data ignored
  ingest(event("image", image_event_payload("  ", "data:x")));        // blank key ignored
  auto snap = state.latest_snapshot();
  EXPECT_EQ(snap->messages[0].image_blocks[0].data_uri, "data:A");
  // The block's own data wins, even though an image for b was stored.
  EXPECT_EQ(snap->messages[0].image_blocks[1].data_uri, "data:own");
  EXPECT_EQ(snap->messages[0].image_blocks[2].data_uri, "");
  // Only a and b were stored; c's blank data and the blank key were dropped.
  EXPECT_EQ(state.image_count(), 2u);

  // A later snapshot that references a stored image gets it at once.
  ingest(event("snapshot", snapshot_envelope("u", messages)));
  EXPECT_EQ(state.latest_snapshot()->messages[0].image_blocks[0].data_uri, "data:A");

  // apply_images fills blocks in place and returns true when it changed something. On the second
  // call it changes nothing, because c has no stored image.
  std::vector<ChatMessage> carried = parse_messages(messages);
  EXPECT_TRUE(state.apply_images(carried));
  EXPECT_EQ(carried[0].image_blocks[0].data_uri, "data:A");
  EXPECT_FALSE(state.apply_images(carried));  // idempotent
}

TEST(ImageStore, EvictsTheOldestByCountAndReplacesKnownKeysInPlace) {
  ExtensionBridgeState state;
  std::vector<ReceiverEvent> events;
  // Keys k0 to k399 all fit; the next new key evicts k0, so the default count limit is 400.
  for (int i = 0; i < 400; ++i) events.push_back(event("image", image_event_payload("k" + std::to_string(i), "data:" + std::to_string(i))));
  state.ingest(std::move(events));
  EXPECT_EQ(state.image_count(), 400u);

  // Re-sending a key keeps its place in the eviction order and evicts nothing.
  state.ingest({event("image", image_event_payload("k0", "data:new"))});
  EXPECT_EQ(state.image_count(), 400u);
  EXPECT_EQ(state.image_data("k0"), "data:new");

  // k0 was replaced above but kept its place, so it is still the oldest and goes first.
  state.ingest({event("image", image_event_payload("k400", "data:400"))});
  EXPECT_EQ(state.image_count(), 400u);
  EXPECT_FALSE(state.image_data("k0"));
  EXPECT_TRUE(state.image_data("k1"));
  EXPECT_TRUE(state.image_data("k400"));
}

TEST(ImageStore, EvictsTheOldestWhenTheCharacterBudgetWouldBeExceeded) {
  // Takes a budget of 100 characters: 40 + 40 + 30 = 110 exceeds it, so a is evicted, leaving 40 +
  // 30 = 70.
  ExtensionBridgeState state(ImageStoreLimits{400, 100});
  state.ingest({event("image", image_event_payload("a", std::string(40, 'a'))),
                event("image", image_event_payload("b", std::string(40, 'b')))});
  EXPECT_EQ(state.image_chars(), 80u);
  state.ingest({event("image", image_event_payload("c", std::string(30, 'c')))});
  EXPECT_FALSE(state.image_data("a"));
  EXPECT_EQ(state.image_chars(), 70u);
  // Replacing in place may pass the budget; it is not re-evaluated.
  state.ingest({event("image", image_event_payload("b", std::string(90, 'B')))});
  EXPECT_EQ(state.image_chars(), 120u);
  EXPECT_EQ(state.image_count(), 2u);
  // An image larger than the budget empties the store and is kept alone.
  state.ingest({event("image", image_event_payload("huge", std::string(500, 'h')))});
  EXPECT_EQ(state.image_count(), 1u);
  EXPECT_EQ(state.image_chars(), 500u);
}

TEST(Freshness, FollowsTheAgeAndTheReadabilityOfTheReceiptTime) {
  const auto now = std::chrono::system_clock::now();
  const std::string nine_ago = utc_iso_seconds(now - 9s);
  // 9 s exceeds the 8.5 s limit, no limit means always fresh, and 10 s admits it.
  EXPECT_FALSE(is_fresh(nine_ago, 8.5));
  EXPECT_TRUE(is_fresh(nine_ago, std::nullopt));
  EXPECT_TRUE(is_fresh(nine_ago, 10.0));
  EXPECT_TRUE(is_fresh(utc_iso_seconds(now), 1.5));  // whole seconds: up to 1 s older than it is
  // A zero, negative or NaN limit never counts as fresh, even for a time just taken.
  EXPECT_FALSE(is_fresh(utc_iso_seconds(now), 0.0));
  EXPECT_FALSE(is_fresh(utc_iso_seconds(now), -1.0));
  EXPECT_FALSE(is_fresh(utc_iso_seconds(now), std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(is_fresh("not a time", 100.0));
  // "Z" and no offset both mean UTC.
  std::string z = utc_iso_seconds(now - 3s);
  // Swaps the last six characters, the offset, for "Z".
  z.replace(z.size() - 6, 6, "Z");
  EXPECT_TRUE(is_fresh(z, 5.0));
  EXPECT_FALSE(is_fresh(z, 2.0));
  // Without the Z, the time reads as UTC again: 3 s old against a 2 s limit is stale.
  EXPECT_FALSE(is_fresh(z.substr(0, z.size() - 1), 2.0));
}

TEST_F(BridgeStateTest, StatusTabClosedAndFreshness) {
  // A status received 9 s ago, with a padded URL.
  ingest(event("status", Json{{"source", {{"url", " https://chatgpt.com/c/s "}}}, {"payload", {{"state", "ready"}}}}, 9s));
  // The 8.5 s limit hides it, while the call without a limit still returns it.
  EXPECT_FALSE(state.latest_status(8.5));
  auto status = state.latest_status();
  ASSERT_TRUE(status);
  // The helpers take a pointer and trim what they return.
  EXPECT_EQ(status_page_state(&*status), "ready");
  EXPECT_EQ(status_page_url(&*status), "https://chatgpt.com/c/s");

  // A non-object payload makes the whole envelope the payload.
  ingest(event("tab_closed", Json{{"payload", "gone"}, {"pageState", "closed"}}));
  auto tab = state.latest_tab_event(8.5);
  ASSERT_TRUE(tab);
  // The envelope had no source key, so the source is null.
  EXPECT_TRUE(tab->source.is_null());
  EXPECT_EQ(tab->payload["payload"], "gone");
  // pageState is read from the envelope that became the payload.
  EXPECT_EQ(status_page_state(&*tab), "closed");
}

TEST(StatusFields, PageStateAndUrlPreferThePayload) {
  struct Case {
    Json source, payload;
    std::string state, url;
  } cases[] = {
      {nullptr, {{"pageState", " fetching "}, {"state", "ready"}}, "fetching", ""},
      {nullptr, {{"pageState", ""}, {"state", " ready "}}, "ready", ""},
      {nullptr, {{"state", 3}}, "3", ""},
      {{{"url", " s "}}, {{"url", " p "}}, "", "p"},
      {{{"url", " s "}}, {{"url", "  "}}, "", "s"},
      {{{"url", 5}}, Json::object(), "", "5"},
  };
  for (const auto& c : cases) {
    // Source and payload are filled; the first member is left "".
    const BridgeRecord r{"", c.source, c.payload};
    EXPECT_EQ(status_page_state(&r), c.state) << c.payload.dump();
    EXPECT_EQ(status_page_url(&r), c.url) << c.payload.dump();
  }
  EXPECT_EQ(status_page_state(nullptr), "");
  EXPECT_EQ(status_page_url(nullptr), "");
}

TEST_F(BridgeStateTest, DomBatchesAndConfirmations) {
  // The URL and title are trimmed and the empty project becomes none. scrollTop 120.5 is kept, the
  // non-numeric scrollHeight becomes 0, and the missing clientHeight is 0.
  ingest(event("dom_messages", Json{{"source", {{"url", " u "}, {"title", " t "}, {"project", ""}}},
                                    {"payload", {{"messages", one_message("m")}, {"scrollTop", 120.5}, {"scrollHeight", "x"}}}}));
  auto batch = state.latest_dom_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->messages.size(), 1u);
  EXPECT_EQ(batch->url, "u");
  EXPECT_EQ(batch->title, "t");
  EXPECT_FALSE(batch->project);
  EXPECT_DOUBLE_EQ(batch->scroll_top, 120.5);
  EXPECT_DOUBLE_EQ(batch->scroll_height, 0);
  EXPECT_DOUBLE_EQ(batch->client_height, 0);
  EXPECT_EQ(state.latest_dom_batch_received_at(), batch->received_at);

  // An empty batch still becomes the latest (the page may have nothing to show yet).
  ingest(event("dom_messages", Json{{"payload", {{"messages", Json::array()}}}}));
  EXPECT_TRUE(state.latest_dom_batch()->messages.empty());

  // The first confirmation takes a trimmed uuid, the tab id and the source URL. The second has no
  // source and takes the payload url. The third is dropped because its payload is not an object.
  ingest(event("conversation_id_confirmed", Json{{"source", {{"url", "src"}}}, {"payload", {{"real_uuid", " r1 "}, {"tab_id", 7}}}}));
  ingest(event("conversation_id_confirmed", Json{{"payload", {{"real_uuid", "r2"}, {"url", "p"}}}}));
  ingest(event("conversation_id_confirmed", Json{{"payload", "not an object"}}));
  auto confirmations = state.consume_conversation_id_confirmations();
  ASSERT_EQ(confirmations.size(), 2u);
  EXPECT_EQ(confirmations[0].real_uuid, "r1");
  EXPECT_EQ(confirmations[0].tab_id, 7);
  EXPECT_EQ(confirmations[0].source_url, "src");
  EXPECT_EQ(confirmations[1].source_url, "p");
  // Consuming empties the queue, so a second call returns nothing.
  EXPECT_TRUE(state.consume_conversation_id_confirmations().empty());
}

TEST_F(BridgeStateTest, UnknownAndWidgetEventsAreIgnored) {
  // A widget action carrying messages is not a snapshot, and an unknown event name is ignored even
  // with a snapshot-shaped body.
  ingest(event("widget_save_open", Json{{"payload", {{"snapshot", {{"messages", one_message()}}}}}}));
  ingest(event("something_new", snapshot_envelope("u", one_message())));
  EXPECT_FALSE(state.latest_snapshot());
  EXPECT_FALSE(state.latest_status());
}

TEST(ImageCount, CountsBlocksAndMarkdownWebImages) {
  // The scheme matches in any letter case, and spaces inside the parentheses are allowed. The
  // second number counts the block plus both web images (3), while the first equals the two web
  // images.
  const auto one = parse_messages(Json::parse(R"J([{"role":"user",
    "text":"![a](https://x/1.png) and ![b]( HTTP://x/2.png )",
    "image_blocks":[{"img_ref":"r"}]}])J"));
  EXPECT_EQ(count_snapshot_images(one), std::make_pair(2, 3));

  struct Case {
    const char* text;
    int web;
  } cases[] = {
      {"![](https://x)", 1},
      {"![alt](\n  https://x/y)", 1},
      {"![alt](ftp://x/y)", 0},
      {"![alt](/local.png)", 0},
      {"![alt](https://)", 0},
      {"![alt] (https://x)", 0},
      {"![a ![b](https://x)", 1},
      {"![a](https://x)![b](http://y)", 2},
      {"![unclosed(https://x)", 0},
  };
  for (const auto& c : cases) {
    const Json raw = Json::array({{{"role", "user"}, {"text", c.text}}});
    EXPECT_EQ(count_snapshot_images(parse_messages(raw)), std::make_pair(c.web, c.web)) << c.text;
    // Raw JSON and parsed messages must give the same pair.
    EXPECT_EQ(count_snapshot_images(raw), std::make_pair(c.web, c.web)) << c.text;
  }
}

TEST(ImageCount, LongTextsWithManyOpeningsStayLinear) {
  std::string text;
  // 200,000 unclosed "![" openings (400,000 characters) must still count zero without quadratic
  // rescanning.
  for (int i = 0; i < 200'000; ++i) text += "![";
  EXPECT_EQ(count_snapshot_images(Json::array({{{"role", "u"}, {"text", text}}})), std::make_pair(0, 0));
}

TEST(WidgetSaveOpen, FixtureSnapshotIsExtractedAndCounted) {
  test::ensure_edition_registered();
  const Json expect = load_json("widget_save_open.json.expect.json");
  ReceiverEvent action = event("widget_save_open", load_json("widget_save_open.json"));
  // Pulls the snapshot JSON out of the widget action's payload.
  const auto snap = extract_widget_save_open_snapshot(action);
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["url"], expect["url"]);
  const auto raw_counts = count_snapshot_images((*snap)["messages"]);
  EXPECT_EQ(Json::array({raw_counts.first, raw_counts.second}), expect["count_snapshot_images"]);
  const auto messages = parse_messages((*snap)["messages"]);
  EXPECT_EQ(messages.size(), expect["valid_messages"].get<std::size_t>());
  // Counting the parsed messages gives the same pair as counting the raw ones.
  EXPECT_EQ(count_snapshot_images(messages), raw_counts);
}

TEST(WidgetSaveOpen, NoSnapshotWithoutMessages) {
  // Empty messages, missing messages, a string snapshot, a string payload and an empty envelope
  // all give no snapshot.
  const Json payloads[] = {
      Json{{"payload", {{"snapshot", {{"messages", Json::array()}, {"url", "u"}}}}}},
      Json{{"payload", {{"snapshot", {{"url", "u"}}}}}},
      Json{{"payload", {{"snapshot", "text"}}}},
      Json{{"payload", "x"}},
      Json::object(),
  };
  for (const Json& p : payloads) EXPECT_FALSE(extract_widget_save_open_snapshot(event("widget_save_open", p))) << p.dump();
}

}  // namespace
}  // namespace kivo::bridge

// The save pipeline against a real in-process receiver, with the windows replaced by test
// doubles that drive them the way a user would.
#include <thread>

#include <gtest/gtest.h>

#include "bridge/bridge_state.h"
#include "bridge/local_receiver.h"
#include "core/localization.h"
#include "core/settings.h"
#include "journal/recovery.h"
#include "save/orchestration.h"
#include "save/title_tags.h"
#include "save/widget_loop.h"
#include "support/test_env.h"

namespace kivo::save {
namespace {

using namespace std::chrono_literals;

// Builds one message object with a role and a text, the shape that snapshot and dom_messages
// payloads carry in their messages array.
Json message(const std::string& role, const std::string& text) { return Json{{"role", role}, {"text", text}}; }

// Each test drives save_once_impl against a live local receiver. Status, snapshot and dom_messages
// events are published into the receiver the way the extension would send them. The context's
// dialog callbacks act as the windows, so a test sets only the callbacks that its mode opens. The
// boxes vector records every message box, so a test can check that each refusal is shown once.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    profile.env().set("KIVO_LOCAL_RECEIVER_PORT", "0");
    // Saves go under the isolated profile's root. current_save_dir and saved_md both read this
    // same folder, so the three paths must be changed together.
    profile.env().set("SAVE_DIRECTORY", (profile.root() / "saves").string());
    receiver = bridge::start_local_receiver();
    flags = std::make_unique<bridge::BridgeRuntimeFlags>();
    // The context holds raw pointers to the receiver, the state and the flags. These are fixture
    // members, so they outlive every save_once_impl call made in a test body.
    ctx.runtime.receiver = receiver.get();
    ctx.runtime.bridge_state = &state;
    ctx.runtime.bridge_runtime = flags.get();
    ctx.external_extension_mode = true;
    ctx.status_wait_seconds = 1.0;
    ctx.default_title = "ChatGPT_Conversation";
    // Every message box text, whatever its title, is appended to boxes. The tests compare boxes
    // against localized texts from t().
    ctx.show_tk_messagebox = [this](const std::string&, const std::string&, const std::string& msg) { boxes.push_back(msg); };
    ctx.show_bridge_extension_disabled_dialog = [this] { boxes.push_back("extension disabled"); };
    // Only addresses that contain "/c/" count as restorable chats. The bare root address used in
    // the refusal test fails this check.
    ctx.is_restorable_chat_url = [](const std::string& url) { return url.find("/c/") != std::string::npos; };
    // These lambdas capture this and read vendor only when they are called, so assigning vendor
    // after them still works, as long as no callback runs inside SetUp.
    ctx.build_crash_buffer_manager = [this] { return build_crash_buffer_manager(vendor); };
    ctx.extract_conv_id_from_url = [this](const std::string& url) { return extract_conv_id_from_url(url, vendor); };
    vendor = VendorSpec{"chatgpt", "ChatGPT_Conversation", {"chatgpt_conversation", "new chat", "chatgpt"},
                        R"(/(?:c|gg)/([A-Za-z0-9\-]+))", "ChatGPT_KIVO/buffer", "chatgpt"};
    // The renderer writes a "# title" header and then one "role: text" line per message. Tests can
    // then check titles and message order by plain substring search in the saved file.
    save_ctx.render_markdown = [](const std::string& title, const std::string&, const std::string&,
                                  const std::vector<ChatMessage>& m, const std::optional<std::string>&, bool) {
      std::string out = "# " + title + "\n";
      for (const auto& x : m) out += x.role + ": " + x.text + "\n";
      return out;
    };
    save_ctx.current_save_dir = [this] { return profile.root() / "saves"; };
    save_ctx.show_tk_messagebox = ctx.show_tk_messagebox;
    // Markdown is the only output format, so every successful save shows up in saved_md. The crash
    // buffer is turned on, so realtime captures leave journals for scan_orphans to find.
    Json s = load_settings();
    s["OUTPUT_FORMAT"] = {"md"};
    s["CRASH_BUFFER_ENABLED"] = true;
    save_settings(s);
  }
  void TearDown() override {
    // The receiver is null if SetUp did not reach start_local_receiver, hence the check.
    if (receiver) receiver->stop();
  }
  // Publishes a status event from localhost. The pageState value ("ready", "human_check",
  // "content_ready", "layout_unrecognised") decides whether a later save goes ahead, refuses, or
  // asks the page first.
  void publish_status(const std::string& url, const std::string& state_name = "ready") {
    receiver->publish("status", {{"source", {{"url", url}}}, {"payload", {{"pageState", state_name}, {"url", url}}}},
                      "127.0.0.1", "/event");
  }
  void publish_snapshot(const std::string& url, const std::string& title, const Json& messages) {
    receiver->publish("snapshot", {{"source", {{"url", url}, {"title", title}}}, {"payload", {{"messages", messages}}}},
                      "127.0.0.1", "/event");
  }
  // Drains every queued command in order. A second call returns only the commands issued since the
  // first call.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    while (auto c = receiver->pop_next_command()) out.push_back((*c)["command"]);
    return out;
  }
  // The error_code overload of directory_iterator turns a missing md folder, or a file standing in
  // its place, into an empty list instead of an exception.
  std::vector<fs::path> saved_md() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(profile.root() / "saves" / "md", ec)) out.push_back(e.path());
    return out;
  }
  // Opens the chatgpt crash buffer folder anew on each call, so scan_orphans sees whatever
  // journals the saves left on disk.
  journal::BufferManager journals() { return journal::BufferManager("chatgpt", journal::crash_buffer_dir(), true); }

  test::IsolatedProfile profile;
  std::unique_ptr<bridge::LocalReceiver> receiver;
  bridge::ExtensionBridgeState state;
  std::unique_ptr<bridge::BridgeRuntimeFlags> flags;
  BridgeContext ctx;
  SaveContext save_ctx;
  VendorSpec vendor;
  // Collects message box texts across all saves within one test. It is cleared only where a test
  // does so explicitly.
  std::vector<std::string> boxes;
};

TEST_F(PipelineTest, RealtimeCaptureFollowsTheConversationKeepsSwitchedOnesAndSaves) {
  const std::string a = "https://chatgpt.com/c/aaa-111", b = "https://chatgpt.com/c/bbb-222";
  publish_status(a);
  publish_snapshot(a, "Chat A", Json::array({message("user", "hello")}));
  std::this_thread::sleep_for(1100ms);
  std::vector<Json> seen;
  // This replaces the realtime window. Each collect() is one poll of the live state. Between polls
  // the test grows A's page, switches to B, then adds B's reply, and finally answers Save with
  // true.
  ctx.show_realtime_dialog = [&](const std::function<Json()>& collect) -> std::optional<bool> {
    publish_snapshot(a, "Chat A", Json::array({message("user", "hello"), message("assistant", "hi there\nfriend")}));
    seen.push_back(collect());
    std::this_thread::sleep_for(1100ms);
    publish_snapshot(b, "Chat B", Json::array({message("user", "other")}));
    seen.push_back(collect());  // the switch
    std::this_thread::sleep_for(1100ms);
    publish_snapshot(b, "Chat B", Json::array({message("user", "other"), message("assistant", "reply")}));
    seen.push_back(collect());
    return true;  // Save
  };
  ASSERT_TRUE(save_once_impl(ctx, save_ctx, vendor, "realtime"));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["count"], 2);
  // The tail text flattens the newline inside the last message, so "hi there\nfriend" becomes "hi
  // there friend".
  EXPECT_EQ(seen[0]["tail_text"], "hi there friend");
  // Right after the switch, the poll returns a plain 0 rather than an object with a count.
  EXPECT_EQ(seen[1], 0) << "a conversation switch resets the count";
  EXPECT_EQ(seen[2]["count"], 2);
  const auto cmds = commands();
  EXPECT_EQ(cmds.front(), "start_realtime_capture");
  // Capture is started once for A and again after the switch to B. A single stop ends the run.
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "start_realtime_capture"), 2);
  EXPECT_EQ(cmds.back(), "stop_realtime_capture");
  // A's journal stays for recovery, B's was deleted by the save.
  auto orphans = journals().scan_orphans();
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].conversation_id, "aaa-111");
  const auto files = saved_md();
  ASSERT_EQ(files.size(), 1u);
  // The saved file holds B's final state, including the reply that was published last.
  EXPECT_NE(test::read_text(files[0]).find("assistant: reply"), std::string::npos);
}

TEST_F(PipelineTest, RealtimeWindowClosedKeepsTheJournalCancelDeletesIt) {
  const std::string a = "https://chatgpt.com/c/ccc-333";
  // The first pass returns an empty optional (the window was closed). The second pass returns
  // false (Cancel). Neither pass saves anything.
  for (std::optional<bool> outcome : {std::optional<bool>(), std::optional<bool>(false)}) {
    publish_status(a);
    publish_snapshot(a, "C", Json::array({message("user", "start")}));  // the page as capture starts
    std::this_thread::sleep_for(1100ms);
    ctx.show_realtime_dialog = [&](const std::function<Json()>& collect) {
      publish_snapshot(a, "C", Json::array({message("user", "keep me")}));
      collect();
      return outcome;
    };
    EXPECT_FALSE(save_once_impl(ctx, save_ctx, vendor, "realtime"));
  }
  // After both passes exactly one orphan journal remains.
  EXPECT_EQ(journals().scan_orphans().size(), 1u) << "closed window kept, cancel deleted";
  EXPECT_TRUE(saved_md().empty());
}

TEST_F(PipelineTest, ScrollSnapshotMergesBatchesFromTheTop) {
  const std::string url = "https://chatgpt.com/c/ddd-444";
  publish_status(url);
  // Each enqueue queues one get_dom_messages command, which the test answers with a dom_messages
  // event. The pages arrive newest first (m3 and m4, then m1 to m3), as when scrolling upward.
  // Returning true with the batches lets the save go ahead.
  ctx.show_scroll_snap_dialog = [&](const std::function<void()>& enqueue, const std::function<std::optional<Json>()>& collect) {
    std::vector<Json> batches;
    const std::vector<Json> pages = {Json::array({message("user", "m3"), message("assistant", "m4")}),
                                     Json::array({message("user", "m1"), message("assistant", "m2"), message("user", "m3")})};
    for (const auto& page : pages) {
      enqueue();
      std::this_thread::sleep_for(1100ms);
      receiver->publish("dom_messages", {{"source", {{"url", url}, {"title", "Scrolled"}}}, {"payload", {{"messages", page}}}},
                        "127.0.0.1", "/event");
      if (auto got = collect()) batches.push_back(*got);
      // A second collect with no new event returns nothing, so a batch is never counted twice.
      EXPECT_FALSE(collect().has_value()) << "the same batch is collected once";
    }
    return std::make_pair(batches, true);
  };
  ASSERT_TRUE(save_once_impl(ctx, save_ctx, vendor, "scroll_snap"));
  EXPECT_EQ(commands(), (std::vector<std::string>{"get_dom_messages", "get_dom_messages"}));
  const std::string md = test::read_text(saved_md().at(0));
  const auto p1 = md.find("m1"), p2 = md.find("m2"), p3 = md.find("m3"), p4 = md.find("m4");
  // The merge puts the older page before the newer one and keeps the overlapping m3 only once,
  // giving m1, m2, m3, m4.
  EXPECT_TRUE(p1 < p2 && p2 < p3 && p3 < p4) << md;
  EXPECT_EQ(md.find("m3", p3 + 1), std::string::npos) << "m3 once";
  // The file title comes from the dom_messages source title.
  EXPECT_NE(md.find("# Scrolled"), std::string::npos);
}

TEST_F(PipelineTest, RefusalsExplainThemselvesOnce) {
  // A challenge page refuses with its own text; a stale status with the extension notice.
  publish_status("https://chatgpt.com/c/eee", "human_check");
  EXPECT_FALSE(save_once_impl(ctx, save_ctx, vendor, "save"));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], t("human_check.body"));
  // The root address has no "/c/" part, so it fails the restorable check set in SetUp.
  publish_status("https://chatgpt.com/", "content_ready");
  EXPECT_FALSE(save_once_impl(ctx, save_ctx, vendor, "save"));
  EXPECT_EQ(boxes.back(), t("no_chat_selected"));
  EXPECT_TRUE(saved_md().empty());
}

TEST_F(PipelineTest, ASnapshotWithoutTitleOrAddressIsSavedUnderTheDefaultTitle) {
  // The widget's snapshot carries only what the page had; a page without a title once ended the
  // program instead of saving.
  publish_status("https://chatgpt.com/c/ggg-777");
  // This snapshot carries messages only, with no url or title. The header must therefore fall back
  // to ctx.default_title.
  const Json pushed{{"messages", Json::array({message("user", "question"), message("assistant", "answer")})}};
  ASSERT_TRUE(save_once_impl(ctx, save_ctx, vendor, "save", pushed));
  const auto files = saved_md();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(test::read_text(files[0]).find("# ChatGPT_Conversation"), std::string::npos);
}

TEST_F(PipelineTest, AnUnrecognisedPageLayoutIsExplainedInsteadOfSavingNothing) {
  const std::string url = "https://chatgpt.com/c/fff-666";
  // These are the details an unrecognised layout reports: the observer version and the selectors
  // that matched nothing.
  const Json details{{"observerVersion", "1.1.0"},
                     {"failedSelectors", Json::array({"pairTurn: [data-turn-key]", "message: [data-message-author-role]"})}};
  const auto publish_layout = [&] {
    receiver->publish("status",
                      {{"source", {{"url", url}}}, {"payload", {{"pageState", "layout_unrecognised"}, {"url", url}, {"details", details}}}},
                      "127.0.0.1", "/event");
  };
  publish_layout();
  // A save asks the page first (the service's API may still answer), then explains.
  EXPECT_FALSE(save_once_impl(ctx, save_ctx, vendor, "save"));
  // Exactly one capture_snapshot command is queued before the refusal box appears.
  EXPECT_EQ(commands(), (std::vector<std::string>{"capture_snapshot"}));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], t("layout_unrecognised.body"));

  // The widget's save button: an empty snapshot that says why.
  const Json pushed{{"messages", Json::array()}, {"url", url}, {"title", "T"},
                    {"debug", {{"pageState", "layout_unrecognised"}, {"failedSelectors", details["failedSelectors"]}}}};
  EXPECT_FALSE(save_once_impl(ctx, save_ctx, vendor, "save", pushed));
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1], t("layout_unrecognised.body"));

  // Scroll snapshot and realtime capture cannot follow such a page: no window opens.
  bool dialog = false;
  ctx.show_scroll_snap_dialog = [&](const std::function<void()>&, const std::function<std::optional<Json>()>&) {
    dialog = true;
    return std::make_pair(std::vector<Json>{}, false);
  };
  ctx.show_realtime_dialog = [&](const std::function<Json()>&) -> std::optional<bool> {
    dialog = true;
    return false;
  };
  publish_layout();
  EXPECT_FALSE(save_once_impl(ctx, save_ctx, vendor, "scroll_snap"));
  publish_layout();
  EXPECT_FALSE(save_once_impl(ctx, save_ctx, vendor, "realtime"));
  EXPECT_FALSE(dialog);
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[2], t("layout_unrecognised.body"));
  EXPECT_EQ(boxes[3], t("layout_unrecognised.body"));
  // Neither the scroll attempt nor the realtime attempt queued a command; both refused before
  // asking the page.
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(saved_md().empty());
  EXPECT_NE(t("layout_unrecognised.body").find("KIVO Bridge"), std::string::npos);
}

TEST_F(PipelineTest, ASaveThatWritesNothingIsAFailureShownWithItsReasonAndFolder) {
  const std::string url = "https://chatgpt.com/c/fff-666";
  publish_status(url);
  // A file stands where the Markdown folder should be: no format can be written.
  test::write_text(profile.root() / "saves" / "md", "not a folder");
  const Json snapshot = {{"url", url}, {"title", "Plans"}, {"messages", Json::array({message("user", "hello")})}};
  EXPECT_FALSE(save_once_impl(ctx, save_ctx, vendor, "save", snapshot));
  ASSERT_EQ(boxes.size(), 1u);
  // The failure box must name both the blocked path and the localized not_a_folder reason.
  EXPECT_NE(boxes[0].find((profile.root() / "saves" / "md").string()), std::string::npos) << boxes[0];
  EXPECT_NE(boxes[0].find(t("save.reason.not_a_folder")), std::string::npos) << boxes[0];
  EXPECT_TRUE(saved_md().empty());

  // With the folder back, the same press saves and says nothing more.
  fs::remove(profile.root() / "saves" / "md");
  boxes.clear();
  EXPECT_TRUE(save_once_impl(ctx, save_ctx, vendor, "save", snapshot));
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(saved_md().size(), 1u);
}

TEST_F(PipelineTest, ASaveTheLedgerCannotNoteIsShownAsSavedButNotRecorded) {
  const std::string url = "https://chatgpt.com/c/eee-555";
  publish_status(url);
  std::vector<std::string> recorded;
  // While this optional holds a failure, the ledger callback reports it after every save.
  std::optional<RecordFailure> failure = RecordFailure{"disk_full", profile.root() / "data"};
  save_ctx.record_saved_conversation = [&](const fs::path&, const std::string&, const std::string& id,
                                           const std::string&, const std::vector<fs::path>&) {
    recorded.push_back(id);
    return failure;
  };
  const Json snapshot = {{"url", url}, {"title", "Plans"}, {"messages", Json::array({message("user", "hello")})}};
  // The file is written and the id "eee-555" is recorded, yet the call returns false. A single box
  // names the saved file, the data folder and the disk_full reason.
  EXPECT_FALSE(save_once_impl(ctx, save_ctx, vendor, "save", snapshot)) << "no plain saved notice";
  EXPECT_EQ(recorded, std::vector<std::string>{"eee-555"});
  EXPECT_EQ(saved_md().size(), 1u);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find(saved_md()[0].string()), std::string::npos) << boxes[0];
  EXPECT_NE(boxes[0].find((profile.root() / "data").string()), std::string::npos) << boxes[0];
  EXPECT_NE(boxes[0].find(t("save.reason.disk_full")), std::string::npos) << boxes[0];

  // Recorded: the plain notice follows, no warning.
  failure.reset();
  boxes.clear();
  EXPECT_TRUE(save_once_impl(ctx, save_ctx, vendor, "save", snapshot));
  EXPECT_TRUE(boxes.empty());
}

TEST(ScrollMerge, RepeatsWithinABatchSurvive) {
  auto m = [](const std::string& text) { return ChatMessage{"user", text, {}, {}, {}, {}, false, {}, {}}; };
  // The batches are given newest first. The two "a" entries in the older batch are both kept. The
  // "c" that both batches share appears once, giving a, a, b, c, d.
  auto merged = merge_scroll_snap_batches({{m("c"), m("d")}, {m("a"), m("a"), m("b"), m("c")}});
  std::vector<std::string> texts;
  for (const auto& x : merged) texts.push_back(x.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "a", "b", "c", "d"}));
}

TEST(TitleTags, TagsOnTheBaseNameAndConfirmedTitles) {
  test::IsolatedProfile profile;
  Json s = load_settings();
  s["TAG_LIST"] = {"A", "B"};
  s["TAG_PATTERN"] = "[{tag}]";
  s["TAG_POSITION"] = "head";
  save_settings(s);
  // The pattern is filled once per tag and the results are joined with nothing in between: A and B
  // give "[A][B]".
  EXPECT_EQ(build_tag_string(load_settings()), "[A][B]");
  SaveContext ctx;
  TitleInputs in{"Plan", "Plan", std::nullopt, 1, 0, 0};
  auto res = resolve_title_with_confirm(in, ctx);
  ASSERT_TRUE(res.has_value());
  auto [base, title] = apply_tags_to_basename("2025_01_31_Plan", *res, std::nullopt, {});
  // With TAG_POSITION "head", the tag string is put before the base name. The title stays
  // untagged.
  EXPECT_EQ(base, "[A][B]2025_01_31_Plan");
  EXPECT_EQ(title, "Plan");

  // A confirmed "[A]My talk" with body tags "[A]", file-name tags off, body-title tags off.
  s["TAG_APPLY_TO_FILENAME"] = false;
  save_settings(s);
  TitleResolution confirmed;
  confirmed.title = "[A]My talk";
  confirmed.title_confirm_used_full = true;
  // The clean title drops the "[A]" body tag from the confirmed title. With file-name tags off,
  // both the base name and the title come out as "My talk".
  const auto clean = compute_confirm_clean_title(confirmed.title, "[A]", true);
  auto [base2, title2] = apply_tags_to_basename("[A]My talk", confirmed, std::string("[A]"), clean);
  EXPECT_EQ(base2, "My talk");
  EXPECT_EQ(title2, "My talk");

  // The title dialog's Cancel ends the save before anything is written.
  s["TITLE_CONFIRM"] = true;
  save_settings(s);
  // A prompt that returns false with no text acts as Cancel, so resolve_title_with_confirm yields
  // no title and nothing is written.
  ctx.confirm_title_prompt = [](const std::string&, auto, auto, auto) {
    return std::make_pair(false, std::optional<std::string>());
  };
  EXPECT_FALSE(resolve_title_with_confirm(in, ctx).has_value());
}

}  // namespace
}  // namespace kivo::save

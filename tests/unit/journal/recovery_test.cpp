/*
 * Tests startup and on-demand recovery of crash journals written through BufferManager. The
 * fixture writes journals into the isolated profile's crash buffer folder and merges settings. It
 * also wraps the recovery dialog so each test can script a decision and count how often the dialog
 * opened. run_startup_recovery and run_recovery_now take that dialog plus optional save and log
 * callbacks, and return counts of purged, saved, discarded and deferred journals; the tests
 * compare these counts with what remains on disk. The save function from make_recovery_save_fn is
 * tested on its own with stub renderers: file names per format, image folders beside Markdown, and
 * failure when a format cannot be written.
 */
#include <regex>

#include <gtest/gtest.h>

#include "core/localization.h"
#include "core/settings.h"
#include "journal/recovery.h"
#include "support/test_env.h"

namespace kivo::journal {
namespace {

// Each test gets its own isolated profile, constructed before SetUp, so the settings and journals
// written here stay inside it; the English override makes localised strings such as "(untitled)"
// and the empty-recovery message comparable.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { set_lang_override("en"); }
  // Clearing the override keeps the English choice from reaching later tests in the same process.
  void TearDown() override { set_lang_override(std::nullopt); }

  // Each call gives a fresh manager over the same crash buffer folder, so journals opened by one
  // manager are found by the next through the files alone.
  BufferManager manager() { return BufferManager("chatgpt", crash_buffer_dir(), true); }
  // Writes one journal and returns its file path; the URL is built from the id only when a title
  // is given, so untitled journals carry an empty URL.
  fs::path journal(const std::string& id, const std::string& title, const std::vector<std::string>& texts,
                   int days_old = 0) {
    auto m = manager();
    auto h = m.open(id, title, title.empty() ? "" : "https://chatgpt.com/c/" + id);
    int i = 0;
    // Roles alternate starting with "user": i=0 gives user, i=1 assistant, i=2 user again.
    for (const auto& text : texts) m.write_message(h.get(), "", i++ % 2 ? "assistant" : "user", text);
    // Back-dates the file's modification time by whole days, so age-based deletion sees it as that
    // old; for example, days_old=10 puts it 240 hours in the past.
    if (days_old) fs::last_write_time(h->path, fs::file_time_type::clock::now() - std::chrono::hours(24 * days_old));
    return h->path;
  }
  // Merges only the given top-level keys into the stored settings and saves them, leaving every
  // other setting as it was loaded.
  void settings(const Json& partial) {
    Json s = load_settings();
    for (auto it = partial.begin(); it != partial.end(); ++it) s[it.key()] = it.value();
    save_settings(s);
  }
  // Wraps a scripted decision so that each time the dialog opens, dialogs is bumped; tests assert
  // zero to prove it never opened.
  RecoveryDialogFn dialog_that(std::function<RecoveryDecision(const std::vector<RecoveryRow>&)> fn) {
    return [this, fn](const std::vector<RecoveryRow>& rows) {
      ++dialogs;
      return fn(rows);
    };
  }

  test::IsolatedProfile profile;
  int dialogs = 0;
};

// Recovery is not switched on here, yet the 7-day limit still removes the 10-day-old journal and
// keeps the 2-day-old one, without asking.
TEST_F(RecoveryTest, DisabledRecoveryStillAgesJournalsOutAndShowsNothing) {
  settings({{"CRASH_BUFFER_AUTO_DELETE_DAYS", 7}});
  const auto old = journal("old1", "Old", {"hi"}, 10);
  const auto fresh = journal("new1", "New", {"hi"}, 2);
  auto counts = run_startup_recovery("ChatGPT", dialog_that([](auto&) { return RecoveryDecision{}; }), nullptr, nullptr);
  // purged counts the files removed for age: one of the two.
  EXPECT_EQ(counts.purged, 1);
  EXPECT_EQ(dialogs, 0);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(fresh));
}

TEST_F(RecoveryTest, NoJournalsMeansNoDialogAndOnDemandSaysSo) {
  settings({{"CRASH_BUFFER_ENABLED", true}});
  // With no journals the startup path returns without calling the dialog.
  run_startup_recovery("ChatGPT", dialog_that([](auto&) { return RecoveryDecision{}; }), nullptr, nullptr);
  EXPECT_EQ(dialogs, 0);
  std::vector<std::string> boxes;
  // The on-demand path reports the empty case through the message callback instead, recorded as
  // title|text.
  run_recovery_now("ChatGPT", dialog_that([](auto&) { return RecoveryDecision{}; }),
                   [&](const std::string& title, const std::string& text) { boxes.push_back(title + "|" + text); },
                   nullptr, nullptr);
  EXPECT_EQ(boxes, std::vector<std::string>{"Auto Recovery|No unsaved logs were found."});
}

// Rows are built straight from the manager's files, so recovery need not be enabled.
TEST_F(RecoveryTest, RowsNameUntitledPendingJournalsAndCutLongExcerpts) {
  // 150 characters exceed the excerpt limit: the row keeps the first 100 and appends an ellipsis.
  journal("", "", {std::string(150, 'q')});
  // An empty title falls back to the id as the row's title.
  journal("abc-123", "", {"short question"});
  journal("def", "Meeting notes", {"x"});
  auto m = manager();
  auto rows = recovery_rows(m);
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, RecoveryRow> by_title;
  // Keyed by title because the order of rows is not asserted.
  for (const auto& r : rows) by_title[r.title] = r;
  ASSERT_TRUE(by_title.count("(untitled)"));
  EXPECT_EQ(by_title["(untitled)"].excerpt, std::string(100, 'q') + "…");
  EXPECT_EQ(by_title["abc-123"].excerpt, "short question");
  EXPECT_NE(by_title["Meeting notes"].detail.find("Messages: 1"), std::string::npos);
  EXPECT_NE(by_title["Meeting notes"].detail.find("Started: "), std::string::npos);
}

TEST_F(RecoveryTest, SaveTwoOfThreeKeepsWhatCouldNotBeSaved) {
  settings({{"CRASH_BUFFER_ENABLED", true}});
  // Three journals with distinct ids and first messages, so the recorded calls show which journal
  // each save received.
  const auto a = journal("aaa", "A", {"one"});
  const auto b = journal("bbb", "B", {"two"});
  const auto c = journal("ccc", "C", {"three"});
  std::vector<std::string> saved_ids;
  RecoverySaveFn save = [&](const std::string& id, const std::string& title, const std::string& url,
                            const std::vector<ChatMessage>& msgs) {
    saved_ids.push_back(id + "|" + title + "|" + url + "|" + msgs.at(0).text);
    // A throwing save must be caught by recovery: the journal stays on disk and the failure is
    // logged with its id.
    if (id == "bbb") throw std::runtime_error("disk full");
    return true;
  };
  std::vector<std::string> logged;
  // Records the message together with the value of the context's second pair, which the
  // expectation below shows to be the journal id.
  RecoveryLogFn log = [&](const std::string& m, const LogContext& ctx) { logged.push_back(m + " " + ctx.at(1).second); };
  // The decision lists, in order, the journals to save, to discard and to defer: a and b are saved
  // and c is deferred.
  auto counts = run_startup_recovery(
      "ChatGPT", dialog_that([&](auto&) { return RecoveryDecision{{a, b}, {}, {c}}; }), save, log);
  // Only a counts as saved because b's save threw; the deferred c is counted separately.
  EXPECT_EQ(counts.saved, 1);
  EXPECT_EQ(counts.deferred, 1);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b)) << "a failed save keeps the journal";
  EXPECT_TRUE(fs::exists(c));
  // The save received the id, the title, the URL rebuilt from the id, and the first message text.
  EXPECT_EQ(saved_ids.at(0), "aaa|A|https://chatgpt.com/c/aaa|one");
  EXPECT_EQ(logged, std::vector<std::string>{"recovery save_fn failed bbb"});

  // The on-demand run finds the kept b and the deferred c again, and discarding both leaves no
  // orphan journals.
  counts = run_recovery_now("ChatGPT", dialog_that([&](auto&) { return RecoveryDecision{{}, {b, c}, {}}; }), nullptr,
                            save, log);
  EXPECT_EQ(counts.discarded, 2);
  EXPECT_TRUE(manager().scan_orphans().empty());
}

TEST_F(RecoveryTest, SaveFunctionWritesEachFormatWithItsOwnNames) {
  settings({{"OUTPUT_FORMAT", "html,md"}, {"SAVE_DIRECTORY", (profile.root() / "saves").string()}});
  RecoveryRenderers renderers;
  // The HTML stub packs its inputs into the output, so the file shows what the save passed: title,
  // URL, message count, whether tags were given, whether the chat was temporary, and the
  // timestamp's length.
  renderers.render_html = [](const std::string& title, const std::string& url, const std::string& ts,
                             const std::vector<ChatMessage>& m, const std::optional<std::string>& tags, bool temp) {
    return "<html>" + title + "|" + url + "|" + std::to_string(m.size()) + "|" + (tags ? "tags" : "-") + "|" +
           (temp ? "temp" : "normal") + "|" + std::to_string(ts.size()) + "</html>";
  };
  renderers.render_markdown = [](auto&, auto&, auto&, auto&, auto&, bool) { return std::string("# md"); };
  // Only a URL containing "temporary" counts as a temporary chat, so the first save below is
  // temporary and the second is not.
  renderers.is_temporary_chat_url = [](const std::string& url) { return url.find("temporary") != std::string::npos; };
  auto save = make_recovery_save_fn(profile.root() / "default", renderers, nullptr);
  const std::vector<ChatMessage> msgs = {{"user", "hi", {}, {}, {}, {}, false, {}, {}}};
  // Two saves under one title give two distinct files; ':' and '/' become '_', so "Plan: a/b"
  // starts "Plan_ a_b_".
  ASSERT_TRUE(save("abc", "Plan: a/b", "https://chatgpt.com/?temporary-chat=true", msgs));
  ASSERT_TRUE(save("abc", "Plan: a/b", "", msgs));
  // With no messages the save returns false and writes nothing, as the count of three HTML files
  // confirms.
  EXPECT_FALSE(save("abc", "x", "", {}));
  // A blank title falls back to "recovered_" plus the id.
  ASSERT_TRUE(save("zzz", "  ", "", msgs));

  std::vector<std::string> html;
  for (const auto& e : fs::directory_iterator(profile.root() / "saves" / "html")) html.push_back(e.path().filename());
  // Sorting puts the two Plan files first and the recovered one last.
  std::sort(html.begin(), html.end());
  ASSERT_EQ(html.size(), 3u);
  EXPECT_TRUE(html[0].starts_with("Plan_ a_b_")) << html[0];
  EXPECT_TRUE(html[1].starts_with("Plan_ a_b_"));
  EXPECT_TRUE(html[2].starts_with("recovered_zzz_"));
  EXPECT_TRUE(fs::exists(profile.root() / "saves" / "md"));
  const std::string first = test::read_text(profile.root() / "saves" / "html" / html[0]);
  // Sorting cannot tell which Plan file is the temporary-chat one, so either marker is accepted;
  // 19 is the length of the timestamp passed to the renderer.
  EXPECT_TRUE(first.find("|temp|19") != std::string::npos || first.find("|normal|19") != std::string::npos) << first;
}

TEST_F(RecoveryTest, RecoveredMarkdownKeepsItsImagesAsFilesBesideIt) {
  settings({{"OUTPUT_FORMAT", "md"}, {"SAVE_DIRECTORY", (profile.root() / "saves").string()}});
  RecoveryRenderers renderers;
  // The addresses the document is given for its images, one a line.
  renderers.render_markdown = [](auto&, auto&, auto&, const std::vector<ChatMessage>& m, auto&, bool) {
    std::string out;
    for (const auto& msg : m)
      for (const auto& b : msg.image_blocks) out += b.local_href + "\n";
    return out;
  };
  auto save = make_recovery_save_fn(profile.root() / "default", renderers, nullptr);
  // The marker refers to the first image block, which has only a title and an inline data URI.
  ChatMessage msg{"user", "see [[KIVO_IMAGE_0]]", {}, {}, {}, {}, false, {}};
  ImageBlock shot;
  shot.title = "shot";
  shot.data_uri = "data:image/gif;base64,R0lGODlhAQABAAAAACw=";
  msg.image_blocks = {shot};
  ASSERT_TRUE(save("abc", "Plan", "", {msg}));

  const fs::path md_dir = profile.root() / "saves" / "md";
  std::vector<fs::path> docs;
  for (const auto& e : fs::directory_iterator(md_dir))
    if (e.path().extension() == ".md") docs.push_back(e.path());
  ASSERT_EQ(docs.size(), 1u);
  // Images go into a folder named after the document's stem plus "_files".
  const std::string folder = docs[0].stem().string() + "_files";
  // The renderer saw local_href already set to folder/title.ext, a path relative to the document,
  // with the extension taken from the data URI's image type.
  EXPECT_EQ(test::read_text(docs[0]), folder + "/shot.gif\n");
  // The folder holds the decoded bytes, checked by their first six characters.
  EXPECT_EQ(test::read_text(md_dir / folder / "shot.gif").substr(0, 6), "GIF89a");
}

TEST_F(RecoveryTest, AFormatThatCannotBeWrittenKeepsTheLogAndLongTitlesKeepTheirTime) {
  settings({{"OUTPUT_FORMAT", "html,md"}, {"SAVE_DIRECTORY", (profile.root() / "saves").string()}});
  RecoveryRenderers renderers;
  renderers.render_html = [](auto&, auto&, auto&, auto&, auto&, bool) { return std::string("<html></html>"); };
  renderers.render_markdown = [](auto&, auto&, auto&, auto&, auto&, bool) { return std::string("# md"); };
  auto save = make_recovery_save_fn(profile.root() / "default", renderers, nullptr);
  const std::vector<ChatMessage> msgs = {{"user", "hi", {}, {}, {}, {}, false, {}, {}}};
  // A file where the Markdown folder should be: not every format is on disk, so the log stays.
  test::write_text(profile.root() / "saves" / "md", "not a folder");
  // A file blocks the Markdown folder, so the save reports false even if HTML was written;
  // removing the file lets the next save succeed.
  EXPECT_FALSE(save("abc", "Plan", "", msgs));
  fs::remove(profile.root() / "saves" / "md");

  std::string title;
  // 110 three-byte characters make a 330-byte title, past the 255-byte name limit checked below.
  for (int i = 0; i < 110; ++i) title += "計";
  ASSERT_TRUE(save("abc", title, "", msgs));
  for (const char* fmt : {"html", "md"}) {
    for (const auto& e : fs::directory_iterator(profile.root() / "saves" / fmt)) {
      const std::string name = e.path().filename().string();
      // Skips files from other saves, including any HTML left by the failed attempt above.
      if (!name.starts_with("計")) continue;
      EXPECT_LE(name.size(), 255u) << name;
      // Shortening must cut the title, not the trailing _date_time suffix or the extension.
      EXPECT_TRUE(std::regex_search(name, std::regex(R"(_\d{8}_\d{6}\.(html|md)$)"))) << "the time survives: " << name;
    }
  }
}

}  // namespace
}  // namespace kivo::journal

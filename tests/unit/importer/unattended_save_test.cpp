// Saving imported conversations with the normal save's settings and helpers, without windows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <regex>

#include "core/encoding.h"
#include "core/settings.h"
#include "importer/ledger.h"
#include "importer/unattended_save.h"
#include "import_test_context.h"
#include "support/test_env.h"

namespace kivo::importer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using test::chat_message;

// Tests save_imported_conversation. It writes a conversation in each format listed in
// OUTPUT_FORMATS through the test save context, and records the written paths in a ledger when one
// is passed. The fixture isolates the profile, selects html and md, and sets TITLE_PARTS to the
// title alone; save() fixes the URL prefix, the update time and the vendor spec. The tests cover
// skipping or forcing against the ledger, partial and failed formats, missing PDF support without
// any window, long titles, tags and project folders, the order of planned_output_paths, and which
// times reach file names and bodies. two_messages supplies one user and one assistant message.
std::vector<ChatMessage> two_messages() {
  return {chat_message("user", "Where should we go in May?"), chat_message("assistant", "Kyoto is lovely in May.")};
}

class ImportSave : public ::testing::Test {
 protected:
  void SetUp() override {
    profile.env().set("OUTPUT_FORMATS", "html,md");
    // Clears OUTPUT_FORMAT from the environment, so only OUTPUT_FORMATS chooses the formats.
    profile.env().set("OUTPUT_FORMAT", std::nullopt);
    // The file base name is the title alone, so repeated saves meet the same name.
    update_settings(Json{{"TITLE_PARTS", "title"}});
  }

  ImportSaveResult save(const std::string& title, const std::string& id, ImportLedger* ledger, bool force = false,
                        std::vector<ChatMessage> messages = two_messages()) {
    // 1700000000.0 is passed as the export's update time. force makes a conversation the ledger
    // already knows save again.
    return save_imported_conversation(t.save_ctx, t.vendor, std::move(messages), title,
                                      "https://chatgpt.com/c/" + id, id, 1700000000.0, ledger, force);
  }

  test::IsolatedProfile profile;
  test::TempDir root;
  test::ImportTestContext t = test::make_import_test_context(root.path());
};

TEST_F(ImportSave, WritesEverySelectedFormatAndRecordsTheConversation) {
  update_settings(Json{{"BODY_INCLUDE_URL", true}, {"BODY_INCLUDE_TIMESTAMP", true}});
  // The ledger is loaded for the save root, so the save is recorded under that root's key.
  ImportLedger ledger = load_ledger(root.path());
  const auto r = save("Trip plan", "conv-1", &ledger);
  EXPECT_TRUE(r.saved);
  EXPECT_FALSE(r.skipped_existing);
  EXPECT_EQ(r.base, "Trip plan");
  const fs::path md = root.path() / "md" / "Trip plan.md";
  const fs::path html = root.path() / "html" / "Trip plan.html";
  // The paths come out md before html, in sorted format order rather than the order given in
  // OUTPUT_FORMATS.
  EXPECT_THAT(r.paths, ElementsAre(md.string(), html.string()));
  const std::string doc = test::read_text(html);
  EXPECT_THAT(doc, HasSubstr("https://chatgpt.com/c/conv-1"));
  // The export's update time is the time shown in the document.
  EXPECT_THAT(doc, HasSubstr(import_display_timestamp(1700000000.0)));
  EXPECT_THAT(test::read_text(md), HasSubstr("Kyoto is lovely in May."));
  EXPECT_TRUE(ledger_has(&ledger, "chatgpt", "conv-1"));
  // The ledger record's paths are exactly the paths that were returned.
  EXPECT_EQ(ledger.record(ledger_key("chatgpt", "conv-1"))->at("paths"), Json(r.paths));
}

TEST_F(ImportSave, ArchiveImagesBecomeFilesBesideTheMarkdown) {
  // The bytes of a PNG as the archive reader hands them over: a data address.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the picture";
  std::vector<ChatMessage> messages = two_messages();
  ImageBlock photo;
  photo.title = "IMG_0042.png";
  photo.data_uri = "data:image/png;base64," + base64_encode(png);
  // The marker refers to image_blocks[0]. Markdown gets a file in '<base>_files' and a link with
  // the space percent-encoded, while the HTML keeps the data URI inline.
  messages[0].text += " [[KIVO_IMAGE_0]]";
  messages[0].image_blocks = {photo};
  const auto r = save("Trip plan", "conv-7", nullptr, false, messages);
  ASSERT_TRUE(r.saved);
  EXPECT_FALSE(r.partial);
  EXPECT_EQ(test::read_text(root.path() / "md" / "Trip plan_files" / "IMG_0042.png"), png);
  EXPECT_THAT(test::read_text(root.path() / "md" / "Trip plan.md"),
              HasSubstr("![IMG_0042.png](Trip%20plan_files/IMG_0042.png)"));
  EXPECT_THAT(test::read_text(root.path() / "html" / "Trip plan.html"), HasSubstr(photo.data_uri));
}

TEST_F(ImportSave, EmptyTitleUsesTheEditionDefault) {
  // A blank title falls back to the vendor's default_title.
  const auto r = save("   ", "conv-2", nullptr);
  ASSERT_TRUE(r.saved);
  EXPECT_EQ(r.base, "ChatGPT_Conversation");
  EXPECT_TRUE(fs::exists(root.path() / "html" / "ChatGPT_Conversation.html"));
}

TEST_F(ImportSave, KnownConversationIsSkippedUnlessForcedAndForcingAddsAFile) {
  ImportLedger ledger = load_ledger(root.path());
  ASSERT_TRUE(save("Trip plan", "conv-1", &ledger).saved);

  // The ledger knows conv-1 and its files exist, so without force nothing is written.
  const auto skipped = save("Trip plan", "conv-1", &ledger);
  EXPECT_FALSE(skipped.saved);
  EXPECT_TRUE(skipped.skipped_existing);
  EXPECT_FALSE(fs::exists(root.path() / "html" / "Trip plan (1).html"));

  // Forcing writes under the next free name: ' (1)' is added because 'Trip plan' is already taken.
  const auto forced = save("Trip plan", "conv-1", &ledger, /*force=*/true);
  EXPECT_TRUE(forced.saved);
  EXPECT_TRUE(fs::exists(root.path() / "html" / "Trip plan (1).html"));
  // Both saves stay on record, oldest first.
  const Json paths = ledger.record(ledger_key("chatgpt", "conv-1"))->at("paths");
  // There are four paths: md and html from the first save, then md and html from the forced one.
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[1], (root.path() / "html" / "Trip plan.html").string());
  EXPECT_EQ(paths[3], (root.path() / "html" / "Trip plan (1).html").string());
}

TEST_F(ImportSave, NoMessagesWritesNothing) {
  ImportLedger ledger = load_ledger(root.path());
  // An empty message list writes no folder and records nothing, but the base name is still worked
  // out and returned.
  const auto r = save("Empty one", "conv-3", &ledger, false, {});
  EXPECT_FALSE(r.saved);
  EXPECT_FALSE(r.skipped_existing);
  EXPECT_EQ(r.base, "Empty one");
  EXPECT_FALSE(fs::exists(root.path() / "html"));
  EXPECT_FALSE(ledger_has(&ledger, "chatgpt", "conv-3"));
}

TEST_F(ImportSave, MissingPdfSupportIsOnlyNotedAndOtherFormatsAreWritten) {
  profile.env().set("OUTPUT_FORMATS", "html,pdf");
  ImportLedger ledger = load_ledger(root.path());
  const auto r = save("Report", "conv-4", &ledger);
  EXPECT_TRUE(r.saved);
  // pdf_unavailable carries the missing PDF support back to the caller.
  EXPECT_TRUE(r.pdf_unavailable);
  EXPECT_EQ(*t.pdf_warnings, 0) << "an unattended save must not open the PDF warning";
  EXPECT_THAT(r.paths, ElementsAre((root.path() / "html" / "Report.html").string()));

  EXPECT_TRUE(r.partial) << "the PDF was asked for and is missing";

  // Nothing written at all: not saved, and nothing recorded (a planned name may belong to
  // another conversation's file).
  profile.env().set("OUTPUT_FORMATS", "pdf");
  // With only pdf selected nothing can be written, so the conversation is neither saved nor
  // recorded.
  const auto only_pdf = save("Report", "conv-5", &ledger);
  EXPECT_TRUE(only_pdf.pdf_unavailable);
  EXPECT_FALSE(only_pdf.saved);
  EXPECT_TRUE(only_pdf.paths.empty());
  EXPECT_FALSE(ledger.record(ledger_key("chatgpt", "conv-5")).has_value());
}

TEST_F(ImportSave, AFolderThatTakesNothingIsNotSavedNotRecordedAndRetriedLater) {
  ImportLedger ledger = load_ledger(root.path());
  // Another conversation's file under the same name must not count for this one.
  ASSERT_TRUE(save("Trip plan", "conv-other", &ledger).saved);
  // Each format folder is moved away and replaced by a plain file, so neither format can be
  // written.
  for (const char* fmt : {"html", "md"}) fs::rename(root.path() / fmt, root.path() / (std::string(fmt) + ".away"));
  test::write_text(root.path() / "html", "a file where the folder should be");
  test::write_text(root.path() / "md", "a file where the folder should be");

  const auto r = save("Trip plan", "conv-1", &ledger);
  EXPECT_FALSE(r.saved);
  EXPECT_FALSE(r.partial);
  EXPECT_TRUE(r.paths.empty());
  ASSERT_EQ(r.failed.size(), 2u);
  // Each failure carries its format and a reason; a file standing where the folder should be gives
  // not_a_folder.
  EXPECT_EQ(r.failed[0].reason, "not_a_folder");
  // Nothing was written, so there is no record, and the file left by conv-other under the same
  // name does not mark conv-1 as saved.
  EXPECT_FALSE(ledger.record(ledger_key("chatgpt", "conv-1")).has_value());

  fs::remove(root.path() / "html");
  fs::remove(root.path() / "md");
  const auto later = save("Trip plan", "conv-1", &ledger);
  EXPECT_TRUE(later.saved) << "a later import writes it instead of skipping it";
  EXPECT_FALSE(later.skipped_existing);
  EXPECT_TRUE(fs::exists(root.path() / "html" / "Trip plan.html"));
}

TEST_F(ImportSave, OneFormatOfThreeMissingIsPartialAndALaterImportWritesOnlyThatOne) {
  profile.env().set("OUTPUT_FORMATS", "html,md,txt");
  ImportLedger ledger = load_ledger(root.path());
  // A file named txt blocks only the txt folder. html and md still succeed, so the save is
  // partial, with two recorded paths.
  test::write_text(root.path() / "txt", "a file where the folder should be");
  const auto r = save("Trip plan", "conv-1", &ledger);
  EXPECT_TRUE(r.saved);
  EXPECT_TRUE(r.partial);
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].fmt, "txt");
  EXPECT_EQ(ledger.record(ledger_key("chatgpt", "conv-1"))->at("paths").size(), 2u);

  fs::remove(root.path() / "txt");
  // The later save finds html and md already on record, writes only the missing txt, and adds its
  // path to the record.
  const auto again = save("Trip plan", "conv-1", &ledger);
  EXPECT_TRUE(again.saved);
  EXPECT_FALSE(again.partial);
  EXPECT_THAT(again.paths, ElementsAre((root.path() / "txt" / "Trip plan.txt").string()));
  EXPECT_FALSE(fs::exists(root.path() / "html" / "Trip plan (1).html")) << "what exists is not written twice";
  EXPECT_EQ(ledger.record(ledger_key("chatgpt", "conv-1"))->at("paths").size(), 3u);
  EXPECT_TRUE(save("Trip plan", "conv-1", &ledger).skipped_existing) << "complete now";
}

TEST_F(ImportSave, LongTitlesInAThreeByteScriptAreSaved) {
  std::string title;
  // Each repetition is four characters of three bytes each, so 100 repetitions make 1200 bytes.
  // That is far beyond the 255-byte file name limit checked below.
  for (int i = 0; i < 100; ++i) title += "旅行計画";  // 1200 bytes
  ImportLedger ledger = load_ledger(root.path());
  const auto r = save(title, "conv-long", &ledger);
  ASSERT_TRUE(r.saved);
  EXPECT_FALSE(r.partial);
  ASSERT_EQ(r.paths.size(), 2u);
  for (const auto& p : r.paths) {
    EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_LE(fs::path(p).filename().string().size(), 255u);
  }
}

TEST_F(ImportSave, TagsAndProjectFolderFollowTheNormalSaveSettings) {
  // With project and title as name parts, tags at the head and project subfolders on, 'Work -
  // Plan' becomes project 'Work' and title 'Plan'. The base is '[A][B]Work_Plan', the file goes
  // under html/Work, and the body title stays untagged.
  update_settings(Json{{"TITLE_PARTS", "project,title"},
                       {"TAG_LIST", Json::array({"A", "B"})},
                       {"TAG_PATTERN", "[{tag}]"},
                       {"TAG_POSITION", "head"},
                       {"TAG_APPLY_TO_FILENAME", true},
                       {"TAG_APPLY_TO_BODY_TITLE", false},
                       {"USE_PROJECT_SUBFOLDER", true}});
  const auto r = save("Work - Plan", "conv-6", nullptr);
  ASSERT_TRUE(r.saved);
  EXPECT_EQ(r.base, "[A][B]Work_Plan");
  const fs::path html = root.path() / "html" / "Work" / "[A][B]Work_Plan.html";
  ASSERT_TRUE(fs::exists(html));
  const std::string doc = test::read_text(html);
  EXPECT_THAT(doc, HasSubstr("<title>Work - Plan</title>"));
  EXPECT_THAT(doc, Not(HasSubstr("[A][B]Work - Plan")));
}

TEST_F(ImportSave, PlannedPathsFollowFormatFoldersInSortedOrder) {
  test::TempDir own_html;
  profile.env().set("OUTPUT_FORMATS", "pdf,md,html");
  update_settings(Json{{"HTML_SAVE_DIRECTORY", own_html.path().string()}, {"USE_MD_SUBFOLDER", false}});
  // The formats come out sorted as html, md, pdf. html uses its own directory with an html
  // subfolder, md goes straight into the root because USE_MD_SUBFOLDER is off, and pdf goes into
  // root/pdf.
  EXPECT_THAT(planned_output_paths("Base", t.save_ctx, t.vendor, std::nullopt),
              ElementsAre(own_html.path() / "html" / "Base.html", root.path() / "Base.md",
                          root.path() / "pdf" / "Base.pdf"));
}

TEST(ImportDisplayTimestamp, ExportTimeInLocalTimeElseNow) {
  std::time_t when = 1700000000;
  std::tm tm{};
  // The expected text is the time in local time in the display's format; the half second does not
  // show.
  localtime_r(&when, &tm);
  char want[32];
  std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(import_display_timestamp(1700000000.5), want);

  const std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  std::time_t now = std::time(nullptr);
  localtime_r(&now, &tm);
  const std::string this_year = std::to_string(tm.tm_year + 1900);
  // Missing, zero, negative, NaN and very large values are all unusable, so the current time is
  // shown. Only its shape and year are checked.
  for (std::optional<double> unusable : {std::optional<double>(), std::optional<double>(0.0),
                                         std::optional<double>(-5.0), std::optional<double>(NAN),
                                         std::optional<double>(1e300)}) {
    const std::string shown = import_display_timestamp(unusable);
    EXPECT_TRUE(std::regex_match(shown, shape)) << shown;
    EXPECT_EQ(shown.substr(0, 4), this_year) << shown;
  }
}

TEST_F(ImportSave, FileNamesShowWhenTheConversationStartedUnlessTurnedOff) {
  update_settings(Json{{"TITLE_PARTS", "date,time,title"},
                       {"DATE_FORMAT", "%Y-%m-%d"},
                       {"TIME_FORMAT", "%H%M%S"},
                       {"BODY_INCLUDE_TIMESTAMP", true}});
  // Formats a time as local time with the given strftime pattern, the way the names are expected
  // to show it.
  auto local = [](std::time_t when, const char* format) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf);
  };
  const std::time_t created = 1600000000;  // September 2020
  // options.created carries the creation time, separately from the update time passed in the same
  // call.
  auto save_created = [&](std::optional<double> when, const std::string& id) {
    ImportSaveOptions options;
    options.created = when;
    return save_imported_conversation(t.save_ctx, t.vendor, two_messages(), "Trip plan", "https://chatgpt.com/c/" + id,
                                      id, 1700000000.0, nullptr, false, options);
  };

  const auto r = save_created(static_cast<double>(created), "c1");
  ASSERT_TRUE(r.saved);
  // With the setting on, the base's date and time parts come from the creation time.
  EXPECT_THAT(r.base, HasSubstr(local(created, "%Y-%m-%d")));
  EXPECT_THAT(r.base, HasSubstr(local(created, "%H%M%S")));
  // The document keeps showing the export's update time.
  EXPECT_THAT(test::read_text(r.paths.back()), HasSubstr(import_display_timestamp(1700000000.0)));

  // No usable creation time, or the setting off: the time of saving, as for a live save.
  const std::string today = local(std::time(nullptr), "%Y-%m-%d");
  for (const std::optional<double> unusable : {std::optional<double>(), std::optional<double>(0.0),
                                               std::optional<double>(std::nan(""))}) {
    EXPECT_THAT(save_created(unusable, "c2").base, HasSubstr(today));
  }
  // Turning IMPORT_NAMES_USE_CONVERSATION_TIME off makes even a usable creation time give way to
  // the time of saving.
  update_settings(Json{{"IMPORT_NAMES_USE_CONVERSATION_TIME", false}});
  const auto old_style = save_created(static_cast<double>(created), "c3");
  EXPECT_THAT(old_style.base, HasSubstr(today));
  EXPECT_THAT(old_style.base, Not(HasSubstr(local(created, "%Y-%m-%d"))));
}

}  // namespace
}  // namespace kivo::importer

// The pieces behind the import routes: dropped-file names and uploads, the main-thread queue,
// the page document and the vendors table.
#include <sys/time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "core/encoding.h"
#include "core/localization.h"
#include "importer/import_page.h"
#include "importer/main_thread_queue.h"
#include "importer/uploads.h"
#include "importer/vendors.h"
#include "support/test_env.h"

namespace kivo::importer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// safe_name drops any folder part (with / or \), removes quotes, control characters and <>|?
// marks, and trims spaces and dots. It yields "dropped" when nothing is left, and cuts the name to
// 120 characters, which can lose the extension.
TEST(ImporterSafeName, KeepsOnlyACleanBaseName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"export.zip", "export.zip"},
      {"..\\evil\\<a>.zip", "a.zip"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\Downloads\\data|2024?.zip", "data2024.zip"},
      {" .hidden. ", "hidden"},
      {"..", "dropped"},
      {"", "dropped"},
      {"tab\tand\nnewline.zip", "tabandnewline.zip"},
      {"エクスポート \"最新\".zip", "エクスポート 最新.zip"},
      {std::string(130, 'x') + ".zip", std::string(120, 'x')},
      {std::string(125, 'x'), std::string(120, 'x')},
  };
  // The input is streamed on failure so the failing case is named.
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_name(in), want) << in;
  // Cut by characters, never inside one.
    EXPECT_EQ(safe_name(std::string(119, 'a') + "あいう"), std::string(119, 'a') + "あ");
}

class ImporterUploads : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Every upload lives under dir/dropped/<id>/<safe name>.
  UploadStore store{dir.path() / "dropped"};
};

TEST_F(ImporterUploads, ChunksAreAppendedAndTheAnnouncedSizeIsEnforced) {
  // The name passes through safe_name, so the upload file is a.zip.
  const std::string id = store.begin("..\\evil\\<a>.zip", 10);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  const fs::path file = dir.path() / "dropped" / id / "a.zip";
  ASSERT_TRUE(fs::exists(file));

  // received is cumulative over the upload: 5 after the first chunk, then 9.
  std::uint64_t received = 0;
  EXPECT_EQ(store.append(id, "01234", received), UploadStore::AppendStatus::ok);
  EXPECT_EQ(received, 5u);
  EXPECT_EQ(store.append(id, "5678", received), UploadStore::AppendStatus::ok);
  EXPECT_EQ(received, 9u);
  // One byte short: never handed out, and the partial file is gone.
  EXPECT_FALSE(store.finish(id));
  EXPECT_FALSE(fs::exists(file.parent_path()));
  EXPECT_EQ(store.append(id, "9", received), UploadStore::AppendStatus::not_found);
}

TEST_F(ImporterUploads, CompleteAndUnannouncedUploadsAreHandedOut) {
  const std::string exact = store.begin("a.zip", 6);
  std::uint64_t received = 0;
  store.append(exact, "abc", received);
  store.append(exact, "def", received);
  // The announced 6 bytes arrived, so the path is handed out.
  const auto path = store.finish(exact);
  ASSERT_TRUE(path);
  EXPECT_EQ(test::read_text(*path), "abcdef");
  EXPECT_FALSE(store.finish(exact)) << "an upload ends once";

  // A size of 0 means no size was announced, and any amount of data is accepted.
  const std::string unknown_size = store.begin("b.zip", 0);
  store.append(unknown_size, "whatever arrived", received);
  const auto other = store.finish(unknown_size);
  ASSERT_TRUE(other);
  EXPECT_EQ(test::read_text(*other), "whatever arrived");
  // Two drops of the same name keep their own files, each under the name the user dropped.
  const std::string again = store.begin("b.zip", 0);
  store.append(again, "second", received);
  const auto second = store.finish(again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "b.zip");
  // Each upload has its own id folder, so the same file name gives two distinct paths.
  EXPECT_NE(*second, *other);
  EXPECT_EQ(test::read_text(*other), "whatever arrived");
}

TEST_F(ImporterUploads, AChunkPastTheAnnouncedSizeDropsTheUpload) {
  const std::string id = store.begin("a.zip", 4);
  std::uint64_t received = 0;
  // 5 bytes against an announced 4 drop the whole upload at once.
  EXPECT_EQ(store.append(id, "abcde", received), UploadStore::AppendStatus::too_large);
  EXPECT_EQ(store.append(id, "a", received), UploadStore::AppendStatus::not_found);
  EXPECT_TRUE(fs::is_empty(dir.path() / "dropped"));
}

TEST(ImporterDroppedFolder, CleaningNeverFollowsLinksAndLeavesOthersFoldersAlone) {
  test::TempDir tmp;
  // dropped_dir is derived from XDG_RUNTIME_DIR, so pointing it at a temporary folder keeps the
  // test away from the real one.
  test::ScopedEnv env("XDG_RUNTIME_DIR", tmp.path().string());
  const fs::path dropped = dropped_dir();
  fs::create_directories(dropped);
  fs::permissions(dropped, fs::perms::owner_all);
  // Someone's files elsewhere, reachable through old links placed in the folder.
  test::TempDir victim;
  fs::create_directories(victim.path() / "docs");
  test::write_text(victim.path() / "docs" / "precious.txt", "keep");
  test::write_text(victim.path() / "file.txt", "keep");
  fs::create_directory_symlink(victim.path() / "docs", dropped / "link_to_dir");
  fs::create_symlink(victim.path() / "file.txt", dropped / "link_to_file");
  fs::create_directories(dropped / "old_folder");
  fs::create_directory_symlink(victim.path(), dropped / "old_folder" / "nested_link");
  const auto long_ago = fs::file_time_type::clock::now() - 25h;
  // The links' own times (lutimes): old enough to be cleaned.
  for (const char* name : {"link_to_dir", "link_to_file"}) {
    const timeval times[2] = {{0, 0}, {0, 0}};
    // Setting both times to 0 puts the links' own times at the epoch. Their targets keep their
    // current times.
    ASSERT_EQ(::lutimes((dropped / name).c_str(), times), 0);
  }
  fs::last_write_time(dropped / "old_folder", long_ago);
  cleanup_stale(std::chrono::system_clock::now());
  // The links themselves are removed; symlink_status checks the link and not its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dropped / "link_to_dir")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dropped / "link_to_file")));
  // The old folder is removed along with the link inside it, without following that link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dropped / "old_folder")));
  EXPECT_EQ(test::read_text(victim.path() / "docs" / "precious.txt"), "keep");
  EXPECT_EQ(test::read_text(victim.path() / "file.txt"), "keep");

  // A folder others may write to is neither cleaned nor used.
  test::write_text(dropped / "old.zip", "x");
  fs::last_write_time(dropped / "old.zip", long_ago);
  // Once group or others may write to the folder, cleanup skips it and begin refuses it.
  fs::permissions(dropped, fs::perms::others_write | fs::perms::group_write, fs::perm_options::add);
  cleanup_stale(std::chrono::system_clock::now());
  EXPECT_TRUE(fs::exists(dropped / "old.zip"));
  UploadStore store(dropped);
  EXPECT_THROW(store.begin("a.zip", 1), std::runtime_error);
  // Nor is a link standing in for the folder.
  fs::permissions(dropped, fs::perms::owner_all, fs::perm_options::replace);
  fs::remove_all(dropped);
  fs::create_directory_symlink(victim.path(), dropped);
  EXPECT_FALSE(folder_is_private(dropped));
  UploadStore through_link(dropped);
  EXPECT_THROW(through_link.begin("a.zip", 1), std::runtime_error);
  // Even a time far in the future removes nothing through a linked folder.
  cleanup_stale(std::chrono::system_clock::now() + 1000h);
  EXPECT_TRUE(fs::exists(victim.path() / "file.txt"));
}

TEST(ImporterDroppedFolder, StaleEntriesAreRemovedAtStart) {
  test::TempDir tmp;
  test::ScopedEnv env("XDG_RUNTIME_DIR", tmp.path().string());
  const fs::path dropped = dropped_dir();
  EXPECT_EQ(dropped, tmp.path() / "KIVO_import_dropped");
  fs::create_directories(dropped / "old_folder");
  test::write_text(dropped / "old_folder" / "inner.bin", "x");
  test::write_text(dropped / "old.zip", "x");
  test::write_text(dropped / "fresh.zip", "x");
  const auto now = std::chrono::system_clock::now();
  const auto long_ago = fs::file_time_type::clock::now() - 25h;
  fs::last_write_time(dropped / "old_folder", long_ago);
  fs::last_write_time(dropped / "old.zip", long_ago);
  // 25 hours old is stale and 23 hours is not.
  fs::last_write_time(dropped / "fresh.zip", fs::file_time_type::clock::now() - 23h);
  cleanup_stale(now);
  EXPECT_FALSE(fs::exists(dropped / "old_folder"));
  EXPECT_FALSE(fs::exists(dropped / "old.zip"));
  EXPECT_TRUE(fs::exists(dropped / "fresh.zip"));
}

TEST(ImporterMainThreadQueue, CallsRunOnThePumpingThreadAndAnswerTheWaiter) {
  MainThreadQueue queue;
  const auto pump_thread = std::this_thread::get_id();
  std::atomic<bool> ran_on_pump{false};
  std::optional<Json> answer;
  std::thread requester([&] {
    // submit blocks this thread until the pumping thread runs the call or 5 s pass.
    answer = queue.submit(
        [&] {
          ran_on_pump = std::this_thread::get_id() == pump_thread;
          return Json("picked.zip");
        },
        5s);
  });
  while (queue.pending() == 0) std::this_thread::sleep_for(1ms);
  // pump returns how many calls it ran, here on the test's own thread.
  EXPECT_EQ(queue.pump(), 1);
  requester.join();
  EXPECT_TRUE(ran_on_pump);
  EXPECT_EQ(answer, Json("picked.zip"));
}

TEST(ImporterMainThreadQueue, TimeoutsFailuresAndTheFourPerPassLimit) {
  MainThreadQueue queue;
  std::atomic<int> late_runs{0};
  // Nobody pumps in time: no answer, but the call still runs later.
  EXPECT_FALSE(queue.submit([&] { return Json(++late_runs); }, 50ms));
  EXPECT_FALSE(queue.submit([&] { return Json(++late_runs); }, 0s)) << "no wait: no answer";
  // Both queued calls still run on the next pump.
  EXPECT_EQ(queue.pump(), 2);
  EXPECT_EQ(late_runs, 2);

  std::optional<Json> failed = Json("unset");
  std::thread requester([&] { failed = queue.submit([]() -> Json { throw std::runtime_error("dialog broke"); }, 5s); });
  while (queue.pending() == 0) std::this_thread::sleep_for(1ms);
  queue.pump();
  requester.join();
  // A call that throws answers the waiter with no value, replacing "unset".
  EXPECT_FALSE(failed);

  for (int i = 0; i < 6; ++i) queue.submit([] { return Json(); }, 0s);
  // Each pump runs at most four calls, so six queued calls take two passes: 4 then 2.
  EXPECT_EQ(queue.pump(), 4);
  EXPECT_EQ(queue.pump(), 2);
  EXPECT_EQ(queue.pump(), 0);
}

class ImporterPage : public ::testing::Test {
 protected:
  test::IsolatedProfile profile;
};

std::string inline_script(const std::string& page) {
  const std::string open = "<script>";
  // rfind finds the last plain "<script>". The tag that loads parser.js has attributes and does
  // not match.
  const auto at = page.rfind(open);
  return page.substr(at + open.size(), page.rfind("</script>") - at - open.size());
}

TEST_F(ImporterPage, ValuesAndTextsAreFilledInAndCannotEndTheScript) {
  const std::string original = t("import.page.status.idle", std::nullopt, std::string("en"));
  // A translation that tries to close the script tag shows that texts are escaped before going
  // into the script.
  register_translations(TextTable{{"en", {{"import.page.status.idle", "Idle </script><b>x</b>"}}}});
  const std::string page =
      build_import_page("tok+en/=", "chatgpt", "KIVO_CHATGPT_PARSE", "parseConversationApiResponse", "en");
  for (const char* placeholder : {"__TOKEN__", "__VENDOR__", "__I18N__", "__PARSER_GLOBAL__", "__PARSER_ENTRY__", "{{"}) {
    EXPECT_THAT(page, Not(HasSubstr(placeholder)));
  }
  const std::string script = inline_script(page);
  // The token is written as a JSON string literal inside the script.
  EXPECT_THAT(script, HasSubstr("var TOKEN = \"tok+en/=\";"));
  EXPECT_THAT(script, Not(HasSubstr("</script>")));
  EXPECT_THAT(script, HasSubstr("Idle \\u003c/script>"));
  EXPECT_THAT(page, HasSubstr("<html lang=\"en\">"));
  // In the URL the token is percent-encoded: + becomes %2B, / becomes %2F and = becomes %3D.
  EXPECT_THAT(page, HasSubstr("<script src=\"/import/parser.js?token=tok%2Ben%2F%3D\"></script>"));
  // The markup carries its texts (as HTML) and the keys to refill them.
  EXPECT_THAT(page, HasSubstr("<button type=\"button\" id=\"start\" class=\"primary\" disabled data-t=\"btn.start\">Start import</button>"));
  EXPECT_THAT(page, HasSubstr("Save location, output format, tags and file-name rules are taken from the KIVO settings.<br>"));
  // The policy names the exact inline script, or the browser would refuse to run it.
  const std::string hex = sha256_hex(script);
  std::string raw;
  // Turns the hex digest back into raw bytes, since the policy carries the base64 of the bytes.
  for (std::size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  EXPECT_THAT(page, HasSubstr("sha256-" + base64_encode(raw)));
  // Puts the normal text back so the other tests see the standard page.
  register_translations(TextTable{{"en", {{"import.page.status.idle", original}}}});
}

TEST_F(ImporterPage, TextsCoverMarkupAndScriptKeysInBothLanguages) {
  for (const char* lang : {"ja", "en"}) {
    const Json texts = page_texts(std::string(lang));
    // The count matches the markup keys plus the script keys exactly, with no extras.
    EXPECT_EQ(texts.size(), page_body_text_keys().size() + page_script_text_keys().size()) << lang;
    std::vector<std::string> keys;
    for (auto it = texts.begin(); it != texts.end(); ++it) {
      keys.push_back(it.key());
      // A value equal to "import.page." plus its key means the lookup found no text.
      EXPECT_NE(it.value().get<std::string>(), "import.page." + it.key()) << lang << ": no text for " << it.key();
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  }
  EXPECT_EQ(page_texts(std::string("ja"))["badge.imported"], "取込済み");
  EXPECT_EQ(page_texts(std::string("en"))["badge.imported"], "imported");
}

TEST(ImporterVendors, EveryKindButUnknownHasAReaderWithItsParserAndAddress) {
  // An unknown kind has no reader.
  EXPECT_FALSE(reader_for(ExportKind::unknown));
  struct Want {
    ExportKind kind;
    const char* global;
    const char* entry;
    const char* url_suffix;
    bool images, unplaced;
  };
  for (const Want& w : {Want{ExportKind::chatgpt, "KIVO_CHATGPT_PARSE", "parseConversationApiResponse", "/c/x", true, true},
                        Want{ExportKind::claude, "KIVO_CLAUDE_PARSE", "parseClaudeConversationApiResponse", "/chat/x", false, true},
                        Want{ExportKind::gemini, "KIVO_GEMINI_PARSE", "parseGeminiActivityConversation", "/app/x", true, true}}) {
    const auto r = reader_for(w.kind);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->parser_global, w.global);
    EXPECT_EQ(r->parser_entry, w.entry);
    EXPECT_THAT(r->conversation_url("x"), ::testing::EndsWith(w.url_suffix));
    EXPECT_THAT(r->conversation_url("x"), ::testing::StartsWith("https://"));
    // The hooks are optional; Claude's reader has no image step.
    EXPECT_EQ(static_cast<bool>(r->attach_images), w.images);
    EXPECT_EQ(static_cast<bool>(r->write_unplaced), w.unplaced);
  }
  // The supported kinds come in this fixed order.
  EXPECT_EQ(supported_kinds(), (std::vector<ExportKind>{ExportKind::chatgpt, ExportKind::claude, ExportKind::gemini}));
}

TEST(ImporterVendors, GeminiConversationsWithoutAnAddressOnTheServiceLinkNowhere) {
  const auto r = reader_for(ExportKind::gemini);
  ASSERT_TRUE(r);
  // A real Gemini id maps to the app URL.
  EXPECT_EQ(r->conversation_url("f877b2fae00b938b"), "https://gemini.google.com/app/f877b2fae00b938b");
  // Ids made from a time group or "unplaced" have no conversation page, so they give an empty URL.
  EXPECT_EQ(r->conversation_url("takeout-20250102T190405Z"), "");  // grouped by time
  EXPECT_EQ(r->conversation_url("unplaced"), "");
  EXPECT_THAT(reader_for(ExportKind::chatgpt)->conversation_url("takeout-20250102T190405Z"),
              ::testing::EndsWith("/c/takeout-20250102T190405Z"));  // only Gemini's ids can lack one
}

}  // namespace
}  // namespace kivo::importer

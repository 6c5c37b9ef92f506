// The ledger of saved conversations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "importer/ledger.h"
#include "support/test_env.h"

namespace kivo::importer {
namespace {

using kivo::test::read_text;
using kivo::test::write_text;

// Tests the ledger that remembers saved conversations. Records are kept per save folder, under
// root_key, and per conversation, under ledger_key. Writes are appended to a journal and folded
// into the import_index.json snapshot in the data folder. record_saved_conversation appends one
// line. load_ledger reads the snapshot and journal, folds the journal, and merges a legacy
// per-folder file. ledger_record only queues a record in pending until save_ledger writes it, and
// update_ledger runs load, change and save in one step. ledger_has finds a record only while one
// of its files exists. The fixture makes two save folders, file() reads the merged document, and
// paths() returns one record's path list.
class ImporterLedger : public ::testing::Test {
 protected:
  kivo::test::IsolatedProfile profile;
  fs::path save_a = profile.root() / "Save A";
  fs::path save_b = profile.root() / "save-b";

  void SetUp() override {
    fs::create_directories(save_a);
    fs::create_directories(save_b);
  }
  Json file() { return read_ledger_document(); }
  std::vector<std::string> paths(const fs::path& root, const std::string& key) {
    return load_ledger(root).record(key)->at("paths").get<std::vector<std::string>>();
  }
};

TEST_F(ImporterLedger, KeysAndLocation) {
  EXPECT_EQ(store_path(), profile.data_dir() / "import_index.json");
  // root_key is the weakly canonical path lowercased byte by byte. The expected value is rebuilt
  // the same way.
  EXPECT_EQ(root_key(save_a), [&] {
    std::string s = fs::weakly_canonical(save_a).string();
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }());
  // Dot segments and a trailing separator give the same key, and the key has no trailing
  // separator: it ends with the folder name's last letter.
  EXPECT_EQ(root_key(save_a / "x" / ".." / ""), root_key(save_a));
  EXPECT_EQ(root_key(save_a).back(), 'a');
  // ledger_key trims both parts and lowercases the vendor, so '  ChatGPT ' and ' conv-1 ' give
  // 'chatgpt:conv-1'.
  EXPECT_EQ(ledger_key("  ChatGPT ", " conv-1 "), "chatgpt:conv-1");
}

TEST_F(ImporterLedger, SavedWhileARecordedFileExistsAndPerSaveFolder) {
  const fs::path html = save_a / "html" / "Chat.html";
  const fs::path md = save_a / "md" / "Chat.md";
  write_text(html, "<p>");
  write_text(md, "#");
  record_saved_conversation(save_a, "chatgpt", "c1", "Chat", {html.string(), md.string()});

  ImportLedger a = load_ledger(save_a);
  // Lookups normalise vendor and id the same way as ledger_key. A blank id, or a null ledger, is
  // never found.
  EXPECT_TRUE(ledger_has(&a, "ChatGPT", " c1 "));
  EXPECT_FALSE(ledger_has(&a, "claude", "c1"));
  EXPECT_FALSE(ledger_has(&a, "chatgpt", ""));
  EXPECT_FALSE(ledger_has(nullptr, "chatgpt", "c1"));
  ImportLedger b = load_ledger(save_b);
  EXPECT_FALSE(ledger_has(&b, "chatgpt", "c1"));  // another save folder imports it again

  // A record counts while any one of its paths exists. Removing the html still leaves the md;
  // removing the md too makes the conversation unknown.
  fs::remove(html);
  a = load_ledger(save_a);
  EXPECT_TRUE(ledger_has(&a, "chatgpt", "c1"));  // one file left
  fs::remove(md);
  a = load_ledger(save_a);
  EXPECT_FALSE(ledger_has(&a, "chatgpt", "c1"));
}

TEST_F(ImporterLedger, RecordsWithoutPathsAreJudgedByTheirBaseName) {
  // A record with no paths list, written straight into the snapshot, is judged by its base name
  // instead.
  Json doc = {{"version", 2},
              {"roots", {{root_key(save_a), {{"chatgpt:old", {{"base", "Old chat"}, {"saved_at", "2024-01-01 00:00:00"}}}}}}}};
  write_text(store_path(), doc.dump());
  // A file with the record's base name counts anywhere under the save folder, even with an
  // uppercase .PDF extension. After a rename it no longer counts, and neither does a file with a
  // non-document extension such as .png.
  write_text(save_a / "deep" / "pdf" / "Old chat.PDF", "%PDF");
  ImportLedger ledger = load_ledger(save_a);
  EXPECT_TRUE(ledger_has(&ledger, "chatgpt", "old"));
  fs::rename(save_a / "deep" / "pdf" / "Old chat.PDF", save_a / "deep" / "pdf" / "Renamed.pdf");
  ledger = load_ledger(save_a);
  EXPECT_FALSE(ledger_has(&ledger, "chatgpt", "old"));
  write_text(save_a / "Old chat.png", "not a document");
  ledger = load_ledger(save_a);
  EXPECT_FALSE(ledger_has(&ledger, "chatgpt", "old"));
}

TEST_F(ImporterLedger, RecordingAgainKeepsEveryPathOnceInOrderAndOtherFoldersUntouched) {
  record_saved_conversation(save_b, "chatgpt", "other", "Other", {"/b/1.html"});
  const Json other_before = file()["roots"][root_key(save_b)];
  record_saved_conversation(save_a, "chatgpt", "c1", "First", {"/a/1.html", "/a/1.md"});
  // The second save's paths are merged after the first's. /a/1.md is kept once and /a/2.html is
  // appended, giving three paths in first-seen order, while base takes the newer value.
  record_saved_conversation(save_a, "chatgpt", "c1", "Second", {"/a/1.md", "/a/2.html"});
  // An empty id is not recorded, so save_a's root keeps a single record.
  record_saved_conversation(save_a, "chatgpt", "", "Nothing", {"/a/x.html"});

  EXPECT_THAT(paths(save_a, "chatgpt:c1"), ::testing::ElementsAre("/a/1.html", "/a/1.md", "/a/2.html"));
  const Json doc = file();
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["roots"][root_key(save_a)]["chatgpt:c1"]["base"], "Second");
  EXPECT_EQ(doc["roots"][root_key(save_a)].size(), 1u);
  EXPECT_EQ(doc["roots"][root_key(save_b)], other_before);
  // saved_at is filled with a date and time in this fixed shape.
  EXPECT_THAT(doc["roots"][root_key(save_a)]["chatgpt:c1"]["saved_at"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

TEST_F(ImporterLedger, FileIsIndentedUtf8AndReplacedWithoutLeftovers) {
  record_saved_conversation(save_a, "chatgpt", "c1", "日本語の会話", {(save_a / "日本語の会話.html").string()});
  // compact_ledger folds the journal into the snapshot and removes the journal.
  ASSERT_TRUE(compact_ledger());
  EXPECT_FALSE(fs::exists(journal_path())) << "folded into the snapshot";
  const std::string text = read_text(store_path());
  // The snapshot is indented one space per level, and non-ASCII text is written as UTF-8 rather
  // than as escapes.
  EXPECT_THAT(text, ::testing::StartsWith("{\n \"version\": 2,\n \"roots\": {\n  \""));
  EXPECT_THAT(text, ::testing::HasSubstr("日本語の会話"));
  // After the snapshot is replaced, only .json files remain beside it.
  for (const auto& entry : fs::directory_iterator(store_path().parent_path())) {
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
  }
}

TEST_F(ImporterLedger, AWriteThatCannotFinishSaysSoAndLeavesNoTornLineOrTemporaryFile) {
  record_saved_conversation(save_a, "chatgpt", "c0", "first", {(save_a / "first.html").string()});
  const Json before = file();
  ImportLedger ledger = load_ledger(save_a);
  // The 50 records are only pending in memory until save_ledger writes them.
  for (int i = 0; i < 50; ++i)
    ledger_record(&ledger, "chatgpt", "c" + std::to_string(i + 1), std::string(200, 'x'), "2024-01-01 00:00:00");
  {
    // No room for the batch: the file-size limit stands in for a full disk.
    kivo::test::FileSizeLimit full(before.dump().size() + 1000);
    // Each retry fails the same way and leaves pending unchanged, so the same batch can be saved
    // again later.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string reason;
      EXPECT_FALSE(save_ledger(ledger, &reason));
      EXPECT_EQ(reason, "disk_full");
      EXPECT_EQ(ledger.pending.size(), 50u) << "what is not on disk stays pending";
    }
  }
  EXPECT_EQ(file(), before) << "the ledger holds what it held";
  // Any partial append has been cut back, so an existing journal is either empty or ends with a
  // newline.
  if (fs::exists(journal_path())) {
    const std::string journal = read_text(journal_path());
    EXPECT_TRUE(journal.empty() || journal.back() == '\n') << "the journal is cut back to its last whole line";
  }
  EXPECT_FALSE(load_ledger(save_a).record("chatgpt:c1")) << "nothing unwritten counts as recorded";
  for (const auto& entry : fs::directory_iterator(store_path().parent_path()))
    EXPECT_NE(entry.path().extension(), ".tmp") << "left behind: " << entry.path();
  // With the limit lifted, the same ledger object writes all 50 pending records, giving 51
  // together with c0.
  EXPECT_TRUE(save_ledger(ledger));
  EXPECT_TRUE(ledger.pending.empty());
  EXPECT_EQ(file()["roots"][root_key(save_a)].size(), 51u);
}

TEST_F(ImporterLedger, JournalSurvivesACrashMidLineAndIsFoldedOnTheNextRun) {
  record_saved_conversation(save_a, "chatgpt", "c1", "One", {"/a/1.html"});
  record_saved_conversation(save_a, "chatgpt", "c2", "Two", {"/a/2.html"});
  const std::string whole = read_text(journal_path());
  // A crash in the middle of the third line's write.
  const std::string torn = R"({"root":")" + root_key(save_a) + R"(","key":"chatgpt:c3","rec)";
  write_text(journal_path(), whole + torn);
  // file() reads the snapshot and journal together and ignores the unterminated last line, leaving
  // two records.
  EXPECT_EQ(file()["roots"][root_key(save_a)].size(), 2u) << "a torn line is no record";

  // The next run reads both files (the stamps changed), folds the journal and appends cleanly.
  ImportLedger ledger = load_ledger(save_a);
  EXPECT_EQ(ledger.records().size(), 2u);
  EXPECT_FALSE(fs::exists(journal_path())) << "folded into the snapshot when read";
  // Recording after the fold writes c3 on a fresh line.
  ledger_record(&ledger, "chatgpt", "c3", "Three", "2024-01-01 00:00:00");
  ASSERT_TRUE(save_ledger(ledger));
  const Json doc = file();
  EXPECT_EQ(doc["roots"][root_key(save_a)].size(), 3u);
  EXPECT_EQ(doc["roots"][root_key(save_a)]["chatgpt:c2"]["base"], "Two");

  // A damaged line in the middle is passed over; the lines after it still count.
  write_text(journal_path(), read_text(journal_path()) + "{broken}\n" +
                                 Json{{"root", root_key(save_a)}, {"key", "chatgpt:c4"},
                                      {"record", {{"base", "Four"}, {"paths", Json::array()}}}}
                                     .dump() +
                                 "\n");
  // The line after '{broken}' is still read, so c4 appears with its base.
  EXPECT_EQ(file()["roots"][root_key(save_a)]["chatgpt:c4"]["base"], "Four");
}

TEST_F(ImporterLedger, ChangesMadeByAnotherWriterAreSeen) {
  record_saved_conversation(save_a, "chatgpt", "c1", "One", {"/a/1.html"});
  EXPECT_TRUE(load_ledger(save_a).record("chatgpt:c1"));
  // Another program (an older version, a restore) replaces the ledger while this one runs.
  write_text(store_path(), Json{{"version", 2}, {"roots", {{root_key(save_a), {{"chatgpt:other", {{"base", "X"}}}}}}}}.dump());
  // With the journal removed too, only the replaced snapshot is left to read.
  fs::remove(journal_path());
  const ImportLedger ledger = load_ledger(save_a);
  // The replaced file is what load_ledger reads: c1 is gone and other appears.
  EXPECT_FALSE(ledger.record("chatgpt:c1"));
  EXPECT_TRUE(ledger.record("chatgpt:other"));
}

TEST_F(ImporterLedger, RecordingCostsTheRecordNotTheHistory) {
  // Many records: each save appends one line, and the journal is folded only now and then.
  for (int i = 0; i < 1500; ++i)
    record_saved_conversation(save_a, "chatgpt", "c" + std::to_string(i), std::string(700, 'n'),
                              {"/a/" + std::to_string(i) + ".html", "/a/" + std::to_string(i) + ".md"});
  // A missing file counts as size zero in both measurements.
  const auto snapshot = fs::exists(store_path()) ? fs::file_size(store_path()) : 0;
  const auto journal = fs::exists(journal_path()) ? fs::file_size(journal_path()) : 0;
  EXPECT_GT(snapshot, 0u) << "the journal was folded once it had grown";
  // The journal stays within the larger of the snapshot size and 1 MiB, plus 1000 bytes of slack.
  // This shows it is folded as it grows, rather than growing with every record.
  EXPECT_LE(journal, std::max<std::uintmax_t>(snapshot, 1u << 20) + 1000);
  EXPECT_EQ(file()["roots"][root_key(save_a)].size(), 1500u);
  EXPECT_EQ(load_ledger(save_a).records().size(), 1500u);
}

TEST_F(ImporterLedger, DamagedOrForeignFilesCountAsEmpty) {
  // A top-level array, roots given as an array, unparsable text and an empty file all load as no
  // records.
  for (const std::string content : {"[1, 2, 3]", "{\"version\": 2, \"roots\": []}", "{not json", ""}) {
    write_text(store_path(), content);
    fs::remove(journal_path());
    ImportLedger ledger = load_ledger(save_a);
    EXPECT_TRUE(ledger.records().empty()) << content;
    EXPECT_TRUE(read_ledger_document()["roots"].empty()) << content;
  }
  ImportLedger ledger = load_ledger(save_a);
  ledger_record(&ledger, "chatgpt", "c1", "B", "2024-01-01 00:00:00");
  // ledger_record takes no paths, so the saved record holds an empty paths array.
  save_ledger(ledger);
  EXPECT_EQ(file()["roots"][root_key(save_a)]["chatgpt:c1"]["paths"], Json::array());
}

TEST_F(ImporterLedger, LegacyFileIsMergedUnderCurrentRecordsAndRemoved) {
  record_saved_conversation(save_a, "chatgpt", "both", "Current", {"/a/current.html"});
  record_saved_conversation(save_b, "chatgpt", "elsewhere", "B", {"/b/b.html"});
  // The legacy file keys its entries the way ledger_key does. One key overlaps a current record,
  // and one exists only in the legacy file.
  write_text(save_a / kLegacyLedgerName,
             Json{{"entries",
                   {{"chatgpt:both", {{"base", "Legacy"}, {"saved_at", "2023-01-01 00:00:00"}}},
                    {"chatgpt:legacy-only", {{"base", "Only"}, {"saved_at", "2023-01-01 00:00:00"}}}}}}
                 .dump());
  ImportLedger ledger = load_ledger(save_a);
  EXPECT_FALSE(fs::exists(save_a / kLegacyLedgerName));
  // Where they overlap, the current record wins; entries found only in the legacy file are added.
  EXPECT_EQ(ledger.record("chatgpt:both")->at("base"), "Current");
  EXPECT_EQ(ledger.record("chatgpt:legacy-only")->at("base"), "Only");
  EXPECT_TRUE(ledger.pending.empty()) << "written at once";
  // Written at once, other save folders kept.
  const Json doc = file();
  EXPECT_EQ(doc["roots"][root_key(save_a)].size(), 2u);
  EXPECT_EQ(doc["roots"][root_key(save_b)]["chatgpt:elsewhere"]["base"], "B");

  // A legacy file that does not parse stays where it is.
  write_text(save_b / kLegacyLedgerName, "{broken");
  load_ledger(save_b);
  EXPECT_TRUE(fs::exists(save_b / kLegacyLedgerName));
}

TEST_F(ImporterLedger, ConcurrentSavesNeverLoseARecord) {
  // Six threads record fifteen each, so all 90 records must be present after the join.
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Even-numbered threads use record_saved_conversation and odd-numbered threads use
        // update_ledger, so both write paths run against each other.
        if (t % 2 == 0) {
          record_saved_conversation(save_a, "chatgpt", id, id, {"/x/" + id + ".html"});
        } else {
          // The import route's shape: load, record, save, holding the lock throughout.
          update_ledger(save_a, [&](ImportLedger& ledger) {
            ledger_record(&ledger, "chatgpt", id, id, "2024-01-01 00:00:00");
            return true;
          });
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_ledger(save_a).records().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace kivo::importer

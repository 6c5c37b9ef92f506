// Faults played against the real program: save folders that take nothing (a file in the way, a
// read-only or full file system), a full data folder, kills in the middle of saves, and hostile
// snapshots. Whatever happens, nothing false is reported and nothing half-written stays under a
// document's name. Cases that need mounts run as root only and say so when skipped.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "importer/ledger.h"
#include "kivo_process.h"

namespace kivo {
namespace {

const std::string kConvUrl = "https://chatgpt.com/c/14a03569-d26b-4496-b2e5-dfe8cb1855fe";

// Loads a canned bridge event from the test data's bridge folder by file name; the tests post
// these to the running program as if the browser side had sent them.
Json fixture(const std::string& name) {
  return Json::parse(test::read_text(fs::path(KIVO_TEST_DATA_DIR) / "bridge" / name));
}

// A tmpfs of `size` mounted on `where` for the life of the object (root only).
class Tmpfs {
 public:
  // Always creates the mount point, even when it then cannot mount. Without root, or when mount
  // fails, mounted_ stays false and why_not_ says why, so callers must check mounted() before
  // relying on the small file system. `options` is the tmpfs option string, such as "size=64k" or
  // "size=1m,ro".
  Tmpfs(const fs::path& where, const std::string& options) : where_(where) {
    fs::create_directories(where);
    if (::geteuid() != 0) {
      why_not_ = "not root";
      return;
    }
    // errno is read straight after the failed call so the message carries the kernel's reason.
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_not_ = std::string("mount failed: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~Tmpfs() {
    // A lazy detach lets the unmount go through even if the program still holds files open inside
    // it. Only a mount this object made is undone.
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  // Fills what is left, so the next write finds the disk full.
  void fill() const {
    // Writes 1 KiB blocks until a write fails, then single bytes until those fail too, so the
    // space left under one block is used up as well. filler.bin stays behind: tests either delete
    // it to free room or allow for it when they list files.
    const int fd = ::open((where_ / "filler.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string block(1024, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
  }

 private:
  fs::path where_;
  // Guards the destructor, so a failed or skipped mount is never unmounted.
  bool mounted_ = false;
  std::string why_not_;
};

// Every regular file below `dir` (links not followed).
std::vector<fs::path> files_below(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A missing or unreadable `dir` sets ec and ends the loop. The result is then an empty or
  // partial list rather than an exception, and the non-throwing increment keeps that rule during
  // the walk.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // A separate error code per entry means an entry that cannot be inspected is left out without
    // ending the walk.
    if (it->is_regular_file(sec) && !it->is_symlink(sec)) out.push_back(it->path());
  }
  return out;
}

// The prefix the program gives a file while it is still being written. The tests treat such files
// as leftovers of an interrupted save, never as documents.
bool is_temporary(const fs::path& p) { return p.filename().string().starts_with(".kivo-part-"); }

// A document under its final name is whole: never empty, and ends the way its format ends.
std::string damage_of(const fs::path& p) {
  // Returns "" for a whole file, otherwise a short reason that goes into the failure message.
  const std::string text = test::read_text(p);
  if (text.empty()) return "empty";
  const std::string ext = p.extension().string();
  // Only the last 64 bytes are examined: a 1000-byte file gives substr(936), and a file shorter
  // than 64 bytes is taken whole. Trailing whitespace is stripped so that "</html>\n" still counts
  // as whole.
  std::string tail = text.substr(text.size() > 64 ? text.size() - 64 : 0);
  while (!tail.empty() && std::isspace(static_cast<unsigned char>(tail.back()))) tail.pop_back();
  if (ext == ".html" && !tail.ends_with("</html>")) return "html cut off";
  if (ext == ".pdf" && !tail.ends_with("%%EOF")) return "pdf cut off";
  // Markdown and text files only need to be non-empty.
  return "";
}

// Each test gets a fresh TempDir holding both an appdata and a saves folder. The helpers derive
// every path from it. Tests that need other formats call write_settings again before starting the
// program.
class KivoFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = test::real_program_skip_reason()) GTEST_SKIP() << *why;
    // Written before any start, so the program reads the chosen formats at launch.
    write_settings({{"OUTPUT_FORMAT", {"html", "md", "txt"}}});
  }
  void write_settings(const Json& settings) { test::write_text(data_dir() / "settings.json", settings.dump()); }
  fs::path data_dir() const { return dir.path() / "appdata" / "ChatGPT_KIVO"; }
  fs::path save_dir() const { return dir.path() / "saves" / "ChatGPT_KIVO_Log"; }
  // The ledger's snapshot file. The journal beside it (import_index.log) is what one test blocks.
  fs::path ledger() const { return data_dir() / "import_index.json"; }
  // Every path the ledger holds, across save folders.
  std::vector<std::string> recorded_paths() const {
    std::vector<std::string> out;
    if (const auto text = test::read_text_if_exists(ledger())) {
      // EXPECT rather than ASSERT, so a broken snapshot is reported and the walk below still runs.
      EXPECT_NO_THROW(Json::parse(*text)) << "the snapshot is never anything but valid JSON";
    }
    // Walks roots, then the records of each root, then each record's paths. With nothing recorded
    // the list is empty.
    const Json doc = importer::read_ledger_document(ledger());
    for (const auto& [root, records] : doc["roots"].items())
      for (const auto& [key, record] : records.items())
        for (const auto& p : record["paths"]) out.push_back(p.get<std::string>());
    return out;
  }
  httplib::Result import_save(KivoProcess& kivo, const std::string& id, const std::string& title,
                              std::size_t answer_bytes = 4000, int exchanges = 1) {
    // Builds `exchanges` user/assistant pairs. `answer_bytes` sets the size of each answer and so
    // the size of the saved files: 40000 gives a Markdown file of about 40 KB, which the
    // fill-mid-save test relies on.
    Json messages = Json::array();
    for (int i = 0; i < exchanges; ++i) {
      messages.push_back(Json{{"role", "user"}, {"text", "Where should we go in May? " + id}});
      messages.push_back(Json{{"role", "assistant"}, {"text", std::string(answer_bytes, 'k') + "\n\nKyoto."}});
    }
    const Json body{{"zip", (fs::path(KIVO_TEST_DATA_DIR) / "importer" / "chatgpt_single.zip").string()},
                    {"id", id},
                    {"title", title},
                    {"url", "https://chatgpt.com/c/" + id},
                    {"messages", messages}};
    // A fresh client per call, so a call made from another thread shares no client state.
    httplib::Client c("127.0.0.1", kivo.port());
    // The generous timeout lets slow saves, such as long PDFs, still answer. After a kill the
    // result comes back empty well before it.
    c.set_read_timeout(120, 0);
    // A failed connection or a cut-off answer gives a falsy httplib::Result. The kill tests use
    // that to stop their loops.
    return c.Post(("/import/api/save?token=" + kivo.token()).c_str(), body.dump(), "application/json");
  }
  // One batch of the import page: conversations `from`..`to` of a generated run.
  httplib::Result import_batch(KivoProcess& kivo, int from, int to) {
    Json items = Json::array();
    // `to` is exclusive: from=8, to=16 gives batch-8 to batch-15. Creation times are one hour
    // apart, and every answer is 20000 bytes.
    for (int i = from; i < to; ++i) {
      const std::string id = "batch-" + std::to_string(i);
      items.push_back({{"id", id},
                       {"title", "Batch " + std::to_string(i)},
                       {"created", 1600000000 + i * 3600},
                       {"url", "https://chatgpt.com/c/" + id},
                       {"messages", Json::array({Json{{"role", "user"}, {"text", "Question " + id}},
                                                 Json{{"role", "assistant"}, {"text", std::string(20000, 'b') + "\n\nAnswer."}}})}});
    }
    const Json body{{"zip", (fs::path(KIVO_TEST_DATA_DIR) / "importer" / "chatgpt_single.zip").string()},
                    {"run", "batch-run"},
                    {"items", items}};
    httplib::Client c("127.0.0.1", kivo.port());
    c.set_read_timeout(60, 0);
    return c.Post(("/import/api/save_batch?token=" + kivo.token()).c_str(), body.dump(), "application/json");
  }
  // A start after a kill: the killed program's connection file would point at a dead port.
  std::unique_ptr<KivoProcess> start() {
    std::error_code ec;
    // The error-code form makes a missing file (the first start) harmless.
    fs::remove(dir.path() / "appdata" / "ChatGPT_KIVO" / "extension_bridge.json", ec);
    // Held through a pointer so loops can start a fresh process each round and drop the old one.
    return std::make_unique<KivoProcess>(dir.path());
  }
  test::TempDir dir;
};

TEST_F(KivoFaults, AWidgetSaveThatWritesNothingShowsTheErrorWithTheFolderAndNoSavedLine) {
  // Each case breaks the save folder its own way. `arrange` returns a Tmpfs to keep mounted for
  // the case, or nullptr when no mount is involved.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Tmpfs>()> arrange;
  };
  const std::vector<Case> cases = {
      {"a file where the save folder should be",
       [&] {
         // A regular file at the save folder's path makes creating the folder fail.
         test::write_text(save_dir(), "not a folder");
         return nullptr;
       }},
      {"a read-only save folder", [&] { return std::make_unique<Tmpfs>(save_dir(), "size=1m,ro"); }},
      {"a full save folder",
       [&] {
         // 64 KiB, then filled, so the first document write meets a full disk.
         auto fs_ = std::make_unique<Tmpfs>(save_dir(), "size=64k");
         if (fs_->mounted()) fs_->fill();
         return fs_;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The previous case's Tmpfs went out of scope at the end of its iteration, so the folder is
    // already unmounted when it is removed here. The error-code form tolerates a missing folder.
    fs::remove_all(dir.path() / "saves", ec);
    fs::create_directories(dir.path() / "saves");
    auto mount = c.arrange();
    // Only a case that needed a mount and could not get one is skipped. It prints gtest's skip
    // marker by hand because GTEST_SKIP would end every remaining case too.
    if (mount && !mount->mounted()) {
      std::printf("[  SKIPPED ] %s: %s\n", c.name, mount->why_not().c_str());
      continue;
    }
    auto process = start();
    KivoProcess& kivo = *process;
    ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
    kivo.post_status();
    kivo.post(fixture("widget_save_open.json"));
    // Waits up to 30 s for the program's failure notice in its output.
    ASSERT_TRUE(wait_for([&] { return kivo.output().find("[保存できませんでした]") != std::string::npos; }, 30s))
        << kivo.output();
    const std::string out = kivo.output();
    EXPECT_NE(out.find(save_dir().string()), std::string::npos) << "the message names the folder: " << out;
    EXPECT_EQ(out.find("Saved: "), std::string::npos) << out;
    for (const auto& f : files_below(dir.path() / "saves"))
      EXPECT_TRUE(f.filename() == "filler.bin" || f == save_dir()) << "left behind: " << f;
    EXPECT_TRUE(recorded_paths().empty()) << "nothing is recorded that is not on disk";
    // Killed so the next case starts a fresh process against its own arrangement.
    kivo.kill_now();
  }
}

TEST_F(KivoFaults, AFullDataFolderIsReportedAndLeavesNoTemporaryFiles) {
  fs::create_directories(data_dir());
  // Mounting over data_dir hides the settings.json that SetUp wrote there, so settings are written
  // again below, onto the tmpfs.
  Tmpfs data(data_dir(), "size=96k");
  if (!data.mounted()) GTEST_SKIP() << "a data folder on a small file system needs root: " << data.why_not();
  // Markdown only, so each save writes one document to the save folder, which is not on the tmpfs.
  write_settings({{"OUTPUT_FORMAT", {"md"}}});
  KivoProcess kivo(dir.path());
  ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
  // One save while there is still room, so the program's data files exist before the disk fills.
  ASSERT_TRUE(import_save(kivo, "first-one", "First"));
  data.fill();
  int unrecorded = 0;
  std::set<std::string> answered_recorded;
  // Records are appended to the journal: enough of them to need a block the disk does not have.
  for (int i = 0; i < 24; ++i) {
    const std::string id = "conv-" + std::to_string(i);
    auto r = import_save(kivo, id, "Trip " + std::to_string(i));
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : httplib::to_string(r.error()));
    const Json answer = Json::parse(r->body);
    EXPECT_EQ(answer["saved"], true) << answer.dump();  // the document went to the save folder
    EXPECT_EQ(answer["partial"], false) << "every chosen format was written: " << answer.dump();
    // An unrecorded save must name the reason and the data folder, exactly and nothing more.
    if (answer["recorded"] == false) {
      ++unrecorded;
      EXPECT_EQ(answer["record_error"], Json({{"reason", "disk_full"}, {"folder", data_dir().string()}}))
          << answer.dump();
    } else {
      // Keys are built as "chatgpt:" plus the id, the form of the ledger keys collected below.
      answered_recorded.insert("chatgpt:" + id);
    }
  }
  EXPECT_GT(unrecorded, 0) << "the full data folder was noticed";
  // Only what the ledger holds was answered as recorded, and the other way round.
  std::set<std::string> held;
  const Json doc = importer::read_ledger_document(ledger());
  for (const auto& [root, records] : doc["roots"].items())
    for (const auto& [key, record] : records.items())
      if (key.starts_with("chatgpt:conv-")) held.insert(key);
  // Set equality checks both directions: no record was answered as missing while being held, and
  // none was held but not announced.
  EXPECT_EQ(held, answered_recorded);
  for (const auto& f : files_below(data_dir()))
    EXPECT_NE(f.extension(), ".tmp") << "left behind: " << f;
  const auto paths = recorded_paths();
  for (const auto& p : paths) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(KivoFaults, ALiveSaveTheLedgerCannotNoteIsShownAsSavedButNotRecorded) {
  // A folder where the ledger's journal should be: no record can be appended.
  fs::create_directories(data_dir() / "import_index.log");
  auto process = start();
  KivoProcess& kivo = *process;
  ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
  kivo.post_status();
  kivo.post(fixture("widget_save_open.json"));
  // The save-folder side works, so the notice must be the saved-but-not-recorded one, not the
  // failure one.
  ASSERT_TRUE(wait_for([&] { return kivo.output().find("[保存しました（記録できませんでした）]") != std::string::npos; }, 30s))
      << kivo.output();
  const std::string out = kivo.output();
  EXPECT_NE(out.find("Saved: "), std::string::npos) << "the documents were written: " << out;
  EXPECT_NE(out.find(data_dir().string()), std::string::npos) << "the notice names the ledger's folder: " << out;
  // With no journal, the ledger holds no record at all.
  EXPECT_TRUE(recorded_paths().empty());
}

TEST_F(KivoFaults, KillsDuringImportsAndWidgetSavesLeaveNoPartialFilesOrRecordsWithoutFiles) {
  write_settings({{"OUTPUT_FORMAT", {"html", "md", "txt", "pdf"}}});
  // A fixed seed, so the kill delays repeat from run to run.
  std::mt19937 rng(20261215);
  // Counts across rounds, so every import id is new. Only the import thread touches it, and that
  // thread is joined before the next round.
  int conversation = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto process = start();
    KivoProcess& kivo = *process;
    ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
    std::atomic<bool> stop{false};
    std::thread imports([&] {
      while (!stop) import_save(kivo, "k-" + std::to_string(conversation++), "Kill test");
    });
    // Odd rounds add a widget save, so kills land on both the import path and the widget path.
    if (round % 2 == 1) {
      kivo.post_status();
      kivo.post(fixture("widget_save_open.json"));
    }
    // rng() % 1500 is 0 to 1499, so the kill comes 200 to 1699 ms into the round.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1500));
    // The kill comes before stop is set. The thread's request in flight then fails at once, so the
    // join cannot hang on a 120 s timeout.
    kivo.kill_now();
    stop = true;
    imports.join();

    for (const auto& f : files_below(dir.path() / "saves")) {
      if (is_temporary(f)) continue;  // a kill's leftover, under its own name only
      EXPECT_EQ(damage_of(f), "") << f;
    }
    // A record must never point at a file that a kill kept from being written.
    for (const auto& p : recorded_paths()) EXPECT_TRUE(fs::exists(p)) << "recorded without its file: " << p;
  }

  // Leftover temporaries are cleared at the next start, before any save, and only they.
  std::vector<fs::path> leftovers;
  for (const auto& f : files_below(dir.path() / "saves"))
    if (is_temporary(f)) leftovers.push_back(f);
  // Documents are every file below saves that is not a temporary. The cleanup must leave exactly
  // this many.
  const std::size_t documents = files_below(dir.path() / "saves").size() - leftovers.size();
  auto process = start();
  KivoProcess& kivo = *process;
  ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
  // Polls without posting any save, because cleanup has to happen at startup on its own.
  EXPECT_TRUE(wait_for([&] { return std::none_of(leftovers.begin(), leftovers.end(), [](const fs::path& f) { return fs::exists(f); }); },
                       30s))
      << leftovers.size() << " leftovers stay";
  EXPECT_EQ(files_below(dir.path() / "saves").size(), documents) << "every document kept";
  auto r = import_save(kivo, "after-kills", "After");
  ASSERT_TRUE(r && r->status == 200);
  const Json answer = Json::parse(r->body);
  // Four formats are chosen, and at least three must come back for a save made after the kills.
  EXPECT_GE(answer["paths"].size(), 3u) << answer.dump();
  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
  // The new save adds exactly its own paths. Nothing from before was removed or doubled.
  EXPECT_EQ(files_below(dir.path() / "saves").size(), documents + answer["paths"].size())
      << "every document kept, one more of each format";
}

TEST_F(KivoFaults, ASaveFolderThatFillsMidSaveIsAnsweredPartialAndTheRetryCompletesIt) {
  fs::create_directories(save_dir());
  // 1 MiB, filled below until only a set amount of room is left.
  Tmpfs saves(save_dir(), "size=1m");
  if (!saves.mounted()) GTEST_SKIP() << "a save folder on a small file system needs root: " << saves.why_not();
  // Room for the first document (Markdown, about 40 KB) and not for the next two.
  test::write_text(save_dir() / "reserve.bin", std::string(64 * 1024, 'r'));
  saves.fill();
  fs::remove(save_dir() / "reserve.bin");
  auto process = start();
  KivoProcess& kivo = *process;
  ASSERT_TRUE(kivo.wait_ready()) << kivo.output();

  // 40000-byte answers make the Markdown file about 40 KB, sized against the 64 KiB left.
  auto r = import_save(kivo, "filling", "Filling up", 40000);
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : httplib::to_string(r.error()));
  const Json answer = Json::parse(r->body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["saved"], true) << answer.dump();
  EXPECT_EQ(answer["partial"], true) << answer.dump();
  // Exactly one format was written, and the two failures below must be the other two, each for a
  // full disk.
  EXPECT_EQ(answer["written"], Json::array({"md"})) << answer.dump();
  ASSERT_EQ(answer["failed_formats"].size(), 2u) << answer.dump();
  for (const auto& f : answer["failed_formats"]) {
    EXPECT_EQ(f["reason"], "disk_full") << f.dump();
    EXPECT_TRUE(f["format"] == "html" || f["format"] == "txt") << f.dump();
  }
  EXPECT_EQ(answer["recorded"], true);
  const auto recorded = recorded_paths();
  // The partial save is still recorded, but only with the one file that reached the disk.
  ASSERT_EQ(recorded.size(), 1u) << "only the Markdown file is on disk";
  EXPECT_EQ(fs::path(recorded[0]).extension(), ".md");
  EXPECT_EQ(damage_of(recorded[0]), "");
  for (const auto& f : files_below(save_dir()))
    EXPECT_TRUE(f.extension() == ".md" || f.filename() == "filler.bin") << "left behind: " << f;

  // With room again, importing it again writes the two missing formats and nothing twice.
  fs::remove(save_dir() / "filler.bin");
  // The same id, so the program finds the existing record and adds only what is missing.
  r = import_save(kivo, "filling", "Filling up", 40000);
  ASSERT_TRUE(r && r->status == 200);
  const Json retry = Json::parse(r->body);
  EXPECT_EQ(retry["saved"], true) << retry.dump();
  EXPECT_EQ(retry["partial"], false) << retry.dump();
  // The Markdown file is not written a second time.
  EXPECT_EQ(retry["written"], Json::array({"html", "txt"})) << retry.dump();
  EXPECT_EQ(recorded_paths().size(), 3u);
}

TEST_F(KivoFaults, ATemporaryOfAKilledPdfSaveGoesAtTheNextStart) {
  write_settings({{"OUTPUT_FORMAT", {"pdf"}}});
  // Lists the temporaries below saves at the moment of the call. The test polls it.
  auto temporaries = [&] {
    std::vector<fs::path> out;
    for (const auto& f : files_below(dir.path() / "saves"))
      if (is_temporary(f)) out.push_back(f);
    return out;
  };
  std::vector<fs::path> left;
  {
    auto process = start();
    KivoProcess& kivo = *process;
    ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
    // A conversation long enough that its PDF takes a while.
    std::thread saving([&] { import_save(kivo, "long-one", "Long", 20000, 60); });
    // Polls up to 60 s for the PDF's temporary to show up, then kills whether or not it did.
    const bool seen = wait_for([&] { return !temporaries().empty(); }, 60s);
    kivo.kill_now();
    saving.join();
    // Checked only after the join: an ASSERT before it would return with the thread still
    // joinable, and destroying a joinable std::thread ends the whole process.
    ASSERT_TRUE(seen) << "the PDF's temporary appeared while it was made: " << kivo.output();
    left = temporaries();
    ASSERT_FALSE(left.empty()) << "the kill left it";
  }
  auto process = start();
  KivoProcess& kivo = *process;
  ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
  // Only the restart runs, with no save posted, so clearing the temporary must be startup's own
  // work.
  EXPECT_TRUE(wait_for([&] { return temporaries().empty(); }, 30s)) << "no save was needed to clear it";
}

TEST_F(KivoFaults, AKilledBatchedImportRecordsOnlyWholeFilesAndTheNextRunCompletesIt) {
  write_settings({{"OUTPUT_FORMAT", {"html", "md"}}});
  // 160 conversations in batches of 8, which makes 20 requests per run.
  constexpr int kConversations = 160, kBatch = 8;
  // Every key under every root, so both passes read the ledger the same way.
  auto recorded_ids = [&] {
    std::set<std::string> ids;
    const Json doc = importer::read_ledger_document(ledger());
    for (const auto& [root, records] : doc["roots"].items())
      for (const auto& [key, record] : records.items()) ids.insert(key);
    return ids;
  };
  {
    auto process = start();
    KivoProcess& kivo = *process;
    ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
    std::thread run([&] {
      for (int b = 0; b < kConversations; b += kBatch)
        if (!import_batch(kivo, b, b + kBatch)) return;  // killed
    });
    // Killed as soon as the first batch is recorded: the run is then well under way.
    wait_for([&] { return !recorded_ids().empty(); }, std::chrono::seconds(60));
    // If no record appeared within 60 s, the kill still comes and the size check below reports it.
    kivo.kill_now();
    run.join();
  }
  const std::set<std::string> before = recorded_ids();
  // Fewer than all 160 recorded shows that the kill interrupted the run.
  EXPECT_LT(before.size(), static_cast<std::size_t>(kConversations)) << "the kill landed before the end";
  for (const auto& p : recorded_paths()) {
    // Every recorded path exists and is whole, so a record is made only after its file is
    // complete.
    ASSERT_TRUE(fs::exists(p)) << "recorded without its file: " << p;
    EXPECT_EQ(damage_of(p), "") << p;
  }

  // The same run again: what was recorded is skipped, everything else is saved now.
  auto process = start();
  KivoProcess& kivo = *process;
  ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
  for (int b = 0; b < kConversations; b += kBatch) {
    auto r = import_batch(kivo, b, b + kBatch);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    for (const Json& one : Json::parse(r->body)["results"]) {
      const std::string id = one["id"];
      // Ledger keys take the form "chatgpt:" plus the id, so this checks whether the first pass
      // recorded it.
      if (before.count("chatgpt:" + id)) {
        EXPECT_EQ(one["skipped"], true) << id;
      } else {
        EXPECT_EQ(one["saved"], true) << id << one.dump();
        EXPECT_EQ(one["recorded"], true) << id;
        // Two paths: one HTML and one Markdown file, as the settings choose.
        EXPECT_EQ(one["paths"].size(), 2u) << id;
      }
    }
  }
  // After the second pass, all 160 are recorded.
  EXPECT_EQ(recorded_ids().size(), static_cast<std::size_t>(kConversations));
  for (const auto& p : recorded_paths()) EXPECT_EQ(damage_of(p), "") << p;
}

// Hostile snapshots and archives through the real receiver: each line is one attack and what must
// hold afterwards.
TEST_F(KivoFaults, HostileSnapshotsNeverEscapeLeakOrRun) {
  // Project subfolders make the snapshot's project field shape the save path, and full image
  // embedding makes the image case act on its source URL.
  write_settings({{"OUTPUT_FORMAT", {"html", "md"}}, {"USE_PROJECT_SUBFOLDER", true}, {"IMAGE_EMBED_MODE", "full"}});
  KivoProcess kivo(dir.path());
  ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
  // The program's own address, including a path the snapshot must not be able to pull data from
  // into a document.
  const std::string bridge_info = "http://127.0.0.1:" + std::to_string(kivo.port()) + "/bridge-info";
  std::string long_title;
  // 90 repeats of 3 characters give 270 characters. At 3 UTF-8 bytes each that is 810 bytes, far
  // past the 255-byte filename check below.
  for (int i = 0; i < 90; ++i) long_title += "日本語";
  struct Case {
    const char* name;
    std::function<void(Json&)> change;  // applied to the widget_save_open fixture's snapshot
    std::function<void(const fs::path& html, const std::string& text)> check;
  };
  // Some fixtures nest the snapshot under payload, and others make the payload the snapshot
  // itself.
  auto snapshot_of = [](Json& envelope) -> Json& { return envelope["payload"].contains("snapshot") ? envelope["payload"]["snapshot"] : envelope["payload"]; };
  const std::vector<Case> cases = {
      {"project that climbs out of the save folder",
       [&](Json& e) { snapshot_of(e)["project"] = "../../../../tmp/kivo_escape_test"; },
       [&](const fs::path& html, const std::string&) {
         EXPECT_TRUE(html.string().starts_with(save_dir().string())) << html;
         // The relative climb must not reach a folder outside the save folder.
         EXPECT_FALSE(fs::exists("/tmp/kivo_escape_test"));
       }},
      {"image pointing at the receiver's own token address",
       [&](Json& e) {
         auto& msgs = snapshot_of(e)["messages"];
         // The placeholder ties the text to image_blocks[0], the block pointing back at the
         // program.
         msgs[msgs.size() - 1]["text"] = "See [[KIVO_IMAGE_0]]";
         msgs[msgs.size() - 1]["image_blocks"] = Json::array({Json{{"src", bridge_info}}});
       },
       [&](const fs::path&, const std::string& text) {
         EXPECT_EQ(text.find(kivo.token()), std::string::npos) << "the token ended up in the document";
         EXPECT_EQ(text.find("data:application/json"), std::string::npos);
       }},
      {"script link in an answer",
       [&](Json& e) {
         auto& msgs = snapshot_of(e)["messages"];
         msgs[msgs.size() - 1]["text"] = "[click](javascript:alert(3))";
       },
       [&](const fs::path&, const std::string& text) {
         EXPECT_EQ(text.find("href=\"javascript:"), std::string::npos);
         // The link text survives while the script link is dropped.
         EXPECT_NE(text.find("click"), std::string::npos);
       }},
      {"right-to-left override in the title",
       [&](Json& e) { snapshot_of(e)["title"] = "invoice\u202Egnp.exe"; },
       [&](const fs::path& html, const std::string&) {
         EXPECT_EQ(html.filename().string().find("\u202E"), std::string::npos) << html;
       }},
      {"a title of 270 Japanese characters",
       [&](Json& e) { snapshot_of(e)["title"] = long_title; },
       [&](const fs::path& html, const std::string&) { EXPECT_LE(html.filename().string().size(), 255u); }},
  };
  // Searches the whole temp dir, so a file that escaped the save folder would still be found. It
  // sorts oldest to newest by write time, so back() is the newest.
  auto html_files = [&] {
    std::vector<fs::path> html;
    for (const auto& f : files_below(dir.path()))
      if (f.extension() == ".html" && !is_temporary(f)) html.push_back(f);
    std::sort(html.begin(), html.end(), [](const fs::path& a, const fs::path& b) {
      return fs::last_write_time(a) < fs::last_write_time(b);
    });
    return html;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json envelope = fixture("widget_save_open.json");
    c.change(envelope);
    // A press while the previous save's notice is up is dropped: press until this one saves.
    const std::size_t before = html_files().size();
    bool saved = false;
    // At most 12 presses with a 4 s wait each, so about 48 s before giving up.
    for (int attempt = 0; attempt < 12 && !saved; ++attempt) {
      kivo.post_status();
      auto r = kivo.post(envelope);
      // Any 2xx answer counts as accepted. The file's appearance is what shows the save.
      ASSERT_TRUE(r && r->status / 100 == 2) << (r ? r->body : httplib::to_string(r.error()));
      saved = wait_for([&] { return html_files().size() > before; }, 4s);
    }
    ASSERT_TRUE(saved) << kivo.output();
    // The newest HTML file is taken to be this case's save, given the count rose above `before`.
    const fs::path newest = html_files().back();
    c.check(newest, test::read_text(newest));
  }

  // A body with an emoji cut in half is saved, the half shown as U+FFFD.
  Json envelope = fixture("widget_save_open.json");
  // The path reaches into payload.snapshot directly, since this fixture nests its snapshot.
  auto& last = envelope["payload"]["snapshot"]["messages"][0];
  last["text"] = "cut emoji LONE_HALF here";
  // The body goes out through a plain client below, so the token is put into it here.
  envelope["token"] = kivo.token();
  // What JSON.stringify writes for a string cut inside an emoji: an escaped lone surrogate.
  std::string body = envelope.dump();
  // Swapped into the serialized text so the program receives the escape exactly as written. 9 is
  // the length of "LONE_HALF".
  body.replace(body.find("LONE_HALF"), 9, "\\ud83d");
  httplib::Client c("127.0.0.1", kivo.port());
  auto cut_emoji_saved = [&] {
    for (const auto& f : files_below(dir.path()))
      if (f.extension() == ".md" && test::read_text(f).find("cut emoji \xEF\xBF\xBD here") != std::string::npos)
        return true;
    return false;
  };
  bool saved = false;
  for (int attempt = 0; attempt < 12 && !saved; ++attempt) {
    kivo.post_status();
    // Sent straight to /event, with the raw body built above.
    auto r = c.Post("/event", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status / 100, 2) << r->body;
    saved = wait_for(cut_emoji_saved, 4s);
  }
  ASSERT_TRUE(saved) << kivo.output();
}

}  // namespace
}  // namespace kivo

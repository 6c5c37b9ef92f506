// Presses of the widget's buttons, played against the real program: files written under the right
// names, the pull path's deadline, the pending-then-open sequence, one save per burst of presses,
// a clean end when the tab closes, the single-instance guard and the maintenance switches.
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/url.h"
#include "importer/ledger.h"
#include "kivo_process.h"
#include "support/process.h"
#include "support/test_env.h"

extern char** environ;

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Json fixture(const std::string& name) {
  return Json::parse(test::read_text(fs::path(KIVO_TEST_DATA_DIR) / "bridge" / name));
}

class KivoE2E : public ::testing::Test {
 protected:
  // Skipping here also skips the test body when the real program cannot be run. The settings are
  // written before any KivoProcess starts, so the program reads all three formats at start and
  // every test can check html, md and txt through saved().
  void SetUp() override {
    if (const auto why = test::real_program_skip_reason()) GTEST_SKIP() << *why;
    test::write_text(dir / "appdata" / "ChatGPT_KIVO" / "settings.json",
                     Json{{"OUTPUT_FORMAT", {"html", "md", "txt"}}}.dump());
  }
  // Lists the finished documents of one format under the save folder KivoProcess sets
  // (root/saves). A folder that does not exist yet gives an empty list, because the error_code
  // overload of directory_iterator yields an end iterator instead of throwing, which lets wait_for
  // poll before the first save.
  std::vector<fs::path> saved(const std::string& fmt) const {
    std::vector<fs::path> out;
    const fs::path folder = dir / "saves" / "ChatGPT_KIVO_Log" / fmt;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      // Documents only: a document still being written sits under a hidden
      // temporary name, and Markdown saves keep their images in a folder.
      if (e.path().extension() == "." + fmt && !e.path().filename().string().starts_with(".kivo-part-"))
        out.push_back(e.path());
    }
    return out;
  }
  test::TempDir dir;
};

// The push path: the press carries its snapshot, so the program saves without asking the page for
// anything, then ends when told the tab closed.
TEST_F(KivoE2E, SnapshotSentWithThePressIsSavedInEveryFormatThenTheTabCloses) {
  KivoProcess kivo(dir.path());
  ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
  // No port switch is passed, so the receiver must be on its default port. This relies on the
  // private network set up by the caller.
  EXPECT_EQ(kivo.port(), test::kDefaultReceiverPort) << "started as a user starts it";
  kivo.post_status();
  auto r = kivo.post(fixture("widget_save_open.json"));
  ASSERT_TRUE(r && r->status / 100 == 2) << (r ? r->body : httplib::to_string(r.error()));
  // Only the txt copy is waited for; the loop below then expects the html and md copies to exist
  // as well.
  ASSERT_TRUE(wait_for([&] { return saved("txt").size() == 1; }, 30s)) << kivo.output();
  for (const char* fmt : {"html", "md", "txt"}) {
    const auto files = saved(fmt);
    ASSERT_EQ(files.size(), 1u) << fmt;
    // Only the tail "_<title>.<fmt>" is checked; whatever precedes the underscore is left free.
    EXPECT_TRUE(files[0].filename().string().ends_with("_Bash backup script review." + std::string(fmt)))
        << files[0];
  }
  const std::string md = test::read_text(saved("md")[0]);
  EXPECT_NE(md.find("Thanks! Can you make it shorter?"), std::string::npos);
  // The page's images are files in the folder named after the Markdown document.
  const fs::path images = saved("md")[0].parent_path() / (saved("md")[0].stem().string() + "_files");
  EXPECT_TRUE(fs::is_directory(images) && !fs::is_empty(images)) << images;
  // The Markdown links point into the image folder by its percent-encoded name followed by "/", so
  // a folder name with spaces still resolves.
  EXPECT_NE(md.find("](" + percent_encode(images.filename().string()) + "/"), std::string::npos) << md;
  EXPECT_FALSE(kivo.next_command().has_value()) << "the push path requests nothing";
  auto page = kivo.get("/import");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << "the import page is served by the program";
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  EXPECT_NE(kivo.output().find("Saved: "), std::string::npos);
  // The ledger must hold the conversation id taken from the URL that post_status sent.
  const fs::path ledger = dir / "appdata" / "ChatGPT_KIVO" / "import_index.json";
  EXPECT_TRUE(importer::read_ledger_document(ledger)["roots"].dump().find("chatgpt:14a03569-d26b-4496-b2e5-dfe8cb1855fe") !=
              std::string::npos);

  // After tab_closed the program must exit with 0. It must remove the connection file and the pid
  // file, but keep the token file for the next start.
  kivo.post({{"event", "tab_closed"}, {"source", {{"url", "https://chatgpt.com/"}}}, {"payload", Json::object()}});
  EXPECT_EQ(kivo.wait_exit(10s), 0);
  EXPECT_FALSE(fs::exists(kivo.connection_file()));
  EXPECT_TRUE(fs::exists(dir / "appdata" / "ChatGPT_KIVO" / "extension_bridge_token.json"));
  EXPECT_FALSE(fs::exists(dir / "appdata" / "ChatGPT_KIVO" / "kivo_main.pid"));
}

// The pull path: a press without a snapshot makes the program queue a capture_snapshot command.
// The 300 ms answer lands inside the deadline and the 3200 ms one after it.
TEST_F(KivoE2E, PullPathTakesAnAnswerInTimeAndRefusesALateOne) {
  KivoProcess kivo(dir.path());
  ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
  const Json snapshot = fixture("snapshot.json");
  for (auto delay : {300ms, 3200ms}) {
    kivo.post_status();
    kivo.post({{"event", "widget_save_open"}, {"source", Json::object()}, {"payload", Json::object()}});
    std::optional<Json> command;
    ASSERT_TRUE(wait_for([&] { return (command = kivo.next_command()).has_value(); }, 15s)) << kivo.output();
    EXPECT_EQ((*command)["command"], "capture_snapshot");
    EXPECT_EQ((*command)["payload"]["reason"], "save_once");
    std::this_thread::sleep_for(delay);
    kivo.post(snapshot);
    // Only the 300 ms round takes this branch; the 3200 ms round must log the timeout instead.
    if (delay < 1s) {
      ASSERT_TRUE(wait_for([&] { return saved("html").size() == 1; }, 20s)) << kivo.output();
    } else {
      ASSERT_TRUE(wait_for([&] { return kivo.output().find("Snapshot request timed out") != std::string::npos; }, 20s));
      std::this_thread::sleep_for(1s);
      // The one file counted here is the first round's save; the late snapshot must not add a
      // second.
      EXPECT_EQ(saved("html").size(), 1u) << "a late answer is not saved";
    }
    // The saved notice blocks presses for its 2 seconds, and the next snapshot needs a new receipt time.
    std::this_thread::sleep_for(3s);
  }
}

// A pending press followed by the open press gives one save. Three presses sent back to back after
// the notice has cleared must also give exactly one more.
TEST_F(KivoE2E, PendingThenOpenAndABurstOfPressesSaveOnce) {
  KivoProcess kivo(dir.path());
  ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
  kivo.post_status();
  kivo.post({{"event", "widget_save_pending"}, {"source", Json::object()}, {"payload", Json::object()}});
  std::this_thread::sleep_for(400ms);
  kivo.post(fixture("widget_save_open.json"));
  ASSERT_TRUE(wait_for([&] { return saved("html").size() == 1; }, 30s)) << kivo.output();

  std::this_thread::sleep_for(3s);  // presses made while the saved notice is up are dropped
  // The three posts go out with no pause, so they fall into one burst.
  for (int i = 0; i < 3; ++i) kivo.post(fixture("widget_save_open.json"));
  ASSERT_TRUE(wait_for([&] { return saved("html").size() == 2; }, 30s)) << kivo.output();
  std::this_thread::sleep_for(3s);
  // The extra wait gives any second save from the burst time to appear before the count is
  // checked.
  EXPECT_EQ(saved("html").size(), 2u) << "three presses, one save";
}

// An open press whose payload carries an error ends the pending wait at once and reports the
// reason; no file is written.
TEST_F(KivoE2E, APageThatCouldNotBeCollectedEndsTheWaitWithItsReason) {
  KivoProcess kivo(dir.path());
  ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
  kivo.post_status();
  kivo.post({{"event", "widget_save_pending"}, {"source", Json::object()}, {"payload", Json::object()}});
  std::this_thread::sleep_for(400ms);
  const auto sent = std::chrono::steady_clock::now();
  kivo.post({{"event", "widget_save_open"}, {"source", Json::object()}, {"payload", {{"error", "the reader timed out"}}}});
  // The message (printed on a display-less run) names the reason; nothing is saved.
  auto told = [&](const std::string& reason) {
    const std::string out = kivo.output();
    // The settings file sets no language, so the message may come out in either language; both
    // labels are accepted.
    return out.find("理由: " + reason) != std::string::npos || out.find("Reason: " + reason) != std::string::npos;
  };
  ASSERT_TRUE(wait_for([&] { return told("the reader timed out"); }, 20s)) << kivo.output();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s) << "not after the five-minute wait";
  EXPECT_TRUE(saved("html").empty());

  // The same answer without a waiting window: the reason, no pull from the page.
  std::this_thread::sleep_for(500ms);
  // Here no pending press came first. The reason must still be reported, and no capture_snapshot
  // command may be queued.
  kivo.post({{"event", "widget_save_open"}, {"source", Json::object()}, {"payload", {{"error", "no thread found"}}}});
  ASSERT_TRUE(wait_for([&] { return told("no thread found"); }, 20s)) << kivo.output();
  EXPECT_FALSE(kivo.next_command().has_value());
  EXPECT_TRUE(saved("html").empty());
}

// While the settings window runs its own loop, a press must still get a "busy" notice. SIGTERM
// must still end the program with 0 and remove the connection file.
TEST_F(KivoE2E, WithTheSettingsWindowOpenPressesAreAnsweredAndAStopSignalStillEndsKivo) {
  KivoProcess kivo(dir.path());
  ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
  kivo.post_status();
  kivo.post({{"event", "widget_settings"}, {"source", Json::object()}, {"payload", Json::object()}});
  std::this_thread::sleep_for(1500ms);  // the window opens and runs its own loop
  kivo.post(fixture("widget_save_open.json"));
  // The press is answered: the widget state carries a "busy" notice for it.
  Json notice;
  ASSERT_TRUE(wait_for(
      [&] {
        // Status posts are repeated because the notice appears in the acknowledgement's
        // widget_state only after the press has been handled.
        auto r = kivo.post({{"event", "status"}, {"source", Json::object()}, {"payload", {{"pageState", "ready"}}}});
        if (!r || r->status != 202) return false;
        const Json ack = Json::parse(r->body, nullptr, false);
        if (ack.is_discarded() || !ack.contains("widget_state") || !ack["widget_state"].contains("notice")) return false;
        notice = ack["widget_state"]["notice"];
        return true;
      },
      10s))
      << kivo.output();
  EXPECT_EQ(notice["kind"], "busy");
  EXPECT_EQ(notice["event"], "widget_save_open");
  EXPECT_TRUE(saved("html").empty());

  // The signal is sent while the settings window is open, so the exit path is tested from inside
  // that loop.
  ASSERT_EQ(::kill(kivo.pid(), SIGTERM), 0);
  EXPECT_EQ(kivo.wait_exit(15s), 0) << kivo.output();
  EXPECT_FALSE(fs::exists(kivo.connection_file()));
}

// A second start and the reset switch are both refused while a receiver is running. Once it is
// gone, the reset runs without starting one.
TEST_F(KivoE2E, SecondStartIsRefusedAndMaintenanceNeedsNoReceiver) {
  {
    KivoProcess first(dir.path());
    ASSERT_TRUE(first.wait_ready()) << first.output();
    KivoProcess second(dir.path());
    EXPECT_EQ(second.wait_exit(20s), 0);
    EXPECT_NE(second.output().find("既に起動中"), std::string::npos) << second.output();
    KivoProcess reset(dir.path(), {"--reset-dialog-geometry"});
    EXPECT_EQ(reset.wait_exit(20s), 0);
    EXPECT_NE(reset.output().find("リセット処理を実行できません"), std::string::npos) << reset.output();
  }
  // The connection file is removed so that its absence after the reset run shows that the reset
  // started no receiver of its own.
  fs::remove(dir / "appdata" / "ChatGPT_KIVO" / "extension_bridge.json");
  test::write_text(dir / "appdata" / "ChatGPT_KIVO" / "settings.json",
                   Json{{"WINDOW_GEOMETRIES", {{"chrome_main", "800x600+0+0"}, {"settings", "1x1+0+0"}}}}.dump());
  // The switch is padded with spaces on both sides, and the reset must still run.
  KivoProcess reset(dir.path(), {"  --reset-dialog-geometry "});
  EXPECT_EQ(reset.wait_exit(20s), 0) << reset.output();
  EXPECT_FALSE(fs::exists(reset.connection_file())) << "maintenance starts no receiver";
  const Json s = Json::parse(test::read_text(dir / "appdata" / "ChatGPT_KIVO" / "settings.json"));
  // Only the settings window's saved geometry is dropped; the main window's entry stays.
  EXPECT_EQ(s["WINDOW_GEOMETRIES"], Json({{"chrome_main", "800x600+0+0"}}));
}

}  // namespace
}  // namespace kivo

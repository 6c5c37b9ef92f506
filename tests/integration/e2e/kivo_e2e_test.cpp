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

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

class KivoProcess {
 public:
  explicit KivoProcess(const fs::path& root, std::vector<std::string> args = {}) : root_(root) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["LOCALAPPDATA"] = (root / "appdata").string();
    env["XDG_STATE_HOME"] = (root / "state").string();
    env["HOME"] = (root / "home").string();
    env["KIVO_TEST_MODE"] = "1";
    env["KIVO_LOCAL_RECEIVER_PORT"] = "0";
    env["SAVE_DIRECTORY"] = (root / "saves").string();
    env["QT_QPA_PLATFORM"] = "offscreen";
    env.erase("DISPLAY");
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {KIVO_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (root / ("kivo-" + std::to_string(++count_) + ".out")).string();
    out_path_ = out;
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~KivoProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  fs::path connection_file() const { return root_ / "appdata" / "ChatGPT_KIVO" / "extension_bridge.json"; }
  bool wait_ready() {
    return wait_for(
        [&] {
          auto text = test::read_text_if_exists(connection_file());
          if (!text) return false;
          const Json j = Json::parse(*text, nullptr, false);
          if (j.is_discarded() || !j.contains("port")) return false;
          port_ = j["port"].get<int>();
          token_ = j["token"].get<std::string>();
          return true;
        },
        20s);
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    std::optional<int> code;
    wait_for(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
          }
          return false;
        },
        limit);
    return code;
  }
  httplib::Result post(Json envelope) {
    envelope["token"] = token_;
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c.Post("/event", envelope.dump(), "application/json");
  }
  void post_status() {
    post({{"event", "status"},
          {"source", {{"url", "https://chatgpt.com/c/14a03569-d26b-4496-b2e5-dfe8cb1855fe"}, {"title", "Chat"}}},
          {"payload", {{"pageState", "ready"}, {"url", "https://chatgpt.com/c/14a03569-d26b-4496-b2e5-dfe8cb1855fe"}}}});
  }
  std::optional<Json> next_command() {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get(("/command/next?token=" + token_).c_str());
    if (!r || r->status != 200) return std::nullopt;
    const Json j = Json::parse(r->body, nullptr, false);
    if (j.is_discarded() || j["command"].is_null()) return std::nullopt;
    return j["command"];
  }
  httplib::Result get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    return c.Get((path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + token_).c_str());
  }
  std::string output() const { return test::read_text_if_exists(out_path_).value_or(""); }
  pid_t pid() const { return pid_; }

 private:
  fs::path root_;
  fs::path out_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int port_ = 0;
  std::string token_;
  static inline int count_ = 0;
};

class KivoE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_text(dir / "appdata" / "ChatGPT_KIVO" / "test" / "settings.json",
                     Json{{"OUTPUT_FORMAT", {"html", "md", "txt"}}}.dump());
  }
  std::vector<fs::path> saved(const std::string& fmt) const {
    std::vector<fs::path> out;
    const fs::path folder = dir / "saves" / "ChatGPT_KIVO_Log" / fmt;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
    return out;
  }
  test::TempDir dir;
};

TEST_F(KivoE2E, SnapshotSentWithThePressIsSavedInEveryFormatThenTheTabCloses) {
  KivoProcess kivo(dir.path());
  ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
  kivo.post_status();
  auto r = kivo.post(fixture("widget_save_open.json"));
  ASSERT_TRUE(r && r->status / 100 == 2) << (r ? r->body : httplib::to_string(r.error()));
  ASSERT_TRUE(wait_for([&] { return saved("txt").size() == 1; }, 30s)) << kivo.output();
  for (const char* fmt : {"html", "md", "txt"}) {
    const auto files = saved(fmt);
    ASSERT_EQ(files.size(), 1u) << fmt;
    EXPECT_TRUE(files[0].filename().string().ends_with("_Bash backup script review." + std::string(fmt)))
        << files[0];
  }
  const std::string md = test::read_text(saved("md")[0]);
  EXPECT_NE(md.find("Thanks! Can you make it shorter?"), std::string::npos);
  EXPECT_FALSE(kivo.next_command().has_value()) << "the push path requests nothing";
  auto page = kivo.get("/import");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << "the import page is served by the program";
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  EXPECT_NE(kivo.output().find("Saved: "), std::string::npos);
  const fs::path ledger = dir / "appdata" / "ChatGPT_KIVO" / "test" / "import_index.json";
  EXPECT_NE(test::read_text(ledger).find("chatgpt:14a03569-d26b-4496-b2e5-dfe8cb1855fe"), std::string::npos);

  kivo.post({{"event", "tab_closed"}, {"source", {{"url", "https://chatgpt.com/"}}}, {"payload", Json::object()}});
  EXPECT_EQ(kivo.wait_exit(10s), 0);
  EXPECT_FALSE(fs::exists(kivo.connection_file()));
  EXPECT_TRUE(fs::exists(dir / "appdata" / "ChatGPT_KIVO" / "extension_bridge_token.json"));
  EXPECT_FALSE(fs::exists(dir / "appdata" / "ChatGPT_KIVO" / "kivo_main.pid"));
}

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
    if (delay < 1s) {
      ASSERT_TRUE(wait_for([&] { return saved("html").size() == 1; }, 20s)) << kivo.output();
    } else {
      ASSERT_TRUE(wait_for([&] { return kivo.output().find("Snapshot request timed out") != std::string::npos; }, 20s));
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(saved("html").size(), 1u) << "a late answer is not saved";
    }
    // The saved notice blocks presses for its 2 seconds, and the next snapshot needs a new receipt time.
    std::this_thread::sleep_for(3s);
  }
}

TEST_F(KivoE2E, PendingThenOpenAndABurstOfPressesSaveOnce) {
  KivoProcess kivo(dir.path());
  ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
  kivo.post_status();
  kivo.post({{"event", "widget_save_pending"}, {"source", Json::object()}, {"payload", Json::object()}});
  std::this_thread::sleep_for(400ms);
  kivo.post(fixture("widget_save_open.json"));
  ASSERT_TRUE(wait_for([&] { return saved("html").size() == 1; }, 30s)) << kivo.output();

  std::this_thread::sleep_for(3s);  // presses made while the saved notice is up are dropped
  for (int i = 0; i < 3; ++i) kivo.post(fixture("widget_save_open.json"));
  ASSERT_TRUE(wait_for([&] { return saved("html").size() == 2; }, 30s)) << kivo.output();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(saved("html").size(), 2u) << "three presses, one save";
}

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
    return out.find("理由: " + reason) != std::string::npos || out.find("Reason: " + reason) != std::string::npos;
  };
  ASSERT_TRUE(wait_for([&] { return told("the reader timed out"); }, 20s)) << kivo.output();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s) << "not after the five-minute wait";
  EXPECT_TRUE(saved("html").empty());

  // The same answer without a waiting window: the reason, no pull from the page.
  std::this_thread::sleep_for(500ms);
  kivo.post({{"event", "widget_save_open"}, {"source", Json::object()}, {"payload", {{"error", "no thread found"}}}});
  ASSERT_TRUE(wait_for([&] { return told("no thread found"); }, 20s)) << kivo.output();
  EXPECT_FALSE(kivo.next_command().has_value());
  EXPECT_TRUE(saved("html").empty());
}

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

  ASSERT_EQ(::kill(kivo.pid(), SIGTERM), 0);
  EXPECT_EQ(kivo.wait_exit(15s), 0) << kivo.output();
  EXPECT_FALSE(fs::exists(kivo.connection_file()));
}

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
  fs::remove(dir / "appdata" / "ChatGPT_KIVO" / "extension_bridge.json");
  test::write_text(dir / "appdata" / "ChatGPT_KIVO" / "test" / "settings.json",
                   Json{{"WINDOW_GEOMETRIES", {{"chrome_main", "800x600+0+0"}, {"settings", "1x1+0+0"}}}}.dump());
  KivoProcess reset(dir.path(), {"  --reset-dialog-geometry "});
  EXPECT_EQ(reset.wait_exit(20s), 0) << reset.output();
  EXPECT_FALSE(fs::exists(reset.connection_file())) << "maintenance starts no receiver";
  const Json s = Json::parse(test::read_text(dir / "appdata" / "ChatGPT_KIVO" / "test" / "settings.json"));
  EXPECT_EQ(s["WINDOW_GEOMETRIES"], Json({{"chrome_main", "800x600+0+0"}}));
}

}  // namespace
}  // namespace kivo

// Handing an archive over to another edition, with a fake edition program standing in for it,
// and the kivo-import launcher's messages outside any edition.
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/local_receiver.h"
#include "core/json.h"
#include "importer/import_routes.h"
#include "importer/launcher.h"
#include "support/process.h"
#include "support/test_env.h"

extern char** environ;

namespace kivo::importer {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Waits for the fake edition's report and ends the process it names when the test is over.
class FakeEditionReport {
 public:
  explicit FakeEditionReport(fs::path path) : path_(std::move(path)) {}
  // The destructor sends SIGTERM, then polls for up to about 2 s (100 × 20 ms). waitpid with
  // WNOHANG reaps a child of this process, because an unreaped zombie would keep kill(pid, 0)
  // succeeding.
  ~FakeEditionReport() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i) {
        ::waitpid(pid_, nullptr, WNOHANG);
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  // Waits up to about 10 s (500 × 20 ms) for the report. It then takes the pid from it, so a fake
  // started by the launcher, not by this test, is also ended by the destructor.
  const Json& wait() {
    for (int i = 0; i < 500 && !fs::exists(path_); ++i) std::this_thread::sleep_for(20ms);
    doc_ = Json::parse(test::read_text(path_));
    pid_ = doc_["pid"];
    return doc_;
  }
  // Lets a test that spawned the fake itself have it stopped even if wait() never returns.
  void adopt(pid_t pid) { pid_ = pid; }

 private:
  fs::path path_;
  Json doc_;
  pid_t pid_ = -1;
};

class ImportHandoff : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME decides where install_fake_edition's host manifest is looked up.
  // FAKE_EDITION_REPORT is set in the environment the fake inherits, so the fake knows where to
  // write its report.
  void SetUp() override {
    profile.env().set("XDG_CONFIG_HOME", (profile.root() / "config").string());
    profile.env().set("FAKE_EDITION_REPORT", report_path.string());
  }

  // Starts the fake edition directly, as if the user had started it.
  pid_t start_fake_edition() {
    std::vector<std::string> argv = {KIVO_FAKE_EDITION_BIN};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    // The child gets this process's current environ, including the variables set in SetUp; a spawn
    // failure returns -1, which the tests assert against.
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return pid;
  }

  // Registers the fake as the installed Claude edition: a host manifest naming a helper, and
  // the edition's program beside it.
  fs::path install_fake_edition() {
    // The manifest names the helper claude-nmh. The edition program is the Claude_KIVO symlink
    // placed beside it, which is what a hand-over starts.
    const fs::path dir = profile.root() / "claude-install" / "bin";
    fs::create_directories(dir);
    test::write_text(dir / "claude-nmh", "#!/bin/sh\n");
    fs::permissions(dir / "claude-nmh", fs::perms::owner_all);
    fs::create_symlink(KIVO_FAKE_EDITION_BIN, dir / "Claude_KIVO");
    test::write_text(profile.root() / "config" / "chromium" / "NativeMessagingHosts" / "com.kivo.claude_nmh.json",
                     Json{{"name", "com.kivo.claude_nmh"}, {"path", (dir / "claude-nmh").string()}}.dump());
    return dir;
  }

  test::IsolatedProfile profile;
  // Declared after profile, so profile.root() is already set up when this initialiser runs.
  fs::path report_path = profile.root() / "fake_report.json";
};

TEST_F(ImportHandoff, RunningEditionGetsTheArchiveThroughTheRoute) {
  FakeEditionReport fake(report_path);
  const pid_t pid = start_fake_edition();
  ASSERT_GT(pid, 0);
  fake.adopt(pid);
  const Json& report = fake.wait();

  // Port 0 lets this receiver take any free port, so it cannot collide with the fake edition.
  profile.env().set("KIVO_LOCAL_RECEIVER_PORT", "0");
  auto receiver = bridge::start_local_receiver();
  ImportContext ctx;
  ctx.vendor_spec.vendor_name = "chatgpt";
  ctx.started_for_import = false;
  ASSERT_TRUE(install_import_routes(*receiver, ctx));
  httplib::Client client("127.0.0.1", receiver->port());
  client.set_read_timeout(60);
  // The space in the archive path must reach the other edition as %20 while the slashes stay
  // literal, as the expected URL below spells out.
  const std::string zip = "/data/exports/claude export.zip";
  auto res = client.Post("/import/api/handoff?token=" + receiver->token() + "&kind=claude&zip=" +
                             launcher::percent_encode(zip, "/"),
                         "", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const Json answer = Json::parse(res->body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["reason"], "");
  const std::string url = answer["url"];
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(report["port"].get<int>()) + "/import?token=" +
                     launcher::percent_encode(report["token"].get<std::string>()) +
                     "&zip=/data/exports/claude%20export.zip");
  // The address really opens the other edition's page.
  httplib::Client other("127.0.0.1", report["port"].get<int>());
  // Takes the path and query from the returned address, so the fake's own page is opened with its
  // own token.
  auto page = other.Get(url.substr(url.find("/import")));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  receiver->stop();
}

TEST_F(ImportHandoff, InstalledEditionIsStartedInItsFolderWithTheChildEnvironment) {
  const fs::path dir = install_fake_edition();
  // These receiver settings belong to this program only. The loop over the fake's environment
  // checks that no KIVO_LOCAL_RECEIVER_ variable reached the started edition.
  profile.env().set("KIVO_LOCAL_RECEIVER_PORT", "1");
  profile.env().set("KIVO_LOCAL_RECEIVER_TOKEN", "this-programs-token");
  profile.env().set("KIVO_LOCAL_RECEIVER_INFO_PATH", "/nowhere/extension_bridge.json");
  FakeEditionReport fake(report_path);

  const auto result = launcher::handoff(ExportKind::claude, "/d/c.zip", 20s);
  const Json& report = fake.wait();
  ASSERT_TRUE(result.ok) << result.reason;
  EXPECT_THAT(result.url, StartsWith("http://127.0.0.1:" + std::to_string(report["port"].get<int>()) + "/import?token="));
  EXPECT_THAT(result.url, ::testing::EndsWith("&zip=/d/c.zip"));
  const Json& env = report["env"];
  EXPECT_EQ(env["KIVO_STARTED_FOR_IMPORT"], "1");
  for (auto it = env.begin(); it != env.end(); ++it) {
    EXPECT_NE(it.key().rfind("KIVO_LOCAL_RECEIVER_", 0), 0u) << it.key() << " reached the started edition";
  }
  EXPECT_EQ(env["LOCALAPPDATA"], (profile.root() / "appdata").string());
  // Both paths are canonicalised because the program is reached through a symlink and the folders
  // may differ in spelling.
  EXPECT_EQ(fs::canonical(report["cwd"].get<std::string>()), fs::canonical(dir));

  // Running now: a second hand-over finds it without starting another.
  const auto again = launcher::handoff(ExportKind::claude, "/d/c.zip", 5s);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.url, result.url);
}

TEST_F(ImportHandoff, StaleConnectionFileOfAnotherToolIsNotAlive) {
  // This edition's receiver now holds the port the stale Claude file names.
  profile.env().set("KIVO_LOCAL_RECEIVER_PORT", "0");
  auto receiver = bridge::start_local_receiver();
  // The file claims the claude_kivo tool at a port where this program's receiver answers, so a
  // reachable port alone must not count as that edition.
  test::write_text(profile.root() / "appdata" / "Claude_KIVO" / "extension_bridge.json",
                   Json{{"tool", "claude_kivo"}, {"host", "127.0.0.1"}, {"port", receiver->port()}, {"token", "old"}}.dump());
  const auto info = launcher::read_bridge_info("Claude_KIVO");
  ASSERT_TRUE(info);
  // Without a tool id, any answer counts. With one, the answering receiver must be that tool, so
  // only ChatGPT_KIVO matches here.
  EXPECT_TRUE(launcher::is_alive(*info)) << "something answers there";
  EXPECT_FALSE(launcher::is_alive(*info, std::string("Claude_KIVO"))) << "but it is not the Claude edition";
  EXPECT_TRUE(launcher::is_alive(*info, std::string("ChatGPT_KIVO")));
  const auto result = launcher::handoff(ExportKind::claude, "/d/c.zip", 2s);
  EXPECT_FALSE(result.ok);
  // With the stale file rejected and no host manifest installed, the hand-over reports
  // not_installed and no address.
  EXPECT_EQ(result.reason, "not_installed");
  EXPECT_EQ(result.url, "");
  receiver->stop();
}

// The program exits at once without writing a connection file, so the 1 s limit runs out. The
// reason is the same no_response message the launcher would show.
TEST_F(ImportHandoff, EditionThatNeverAnswersGivesTheNoResponseMessage) {
  const fs::path dir = profile.root() / "broken" / "bin";
  fs::create_directories(dir);
  test::write_text(dir / "claude-nmh", "");
  test::write_text(dir / "Claude_KIVO", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir / "Claude_KIVO", fs::perms::owner_all);
  test::write_text(profile.root() / "config" / "chromium" / "NativeMessagingHosts" / "com.kivo.claude_nmh.json",
                   Json{{"path", (dir / "claude-nmh").string()}}.dump());
  const auto result = launcher::handoff(ExportKind::claude, "/d/c.zip", 1s);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.reason, launcher::message("no_response", std::string("Claude_KIVO")));
}

TEST_F(ImportHandoff, LauncherWithoutAnAddressOpenerSaysSoAndGivesTheAddress) {
  FakeEditionReport fake(report_path);
  const pid_t pid = start_fake_edition();
  ASSERT_GT(pid, 0);
  fake.adopt(pid);
  const Json& report = fake.wait();
  // No folder on PATH holds an address opener.
  const fs::path empty_bin = profile.root() / "empty-bin";
  fs::create_directories(empty_bin);
  // PATH holds only an empty folder, so no address opener can be found. LANG is set to English so
  // the expected text matches.
  const auto r = test::run_process({KIVO_IMPORT_LAUNCHER_BIN, "claude"},
                                   {{"PATH", empty_bin.string()},
                                    {"LANG", "en_US.UTF-8"},
                                    {"LC_ALL", std::nullopt},
                                    {"LANGUAGE", std::nullopt}},
                                   30s);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(
      r.err,
      HasSubstr(
          "Could not open the browser: no program that opens web addresses could be started"));
  EXPECT_THAT(r.err, HasSubstr("sudo apt install xdg-utils"));
  EXPECT_THAT(r.err, HasSubstr("http://127.0.0.1:" + std::to_string(report["port"].get<int>()) +
                               "/import?token="));
  // The launcher must not claim it opened the browser through xdg-open when none could be started.
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("browser: xdg-open")));
}

TEST_F(ImportHandoff, LauncherSpeaksTheSystemLanguageOutsideAnyEdition) {
  struct Case {
    std::optional<std::string> lang;
    const char* expect;
  };
  // With LANG unset, and every other language variable cleared, the launcher falls back to
  // Japanese.
  for (const Case& c : {Case{"ja_JP.UTF-8", "KIVO が見つかりません"}, Case{"en_US.UTF-8", "KIVO was not found"},
                        Case{std::nullopt, "KIVO が見つかりません"}}) {
    const auto r = test::run_process({KIVO_IMPORT_LAUNCHER_BIN},
                                     {{"LANG", c.lang}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt},
                                      {"LANGUAGE", std::nullopt}},
                                     30s);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.expect)) << c.lang.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kivo::importer

/*
 * Checks the Linux platform backend against real processes, files and environment variables, and
 * checks the neutral backend's fallback answers. Tests fork shells whose command lines imitate a
 * browser started with a profile folder, and they start detached children that write files.
 * Locale, config and probe variables are set through scoped helpers that restore them afterwards.
 * Each test builds its own backend and asserts only on what that backend returns or on files and
 * processes the test can observe.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/child_process.h"
#include "platform/linux/x11_windows.h"
#include "platform/platform.h"
#include "support/process.h"
#include "support/test_env.h"

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;

// A lock is held for as long as its returned object lives: a second request for the same name is
// refused, another name is independent, and resetting the first frees the name.
TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  test::IsolatedProfile profile;
  auto linux_backend = make_linux_platform();
  auto first = linux_backend->acquire_instance_lock("ChatGPT_KIVO_SingleInstance");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(linux_backend->acquire_instance_lock("ChatGPT_KIVO_SingleInstance"), nullptr);
  EXPECT_NE(linux_backend->acquire_instance_lock("Other_Name"), nullptr);
  first.reset();
  EXPECT_NE(linux_backend->acquire_instance_lock("ChatGPT_KIVO_SingleInstance"), nullptr);
}

// A stand-in browser: a process named "chromium" whose command line names a profile folder.
pid_t start_fake_browser(const std::string& user_data_dir) {
  // The child moves into its own process group and then replaces itself with a shell.
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // its own group, so the test can end it with everything it started
    // With -c, "sh" becomes $0 and the flag $1, so the profile folder shows in the command line
    // while the script ignores it.
    const std::string flag = "--user-data-dir=" + user_data_dir;
    // A shell that stays alive under the browser's name, with the flag among its arguments.
    execl("/bin/sh", "/opt/chromium/chromium", "-c", "sleep 30; true", "sh", flag.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if exec fails; _exit skips the exit handlers the child inherited from the test
    // process.
    _exit(127);
  }
  // The parent gets the child's pid, which after setpgid is also the id of its process group.
  return pid;
}

TEST(BrowserProcesses, FoundByProfileFolderAndSeenToEnd) {
  test::TempDir dir;
  const fs::path profile = dir / "chrome_user_data";
  const pid_t browser = start_fake_browser(profile.string());
  const pid_t other = start_fake_browser((dir / "someone_else").string());
  auto backend = make_linux_platform();
  std::set<int> pids;
  test::wait_for([&] {  // the child needs a moment to exec
    pids = backend->find_browser_pids_by_user_data_dir(profile);
    return !pids.empty();
  }, 10s);
  // Like a real browser, the shell may briefly show a child with the same command line.
  EXPECT_TRUE(pids.count(browser));
  // The other shell's profile folder differs, so the match is on the folder, not on the process
  // name.
  EXPECT_FALSE(pids.count(other));
  EXPECT_TRUE(backend->any_pid_alive(pids));
  // A negative pid signals the whole group, taking the sleep started by the shell with it.
  kill(-browser, SIGKILL);
  kill(-other, SIGKILL);
  // Reaps both children so they do not remain as zombies.
  waitpid(browser, nullptr, 0);
  waitpid(other, nullptr, 0);
  // Grandchildren end asynchronously once the signal reaches them.
  EXPECT_TRUE(test::wait_for([&] { return !backend->any_pid_alive(pids); }, 10s));
  // An empty set never has a live pid.
  EXPECT_FALSE(backend->any_pid_alive({}));
  // With both groups gone, no process names the profile folder any more.
  EXPECT_TRUE(backend->find_browser_pids_by_user_data_dir(profile).empty());
}

TEST(BrowserWindows, MaximisedByWorkAreaRule) {
  struct Case {
    int x, y, w, h;
    bool fills;
  };
  const std::vector<Case> cases = {
      {0, 27, 1920, 1053, true}, {4, 30, 1914, 1048, true}, {10, 27, 1910, 1053, false}, {0, 27, 1200, 800, false},
  };
  // The window counts as maximised when it matches the work area at (0,27) sized 1920x1053 within
  // a tolerance: offsets of 4 and 3 pixels with a width 6 smaller pass, while a 10-pixel left
  // offset or a much smaller window fails.
  for (const auto& c : cases) EXPECT_EQ(fills_work_area(c.x, c.y, c.w, c.h, 0, 27, 1920, 1053), c.fills) << c.x;
  // With no browser pids there is no window to place.
  EXPECT_FALSE(make_linux_platform()->browser_window_placement({}).has_value());
}

TEST(DetachedStart, RunsWithTheExtraEnvironmentAndNoOutput) {
  test::TempDir dir;
  const fs::path out = dir / "out.txt";
  auto backend = make_linux_platform();
  // The shell writes the probe variable into the file named by $0 and prints noise to stdout,
  // which never reaches the test.
  ASSERT_TRUE(backend->start_detached({"/bin/sh", "-c", "echo \"$KIVO_PROBE_VALUE\" > \"$0\"; echo noise", out.string()},
                                      {{"KIVO_PROBE_VALUE", "hello from the parent"}}));
  // The file appears before the shell has written into it: wait for the text.
  test::wait_for([&] { return fs::exists(out) && test::read_text(out) == "hello from the parent\n"; }, 10s);
  EXPECT_EQ(test::read_text(out), "hello from the parent\n");
  // A program that cannot be started is reported as a failure, not as a detached child.
  EXPECT_FALSE(backend->start_detached({"/no/such/program"}, {}));
}

TEST(ChildEnvironment, InheritsOverridesAndRemoves) {
  test::ScopedEnv env;
  env.set("KIVO_PROBE_KEPT", "a=b");  // the first '=' ends the name
  env.set("KIVO_PROBE_REPLACED", "old");
  env.set("KIVO_PROBE_REMOVED", "gone");
  // A nullopt value removes the name, an empty string sets it to empty, and other values override;
  // unlisted variables are inherited.
  const std::vector<std::string> out = child_environment(
      {{"KIVO_PROBE_REPLACED", "new"}, {"KIVO_PROBE_REMOVED", std::nullopt}, {"KIVO_PROBE_ADDED", ""}});
  const auto has = [&](const std::string& entry) { return std::find(out.begin(), out.end(), entry) != out.end(); };
  EXPECT_TRUE(has("KIVO_PROBE_KEPT=a=b"));
  EXPECT_TRUE(has("KIVO_PROBE_REPLACED=new"));
  EXPECT_FALSE(has("KIVO_PROBE_REPLACED=old"));
  EXPECT_TRUE(has("KIVO_PROBE_ADDED="));
  for (const auto& entry : out) EXPECT_FALSE(entry.starts_with("KIVO_PROBE_REMOVED=")) << entry;
  std::vector<std::string> names;
  // Names are cut at the first '=' to check that the result is sorted by name.
  for (const auto& entry : out) names.push_back(entry.substr(0, entry.find('=')));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  std::vector<std::string> strings = {"one", "two"};
  // The array points into strings, so strings must outlive it; it ends with a null pointer, giving
  // size 3 for two strings.
  const std::vector<char*> array = c_string_array(strings);
  ASSERT_EQ(array.size(), 3u);
  EXPECT_STREQ(array[1], "two");
  EXPECT_EQ(array[2], nullptr);
}

TEST(Locale, LanguageFromTheLocaleVariables) {
  test::ScopedEnv env;
  env.set("LANGUAGE", "en");  // the program's own choice; never read here
  struct Case {
    std::optional<std::string> lc_all, lc_messages, lang;
    std::string expected;
  };
  // Precedence is LC_ALL, then LC_MESSAGES, then LANG; the encoding and the @modifier are dropped,
  // and C or no value gives an empty string.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "ja_JP.UTF-8", "ja_JP"},
      {"en_GB.UTF-8@euro", std::nullopt, "ja_JP.UTF-8", "en_GB"},
      {std::nullopt, "fr_FR", "ja_JP", "fr_FR"},
      {std::nullopt, std::nullopt, "C", ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  auto backend = make_linux_platform();
  for (const auto& c : cases) {
    // Setting nullopt unsets a variable, so each case sees only its own values.
    env.set("LC_ALL", c.lc_all);
    env.set("LC_MESSAGES", c.lc_messages);
    env.set("LANG", c.lang);
    EXPECT_EQ(backend->ui_language(), c.expected);
  }
}

TEST(NativeMessaging, ManifestsFoundInUserFolders) {
  test::TempDir dir;
  // Manifests are looked up under per-browser folders inside XDG_CONFIG_HOME.
  test::ScopedEnv env("XDG_CONFIG_HOME", dir.path().string());
  test::write_text(dir / "chromium" / "NativeMessagingHosts" / "com.kivo.claude_nmh.json",
                   R"({"name": "com.kivo.claude_nmh", "path": "/opt/claude/kivo-nmh", "type": "stdio"})");
  // A manifest that is not JSON is skipped rather than failing the whole search.
  test::write_text(dir / "google-chrome" / "NativeMessagingHosts" / "com.kivo.claude_nmh.json", "not json");
  auto hosts = make_linux_platform()->native_messaging_hosts("com.kivo.claude_nmh");
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].browser, "chromium");
  // host_path comes from the manifest's "path" field.
  EXPECT_EQ(hosts[0].host_path, fs::path("/opt/claude/kivo-nmh"));
}

// The neutral backend hands out a lock for a name and otherwise reports nothing found, no
// placement and no language.
TEST(Neutral, AnswersDontKnow) {
  auto n = make_neutral_platform();
  EXPECT_NE(n->acquire_instance_lock("x"), nullptr);
  EXPECT_TRUE(n->find_browser_pids_by_user_data_dir("/x").empty());
  EXPECT_FALSE(n->browser_window_placement({1}).has_value());
  EXPECT_EQ(n->ui_language(), "");
}

}  // namespace
}  // namespace kivo::platform

/*
 * Tests BrowserLiveness, process_running_as_user, startup_silence_seconds and SetupGuideWatch
 * using real child processes and short waits. Children made by fork block in pause until end sends
 * SIGKILL and reaps them, so their pids stay valid exactly as long as a test needs. The liveness
 * probe gets its announced pids and its running check through lambdas, so tests can change what it
 * follows. The tests sleep just over a second between checks because answers stay cached for a
 * second.
 */
#include "app/browser_liveness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/extension_detection.h"
#include "core/fs_util.h"
#include "support/process.h"

namespace kivo::edition {
namespace {

using namespace std::chrono_literals;

// A stand-in browser: a child process that waits until it is killed.
pid_t start_stand_in() {
  // The child blocks in pause until a signal arrives; _exit skips the atexit handlers and stream
  // flushing copied from the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

// Reaping right after the kill means the pid no longer exists when the next check runs.
void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(BrowserLiveness, GoneOnlyOnceEveryRememberedProcessEndedAndBackWhenANewOneAnnounces) {
  std::set<int> announced;
  // The announced set is read through the lambda on each check, so later changes to it reach the
  // probe; the third argument is the startup silence in seconds, as StartupQuietPeriod shows.
  BrowserLiveness probe([&] { return announced; }, process_running_as_user, 0.0);
  EXPECT_TRUE(probe.alive()) << "nothing known: it cannot tell, so the windows stay";

  const pid_t main = start_stand_in();
  const pid_t helper = start_stand_in();
  announced = {main, helper};
  // 1100 ms outlasts the one-second cache, so the next alive() looks at the processes again.
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(probe.alive());

  end(main);
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(probe.alive()) << "one of the remembered processes still runs";

  end(helper);
  // wait_for is used because the earlier answer can stay cached for up to a second after the last
  // process ends.
  EXPECT_TRUE(test::wait_for([&] { return !probe.alive(); }, 10s)) << "every remembered process ended";
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(probe.alive()) << "and it stays gone";

  const pid_t again = start_stand_in();
  // A newly announced pid that is running brings the probe back to alive.
  announced.insert(again);
  EXPECT_TRUE(test::wait_for([&] { return probe.alive(); }, 10s)) << "the browser was started again";
  end(again);
}

TEST(BrowserLiveness, AnswersAreCachedForASecond) {
  int looks = 0;
  BrowserLiveness probe([&] { return std::set<int>{::getpid()}; },
                        [&](int) {
                          ++looks;
                          return true;
                        },
                        0.0);
  // Five calls within the same second make a single call to the running check, counted by looks.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(probe.alive());
  EXPECT_EQ(looks, 1);
}

TEST(BrowserLiveness, ProcessesOfOtherUsersOrNoneDoNotCount) {
  EXPECT_TRUE(process_running_as_user(::getpid()));
  EXPECT_FALSE(process_running_as_user(0));
  EXPECT_FALSE(process_running_as_user(1)) << "pid 1 is never a browser of ours";
  const pid_t gone = start_stand_in();
  end(gone);
  // A killed and reaped pid no longer counts as running.
  EXPECT_FALSE(process_running_as_user(gone));
}

TEST(BrowserLiveness, StartupQuietPeriod) {
  BrowserLiveness quiet({}, {}, 0.3);
  EXPECT_TRUE(quiet.in_startup_silence());
  EXPECT_TRUE(test::wait_for([&] { return !quiet.in_startup_silence(); }, 10s));

  struct Case {
    const char* value;
    double expected;
  };
  // Unset, non-numeric and negative values fall back to 5.0 seconds, while surrounding spaces are
  // accepted, so " 8 " gives 8.0.
  for (const Case c : {Case{nullptr, 5.0}, Case{"2.5", 2.5}, Case{" 8 ", 8.0}, Case{"soon", 5.0}, Case{"-1", 5.0}}) {
    if (c.value) {
      ::setenv("STARTUP_SILENCE_SECONDS", c.value, 1);
    } else {
      ::unsetenv("STARTUP_SILENCE_SECONDS");
    }
    EXPECT_DOUBLE_EQ(startup_silence_seconds(), c.expected) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("STARTUP_SILENCE_SECONDS");
}

TEST(SetupGuideWatch, ShownOnceAfterAQuietStartWithoutAnyExtensionEver) {
  // The pid in the folder name keeps parallel test processes apart; the folder is removed at the
  // end.
  const auto dir = std::filesystem::temp_directory_path() / ("kivo-guide-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto marker = dir / "extension_seen.json";
  int shown = 0;

  // With a 0.2 s quiet period and no extension heard, a tick before the period shows nothing;
  // ticks after it show the guide once and finish the watch, so the extra tick leaves shown at 1.
  SetupGuideWatch quiet(marker, 0.2, [&] { ++shown; });
  quiet.tick(false);
  EXPECT_EQ(shown, 0) << "not before the quiet period";
  EXPECT_TRUE(test::wait_for(
      [&] {
        quiet.tick(false);
        return shown > 0;
      },
      10s));
  quiet.tick(false);
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(quiet.finished());

  SetupGuideWatch heard(marker, 0.0, [&] { ++shown; });
  // tick(true) writes the marker file, and a later watch on the same marker then never shows the
  // guide, even with no extension heard.
  heard.tick(true);
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the first word from an extension is remembered";
  EXPECT_EQ(shown, 1);

  SetupGuideWatch later(marker, 0.0, [&] { ++shown; });
  later.tick(false);
  EXPECT_EQ(shown, 1) << "an extension talked to KIVO before: no guide";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivo::edition

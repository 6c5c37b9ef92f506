/*
 * Exercises AppLogger through the files it writes: each test builds a logger over a temporary
 * folder, logs records, then reads the output back as text to check the record format, which
 * records go to which file, home-folder masking and retention. The fixture's make() fills Options
 * with a fixed name and console output off, so every record lands only in files under info_log.
 * The free-function tests use the process-wide AppLogger::instance() and its run_latest.log
 * instead. They call test::ensure_edition_registered() before touching that instance.
 */
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/logging.h"
#include "core/text_util.h"
#include "support/test_env.h"

namespace kivo {
namespace {

using test::read_text;

// Iteration order of directory_iterator is unspecified, so callers only count the results or use
// one when exactly one exists.
std::vector<fs::path> error_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("error_")) out.push_back(e.path());
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  // Every call builds a new logger over the same info_log folder, so a second call repeats the
  // startup work, such as retention, against files left by earlier calls.
  std::unique_ptr<AppLogger> make(std::optional<fs::path> home = std::nullopt) {
    AppLogger::Options o;
    o.log_dir = dir / "info_log";
    o.name = "ChatGPT_KIVO";
    o.console = false;
    o.home = std::move(home);
    return std::make_unique<AppLogger>(std::move(o));
  }
  test::TempDir dir;
  test::ScopedEnv env;
};

// Debug lies below the written level, so "invisible" must be absent, and Info or Warning alone
// must not open an error file. Context pairs follow the message, one indented "key: value" line
// each, in the order given.
TEST_F(LoggerTest, InfoAndWarningGoToTheRunFileOnlyWithTimestampedRecords) {
  auto logger = make();
  logger->log(LogLevel::Info, "hello");
  logger->log(LogLevel::Warning, "careful", {{"path", "/x"}, {"count", "3"}});
  logger->log(LogLevel::Debug, "invisible");
  const std::string run = read_text(dir / "info_log" / "run_latest.log");
  EXPECT_NE(run.find("=== Startup Environment ===\n  KIVO       : "), std::string::npos) << run;
  EXPECT_NE(run.find("\n  PID        : "), std::string::npos);
  EXPECT_TRUE(std::regex_search(run, std::regex(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] ChatGPT_KIVO - hello\n)")));
  EXPECT_NE(run.find("[WARNING] ChatGPT_KIVO - careful\nContext:\n  path: /x\n  count: 3\n"), std::string::npos);
  EXPECT_EQ(run.find("invisible"), std::string::npos);
  EXPECT_TRUE(error_files(dir / "info_log").empty());
}

// Four threads race on ensure_error_file and exactly one file must result. That file starts with
// its own "Log Started" record and a line naming its path. It then holds only what was logged
// after it opened: "after" is present and "before" is not.
TEST_F(LoggerTest, FirstErrorOpensOneErrorFileThatKeepsEverythingAfterIt) {
  auto logger = make();
  logger->log(LogLevel::Info, "before");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { logger->ensure_error_file(); });
  for (auto& th : threads) th.join();
  logger->log(LogLevel::Error, "broken");
  logger->log(LogLevel::Info, "after");
  const auto files = error_files(dir / "info_log");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(error_\d{8}_\d{6}\.log)")));
  const std::string text = read_text(files[0]);
  const auto started = text.find("[INFO] ChatGPT_KIVO - === ChatGPT KIVO Log Started ===\n");
  const auto file_line = text.find("[INFO] ChatGPT_KIVO - Log file: " + files[0].string());
  EXPECT_EQ(started, text.find("[INFO]"));  // the first record
  EXPECT_LT(started, file_line);
  EXPECT_NE(text.find("[ERROR] ChatGPT_KIVO - broken"), std::string::npos);
  EXPECT_NE(text.find("after"), std::string::npos);
  EXPECT_EQ(text.find("before"), std::string::npos);
}

// The home prefix becomes "~" in both the message and context values, and in both the run file and
// the error file.
TEST_F(LoggerTest, HomeFolderIsHiddenInEveryOutput) {
  auto logger = make(fs::path("/home/alice"));
  logger->ensure_error_file();
  logger->log(LogLevel::Warning, "open /home/alice/x.json failed", {{"dir", "/home/alice/data"}});
  logger->log(LogLevel::Warning, "other user /home/alicex stays as /home/alicex? no: prefix matches");
  for (const auto& f : {dir / "info_log" / "run_latest.log", error_files(dir / "info_log")[0]}) {
    const std::string text = read_text(f);
    EXPECT_NE(text.find("open ~/x.json failed"), std::string::npos) << f;
    EXPECT_NE(text.find("  dir: ~/data"), std::string::npos) << f;
    EXPECT_EQ(text.find("/home/alice/"), std::string::npos) << f;
  }
  AppLogger::Options o;
  o.home = fs::path("C:\\Users\\bob");
  o.log_dir = dir / "win";
  o.console = false;
  AppLogger windows_style(o);
  // A Windows-style home matches with either separator, and the separator that followed it is
  // kept.
  EXPECT_EQ(windows_style.sanitize("C:\\Users\\bob\\a and C:/Users/bob/b"), "~\\a and ~/b");
  o.home = fs::path("/");
  o.log_dir = dir / "root";
  AppLogger root_home(o);
  // A home of "/" is left unmasked, otherwise every absolute path would be rewritten.
  EXPECT_EQ(root_home.sanitize("/etc/passwd"), "/etc/passwd");
}

// Retention is checked once by file age and once by the number of error files.
TEST_F(LoggerTest, RetentionByAgeAndByErrorFileCount) {
  const fs::path logs = dir / "info_log";
  auto age = [&](const std::string& name, int days) {
    test::write_text(logs / name, "x");
    fs::last_write_time(logs / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  };
  // Builds eleven distinct names aged 1 to 11 days. For example, i=0 gives
  // "error_20250100_000000.log" at 1 day old and i=10 gives "error_20250100_000001.log" at 11
  // days. All are within 30 days, so only the count limit of ten removes one, the 11-day file.
  for (int i = 0; i < 11; ++i) age("error_2025010" + std::to_string(i % 10) + "_00000" + std::to_string(i / 10) + ".log", i + 1);
  age("crash_20240101_000000.log", 40);
  age("notes.txt", 400);

  env.set("LOG_RETENTION_DAYS", "abc");  // unparsable: 30 days
  env.set("LOG_RETENTION_MAX_ERROR_FILES", std::nullopt);
  make();
  EXPECT_EQ(error_files(logs).size(), 10u);  // the oldest of eleven went
  EXPECT_FALSE(fs::exists(logs / "crash_20240101_000000.log"));
  // The 400-day-old file survives, so only log-shaped names are pruned.
  EXPECT_TRUE(fs::exists(logs / "notes.txt"));

  age("crash_20240102_000000.log", 40);
  age("error_20240101_000000.log", 40);
  // Zero switches both limits off: the 40-day crash file stays and error files grow to eleven.
  env.set("LOG_RETENTION_DAYS", "0");
  env.set("LOG_RETENTION_MAX_ERROR_FILES", "0");
  make();
  EXPECT_TRUE(fs::exists(logs / "crash_20240102_000000.log"));
  EXPECT_EQ(error_files(logs).size(), 11u);
}

// key_a's first call happens while logging is off, yet its second call after enabling stays
// silent, so a key is used up even when nothing was written. key_b logs once, with the exception
// type and what() on the next line. A blank key still logs.
TEST(LoggingFunctions, SwallowedExceptionsAreSilentUnlessAskedAndOncePerKey) {
  test::ensure_edition_registered();
  test::ScopedEnv env("LOG_SWALLOWED_EXCEPTIONS", std::nullopt);
  const fs::path run = AppLogger::instance().log_dir() / "run_latest.log";
  auto raise_and_log = [](const std::string& key, const std::string& message) {
    try {
      throw std::runtime_error("disk on fire");
    } catch (...) {
      log_swallowed_exception_once(key, message);
    }
  };
  raise_and_log("test.key_a", "first-a-silent");
  env.set("LOG_SWALLOWED_EXCEPTIONS", " YES ");
  raise_and_log("test.key_a", "second-a-after-enabling");
  raise_and_log("test.key_b", "first-b");
  raise_and_log("test.key_b", "second-b");
  raise_and_log("  ", "keyed-by-message");
  const std::string text = read_text(run);
  EXPECT_EQ(text.find("first-a-silent"), std::string::npos);
  EXPECT_EQ(text.find("second-a-after-enabling"), std::string::npos);
  EXPECT_NE(text.find("[WARNING] ChatGPT_KIVO - first-b\nstd::runtime_error: disk on fire"), std::string::npos) << text;
  EXPECT_EQ(text.find("second-b"), std::string::npos);
  EXPECT_NE(text.find("keyed-by-message"), std::string::npos);
}

// An exception escaping start_thread's body is logged at ERROR with thread-name and type context,
// and an error file exists afterwards. ThreadExit ends its thread without any record.
TEST(LoggingFunctions, ExceptionEscapingANamedThreadIsLoggedAndOnlyEndsThatThread) {
  test::ensure_edition_registered();
  std::thread th = start_thread("localhost_receiver", [] { throw std::out_of_range("index 7"); });
  th.join();
  std::thread quiet = start_thread("quiet", [] { throw ThreadExit{}; });
  quiet.join();
  const std::string text = read_text(AppLogger::instance().log_dir() / "run_latest.log");
  EXPECT_NE(text.find("[ERROR] ChatGPT_KIVO - Unhandled exception in thread 'localhost_receiver'\n"
                      "std::out_of_range: index 7\nContext:\n  thread: localhost_receiver\n  type: std::out_of_range\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("in thread 'quiet'"), std::string::npos);
  ASSERT_TRUE(AppLogger::instance().error_file_path().has_value());
}

}  // namespace
}  // namespace kivo

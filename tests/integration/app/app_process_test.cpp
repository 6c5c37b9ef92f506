// Start-up behaviour checked in real processes: the command line, diagnostics files beside the
// executable, fatal faults and exceptions that escape main, portable mode.
#include <csignal>
#include <regex>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/test_env.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::run_process;

// --version and --help exit 0 and print to stdout. The version line must be the edition name
// followed by a three-part number.
TEST(CommandLine, VersionHelpAndUnknownSwitches) {
  auto version = run_process({KIVO_BIN, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("KIVO for ChatGPT \\d+\\.\\d+\\.\\d+\n"))) << version.out;

  auto help = run_process({KIVO_BIN, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: "), std::string::npos);
  EXPECT_NE(help.out.find("--version"), std::string::npos);

  // An unknown switch and a stray positional argument both exit 2. They print nothing on stdout,
  // and stderr must name the argument and point to --help.
  for (const char* bad : {"--bogus", "stray"}) {
    auto r = run_process({KIVO_BIN, bad});
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

// Copies the probe into a fresh folder so its diagnostics land beside that copy.
class ProbeTest : public ::testing::Test {
 protected:
  // Each test copies the probe into its own temporary folder, so logs and marker files from one
  // test never reach another. Owner execute permission is added so the copy can be started
  // whatever permissions it arrived with.
  void SetUp() override {
    fs::copy_file(KIVO_PROBE_BIN, probe());
    fs::permissions(probe(), fs::perms::owner_exec, fs::perm_options::add);
  }
  fs::path probe() const { return dir / "probe"; }
  // Diagnostics land in an info_log folder next to the probe copy.
  fs::path logs() const { return dir / "info_log"; }
  // emplace only adds keys the caller did not pass, so a caller's value wins. For example,
  // LOG_INFO_TO_FILE "1" survives, and KIVO_TEST_MODE given as nullopt replaces the default "1".
  // HOME and LOCALAPPDATA point into the temporary folder, so nothing outside it is touched.
  test::ProcessResult run(const std::string& action, std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("HOME", (dir / "home").string());
    env.emplace("LOCALAPPDATA", (dir / "appdata").string());
    env.emplace("KIVO_TEST_MODE", "1");
    env.emplace("LOG_INFO_TO_FILE", std::nullopt);
    env.emplace("KIVO_LOG_DIR", std::nullopt);  // the probe logs beside itself
    return run_process({probe().string(), action}, env);
  }
  // Lists the log files whose names start with "error_". directory_iterator throws if the info_log
  // folder does not exist.
  std::vector<fs::path> error_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(logs()))
      if (e.path().filename().string().starts_with("error_")) out.push_back(e.path());
    return out;
  }
  // This is a fresh temporary folder for each test, holding the probe copy, its logs and its fake
  // home.
  test::TempDir dir;
};

TEST_F(ProbeTest, RunFileIsWrittenBesideTheExecutableAndConsoleHidesHome) {
  // The console record shows the home path as "~". The run file gets the "ChatGPT_KIVO - " prefix
  // and the fault file is created. A warning alone opens no error_ file.
  auto r = run("warning");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("[WARNING] probe warning record\nContext:\n  home: ~/x\n"), std::string::npos) << r.out;
  const std::string run_log = read_text(logs() / "run_latest.log");
  EXPECT_NE(run_log.find("ChatGPT_KIVO - probe warning record"), std::string::npos);
  EXPECT_NE(run_log.find("  home: ~/x"), std::string::npos);
  EXPECT_TRUE(fs::exists(logs() / "fault_latest.log"));
  EXPECT_TRUE(error_files().empty());
  // Each start truncates the run file.
  run("info");
  EXPECT_EQ(read_text(logs() / "run_latest.log").find("probe warning record"), std::string::npos);
}

TEST_F(ProbeTest, InfoToFileSwitchOpensTheErrorFileAtTheFirstInfo) {
  // Without an error, an error_ file appears only because LOG_INFO_TO_FILE is set. It starts with
  // the log banner.
  run("info", {{"LOG_INFO_TO_FILE", "1"}});
  ASSERT_EQ(error_files().size(), 1u);
  const std::string text = read_text(error_files()[0]);
  EXPECT_NE(text.find("=== ChatGPT KIVO Log Started ==="), std::string::npos);
  EXPECT_NE(text.find("probe info record"), std::string::npos);
}

TEST_F(ProbeTest, ErrorFileHoldsTheErrorAndWhatFollows) {
  // Once an error opens the error_ file, later info records are written to it too.
  run("error");
  ASSERT_EQ(error_files().size(), 1u);
  const std::string text = read_text(error_files()[0]);
  EXPECT_NE(text.find("[ERROR] ChatGPT_KIVO - probe error record"), std::string::npos);
  EXPECT_NE(text.find("probe info after error"), std::string::npos);
}

TEST_F(ProbeTest, ExceptionEscapingMainIsLoggedBeforeTheProcessEnds) {
  // The exception leaves main, so the process ends by SIGABRT. The unhandled-exception record with
  // the exception type is still in the error_ file.
  auto r = run("throw-main");
  EXPECT_EQ(r.term_signal, SIGABRT);
  ASSERT_EQ(error_files().size(), 1u);
  const std::string text = read_text(error_files()[0]);
  EXPECT_NE(text.find("[ERROR] ChatGPT_KIVO - Unhandled exception\nstd::runtime_error: probe escaped main\n"
                      "Context:\n  type: std::runtime_error"),
            std::string::npos)
      << text;
}

TEST_F(ProbeTest, FatalFaultWritesTheStackToTheFaultFile) {
  // The process dies by SIGSEGV. The fault file must hold the signal name and a stack that names
  // the probe executable.
  auto r = run("segv");
  EXPECT_EQ(r.term_signal, SIGSEGV);
  const std::string fault = read_text(logs() / "fault_latest.log");
  EXPECT_NE(fault.find("Fatal fault: SIGSEGV"), std::string::npos) << fault;
  EXPECT_NE(fault.find("Stack of the faulting thread"), std::string::npos);
  EXPECT_NE(fault.find("probe"), std::string::npos) << "the stack names the executable";
}

TEST_F(ProbeTest, PortableModeKeepsSettingsBesideTheExecutable) {
  // A .portable file next to the executable moves settings into user_data beside it.
  // KIVO_TEST_MODE is cleared so that only the marker decides. The last stdout line is the
  // settings path, and no migration marker is written under appdata.
  test::write_text(dir / ".portable", "");
  auto r = run("settings", {{"KIVO_TEST_MODE", std::nullopt}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\n" + (dir / "user_data" / "settings.json").string() + "\n")) << r.out;
  EXPECT_TRUE(fs::exists(dir / "user_data" / "settings.json"));
  EXPECT_FALSE(fs::exists(dir / "appdata" / "ChatGPT_KIVO" / ".settings_migrated"));
}

TEST_F(ProbeTest, TestMarkerFileBesideTheExecutableSelectsTestData) {
  // A .test marker selects a test subfolder under LOCALAPPDATA/ChatGPT_KIVO.
  test::write_text(dir / ".test", "");
  auto r = run("settings", {{"KIVO_TEST_MODE", std::nullopt}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\n" + (dir / "appdata" / "ChatGPT_KIVO" / "test" / "settings.json").string() + "\n")) << r.out;
}

}  // namespace
}  // namespace kivo

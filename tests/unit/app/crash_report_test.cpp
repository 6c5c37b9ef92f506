/*
 * Checks that report_crash, given a caught exception, writes a new crash_ file naming the
 * exception's type and message and adds an error record to run_latest.log in the logger's folder.
 * The crash files are listed before and after the report so that files already in the folder do
 * not count.
 */
#include <gtest/gtest.h>

#include "app/bootstrap.h"
#include "core/logging.h"
#include "support/test_env.h"

namespace kivo::app {
namespace {

TEST(CrashReport, WritesTheCrashFileAndAnErrorRecord) {
  test::ensure_edition_registered();
  const fs::path dir = AppLogger::instance().log_dir();
  auto crash_files = [&] {
    std::set<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("crash_")) out.insert(e.path());
    return out;
  };
  const auto before = crash_files();
  try {
    throw std::runtime_error("renderer exploded");
  } catch (...) {
    report_crash(std::current_exception());
  }
  const auto after = crash_files();
  ASSERT_GT(after.size(), before.size());
  fs::path created;
  for (const auto& f : after)
    if (!before.count(f)) created = f;
  if (created.empty()) created = *after.rbegin();  // same second as an earlier crash file
  EXPECT_NE(test::read_text(created).find("std::runtime_error: renderer exploded"), std::string::npos);
  const std::string run = test::read_text(dir / "run_latest.log");
  EXPECT_NE(run.find("Unhandled exception (application crash)"), std::string::npos);
  EXPECT_NE(run.find("  type: std::runtime_error"), std::string::npos);
}

}  // namespace
}  // namespace kivo::app

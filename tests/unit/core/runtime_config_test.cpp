/*
 * Checks how the default save root is chosen from the install layout, how SAVE_DIRECTORY is read
 * from the environment, how forbidden filename characters are replaced and what the registered
 * tool record holds. default_save_root takes a writability predicate, so tests pass lambdas
 * instead of changing permissions.
 */
#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/registration.h"
#include "core/runtime_config.h"
#include "support/test_env.h"

namespace kivo {
namespace {

TEST(DefaultSaveRoot, FollowsTheInstallationLayout) {
  test::TempDir dir;
  test::ScopedEnv env("HOME", (dir / "home").string());
  const auto writable = [](const fs::path&) { return true; };
  fs::create_directories(dir / "X" / "Product" / "App");
  fs::create_directories(dir / "build_exe" / "dist" / "ChatGPT_KIVO");
  struct Case {
    fs::path app, expected;
  };
  // Under a product folder the log folder goes beside it. Under build_exe/dist it goes above
  // build_exe. Otherwise it goes inside the app folder itself.
  const std::vector<Case> cases = {
      {dir / "X" / "Product" / "App", dir / "X" / "ChatGPT_KIVO_Log"},
      {"/App", "/ChatGPT_KIVO_Log"},  // the product folder is the root itself
      {dir / "build_exe" / "dist" / "ChatGPT_KIVO", dir.path() / "ChatGPT_KIVO_Log"},
      {dir / "dist" / "ChatGPT_KIVO", dir / "dist" / "ChatGPT_KIVO" / "ChatGPT_KIVO_Log"},
      {dir / "opt" / "kivo", dir / "opt" / "kivo" / "ChatGPT_KIVO_Log"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_save_root(c.app, "ChatGPT_KIVO", writable), c.expected) << c.app;
}

TEST(DefaultSaveRoot, UnwritableInstallFolderFallsBackToDocuments) {
  test::TempDir dir;
  test::ScopedEnv env("HOME", (dir / "home").string());
  // When no candidate is writable, the result is $HOME/Documents plus the log folder name.
  const auto nothing_writable = [](const fs::path&) { return false; };
  EXPECT_EQ(default_save_root("/usr/lib/kivo", "ChatGPT_KIVO", nothing_writable),
            dir / "home" / "Documents" / "ChatGPT_KIVO_Log");
}

TEST(RuntimeConfig, SaveDirectoryFromTheEnvironmentIsFixedAtFirstUse) {
  test::ensure_edition_registered();
  test::TempDir dir;
  test::ScopedEnv env("HOME", dir.path().string());
  // Surrounding spaces are trimmed and "~" expands through HOME. The first result is kept, so
  // later environment changes are ignored.
  env.set("SAVE_DIRECTORY", "  ~/chats  ");
  const fs::path first = SAVE_DIRECTORY();
  EXPECT_EQ(first, dir / "chats");
  env.set("SAVE_DIRECTORY", "/elsewhere");  // as the settings would set it after start
  EXPECT_EQ(SAVE_DIRECTORY(), first);
}

// Each of the nine reserved characters, 0x00 to 0x1F and 0x7F maps to one '_'. Non-ASCII text and
// spaces pass through unchanged.
TEST(InvalidChars, EveryForbiddenCharacterBecomesALowLine) {
  std::string all = "\\/:*?\"<>|";
  for (int c = 0; c <= 0x1F; ++c) all.push_back(static_cast<char>(c));
  all.push_back('\x7F');
  EXPECT_EQ(replace_invalid_chars(all), std::string(all.size(), '_'));
  EXPECT_EQ(replace_invalid_chars("会話: a/b ok.txt"), "会話_ a_b ok.txt");
}

TEST(Registration, RecordIsReadableAfterRegistration) {
  test::ensure_edition_registered();
  EXPECT_EQ(tool_id(), "ChatGPT_KIVO");
  const ToolConfig c = tool_config();
  EXPECT_EQ(c.default_port, 32111);
  EXPECT_EQ(c.default_title, "ChatGPT_Conversation");
  EXPECT_EQ(c.package_name, "chatgpt_kivo");
  EXPECT_EQ(APP_URL(), c.app_url);
  EXPECT_FALSE(APP_URL().empty());
}

}  // namespace
}  // namespace kivo

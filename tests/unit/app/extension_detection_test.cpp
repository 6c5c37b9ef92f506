/*
 * Tests how bridge-extension detection reads a browser profile, and how the external-extension
 * mode is chosen from a folder, a profile result and environment flags. The fixture writes a
 * manifest into a temporary "app/chatgpt_extension" folder, points the context at a "profile_root"
 * user-data directory and unsets three environment variables. Each test therefore starts with no
 * preferences files and no overrides. Tests then write Preferences or Secure Preferences files
 * under the profile's Default folder and ask whether the bridge counts as installed. Others check
 * the order of the mode rules and the setup guide text in two languages.
 */
#include <gtest/gtest.h>

#include "app/extension_detection.h"
#include "support/test_env.h"

namespace kivo::edition {
namespace {

class ExtensionDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts a manifest with the bridge's name and both host permissions in the program-side folder,
    // so the ext path passed to the detection calls exists on disk.
    test::write_text(ext / "manifest.json",
                     R"({"name": "KIVO Bridge for ChatGPT", "host_permissions": ["https://chatgpt.com/*", "http://127.0.0.1/*"]})");
    ctx.user_data_dir = dir / "profile_root";
    // Unsets the flags rather than blanking them, so a value inherited from the process
    // environment cannot change the results in ModeRulesInOrder.
    for (const char* v : {"KIVO_SPAWNED_BY_NMH", "KIVO_USE_EXTERNAL_CHROME_FOR_EXTENSION", "KIVO_SKIP_EXTENSION_SETUP_PROMPT"})
      env.set(v, std::nullopt);
  }
  // Files go under the Default folder of the user-data directory; a test can pass "Secure
  // Preferences" to write that file instead.
  void preferences(const std::string& text, const char* file = "Preferences") {
    test::write_text(ctx.user_data_dir / "Default" / file, text);
  }
  // With the default "{}" manifest the entry has no name or permissions, so it can match only
  // through its folder. The path is pasted into the JSON text unescaped.
  static std::string unpacked_entry(const fs::path& path, const std::string& manifest = "{}") {
    return R"({"extensions": {"settings": {"abc": {"location": 4, "path": ")" + path.string() +
           R"(", "manifest": )" + manifest + "}}}}";
  }
  test::TempDir dir;
  test::ScopedEnv env;
  // Built from dir when the member is initialised, so it has to stay declared after dir: members
  // initialise in declaration order.
  fs::path ext = dir / "app" / "chatgpt_extension";
  ExtensionContext ctx;
};

TEST_F(ExtensionDetection, InstalledWhenThePreferencesNameTheFolder) {
  EXPECT_FALSE(profile_has_installed_bridge_extension(ctx, ext));
  // The folder path appears under an unrelated key, and that is still enough for Secure
  // Preferences to count as naming it.
  preferences("{\"whatever\": \"" + ext.string() + "\"}", "Secure Preferences");
  EXPECT_TRUE(profile_has_installed_bridge_extension(ctx, ext));
  // The same preferences no longer match once there is no folder to compare against.
  EXPECT_FALSE(profile_has_installed_bridge_extension(ctx, std::nullopt)) << "no folder beside the program";
}

TEST_F(ExtensionDetection, UnpackedEntriesMatchByFolderNameManifestNameOrPermissions) {
  // Lives under a different parent and differs from "chatgpt_extension" only in letter case, yet
  // the next check expects a match.
  const fs::path renamed = dir / "elsewhere" / "ChatGPT_Extension";
  test::write_text(renamed / "manifest.json", "{}");
  preferences(unpacked_entry(renamed));
  EXPECT_TRUE(profile_has_installed_bridge_extension(ctx, ext)) << "folder name, any letter case";
  // The preferences entry stays, but with its folder gone the extension no longer counts as
  // installed.
  fs::remove_all(renamed);
  EXPECT_FALSE(profile_has_installed_bridge_extension(ctx, ext)) << "deleted folder";

  const fs::path other = dir / "other" / "bridge";
  test::write_text(other / "manifest.json", "{}");
  preferences(unpacked_entry(other, R"({"name": "KIVO Bridge for ChatGPT"})"));
  EXPECT_TRUE(profile_has_installed_bridge_extension(ctx, ext));
  // Both permissions match in any order, and extra permissions do not spoil the match.
  preferences(unpacked_entry(other, R"({"host_permissions": ["http://127.0.0.1/*", "https://chatgpt.com/*", "x"]})"));
  EXPECT_TRUE(profile_has_installed_bridge_extension(ctx, ext));
  // One of the two permissions alone is not enough.
  preferences(unpacked_entry(other, R"({"host_permissions": ["https://chatgpt.com/*"]})"));
  EXPECT_FALSE(profile_has_installed_bridge_extension(ctx, ext));
  // Unparsable preferences give false rather than an error.
  preferences("{broken");
  EXPECT_FALSE(profile_has_installed_bridge_extension(ctx, ext));
}

TEST_F(ExtensionDetection, ModeRulesInOrder) {
  // KIVO opens no browser of its own here: the user's browser and its extension are the way in.
  EXPECT_EQ(resolve_external_extension_mode(std::nullopt, false), std::make_pair(true, std::string("user_browser")));
  // A true third argument turns the user_browser answer into (false, "default").
  EXPECT_EQ(resolve_external_extension_mode(std::nullopt, false, true), std::make_pair(false, std::string("default")));
  EXPECT_EQ(resolve_external_extension_mode(std::nullopt, true),
            std::make_pair(true, std::string("installed_bridge_extension")));
  // A folder beside the program is reported ahead of the installed-extension reason.
  EXPECT_EQ(resolve_external_extension_mode(ext, true), std::make_pair(true, std::string("local_extension_dir")));
  env.set("KIVO_USE_EXTERNAL_CHROME_FOR_EXTENSION", "0");
  // The "0" setting overrides both the folder case and the profile case, reporting "env".
  EXPECT_EQ(resolve_external_extension_mode(ext, true), std::make_pair(false, std::string("env")));
  EXPECT_EQ(resolve_external_extension_mode(std::nullopt, false), std::make_pair(false, std::string("env")));
  // The spawn flag is still read as set despite its padding, and it outranks the "0" override set
  // above.
  env.set("KIVO_SPAWNED_BY_NMH", " 1 ");
  EXPECT_EQ(resolve_external_extension_mode(std::nullopt, false), std::make_pair(true, std::string("nmh_spawn")));
}

TEST_F(ExtensionDetection, GuideTextNamesTheFolderInEnglish) {
  auto [title, text] = extension_setup_guide_text("en", ext);
  EXPECT_EQ(title, "ChatGPT_KIVO Initial Setup");
  // The body must contain the folder's parent directory, then a blank line, then the sentence
  // naming the folder.
  EXPECT_NE(text.find((dir / "app").string() + "\n\nThe \"chatgpt_extension\" folder is inside this location."),
            std::string::npos);
  // "ja" switches both the title and the body to the Japanese strings.
  auto [ja_title, ja_text] = extension_setup_guide_text("ja", ext);
  EXPECT_EQ(ja_title, "ChatGPT_KIVO 初回セットアップ方法");
  EXPECT_NE(ja_text.find("Chrome拡張がまだ読み込まれていません。"), std::string::npos);
}

}  // namespace
}  // namespace kivo::edition

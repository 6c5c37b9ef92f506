/*
 * Tests settings loading, saving and updating against an isolated profile folder, along with
 * data-folder resolution and a one-time merge of older per-install files. Loading fills every
 * SETTINGS_SCHEMA key, tolerates broken files and rewrites the file only when it migrates legacy
 * values. Updating validates every key before anything is written, then saves and runs the side
 * effects of immediate keys, continuing past a failing one. The fixture clears the language
 * override before and after each test so get_lang results do not leak between tests.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/fs_util.h"
#include "core/localization.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "support/test_env.h"

namespace kivo {
namespace {

using test::IsolatedProfile;
using test::read_text;
using test::write_text;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { set_lang_override(std::nullopt); }
  void TearDown() override { set_lang_override(std::nullopt); }

  // Parses the raw file on disk, bypassing the normalisation load_settings applies.
  Json stored_file() { return Json::parse(read_text(profile.settings_file())); }
  fs::file_time_type file_time() { return fs::last_write_time(profile.settings_file()); }

  IsolatedProfile profile;
};

// A missing file gives the defaults and must not be created just by loading.
TEST_F(SettingsTest, MissingFileYieldsEveryDefaultAndWritesNothing) {
  const Json s = load_settings();
  for (const auto& setting : SETTINGS_SCHEMA()) {
    ASSERT_TRUE(s.contains(setting.key)) << setting.key;
    EXPECT_EQ(s[setting.key], setting.default_value) << setting.key;
  }
  EXPECT_EQ(s["OUTPUT_FORMAT"], Json::array({"html"}));
  EXPECT_EQ(s["KIVO_ICON_TOPMOST_ON"], "\U0001F4CC");
  EXPECT_TRUE(s["CRASH_BUFFER_AUTO_DELETE_DAYS"].is_null());
  EXPECT_FALSE(fs::exists(profile.settings_file()));
}

TEST_F(SettingsTest, UnusableFilesFallBackToDefaults) {
  // The binary case passes its length explicitly because the embedded NUL would otherwise end the
  // literal early.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"malformed", "{\"LANGUAGE\": \"en\", "},
      {"not an object", "[1, 2, 3]"},
      {"empty", ""},
      {"binary", std::string("\xff\xfe\x00\x01garbage", 12)},
      {"invalid utf-8 inside a string", "{\"LAST_URL\": \"\xc3\x28\"}"},
  };
  for (const auto& [label, content] : cases) {
    write_text(profile.settings_file(), content);
    const Json s = load_settings();
    EXPECT_EQ(s["LANGUAGE"], "ja") << label;
    EXPECT_EQ(s["OUTPUT_FORMAT"], Json::array({"html"})) << label;
    // Size equal to the schema proves no stray keys were taken from the broken content.
    EXPECT_EQ(s.size(), SETTINGS_SCHEMA().size()) << label;
  }
}

// Wrong types come back untouched; only get_lang reinterprets a non-text LANGUAGE as "ja".
TEST_F(SettingsTest, WrongTypedValuesAreReturnedAsStoredWithoutCrashing) {
  write_text(profile.settings_file(),
             R"({"TITLE_CONFIRM": {"x": 1}, "LAST_SCROLL_Y": "far", "TAG_LIST": 5, "LANGUAGE": 3})");
  const Json s = load_settings();
  EXPECT_EQ(s["TITLE_CONFIRM"], Json({{"x", 1}}));
  EXPECT_EQ(s["TAG_LIST"], 5);
  EXPECT_EQ(s["LANGUAGE"], 3);
  EXPECT_EQ(get_lang(), "ja");  // a non-text language counts as the default
}

TEST_F(SettingsTest, LoadNormalisesOutputFormatWithoutRewriting) {
  struct Case {
    std::string stored;
    Json expected;
  };
  // A comma string is split, trimmed and lowercased, and unknown names are dropped, for example
  // "PDF, md ,x" gives ["pdf","md"]. Duplicates are kept on load. In an array, non-strings and
  // "PDF" are dropped while "txt" is kept. An empty result or a non-list falls back to ["html"].
  const std::vector<Case> cases = {
      {R"("PDF, md ,x")", Json::array({"pdf", "md"})},
      {R"("html,html")", Json::array({"html", "html"})},
      {R"("")", Json::array({"html"})},
      {R"(["md", "PDF", 3, "txt"])", Json::array({"md", "txt"})},
      {R"([])", Json::array({"html"})},
      {R"(42)", Json::array({"html"})},
  };
  for (const auto& c : cases) {
    const std::string content = "{\"OUTPUT_FORMAT\": " + c.stored + "}";
    write_text(profile.settings_file(), content);
    EXPECT_EQ(load_settings()["OUTPUT_FORMAT"], c.expected) << c.stored;
    // Normalising OUTPUT_FORMAT must leave the file byte for byte as written.
    EXPECT_EQ(read_text(profile.settings_file()), content) << "rewritten for " << c.stored;
  }
}

TEST_F(SettingsTest, LegacyValuesAreMigratedAndTheFileRewritten) {
  struct Case {
    std::string key, stored, loaded;
  };
  // Each legacy value is migrated on load and the whole file is rewritten with every schema key
  // except LANGUAGE. For example, "%Y/%m/%d" becomes "%Y_%m_%d".
  const std::vector<Case> cases = {
      {"TITLE_SEPARATOR", "/", "_"},
      {"TITLE_SEPARATOR", "\xEF\xBC\x8F", "_"},
      {"TITLE_SEPARATOR", "a:b", "a\xEF\xBC\x9A" "b"},
      {"DATE_FORMAT", "%Y/%m/%d", "%Y_%m_%d"},
  };
  for (const auto& c : cases) {
    write_text(profile.settings_file(), Json{{c.key, c.stored}}.dump());
    EXPECT_EQ(load_settings()[c.key], c.loaded) << c.stored;
    const Json on_disk = stored_file();
    EXPECT_EQ(on_disk[c.key], c.loaded) << "file not rewritten for " << c.stored;
    // Every key but LANGUAGE, which is written only once chosen.
    EXPECT_EQ(on_disk.size(), SETTINGS_SCHEMA().size() - 1);
    EXPECT_FALSE(on_disk.contains("LANGUAGE"));
  }
}

// A null LANGUAGE loads as the default. Unknown keys lead the result in file order and are written
// back by save_settings.
TEST_F(SettingsTest, NullLoadsAsDefaultAndUnknownKeysSurviveInOrder) {
  write_text(profile.settings_file(), R"({"FOO": {"keep": [1, 2]}, "LANGUAGE": null, "BAR": 1})");
  Json s = load_settings();
  EXPECT_EQ(s["LANGUAGE"], "ja");
  EXPECT_EQ(s.begin().key(), "FOO");  // the file's own keys first, in its order
  save_settings(s);
  const Json on_disk = stored_file();
  EXPECT_EQ(on_disk["FOO"], Json({{"keep", {1, 2}}}));
  EXPECT_EQ(on_disk["BAR"], 1);
}

// A saved file must keep non-ASCII characters raw, indent by two spaces, have mode 0600 and leave
// no settings.tmp behind.
TEST_F(SettingsTest, SavedFileIsPrivateIndentedUtf8AndLeavesNoTemporary) {
  Json s = load_settings();
  s["LAST_URL"] = "https://example.test/c/日本語";
  save_settings(s);
  const std::string text = read_text(profile.settings_file());
  EXPECT_NE(text.find("日本語"), std::string::npos) << "non-ASCII must be written as is";
  EXPECT_NE(text.find("\n  \"KIVO_TTK_THEME\": \"flatly\""), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(profile.settings_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(profile.data_dir() / "settings.tmp"));
  // A fresh file lists the keys in the schema's order.
  const Json on_disk = stored_file();
  auto it = on_disk.begin();
  for (const auto& setting : SETTINGS_SCHEMA()) EXPECT_EQ((it++).key(), setting.key);
}

// A directory in settings.tmp's place makes the write fail. save_settings then prints an [ERROR]
// line to stdout and throws std::runtime_error, the earlier file stays intact, and update_settings
// lets the same error through.
TEST_F(SettingsTest, SaveFailureKeepsThePreviousFileAndReportsTheError) {
  save_settings(load_settings());
  const std::string before = read_text(profile.settings_file());
  // A folder where the temporary file should go makes the write fail.
  fs::create_directories(profile.data_dir() / "settings.tmp" / "blocker");
  Json s = load_settings();
  s["LAST_URL"] = "changed";
  testing::internal::CaptureStdout();
  EXPECT_THROW(save_settings(s), std::runtime_error);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ERROR] save_settings failed: "), std::string::npos) << out;
  EXPECT_EQ(read_text(profile.settings_file()), before);
  EXPECT_THROW(update_settings({{"LAST_URL", "again"}}), std::runtime_error);
}

TEST_F(SettingsTest, UpdateValidatesEveryKindOfValue) {
  struct Case {
    std::string key;
    Json value;
    bool ok;
  };
  // LANGUAGE accepts "en-US" but not "fr". TAG_PATTERN needs "{tag}" and a length limit that 65
  // characters exceeds. Crash days must be null or a positive integer. Boolean keys take trimmed
  // text like "TRUE " or 0/1, but not 2 or "yes". Length limits count characters, not bytes: 24
  // bytes of DATE_SEPARATOR pass as 8 characters.
  const std::vector<Case> cases = {
      {"LANGUAGE", "en-US", true},
      {"LANGUAGE", "fr", false},
      {"LANGUAGE", 1, false},
      {"TAG_PATTERN", "x", false},
      {"TAG_PATTERN", "[{tag}]", true},
      {"TAG_PATTERN", std::string(60, 'x') + "{tag}", false},
      {"TAG_POSITION", "TAIL", true},
      {"TAG_POSITION", "middle", false},
      {"CRASH_BUFFER_AUTO_DELETE_DAYS", nullptr, true},
      {"CRASH_BUFFER_AUTO_DELETE_DAYS", 7, true},
      {"CRASH_BUFFER_AUTO_DELETE_DAYS", 0, false},
      {"CRASH_BUFFER_AUTO_DELETE_DAYS", -1, false},
      {"CRASH_BUFFER_AUTO_DELETE_DAYS", 2.5, false},
      {"CRASH_BUFFER_AUTO_DELETE_DAYS", true, false},
      {"TITLE_CONFIRM", "TRUE ", true},
      {"TITLE_CONFIRM", 1, true},
      {"TITLE_CONFIRM", 2, false},
      {"TITLE_CONFIRM", "yes", false},
      {"DIALOG_TOPMOST", "off", true},
      {"DIALOG_TOPMOST", "maybe", false},
      {"PDF_MARGIN_MM", " 12.5 ", true},
      {"PDF_MARGIN_MM", "12mm", false},
      {"PDF_MARGIN_MM", true, false},
      {"LAST_SCROLL_Y", "10", false},
      {"KIVO_TTK_THEME", "   ", false},
      {"KIVO_TTK_THEME", std::string(33, 'a'), false},
      {"KIVO_ICON_COMPACT", "\U0001F600", true},
      {"KIVO_ICON_COMPACT", "  ", false},
      {"KIVO_ICON_COMPACT", "123456789", false},
      {"HTML_FONT_FAMILY", std::string(256, 'f'), true},
      {"HTML_FONT_FAMILY", std::string(257, 'f'), false},
      {"DATE_SEPARATOR", "日本語日本語日本", true},  // 8 characters, 24 bytes
      {"HTML_STYLE", "fancy", false},
      {"TAG_LIST", Json::array({"a", 1}), false},
      {"TAG_ENABLED", Json::array({"a"}), true},
      {"OUTPUT_FORMAT", "html", false},
      {"WINDOW_GEOMETRIES", Json::array(), false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(update_settings({{c.key, c.value}})) << c.key << " " << c.value.dump();
    } else {
      EXPECT_THROW(update_settings({{c.key, c.value}}), InvalidSettingValue) << c.key << " " << c.value.dump();
    }
  }
}

// Updates are all-or-nothing: the valid HTML_STYLE before the bad LANGUAGE is not written either.
// The message names the failing key and value.
TEST_F(SettingsTest, InvalidValueWritesNothingEvenAfterValidKeys) {
  save_settings(load_settings());
  const std::string before = read_text(profile.settings_file());
  try {
    update_settings({{"HTML_STYLE", "simple"}, {"LANGUAGE", "fr"}});
    FAIL() << "expected a refusal";
  } catch (const InvalidSettingValue& e) {
    EXPECT_STREQ(e.what(), "Invalid value for LANGUAGE: fr");
  }
  EXPECT_EQ(read_text(profile.settings_file()), before);
}

TEST_F(SettingsTest, OutputFormatUpdateIsCleanedAndMirroredToTheEnvironment) {
  test::ScopedEnv env("OUTPUT_FORMATS", std::nullopt);
  // Unlike loading, an update removes the duplicate "pdf" as well as trimming, lowercasing and
  // dropping "doc". The result is mirrored comma-joined into OUTPUT_FORMATS.
  Json s = update_settings({{"OUTPUT_FORMAT", {"PDF", "pdf", " html", "doc"}}});
  EXPECT_EQ(s["OUTPUT_FORMAT"], Json::array({"pdf", "html"}));
  EXPECT_EQ(env_get("OUTPUT_FORMATS"), "pdf,html");
  EXPECT_EQ(stored_file()["OUTPUT_FORMAT"], Json::array({"pdf", "html"}));

  // An empty list is a valid choice to store; reading it back falls back to HTML.
  update_settings({{"OUTPUT_FORMAT", Json::array()}});
  EXPECT_EQ(stored_file()["OUTPUT_FORMAT"], Json::array());
  EXPECT_EQ(load_settings()["OUTPUT_FORMAT"], Json::array({"html"}));
}

TEST_F(SettingsTest, ImmediateKeysRunTheirSideEffectsOthersDoNot) {
  test::ScopedEnv env;
  for (const char* v : {"DIALOG_TOPMOST", "KIVO_TTK_THEME", "BODY_INCLUDE_URL", "TITLE_SEPARATOR",
                        "TITLE_CONFIRM", "SAVE_DIRECTORY"})
    env.set(v, std::nullopt);
  std::string switched;
  set_theme_switch_hook([&](const std::string& name) { switched = name; });

  // Immediate keys are exported to the environment: booleans become "1", the theme is trimmed and
  // passed to the switch hook, and the 20-dash separator is cut to 16 before validation, then
  // stored that way. TITLE_CONFIRM is saved but not exported.
  update_settings({{"DIALOG_TOPMOST", "on"},
                   {"KIVO_TTK_THEME", "  darkly "},
                   {"BODY_INCLUDE_URL", true},
                   {"TITLE_SEPARATOR", std::string(20, '-')},
                   {"TITLE_CONFIRM", true},
                   {"SAVE_DIRECTORY", "/tmp/kivo-out"}});
  set_theme_switch_hook(nullptr);

  EXPECT_EQ(env_get("DIALOG_TOPMOST"), "1");
  EXPECT_EQ(env_get("KIVO_TTK_THEME"), "darkly");
  EXPECT_EQ(switched, "darkly");
  EXPECT_EQ(env_get("BODY_INCLUDE_URL"), "1");
  EXPECT_EQ(env_get("TITLE_SEPARATOR"), std::string(16, '-'));  // cut before validation
  EXPECT_EQ(env_get("SAVE_DIRECTORY"), "/tmp/kivo-out");
  EXPECT_FALSE(env_get("TITLE_CONFIRM").has_value());  // not an immediate key
  EXPECT_EQ(stored_file()["TITLE_SEPARATOR"], std::string(16, '-'));
}

// The variable keeps "en-US" as given, while the override and get_lang use the base "en".
TEST_F(SettingsTest, LanguageUpdateSetsTheOverrideAndTheVariable) {
  test::ScopedEnv env("LANGUAGE", std::nullopt);
  update_settings({{"LANGUAGE", "en-US"}});
  EXPECT_EQ(env_get("LANGUAGE"), "en-US");
  EXPECT_EQ(lang_override(), "en");
  EXPECT_EQ(get_lang(), "en");
}

TEST_F(SettingsTest, UnchangedOrUnknownKeysWriteNothingAndRunNothing) {
  test::ScopedEnv env("HTML_STYLE", std::nullopt);
  // "modern" equals the stored default, so nothing changes, the file is not created and no effect
  // runs. The unknown key is ignored. apply_setting runs the effect directly and returns the
  // value.
  update_settings({{"HTML_STYLE", "modern"}, {"NOT_A_SETTING", 1}});
  EXPECT_FALSE(fs::exists(profile.settings_file()));
  EXPECT_FALSE(env_get("HTML_STYLE").has_value());
  EXPECT_EQ(apply_setting("HTML_STYLE", "simple"), "simple");
  EXPECT_EQ(env_get("HTML_STYLE"), "simple");
}

// A throwing theme hook is reported, not raised: later keys still take effect and the theme value
// is still saved.
TEST_F(SettingsTest, FailingSideEffectIsReportedAndTheOthersStillRun) {
  test::ScopedEnv env("HTML_STYLE", std::nullopt);
  set_theme_switch_hook([](const std::string&) { throw std::runtime_error("no such theme"); });
  EXPECT_NO_THROW(update_settings({{"KIVO_TTK_THEME", "cyborg"}, {"HTML_STYLE", "simple"}}));
  set_theme_switch_hook(nullptr);
  EXPECT_EQ(env_get("HTML_STYLE"), "simple");
  EXPECT_EQ(stored_file()["KIVO_TTK_THEME"], "cyborg");
}

TEST(SettingsText, SeparatorAndFullWidthTranslation) {
  // normalize_title_separator turns null into "", numbers into text and reserved ASCII into
  // full-width forms, capping at 16 characters. translate_fs_chars has no cap, and each
  // replacement takes 3 UTF-8 bytes, so 40 characters become 120 bytes.
  EXPECT_EQ(normalize_title_separator(nullptr), "");
  EXPECT_EQ(normalize_title_separator(5), "5");
  EXPECT_EQ(normalize_title_separator("/\\:*?\"<>|"), "／＼：＊？＂＜＞｜");
  EXPECT_EQ(translate_fs_chars("a/b\\c:d*e?f\"g<h>i|j"), "a／b＼c：d＊e？f＂g＜h＞i｜j");
  EXPECT_EQ(utf8_length(normalize_title_separator(std::string(40, ':'))), 16u);
  EXPECT_EQ(translate_fs_chars(std::string(40, '?')).size(), 40u * 3);  // no length limit
}

class DataLocationTest : public ::testing::Test {
 protected:
  // Points both app-data variables into the temp folder and clears the explicit override and test
  // mode, so each test starts from the plain default.
  void SetUp() override {
    test::ensure_edition_registered();
    env.set("ChatGPT_KIVO_DATA_DIR", std::nullopt);
    env.set("LOCALAPPDATA", (dir / "local").string());
    env.set("APPDATA", (dir / "roaming").string());
    env.set("KIVO_TEST_MODE", std::nullopt);
  }
  test::TempDir dir;
  test::ScopedEnv env;
};

// An explicit data dir wins when not blank and expands "~"; otherwise LOCALAPPDATA is used, or
// APPDATA when it is empty. Test mode " On " adds a "test" subfolder to those two, but not to an
// explicit dir.
TEST_F(DataLocationTest, ResolutionOrder) {
  EXPECT_EQ(data_dir(), dir / "local" / "ChatGPT_KIVO");
  env.set("KIVO_TEST_MODE", " On ");
  EXPECT_EQ(data_dir(), dir / "local" / "ChatGPT_KIVO" / "test");
  env.set("LOCALAPPDATA", "");
  EXPECT_EQ(data_dir(), dir / "roaming" / "ChatGPT_KIVO" / "test");
  env.set("ChatGPT_KIVO_DATA_DIR", "  ");
  EXPECT_EQ(data_dir(), dir / "roaming" / "ChatGPT_KIVO" / "test");
  env.set("ChatGPT_KIVO_DATA_DIR", (dir / "explicit").string());
  EXPECT_EQ(data_dir(), dir / "explicit");
  EXPECT_EQ(settings_path(), dir / "explicit" / "settings.json");
  env.set("HOME", dir.path().string());
  env.set("ChatGPT_KIVO_DATA_DIR", "~/tilde");
  EXPECT_EQ(data_dir(), dir / "tilde");
  EXPECT_FALSE(fs::exists(dir / "tilde"));  // resolving never creates
}

class MigrationTest : public DataLocationTest {
 protected:
  fs::path shared() { return dir / "local" / "ChatGPT_KIVO"; }
  // Writes an install's settings.json under installs/<name>, with its modification time set
  // age_seconds in the past so tests control which one is newest.
  void legacy(const std::string& install, const Json& content, int age_seconds) {
    const fs::path p = shared() / "installs" / install / "settings.json";
    write_text(p, content.dump());
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  }
};

// Only the newest install (100 s old) is merged, beneath the shared file, so the shared LANGUAGE
// "ja" beats its "en". A marker file records that migration ran.
TEST_F(MigrationTest, NewestLegacyFileIsMergedUnderTheSharedOneOnce) {
  legacy("old", {{"HTML_STYLE", "simple"}, {"LANGUAGE", "ja"}}, 500);
  legacy("new", {{"HTML_STYLE", "modern"}, {"LANGUAGE", "en"}, {"TITLE_PARTS", "title"}}, 100);
  write_text(shared() / "settings.json", R"({"LANGUAGE": "ja"})");  // chosen by the installer

  const Json s = load_settings();
  EXPECT_EQ(s["TITLE_PARTS"], "title");  // from the newer install
  EXPECT_EQ(s["LANGUAGE"], "ja");        // the shared file wins
  EXPECT_EQ(read_text(shared() / ".settings_migrated"), "PL-131\n");

  // The marker makes a second start leave everything alone.
  legacy("newest", {{"TITLE_PARTS", "date"}}, 0);
  EXPECT_EQ(load_settings()["TITLE_PARTS"], "title");
}

// Test mode and an explicit data dir both skip the merge and write no marker, so the schema
// default for TITLE_PARTS remains.
TEST_F(MigrationTest, SkippedInTestModePortableModeOrWithAnExplicitDataDir) {
  legacy("a", {{"TITLE_PARTS", "title"}}, 10);
  env.set("KIVO_TEST_MODE", "1");
  EXPECT_EQ(load_settings()["TITLE_PARTS"], "date,time,project,title");
  env.set("KIVO_TEST_MODE", std::nullopt);
  env.set("ChatGPT_KIVO_DATA_DIR", (dir / "elsewhere").string());
  EXPECT_EQ(load_settings()["TITLE_PARTS"], "date,time,project,title");
  EXPECT_FALSE(fs::exists(shared() / ".settings_migrated"));
}

}  // namespace
}  // namespace kivo

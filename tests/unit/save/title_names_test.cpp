/*
 * Checks how conversation titles become file and folder names. Each test covers one helper: title
 * cleanup, project detection from the title, separator choice, and base names built from a parts
 * template and a date format. Most tests are tables of inputs and expected names run through one
 * helper, with the input printed on failure. Other tests check the byte limits, that cuts land on
 * UTF-8 character boundaries, that bidirectional controls are removed, and that chat subfolder
 * names follow the language and the settings.
 */
#include <gtest/gtest.h>

#include "core/localization.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "save/title_names.h"
#include "support/test_env.h"

namespace kivo::save {
namespace {

// Fills only the date and time fields of std::tm, with the year counted from 1900 and a zero-based
// month as <ctime> expects. Every other field stays zero.
std::tm at(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return tm;
}

// Every schema default is present, so each case differs only in the keys it sets afterwards.
Json defaults() {
  Json s = Json::object();
  for (const auto& setting : SETTINGS_SCHEMA()) s[setting.key] = setting.default_value;
  return s;
}

TEST(SanitizeTitle, Cases) {
  struct Case {
    std::string title, expected;
  };
  // Titles made only of blanks and dots fall back to the default. "/", ":" and tab become "_".
  // Edge blanks, underscores and dots are trimmed. 200 characters are cut to 120.
  const std::vector<Case> cases = {
      {" ... ", "ChatGPT_Conversation"},
      {"", "ChatGPT_Conversation"},
      {"a/b:c", "a_b_c"},
      {"  __Plan.__ ", "Plan"},
      {std::string(200, 'x'), std::string(120, 'x')},
      {"日本語タイトル", "日本語タイトル"},
      {"tab\there", "tab_here"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_title(c.title, "ChatGPT_Conversation"), c.expected) << c.title;
  // The cut counts characters, not bytes.
  std::string long_japanese;
  for (int i = 0; i < 150; ++i) long_japanese += "語";
  // 150 three-byte characters are cut to 120 characters, which is 360 bytes.
  EXPECT_EQ(sanitize_title(long_japanese, "x").size(), 120u * 3);
}

TEST(DetectProject, Cases) {
  struct Case {
    std::string title;
    std::optional<std::string> project;
  };
  // Projects are split off at an en dash, after a bracketed tag, after a leading date-time stamp,
  // or at a fullwidth bar. A colon does not split. Folded characters such as U+30FC come back as
  // "-", and "/" comes back as "_".
  const std::vector<Case> cases = {
      {"Research \u2013 Notes on X", "Research"},
      {"[Work] Plan", "Work"},
      {"2025-01-31_091502_Work - Plan", "Work"},
      {"Plan:notes", std::nullopt},
      {"Just a title", std::nullopt},
      {"A - B - C", "A"},  // the shortest project wins
      {"Team \uFF5C Weekly", "Team"},
      {"ワーク\u30FC計画 - 案", "ワ-ク-計画"},  // folded characters come back folded
      {"a/b - rest", "a_b"},
      {"[...] rest", std::nullopt},  // nothing folder-safe remains
  };
  for (const auto& c : cases) EXPECT_EQ(detect_project_from_title(c.title), c.project) << c.title;
}

TEST(Separator, Resolution) {
  // TITLE_SEPARATOR is cleared from the environment, so the first cases depend only on the stored
  // value.
  test::ScopedEnv env("TITLE_SEPARATOR", std::nullopt);
  struct Case {
    Json stored;
    std::string expected;
  };
  // Blanks collapse to a single space. An empty text stays empty. ":" becomes the fullwidth colon,
  // and the fullwidth low line folds to "_". Twenty hyphens are cut to sixteen.
  const std::vector<Case> cases = {
      {"   ", " "}, {"", ""}, {":", "\uFF1A"}, {"_", "_"}, {"\uFF3F", "_"}, {" - ", " - "},
      {std::string(20, '-'), std::string(16, '-')},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_title_separator(Json{{"TITLE_SEPARATOR", c.stored}}), c.expected) << c.stored;
  env.set("TITLE_SEPARATOR", "+");
  // The environment is used only when the setting key is absent.
  EXPECT_EQ(resolve_title_separator(Json::object()), "+");
  EXPECT_EQ(resolve_title_separator(Json{{"TITLE_SEPARATOR", ""}}), "");  // a stored empty text wins
}

TEST(BuildBasename, TemplateCases) {
  test::ensure_edition_registered();
  const std::tm now = at(2025, 1, 31, 9, 15, 2);
  struct Case {
    std::string parts, date_format, title;
    std::optional<std::string> project;
    std::string expected;
  };
  // A project part drops the "Work - " or "[Work] - " lead from the title. The parts text accepts
  // "/" separators, any letter case and repeated parts. A "/" in the date becomes the fullwidth
  // solidus. An unknown directive or a lone "%" gives an ISO date. With no usable part, the name
  // falls back to date, time and title.
  const std::vector<Case> cases = {
      {"date,time,project,title", "%Y_%m_%d", "Work - Plan", "Work", "2025_01_31_091502_Work_Plan"},
      {"date,time,project,title", "%Y_%m_%d", "[Work] - Plan", "Work", "2025_01_31_091502_Work_Plan"},
      {"date,time,project,title", "%Y_%m_%d", "Plan", std::nullopt, "2025_01_31_091502_Plan"},
      {"Title / Date", "%Y_%m_%d", "Plan", std::nullopt, "Plan_2025_01_31"},
      {"title,title,DATE", "%Y_%m_%d", "Plan", std::nullopt, "Plan_2025_01_31"},
      {"date", "%m/%d", "Plan", std::nullopt, "01\uFF0F31"},
      {"date", "%Q-%d", "Plan", std::nullopt, "2025-01-31"},  // unknown directive: ISO date
      {"date", "%", "Plan", std::nullopt, "2025-01-31"},
      {"project", "%Y", "Plan", std::nullopt, "2025_091502_Plan"},  // nothing left: date, time, title
      {"nothing", "%Y", "Plan", std::nullopt, "2025_091502_Plan"},
      {"title", "%Y", "a/b \u2017 c", std::nullopt, "a_b _ c"},
      {"title", "%Y", "...", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Json s = defaults();
    s["TITLE_PARTS"] = c.parts;
    s["DATE_FORMAT"] = c.date_format;
    // The "nothing" case stores an unrecognised parts text, "xyz", under a readable label.
    if (c.parts == "nothing") s["TITLE_PARTS"] = "xyz";
    EXPECT_EQ(build_basename(c.title, c.project, now, s), c.expected) << c.parts << " / " << c.title;
  }
}

TEST(BuildBasename, LongTitlesAreCutByBytesKeepingDateAndTimeWhereverTheyStand) {
  // 240 characters of a 3-byte script are 720 bytes: no file system takes such a name.
  std::string title;
  // 300 three-byte characters make 900 bytes, far past kBaseMaxBytes.
  for (int i = 0; i < 300; ++i) title += "字";
  struct Case {
    std::string parts, project;
  };
  for (const Case& c : std::vector<Case>{{"title", ""},
                                         {"date,time,project,title", "Proj"},
                                         {"title,date,time", ""},
                                         {"project,title,time,date", title}}) {
    Json s = defaults();
    s["TITLE_PARTS"] = c.parts;
    const std::optional<std::string> project = c.project.empty() ? std::nullopt : std::optional(c.project);
    const std::string name = build_basename(title, project, at(2025, 1, 2, 3, 4, 5), s);
    EXPECT_LE(name.size(), kBaseMaxBytes) << c.parts;
    // A cut that stops on a character boundary loses at most three bytes to the limit.
    EXPECT_GT(name.size(), kBaseMaxBytes - 4) << c.parts << ": cut no more than needed";
    // A cut inside a multi-byte character would decode to U+FFFD.
    EXPECT_EQ(utf8_decode(name).find(U'\uFFFD'), std::u32string::npos) << "cut inside a character: " << c.parts;
    if (c.parts.find("date") != std::string::npos) {
      EXPECT_NE(name.find("2025_01_02"), std::string::npos) << c.parts << ": " << name;
      EXPECT_NE(name.find("030405"), std::string::npos) << c.parts << ": " << name;
    }
  }
}

TEST(Names, BidirectionalControlsNeverReachAFileOrFolderName) {
  const std::string rlo = "\u202E", isolate = "\u2066", pdi = "\u2069", lre = "\u202A";
  const std::string disguised = "invoice" + rlo + "fdp.exe";
  for (const std::string& name : {sanitize_title(disguised, "x"), folder_safe_name(disguised),
                                  basename_from_confirmed_title(disguised),
                                  build_basename(isolate + disguised + pdi + lre, std::nullopt, at(2025, 1, 1, 0, 0, 0), defaults())}) {
    // RLO, LRI, PDI and LRE are all removed, while the surrounding text stays joined as
    // "invoicefdp.exe".
    for (const std::string& control : {rlo, isolate, pdi, lre}) EXPECT_EQ(name.find(control), std::string::npos) << name;
    EXPECT_NE(name.find("invoicefdp.exe"), std::string::npos) << name;
  }
}

TEST(Names, ByteCutsStopAtCharacterBoundaries) {
  EXPECT_EQ(utf8_cut_bytes("abc", 10), "abc");
  // The limit counts bytes and never keeps part of a character. 語 takes three bytes, so 2 keeps
  // "a" and 4 keeps "a語". An emoji takes four bytes, so 7 keeps one emoji and 3 keeps none.
  EXPECT_EQ(utf8_cut_bytes("a語b", 2), "a");
  EXPECT_EQ(utf8_cut_bytes("a語b", 4), "a語");
  EXPECT_EQ(utf8_cut_bytes("😀😀", 7), "😀");
  EXPECT_EQ(utf8_cut_bytes("😀", 3), "");
  // A folder name from a long project stays within one name's bytes and never becomes "..".
  std::string long_project;
  for (int i = 0; i < 110; ++i) long_project += "語";
  // 110 three-byte characters are 330 bytes, which must shrink to kNameMaxBytes or less.
  EXPECT_LE(folder_safe_name(long_project).size(), kNameMaxBytes);
  // Path-like inputs must lose every "/" and must never become "." or "..".
  for (const char* p : {"..", ".", "../..", "../../../../tmp/x", "/"}) {
    const std::string safe = folder_safe_name(p);
    EXPECT_EQ(safe.find('/'), std::string::npos) << p;
    EXPECT_NE(safe, "..");
    EXPECT_NE(safe, ".");
  }
}

TEST(ConfirmedTitle, KeepsTypedCharactersAsLookAlikes) {
  // Confirmed titles keep "/" and ":" as fullwidth look-alikes instead of "_". A tab still becomes
  // "_", edge underscores are trimmed, and the combining low line is dropped.
  EXPECT_EQ(basename_from_confirmed_title("a/b: c"), "a\uFF0F" "b\uFF1A c");
  EXPECT_EQ(basename_from_confirmed_title("_x\ty_"), "x_y");
  EXPECT_EQ(basename_from_confirmed_title("p\u0332q"), "pq");
}

TEST(ChatSubfolders, NamesFollowTheLanguageAndSwitchesTheSettings) {
  test::IsolatedProfile profile;
  // The language override alone switches the subfolder names. Resetting it to nullopt keeps later
  // tests unaffected.
  set_lang_override("en");
  EXPECT_EQ(chat_subfolder_name(ChatKind::Temporary), "Temporary Chat");
  EXPECT_EQ(chat_subfolder_name(ChatKind::Group), "Group Chat");
  set_lang_override("ja");
  EXPECT_EQ(chat_subfolder_name(ChatKind::Temporary), "一時チャット");
  EXPECT_EQ(chat_subfolder_name(ChatKind::Code), "コード");
  set_lang_override(std::nullopt);

  // The environment's "yes" enables the code subfolder when the setting is absent. A stored false
  // wins over it. "On" and 1 count as true, and 0 counts as false.
  profile.env().set("USE_CODE_CHAT_SUBFOLDER", "yes");
  EXPECT_TRUE(use_chat_subfolder(ChatKind::Code, Json::object()));
  EXPECT_FALSE(use_chat_subfolder(ChatKind::Code, Json{{"USE_CODE_CHAT_SUBFOLDER", false}}));
  EXPECT_TRUE(use_chat_subfolder(ChatKind::Group, Json{{"USE_GROUP_CHAT_SUBFOLDER", "On"}}));
  EXPECT_TRUE(use_chat_subfolder(ChatKind::Temporary, Json{{"USE_TEMPORARY_CHAT_SUBFOLDER", 1}}));
  EXPECT_FALSE(use_chat_subfolder(ChatKind::Temporary, Json{{"USE_TEMPORARY_CHAT_SUBFOLDER", 0}}));
}

}  // namespace
}  // namespace kivo::save

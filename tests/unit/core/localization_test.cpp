/*
 * Checks how the interface language is decided, stored, overridden, looked up and announced. A
 * supported language in the settings file wins. Otherwise LANGUAGE, LC_ALL and LANG decide, in
 * that order, with Japanese as the default. set_lang_override takes precedence over both until it
 * is cleared. t reads the shared translation table, with edition texts replacing shared ones, and
 * listeners registered per owner hear real changes of the language.
 */
#include "core/localization.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "core/language_choice.h"
#include "core/settings.h"
#include "editions/edition.h"
#include "support/test_env.h"

namespace kivo {
namespace {

class LocalizationTest : public ::testing::Test {
 protected:
  // Clearing the override before and after each test keeps one test's language from leaking into
  // the next.
  void SetUp() override {
    set_lang_override(std::nullopt);
    get_lang();  // settle the last language so listener tests start clean
  }
  void TearDown() override { set_lang_override(std::nullopt); }
  void store_language(const std::string& lang) {
    Json s = load_settings();
    s["LANGUAGE"] = lang;
    save_settings(s);
  }
  // The tests use this profile's env() and settings_file() for the environment and stored settings
  // they change.
  test::IsolatedProfile profile;
};

// The language chosen in KIVO wins over the desktop session's variables; those count only while
// the settings file holds no language at all.
TEST_F(LocalizationTest, TheChosenLanguageWinsAndTheDesktopDecidesOnlyWhenNoneWasChosen) {
  using V = std::optional<std::string>;
  // stored is the settings value, or none for no LANGUAGE key; for the other three, none means the
  // variable is unset.
  struct Case {
    V stored, language, lc_all, lang;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Chosen in the settings: the desktop's variables are never consulted.
      {"ja", "en_US:en", {}, "en_US.UTF-8", "ja"},  // a desktop session's usual LANGUAGE
      {"ja", {}, "en_US.UTF-8", {}, "ja"},
      {"en", "ja_JP:ja", "ja_JP.UTF-8", "ja_JP.UTF-8", "en"},
      {"en-US", {}, {}, {}, "en"},  // a regional form of a choice
      {"JA", "en", {}, {}, "ja"},
      // Never chosen: GNU LANGUAGE's first supported entry, then LC_ALL, then LANG.
      {{}, {}, {}, {}, "ja"},
      {{}, "en_US:en", {}, "ja_JP.UTF-8", "en"},
      {{}, "fr_FR:ja:en", {}, {}, "ja"},
      {{}, "fr_FR:de", {}, "en_US.UTF-8", "en"},     // nothing supported in the list
      {{}, "", "en_GB.UTF-8", "ja_JP.UTF-8", "en"},  // LC_ALL before LANG
      {{}, {}, {}, "en_US.UTF-8", "en"},
      {{}, {}, {}, "C.UTF-8", "ja"},
      {{}, {}, {}, "fr_FR.UTF-8", "ja"},
      // A stored value that is no language counts as never chosen.
      {"fr", "en_US:en", {}, {}, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)") + " | LANGUAGE=" + c.language.value_or("-") +
                 " LC_ALL=" + c.lc_all.value_or("-") + " LANG=" + c.lang.value_or("-"));
    // Writing a new object each time removes any language stored by the previous case.
    Json stored = Json::object();
    if (c.stored) stored["LANGUAGE"] = *c.stored;
    save_settings(stored);
    // Worked cases: "fr_FR:ja:en" gives its first supported entry, ja; "fr_FR:de" has none, so
    // LANG's en decides; "C.UTF-8" falls back to ja; a stored "fr" is ignored.
    EXPECT_EQ(decide_language(chosen_language(),
                              LocaleVariables{c.language, c.lc_all, std::nullopt, c.lang}),
              c.expected);

    // The same through the process environment.
    profile.env().set("LANGUAGE", c.language);
    profile.env().set("LC_ALL", c.lc_all);
    // LC_MESSAGES is cleared to match the empty third field passed above.
    profile.env().set("LC_MESSAGES", std::nullopt);
    profile.env().set("LANG", c.lang);
    // The real environment must reach the same answer as decide_language, so the two paths cannot
    // drift apart.
    EXPECT_EQ(get_lang(), c.expected);
  }
}

// Writing other settings must not turn "never chosen" into a stored default; giving the default
// language on purpose is a choice.
TEST_F(LocalizationTest, OnlyAGivenLanguageIsStored) {
  profile.env().set("LANGUAGE", "en_US:en");
  // Writing another key leaves LANGUAGE out of the file. Readers still see "ja" as the default,
  // but get_lang follows the environment because nothing was chosen.
  update_settings(Json{{"TITLE_PARTS", "title"}});
  EXPECT_EQ(chosen_language(), std::nullopt);
  EXPECT_EQ(test::read_text(profile.settings_file()).find("LANGUAGE"), std::string::npos);
  EXPECT_EQ(load_settings()["LANGUAGE"], "ja") << "readers still see the default";
  EXPECT_EQ(get_lang(), "en");

  update_settings(Json{{"LANGUAGE", "ja"}});
  // With the override cleared, the stored "ja" now beats the environment's en.
  set_lang_override(std::nullopt);  // as after a restart
  EXPECT_EQ(chosen_language(), "ja");
  EXPECT_EQ(get_lang(), "ja");
}

// The language argument is matched without regard to case ("EN"). A missing key returns the
// fallback or the key itself, and an unsupported language gets Japanese, not English.
TEST_F(LocalizationTest, LookupFallsBackToDefaultOrKeyWithoutCrossLanguageFallback) {
  profile.env().set("LANGUAGE", std::nullopt);
  EXPECT_EQ(t("common.cancel"), "キャンセル");
  EXPECT_EQ(t("common.cancel", std::nullopt, "EN"), "Cancel");
  EXPECT_EQ(t("no.such.key"), "no.such.key");
  EXPECT_EQ(t("no.such.key", "fallback"), "fallback");
  EXPECT_EQ(t("import.files_folder", "files", "ja"), "files");
  EXPECT_EQ(t("import.files_folder", "files", "en"), "files");
  EXPECT_EQ(t("common.cancel", std::nullopt, "fr"), "キャンセル");  // unknown language: Japanese
}

// Case and region are dropped from an override, and an unsupported value leaves no override at all
// rather than keeping the earlier "ja".
TEST_F(LocalizationTest, OverrideParsing) {
  set_lang_override("EN-gb");
  EXPECT_EQ(lang_override(), "en");
  EXPECT_EQ(get_lang(), "en");
  set_lang_override("ja_JP");
  EXPECT_EQ(lang_override(), "ja");
  set_lang_override("fr");
  EXPECT_FALSE(lang_override().has_value());
}

// "en" is announced once; the later get_lang and "en-US", which normalises to en, change nothing.
// Only the first listener under owner_b is heard. The throwing listener runs once and does not
// stop its neighbour.
TEST_F(LocalizationTest, ListenersHearEachChangeOnceAndSurviveAFailingNeighbour) {
  std::vector<std::string> heard;
  int failing_calls = 0;
  int owner_a = 0, owner_b = 0;
  add_lang_listener(&owner_a, [&](const std::string&) {
    ++failing_calls;
    throw std::runtime_error("listener fault");
  });
  add_lang_listener(&owner_b, [&](const std::string& lang) { heard.push_back(lang); });
  add_lang_listener(&owner_b, [&](const std::string& lang) { heard.push_back("dup-" + lang); });

  set_lang_override("en");
  get_lang();
  set_lang_override("en-US");
  EXPECT_EQ(heard, std::vector<std::string>{"en"});
  EXPECT_EQ(failing_calls, 1);

  remove_lang_listener(&owner_b);
  set_lang_override("ja");
  EXPECT_EQ(heard, std::vector<std::string>{"en"});
  // Removed here so the throwing listener does not stay registered after this test.
  remove_lang_listener(&owner_a);
}

// A listener may remove itself during its own call, and after that the second change is not
// delivered to it.
TEST_F(LocalizationTest, ListenerMayUnregisterItselfWhileBeingNotified) {
  int owner = 0, calls = 0;
  add_lang_listener(&owner, [&](const std::string&) {
    ++calls;
    remove_lang_listener(&owner);
  });
  set_lang_override("en");
  set_lang_override("ja");
  EXPECT_EQ(calls, 1);
}

// Four readers look up text while the language flips 200 times, and every result must be one of
// the two complete translations.
TEST_F(LocalizationTest, LookupsFromManyThreadsWhileTheLanguageFlips) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::string text = t("common.cancel");
        if (text != "Cancel" && text != "キャンセル") ++bad;
      }
    });
  }
  for (int i = 0; i < 200; ++i) set_lang_override(i % 2 ? "en" : "ja");
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Keys must be unique, dotted lowercase segments, with both languages non-empty and different from
// the key. The count of 429 catches an added or lost entry.
TEST(TranslationTable, BothLanguagesHaveTheSameCompleteKeys) {
  std::set<std::string> shared;
  for (const auto& e : shared_translation_entries()) {
    EXPECT_TRUE(shared.insert(std::string(e.key)).second) << "duplicate key " << e.key;
    EXPECT_FALSE(e.ja.empty()) << e.key;
    EXPECT_FALSE(e.en.empty()) << e.key;
    EXPECT_NE(e.ja, e.key);
    EXPECT_NE(e.en, e.key);
    EXPECT_TRUE(std::regex_match(std::string(e.key), std::regex("[a-z0-9_]+(\\.[a-z0-9_]+)*"))) << e.key;
  }
  EXPECT_EQ(shared.size(), 429u);

  // An edition text must replace a shared key or one of these three keys, which only editions
  // define, and each edition must define all three.
  const std::set<std::string> edition_only = {"app.name", "app.already_running.title",
                                              "app.already_running.message"};
  for (const editions::Edition* edition : editions::all()) {
    std::set<std::string> overrides;
    for (const auto& e : edition->texts) {
      EXPECT_TRUE(overrides.insert(std::string(e.key)).second) << edition->kind << ": duplicate override " << e.key;
      EXPECT_TRUE(shared.count(std::string(e.key)) || edition_only.count(std::string(e.key))) << e.key;
      EXPECT_FALSE(e.ja.empty()) << e.key;
      EXPECT_FALSE(e.en.empty()) << e.key;
    }
    for (const auto& key : edition_only) EXPECT_TRUE(overrides.count(key)) << edition->kind << " lacks " << key;
  }
  EXPECT_EQ(editions::chatgpt().texts.size(), 23u);
}

TEST(TranslationTable, PlaceholdersMatchAcrossLanguages) {
  // The {name} sets must match in both languages in the shared table and in each edition's table.
  const std::regex placeholder("\\{([a-z_]+)\\}");
  auto names = [&](std::string_view text) {
    std::set<std::string> out;
    std::string s(text);
    for (std::sregex_iterator it(s.begin(), s.end(), placeholder), end; it != end; ++it) out.insert((*it)[1]);
    return out;
  };
  for (auto table : {shared_translation_entries(), editions::chatgpt().texts, editions::claude().texts,
                     editions::gemini().texts}) {
    for (const auto& e : table) EXPECT_EQ(names(e.ja), names(e.en)) << e.key;
  }
}

TEST(TranslationTable, EditionTextsReplaceSharedOnes) {
  test::IsolatedProfile profile;  // registers the edition
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"app.name", "KIVO", "KIVO"},
      {"common.ok", "OK", "OK"},
      {"common.close", "削除終了", "Done"},
      {"meta.saved_at", "保存日時:", "Saved at:"},
      {"meta.url.temporary_chat", "一時チャットのため再オープン不可", "Temporary chat: cannot reopen"},
      {"role.participant", "他のユーザー", "Other User"},
      {"title.temporary_chat", "一時チャット", "Temporary Chat"},
      {"title.group_chat", "グループチャット", "Group Chat"},
      {"title.code_chat", "コード", "Code"},
      {"settings.language", "言語 / Language", "Language"},
      {"app.already_running.title", "KIVO（ChatGPT）", "KIVO（ChatGPT）"},
      {"import.page.status.progress", "{done} / {total} 件 完了 ・ 経過 {elapsed} ・ 残り 約{eta}",
       "{done} of {total} done · {elapsed} elapsed · about {eta} left"},
  };
  for (const auto& [key, ja, en] : rows) {
    EXPECT_EQ(t(key, std::nullopt, "ja"), ja) << key;
    EXPECT_EQ(t(key, std::nullopt, "en"), en) << key;
  }
}

// Filling is a single pass, so the value "{i}" is not expanded again, and an unknown name or a
// lone brace stays as written.
TEST(Placeholders, NamedValuesAreFilledAndUnknownOnesKept) {
  EXPECT_EQ(fill_placeholders("{i} of {total}: {title}", {{"i", "2"}, {"total", "9"}, {"title", "{i}"}}),
            "2 of 9: {i}");
  EXPECT_EQ(fill_placeholders("{missing} {", {}), "{missing} {");
}

}  // namespace
}  // namespace kivo

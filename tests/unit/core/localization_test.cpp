#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/edition_texts.h"
#include "core/localization.h"
#include "core/settings.h"
#include "support/test_env.h"

namespace kivo {
namespace {

class LocalizationTest : public ::testing::Test {
 protected:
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
  test::IsolatedProfile profile;
};

TEST_F(LocalizationTest, EffectiveLanguageFollowsSettingThenVariable) {
  struct Case {
    std::optional<std::string> stored, variable;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "ja"},
      {"en", std::nullopt, "en"},
      {"en", "ja", "en"},            // the variable is consulted only when the setting says "ja"
      {"ja", "en_US", "en"},
      {"ja", "EN-gb", "en"},
      {"en-US", std::nullopt, "ja"},  // the setting must be exactly "ja" or "en"
      {"en-US", "en-US", "en"},
      {"ja", "fr", "ja"},
      {"ja", "", "ja"},
  };
  for (const auto& c : cases) {
    if (c.stored) store_language(*c.stored);
    profile.env().set("LANGUAGE", c.variable);
    EXPECT_EQ(get_lang(), c.expected) << c.stored.value_or("-") << " / " << c.variable.value_or("-");
  }
}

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

TEST_F(LocalizationTest, OverrideParsing) {
  set_lang_override("EN-gb");
  EXPECT_EQ(lang_override(), "en");
  EXPECT_EQ(get_lang(), "en");
  set_lang_override("ja_JP");
  EXPECT_EQ(lang_override(), "ja");
  set_lang_override("fr");
  EXPECT_FALSE(lang_override().has_value());
}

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
  remove_lang_listener(&owner_a);
}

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
  EXPECT_EQ(shared.size(), 411u);

  const std::set<std::string> edition_only = {"app.name", "app.already_running.title",
                                              "app.already_running.message"};
  std::set<std::string> overrides;
  for (const auto& e : edition::edition_translation_overrides()) {
    EXPECT_TRUE(overrides.insert(std::string(e.key)).second) << "duplicate override " << e.key;
    EXPECT_TRUE(shared.count(std::string(e.key)) || edition_only.count(std::string(e.key))) << e.key;
    EXPECT_FALSE(e.ja.empty()) << e.key;
    EXPECT_FALSE(e.en.empty()) << e.key;
  }
  EXPECT_EQ(overrides.size(), 22u);
}

TEST(TranslationTable, PlaceholdersMatchAcrossLanguages) {
  const std::regex placeholder("\\{([a-z_]+)\\}");
  auto names = [&](std::string_view text) {
    std::set<std::string> out;
    std::string s(text);
    for (std::sregex_iterator it(s.begin(), s.end(), placeholder), end; it != end; ++it) out.insert((*it)[1]);
    return out;
  };
  for (auto table : {shared_translation_entries(), edition::edition_translation_overrides()}) {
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
      {"import.page.status.item", "会話 {i} / {total} 件目: {title}", "Conversation {i} of {total}: {title}"},
  };
  for (const auto& [key, ja, en] : rows) {
    EXPECT_EQ(t(key, std::nullopt, "ja"), ja) << key;
    EXPECT_EQ(t(key, std::nullopt, "en"), en) << key;
  }
}

TEST(Placeholders, NamedValuesAreFilledAndUnknownOnesKept) {
  EXPECT_EQ(fill_placeholders("{i} of {total}: {title}", {{"i", "2"}, {"total", "9"}, {"title", "{i}"}}),
            "2 of 9: {i}");
  EXPECT_EQ(fill_placeholders("{missing} {", {}), "{missing} {");
}

}  // namespace
}  // namespace kivo

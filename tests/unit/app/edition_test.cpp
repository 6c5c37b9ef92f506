/*
 * Tests the default edition's URL rules, the last-address store, mirroring of settings into the
 * environment, the pid file, the maintenance commands and command-line parsing. Most tests first
 * create an IsolatedProfile, so settings, data files and environment changes go to a temporary
 * folder and are undone when the test ends. RecordingNotifier replaces message boxes and questions
 * with a list of shown messages and a fixed answer.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/chat_urls.h"
#include "app/command_line.h"
#include "app/last_url.h"
#include "app/maintenance.h"
#include "core/localization.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "support/test_env.h"

namespace kivo::edition {
namespace {

TEST(ChatUrls, Classifiers) {
  // The URL rules follow the registered edition, so it is registered first.
  test::ensure_edition_registered();
  struct Case {
    std::string url;
    bool restorable, family;
  };
  // Chat and group pages are restorable; the home page and temporary chats belong to the service
  // but are not restorable, and the temporary-chat value is matched after trimming and ignoring
  // case. A host that only starts with the service's name, an unknown host or an empty string is
  // foreign.
  const std::vector<Case> cases = {
      {"https://chatgpt.com/c/abc-123", true, true},
      {"  HTTPS://CHATGPT.COM/C/ABC ", true, true},
      {"https://chat.openai.com/c/abc", true, true},
      {"https://chatgpt.com/gg/group-1", true, true},
      {"https://chatgpt.com/", false, true},
      {"https://chatgpt.com/?temporary-chat=true", false, true},
      {"https://chatgpt.com/?model=x&temporary-chat=%20On%20", false, true},
      {"https://chatgpt.com/?temporary-chat=false", false, true},
      {"https://auth.example.test/c/abc?temporary-chat=true", false, false},
      {"https://chatgpt.com.example.test/c/abc", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_restorable_chat_url(c.url), c.restorable) << c.url;
    EXPECT_EQ(is_service_url(c.url), c.family) << c.url;
  }
}

TEST(LastUrl, PersistsOnceClearsOnceAndIgnoresOtherHosts) {
  test::IsolatedProfile profile;
  // LAST_URL is removed so only this test's writes can show up in the variable.
  profile.env().set("LAST_URL", std::nullopt);
  LastUrlStore store;
  auto stored = [] { return load_settings()["LAST_URL"].get<std::string>(); };
  auto file_time = [&] { return fs::last_write_time(profile.settings_file()); };

  store.sync_last_url_from_page("https://chatgpt.com/c/one");
  EXPECT_EQ(stored(), "https://chatgpt.com/c/one");
  const auto written = file_time();
  // Moving the file's time an hour back shows whether the next call rewrote the file: an unchanged
  // time means no write.
  fs::last_write_time(profile.settings_file(), written - std::chrono::hours(1));
  store.sync_last_url_from_page("https://chatgpt.com/c/one");
  EXPECT_EQ(file_time(), written - std::chrono::hours(1)) << "the same address again must not write";

  // An address on another host is ignored, while the service's home page clears both the stored
  // value and the variable to empty strings.
  store.sync_last_url_from_page("https://login.example.test/");
  EXPECT_EQ(stored(), "https://chatgpt.com/c/one");
  store.sync_last_url_from_page("https://chatgpt.com/");
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(env_get("LAST_URL"), "");
  const auto cleared = file_time();
  fs::last_write_time(profile.settings_file(), cleared - std::chrono::hours(1));
  // Clearing when nothing is stored must leave the file untouched.
  store.clear_last_url();
  EXPECT_EQ(file_time(), cleared - std::chrono::hours(1)) << "nothing to clear, nothing written";
}

TEST(EnvironmentMirror, StoredValuesBecomeVariablesUnlessAlreadySet) {
  test::IsolatedProfile profile;
  // Every mirrored variable is unset first so only the values set below take part.
  for (const char* k : {"SAVE_DIRECTORY", "TITLE_CONFIRM", "OUTPUT_FORMAT", "LAST_SCROLL_Y", "PDF_MARGIN_MM",
                        "WINDOW_STATES", "TAG_ENABLED", "CANCEL_NOTIFY", "TITLE_PARTS"})
    profile.env().set(k, std::nullopt);
  profile.env().set("SAVE_DIRECTORY", "/from/env");
  profile.env().set("CANCEL_NOTIFY", "1");
  Json s = load_settings();
  s["SAVE_DIRECTORY"] = "/from/settings";
  s["TITLE_CONFIRM"] = true;
  s["OUTPUT_FORMAT"] = {"html", "pdf"};
  s["LAST_SCROLL_Y"] = 12;
  s["PDF_MARGIN_MM"] = 20.0;
  s["WINDOW_STATES"] = {{"a", "it's"}};
  s["CANCEL_NOTIFY"] = true;
  save_settings(s);

  // A variable already set wins, so SAVE_DIRECTORY stays /from/env. Stored values are written as
  // quoted literals: True for a boolean, a bracketed list with single quotes, 20.0 for a float and
  // an escaped quote inside strings. TITLE_PARTS gets a default it was never given, and null is
  // skipped.
  mirror_settings_to_environment(load_settings());
  EXPECT_EQ(env_get("SAVE_DIRECTORY"), "/from/env");
  EXPECT_EQ(env_get("TITLE_CONFIRM"), "True");
  EXPECT_EQ(env_get("OUTPUT_FORMAT"), "['html', 'pdf']");
  EXPECT_EQ(env_get("LAST_SCROLL_Y"), "12");
  EXPECT_EQ(env_get("PDF_MARGIN_MM"), "20.0");
  EXPECT_EQ(env_get("WINDOW_STATES"), "{'a': 'it\\'s'}");
  EXPECT_EQ(env_get("TITLE_PARTS"), "date,time,project,title");
  EXPECT_FALSE(env_get("TAG_ENABLED").has_value()) << "null is not mirrored";
  // CANCEL_NOTIFY ends up unset in the environment and false in the settings, although both were
  // given true values above.
  EXPECT_FALSE(env_get("CANCEL_NOTIFY").has_value());
  EXPECT_EQ(load_settings()["CANCEL_NOTIFY"], false);
}

TEST(PidFile, WrittenAndRemovedOnlyByItsOwner) {
  test::IsolatedProfile profile;
  // The file holds the decimal pid; remove_pid_file leaves it when it holds another pid and
  // deletes it only after it has been rewritten with this process's pid.
  ASSERT_TRUE(write_pid_file());
  EXPECT_EQ(test::read_text(pid_file_path()), std::to_string(::getpid()));
  test::write_text(pid_file_path(), "1");  // another instance's file
  remove_pid_file();
  EXPECT_TRUE(fs::exists(pid_file_path()));
  write_pid_file();
  remove_pid_file();
  EXPECT_FALSE(fs::exists(pid_file_path()));
}

struct RecordingNotifier {
  std::vector<std::pair<std::string, MessageIcon>> shown;
  bool answer = true;
  // Both lambdas capture this, so the returned Notifier must not outlive its RecordingNotifier.
  Notifier notifier() {
    return Notifier{[this](const std::string&, const std::string& m, MessageIcon i) { shown.emplace_back(m, i); },
                    [this](const std::string&, const std::string&) { return answer; }};
  }
};

TEST(Maintenance, ProfileResetBacksUpOrRefuses) {
  test::IsolatedProfile profile;
  // The language override makes the messages English and is reset at the end of the test.
  set_lang_override("en");
  const fs::path folder = profile.root() / "chrome";
  profile.env().set("CHROME_USER_DATA_DIR", folder.string());
  test::write_text(folder / "Default" / "Preferences", "{}");
  auto platform = platform::make_neutral_platform();

  RecordingNotifier no;
  no.answer = false;
  // A declined question returns 1 and keeps the files; an accepted one returns 0, empties the
  // folder and reports a backup path made of the folder's path plus .bak_.
  EXPECT_EQ(reset_profile(no.notifier(), *platform), 1);
  EXPECT_TRUE(fs::exists(folder / "Default" / "Preferences"));

  RecordingNotifier yes;
  EXPECT_EQ(reset_profile(yes.notifier(), *platform), 0);
  EXPECT_TRUE(fs::is_empty(folder));
  ASSERT_EQ(yes.shown.size(), 1u);
  EXPECT_EQ(yes.shown[0].second, MessageIcon::Information);
  EXPECT_NE(yes.shown[0].first.find(folder.string() + ".bak_"), std::string::npos) << yes.shown[0].first;
  set_lang_override(std::nullopt);
}

TEST(Maintenance, DialogGeometryResetKeepsOnlyTheBrowserWindow) {
  test::IsolatedProfile profile;
  Json s = load_settings();
  s["WINDOW_GEOMETRIES"] = {{"chrome_main", "800x600+10+10"}, {"settings", "300x200+1+1"}};
  save_settings(s);
  RecordingNotifier n;
  EXPECT_EQ(reset_dialog_geometry(n.notifier()), 0);
  // Only the chrome_main entry survives, and a blank or non-string value is dropped too, leaving
  // an empty object.
  EXPECT_EQ(load_settings()["WINDOW_GEOMETRIES"], Json({{"chrome_main", "800x600+10+10"}}));

  s = load_settings();
  s["WINDOW_GEOMETRIES"] = {{"chrome_main", "  "}, {"x", 1}};
  save_settings(s);
  reset_dialog_geometry(n.notifier());
  EXPECT_EQ(load_settings()["WINDOW_GEOMETRIES"], Json::object());
}

TEST(CommandLineParsing, Cases) {
  using A = app::CommandLine::Action;
  struct Case {
    std::vector<std::string> args;
    A action;
  };
  // Arguments are trimmed and blank ones ignored; with two actions named, ResetProfile wins over
  // ResetDialogGeometry and Help over ResetProfile, and an unknown option gives Error.
  const std::vector<Case> cases = {
      {{}, A::Run},
      {{"  --reset-dialog-geometry  "}, A::ResetDialogGeometry},
      {{"--reset-dialog-geometry", "--reset-profile"}, A::ResetProfile},
      {{"", " "}, A::Run},
      {{"--reset-profile", "--help"}, A::Help},
      {{"--version"}, A::Version},
      {{"--frobnicate"}, A::Error},
  };
  for (const auto& c : cases) EXPECT_EQ(app::parse_command_line(c.args).action, c.action);
}

}  // namespace
}  // namespace kivo::edition

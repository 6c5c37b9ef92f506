// The real kivo started as a user starts it from a desktop session: no test mode, no display
// (it falls back to offscreen windows by itself), the session's locale variables and the user's
// own settings file. Played through the import page's routes, as a browser would.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>

#include "core/json.h"
#include "support/process.h"
#include "support/test_env.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
using test::wait_for;

class DesktopKivo {
 public:
  DesktopKivo(const fs::path& root, const Env& session) {
    Env env = {{"HOME", (root / "home").string()},
               {"LOCALAPPDATA", (root / "appdata").string()},
               {"XDG_STATE_HOME", (root / "state").string()},
               {"KIVO_LOCAL_RECEIVER_PORT", std::nullopt},
               {"KIVO_TEST_MODE", std::nullopt},
               {"QT_QPA_PLATFORM", std::nullopt},
               {"DISPLAY", std::nullopt},
               {"WAYLAND_DISPLAY", std::nullopt},
               {"LANGUAGE", std::nullopt},
               {"LC_ALL", std::nullopt},
               {"LC_MESSAGES", std::nullopt},
               {"LANG", std::nullopt}};
    for (const auto& [k, v] : session) env[k] = v;
    process_ = std::make_unique<test::BackgroundProcess>(std::vector<std::string>{KIVO_BIN}, env,
                                                         root / "kivo.out");
    connection_file_ = root / "appdata" / "ChatGPT_KIVO" / "extension_bridge.json";
  }

  // The connection file is written when the receiver starts; the import routes join it a moment
  // later, so ready means the page's routes answer.
  bool wait_ready() {
    return process_->started() &&
           wait_for(
               [&] {
                 const auto text = test::read_text_if_exists(connection_file_);
                 if (!text) return false;
                 const Json j = Json::parse(*text, nullptr, false);
                 if (j.is_discarded() || !j.contains("port") || !j.contains("token")) return false;
                 port_ = j["port"].get<int>();
                 token_ = j["token"].get<std::string>();
                 return call("GET", "/import/api/texts").first == 200;
               },
               30s);
  }

  // (status, JSON body), or (0, null) without an answer within `timeout`. `query` follows the
  // token ("&name=value...").
  std::pair<int, Json> call(const std::string& method, const std::string& route,
                            const std::string& query = "", std::chrono::seconds timeout = 10s) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(timeout);
    const std::string path = route + "?token=" + token_ + query;
    auto res = method == "GET" ? client.Get(path.c_str())
                               : client.Post(path.c_str(), "", "application/json");
    if (!res) return {0, Json()};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }

  std::string output() const { return process_->output(); }

 private:
  std::unique_ptr<test::BackgroundProcess> process_;
  fs::path connection_file_;
  int port_ = 0;
  std::string token_;
};

void write_settings(const fs::path& root, const Json& settings) {
  test::write_text(root / "appdata" / "ChatGPT_KIVO" / "settings.json", settings.dump());
}

TEST(DesktopKivo, TheLanguageChosenInKivoWinsOverTheSessionsVariables) {
  if (const auto why = test::real_program_skip_reason()) GTEST_SKIP() << *why;
  struct Case {
    std::optional<std::string> chosen;
    Env session;
    const char* expected;
  };
  const Case cases[] = {
      // The usual desktop session: LANGUAGE=en_US:en; the user picked Japanese in KIVO.
      {"ja", {{"LANGUAGE", "en_US:en"}, {"LANG", "en_US.UTF-8"}}, "ja"},
      {"en", {{"LANGUAGE", "ja_JP:ja"}, {"LANG", "ja_JP.UTF-8"}}, "en"},
      // Nothing chosen yet: the session decides.
      {std::nullopt, {{"LANGUAGE", "en_US:en"}, {"LANG", "en_US.UTF-8"}}, "en"},
      {std::nullopt, {{"LANG", "en_US.UTF-8"}}, "en"},
      {std::nullopt, {{"LANG", "ja_JP.UTF-8"}}, "ja"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen.value_or("(never chosen)") + " / " + c.session.begin()->first + "=" +
                 c.session.begin()->second.value_or(""));
    test::TempDir root;
    write_settings(root.path(),
                   c.chosen ? Json{{"LANGUAGE", *c.chosen}} : Json{{"TITLE_CONFIRM", false}});
    DesktopKivo kivo(root.path(), c.session);
    ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
    const auto [status, texts] = kivo.call("GET", "/import/api/texts");
    ASSERT_EQ(status, 200) << kivo.output();
    EXPECT_EQ(texts["lang"], c.expected);
  }
}

// The settings window parks the main loop inside it; the import page's next request (its file
// picker) must still be answered, and a picker that cannot be shown says why.
TEST(DesktopKivo, ThePageIsServedWhileTheSettingsWindowIsOpen) {
  if (const auto why = test::real_program_skip_reason()) GTEST_SKIP() << *why;
  test::TempDir root;
  write_settings(root.path(), Json{{"LANGUAGE", "en"}});
  DesktopKivo kivo(root.path(), {{"LANG", "en_US.UTF-8"}});
  ASSERT_TRUE(kivo.wait_ready()) << kivo.output();

  EXPECT_EQ(kivo.call("POST", "/import/api/settings"), std::make_pair(200, Json{{"ok", true}}));
  ASSERT_TRUE(wait_for(
      [&] { return kivo.output().find("settings: window opened") != std::string::npos; }, 20s))
      << kivo.output();

  const auto started = std::chrono::steady_clock::now();
  const auto [status, pick] = kivo.call("POST", "/import/api/pick", "", 30s);
  ASSERT_EQ(status, 200) << kivo.output();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s)
      << "answered from the open window, not after it";
  EXPECT_EQ(pick, (Json{{"ok", true},
                        {"path", ""},
                        {"reason", "no_response"},
                        {"error", "there is no display to show the file chooser on"}}));
  EXPECT_NE(kivo.output().find("import: pick zip dialog failed"), std::string::npos)
      << kivo.output();
}

// What the README promises for settings given as environment variables: the save folder and the
// formats set before start take precedence over the file, until the settings window is opened,
// which puts the file's values back (the window shows and applies the file).
TEST(DesktopKivo, SaveFolderAndFormatsFromTheEnvironmentWinUntilTheSettingsWindowOpens) {
  if (const auto why = test::real_program_skip_reason()) GTEST_SKIP() << *why;
  test::TempDir root;
  const fs::path from_file = root.path() / "from-file";
  const fs::path from_env = root.path() / "from-env";
  write_settings(root.path(), Json{{"LANGUAGE", "en"},
                                   {"SAVE_DIRECTORY", from_file.string()},
                                   {"OUTPUT_FORMAT", {"html"}}});
  DesktopKivo kivo(root.path(),
                   {{"SAVE_DIRECTORY", from_env.string()}, {"OUTPUT_FORMAT", "txt,md"}});
  ASSERT_TRUE(kivo.wait_ready()) << kivo.output();

  const std::string zip =
      (fs::path(KIVO_TEST_DATA_DIR) / "importer" / "chatgpt_single.zip").string();
  auto folder_of_unplaced = [&] {
    const auto [status, answer] = kivo.call("POST", "/import/api/unplaced",
                                            "&zip=" + httplib::detail::encode_query_param(zip));
    EXPECT_EQ(status, 200) << answer.dump();
    return answer.is_object() ? answer.value("folder", std::string()) : std::string();
  };
  EXPECT_EQ(kivo.call("GET", "/import/api/formats").second["formats"], Json({"md", "txt"}));
  EXPECT_EQ(folder_of_unplaced().rfind(from_env.string() + "/", 0), 0u);

  EXPECT_EQ(kivo.call("POST", "/import/api/settings").first, 200);
  ASSERT_TRUE(wait_for(
      [&] { return kivo.output().find("settings: window opened") != std::string::npos; }, 20s))
      << kivo.output();
  EXPECT_EQ(kivo.call("GET", "/import/api/formats").second["formats"], Json({"html"}));
  EXPECT_EQ(folder_of_unplaced().rfind(from_file.string() + "/", 0), 0u);
}

}  // namespace
}  // namespace kivo

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/localization.h"
#include "core/settings.h"
#include "save/output_writer.h"
#include "support/test_env.h"

namespace kivo::save {
namespace {

using test::read_text;

class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"OUTPUT_FORMATS", "OUTPUT_FORMAT", "SAVE_DIRECTORY", "USE_PROJECT_SUBFOLDER",
                          "USE_TEMPORARY_CHAT_SUBFOLDER", "USE_CODE_CHAT_SUBFOLDER"})
      profile.env().set(v, std::nullopt);
    set_lang_override("en");
  }
  void TearDown() override { set_lang_override(std::nullopt); }

  void settings(const Json& partial) {
    Json s = load_settings();
    for (auto it = partial.begin(); it != partial.end(); ++it) s[it.key()] = it.value();
    save_settings(s);
  }

  SaveContext context() {
    SaveContext ctx;
    auto fake = [this](const std::string& fmt) {
      return [this, fmt](const std::string& title, const std::string& url, const std::string&,
                         const std::vector<ChatMessage>& msgs, const std::optional<std::string>& tags, bool temp) {
        if (fmt == failing_format) throw std::runtime_error("renderer fault");
        return fmt + "|" + title + "|" + url + "|" + std::to_string(msgs.size()) + "|" + tags.value_or("-") +
               "|" + (temp ? "temp" : "normal") + "\n";
      };
    };
    ctx.render_markdown = fake("md");
    ctx.render_html = fake("html");
    ctx.render_text = fake("txt");
    ctx.render_pdf = [this](const std::string&, const std::string&, const std::string&,
                            const std::vector<ChatMessage>&, const fs::path& out, const std::optional<std::string>&,
                            bool) {
      if (pdf_failure == "missing") throw PdfSupportMissing();
      if (pdf_failure == "other") throw std::runtime_error("font exploded");
      test::write_text(out, "%PDF-1.4 fake");
    };
    ctx.have_pdf = true;
    ctx.show_pdf_dependency_warning = [this] { ++pdf_warnings; };
    ctx.apply_image_embed_policy = [this](std::vector<ChatMessage>& msgs) {
      ++policy_calls;
      for (auto& m : msgs) m.text += " [policy]";
    };
    ctx.current_save_dir = [this] { return save_root(); };
    return ctx;
  }

  SaveRequest request() {
    SaveRequest r;
    r.render_title = "Title";
    r.url = "https://chatgpt.com/c/abc";
    r.ts = "2025-01-31 09:15:02";
    r.messages = {ChatMessage{"user", "hello", {}, {}, {}, {}, false, {}}};
    r.base = "2025_01_31_Title";
    return r;
  }

  fs::path save_root() const { return profile.root() / "saves"; }

  test::IsolatedProfile profile;
  VendorSpec vendor{"chatgpt", "ChatGPT_Conversation", {"chatgpt_conversation", "new chat", "chatgpt"}};
  std::string failing_format;
  std::string pdf_failure;
  int pdf_warnings = 0;
  int policy_calls = 0;
};

TEST_F(OutputTest, FormatSetFromEnvironmentThenSettings) {
  struct Case {
    std::optional<std::string> formats_env, format_env;
    Json stored;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"PDF, md ,xyz", std::nullopt, Json::array({"html"}), {"pdf", "md"}},
      {"", "txt", Json::array({"html"}), {"txt"}},
      {"xyz", std::nullopt, Json::array({"md"}), {"md"}},
      {std::nullopt, std::nullopt, Json::array(), {"html"}},
      {std::nullopt, std::nullopt, "MD, Txt", {"md", "txt"}},
      {std::nullopt, std::nullopt, Json::array({" PDF ", 3}), {"pdf"}},
      {std::nullopt, std::nullopt, 17, {"html"}},
  };
  for (const auto& c : cases) {
    profile.env().set("OUTPUT_FORMATS", c.formats_env);
    profile.env().set("OUTPUT_FORMAT", c.format_env);
    EXPECT_EQ(current_output_set(Json{{"OUTPUT_FORMAT", c.stored}}), c.expected) << c.stored.dump();
  }
}

TEST_F(OutputTest, SaveFolderResolution) {
  const fs::path def = profile.root() / "app" / "ChatGPT_KIVO_Log";
  EXPECT_EQ(current_save_dir(def, Json::object()), def);
  EXPECT_EQ(current_save_dir(def, Json{{"USE_KIVO_LOG_SUBFOLDER", false}}), profile.root() / "app");
  EXPECT_EQ(current_save_dir(def, Json{{"SAVE_DIRECTORY", " /data/chats "}}), fs::path("/data/chats/ChatGPT_KIVO_Log"));
  EXPECT_EQ(current_save_dir(def, Json{{"SAVE_DIRECTORY", "/data/chats"}, {"USE_KIVO_LOG_SUBFOLDER", false}}),
            fs::path("/data/chats"));
  profile.env().set("SAVE_DIRECTORY", "/env/chats");
  EXPECT_EQ(current_save_dir(def, Json{{"SAVE_DIRECTORY", "/data/chats"}}), fs::path("/env/chats/ChatGPT_KIVO_Log"));
}

TEST_F(OutputTest, FolderOfEachFormat) {
  const fs::path root = "/s";
  Json all_on = {{"USE_TEMPORARY_CHAT_SUBFOLDER", true}, {"USE_GROUP_CHAT_SUBFOLDER", true},
                 {"USE_CODE_CHAT_SUBFOLDER", true}, {"USE_PROJECT_SUBFOLDER", true}};
  ChatPlacement temp_in_project{true, "Work", false, false};
  EXPECT_EQ(output_dir_for("html", root, temp_in_project, all_on), fs::path("/s/html/Temporary Chat/Work"));
  ChatPlacement everything{true, "Work", true, true};
  EXPECT_EQ(output_dir_for("md", root, everything, all_on), fs::path("/s/md/Temporary Chat/Group Chat/Code/Work"));
  EXPECT_EQ(output_dir_for("md", root, everything, Json::object()), fs::path("/s/md"));

  Json own = {{"HTML_SAVE_DIRECTORY", "/own"}, {"USE_TXT_SUBFOLDER", false}};
  EXPECT_EQ(output_dir_for("html", root, {}, own), fs::path("/own/html"));
  EXPECT_EQ(output_dir_for("txt", root, {}, own), fs::path("/s"));
  EXPECT_EQ(output_dir_for("pdf", root, {}, own), fs::path("/s/pdf"));
}

TEST_F(OutputTest, WritesEachFormatInOrderWithoutOverwriting) {
  settings({{"OUTPUT_FORMAT", {"pdf", "html", "md", "txt"}}});
  testing::internal::CaptureStdout();
  auto first = render_save_outputs_impl(context(), request(), vendor);
  auto second = render_save_outputs_impl(context(), request(), vendor);
  const std::string console = testing::internal::GetCapturedStdout();

  const fs::path root = save_root();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], root / "md" / "2025_01_31_Title.md");
  EXPECT_EQ(first[1], root / "html" / "2025_01_31_Title.html");
  EXPECT_EQ(first[2], root / "txt" / "2025_01_31_Title.txt");
  EXPECT_EQ(first[3], root / "pdf" / "2025_01_31_Title.pdf");
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[1], root / "html" / "2025_01_31_Title (1).html");
  EXPECT_EQ(second[3], root / "pdf" / "2025_01_31_Title (1).pdf");
  EXPECT_EQ(read_text(first[1]), "html|Title|https://chatgpt.com/c/abc|1|-|normal\n");
  EXPECT_EQ(read_text(first[3]), "%PDF-1.4 fake");
  EXPECT_EQ(policy_calls, 2);  // once per save
  EXPECT_NE(console.find("Saved: " + first[0].string() + "\n"), std::string::npos);
}

TEST_F(OutputTest, FailingFormatIsSkippedAndLeavesNoFile) {
  settings({{"OUTPUT_FORMAT", {"md", "html"}}});
  failing_format = "md";
  auto written = render_save_outputs_impl(context(), request(), vendor);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].extension(), ".html");
  EXPECT_FALSE(fs::exists(save_root() / "md" / "2025_01_31_Title.md"));
}

TEST_F(OutputTest, PdfUnavailableOrFailingNeverStopsTheOtherFormats) {
  settings({{"OUTPUT_FORMAT", {"html", "pdf"}}});
  SaveContext no_pdf = context();
  no_pdf.have_pdf = false;
  auto written = render_save_outputs_impl(no_pdf, request(), vendor);
  EXPECT_EQ(written.size(), 1u);
  EXPECT_EQ(pdf_warnings, 1);

  pdf_failure = "missing";
  written = render_save_outputs_impl(context(), request(), vendor);
  EXPECT_EQ(written.size(), 1u);
  EXPECT_EQ(pdf_warnings, 2);

  pdf_failure = "other";
  testing::internal::CaptureStdout();
  written = render_save_outputs_impl(context(), request(), vendor);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[WARN] PDF save failed: font exploded"), std::string::npos);
  EXPECT_EQ(written.size(), 1u);
  EXPECT_EQ(pdf_warnings, 2);
  EXPECT_FALSE(fs::exists(save_root() / "pdf") && !fs::is_empty(save_root() / "pdf"))
      << "no empty or partial PDF stays behind";
}

TEST_F(OutputTest, PrecomputedFolderAndEmptyBaseName) {
  settings({{"OUTPUT_FORMAT", {"txt"}}});
  SaveRequest r = request();
  r.base_dir = profile.root() / "import";
  r.base = " ._ ";
  auto written = render_save_outputs_impl(context(), r, vendor);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], profile.root() / "import" / "txt" / "ChatGPT_Conversation.txt");
}

TEST_F(OutputTest, UniqueNamesWhenEveryNumberIsTakenAndUnderRaces) {
  const fs::path dir = profile.root() / "names";
  fs::create_directories(dir);
  test::write_text(dir / "a.md", "old");
  for (int i = 1; i <= 999; ++i) test::write_text(dir / ("a (" + std::to_string(i) + ").md"), "old");
  const fs::path extra = create_unique_file(dir, "a", "md");
  EXPECT_FALSE(extra.filename().string().starts_with("a.md"));
  EXPECT_TRUE(fs::is_empty(extra));
  EXPECT_EQ(read_text(dir / "a (999).md"), "old");

  // Eight threads racing for the same name all get a file of their own.
  std::vector<fs::path> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = create_unique_file(dir, "race", "html"); });
  for (auto& th : threads) th.join();
  std::set<fs::path> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), 8u);

  EXPECT_THROW(create_unique_file(dir / "missing", "x", "md"), std::runtime_error);
}

TEST_F(OutputTest, TitleHelpers) {
  auto msg = [](const std::string& role, const std::string& text) { return ChatMessage{role, text, {}, {}, {}, {}, false, {}}; };
  EXPECT_EQ(choose_title_from_messages({msg("assistant", "hi")}, true), std::nullopt);
  EXPECT_EQ(choose_title_from_messages({msg("assistant", "hi")}, true, "Default"), "Default");
  EXPECT_EQ(choose_title_from_messages({msg("user", "   \n  "), msg("user", "\n  How to: a/b?\nmore")}, true),
            "How to_ a_b");
  EXPECT_EQ(choose_title_from_messages({msg("user", "  How to: a/b?\nmore")}, false), "How to: a/b?");
  EXPECT_EQ(choose_title_from_messages({msg("user", std::string(300, 'q'))}, false)->size(), 120u);

  EXPECT_TRUE(is_generic_chat_title("  New Chat ", vendor));
  EXPECT_TRUE(is_generic_chat_title("ChatGPT_Conversation", vendor));
  EXPECT_FALSE(is_generic_chat_title("Plans", vendor));
  EXPECT_FALSE(is_generic_chat_title("new chat", VendorSpec{}));
}

}  // namespace
}  // namespace kivo::save

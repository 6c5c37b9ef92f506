// KIVO for Claude, the second program on the shared core, started as a user starts it: its own
// port, data folder, save folder, document label, ledger records and import page.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>

#include "core/json.h"
#include "importer/ledger.h"
#include "kivo_process.h"
#include "support/test_env.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The UUID at the end of this URL becomes the ledger key checked below.
constexpr const char* kConversation = "https://claude.ai/chat/0b6c1e2a-8f59-4c3e-9a57-1d2e3f405162";

class KivoClaudeE2E : public ::testing::Test {
 protected:
  // Settings go into this edition's own data folder. The three formats chosen give the three
  // per-format folders checked below.
  void SetUp() override {
    if (const auto why = test::real_program_skip_reason()) GTEST_SKIP() << *why;
    test::write_text(dir.path() / "appdata" / "Claude_KIVO" / "settings.json",
                     Json{{"OUTPUT_FORMAT", {"html", "md", "txt"}}}.dump());
  }
  std::vector<fs::path> saved(const std::string& fmt) const {
    std::vector<fs::path> out;
    std::error_code ec;
    // Each format has its own subfolder. A missing folder sets ec and gives an empty list instead
    // of throwing.
    for (const auto& e : fs::directory_iterator(dir.path() / "saves" / "Claude_KIVO_Log" / fmt, ec))
      if (e.path().extension() == "." + fmt) out.push_back(e.path());
    return out;
  }
  KivoProcess start() {
    // The edition's binary and folder name. Everything else about the start is shared with the
    // other edition.
    return KivoProcess(dir.path(), {}, KivoEdition{KIVO_CLAUDE_BIN, "Claude_KIVO"});
  }
  test::TempDir dir;
};

TEST_F(KivoClaudeE2E, SavesAClaudeConversationUnderItsOwnNamesAndServesItsImportPage) {
  KivoProcess kivo = start();
  ASSERT_TRUE(kivo.wait_ready()) << kivo.output();
  EXPECT_EQ(kivo.port(), 32112) << "the Claude edition's own port";
  auto health = kivo.get("/health");
  ASSERT_TRUE(health && health->status == 200);
  EXPECT_EQ(Json::parse(health->body)["tool"], "claude_kivo");
  // The other edition's connection file must not appear under the same appdata root.
  EXPECT_FALSE(fs::exists(dir.path() / "appdata" / "ChatGPT_KIVO" / "extension_bridge.json"))
      << "nothing of the ChatGPT edition is touched";

  kivo.post({{"event", "status"},
             {"source", {{"url", kConversation}, {"title", "Tide tables"}}},
             {"payload", {{"pageState", "ready"}, {"url", kConversation}}}});
  // [[KIVO_CODE_BLOCK_0]] in the answer points at code_blocks[0], so the code body must appear in
  // the saved text.
  const Json messages = Json::array(
      {{{"role", "user"}, {"text", "Write a tide table parser."}, {"code_blocks", Json::array()}},
       {{"role", "assistant"},
        {"text", "Here it is:\n\n[[KIVO_CODE_BLOCK_0]]"},
        {"code_blocks", Json::array({{{"body", "def parse(line):\n    return line.split()"},
                                      {"lang", "python"}}})}}});
  auto r =
      kivo.post({{"event", "widget_save_open"},
                 {"source", {{"url", kConversation}, {"title", "Tide tables"}}},
                 {"payload",
                  {{"snapshot",
                    {{"messages", messages}, {"url", kConversation}, {"title", "Tide tables"}}}}}});
  ASSERT_TRUE(r && r->status / 100 == 2) << (r ? r->body : httplib::to_string(r.error()));
  // Waits for the text file first, then requires exactly one file in each format.
  ASSERT_TRUE(test::wait_for([&] { return saved("txt").size() == 1; }, 30s)) << kivo.output();
  for (const char* fmt : {"html", "md", "txt"}) ASSERT_EQ(saved(fmt).size(), 1u) << fmt;
  const std::string text = test::read_text(saved("txt")[0]);
  // The second message is labelled with this edition's assistant name, not the other edition's.
  EXPECT_NE(text.find("[2] Claude"), std::string::npos) << text;
  EXPECT_NE(text.find("return line.split()"), std::string::npos);
  EXPECT_EQ(text.find("ChatGPT"), std::string::npos) << text;
  EXPECT_NE(test::read_text(saved("html")[0]).find("Claude"), std::string::npos);
  // Recorded for the Claude import under the Claude edition's kind.
  EXPECT_TRUE(test::wait_for(
      [&] {
        // Polled because recording may trail the files. The key is the edition's kind prefix plus
        // the conversation's UUID.
        return importer::read_ledger_document(kivo.data_dir() / "import_index.json")["roots"]
                   .dump()
                   .find("claude:0b6c1e2a-8f59-4c3e-9a57-1d2e3f405162") != std::string::npos;
      },
      10s))
      << importer::read_ledger_document(kivo.data_dir() / "import_index.json").dump();

  // The import page reads Claude exports with the Claude parser.
  auto page = kivo.get("/import");
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_NE(page->body.find("KIVO_CLAUDE_PARSE"), std::string::npos);

  // Closing the tab must end the program with code 0, and the program must remove its connection
  // file.
  kivo.post({{"event", "tab_closed"},
             {"source", {{"url", "https://claude.ai/"}}},
             {"payload", Json::object()}});
  EXPECT_EQ(kivo.wait_exit(10s), 0);
  EXPECT_FALSE(fs::exists(kivo.connection_file()));
}

}  // namespace
}  // namespace kivo

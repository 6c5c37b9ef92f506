// The Claude edition on the shared core: its identity, URL rules, texts and document look. A
// program of its own, because the registered edition is process-wide.
#include <gtest/gtest.h>

#include "app/chat_urls.h"
#include "core/localization.h"
#include "core/registration.h"
#include "editions/edition.h"
#include "editions/looks.h"
#include "render/edition_renderers.h"

namespace kivo::edition {
namespace {

// SetUpTestSuite runs once before this fixture's tests and switches the process-wide edition and
// document look, which every expected value below depends on.
class ClaudeEdition : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    editions::register_edition(editions::claude());
    render::use_edition_look(editions::look_of(editions::claude()));
  }
};

TEST_F(ClaudeEdition, RegistersItsOwnIdentity) {
  // Comparing addresses checks that current() returns the very claude() object.
  EXPECT_EQ(&editions::current(), &editions::claude());
  const ToolConfig c = tool_config();
  EXPECT_EQ(c.tool_id, "Claude_KIVO");
  EXPECT_EQ(c.app_url, "https://claude.ai");
  EXPECT_EQ(c.default_title, "Claude_Conversation");
  EXPECT_EQ(c.default_port, 32112);
  EXPECT_EQ(c.package_name, "claude_kivo");
  EXPECT_EQ(editions::by_kind("claude"), &editions::claude());
  // Lookup by extension origin accepts the origin with or without a trailing slash, still finds
  // the other edition, and gives nullptr for an unknown id.
  EXPECT_EQ(
      editions::by_extension_origin("chrome-extension://" + editions::claude().extension_id + "/"),
      &editions::claude());
  EXPECT_EQ(editions::by_extension_origin("chrome-extension://" + editions::chatgpt().extension_id),
            &editions::chatgpt());
  EXPECT_EQ(editions::by_extension_origin("chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"),
            nullptr);
  EXPECT_NE(editions::claude().extension_id, editions::chatgpt().extension_id);
}

TEST_F(ClaudeEdition, UrlRulesAreClaudes) {
  struct Case {
    std::string url;
    bool restorable, service, temporary;
  };
  // These cases show that matching ignores surrounding spaces and letter case and that a longer
  // host merely starting with the service's name is foreign. New and project pages belong to the
  // service but are not restorable, and only the incognito query marks a chat temporary.
  const std::vector<Case> cases = {
      {"https://claude.ai/chat/0b6c1e2a-8f59-4c3e-9a57-1d2e3f405162", true, true, false},
      {" HTTPS://CLAUDE.AI/CHAT/ABC ", true, true, false},
      {"https://claude.ai/new", false, true, false},
      {"https://claude.ai/new?incognito=true", false, true, true},
      {"https://claude.ai/project/0b6c1e2a-8f59-4c3e-9a57-1d2e3f405162", false, true, false},
      {"https://chatgpt.com/c/abc", false, false, false},
      {"https://claude.ai.example.test/chat/abc", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_restorable_chat_url(c.url), c.restorable) << c.url;
    EXPECT_EQ(is_service_url(c.url), c.service) << c.url;
    EXPECT_EQ(render::edition::is_temporary_chat_url(c.url), c.temporary) << c.url;
  }
}

TEST_F(ClaudeEdition, TextsAndDocumentsNameClaude) {
  // Each text is looked up by key with an explicit language, so the result does not follow the
  // machine's locale.
  EXPECT_EQ(t("wait.title", "", "en"), "Waiting for Claude");
  EXPECT_EQ(t("wait.title", "", "ja"), "Claude を待っています");
  EXPECT_NE(t("settings.flag.use_kivo_log_subfolder", "", "en").find("Claude_KIVO_Log"),
            std::string::npos);
  EXPECT_NE(t("layout_unrecognised.body", "", "en").find("Claude"), std::string::npos);

  // The second message is the answer, so the text rendering should head it with [2] and the
  // edition's assistant name, with no other edition's name anywhere.
  ChatMessage user{"user", "Hello", {}, {}, {}, {}, false, {}, {}};
  ChatMessage answer{"assistant", "Hi there", {}, {}, {}, {}, false, {}, {}};
  const std::string text =
      render::edition::render_text("T", "https://claude.ai/chat/x", "", {user, answer});
  EXPECT_NE(text.find("[2] Claude"), std::string::npos) << text;
  EXPECT_EQ(text.find("ChatGPT"), std::string::npos) << text;
  const std::string md =
      render::edition::render_markdown("T", "https://claude.ai/chat/x", "", {user, answer});
  EXPECT_NE(md.find("Claude"), std::string::npos);
  // The PDF creator and the HTML assistant label come from the registered edition's look.
  EXPECT_EQ(render::edition::pdf_options().creator, "KIVO for Claude");
  EXPECT_EQ(render::edition::html_options().assistant_label, "Claude");
}

}  // namespace
}  // namespace kivo::edition

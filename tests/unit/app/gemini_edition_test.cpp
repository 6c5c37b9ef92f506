// The Gemini edition on the shared core: its identity, the addresses it reads conversation ids
// from, its texts and document look. A program of its own, because the registered edition is
// process-wide.
#include <gtest/gtest.h>

#include "app/chat_urls.h"
#include "core/localization.h"
#include "core/registration.h"
#include "editions/edition.h"
#include "editions/looks.h"
#include "render/edition_renderers.h"
#include "save/orchestration.h"

namespace kivo::edition {
namespace {

class GeminiEdition : public ::testing::Test {
 protected:
  // Runs once before the suite's tests. It registers Gemini as the process-wide edition that
  // tool_config, t and the render functions read, and installs Gemini's look for the renderers.
  static void SetUpTestSuite() {
    editions::register_edition(editions::gemini());
    render::use_edition_look(editions::look_of(editions::gemini()));
  }
};

TEST_F(GeminiEdition, RegistersItsOwnIdentity) {
  // Compares addresses, so current() has to hand back the very object gemini() returns.
  EXPECT_EQ(&editions::current(), &editions::gemini());
  const ToolConfig c = tool_config();
  EXPECT_EQ(c.tool_id, "Gemini_KIVO");
  EXPECT_EQ(c.app_url, "https://gemini.google.com");
  EXPECT_EQ(c.default_title, "Gemini_Conversation");
  EXPECT_EQ(c.default_port, 32113);
  EXPECT_EQ(c.package_name, "gemini_kivo");
  EXPECT_EQ(editions::gemini().nmh_host, "com.kivo.gemini_nmh");
  EXPECT_EQ(editions::by_kind("gemini"), &editions::gemini());
  // The lookup takes a full origin built from the extension id with the scheme prefix and a
  // trailing slash.
  EXPECT_EQ(
      editions::by_extension_origin("chrome-extension://" + editions::gemini().extension_id + "/"),
      &editions::gemini());
  // A set collapses duplicate ids, so equal sizes prove no two editions share an extension id.
  std::set<std::string> ids;
  for (const editions::Edition* e : editions::all()) ids.insert(e->extension_id);
  EXPECT_EQ(ids.size(), editions::all().size()) << "every edition's extension has its own id";
}

TEST_F(GeminiEdition, ConversationAddresses) {
  struct Case {
    std::string url;
    std::string conv_id;  // "" = no conversation
    // Whether is_service_url accepts the address.
    bool service;
  };
  // Cases cover the /app form, the /u/N account prefix, gem paths with a gem id before the
  // conversation id, pages without a conversation, a look-alike host and another service. The
  // look-alike host still yields an id, because extraction applies only the regex; is_service_url
  // then rejects it.
  const std::vector<Case> cases = {
      {"https://gemini.google.com/app/f877b2fae00b938b", "f877b2fae00b938b", true},
      {"https://gemini.google.com/u/2/app/829340ea21df78de?hl=ja", "829340ea21df78de", true},
      {"https://gemini.google.com/gem/6a6f50987ce9/805e7b06c9459c98", "805e7b06c9459c98", true},
      {"https://gemini.google.com/u/1/gem/6a6f50987ce9/805e7b06c9459c98", "805e7b06c9459c98", true},
      {"https://gemini.google.com/app", "", true},
      {"https://gemini.google.com/gems/edit/6a6f50987ce9", "", true},
      {"https://gemini.google.com.example.test/app/f877b2fae00b938b", "f877b2fae00b938b", false},
      {"https://claude.ai/chat/abc", "", false},
  };
  save::VendorSpec vendor;
  // Only the regex is set here; every other VendorSpec field keeps its default.
  vendor.conv_id_regex = editions::gemini().conv_id_regex;
  for (const auto& c : cases) {
    EXPECT_EQ(save::extract_conv_id_from_url(c.url, vendor), c.conv_id) << c.url;
    EXPECT_EQ(is_service_url(c.url), c.service) << c.url;
    // Restorable needs both a service address and a conversation id, so the look-alike host fails
    // despite its id.
    EXPECT_EQ(is_restorable_chat_url(c.url), c.service && !c.conv_id.empty()) << c.url;
  }
}

TEST_F(GeminiEdition, TextsAndDocumentsNameGemini) {
  // These texts come from the registered edition, so the same keys read Gemini here.
  EXPECT_EQ(t("wait.title", "", "en"), "Waiting for Gemini");
  EXPECT_EQ(t("settings.title", "", "en"), "KIVO for Gemini Settings");
  EXPECT_NE(t("settings.flag.use_kivo_log_subfolder", "", "en").find("Gemini_KIVO_Log"),
            std::string::npos);
  EXPECT_NE(t("extension.bridge_disabled.body", "", "en").find("KIVO Bridge for Gemini"),
            std::string::npos);

  // Only the role and text are filled; the remaining members stay empty or false.
  ChatMessage user{"user", "Hello", {}, {}, {}, {}, false, {}, {}};
  ChatMessage answer{"assistant", "Hi there", {}, {}, {}, {}, false, {}, {}};
  const std::string url = "https://gemini.google.com/app/f877b2fae00b938b";
  const std::string text = render::edition::render_text("T", url, "", {user, answer});
  // The reply is the second message, and its heading is expected to read "[2] Gemini".
  EXPECT_NE(text.find("[2] Gemini"), std::string::npos) << text;
  // Nothing from the ChatGPT edition may leak into the rendered text.
  EXPECT_EQ(text.find("ChatGPT"), std::string::npos) << text;
  EXPECT_NE(render::edition::render_markdown("T", url, "", {user, answer}).find("Gemini"),
            std::string::npos);
  // The PDF creator and HTML label come from the look installed in SetUpTestSuite.
  EXPECT_EQ(render::edition::pdf_options().creator, "KIVO for Gemini");
  EXPECT_EQ(render::edition::html_options().assistant_label, "Gemini");
}

}  // namespace
}  // namespace kivo::edition

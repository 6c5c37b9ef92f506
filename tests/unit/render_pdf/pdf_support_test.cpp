// The Linux form of the PDF support installer: it reports, it never installs by itself.

#include "render/pdf/pdf_support.h"

#include <gtest/gtest.h>

#include "core/localization.h"
#include "render/pdf/pdf_renderer.h"
#include "support/test_env.h"

namespace kivo::render {
namespace {

// Checks PDF support status and outcomes on a build with support built in. pdf_support_status
// reports whether support is built in, which Japanese font exists and which packages are missing.
// install_outcome turns such a status into a PdfSupportOutcome with ok, warning, a message key and
// a localized message with the install command filled in. With built-in support, installing
// succeeds at once when a Japanese font is present, while uninstalling fails with a warning.
// Drawing a document marks the library as in use.
TEST(PdfSupport, BuiltInWithTheSystemFontsInstallsAtOnceAndNeverUninstalls) {
  test::IsolatedProfile profile;
  const PdfSupportStatus s = pdf_support_status();
  EXPECT_TRUE(s.built_in);
  if (s.japanese_font.empty()) GTEST_SKIP() << "no Japanese font (fonts-noto-cjk)";
  EXPECT_TRUE(has_pdf_library());
  const PdfSupportOutcome install = install_pdf_library();
  EXPECT_TRUE(install.ok);
  EXPECT_TRUE(install.message.empty());

  const PdfSupportOutcome uninstall = uninstall_pdf_library();
  EXPECT_FALSE(uninstall.ok);
  EXPECT_TRUE(uninstall.warning);
  EXPECT_EQ(uninstall.message_key, "settings.pdf.uninstall.frozen.fail");
  EXPECT_FALSE(uninstall.message.empty());
}

TEST(PdfSupport, MissingFontsAreReportedWithTheCommandThatInstallsThem) {
  test::IsolatedProfile profile;
  PdfSupportStatus s;
  s.built_in = true;
  s.missing_packages = {"fonts-noto-cjk", "fonts-noto-color-emoji"};
  // In both languages, the {command} placeholder must be replaced by the apt line listing each
  // missing package in order.
  for (const char* lang : {"en", "ja"}) {
    set_lang_override(lang);
    const PdfSupportOutcome out = install_outcome(s);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.warning);
    EXPECT_NE(out.message.find("sudo apt install fonts-noto-cjk fonts-noto-color-emoji"),
              std::string::npos)
        << out.message;
    EXPECT_EQ(out.message.find("{command}"), std::string::npos);
  }
  // Clears the override so later tests see the default language again.
  set_lang_override(std::nullopt);

  // The emoji font alone is optional: PDF support counts as present.
  s.japanese_font = "/usr/share/fonts/x.ttc";
  s.missing_packages = {"fonts-noto-color-emoji"};
  EXPECT_TRUE(install_outcome(s).ok);

  // Without built-in support, the same status is refused under its own message key.
  s.built_in = false;
  const PdfSupportOutcome refused = install_outcome(s);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message_key, "settings.pdf.install.frozen.fail");
}

TEST(PdfSupport, InUseOnceADocumentWasDrawn) {
  test::IsolatedProfile profile;
  DocumentInput in;
  in.title = "t";
  // A single render of a document with only a title is enough to set the in-use flag.
  render_pdf(in);
  EXPECT_TRUE(is_pdf_library_in_use());
}

}  // namespace
}  // namespace kivo::render

// A build without PDF support: every PDF request fails with the distinct error the save turns
// into the PDF warning, and nothing is written.

#include <gtest/gtest.h>

#include "render/edition_renderers.h"
#include "render/pdf/pdf_renderer.h"
#include "render/pdf/pdf_support.h"
#include "save/save_context.h"
#include "support/test_env.h"

namespace kivo::render {
namespace {

TEST(PdfUnavailable, RenderingFailsWithTheDistinctErrorAndWritesNothing) {
  test::IsolatedProfile profile;
  test::TempDir dir;
  EXPECT_FALSE(pdf_support_available());
  EXPECT_FALSE(edition::pdf_support_available());
  const std::vector<ChatMessage> messages = {};
  try {
    edition::render_pdf("t", "", "", messages, dir / "out.pdf");
    FAIL() << "no error";
  } catch (const save::PdfSupportMissing& e) {
    EXPECT_STREQ(e.what(), "PDF support is required for PDF output");
  }
  EXPECT_THROW(render_pdf(DocumentInput{}), save::PdfSupportMissing);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.pdf"));

  // The edition wrapper has the save pipeline's renderer shape.
  save::PdfRenderer renderer = [](const auto&... args) { edition::render_pdf(args...); };
  EXPECT_THROW(renderer("t", "", "", messages, dir / "out.pdf", std::nullopt, false),
               save::PdfSupportMissing);
}

TEST(PdfUnavailable, InstallIsRefusedWithItsText) {
  test::IsolatedProfile profile;
  EXPECT_FALSE(has_pdf_library());
  const PdfSupportOutcome out = install_pdf_library();
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.warning);
  EXPECT_EQ(out.message_key, "settings.pdf.install.frozen.fail");
  EXPECT_FALSE(uninstall_pdf_library().ok);
}

}  // namespace
}  // namespace kivo::render

// Page settings read from the environment and kept within readable ranges.

#include "render/pdf/pdf_settings.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace kivo::render::pdf {
namespace {

// Checks read_pdf_settings, which reads page settings from environment variables inside an
// isolated profile and clamps each value. Each case sets one variable for the life of a ScopedEnv
// and checks a single field through a pointer to member. kMm converts millimetres to points: 72
// points per inch over 25.4 mm.
constexpr double kMm = 72.0 / 25.4;

TEST(PdfSettings, ValuesAreReadAndKeptInRange) {
  test::IsolatedProfile profile;
  const struct {
    const char* key;
    const char* value;
    // A pointer to a double member of PdfSettings, so one loop can check whichever field a case
    // names.
    double PdfSettings::*field;
    double want;
  } cases[] = {
      {"PDF_MARGIN_MM", "12.5", &PdfSettings::margin_mm, 12.5},
      {"PDF_MARGIN_MM", "0", &PdfSettings::margin_mm, 5},
      {"PDF_MARGIN_MM", "500", &PdfSettings::margin_mm, 210 * 0.3},
      {"PDF_MARGIN_MM", "wide", &PdfSettings::margin_mm, 20},
      {"PDF_MARGIN_MM", "nan", &PdfSettings::margin_mm, 20},
      {"PDF_BODY_FONT_SIZE", "12", &PdfSettings::body_size, 12},
      {"PDF_BODY_FONT_SIZE", "10.9", &PdfSettings::body_size, 10},
      {"PDF_BODY_FONT_SIZE", "0", &PdfSettings::body_size, 5},
      {"PDF_BODY_FONT_SIZE", "400", &PdfSettings::body_size, 36},
      {"PDF_TITLE_FONT_SIZE", "-3", &PdfSettings::title_size, 5},
      {"PDF_HEADER_FONT_SIZE", "1e300", &PdfSettings::header_size, 48},
      {"PDF_HEADER_FONT_SIZE", " 9 ", &PdfSettings::header_size, 9},
      {"PDF_LINE_SPACING_MM", "inf", &PdfSettings::line_spacing_mm, 5},
      {"PDF_LINE_SPACING_MM", "-1", &PdfSettings::line_spacing_mm, 0},
  };
  // Traced cases. A margin of 0 rises to 5, and 500 stops at 210 × 0.3 = 63. Unparsable text or
  // nan keeps the default of 20. A body size of 10.9 becomes 10, cut down rather than rounded.
  // Infinite line spacing is held at 5 and negative spacing at 0. Spaces around a number are
  // ignored.
  for (const auto& c : cases) {
    test::ScopedEnv env(c.key, c.value);
    EXPECT_DOUBLE_EQ(read_pdf_settings().*c.field, c.want) << c.key << "=" << c.value;
  }
}

TEST(PdfSettings, PageSizeAndOrientation) {
  test::IsolatedProfile profile;
  const struct {
    const char* size;
    const char* landscape;
    double w, h;
  } cases[] = {{"A4", "0", 210 * kMm, 297 * kMm},
               {"letter", "no", 612, 792},
               {"Letter", "on", 792, 612},
               {"A3", "1", 297 * kMm, 210 * kMm}};
  // Size names match regardless of case. The landscape flag reads 1 or "on" as true and 0 or "no"
  // as false, and swaps width and height. Letter is 612 × 792 points, and A3 in landscape is 297 ×
  // 210 mm.
  for (const auto& c : cases) {
    test::ScopedEnv env;
    env.set("PDF_PAGE_SIZE", c.size);
    env.set("PDF_LANDSCAPE", c.landscape);
    const PdfSettings s = read_pdf_settings();
    EXPECT_NEAR(s.page_width, c.w, 1e-9) << c.size << c.landscape;
    EXPECT_NEAR(s.page_height, c.h, 1e-9) << c.size << c.landscape;
  }
}

}  // namespace
}  // namespace kivo::render::pdf

/*
 * Builds the PDF page settings from SettingsLookup: the page size by name (Letter, else A4) in
 * points, swapped for landscape, then each number parsed strictly and clamped. Page size and
 * orientation are settled first because the margin limit depends on the shorter side.
 */
#include "render/pdf/pdf_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/text_util.h"
#include "render/doc_common.h"

namespace kivo::render::pdf {

namespace {

// Points per millimetre: 72 points per inch over 25.4 mm per inch.
constexpr double kMm = 72.0 / 25.4;

double number(SettingsLookup& s, const char* key, double fallback, bool integer) {
  const std::string text = s.text(key, "");
  if (text.empty()) return fallback;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must be a finite number: "12pt", "abc" or "inf" give the fallback.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return fallback;
  return integer ? std::trunc(v) : v;
}

}  // namespace

PdfSettings read_pdf_settings() {
  SettingsLookup s;
  PdfSettings p;
  if (to_lower_ascii(s.text("PDF_PAGE_SIZE", "A4")) == "letter") {
    p.page_width = 612;
    p.page_height = 792;
  } else {
    p.page_width = 210 * kMm;
    p.page_height = 297 * kMm;
  }
  if (s.flag("PDF_LANDSCAPE", false)) std::swap(p.page_width, p.page_height);

  // A4 gives 210 mm here, so margins stop at 63 mm; Letter gives 215.9 mm.
  const double shorter_mm = std::min(p.page_width, p.page_height) / kMm;
  p.margin_mm = std::clamp(number(s, "PDF_MARGIN_MM", 20.0, false), 5.0, shorter_mm * 0.3);
  p.body_size = std::clamp(number(s, "PDF_BODY_FONT_SIZE", 10, true), 5.0, 36.0);
  p.title_size = std::clamp(number(s, "PDF_TITLE_FONT_SIZE", 14, true), 5.0, 48.0);
  p.header_size = std::clamp(number(s, "PDF_HEADER_FONT_SIZE", 11, true), 5.0, 48.0);
  p.line_spacing_mm = std::clamp(number(s, "PDF_LINE_SPACING_MM", 5.0, false), 0.0, 30.0);
  p.ttf_path = s.text("PDF_TTF_PATH", "");
  return p;
}

}  // namespace kivo::render::pdf

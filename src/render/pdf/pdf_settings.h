// The page settings of a PDF document, read like every renderer setting (environment, then the
// settings file, then the default) and kept within ranges that still give a readable page.
#pragma once

#include <string>

namespace kivo::render::pdf {

struct PdfSettings {
  double page_width = 595.2756;  // points
  double page_height = 841.8898;
  double margin_mm = 20.0;
  double body_size = 10;
  double title_size = 14;
  double header_size = 11;
  double line_spacing_mm = 5.0;
  std::string ttf_path;
};

// Limits: margins of 5 mm up to 30 % of the shorter page side; body text 5-36 pt, headers and
// titles 5-48 pt; line spacing 0-30 mm. Values outside are brought to the nearest limit;
// missing, unreadable or non-finite values give the default.
PdfSettings read_pdf_settings();

}  // namespace kivo::render::pdf

// Formulas typeset for the PDF pages from their cleaned MathML: a small layout of the presentation
// elements a typesetter writes (rows, scripts, fractions, roots, stacked limits, tables, spaces),
// drawn with the document's own faces, so the characters stay text in the PDF.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/pdf/canvas.h"
#include "render/pdf/text_layout.h"

namespace kivo::render::pdf {

struct Formula {
  struct Run {  // characters of one face and size, pen at (x, y) from the formula's origin
    Font* font = nullptr;
    double size = 0;
    double x = 0, y = 0;
    bool slanted = false;  // single-letter identifiers, drawn oblique
    std::vector<LaidChar> chars;
  };
  struct Rule {  // a filled bar (fraction line, root bar), lower-left corner from the origin
    double x = 0, y = 0, w = 0, h = 0;
  };
  struct Stroke {  // the check of a root sign
    double x0, y0, x1, y1, width;
  };
  double width = 0, ascent = 0, descent = 0;  // around the baseline through the origin
  std::vector<Run> runs;
  std::vector<Rule> rules;
  std::vector<Stroke> strokes;
};

// The MathML (as sanitized_mathml writes it) laid out at `size`; nullopt when it holds nothing to
// draw or is not well-formed.
std::optional<Formula> typeset_formula(std::string_view mathml, double size, bool display,
                                       GlyphSource& glyphs);

// Draws the formula with its origin (left end of the baseline) at (x, baseline), page points.
void draw_formula(Canvas& canvas, const Formula& f, double x, double baseline, Colour colour);

}  // namespace kivo::render::pdf

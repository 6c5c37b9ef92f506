// Formulas the page gave MathML for: laid out before the text is cut into lines, then named in it
// by number and drawn inline or on a line of their own.

#include <algorithm>
#include <optional>

#include "render/markers.h"
#include "render/mathml.h"
#include "render/pdf/document.h"

namespace kivo::render::pdf {

// Formulas the page gave MathML for, laid out now. A display formula's marker becomes a line
// of its own naming the laid-out formula, an inline one a formula run of its line. Formulas that
// cannot be laid out keep their marker (and so their TeX box).
std::string Document::typeset_formulas(const std::string& lifted,
                                       const std::vector<MathSpan>& spans,
                                       const std::vector<MathFormula>& formulas) {
  std::string out;
  std::size_t pos = 0;
  while (auto mk = find_marker(lifted, pos, static_cast<unsigned>(MarkerKind::Math))) {
    out.append(lifted, pos, mk->begin - pos);
    pos = mk->end;
    std::optional<Formula> laid;
    const MathSpan* span = mk->index && *mk->index < spans.size() ? &spans[*mk->index] : nullptr;
    if (span != nullptr) {
      if (const MathFormula* f = formula_with_mathml(formulas, span->tex)) {
        if (auto clean = sanitized_mathml(f->mathml, span->tex, span->display)) {
          laid = typeset_formula(*clean, body_, span->display, glyphs_);
          // Wider than the column: once more at the size that fits.
          if (laid && laid->width > full_)
            laid =
                typeset_formula(*clean, body_ * full_ / laid->width * 0.98, span->display, glyphs_);
        }
      }
    }
    if (!laid) {
      out.append(lifted, mk->begin, mk->end - mk->begin);
      continue;
    }
    formulas_.push_back(std::move(*laid));
    const std::string number = std::to_string(formulas_.size() - 1);
    if (span->display) {
      out += "\n\n";
      out += kFormulaLine;
      out += number;
      out += "\n\n";
    } else {
      out += kMathOpen;
      out += kFormulaRef;
      out += number;
      out += kFormulaRefEnd;
      out += span->source;
      out += kMathClose;
    }
  }
  out.append(lifted, pos, std::string::npos);
  return out;
}

const Formula* Document::formula_numbered(std::string_view digits) const {
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return nullptr;
  const std::size_t i = std::stoul(std::string(digits));
  return i < formulas_.size() ? &formulas_[i] : nullptr;
}

// The runs of a line of assistant text, inline formulas given their widths.
std::vector<InlineRun> Document::assistant_runs(const std::string& text) const {
  std::vector<InlineRun> runs = inline_tokens(text);
  for (auto& r : runs) {
    if (r.kind != RunKind::Formula) continue;
    if (const Formula* f = formula_numbered(r.href)) {
      r.width = f->width;
    } else {  // not ours: shown as its TeX
      r.kind = RunKind::Code;
      r.href.clear();
    }
  }
  return runs;
}

// How far the inline formulas of a line reach above and below a plain line of text.
std::pair<double, double> Document::formula_overhang(const LaidLine& line) const {
  double above = 0, below = 0;
  for (const auto& c : line.chars) {
    if (c.kind != RunKind::Formula || c.ref == nullptr) continue;
    if (const Formula* f = formula_numbered(*c.ref)) {
      above = std::max(above, f->ascent - 0.85 * body_);
      below = std::max(below, f->descent - 0.3 * body_);
    }
  }
  return {above, below};
}

// The laid-out formula a line names, or nullptr.
const Formula* Document::formula_line(const std::string& trimmed) const {
  if (!trimmed.starts_with(kFormulaLine)) return nullptr;
  return formula_numbered(std::string_view(trimmed).substr(kFormulaLine.size()));
}

void Document::draw_display_formula(const Formula& f) {
  const double pad = 0.3 * lh_;
  const double cap = 0.75 * body_;  // the cursor is a baseline; a line's top is above it
  y_ -= gap_ * 0.3;
  ensure(f.ascent + f.descent + 2 * pad);
  const double baseline = y_ + cap - pad - f.ascent;
  draw_formula(canvas_, f, left_ + std::max(0.0, (full_ - f.width) / 2), baseline, kLabel);
  y_ = baseline - f.descent - pad - (lh_ - cap);
  y_ -= gap_ * 0.3;
}

}  // namespace kivo::render::pdf

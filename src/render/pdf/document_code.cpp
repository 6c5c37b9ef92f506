// Code blocks: coloured lines in a box that continues over pages.

#include <algorithm>
#include <cmath>

#include "core/text_util.h"
#include "render/highlight.h"
#include "render/pdf/document.h"

namespace kivo::render::pdf {

void Document::draw_code_block(const std::vector<std::string>& raw_lines, const std::string& lang) {
  const double pad = 3 * mm_;
  const double text_w = full_ - 2 * pad;
  std::vector<std::string> lines;
  lines.reserve(raw_lines.size());
  for (const auto& l : raw_lines) lines.push_back(replace_all(l, "\t", "    "));
  // Blank lines at the end of a block would only leave an empty row in the box.
  while (lines.size() > 1 && trim(lines.back()).empty()) lines.pop_back();
  const std::string body = join(lines, "\n");

  std::vector<ColouredLine> coloured;
  auto colours = colour_code(body, lang, code_style_, code_text_);
  if (colours && colours->size() <= lines.size()) {
    // Trailing empty lines are not carried by the highlighter.
    while (colours->size() < lines.size() && trim(lines[colours->size()]).empty())
      colours->emplace_back();
  }
  if (colours && colours->size() == lines.size()) {
    coloured = std::move(*colours);
  } else {
    for (const auto& l : lines) {
      ColouredLine cl;
      if (!l.empty()) cl.push_back({l, code_text_});
      coloured.push_back(std::move(cl));
    }
  }
  const std::vector<ColouredLine> wrapped = wrap_coloured(coloured, text_w, body_, glyphs_);

  const std::string shown = trim(lang).empty() ? std::string() : language_display_name(trim(lang));
  const double label_size = std::max(1.0, body_ - 1.5);
  const double header = shown.empty() ? 0 : lh_ * 0.95;
  ensure(std::min(header + lh_ + 2 * pad, content_height()));

  std::size_t next = 0;
  bool first = true;
  while (true) {
    const double head = first ? header : 0;
    const double usable = y_ - bottom_ - pad - head;
    const std::size_t rows = static_cast<std::size_t>(std::max(1.0, std::floor(usable / lh_)));
    const std::size_t take = std::min(rows, wrapped.size() - next);
    const double h = head + lh_ * static_cast<double>(std::max<std::size_t>(take, 1)) + 2 * pad;
    const double box_top = y_;
    canvas_.fill_round_rect(left_, box_top - h, full_, h, 6, code_bg_);
    if (code_border_)
      canvas_.stroke_round_rect(left_, box_top - h, full_, h, 6, 0.5, *code_border_);
    if (first && !shown.empty()) {
      draw_line_on(canvas_, layout_plain(shown, label_size, glyphs_, FontRole::Mono), left_ + pad,
                   box_top - pad - label_size * 0.8, label_size, kCodeLabel);
    }
    double baseline = box_top - pad - head - lh_ * 0.65;
    for (std::size_t k = 0; k < take; ++k) {
      draw_coloured(wrapped[next + k], left_ + pad, baseline, body_);
      baseline -= lh_;
    }
    next += take;
    y_ = box_top - h;
    first = false;
    if (next >= wrapped.size()) break;
    new_page();
  }
  y_ -= gap_ * 3;
}

}  // namespace kivo::render::pdf

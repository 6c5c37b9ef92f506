// Assistant text: paragraphs, headings, lists, rules, quotations and the reasoning block.

#include <algorithm>
#include <optional>

#include "core/localization.h"
#include "core/text_util.h"
#include "render/markers.h"
#include "render/pdf/document.h"
#include "render/text_support.h"

namespace kivo::render::pdf {

namespace {

// A line of only backticks, at least as many as opened the block.
bool closes_fence(const std::string& trimmed, std::size_t open_len) {
  // A block opened with four backticks can therefore contain lines of three.
  return trimmed.size() >= open_len && trimmed.find_first_not_of('`') == std::string::npos;
}

// Three or more copies of one of -, * or _ and nothing else: "***" matches, "- - -" does not.
bool is_rule(const std::string& t) {
  if (t.size() < 3) return false;
  const char c = t[0];
  if (c != '-' && c != '*' && c != '_') return false;
  return t.find_first_not_of(c) == std::string::npos;
}

}  // namespace

// Inside a fence, lines are kept raw for the code block. Outside, consecutive quote lines are
// gathered until any other line arrives. Every other line is tried in turn as a code title,
// formula, rule, heading, bullet, numbered item and finally a paragraph.
void Document::draw_assistant_text(const std::string& text) {
  bool in_code = false;
  std::size_t fence_len = 0;
  std::string lang;
  std::vector<std::string> code;
  std::vector<std::string> quote;
  bool have_quote = false;
  std::optional<CodeTitle> title;  // an artifact's, for the code block that follows it
  auto flush_quote = [&] {
    if (have_quote) draw_quotation(quote);
    quote.clear();
    have_quote = false;
  };
  for (const std::string& raw : split(text, '\n')) {
    const std::string line = raw;
    const std::string trimmed = trim(line);
    // Inside a block, a backtick line closes it only when closes_fence accepts it; otherwise it
    // falls through and is kept as code.
    if (trimmed.starts_with("```") && (!in_code || closes_fence(trimmed, fence_len))) {
      flush_quote();
      if (in_code) {
        draw_code_block(code, lang, title ? &*title : nullptr);
        code.clear();
        title.reset();
        in_code = false;
      } else {
        in_code = true;
        // For "```python" the length is 3 and the language is "python". A line of only backticks
        // gives npos, so its whole length counts and the language is empty.
        fence_len = trimmed.find_first_not_of('`');
        if (fence_len == std::string::npos) fence_len = trimmed.size();
        lang = trim(std::string_view(trimmed).substr(fence_len));
      }
      continue;
    }
    if (in_code) {
      // The untrimmed line is kept, so indentation inside code survives.
      code.push_back(line);
      continue;
    }
    if (trimmed.starts_with("> ") || trimmed == ">") {
      // "> text" keeps "text" and a bare ">" adds an empty line; ">text" without the space is not
      // a quote.
      quote.push_back(trimmed.size() > 2 ? trimmed.substr(2) : std::string());
      have_quote = true;
      continue;
    }
    flush_quote();
    if (trimmed.empty()) continue;
    // The title waits for the next code block to close and is cleared there; with no separator the
    // second field is empty.
    if (trimmed.starts_with(kCodeTitleOpen)) {
      const std::string_view rest = std::string_view(trimmed).substr(kCodeTitleOpen.size());
      const std::size_t sep = rest.find(kCodeTitleSep);
      title = CodeTitle{std::string(rest.substr(0, sep)),
                        sep == std::string_view::npos
                            ? std::string()
                            : std::string(rest.substr(sep + kCodeTitleSep.size()))};
      continue;
    }
    if (const Formula* f = formula_line(trimmed)) {
      draw_display_formula(*f);
      continue;
    }
    if (is_rule(trimmed)) {
      y_ -= gap_ * 0.3;
      ensure(lh_ * 2.2);
      canvas_.line(left_, y_, right_, y_, 0.6, kRule);
      y_ -= lh_ * 1.8;
      continue;
    }
    std::size_t hashes = 0;
    while (hashes < trimmed.size() && trimmed[hashes] == '#') ++hashes;
    // "### Notes" is a level-3 heading at header_ size, while "#tag" and a lone "#" stay
    // paragraphs.
    if (hashes >= 1 && hashes <= 6 && hashes < trimmed.size() &&
        (trimmed[hashes] == ' ' || trimmed[hashes] == '\t')) {
      draw_heading(trim(std::string_view(trimmed).substr(hashes)), hashes <= 2 ? title_ : header_);
      continue;
    }
    if (trimmed.size() > 1 && (trimmed[0] == '-' || trimmed[0] == '*' || trimmed[0] == '+') &&
        (trimmed[1] == ' ' || trimmed[1] == '\t')) {
      draw_list_item("\u2022", trim(std::string_view(trimmed).substr(2)));
      continue;
    }
    std::size_t digits = 0;
    while (digits < trimmed.size() && std::isdigit(static_cast<unsigned char>(trimmed[digits])))
      ++digits;
    // For "12. Item", digits is 2, the marker is "12." and the text starts at index 4; the size
    // check keeps the read at index 3 in range.
    if (digits > 0 && digits + 1 < trimmed.size() && trimmed[digits] == '.' &&
        (trimmed[digits + 1] == ' ' || trimmed[digits + 1] == '\t')) {
      draw_list_item(trimmed.substr(0, digits + 1),
                     trim(std::string_view(trimmed).substr(digits + 2)));
      continue;
    }
    draw_paragraph(trimmed);
  }
  flush_quote();
  // An unclosed fence still draws what it collected, with any pending title.
  if (in_code && !code.empty()) draw_code_block(code, lang, title ? &*title : nullptr);
}

// Each line asks ensure for, and advances by, its formula overhang above and below as well as the
// line height; the baseline drops by the overhang above before drawing.
void Document::draw_paragraph(const std::string& text) {
  const auto runs = assistant_runs(text);
  for (const auto& line : layout_runs(runs, full_, body_, glyphs_)) {
    const auto [above, below] = formula_overhang(line);
    ensure(lh_ + above + below);
    y_ -= above;
    draw_line(line, left_, y_, body_, kLabel);
    y_ -= lh_ + below;
  }
  y_ -= gap_;
}

// The marker sits on the first line's baseline at 3 mm, and wrapped lines keep the 7 mm indent. No
// gap follows, so consecutive items sit tight.
void Document::draw_list_item(const std::string& marker, const std::string& text) {
  const auto runs = assistant_runs(text);
  const double indent = 7 * mm_;
  bool first = true;
  for (const auto& line : layout_runs(runs, full_ - indent, body_, glyphs_)) {
    const auto [above, below] = formula_overhang(line);
    ensure(lh_ + above + below);
    y_ -= above;
    if (first) {
      draw_line(layout_plain(marker, body_, glyphs_), left_ + 3 * mm_, y_, body_, kLabel);
      first = false;
    }
    draw_line(line, left_ + indent, y_, body_, kLabel);
    y_ -= lh_ + below;
  }
}

void Document::draw_heading(const std::string& text, double size) {
  // At 16 pt the line height is 22.4, unless lh_ is larger.
  const double line_h = std::max(lh_, size * 1.4);
  y_ -= gap_ * 0.8;
  const std::vector<InlineRun> runs{
      {strip_inline_marks(substitute_glyphs(text)), RunKind::Bold, {}}};
  for (const auto& line : layout_runs(runs, full_, size, glyphs_)) {
    ensure(line_h);
    draw_line(line, left_, y_, size, kHeading);
    y_ -= line_h;
  }
  y_ -= gap_ * 0.5;
}

// The model's reasoning before the answer: a small label and a quieter quotation.
void Document::draw_reasoning(const std::string& reasoning) {
  ensure(lh_ * 2);
  draw_line(layout_plain(t("doc.reasoning", "Reasoning", lang_), body_, glyphs_, FontRole::Bold),
            left_, y_, body_, kMuted);
  y_ -= lh_;
  std::vector<std::string> lines;
  for (const auto& line : split(normalize_newlines(reasoning), '\n')) lines.push_back(trim(line));
  draw_quotation(lines, kMuted);
}

// The bar is drawn per page. bar_top is set by the first line on a page, and that segment is drawn
// to just under the last line when the page breaks or the quotation ends.
void Document::draw_quotation(const std::vector<std::string>& lines, Colour colour) {
  const double indent = 5 * mm_;
  const double bar_x = left_ + 1.5 * mm_;
  std::optional<double> bar_top;
  auto draw_bar = [&](double to) {
    if (bar_top && *bar_top > to) canvas_.line(bar_x, *bar_top, bar_x, to, 1.2, kQuoteBar);
    bar_top.reset();
  };
  for (const auto& text : lines) {
    if (trim(text).empty()) continue;
    const auto runs = assistant_runs(text);
    for (const auto& line : layout_runs(runs, full_ - indent, body_, glyphs_)) {
      // There is no break at the top of a page, where a new page would give no more room.
      if (y_ - lh_ < bottom_ && !at_page_top()) {
        draw_bar(y_ + lh_ * 0.8);
        new_page();
      }
      if (!bar_top) bar_top = y_ + lh_ * 0.55;
      draw_line(line, left_ + indent, y_, body_, colour);
      y_ -= lh_;
    }
  }
  // The last segment stops at the margin at most. With no lines drawn there is no segment, but the
  // gap is still taken.
  draw_bar(std::max(y_ + lh_ * 0.8, bottom_));
  y_ -= gap_;
}

}  // namespace kivo::render::pdf

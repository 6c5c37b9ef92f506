// Code blocks and attached files: lines in a box that continues over pages.

#include <algorithm>
#include <cmath>

#include "core/text_util.h"
#include "render/doc_common.h"
#include "render/highlight.h"
#include "render/pdf/document.h"
#include "render/text_support.h"

namespace kivo::render::pdf {

namespace {

// Colours of attached-file boxes, a pale fill and a grey text, kept apart from code boxes, which
// take code_bg_ and code_text_.
inline constexpr Colour kAttachedBackground{0.965, 0.969, 0.976};
inline constexpr Colour kAttachedText{0.3, 0.32, 0.35};

// Tabs as four spaces; blank lines at the end would only leave empty rows in the box.
std::vector<std::string> box_lines(const std::vector<std::string>& raw_lines) {
  std::vector<std::string> lines;
  lines.reserve(raw_lines.size());
  // The loop below always keeps one line, so an all-blank input still gives a one-row box: {"a",
  // "", " "} becomes {"a"}, and {"", ""} becomes {""}.
  for (const auto& l : raw_lines) lines.push_back(replace_all(l, "\t", "    "));
  while (lines.size() > 1 && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

// Each line one segment of one colour (an empty line has none).
std::vector<ColouredLine> plain_coloured(const std::vector<std::string>& lines, Colour colour) {
  std::vector<ColouredLine> coloured;
  coloured.reserve(lines.size());
  for (const auto& l : lines) {
    ColouredLine cl;
    // An empty line gets no segment but still takes its own row in the box.
    if (!l.empty()) cl.push_back({l, colour});
    coloured.push_back(std::move(cl));
  }
  return coloured;
}

}  // namespace

// The label header (0.95 of a line when there is a label), one body row and 3 mm of padding above
// and below. It is capped at the content height, so ensure can be met on a fresh page. With lh_ =
// 14, mm_ = 2.835 and a label: 13.3 + 14 + 17.0 ≈ 44.3.
double Document::box_start_height(const BoxStyle& style) const {
  const double header = style.label.empty() ? 0 : lh_ * 0.95;
  return std::min(header + lh_ + 2 * 3 * mm_, content_height());
}

void Document::draw_box(const std::vector<ColouredLine>& raw, const BoxStyle& style) {
  const double pad = 3 * mm_;
  const std::vector<ColouredLine> wrapped = wrap_coloured(raw, full_ - 2 * pad, body_, glyphs_);
  const double label_size = std::max(1.0, body_ - 1.5);
  const double header = style.label.empty() ? 0 : lh_ * 0.95;
  // The label and at least one row start on the same page.
  ensure(box_start_height(style));

  std::size_t next = 0;
  bool first = true;
  while (true) {
    const double head = first ? header : 0;
    const double usable = y_ - bottom_ - pad - head;
    // At least one row per piece, so each pass makes progress even when less than a row of space
    // is left. With usable = 100 and lh_ = 14, rows = 7, and 20 wrapped lines fill pieces of 7, 7
    // and 6 rows.
    const std::size_t rows = static_cast<std::size_t>(std::max(1.0, std::floor(usable / lh_)));
    const std::size_t take = std::min(rows, wrapped.size() - next);
    // With no wrapped lines, take is 0 and the box is still one empty row high.
    const double h = head + lh_ * static_cast<double>(std::max<std::size_t>(take, 1)) + 2 * pad;
    const double box_top = y_;
    canvas_.fill_round_rect(left_, box_top - h, full_, h, 6, style.background);
    if (style.border)
      canvas_.stroke_round_rect(left_, box_top - h, full_, h, 6, 0.5, *style.border);
    // Only the first piece carries the label; later pieces start straight with rows.
    if (first && !style.label.empty()) {
      const LaidLine label = layout_plain(style.label, label_size, glyphs_, style.label_font);
      draw_line_on(canvas_, label, left_ + pad, box_top - pad - label_size * 0.8, label_size,
                   style.label_colour);
    }
    double baseline = box_top - pad - head - lh_ * 0.65;
    for (std::size_t k = 0; k < take; ++k) {
      draw_coloured(wrapped[next + k], left_ + pad, baseline, body_);
      baseline -= lh_;
    }
    next += take;
    // The cursor ends at the bottom of the piece, and a new page starts only while rows remain.
    y_ = box_top - h;
    first = false;
    if (next >= wrapped.size()) break;
    new_page();
  }
  y_ -= gap_ * 3;
}

void Document::draw_code_block(const std::vector<std::string>& raw_lines, const std::string& lang,
                               const CodeTitle* title) {
  const std::vector<std::string> lines = box_lines(raw_lines);
  const std::string body = join(lines, "\n");

  std::vector<ColouredLine> coloured;
  auto colours = colour_code(body, lang, code_style_, code_text_);
  // The highlighter may stop before trailing blank lines. Padding with empty lines happens only
  // where the missing lines are blank, so 5 lines with the last 2 blank and 3 coloured lines
  // become 5. Any other mismatch falls back to one plain colour.
  if (colours && colours->size() <= lines.size()) {
    // Trailing empty lines are not carried by the highlighter.
    while (colours->size() < lines.size() && trim(lines[colours->size()]).empty())
      colours->emplace_back();
  }
  if (colours && colours->size() == lines.size()) {
    coloured = std::move(*colours);
  } else {
    coloured = plain_coloured(lines, code_text_);
  }

  BoxStyle style;
  style.background = code_bg_;
  style.border = code_border_;
  if (!trim(lang).empty()) style.label = language_display_name(trim(lang));
  // The title is drawn first; it reserves room for itself plus the start of the box.
  if (title) draw_box_title(*title, style);
  draw_box(coloured, style);
}

// An artifact's title in bold above its box, the file name muted beside it; kept on the page
// where the box starts.
void Document::draw_box_title(const CodeTitle& title, const BoxStyle& box) {
  const double size = body_;
  const double file_size = std::max(1.0, body_ - 1.5);
  const double gap = 2 * mm_;
  LaidLine file;
  double file_w = 0;
  if (!title.file.empty()) {
    // The file name is cut to 40% of the column in the fixed-width face.
    file = layout_plain(cut_to_width(title.file, full_ * 0.4, file_size, glyphs_), file_size,
                        glyphs_, FontRole::Mono);
    file_w = file.width() + gap;
  }
  const std::vector<InlineRun> runs{{substitute_glyphs(title.title), RunKind::Bold, {}}};
  // The title wraps in the room the file name leaves, but never narrower than half the column.
  const auto lines = layout_runs(runs, std::max(full_ - file_w, full_ * 0.5), size, glyphs_);
  // The title lines and the box start must fit together, so a title never ends a page alone.
  ensure(lh_ * static_cast<double>(lines.size()) + box_start_height(box));
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) y_ -= lh_;
    draw_line(lines[k], left_, y_, size, kHeading);
    if (k == 0 && !title.file.empty())
      draw_line(file, left_ + lines[k].width() + gap, y_, file_size, kMuted);
  }
  // The box starts just below the title's last line.
  y_ -= lh_ * 0.6;
}

void Document::draw_attached_files(const std::vector<AttachedFile>& files) {
  for (const AttachedFile& f : files) {
    BoxStyle style;
    style.background = kAttachedBackground;
    style.border = kRule;
    style.label = attached_file_label(f, lang_);
    if (const std::string size = attached_file_size(f); !size.empty())
      style.label += " (" + size + ")";
    style.label_font = FontRole::Bold;
    style.label_colour = kMuted;
    // Attached text gets no highlighting; each line is one plain colour.
    std::vector<std::string> raw = split(normalize_newlines(f.text), '\n');
    draw_box(plain_coloured(box_lines(raw), kAttachedText), style);
  }
}

}  // namespace kivo::render::pdf

// One message after another: the role's heading and the blocks of its text.

#include <algorithm>
#include <cmath>

#include "core/localization.h"
#include "core/tex_math.h"
#include "core/text_util.h"
#include "render/markers.h"
#include "render/pdf/document.h"
#include "render/text_support.h"

namespace kivo::render::pdf {

void Document::draw_message(const ChatMessage& m, const ChatMessage* previous) {
  // Each role has its own layout: user, system and participant return early, and every other role
  // takes the assistant path below.
  if (m.role == "user") {
    MarkerExpansion how;
    how.code = CodeForm::Fenced;
    how.title = TitleForm::Text;
    how.caption_text = true;
    // The user's attached files follow the text.
    draw_user_content(expand_markers(m.text, m.code_blocks, m.image_blocks, how), m);
    draw_attached_files(m.attached_files);
    return;
  }
  if (m.role == "system") {
    MarkerExpansion how;
    how.code = CodeForm::Body;
    how.image = ImageForm::Mark;
    how.caption_text = true;
    const std::string text = expand_markers(m.text, m.code_blocks, m.image_blocks, how);
    // Each non-blank system line becomes its own centred, muted block.
    for (const auto& line : split(normalize_newlines(text), '\n')) {
      const std::string trimmed = trim(line);
      if (!trimmed.empty()) draw_system_block(trimmed);
    }
    return;
  }
  if (m.role == "participant") {
    draw_participant(m, previous);
    return;
  }
  MarkerExpansion how;
  how.code = CodeForm::Fenced;
  how.title = TitleForm::Token;
  how.image = ImageForm::Embed;
  how.caption_text = true;
  // Formulas escape the emphasis and link rules: inline ones as one code run, display ones as
  // LaTeX code boxes.
  how.math = MathForm::Boxed;
  // TeX math is lifted into spans first. Formulas with MathML are typeset and named by number
  // before markers expand, so only the rest are boxed as TeX.
  std::string lifted = m.text;
  std::vector<MathSpan> spans;
  lift_tex_math(lifted, spans);
  if (!m.math.empty()) lifted = typeset_formulas(lifted, spans, m.math);
  const std::string text =
      normalize_newlines(expand_markers(lifted, m.code_blocks, m.image_blocks, how, spans));
  // The assistant gets assistant_label_ and tool the localized role name. Any other role is shown
  // as "Message".
  const std::string label = m.role == "assistant" ? assistant_label_
                            : m.role == "tool"    ? t("role.tool", "Tool", lang_)
                                                  : std::string("Message");
  draw_assistant_head(label);
  // Reasoning appears only when kept and not blank.
  if (keep_reasoning_ && !trim(m.reasoning).empty()) draw_reasoning(m.reasoning);
  for (const Block& b : split_blocks(text, m)) draw_block(b, m);
  draw_attached_files(m.attached_files);
  y_ -= gap_;
}

void Document::draw_assistant_head(const std::string& label) {
  ensure(lh_ * 1.4);
  const double cx = left_ + 2.5 * mm_;
  const double cyy = y_ - 2 * mm_;
  bool drawn = false;
  // A logo is scaled into a square of logo_mm_ millimetres centred on (cx, cyy). Without one, a
  // rounded square turned 45° is drawn in glyph_colour_.
  if (logo_) {
    const double box = logo_mm_ * mm_;
    const double s = std::min(box / logo_->width, box / logo_->height);
    const double w = logo_->width * s;
    const double h = logo_->height * s;
    canvas_.picture(logo_->surface, logo_->width, logo_->height, cx - w / 2, cyy - h / 2, w, h);
    drawn = true;
  }
  if (!drawn) {
    cairo_t* cr = canvas_.cr();
    cairo_save(cr);
    cairo_translate(cr, cx, canvas_.cy(cyy));
    cairo_rotate(cr, M_PI / 4);
    const double side = 4 * mm_;
    const double r = 1;
    cairo_new_sub_path(cr);
    // Four corner arcs of radius 1 trace the rounded square around the origin before rotation.
    cairo_arc(cr, side / 2 - r, -side / 2 + r, r, -M_PI / 2, 0);
    cairo_arc(cr, side / 2 - r, side / 2 - r, r, 0, M_PI / 2);
    cairo_arc(cr, -side / 2 + r, side / 2 - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, -side / 2 + r, -side / 2 + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, glyph_colour_.r, glyph_colour_.g, glyph_colour_.b);
    cairo_fill(cr);
    cairo_restore(cr);
    canvas_.mark_drawn();
  }
  draw_line(layout_plain(label, header_, glyphs_), left_ + 7 * mm_, y_ - 3.4 * mm_, header_,
            kLabel);
  // The label sits 3.4 mm below the cursor; the head takes 1.8 lines plus a gap.
  y_ -= lh_ * 1.8 + gap_;
}

void Document::draw_system_block(const std::string& line) {
  // System text is one point smaller than the body, never below 1.
  const double size = std::max(1.0, body_ - 1);
  for (const auto& piece : wrap_plain(line, full_, size, glyphs_)) {
    ensure(lh_);
    const LaidLine laid = layout_plain(piece, size, glyphs_);
    draw_line(laid, centred_x(laid.width()), y_, size, kMuted);
    y_ -= lh_ * 0.9;
  }
  y_ -= gap_;
}

void Document::draw_block(const Block& b, const ChatMessage& m) {
  switch (b.kind) {
    case Block::Kind::Table:
      draw_table(b.table);
      break;
    case Block::Kind::Image: {
      bool large = false;
      // A picture is drawn large when a chart-rendered image block has the same source as the
      // block's first image.
      for (const auto& e : m.image_blocks) {
        if (e.render_as == "chart" && image_source(e) == b.images.front().address) large = true;
      }
      draw_image(b.images.front(), large, false);
      break;
    }
    case Block::Kind::ImageRow:
      draw_tiles(b.images, /*row=*/true);
      break;
    case Block::Kind::Gallery:
      draw_tiles(b.images, /*row=*/false);
      break;
    case Block::Kind::Products:
      draw_products(b.data);
      break;
    case Block::Kind::Chart:
      draw_chart(b.data);
      break;
    case Block::Kind::Text:
      draw_assistant_text(b.text);
      break;
  }
}

}  // namespace kivo::render::pdf

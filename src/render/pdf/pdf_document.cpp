// The page layout: one downward-moving cursor, page breaks of our own and one drawing routine
// per block kind. Units are points; the cursor `y` grows upwards like PDF page coordinates.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <unordered_map>

#include "core/localization.h"
#include "core/tex_math.h"
#include "core/text_util.h"
#include "render/doc_common.h"
#include "render/highlight.h"
#include "render/html_styles.h"
#include "render/markers.h"
#include "render/mathml.h"
#include "render/pdf/blocks.h"
#include "render/pdf/canvas.h"
#include "render/pdf/code_colour.h"
#include "render/pdf/fonts.h"
#include "render/pdf/formula.h"
#include "render/pdf/images.h"
#include "render/pdf/pdf_renderer.h"
#include "render/pdf/pdf_settings.h"
#include "render/pdf/pdf_support.h"
#include "render/pdf/text_layout.h"
#include "render/pipe_table.h"
#include "render/text_support.h"

namespace kivo::render {

namespace pdf {

namespace {

constexpr double kMm = 72.0 / 25.4;

constexpr Colour kLabel{0.13, 0.14, 0.16};
constexpr Colour kMuted{0.5, 0.53, 0.57};
constexpr Colour kFooter{0.55, 0.58, 0.62};
constexpr Colour kBlack{0, 0, 0};
constexpr Colour kLink{0.1, 0.45, 0.91};
constexpr Colour kCodeRun{0.2, 0.22, 0.3};
constexpr Colour kPill{0.93, 0.94, 0.96};
constexpr Colour kHeading{0.1, 0.11, 0.13};
constexpr Colour kRule{0xd9 / 255.0, 0xd9 / 255.0, 0xd9 / 255.0};
constexpr Colour kQuoteBar{0.78, 0.8, 0.83};
constexpr Colour kCodeLabel{0.55, 0.57, 0.61};
constexpr Colour kGrid{0xcc / 255.0, 0xcc / 255.0, 0xcc / 255.0};
constexpr Colour kHeaderRow{0xf2 / 255.0, 0xf2 / 255.0, 0xf2 / 255.0};
constexpr Colour kTileGrey{240 / 255.0, 240 / 255.0, 240 / 255.0};
constexpr Colour kDetail{0.37, 0.38, 0.39};
constexpr Colour kComment{0.24, 0.25, 0.26};
constexpr Colour kChartText{0x5f / 255.0, 0x63 / 255.0, 0x68 / 255.0};
constexpr Colour kParticipantBubble{0.95, 0.95, 0.96};
constexpr Colour kChartColours[] = {
    {0x6a / 255.0, 0xb0 / 255.0, 0xf3 / 255.0}, {0xf0 / 255.0, 0xa8 / 255.0, 0x68 / 255.0},
    {0x7b / 255.0, 0xc9 / 255.0, 0x7b / 255.0}, {0xd9 / 255.0, 0x8e / 255.0, 0xc6 / 255.0},
    {0x8d / 255.0, 0x8d / 255.0, 0xf0 / 255.0}, {0xe5 / 255.0, 0x73 / 255.0, 0x73 / 255.0}};

// A line of assistant text naming a laid-out display formula: U+E024 and its number.
constexpr std::string_view kFormulaLine = kFormulaRef;

Colour colour_of(const std::optional<Rgb>& rgb, Colour fallback) {
  if (!rgb) return fallback;
  auto clamp = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
  return {clamp(rgb->r), clamp(rgb->g), clamp(rgb->b)};
}

// Characters of one document: the role's face, else the body face, else a fallback face.
class DocumentGlyphs : public GlyphSource {
 public:
  explicit DocumentGlyphs(const FontChoice& fonts) : fonts_(fonts) {}

  Pick pick(char32_t cp, FontRole role) override {
    const std::uint64_t key = static_cast<std::uint64_t>(role) << 32 | cp;
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    Font* primary = role == FontRole::Bold   ? fonts_.bold
                    : role == FontRole::Mono ? fonts_.mono
                                             : fonts_.body;
    Pick p{primary, 0, 0};
    GlyphMetric m = primary->metric(cp);
    if (m.glyph == 0 && role != FontRole::Body) {
      if (const GlyphMetric b = fonts_.body->metric(cp); b.glyph != 0) {
        p.font = fonts_.body;
        m = b;
      }
    }
    if (m.glyph == 0) {
      // A character the chosen face lacks is drawn from a face that has it, never as a box.
      if (Font* f = fallback_font(cp)) {
        p.font = f;
        m = f->metric(cp);
      }
    }
    p.glyph = m.glyph;
    p.advance = m.advance;
    cache_.emplace(key, p);
    return p;
  }

 private:
  FontChoice fonts_;
  std::unordered_map<std::uint64_t, Pick> cache_;
};

class Document {
 public:
  Document(const DocumentInput& in, const PdfOptions& options)
      : in_(in),
        options_(options),
        settings_(read_pdf_settings()),
        glyphs_(choose_fonts(settings_.ttf_path)),
        canvas_(settings_.page_width, settings_.page_height),
        images_(options.fetch) {
    lang_ = get_lang();
    keep_reasoning_ = SettingsLookup().flag("KEEP_REASONING", false);
    mm_ = kMm;
    left_ = settings_.margin_mm * mm_;
    right_ = settings_.page_width - settings_.margin_mm * mm_;
    top_ = settings_.page_height - settings_.margin_mm * mm_;
    bottom_ = settings_.margin_mm * mm_;
    full_ = right_ - left_;
    body_ = settings_.body_size;
    header_ = settings_.header_size;
    title_ = settings_.title_size;
    lh_ = std::max(settings_.line_spacing_mm * mm_, body_ * 1.2 + 1.5);
    gap_ = lh_ * 0.4;
    bubble_maxw_ = full_ * 0.72;
    y_ = top_;
    user_bubble_ = colour_of(options.theme.user_bubble_rgb, {0.95, 0.96, 0.97});
    code_bg_ = colour_of(options.theme.code_bg_rgb, {0.05, 0.067, 0.09});
    code_text_ = colour_of(options.theme.code_text_rgb, {0.9, 0.93, 0.95});
    if (options.theme.code_border_rgb) code_border_ = colour_of(options.theme.code_border_rgb, {});
    code_style_ = options.theme.code_pyg_style.value_or("monokai");
    glyph_colour_ = colour_of(options.assistant_glyph_rgb, {0.3, 0.55, 0.96});
    assistant_label_ = options.assistant_label.empty() ? t("role.assistant", "Assistant", lang_)
                                                       : options.assistant_label;
    logo_mm_ = std::isfinite(options.assistant_logo_mm) && options.assistant_logo_mm > 0
                   ? std::min(options.assistant_logo_mm, 30.0)
                   : 5.5;
    load_logo();
  }

  std::string render() {
    draw_title();
    draw_header();
    const ChatMessage* previous = nullptr;
    for (const auto& m : in_.messages) {
      draw_message(m, previous);
      previous = &m;
    }
    return canvas_.finish(in_.title,
                          [this](Canvas& c, int page, int total) { draw_footer(c, page, total); });
  }

 private:
  // ---- page breaks ----------------------------------------------------------------------------

  bool at_page_top() const { return y_ >= top_ - 0.5; }
  double content_height() const { return top_ - bottom_; }

  void new_page() {
    canvas_.new_page();
    y_ = top_;
  }

  // A new page when the height does not fit below the cursor; never twice in a row, so an
  // object taller than a page is drawn overflowing instead of leaving blank pages.
  void ensure(double h) {
    if (y_ - h < bottom_ && !at_page_top()) new_page();
  }

  void draw_simple_line(const std::string& text, double size, Colour colour, double x_offset = 0) {
    if (y_ < bottom_ && !at_page_top()) new_page();
    draw_line(layout_plain(text, size, glyphs_), left_ + x_offset, y_, size, colour);
    y_ -= std::max(settings_.line_spacing_mm * mm_, size * 1.2 + 1.5);
  }

  // ---- text drawing ---------------------------------------------------------------------------

  void draw_emoji(const LaidChar& c, double x, double baseline, double size, Colour base) {
    const double box = size * kEmojiImage;
    const double bottom = baseline - 0.16 * box;
    cairo_surface_t* s = nullptr;
    int w = 0, h = 0;
    if (c.kind == RunKind::Image) {
      if (c.ref != nullptr) {
        if (PicturePtr pic = images_.picture(*c.ref)) {
          s = pic->surface;
          w = pic->width;
          h = pic->height;
        }
      }
      if (s == nullptr) {
        canvas_.fill_round_rect(x, bottom, box, box, 2, kTileGrey);
        return;
      }
    } else {
      s = images_.emoji(c.cp);
      if (s != nullptr) {
        w = cairo_image_surface_get_width(s);
        h = cairo_image_surface_get_height(s);
      }
    }
    if (s == nullptr || w <= 0 || h <= 0) {
      const Pick p = glyphs_.pick(c.cp, FontRole::Body);
      LaidChar ch = c;
      ch.font = p.font;
      ch.glyph = p.glyph;
      canvas_.glyphs(p.font, size, base, &ch, &ch + 1, x, baseline);
      return;
    }
    const double scale = std::min(box / w, box / h);
    const double dw = w * scale;
    const double dh = h * scale;
    canvas_.picture(s, w, h, x + (box - dw) / 2, bottom + (box - dh) / 2, dw, dh);
  }

  using Pick = GlyphSource::Pick;

  // A laid-out line: code pills first, then runs of one face and kind as text, emoji and inline
  // images as pictures, links coloured, underlined and clickable.
  void draw_line(const LaidLine& line, double x, double baseline, double size, Colour base,
                 bool pills = true) {
    const auto& chars = line.chars;
    if (chars.empty()) return;
    std::vector<double> xs(chars.size() + 1);
    xs[0] = x;
    for (std::size_t i = 0; i < chars.size(); ++i) xs[i + 1] = xs[i] + chars[i].width;

    for (std::size_t i = 0; i < chars.size() && pills;) {
      if (chars[i].kind != RunKind::Code) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < chars.size() && chars[j].kind == RunKind::Code) ++j;
      const double x0 = xs[i] - 0.7 * mm_;
      const double x1 = xs[j] + 0.7 * mm_;
      canvas_.fill_round_rect(x0, baseline - 1.2 * mm_, x1 - x0, lh_ * 0.74, 2, kPill);
      i = j;
    }

    for (std::size_t i = 0; i < chars.size();) {
      const LaidChar& c = chars[i];
      if (c.emoji) {
        draw_emoji(c, xs[i], baseline, size, base);
        ++i;
        continue;
      }
      if (c.kind == RunKind::Formula) {
        if (const Formula* f = c.ref ? formula_numbered(*c.ref) : nullptr)
          draw_formula(canvas_, *f, xs[i], baseline, base);
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < chars.size() && !chars[j].emoji && chars[j].font == c.font &&
             chars[j].kind == c.kind && chars[j].ref == c.ref)
        ++j;
      const Colour colour = c.kind == RunKind::Link   ? kLink
                            : c.kind == RunKind::Code ? kCodeRun
                                                      : base;
      canvas_.glyphs(c.font, size, colour, &chars[i], &chars[0] + j, xs[i], baseline);
      i = j;
    }

    // Links: one underline and one clickable area per run of the same address.
    for (std::size_t i = 0; i < chars.size();) {
      if (chars[i].kind != RunKind::Link || chars[i].ref == nullptr) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < chars.size() && chars[j].kind == RunKind::Link && chars[j].ref == chars[i].ref)
        ++j;
      canvas_.line(xs[i], baseline - 1.3, xs[j], baseline - 1.3, 0.5, kLink);
      canvas_.link(xs[i], baseline - 1.6, xs[j], baseline + size * 0.85, *chars[i].ref);
      i = j;
    }
  }

  // A coloured code line: ASCII in the fixed-width face, the rest in the body face, emoji as
  // images.
  void draw_coloured(const ColouredLine& line, double x, double baseline, double size) {
    for (const auto& seg : line) {
      LaidLine laid;
      for (char32_t cp : utf8_decode(seg.text)) {
        if (cp == U'\t') cp = U' ';
        if (cp < 0x20 || cp == 0x7f || is_invisible(cp)) continue;
        LaidChar c;
        c.cp = cp;
        if (is_emoji(cp)) {
          c.emoji = true;
          c.width = size * kEmojiImage;
        } else {
          const Pick p = glyphs_.pick(cp, cp < 0x80 ? FontRole::Mono : FontRole::Body);
          c.font = p.font;
          c.glyph = p.glyph;
          c.width = p.advance * size;
        }
        laid.chars.push_back(c);
      }
      // Emoji here advance by their image size; draw_line's pictures use the same box.
      draw_line(laid, x, baseline, size, seg.colour);
      x += laid.width();
    }
  }

  double centred_x(double width) const { return left_ + (full_ - width) / 2; }

  // ---- document parts -------------------------------------------------------------------------

  void draw_title() {
    const std::vector<InlineRun> runs{{in_.title, RunKind::Normal, {}}};
    for (const auto& line : layout_runs(runs, full_, title_, glyphs_)) {
      ensure(lh_ * 1.3);
      draw_line(line, centred_x(line.width()), y_, title_, kLabel);
      y_ -= lh_ * 1.3;
    }
    y_ -= gap_;
  }

  void draw_header() {
    SettingsLookup lookup;
    const auto lines = header_lines(in_, lookup, lang_);
    if (lines.empty()) return;
    const double size = std::max(1.0, body_ - 1);
    for (const auto& h : lines) {
      for (const auto& piece : wrap_plain(h.label + " " + h.value, full_, size, glyphs_)) {
        ensure(lh_);
        const LaidLine laid = layout_plain(piece, size, glyphs_);
        const double x = centred_x(laid.width());
        draw_line(laid, x, y_, size, kMuted);
        if (h.is_link) canvas_.link(x, y_ - 1.6, x + laid.width(), y_ + size * 0.85, h.value);
        y_ -= lh_ * 0.85;
      }
    }
    y_ -= gap_;
  }

  void draw_footer(Canvas& c, int page, int total) {
    const double size = 8;
    const double baseline = settings_.margin_mm * mm_ * 0.6;
    const LaidLine brand = layout_plain(options_.footer_brand, size, glyphs_);
    const std::string number = std::to_string(page) + " / " + std::to_string(total);
    LaidLine pages = layout_plain(number, size, glyphs_);
    // Text extractors drop evenly spaced narrow gaps in short lines ("1/12"); half an em keeps
    // the spaces of "1 / 12" when the footer is copied.
    for (auto& ch : pages.chars)
      if (ch.cp == U' ') ch.width = std::max(ch.width, size * 0.5);
    draw_line_on(c, brand, left_, baseline, size, kFooter);
    draw_line_on(c, pages, right_ - pages.width(), baseline, size, kFooter);
  }

  void draw_line_on(Canvas& c, const LaidLine& line, double x, double baseline, double size,
                    Colour colour) {
    double pen = x;
    for (std::size_t i = 0; i < line.chars.size();) {
      std::size_t j = i + 1;
      while (j < line.chars.size() && line.chars[j].font == line.chars[i].font) ++j;
      c.glyphs(line.chars[i].font, size, colour, &line.chars[i], &line.chars[0] + j, pen, baseline);
      for (std::size_t k = i; k < j; ++k) pen += line.chars[k].width;
      i = j;
    }
  }

  // ---- messages -------------------------------------------------------------------------------

  void draw_message(const ChatMessage& m, const ChatMessage* previous) {
    if (m.role == "user") {
      MarkerExpansion how;
      how.code = CodeForm::Fenced;
      how.caption_text = true;
      draw_user_content(expand_markers(m.text, m.code_blocks, m.image_blocks, how), m);
      return;
    }
    if (m.role == "system") {
      MarkerExpansion how;
      how.code = CodeForm::Body;
      how.image = ImageForm::Mark;
      how.caption_text = true;
      const std::string text = expand_markers(m.text, m.code_blocks, m.image_blocks, how);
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
    how.image = ImageForm::Embed;
    how.caption_text = true;
    // Formulas escape the emphasis and link rules: inline ones as one code run, display ones as
    // LaTeX code boxes.
    how.math = MathForm::Boxed;
    std::string lifted = m.text;
    std::vector<MathSpan> spans;
    lift_tex_math(lifted, spans);
    if (!m.math.empty()) lifted = typeset_formulas(lifted, spans, m.math);
    const std::string text =
        normalize_newlines(expand_markers(lifted, m.code_blocks, m.image_blocks, how, spans));
    const std::string label = m.role == "assistant" ? assistant_label_
                              : m.role == "tool"    ? t("role.tool", "Tool", lang_)
                                                    : std::string("Message");
    draw_assistant_head(label);
    if (keep_reasoning_ && !trim(m.reasoning).empty()) draw_reasoning(m.reasoning);
    for (const Block& b : split_blocks(text, m)) draw_block(b, m);
    y_ -= gap_;
  }

  // Formulas the page gave MathML for, laid out now. A display formula's marker becomes a line
  // of its own naming the laid-out formula, an inline one a formula run of its line. Formulas that
  // cannot be laid out keep their marker (and so their TeX box).
  std::string typeset_formulas(const std::string& lifted, const std::vector<MathSpan>& spans,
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
              laid = typeset_formula(*clean, body_ * full_ / laid->width * 0.98, span->display,
                                     glyphs_);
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

  const Formula* formula_numbered(std::string_view digits) const {
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      return nullptr;
    const std::size_t i = std::stoul(std::string(digits));
    return i < formulas_.size() ? &formulas_[i] : nullptr;
  }

  // The runs of a line of assistant text, inline formulas given their widths.
  std::vector<InlineRun> assistant_runs(const std::string& text) const {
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
  std::pair<double, double> formula_overhang(const LaidLine& line) const {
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
  const Formula* formula_line(const std::string& trimmed) const {
    if (!trimmed.starts_with(kFormulaLine)) return nullptr;
    return formula_numbered(std::string_view(trimmed).substr(kFormulaLine.size()));
  }

  void draw_display_formula(const Formula& f) {
    const double pad = 0.3 * lh_;
    const double cap = 0.75 * body_;  // the cursor is a baseline; a line's top is above it
    y_ -= gap_ * 0.3;
    ensure(f.ascent + f.descent + 2 * pad);
    const double baseline = y_ + cap - pad - f.ascent;
    draw_formula(canvas_, f, left_ + std::max(0.0, (full_ - f.width) / 2), baseline, kLabel);
    y_ = baseline - f.descent - pad - (lh_ - cap);
    y_ -= gap_ * 0.3;
  }

  std::string participant_name(const ChatMessage& m) const {
    if (m.display_role) {
      std::string name = trim(*m.display_role);
      if (!name.empty()) return name;
    }
    return t("role.participant", "Other User", lang_);
  }

  void draw_participant(const ChatMessage& m, const ChatMessage* previous) {
    const std::string name = participant_name(m);
    if (previous != nullptr && previous->role == "participant" &&
        participant_name(*previous) == name) {
      y_ -= gap_ * 0.5;
    } else {
      ensure(lh_ * 1.2);
      draw_line(layout_plain(name, header_, glyphs_), left_, y_ - 3.4 * mm_, header_, kLabel);
      y_ -= lh_ * 1.25;
    }
    std::vector<BlockImage> images;
    for (const auto& b : m.image_blocks) {
      const std::string src = image_source(b);
      if (!src.empty()) images.push_back({image_alt_text(b), src});
    }
    if (images.size() >= 2) {
      draw_tiles(images, /*row=*/false);
    } else if (images.size() == 1) {
      draw_image(images[0], false, false);
    }
    // Image markers are left out; code and captions read as text.
    MarkerExpansion how;
    how.code = CodeForm::Body;
    how.caption_text = true;
    std::string caption = expand_markers(m.text, m.code_blocks, {}, how);
    std::string without;
    std::size_t pos = 0;
    while (auto mk = find_marker(caption, pos, static_cast<unsigned>(MarkerKind::Image))) {
      without.append(caption, pos, mk->begin - pos);
      pos = mk->end;
    }
    without.append(caption, pos, std::string::npos);
    caption = trim(normalize_newlines(without));
    if (!caption.empty()) {
      if (m.attachment_only) {
        draw_assistant_text(caption);
      } else {
        draw_participant_bubble(caption);
      }
    }
    y_ -= gap_;
  }

  void draw_assistant_head(const std::string& label) {
    ensure(lh_ * 1.4);
    const double cx = left_ + 2.5 * mm_;
    const double cyy = y_ - 2 * mm_;
    bool drawn = false;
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
    y_ -= lh_ * 1.8 + gap_;
  }

  void draw_system_block(const std::string& line) {
    const double size = std::max(1.0, body_ - 1);
    for (const auto& piece : wrap_plain(line, full_, size, glyphs_)) {
      ensure(lh_);
      const LaidLine laid = layout_plain(piece, size, glyphs_);
      draw_line(laid, centred_x(laid.width()), y_, size, kMuted);
      y_ -= lh_ * 0.9;
    }
    y_ -= gap_;
  }

  void draw_block(const Block& b, const ChatMessage& m) {
    switch (b.kind) {
      case Block::Kind::Table:
        draw_table(b.table);
        break;
      case Block::Kind::Image: {
        bool large = false;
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

  // ---- assistant text -------------------------------------------------------------------------

  // A line of only backticks, at least as many as opened the block.
  static bool closes_fence(const std::string& trimmed, std::size_t open_len) {
    return trimmed.size() >= open_len && trimmed.find_first_not_of('`') == std::string::npos;
  }

  static bool is_rule(const std::string& t) {
    if (t.size() < 3) return false;
    const char c = t[0];
    if (c != '-' && c != '*' && c != '_') return false;
    return t.find_first_not_of(c) == std::string::npos;
  }

  void draw_assistant_text(const std::string& text) {
    bool in_code = false;
    std::size_t fence_len = 0;
    std::string lang;
    std::vector<std::string> code;
    std::vector<std::string> quote;
    bool have_quote = false;
    auto flush_quote = [&] {
      if (have_quote) draw_quotation(quote);
      quote.clear();
      have_quote = false;
    };
    for (const std::string& raw : split(text, '\n')) {
      const std::string line = raw;
      const std::string trimmed = trim(line);
      if (trimmed.starts_with("```") && (!in_code || closes_fence(trimmed, fence_len))) {
        flush_quote();
        if (in_code) {
          draw_code_block(code, lang);
          code.clear();
          in_code = false;
        } else {
          in_code = true;
          fence_len = trimmed.find_first_not_of('`');
          if (fence_len == std::string::npos) fence_len = trimmed.size();
          lang = trim(std::string_view(trimmed).substr(fence_len));
        }
        continue;
      }
      if (in_code) {
        code.push_back(line);
        continue;
      }
      if (trimmed.starts_with("> ") || trimmed == ">") {
        quote.push_back(trimmed.size() > 2 ? trimmed.substr(2) : std::string());
        have_quote = true;
        continue;
      }
      flush_quote();
      if (trimmed.empty()) continue;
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
      if (hashes >= 1 && hashes <= 6 && hashes < trimmed.size() &&
          (trimmed[hashes] == ' ' || trimmed[hashes] == '\t')) {
        draw_heading(trim(std::string_view(trimmed).substr(hashes)),
                     hashes <= 2 ? title_ : header_);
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
      if (digits > 0 && digits + 1 < trimmed.size() && trimmed[digits] == '.' &&
          (trimmed[digits + 1] == ' ' || trimmed[digits + 1] == '\t')) {
        draw_list_item(trimmed.substr(0, digits + 1),
                       trim(std::string_view(trimmed).substr(digits + 2)));
        continue;
      }
      draw_paragraph(trimmed);
    }
    flush_quote();
    if (in_code && !code.empty()) draw_code_block(code, lang);
  }

  void draw_paragraph(const std::string& text) {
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

  void draw_list_item(const std::string& marker, const std::string& text) {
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

  void draw_heading(const std::string& text, double size) {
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
  void draw_reasoning(const std::string& reasoning) {
    ensure(lh_ * 2);
    draw_line(layout_plain(t("doc.reasoning", "Reasoning", lang_), body_, glyphs_, FontRole::Bold),
              left_, y_, body_, kMuted);
    y_ -= lh_;
    std::vector<std::string> lines;
    for (const auto& line : split(normalize_newlines(reasoning), '\n')) lines.push_back(trim(line));
    draw_quotation(lines, kMuted);
  }

  void draw_quotation(const std::vector<std::string>& lines, Colour colour = kLabel) {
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
        if (y_ - lh_ < bottom_ && !at_page_top()) {
          draw_bar(y_ + lh_ * 0.8);
          new_page();
        }
        if (!bar_top) bar_top = y_ + lh_ * 0.55;
        draw_line(line, left_ + indent, y_, body_, colour);
        y_ -= lh_;
      }
    }
    draw_bar(std::max(y_ + lh_ * 0.8, bottom_));
    y_ -= gap_;
  }

  // ---- code -----------------------------------------------------------------------------------

  void draw_code_block(const std::vector<std::string>& raw_lines, const std::string& lang) {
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

    const std::string shown =
        trim(lang).empty() ? std::string() : language_display_name(trim(lang));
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

  // ---- tables ---------------------------------------------------------------------------------

  struct Cell {
    std::vector<InlineRun> runs;
    std::vector<LaidLine> lines;
  };

  void draw_table(const PipeTable& table) {
    const std::size_t cols = table.header.size();
    if (cols == 0) return;
    std::vector<std::vector<std::string>> rows;
    rows.push_back(table.header);
    for (const auto& r : table.rows) rows.push_back(r);

    const double pad_x = 5, pad_y = 4;
    std::vector<double> dw(cols, 1);
    for (const auto& r : rows)
      for (std::size_t c = 0; c < cols && c < r.size(); ++c)
        dw[c] = std::max(dw[c], static_cast<double>(display_width(r[c])));
    double total = 0;
    for (double d : dw) total += d;
    // Shares by display width, at least a third of an even share. A column also gets room for
    // its longest cell when that is short, else for its longest word, up to an even share, so
    // short labels and numbers are not broken between characters.
    std::vector<double> widths(cols), least(cols);
    double sum = 0, least_sum = 0;
    for (std::size_t c = 0; c < cols; ++c) {
      double longest_cell = 0, longest_word = 0;
      for (const auto& r : rows) {
        if (c >= r.size()) continue;
        const std::string plain = strip_inline_marks(r[c]);
        longest_cell = std::max(longest_cell, text_width(plain, body_, glyphs_));
        for (const auto& word : split(plain, ' '))
          longest_word = std::max(longest_word, text_width(word, body_, glyphs_));
      }
      const double even = full_ / static_cast<double>(cols);
      const double room = std::min(
          even, 2 * pad_x + (longest_cell + 2 * pad_x <= even ? longest_cell : longest_word));
      least[c] = std::max(even / 3.0, room);
      widths[c] = std::max(full_ * dw[c] / total, least[c]);
      sum += widths[c];
      least_sum += least[c];
    }
    if (sum > full_ && least_sum < full_) {
      // Too wide: the columns above their least width give up the excess in proportion.
      const double excess = sum - full_;
      const double spare = sum - least_sum;
      for (std::size_t c = 0; c < cols; ++c) widths[c] -= (widths[c] - least[c]) * excess / spare;
    } else {
      for (double& w : widths) w *= full_ / sum;
    }

    const double leading = body_ * 1.3;
    // Cells keep their runs alive: laid-out characters point into them.
    std::vector<std::vector<Cell>> cells(rows.size(), std::vector<Cell>(cols));
    std::vector<double> heights(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::size_t most = 1;
      for (std::size_t c = 0; c < cols; ++c) {
        Cell& cell = cells[r][c];
        cell.runs = cell_runs(c < rows[r].size() ? rows[r][c] : std::string());
        cell.lines = layout_runs(cell.runs, std::max(1.0, widths[c] - 2 * pad_x), body_, glyphs_);
        most = std::max(most, cell.lines.size());
      }
      heights[r] = 2 * pad_y + leading * static_cast<double>(most);
    }

    // Draws lines [from, to) of every cell of the row as one band at the cursor.
    auto draw_band = [&](std::size_t r, std::size_t from, std::size_t to) {
      const double h =
          2 * pad_y + leading * static_cast<double>(std::max<std::size_t>(to - from, 1));
      double x = left_;
      if (r == 0) canvas_.fill_rect(left_, y_ - h, full_, h, kHeaderRow);
      for (std::size_t c = 0; c < cols; ++c) {
        double baseline = y_ - pad_y - body_ * 0.95;
        const auto& lines = cells[r][c].lines;
        for (std::size_t k = from; k < to && k < lines.size(); ++k) {
          draw_line(lines[k], x + pad_x, baseline, body_, kLabel);
          baseline -= leading;
        }
        x += widths[c];
      }
      // Grid: the band's outline and its column lines.
      canvas_.line(left_, y_, right_, y_, 0.5, kGrid);
      canvas_.line(left_, y_ - h, right_, y_ - h, 0.5, kGrid);
      x = left_;
      for (std::size_t c = 0; c <= cols; ++c) {
        canvas_.line(x, y_, x, y_ - h, 0.5, kGrid);
        if (c < cols) x += widths[c];
      }
      y_ -= h;
    };

    // The header and the first body row go together; the header repeats on every page.
    const std::size_t header_lines = max_lines(cells[0]);
    const double first_need = heights[0] + (rows.size() > 1 ? heights[1] : 0);
    if (first_need > y_ - bottom_ && !at_page_top()) new_page();
    draw_band(0, 0, header_lines);
    bool fresh = true;  // only the header is on this page so far
    auto continue_on_new_page = [&] {
      new_page();
      draw_band(0, 0, header_lines);
      fresh = true;
    };
    for (std::size_t r = 1; r < rows.size(); ++r) {
      const std::size_t all = max_lines(cells[r]);
      std::size_t from = 0;
      while (from < all) {
        const double room = y_ - bottom_;
        const double need = 2 * pad_y + leading * static_cast<double>(all - from);
        if (need <= room) {
          draw_band(r, from, all);
          fresh = false;
          break;
        }
        // A row moves to the next page whole unless it is taller than a page could hold.
        const auto fit =
            static_cast<std::size_t>(std::max(0.0, std::floor((room - 2 * pad_y) / leading)));
        if (!fresh && (fit == 0 || need <= content_height() - heights[0])) {
          continue_on_new_page();
          continue;
        }
        const std::size_t to = std::min(all, from + std::max<std::size_t>(fit, 1));
        draw_band(r, from, to);
        fresh = false;
        from = to;
        if (from < all) continue_on_new_page();
      }
    }
    y_ -= lh_;
  }

  static std::size_t max_lines(const std::vector<Cell>& row) {
    std::size_t most = 1;
    for (const auto& c : row) most = std::max(most, c.lines.size());
    return most;
  }

  // ---- images ---------------------------------------------------------------------------------

  std::string image_word() const {
    return lang_.starts_with("en") ? std::string("Image") : std::string("画像");
  }

  // "[alt]" in place of an image that cannot be shown; a web image's text links to it.
  void draw_image_fallback(const std::string& alt, const std::string& address = {}) {
    const std::string text = "[" + (trim(alt).empty() ? image_word() : alt) + "]";
    const bool web = address.starts_with("http://") || address.starts_with("https://");
    for (const auto& line : wrap_plain(text, full_, body_, glyphs_)) {
      if (web) {
        if (y_ < bottom_ && !at_page_top()) new_page();
        const double w = text_width(line, body_, glyphs_);
        canvas_.link(left_, y_ - 1.6, left_ + w, y_ + body_ * 0.85, address);
        draw_line(layout_plain(line, body_, glyphs_), left_, y_, body_, kLink);
        y_ -= std::max(settings_.line_spacing_mm * mm_, body_ * 1.2 + 1.5);
      } else {
        draw_simple_line(line, body_, kLabel);
      }
    }
  }

  void draw_image(const BlockImage& img, bool large, bool right_aligned) {
    PicturePtr pic = images_.picture(img.address);
    if (!pic || pic->width <= 0 || pic->height <= 0) {
      draw_image_fallback(img.alt, img.address);
      return;
    }
    const double box_w = full_ * (large ? 0.98 : 0.72);
    const double box_h = content_height() * (large ? 0.9 : 0.5);
    const double scale = std::min({box_w / pic->width, box_h / pic->height, 1.0});
    const double w = pic->width * scale;
    const double h = pic->height * scale;
    if (h > y_ - bottom_ && !at_page_top()) new_page();
    const double x = right_aligned ? right_ - w : left_;
    canvas_.picture(pic->surface, pic->width, pic->height, x, y_ - h, w, h);
    y_ -= h;
    y_ -= lh_;
  }

  void clip_round_square(double x, double y, double side, double r) {
    canvas_.round_rect_path(x, y, side, side, r);
    cairo_clip(canvas_.cr());
  }

  // Draws the picture scaled by `scale`, centred in the square and clipped to its rounded
  // outline.
  void draw_in_square(const Picture& pic, double x, double y, double side, double scale) {
    const double w = pic.width * scale;
    const double h = pic.height * scale;
    cairo_save(canvas_.cr());
    clip_round_square(x, y, side, 6);
    canvas_.picture(pic.surface, pic.width, pic.height, x + (side - w) / 2, y + (side - h) / 2, w,
                    h);
    cairo_restore(canvas_.cr());
  }

  void square_thumbnail(const std::string& address, double x, double y, double side) {
    PicturePtr pic = address.empty() ? nullptr : images_.picture(address);
    if (!pic) {
      canvas_.fill_round_rect(x, y, side, side, 6, kTileGrey);
      return;
    }
    draw_in_square(*pic, x, y, side, std::max(side / pic->width, side / pic->height));
  }

  void draw_tiles(const std::vector<BlockImage>& items, bool row) {
    const double side = full_ * 0.315;
    const double gap = full_ * 0.0125;
    std::vector<PicturePtr> pics;
    for (const auto& it : items) pics.push_back(images_.picture(it.address, row));
    for (std::size_t start = 0; start < items.size(); start += 3) {
      ensure(side + lh_);
      const double tile_bottom = y_ - side;
      for (std::size_t k = start; k < items.size() && k < start + 3; ++k) {
        const double x = left_ + static_cast<double>(k - start) * (side + gap);
        const PicturePtr& pic = pics[k];
        if (row) canvas_.fill_round_rect(x, tile_bottom, side, side, 6, kTileGrey);
        if (pic) {
          const double scale = row ? std::min(side / pic->width, side / pic->height)
                                   : std::max(side / pic->width, side / pic->height);
          draw_in_square(*pic, x, tile_bottom, side, scale);
        } else {
          if (!row) canvas_.fill_round_rect(x, tile_bottom, side, side, 6, kTileGrey);
          const std::string alt = trim(items[k].alt).empty() ? image_word() : items[k].alt;
          const std::string text = cut_to_width("[" + alt + "]", side - 8, body_, glyphs_);
          draw_line(layout_plain(text, body_, glyphs_), x + 4, y_ - side / 2, body_, kBlack);
        }
      }
      y_ -= side + lh_;
    }
  }

  // ---- products -------------------------------------------------------------------------------

  void draw_products(const Json& items_json) {
    std::vector<const Json*> items;
    if (items_json.is_array()) {
      for (const auto& it : items_json)
        if (it.is_object()) items.push_back(&it);
    }
    if (items.empty()) return;
    std::string kind = trim(product_field(*items[0], "k"));
    if (kind.empty()) kind = "carousel";
    if (kind == "hero" || kind == "block") {
      draw_product_card(*items[0], kind == "hero");
    } else {
      draw_product_grid(items);
    }
  }

  void text_at(const std::string& text, double x, double baseline, double size, Colour c) {
    draw_line(layout_plain(text, size, glyphs_), x, baseline, size, c);
  }

  void draw_product_card(const Json& item, bool hero) {
    const double side = full_ * (hero ? 0.26 : 0.15);
    const double gap = full_ * 0.03;
    const double tx = left_ + side + gap;
    const double tw = std::max(full_ - side - gap, full_ * 0.4);
    const double name_size = body_ * 0.95;
    const double detail_size = body_ * 0.85;
    const double pitch = body_ * 1.3;

    struct Row {
      std::string text;
      double size;
      Colour colour;
    };
    std::vector<Row> rows;
    const auto name_lines = wrap_plain(product_field(item, "t"), tw, name_size, glyphs_);
    for (std::size_t i = 0; i < name_lines.size() && i < 2; ++i)
      rows.push_back({name_lines[i], name_size, kBlack});
    if (const std::string p = product_field(item, "p"); !p.empty())
      rows.push_back({p, detail_size, kDetail});
    if (hero) {
      if (const std::string shop = product_field(item, "m"); !shop.empty())
        rows.push_back({shop, detail_size, kDetail});
    }
    if (const std::string r = product_field(item, "r"); !r.empty()) {
      std::string rating = "\u2605" + r;
      if (hero) {
        if (const std::string n = product_field(item, "n"); !n.empty()) rating += " (" + n + ")";
      }
      rows.push_back({rating, detail_size, kDetail});
    }
    const double text_h = pitch * static_cast<double>(rows.size());
    const double card_h = std::max(side, text_h);
    ensure(card_h + lh_ * 0.5);
    const double top = y_;
    square_thumbnail(product_field(item, "img"), left_, top - side, side);
    double pen = hero ? top - (card_h - text_h) / 2 : top;
    for (const auto& row : rows) {
      pen -= row.size;
      text_at(cut_to_width(row.text, tw, row.size, glyphs_), tx, pen, row.size, row.colour);
      pen -= pitch - row.size;
    }
    if (const std::string url = product_search_url(item); !url.empty())
      canvas_.link(left_, top - card_h, tx + tw, top, url);
    y_ = top - card_h - lh_ * 1.1;
  }

  void draw_product_grid(const std::vector<const Json*>& items) {
    const double side = full_ * 0.3;
    const double gap = full_ * 0.05;
    const double name_size = body_ * 0.92;
    const double detail_size = body_ * 0.82;
    const double pitch = body_ * 1.25;
    bool any_comment = false;
    for (const Json* it : items)
      any_comment = any_comment || !trim(product_field(*it, "c")).empty();
    const int desc_lines = any_comment ? 2 : 0;
    const double text_h = pitch * (3 + desc_lines);
    const double row_h = side + lh_ * 0.4 + text_h + lh_ * 0.5;
    for (std::size_t start = 0; start < items.size(); start += 3) {
      ensure(row_h);
      const double top = y_;
      for (std::size_t k = start; k < items.size() && k < start + 3; ++k) {
        const Json& item = *items[k];
        const double x = left_ + static_cast<double>(k - start) * (side + gap);
        square_thumbnail(product_field(item, "img"), x, top - side, side);
        if (const std::string url = product_search_url(item); !url.empty())
          canvas_.link(x, top - side - lh_ * 0.4 - text_h, x + side, top, url);
        double pen = top - side - lh_ * 0.4 - name_size;
        text_at(cut_to_width(product_field(item, "t"), side, name_size, glyphs_), x, pen, name_size,
                kBlack);
        pen -= pitch;
        if (const std::string p = product_field(item, "p"); !p.empty()) {
          text_at(cut_to_width(p, side, detail_size, glyphs_), x, pen, detail_size, kDetail);
        }
        if (desc_lines > 0) {
          const std::string c = trim(product_field(item, "c"));
          if (!c.empty()) {
            auto lines = wrap_plain(c, side, detail_size, glyphs_);
            for (std::size_t l = 0; l < lines.size() && l < 2; ++l) {
              std::string text = lines[l];
              if (l == 1 && lines.size() > 2)
                text = cut_to_width(text + "\u2026", side, detail_size, glyphs_);
              text_at(text, x, pen - pitch * static_cast<double>(l + 1), detail_size, kComment);
            }
          }
          pen -= pitch * desc_lines;
        }
        pen -= pitch;
        if (const std::string r = product_field(item, "r"); !r.empty())
          text_at("\u2605" + r, x, pen, detail_size, kDetail);
      }
      y_ -= row_h;
    }
    y_ -= lh_ * 0.6;
  }

  // ---- charts ---------------------------------------------------------------------------------

  void draw_chart(const Json& chart) {
    const auto data = chart_data(chart);
    if (!data) return;
    const double label_max = full_ * 0.4;
    std::vector<std::string> labels;
    double label_w = 0;
    for (const auto& c : data->categories) {
      labels.push_back(cut_to_width(c, label_max, body_, glyphs_));
      label_w = std::max(label_w, text_width(labels.back(), body_, glyphs_));
    }
    label_w = std::clamp(label_w, std::min(body_ * 2, label_max), label_max);
    const double bar_x = left_ + label_w + 4;
    const double area = std::max(right_ - bar_x - body_ * 2.6, full_ * 0.2);

    auto value_of = [](const ChartData::Series& s, std::size_t k) {
      if (k < s.values.size() && is_json_number(s.values[k])) {
        const double v = json_number(s.values[k]);
        return std::isfinite(v) ? v : 0.0;
      }
      return 0.0;
    };
    double max = 0;
    for (const auto& s : data->series)
      for (std::size_t k = 0; k < data->categories.size(); ++k) max = std::max(max, value_of(s, k));
    if (max <= 0) max = 1;
    const double bar_h = body_;
    const double cat_gap = body_ * 0.5;
    const double series_gap = 2;
    const std::size_t n = data->series.size();

    if (!data->title.empty())
      draw_simple_line(cut_to_width(data->title, full_, header_, glyphs_), header_, kLabel);
    if (!data->description.empty()) {
      const double size = body_ * 0.9;
      for (const auto& l : wrap_plain(data->description, full_, size, glyphs_))
        draw_simple_line(l, size, kMuted);
    }
    y_ -= cat_gap;

    for (std::size_t k = 0; k < data->categories.size(); ++k) {
      const double row_h = static_cast<double>(n) * bar_h + static_cast<double>(n - 1) * series_gap;
      ensure(row_h + cat_gap);
      const double top = y_;
      const LaidLine label = layout_plain(labels[k], body_, glyphs_);
      draw_line(label, left_ + label_w - label.width(), top - bar_h * 0.8 - (row_h - bar_h) / 2,
                body_, kBlack);
      for (std::size_t s = 0; s < n; ++s) {
        const double v = value_of(data->series[s], k);
        const double w = std::max(area * v / max, 0.5);
        const double bar_top = top - static_cast<double>(s) * (bar_h + series_gap);
        canvas_.fill_round_rect(bar_x, bar_top - bar_h, w, bar_h, std::min({2.0, w / 2, bar_h / 2}),
                                kChartColours[s % 6]);
        const Json& raw = k < data->series[s].values.size() ? data->series[s].values[k] : Json();
        const std::string shown = is_json_number(raw) ? chart_value_text(raw) : std::string("0");
        text_at(shown, bar_x + w + 3, bar_top - bar_h * 0.82, body_ * 0.85, kChartText);
      }
      y_ = top - row_h - cat_gap;
    }
    if (n > 1) {
      ensure(bar_h + cat_gap);
      double x = left_ + label_w;
      const double sq = bar_h * 0.6;
      const double size = body_ * 0.85;
      for (std::size_t s = 0; s < n; ++s) {
        canvas_.fill_round_rect(x, y_ - sq, sq, sq, 1, kChartColours[s % 6]);
        const LaidLine label = layout_plain(data->series[s].label, size, glyphs_);
        draw_line(label, x + sq + 3, y_ - sq, size, kChartText);
        x += sq + 6 + label.width() + 10;
      }
      y_ -= bar_h + cat_gap;
    }
    y_ -= gap_;
  }

  // ---- user content ---------------------------------------------------------------------------

  void draw_user_label() {
    ensure(lh_ * 2.2);
    const LaidLine label = layout_plain("User", header_, glyphs_);
    draw_line(label, right_ - label.width(), y_, header_, kLabel);
    y_ -= lh_ * 0.9;
  }

  static std::vector<std::string> split_at_rules(const std::string& text) {
    const auto lines = split(text, '\n');
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool blank_before = i == 0 || trim(lines[i - 1]).empty();
      const bool blank_after = i + 1 == lines.size() || trim(lines[i + 1]).empty();
      if (trim(lines[i]) == "---" && blank_before && blank_after) {
        pieces.emplace_back();
        continue;
      }
      if (!pieces.back().empty()) pieces.back() += '\n';
      pieces.back() += lines[i];
    }
    return pieces;
  }

  void draw_user_content(const std::string& expanded, const ChatMessage& m) {
    const std::string text = normalize_newlines(expanded);
    bool label_drawn = false;
    auto bubble = [&](const std::string& piece) {
      const std::string trimmed = trim(piece);
      if (trimmed.empty()) return;
      draw_user_bubble(trimmed, !label_drawn);
      label_drawn = true;
    };
    std::size_t pos = 0;
    const unsigned image_kind =
        m.image_blocks.empty() ? 0u : static_cast<unsigned>(MarkerKind::Image);
    while (true) {
      std::optional<Marker> mk;
      if (image_kind != 0) mk = find_marker(text, pos, image_kind);
      const std::string piece = text.substr(pos, mk ? mk->begin - pos : std::string::npos);
      for (const auto& p : split_at_rules(piece)) bubble(p);
      if (!mk) break;
      pos = mk->end;
      if (!mk->index || *mk->index >= m.image_blocks.size()) continue;
      const ImageBlock& entry = m.image_blocks[*mk->index];
      const std::string src = image_source(entry);
      if (src.empty()) {
        bubble(image_mark(entry));
        continue;
      }
      if (!label_drawn) {
        draw_user_label();
        label_drawn = true;
      }
      draw_image({image_alt_text(entry), src}, false, /*right_aligned=*/true);
    }
  }

  // Lines of a bubble's text laid out over the inner width; the runs stay alive with them.
  struct BubbleLine {
    LaidLine laid;
    bool code = false;  // a line of a fenced block: fixed-width face, no pill
  };
  struct BubbleText {
    std::vector<std::vector<InlineRun>> runs;
    std::vector<BubbleLine> lines;
    double widest = 0;
  };

  // User text stays plain (only bare addresses link), with fenced code in the fixed-width face
  // and runs of blank lines kept to one; a participant's caption reads inline Markdown.
  BubbleText bubble_text(const std::string& text, double inner, bool markdown) {
    BubbleText b;
    const auto source = split(text, '\n');
    b.runs.reserve(source.size());
    bool in_code = false;
    bool last_blank = false;
    for (const auto& l : source) {
      bool code = false;
      if (!markdown) {
        if (trim(l).starts_with("```")) {
          in_code = !in_code;
          continue;
        }
        code = in_code;
        const bool blank = trim(l).empty();
        if (blank && last_blank && !code) continue;
        last_blank = blank && !code;
      }
      if (code) {
        b.runs.push_back({{replace_all(l, "\t", "    "), RunKind::Code, {}}});
      } else {
        b.runs.push_back(markdown ? inline_tokens(l) : plain_runs(l));
      }
      for (auto& laid : layout_runs(b.runs.back(), inner, body_, glyphs_)) {
        b.widest = std::max(b.widest, laid.width());
        b.lines.push_back({std::move(laid), code});
      }
    }
    return b;
  }

  void draw_user_bubble(const std::string& text, bool with_label) {
    const double inner = bubble_maxw_ - 12 * mm_;
    const BubbleText b = bubble_text(text, std::max(inner, 1.0), false);
    if (b.lines.empty()) return;
    const double bw = std::min(bubble_maxw_, b.widest + 12 * mm_);
    const double x = right_ - bw;
    const double asc = body_ * 0.72, desc = body_ * 0.21, pad = 2.4 * mm_;
    const double label_h = with_label ? lh_ * 1.2 : 0;
    ensure(std::min(label_h + asc + desc + 2 * pad + lh_, content_height()));
    if (with_label) {
      const LaidLine label = layout_plain("User", header_, glyphs_);
      draw_line(label, right_ - label.width(), y_, header_, kLabel);
      y_ -= lh_ * 0.9;
    }
    std::size_t next = 0;
    while (next < b.lines.size()) {
      const double usable = y_ - bottom_ - 2 * pad;
      const std::size_t rows =
          static_cast<std::size_t>(std::max(1.0, 1 + std::floor((usable - asc - desc) / lh_)));
      const std::size_t take = std::min(rows, b.lines.size() - next);
      const double h = asc + static_cast<double>(take - 1) * lh_ + desc + 2 * pad;
      const double top = y_;
      canvas_.fill_round_rect(x, top - h, bw, h, 8, user_bubble_);
      double baseline = top - pad - asc;
      for (std::size_t k = 0; k < take; ++k) {
        const BubbleLine& line = b.lines[next + k];
        draw_line(line.laid, x + 6 * mm_, baseline, body_, kLabel, /*pills=*/!line.code);
        baseline -= lh_;
      }
      next += take;
      y_ = top - h;
      if (next < b.lines.size()) new_page();
    }
    y_ -= gap_ * 2;
  }

  void draw_participant_bubble(const std::string& text) {
    const double inner = bubble_maxw_ - 12 * mm_;
    const BubbleText b = bubble_text(text, std::max(inner, 1.0), true);
    if (b.lines.empty()) return;
    const double bw = std::min(bubble_maxw_, b.widest + 12 * mm_);
    const double asc = body_ * 0.72, desc = body_ * 0.21, pad = 2.4 * mm_;
    const double h = asc + static_cast<double>(b.lines.size() - 1) * lh_ + desc + 2 * pad;
    ensure(h);
    const double top = y_;
    canvas_.fill_round_rect(left_, top - h, bw, h, 8, kParticipantBubble);
    double baseline = top - pad - asc;
    for (const auto& line : b.lines) {
      draw_line(line.laid, left_ + 6 * mm_, baseline, body_, kLabel);
      baseline -= lh_;
    }
    y_ = top - h - gap_;
  }

  void load_logo() {
    if (options_.assistant_logo_png.empty()) return;
    try {
      const auto file = brand_asset_dir() / options_.assistant_logo_png;
      std::ifstream f(file, std::ios::binary);
      if (!f) return;
      const std::string bytes((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
      logo_ = decode_picture(bytes);
    } catch (...) {
      logo_.reset();
    }
  }

  const DocumentInput& in_;
  const PdfOptions& options_;
  PdfSettings settings_;
  DocumentGlyphs glyphs_;
  Canvas canvas_;
  ImageStore images_;
  std::string lang_;
  bool keep_reasoning_ = false;
  double mm_ = kMm;
  double left_ = 0, right_ = 0, top_ = 0, bottom_ = 0, full_ = 0;
  double body_ = 10, header_ = 11, title_ = 14;
  double lh_ = 14, gap_ = 5, bubble_maxw_ = 300;
  double y_ = 0;
  Colour user_bubble_, code_bg_, code_text_, glyph_colour_;
  std::optional<Colour> code_border_;
  std::string code_style_;
  std::string assistant_label_;
  double logo_mm_ = 5.5;
  PicturePtr logo_;
  std::vector<Formula> formulas_;  // laid out, named by number in the text
};

}  // namespace

}  // namespace pdf

bool pdf_support_available() {
  return true;
}

std::string render_pdf(const DocumentInput& in, const PdfOptions& options) {
  mark_pdf_library_in_use();
  pdf::Document doc(in, options);
  return doc.render();
}

void render_pdf(const DocumentInput& in, const std::filesystem::path& out_path,
                const PdfOptions& options) {
  const std::string bytes = render_pdf(in, options);
  // The system's reason (a full disk, say) goes with the error, so the user is told what to do.
  auto system_error = [] { return std::error_code(errno != 0 ? errno : EIO, std::generic_category()); };
  errno = 0;
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::filesystem::filesystem_error("cannot open the PDF file for writing", out_path, system_error());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::filesystem::filesystem_error("cannot write the PDF file", out_path, system_error());
}

}  // namespace kivo::render

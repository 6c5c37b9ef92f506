// Laid-out lines on the page: glyph choice per face, code pills, emoji and inline pictures, links,
// coloured code lines.

#include <algorithm>

#include "core/text_util.h"
#include "render/pdf/document.h"

namespace kivo::render::pdf {

GlyphSource::Pick DocumentGlyphs::pick(char32_t cp, FontRole role) {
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

void Document::draw_emoji(const LaidChar& c, double x, double baseline, double size, Colour base) {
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

// A laid-out line: code pills first, then runs of one face and kind as text, emoji and inline
// images as pictures, links coloured, underlined and clickable.
void Document::draw_line(const LaidLine& line, double x, double baseline, double size, Colour base,
                         bool pills) {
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
    while (j < chars.size() && chars[j].kind == RunKind::Link && chars[j].ref == chars[i].ref) ++j;
    canvas_.line(xs[i], baseline - 1.3, xs[j], baseline - 1.3, 0.5, kLink);
    canvas_.link(xs[i], baseline - 1.6, xs[j], baseline + size * 0.85, *chars[i].ref);
    i = j;
  }
}

// A coloured code line: ASCII in the fixed-width face, the rest in the body face, emoji as
// images.
void Document::draw_coloured(const ColouredLine& line, double x, double baseline, double size) {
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

void Document::draw_line_on(Canvas& c, const LaidLine& line, double x, double baseline, double size,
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

}  // namespace kivo::render::pdf

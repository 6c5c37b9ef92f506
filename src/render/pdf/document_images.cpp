// Pictures: single images, rows and galleries of square tiles, and "[alt]" when one cannot be
// shown.

#include <algorithm>

#include "core/text_util.h"
#include "render/pdf/document.h"

namespace kivo::render::pdf {

// The word shown for an image with blank alt text: English when lang_ starts with "en", otherwise
// Japanese.
std::string Document::image_word() const {
  return lang_.starts_with("en") ? std::string("Image") : std::string("画像");
}

// "[alt]" in place of an image that cannot be shown; a web image's text links to it.
void Document::draw_image_fallback(const std::string& alt, const std::string& address) {
  const std::string text = "[" + (trim(alt).empty() ? image_word() : alt) + "]";
  const bool web = address.starts_with("http://") || address.starts_with("https://");
  for (const auto& line : wrap_plain(text, full_, body_, glyphs_)) {
    if (web) {
      // Web lines move the cursor themselves, so they break the page when it has run below the
      // bottom margin.
      if (y_ < bottom_ && !at_page_top()) new_page();
      const double w = text_width(line, body_, glyphs_);
      canvas_.link(left_, y_ - 1.6, left_ + w, y_ + body_ * 0.85, address);
      draw_line(layout_plain(line, body_, glyphs_), left_, y_, body_, kLink);
      // A linked line advances by the larger of the configured line spacing and 1.2 × body_ + 1.5.
      y_ -= std::max(settings_.line_spacing_mm * mm_, body_ * 1.2 + 1.5);
    } else {
      draw_simple_line(line, body_, kLabel);
    }
  }
}

void Document::draw_image(const BlockImage& img, bool large, bool right_aligned) {
  PicturePtr pic = images_.picture(img.address);
  // A missing picture or one with no size falls back to its alt text.
  if (!pic || pic->width <= 0 || pic->height <= 0) {
    draw_image_fallback(img.alt, img.address);
    return;
  }
  const double box_w = full_ * (large ? 0.98 : 0.72);
  const double box_h = content_height() * (large ? 0.9 : 0.5);
  // Fits within the box and never enlarges. A 2000×1000 picture in a 360×300 box gets scale 0.18
  // and is drawn 360×180. The box is at most 0.9 of the content height, so it fits on a fresh
  // page.
  const double scale = std::min({box_w / pic->width, box_h / pic->height, 1.0});
  const double w = pic->width * scale;
  const double h = pic->height * scale;
  if (h > y_ - bottom_ && !at_page_top()) new_page();
  const double x = right_aligned ? right_ - w : left_;
  canvas_.picture(pic->surface, pic->width, pic->height, x, y_ - h, w, h);
  y_ -= h;
  y_ -= lh_;
}

// The clip stays in force until the cairo state is restored, so callers wrap it in save and
// restore.
void Document::clip_round_square(double x, double y, double side, double r) {
  canvas_.round_rect_path(x, y, side, side, r);
  cairo_clip(canvas_.cr());
}

// Draws the picture scaled by `scale`, centred in the square and clipped to its rounded
// outline.
void Document::draw_in_square(const Picture& pic, double x, double y, double side, double scale) {
  const double w = pic.width * scale;
  const double h = pic.height * scale;
  cairo_save(canvas_.cr());
  clip_round_square(x, y, side, 6);
  canvas_.picture(pic.surface, pic.width, pic.height, x + (side - w) / 2, y + (side - h) / 2, w, h);
  cairo_restore(canvas_.cr());
}

void Document::square_thumbnail(const std::string& address, double x, double y, double side) {
  PicturePtr pic = address.empty() ? nullptr : images_.picture(address);
  if (!pic) {
    canvas_.fill_round_rect(x, y, side, side, 6, kTileGrey);
    return;
  }
  // The larger scale covers the whole square; the rounded clip cuts off the overflow.
  draw_in_square(*pic, x, y, side, std::max(side / pic->width, side / pic->height));
}

void Document::draw_tiles(const std::vector<BlockImage>& items, bool row) {
  // Three tiles per line use 3 × 0.315 + 2 × 0.0125 = 0.97 of the column.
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
        // A row fits the whole picture on a grey tile (smaller scale); a gallery fills the square
        // and crops (larger scale).
        const double scale = row ? std::min(side / pic->width, side / pic->height)
                                 : std::max(side / pic->width, side / pic->height);
        draw_in_square(*pic, x, tile_bottom, side, scale);
      } else {
        // A row has already filled the grey tile, so only a gallery fills it here.
        if (!row) canvas_.fill_round_rect(x, tile_bottom, side, side, 6, kTileGrey);
        const std::string alt = trim(items[k].alt).empty() ? image_word() : items[k].alt;
        // Alt text is cut to the tile width less 4 points each side and placed at mid-height.
        const std::string text = cut_to_width("[" + alt + "]", side - 8, body_, glyphs_);
        draw_line(layout_plain(text, body_, glyphs_), x + 4, y_ - side / 2, body_, kBlack);
      }
    }
    y_ -= side + lh_;
  }
}

}  // namespace kivo::render::pdf

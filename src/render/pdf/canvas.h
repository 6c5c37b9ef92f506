// The pages of one PDF document. Every page is drawn into its own recording surface and only
// emitted when the document is finished, so each footer can show the page count. Drawing
// helpers take page coordinates in points with y growing upwards, as the layout thinks.
#pragma once

#include <cairo.h>

#include <functional>
#include <string>
#include <vector>

#include "render/pdf/text_layout.h"

namespace kivo::render::pdf {

class Canvas {
 public:
  Canvas(double width, double height);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  double width() const { return width_; }
  double height() const { return height_; }
  int page_count() const { return static_cast<int>(pages_.size()); }
  // Nothing has been drawn on the current page yet.
  bool page_blank() const { return pages_.back().blank; }

  void new_page();

  // A clickable area (page coordinates) opening an http(s) address.
  void link(double x0, double y0, double x1, double y1, const std::string& uri);

  using Footer = std::function<void(Canvas&, int page, int total)>;
  // Emits every page with its footer and links; a trailing blank page is left out. Throws
  // std::runtime_error when cairo fails.
  std::string finish(const std::string& title, const std::string& creator, const Footer& footer);

  // ---- drawing (page coordinates, y up) ----
  cairo_t* cr() const { return cr_; }
  double cy(double y) const { return height_ - y; }
  void fill_rect(double x, double y, double w, double h, Colour c);
  // y is the lower edge.
  void round_rect_path(double x, double y, double w, double h, double r);
  void fill_round_rect(double x, double y, double w, double h, double r, Colour c);
  void stroke_round_rect(double x, double y, double w, double h, double r, double line_width,
                         Colour c);
  void line(double x0, double y0, double x1, double y1, double line_width, Colour c);
  // The surface scaled into the box whose lower-left corner is (x, y).
  void picture(cairo_surface_t* s, int pixel_w, int pixel_h, double x, double y, double w,
               double h);
  // Characters of one face as real text; `x` is the pen position of the first one. A slant
  // leans them right by that fraction of their height (an oblique for faces without italics).
  void glyphs(Font* font, double size, Colour c, const LaidChar* begin, const LaidChar* end,
              double x, double baseline, double slant = 0);
  void mark_drawn() { pages_.back().blank = false; }

 private:
  struct Link {
    double x, y, w, h;  // cairo coordinates
    std::string uri;
  };
  struct Page {
    cairo_surface_t* recording = nullptr;
    std::vector<Link> links;
    bool blank = true;
  };
  void open_page();

  double width_, height_;
  std::vector<Page> pages_;
  cairo_t* cr_ = nullptr;
  std::vector<cairo_glyph_t> glyph_buf_;
  std::vector<cairo_text_cluster_t> cluster_buf_;
  std::string utf8_buf_;
};

}  // namespace kivo::render::pdf

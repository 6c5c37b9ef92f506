/*
 * Draws PDF pages in two stages. While the document is built, each page is drawn into its own
 * cairo recording surface through the current context cr_, and link rectangles are stored per
 * page. finish() must come last: it replays every recording onto a PDF surface whose bytes are
 * collected in a string, lets the footer callback draw on each page through this same canvas, adds
 * the page's links as cairo link tags, and throws if cairo reports an error. The text buffers used
 * by glyphs() are members, so that they are reused from call to call.
 */
#include "render/pdf/canvas.h"

#include <cairo-pdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/text_util.h"
#include "render/pdf/fonts.h"

namespace kivo::render::pdf {

namespace {

// cairo's write callback: each chunk of PDF output is appended to the std::string passed as
// closure.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// cairo's tag attributes quote strings in single quotes; quotes and backslashes are escaped.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

Canvas::Canvas(double width, double height) : width_(width), height_(height) {
  // Opening a page here means a current page always exists before any drawing.
  open_page();
}

Canvas::~Canvas() {
  // cr_ is null after finish(); each page's recording is owned and destroyed here.
  if (cr_ != nullptr) cairo_destroy(cr_);
  for (auto& p : pages_) cairo_surface_destroy(p.recording);
}

void Canvas::open_page() {
  cairo_rectangle_t extents{0, 0, width_, height_};
  Page page;
  page.recording = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
  pages_.push_back(page);
  // Earlier recordings stay in pages_; only the drawing context moves to the new page.
  if (cr_ != nullptr) cairo_destroy(cr_);
  cr_ = cairo_create(page.recording);
}

void Canvas::new_page() {
  open_page();
}

void Canvas::link(double x0, double y0, double x1, double y1, const std::string& uri) {
  if (uri.empty()) return;
  // Corners may be given in any order: x, w and h are normalised with min and fabs before storing.
  pages_.back().links.push_back(
      {std::min(x0, x1), cy(std::max(y0, y1)), std::fabs(x1 - x0), std::fabs(y1 - y0), uri});
}

std::string Canvas::finish(const std::string& title, const std::string& creator, const Footer& footer) {
  if (cr_ != nullptr) {
    cairo_destroy(cr_);
    cr_ = nullptr;
  }
  // A trailing page still flagged blank is dropped, but only if another page remains.
  if (pages_.size() > 1 && pages_.back().blank) {
    cairo_surface_destroy(pages_.back().recording);
    pages_.pop_back();
  }
  std::string out;
  cairo_surface_t* pdf = cairo_pdf_surface_create_for_stream(append_bytes, &out, width_, height_);
  cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_TITLE, title.c_str());
  cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_CREATOR, creator.c_str());
  // The footer draws through this context, so canvas calls made in it go straight onto the PDF
  // page, above the replayed recording.
  cr_ = cairo_create(pdf);
  const int total = page_count();
  for (int i = 0; i < total; ++i) {
    const Page& page = pages_[static_cast<std::size_t>(i)];
    cairo_set_source_surface(cr_, page.recording, 0, 0);
    cairo_paint(cr_);
    // Page numbers passed to the footer start at 1.
    if (footer) footer(*this, i + 1, total);
    for (const auto& l : page.links) {
      char rect[160];
      std::snprintf(rect, sizeof rect, " rect=[%.2f %.2f %.2f %.2f]", l.x, l.y, l.w, l.h);
      const std::string attrs = "uri=" + quoted(l.uri) + rect;
      cairo_tag_begin(cr_, CAIRO_TAG_LINK, attrs.c_str());
      cairo_tag_end(cr_, CAIRO_TAG_LINK);
    }
    cairo_show_page(cr_);
  }
  // The drawing status is read before the context is destroyed; the drawing error, if any, is the
  // one reported.
  const cairo_status_t drawing = cairo_status(cr_);
  cairo_destroy(cr_);
  cr_ = nullptr;
  // Finishing the surface writes the remaining PDF bytes into out.
  cairo_surface_finish(pdf);
  const cairo_status_t status = cairo_surface_status(pdf);
  cairo_surface_destroy(pdf);
  if (drawing != CAIRO_STATUS_SUCCESS || status != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error(
        std::string("PDF output failed: ") +
        cairo_status_to_string(drawing != CAIRO_STATUS_SUCCESS ? drawing : status));
  }
  return out;
}

void Canvas::fill_rect(double x, double y, double w, double h, Colour c) {
  cairo_set_source_rgb(cr_, c.r, c.g, c.b);
  cairo_rectangle(cr_, x, cy(y + h), w, h);
  cairo_fill(cr_);
  mark_drawn();
}

void Canvas::round_rect_path(double x, double y, double w, double h, double r) {
  // The radius is clamped to between 0 and half the shorter side: with w=10, h=4 and r=5, r
  // becomes 2, so the ends are fully round.
  r = std::max(0.0, std::min({r, w / 2, h / 2}));
  const double top = cy(y + h);
  const double bottom = cy(y);
  cairo_new_sub_path(cr_);
  // The arc centres sit r inside `top` and `bottom`, going clockwise in cairo's y-down space.
  cairo_arc(cr_, x + w - r, top + r, r, -M_PI / 2, 0);
  cairo_arc(cr_, x + w - r, bottom - r, r, 0, M_PI / 2);
  cairo_arc(cr_, x + r, bottom - r, r, M_PI / 2, M_PI);
  cairo_arc(cr_, x + r, top + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr_);
}

void Canvas::fill_round_rect(double x, double y, double w, double h, double r, Colour c) {
  // A rectangle with no area draws nothing and does not call mark_drawn.
  if (w <= 0 || h <= 0) return;
  round_rect_path(x, y, w, h, r);
  cairo_set_source_rgb(cr_, c.r, c.g, c.b);
  cairo_fill(cr_);
  mark_drawn();
}

void Canvas::stroke_round_rect(double x, double y, double w, double h, double r, double line_width,
                               Colour c) {
  if (w <= 0 || h <= 0) return;
  round_rect_path(x, y, w, h, r);
  cairo_set_source_rgb(cr_, c.r, c.g, c.b);
  cairo_set_line_width(cr_, line_width);
  cairo_stroke(cr_);
  mark_drawn();
}

void Canvas::line(double x0, double y0, double x1, double y1, double line_width, Colour c) {
  cairo_set_source_rgb(cr_, c.r, c.g, c.b);
  cairo_set_line_width(cr_, line_width);
  cairo_move_to(cr_, x0, cy(y0));
  cairo_line_to(cr_, x1, cy(y1));
  cairo_stroke(cr_);
  mark_drawn();
}

void Canvas::picture(cairo_surface_t* s, int pixel_w, int pixel_h, double x, double y, double w,
                     double h) {
  // Nothing is drawn for a null surface or for any size that is not positive.
  if (s == nullptr || pixel_w <= 0 || pixel_h <= 0 || w <= 0 || h <= 0) return;
  cairo_save(cr_);
  cairo_translate(cr_, x, cy(y + h));
  // An 800-pixel-wide image drawn 200 points wide is scaled by 0.25; save and restore keep this
  // transform from affecting later drawing.
  cairo_scale(cr_, w / pixel_w, h / pixel_h);
  cairo_set_source_surface(cr_, s, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
  cairo_paint(cr_);
  cairo_restore(cr_);
  mark_drawn();
}

void Canvas::glyphs(Font* font, double size, Colour c, const LaidChar* begin, const LaidChar* end,
                    double x, double baseline, double slant) {
  if (font == nullptr || begin == end) return;
  // Each LaidChar gives a glyph id, a code point and an advance; glyphs sit at a running x, and
  // each becomes one cluster mapping its UTF-8 bytes to one glyph, so the PDF keeps the text.
  glyph_buf_.clear();
  cluster_buf_.clear();
  utf8_buf_.clear();
  const double base = cy(baseline);
  for (const LaidChar* ch = begin; ch != end; ++ch) {
    const std::size_t before = utf8_buf_.size();
    utf8_append(utf8_buf_, ch->cp);
    glyph_buf_.push_back({ch->glyph, x, base});
    cluster_buf_.push_back({static_cast<int>(utf8_buf_.size() - before), 1});
    x += ch->width;
  }
  cairo_set_font_face(cr_, font->cairo_face());
  if (slant == 0) {
    cairo_set_font_size(cr_, size);
  } else {
    cairo_matrix_t m;
    // The font matrix shears the glyphs: slant 0.2 at size 10 gives (10, 0, -2, 10).
    cairo_matrix_init(&m, size, 0, -slant * size, size, 0, 0);
    cairo_set_font_matrix(cr_, &m);
  }
  cairo_set_source_rgb(cr_, c.r, c.g, c.b);
  cairo_show_text_glyphs(cr_, utf8_buf_.data(), static_cast<int>(utf8_buf_.size()),
                         glyph_buf_.data(), static_cast<int>(glyph_buf_.size()),
                         cluster_buf_.data(), static_cast<int>(cluster_buf_.size()),
                         static_cast<cairo_text_cluster_flags_t>(0));
  mark_drawn();
}

}  // namespace kivo::render::pdf

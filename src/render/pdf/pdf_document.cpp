// The page model of a PDF document: its measures and colours from the settings and theme, the
// cursor and its page breaks, the title, header and footer, and the entry points. The blocks a
// message is made of are drawn by the document_*.cpp files.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>

#include "core/localization.h"
#include "render/doc_common.h"
#include "render/html_styles.h"
#include "render/pdf/document.h"
#include "render/pdf/pdf_support.h"

namespace kivo::render {

namespace pdf {

namespace {

Colour colour_of(const std::optional<Rgb>& rgb, Colour fallback) {
  if (!rgb) return fallback;
  auto clamp = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
  return {clamp(rgb->r), clamp(rgb->g), clamp(rgb->b)};
}

}  // namespace

Document::Document(const DocumentInput& in, const PdfOptions& options)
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

std::string Document::render() {
  draw_title();
  draw_header();
  const ChatMessage* previous = nullptr;
  for (const auto& m : in_.messages) {
    draw_message(m, previous);
    previous = &m;
  }
  return canvas_.finish(in_.title, options_.creator,
                        [this](Canvas& c, int page, int total) { draw_footer(c, page, total); });
}

void Document::new_page() {
  canvas_.new_page();
  y_ = top_;
}

// A new page when the height does not fit below the cursor; never twice in a row, so an
// object taller than a page is drawn overflowing instead of leaving blank pages.
void Document::ensure(double h) {
  if (y_ - h < bottom_ && !at_page_top()) new_page();
}

void Document::draw_simple_line(const std::string& text, double size, Colour colour,
                                double x_offset) {
  if (y_ < bottom_ && !at_page_top()) new_page();
  draw_line(layout_plain(text, size, glyphs_), left_ + x_offset, y_, size, colour);
  y_ -= std::max(settings_.line_spacing_mm * mm_, size * 1.2 + 1.5);
}

void Document::draw_title() {
  const std::vector<InlineRun> runs{{in_.title, RunKind::Normal, {}}};
  for (const auto& line : layout_runs(runs, full_, title_, glyphs_)) {
    ensure(lh_ * 1.3);
    draw_line(line, centred_x(line.width()), y_, title_, kLabel);
    y_ -= lh_ * 1.3;
  }
  y_ -= gap_;
}

void Document::draw_header() {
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

void Document::draw_footer(Canvas& c, int page, int total) {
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

void Document::load_logo() {
  if (options_.assistant_logo_png.empty()) return;
  try {
    const auto file = brand_asset_dir() / options_.assistant_logo_png;
    std::ifstream f(file, std::ios::binary);
    if (!f) return;
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    logo_ = decode_picture(bytes);
  } catch (...) {
    logo_.reset();
  }
}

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
  auto system_error = [] {
    return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  };
  errno = 0;
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out)
    throw std::filesystem::filesystem_error("cannot open the PDF file for writing", out_path,
                                            system_error());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out)
    throw std::filesystem::filesystem_error("cannot write the PDF file", out_path, system_error());
}

}  // namespace kivo::render

// How the Gemini edition's documents look.
#include "editions/gemini/gemini.h"

namespace kivo::editions::gemini_edition {

render::EditionLook look() {
  render::EditionLook l;
  l.assistant_label = "Gemini";
  l.service_hosts = {"gemini.google.com"};
  // A temporary chat keeps no address of its own that the reference could confirm; none is
  // told apart by its address.

  render::HtmlOptions& h = l.html;
  h.assistant_glyph_css =
      "linear-gradient(135deg,#4285f4,#9b72cb 60%,#d96570);box-shadow:0 0 16px rgba(66,133,244,.2)";
  h.theme.user_bubble = "#e9eef6";
  h.theme.user_bubble_border = "#d3dbe8";
  h.theme.code_bg = "#f0f4f9";
  h.theme.code_text = "#1f1f1f";
  h.theme.pyg_style = "default";
  h.theme.code_bg_dark = "#1e1f20";
  h.theme.code_text_dark = "#e3e3e3";
  h.theme.pyg_style_dark = "monokai";

  render::PdfOptions& p = l.pdf;
  p.creator = "KIVO for Gemini";
  p.assistant_glyph_rgb = render::Rgb{0.259, 0.522, 0.957};
  p.theme.user_bubble_rgb = render::Rgb{0.914, 0.933, 0.965};
  p.theme.code_bg_rgb = render::Rgb{0.941, 0.957, 0.976};
  p.theme.code_text_rgb = render::Rgb{0.122, 0.122, 0.122};
  p.theme.code_pyg_style = "default";
  return l;
}

}  // namespace kivo::editions::gemini_edition

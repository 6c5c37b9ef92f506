// How the Claude edition's documents look.
#include "editions/claude/claude.h"

namespace kivo::editions::claude_edition {

render::EditionLook look() {
  render::EditionLook l;
  l.assistant_label = "Claude";
  l.service_hosts = {"claude.ai"};
  // An incognito chat opens as /new?incognito; it is kept nowhere, like a temporary chat.
  l.temporary_chat_param = "incognito";

  render::HtmlOptions& h = l.html;
  h.assistant_glyph_css =
      "linear-gradient(135deg,#e8a486,#d97757);box-shadow:0 0 16px rgba(217,119,87,.2)";
  h.theme.user_bubble = "#f0eee6";
  h.theme.user_bubble_border = "#e3dfd3";
  h.theme.code_bg = "#faf9f5";
  h.theme.code_text = "#1f1e1d";
  h.theme.pyg_style = "default";
  h.theme.code_bg_dark = "#1f1e1d";
  h.theme.code_text_dark = "#eeece2";
  h.theme.pyg_style_dark = "monokai";

  render::PdfOptions& p = l.pdf;
  p.creator = "KIVO for Claude";
  p.assistant_glyph_rgb = render::Rgb{0.851, 0.467, 0.341};
  p.theme.user_bubble_rgb = render::Rgb{0.941, 0.933, 0.902};
  p.theme.code_bg_rgb = render::Rgb{0.98, 0.976, 0.961};
  p.theme.code_text_rgb = render::Rgb{0.12, 0.118, 0.114};
  p.theme.code_pyg_style = "default";
  return l;
}

}  // namespace kivo::editions::claude_edition

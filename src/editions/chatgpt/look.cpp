// How the ChatGPT edition's documents look.
#include "editions/chatgpt/chatgpt.h"

namespace kivo::editions::chatgpt_edition {

// Returns a new EditionLook on each call, holding ChatGPT's label, hosts and colours for HTML and
// PDF output.
render::EditionLook look() {
  render::EditionLook l;
  l.assistant_label = "ChatGPT";
  // Lists both the current host and the former one.
  l.service_hosts = {"chatgpt.com", "chat.openai.com"};
  l.temporary_chat_param = "temporary-chat";

  // h and p are references, so these assignments fill l itself.
  render::HtmlOptions& h = l.html;
  h.assistant_glyph_css =
      "linear-gradient(135deg,#74aa9c,#10a37f);box-shadow:0 0 16px rgba(16,163,127,.18)";
  h.assistant_logo =
      render::AssistantLogo{"openai-blossom-black.svg", "openai-blossom-white.svg", 32, 138};
  h.theme.user_bubble = "#f4f4f4";
  h.theme.user_bubble_border = "#e5e5e5";
  h.theme.code_bg = "#f9f9f9";
  h.theme.code_text = "#1f2328";
  h.theme.pyg_style = "default";
  h.theme.code_bg_dark = "#0d1117";
  h.theme.code_text_dark = "#e6edf3";
  h.theme.pyg_style_dark = "monokai";

  render::PdfOptions& p = l.pdf;
  p.creator = "KIVO for ChatGPT";
  // PDF colours are fractions from 0 to 1. This is the HTML gradient end "#10a37f": 16/255≈0.063,
  // 163/255≈0.64, 127/255≈0.498.
  p.assistant_glyph_rgb = render::Rgb{0.063, 0.64, 0.498};
  p.assistant_logo_png = "openai-blossom-black.png";
  p.assistant_logo_mm = 8.2;
  // 244/255≈0.957, which matches the HTML user bubble "#f4f4f4".
  p.theme.user_bubble_rgb = render::Rgb{0.957, 0.957, 0.957};
  p.theme.code_bg_rgb = render::Rgb{0.976, 0.976, 0.976};
  p.theme.code_text_rgb = render::Rgb{0.12, 0.14, 0.16};
  p.theme.code_pyg_style = "default";
  return l;
}

}  // namespace kivo::editions::chatgpt_edition

// The document renderers: one conversation as an HTML, Markdown or plain-text document, plus the
// image policy applied once per save before any format is rendered.
//
// All functions are safe to call from several threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/html_escape.h"
#include "core/message.h"

namespace kivo::render {

struct DocumentInput {
  std::string title;  // final document title
  std::string url;    // conversation address
  std::string ts;     // display timestamp, written unchanged
  std::vector<ChatMessage> messages;
  std::optional<std::string> tags;  // preformatted tag text
  bool is_temporary_chat = false;   // the URL line shows a notice instead of the address
};

// Colours and highlighter styles of the modern HTML style; an unset key keeps its default.
struct HtmlTheme {
  std::optional<std::string> bg;                  // "#f7f7f8"
  std::optional<std::string> accent;              // "#1a73e8"
  std::optional<std::string> user_bubble;         // "#f1f3f4"
  std::optional<std::string> user_bubble_border;  // "#e4e7ea"
  std::optional<std::string> code_bg;             // "#0d1117"
  std::optional<std::string> code_text;           // "#e6edf3"
  std::optional<std::string> pyg_style;           // "monokai"
  std::optional<std::string> code_bg_dark;        // "#0d1117"
  std::optional<std::string> code_text_dark;      // "#e6edf3"
  std::optional<std::string> pyg_style_dark;      // "monokai"
};

// The assistant's head mark as SVG files in the brand asset folder.
struct AssistantLogo {
  std::string light;  // file name for the light scheme; decides whether a logo is shown
  std::string dark;   // file name for the dark scheme
  int box = 32;       // box size in CSS pixels
  int scale = 64;     // background size in percent
};

// Replaces the user-content step: (part text, code entries, image entries) -> HTML.
using UserContentFn = std::function<std::string(
    const std::string& text, const std::vector<CodeBlock>&, const std::vector<ImageBlock>&)>;

struct HtmlOptions {
  std::optional<std::string> assistant_glyph_css;  // CSS background of the diamond mark
  std::optional<AssistantLogo> assistant_logo;
  std::optional<std::string> modern_font_stack;
  UserContentFn render_user_content_fn;
  std::string assistant_label;  // empty: the translated "Assistant"
  HtmlTheme theme;
};

// The whole self-contained HTML document (UTF-8), in the style HTML_STYLE selects.
std::string render_html(const DocumentInput& in, const HtmlOptions& options = {});

// Markdown text ending in one LF. An empty assistant_label means the translated "Assistant".
std::string render_markdown(const DocumentInput& in, const std::string& assistant_label = {});

// Plain text ending in one LF; pipe tables re-aligned by display width. use_role_labels picks
// the "----- 1. User -----" headings over "[1] User".
std::string render_text(const DocumentInput& in, bool use_role_labels = true,
                        const std::string& assistant_label = {});

// Normalises every message's image entries in place for the mode ("full", "downscale", "link",
// "mark"; absent means image_embed_mode()): fetches web images within a budget, downscales large
// embedded images, or drops image data.
void apply_image_embed_policy(std::vector<ChatMessage>& messages,
                              std::optional<std::string> mode = std::nullopt);

// The effective IMAGE_EMBED_MODE (environment, then settings), lower-cased; "downscale" for
// anything unknown.
std::string image_embed_mode();

using kivo::escape_html;  // core/html_escape.h

// The HTML fragment for one part of a non-user message: Markdown with tables and hard line
// breaks, typed HTML shown as text, code markers as code blocks (also inside list items), bare
// addresses linked. Never empty ("<p></p>" at least).
std::string text_to_html(const std::string& text, const std::vector<CodeBlock>& code_blocks);

}  // namespace kivo::render

/*
 * Turns a code block into lines of coloured segments using the same highlighter and token colours
 * as the HTML documents. colour_code asks the highlighter for HTML, fetches the style's map from
 * token class to colour (parsed from its CSS once per style name and cached under a mutex), then
 * walks the HTML. Span tags switch the current colour, and the text between them is unescaped and
 * split at newlines into segments. Any exception is logged once and becomes nullopt.
 */
#include "render/pdf/code_colour.h"

#include <map>
#include <mutex>
#include <string>

#include "core/logging.h"
#include "render/highlight.h"
#include "render/text_support.h"

namespace kivo::render::pdf {

namespace {

using ClassColours = std::map<std::string, Colour, std::less<>>;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Token class -> colour from the style rules the HTML documents carry
// (".prose .pyg .kw{color:#a0b1c2;...}"); classes coloured "inherit" are left out.
ClassColours parse_rules(const std::string& css) {
  ClassColours out;
  const std::string_view prefix = ".prose .pyg .";
  for (std::size_t at = css.find(prefix); at != std::string::npos; at = css.find(prefix, at)) {
    at += prefix.size();
    const std::size_t brace = css.find('{', at);
    if (brace == std::string::npos) break;
    const std::string cls = css.substr(at, brace - at);
    const std::size_t colour = css.find("color:#", brace);
    const std::size_t end = css.find('}', brace);
    // colour + 13 covers "color:#" (7 characters) plus six hex digits. A "color:#" found after
    // this rule's closing brace belongs to a later rule, so this class is skipped.
    if (colour == std::string::npos || colour > end || colour + 13 > css.size()) continue;
    int v[6];
    bool ok = true;
    // The && stops the loop from reading digits after the first bad one, and any non-hex character
    // skips the rule.
    for (int i = 0; i < 6; ++i) ok = ok && (v[i] = hex_digit(css[colour + 7 + i])) >= 0;
    if (!ok) continue;
    // Each pair of digits becomes one channel in 0..1; for example, "a0" gives (10*16+0)/255 =
    // 160/255, about 0.63.
    out[cls] = {(v[0] * 16 + v[1]) / 255.0, (v[2] * 16 + v[3]) / 255.0, (v[4] * 16 + v[5]) / 255.0};
  }
  return out;
}

const ClassColours& colours_for(std::string_view style_name) {
  static std::mutex mutex;
  // Entries are never erased, and std::map nodes do not move, so a returned reference stays valid
  // after the lock is released.
  static std::map<std::string, ClassColours, std::less<>> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(style_name); it != cache.end()) return it->second;
  return cache.emplace(std::string(style_name), parse_rules(token_css(style_name))).first->second;
}

}  // namespace

std::optional<std::vector<ColouredLine>> colour_code(std::string_view code,
                                                     std::string_view fence_word,
                                                     std::string_view style_name, Colour plain) {
  try {
    const std::optional<std::string> html = highlight_code(code, fence_word);
    if (!html) return std::nullopt;
    const ClassColours& classes = colours_for(style_name);
    // A style whose CSS yields no usable rules has nothing to colour with.
    if (classes.empty()) return std::nullopt;

    // Starts with one empty line so that text before the first newline has a line to go into.
    std::vector<ColouredLine> lines(1);
    Colour current = plain;
    std::string pending;
    // Called at each tag boundary, so the whole run of raw text between tags is unescaped at once.
    // For "a\nb" the piece "a" joins the current line, a new line is opened, and "b" starts it. A
    // piece in the same colour as the line's last segment is appended to it.
    auto flush = [&] {
      if (pending.empty()) return;
      std::string text = unescape_html(pending);
      pending.clear();
      std::size_t from = 0;
      while (true) {
        const std::size_t nl = text.find('\n', from);
        const std::string piece = text.substr(from, nl == std::string::npos ? nl : nl - from);
        if (!piece.empty()) {
          auto& line = lines.back();
          if (!line.empty() && line.back().colour == current) {
            line.back().text += piece;
          } else {
            line.push_back({piece, current});
          }
        }
        if (nl == std::string::npos) break;
        lines.emplace_back();
        from = nl + 1;
      }
    };
    const std::string& h = *html;
    for (std::size_t i = 0; i < h.size();) {
      if (h.compare(i, 13, "<span class=\"") == 0) {
        flush();
        const std::size_t q = h.find('"', i + 13);
        // Searched from i, so this finds the '>' that closes the opening tag itself.
        const std::size_t gt = h.find('>', i);
        if (q == std::string::npos || gt == std::string::npos) return std::nullopt;
        const auto it = classes.find(std::string_view(h).substr(i + 13, q - i - 13));
        // A class that the style does not colour is drawn in `plain`.
        current = it == classes.end() ? plain : it->second;
        i = gt + 1;
      } else if (h.compare(i, 7, "</span>") == 0) {
        flush();
        // Any closing tag resets to `plain`, so text after an inner span closes does not go back
        // to the outer span's colour.
        current = plain;
        i += 7;
      } else {
        pending += h[i++];
      }
    }
    flush();
    // A trailing newline leaves an empty last line, which is removed unless it is the only line.
    if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    return lines;
  } catch (...) {
    log_swallowed_exception_once("render.pdf.colour_code", "Code colouring failed for a PDF");
    return std::nullopt;
  }
}

}  // namespace kivo::render::pdf

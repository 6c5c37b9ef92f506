/*
 * Escapes text for HTML element content and for double-quoted attribute values. Each append
 * function finds the next special byte with a ByteSet, copies the run before it unchanged and
 * writes that byte's character reference, so text without special bytes is copied in a single
 * append. The returning versions reserve about one sixteenth extra room and delegate to the append
 * versions.
 */
#include "core/html_escape.h"

#include "core/text_util.h"

namespace kivo {

namespace {

constexpr ByteSet kElementSpecial("&<>");
constexpr ByteSet kAttributeSpecial("&<>\"");

}  // namespace

void append_escaped_html(std::string& out, std::string_view text) {
  std::size_t from = 0;
  std::size_t at;
  // E.g. "a<b" copies "a", writes "&lt;", then copies the tail "b" after the loop.
  while ((at = kElementSpecial.find_in(text, from)) != std::string_view::npos) {
    out.append(text.substr(from, at - from));
    out += text[at] == '&' ? "&amp;" : text[at] == '<' ? "&lt;" : "&gt;";
    from = at + 1;
  }
  out.append(text.substr(from));
}

void append_escaped_attr(std::string& out, std::string_view text) {
  std::size_t from = 0;
  std::size_t at;
  while ((at = kAttributeSpecial.find_in(text, from)) != std::string_view::npos) {
    out.append(text.substr(from, at - from));
    const char c = text[at];
    out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : "&quot;";
    from = at + 1;
  }
  out.append(text.substr(from));
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  append_escaped_html(out, text);
  return out;
}

std::string escape_attr(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  append_escaped_attr(out, text);
  return out;
}

}  // namespace kivo

#include "render/markdown_html.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "core/logging.h"
#include "core/text_util.h"
#include "render/markers.h"
#include "render/renderers.h"
#include "render/text_support.h"

namespace kivo::render {

namespace {

// Typed "&" and "<" travel through the converter as private-use characters, so HTML and entities
// in a message are shown as text; they come back as "&amp;" and "&lt;".
constexpr std::string_view kAmp = "\xEE\x80\x80";  // U+E000
constexpr std::string_view kLt = "\xEE\x80\x81";   // U+E001
constexpr std::string_view kGt = "\xEE\x80\x82";   // U+E002
constexpr std::string_view kAmpUrl = "%EE%80%80";  // the same inside a link target
constexpr std::string_view kLtUrl = "%EE%80%81";
// A code marker becomes U+E048 "KIVOCBTOKEN" <index> U+E049 for the converter's run.
constexpr std::string_view kTokenOpen = "\xEE\x81\x88KIVOCBTOKEN";
constexpr std::string_view kTokenClose = "\xEE\x81\x89";

// Column alignment as a style attribute: the style sheet's "text-align: left" would override the
// old align attribute.
constexpr int kOptions =
    CMARK_OPT_HARDBREAKS | CMARK_OPT_UNSAFE | CMARK_OPT_TABLE_PREFER_STYLE_ATTRIBUTES;

constexpr ByteSet kProtected("&<");

std::string protect(std::string_view text) {
  if (kProtected.find_in(text) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 64);
  for (char c : text) {
    if (c == '&') {
      out += kAmp;
    } else if (c == '<') {
      out += kLt;
    } else {
      out += c;
    }
  }
  return out;
}

std::string restore(std::string_view html) {
  if (html.find("\xEE\x80") == std::string_view::npos &&
      html.find("%EE%80%8") == std::string_view::npos) {
    return std::string(html);
  }
  std::string out;
  out.reserve(html.size() + 64);
  std::size_t i = 0;
  const std::size_t n = html.size();
  while (i < n) {
    const char c = html[i];
    if (c == '\xEE' && i + 2 < n && html[i + 1] == '\x80') {
      const char last = html[i + 2];
      if (last == '\x80') {
        out += "&amp;";
        i += 3;
        continue;
      }
      if (last == '\x81') {
        out += "&lt;";
        i += 3;
        continue;
      }
      if (last == '\x82') {
        out += "&gt;";
        i += 3;
        continue;
      }
    } else if (c == '%' && i + 9 <= n) {
      const std::string_view rest = html.substr(i, 9);
      if (rest == kAmpUrl) {
        out += "&amp;";
        i += 9;
        continue;
      }
      if (rest == kLtUrl) {
        out += "&lt;";
        i += 9;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::string token_for(std::size_t index) {
  std::string t(kTokenOpen);
  t += std::to_string(index);
  t += kTokenClose;
  return t;
}

// Valid code markers replaced by tokens; invalid ones stay as typed.
std::string insert_tokens(std::string_view text, const std::vector<CodeBlock>& blocks) {
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t pos = 0;
  while (auto m = find_marker(text, pos, static_cast<unsigned>(MarkerKind::Code))) {
    out.append(text.substr(pos, m->begin - pos));
    if (m->index && *m->index < blocks.size()) {
      out += token_for(*m->index);
    } else {
      out.append(text.substr(m->begin, m->end - m->begin));
    }
    pos = m->end;
  }
  out.append(text.substr(pos));
  return out;
}

struct TokenPiece {
  bool is_token = false;
  std::string text;  // text between tokens
  std::size_t index = 0;
};

// Splits a literal into text and token pieces (text pieces may be empty).
std::vector<TokenPiece> split_tokens(std::string_view s) {
  std::vector<TokenPiece> pieces;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = s.find(kTokenOpen, pos);
    if (open == std::string_view::npos) break;
    std::size_t p = open + kTokenOpen.size();
    const std::size_t digits = p;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p;
    if (p == digits || s.substr(p, kTokenClose.size()) != kTokenClose || p - digits > 9) {
      pos = open + 1;
      continue;
    }
    pieces.push_back({false, std::string(s.substr(0, open)), 0});
    pieces.push_back({true, {}, std::stoul(std::string(s.substr(digits, p - digits)))});
    s.remove_prefix(p + kTokenClose.size());
    pos = 0;
  }
  pieces.push_back({false, std::string(s), 0});
  return pieces;
}

bool contains_token(const char* literal) {
  return literal != nullptr && std::string_view(literal).find(kTokenOpen) != std::string_view::npos;
}

bool is_blank_text(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

cmark_node* new_text(const std::string& literal) {
  cmark_node* n = cmark_node_new(CMARK_NODE_TEXT);
  cmark_node_set_literal(n, literal.c_str());
  return n;
}

cmark_node* new_html(cmark_node_type type, const std::string& literal) {
  cmark_node* n = cmark_node_new(type);
  cmark_node_set_literal(n, literal.c_str());
  return n;
}

void drop(cmark_node* node) {
  cmark_node_unlink(node);
  cmark_node_free(node);
}

bool is_break(cmark_node* n) {
  const auto t = cmark_node_get_type(n);
  return t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK;
}

// Removes the line breaks and white space a split left at the paragraph's edges, and the
// paragraph itself when nothing but white space is left.
void tidy_paragraph(cmark_node* para) {
  while (cmark_node* first = cmark_node_first_child(para)) {
    if (is_break(first)) {
      drop(first);
      continue;
    }
    if (cmark_node_get_type(first) == CMARK_NODE_TEXT) {
      const std::string_view lit =
          cmark_node_get_literal(first) ? cmark_node_get_literal(first) : "";
      const std::size_t b = lit.find_first_not_of(" \t");
      if (b == std::string_view::npos) {
        drop(first);
        continue;
      }
      if (b > 0) cmark_node_set_literal(first, std::string(lit.substr(b)).c_str());
    }
    break;
  }
  while (cmark_node* last = cmark_node_last_child(para)) {
    if (is_break(last)) {
      drop(last);
      continue;
    }
    if (cmark_node_get_type(last) == CMARK_NODE_TEXT) {
      const std::string_view lit = cmark_node_get_literal(last) ? cmark_node_get_literal(last) : "";
      const std::size_t e = lit.find_last_not_of(" \t");
      if (e == std::string_view::npos) {
        drop(last);
        continue;
      }
      if (e + 1 < lit.size())
        cmark_node_set_literal(last, std::string(lit.substr(0, e + 1)).c_str());
    }
    break;
  }
  if (cmark_node_first_child(para) == nullptr) drop(para);
}

// A token inside a paragraph's own text ends the paragraph: the code block follows as a block
// of its own, and the rest of the text continues in a new paragraph, so the HTML stays valid
// and an enclosing list item keeps its place.
void split_paragraph(cmark_node* text_node, const std::vector<CodeBlock>& blocks) {
  cmark_node* para = cmark_node_parent(text_node);
  const auto pieces = split_tokens(cmark_node_get_literal(text_node));

  cmark_node* before = cmark_node_new(CMARK_NODE_PARAGRAPH);
  while (cmark_node* first = cmark_node_first_child(para)) {
    if (first == text_node) break;
    cmark_node_append_child(before, first);
  }
  if (!pieces.front().text.empty()) cmark_node_append_child(before, new_text(pieces.front().text));
  cmark_node_insert_before(para, before);
  tidy_paragraph(before);

  for (std::size_t k = 1; k + 1 < pieces.size(); ++k) {
    const auto& piece = pieces[k];
    if (piece.is_token) {
      cmark_node_insert_before(
          para, new_html(CMARK_NODE_HTML_BLOCK, code_element_html(blocks[piece.index])));
    } else if (!is_blank_text(piece.text)) {
      cmark_node* middle = cmark_node_new(CMARK_NODE_PARAGRAPH);
      cmark_node_append_child(middle, new_text(piece.text));
      cmark_node_insert_before(para, middle);
      tidy_paragraph(middle);
    }
  }

  cmark_node* after = cmark_node_new(CMARK_NODE_PARAGRAPH);
  if (!pieces.back().text.empty()) cmark_node_append_child(after, new_text(pieces.back().text));
  while (cmark_node* next = cmark_node_next(text_node)) cmark_node_append_child(after, next);
  cmark_node_insert_before(para, after);
  tidy_paragraph(after);
  drop(para);
}

// Elsewhere (emphasis, links, headings, table cells) the code element goes in where the token
// stood.
void split_inline(cmark_node* text_node, const std::vector<CodeBlock>& blocks) {
  for (const auto& piece : split_tokens(cmark_node_get_literal(text_node))) {
    if (piece.is_token) {
      cmark_node_insert_before(
          text_node, new_html(CMARK_NODE_HTML_INLINE, code_element_html(blocks[piece.index])));
    } else if (!piece.text.empty()) {
      cmark_node_insert_before(text_node, new_text(piece.text));
    }
  }
  drop(text_node);
}

// The converter takes an indented "## Heading" for code; such a block becomes the heading.
void repair_heading(cmark_node* node) {
  const char* info = cmark_node_get_fence_info(node);
  if (info != nullptr && !trim(info).empty()) return;
  std::string_view lit = cmark_node_get_literal(node) ? cmark_node_get_literal(node) : "";
  while (!lit.empty() && lit.back() == '\n') lit.remove_suffix(1);
  if (lit.find('\n') != std::string_view::npos) return;
  const std::size_t p = lit.find_first_not_of(" \t");
  if (p == std::string_view::npos) return;
  std::size_t hashes = 0;
  while (p + hashes < lit.size() && lit[p + hashes] == '#') ++hashes;
  if (hashes == 0 || hashes > 6) return;
  const std::size_t gap = p + hashes;
  if (gap >= lit.size() || (lit[gap] != ' ' && lit[gap] != '\t')) return;
  const std::string title = trim(lit.substr(gap));
  if (title.empty()) return;
  cmark_node* heading = cmark_node_new(CMARK_NODE_HEADING);
  cmark_node_set_heading_level(heading, static_cast<int>(hashes));
  cmark_node_append_child(heading, new_text(title));
  cmark_node_replace(node, heading);
  cmark_node_free(node);
}

// A link whose target is not a web address, a mail address or a place in the document (a
// "javascript:" link, say) would run or open something from the saved file: its text stays,
// the link goes. An image keeps only web and inline image addresses; otherwise its description
// stays as text.
void drop_unsafe_links(cmark_node* doc) {
  std::vector<cmark_node*> unsafe;
  cmark_iter* it = cmark_iter_new(doc);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(it);
    const auto type = cmark_node_get_type(node);
    if (type != CMARK_NODE_LINK && type != CMARK_NODE_IMAGE) continue;
    const char* url = cmark_node_get_url(node);
    if (!is_safe_link_target(url ? url : "", type == CMARK_NODE_IMAGE)) unsafe.push_back(node);
  }
  cmark_iter_free(it);
  for (cmark_node* node : unsafe) {
    while (cmark_node* child = cmark_node_first_child(node)) cmark_node_insert_before(node, child);
    cmark_node_free(node);
  }
}

// One walk over the tree, then the edits: code blocks that are only a token become that code
// block, other code blocks may be headings, and tokens in text are split out. A split only
// creates text without tokens, so the nodes found by the walk are all there is to do.
void rewrite_tree(cmark_node* doc, const std::vector<CodeBlock>* blocks, bool headings) {
  std::vector<cmark_node*> code_nodes;
  std::vector<cmark_node*> token_texts;
  cmark_iter* it = cmark_iter_new(doc);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(it);
    const auto type = cmark_node_get_type(node);
    if (type == CMARK_NODE_CODE_BLOCK) {
      code_nodes.push_back(node);
    } else if (blocks != nullptr && type == CMARK_NODE_TEXT &&
               contains_token(cmark_node_get_literal(node))) {
      token_texts.push_back(node);
    }
  }
  cmark_iter_free(it);

  for (cmark_node* node : code_nodes) {
    if (blocks != nullptr && contains_token(cmark_node_get_literal(node))) {
      const auto pieces = split_tokens(cmark_node_get_literal(node));
      if (pieces.size() == 3 && is_blank_text(pieces[0].text) && is_blank_text(pieces[2].text)) {
        cmark_node* html =
            new_html(CMARK_NODE_HTML_BLOCK, code_element_html((*blocks)[pieces[1].index]));
        cmark_node_replace(node, html);
        cmark_node_free(node);
        continue;
      }
    }
    if (headings) repair_heading(node);
  }
  for (cmark_node* node : token_texts) {
    if (cmark_node_get_type(cmark_node_parent(node)) == CMARK_NODE_PARAGRAPH) {
      split_paragraph(node, *blocks);
    } else {
      split_inline(node, *blocks);
    }
  }
}

// Tokens the tree step could not place (inside inline code, say) show as the marker again.
std::string untokenize(std::string html) {
  if (html.find(kTokenOpen) == std::string::npos) return html;
  std::string out;
  for (const auto& piece : split_tokens(html)) {
    if (piece.is_token) {
      out += "[[KIVO_CODE_BLOCK_" + std::to_string(piece.index) + "]]";
    } else {
      out += piece.text;
    }
  }
  return out;
}

cmark_syntax_extension* table_extension() {
  static cmark_syntax_extension* ext = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return cmark_find_syntax_extension("table");
  }();
  return ext;
}

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// Four spaces in a row, a tab or a fence: whether the text may hold an indented or fenced code
// block. One pass; searching for "    " would stop at every single space.
bool may_hold_code_block(std::string_view s) {
  int spaces = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ') {
      if (++spaces == 4) return true;
      continue;
    }
    spaces = 0;
    if (c == '\t') return true;
    if ((c == '`' || c == '~') && i + 2 < s.size() && s[i + 1] == c && s[i + 2] == c) return true;
  }
  return false;
}

bool is_identifier_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

}  // namespace

std::string code_element_html(const CodeBlock& block) {
  const std::string lang = trim(block.lang);
  std::string out;
  out.reserve(block.body.size() + 64);
  if (!block.title.empty()) {
    out += "<div class=\"artifact\"><div class=\"artifact-head\"><span class=\"artifact-title\">";
    append_escaped_html(out, block.title);
    out += "</span>";
    if (const std::string file = shown_file_name(block); !file.empty()) {
      out += "<span class=\"artifact-file\">";
      append_escaped_html(out, file);
      out += "</span>";
    }
    out += "</div>";
  }
  out += "<pre><code";
  if (!lang.empty()) {
    out += " class=\"language-";
    out += escape_attr(lang);
    out += '"';
  }
  out += '>';
  out += escape_html(block.body);
  out += "</code></pre>";
  if (!block.title.empty()) out += "</div>";
  return out;
}

std::string fallback_markdown_to_html(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  while (true) {
    std::size_t open = text.find("```", pos);
    std::size_t lang_end = std::string::npos;
    std::size_t close = std::string::npos;
    while (open != std::string::npos) {
      lang_end = open + 3;
      while (lang_end < text.size() && is_identifier_char(text[lang_end])) ++lang_end;
      if (lang_end < text.size() && text[lang_end] == '\n') {
        close = text.find("```", lang_end + 1);
        if (close != std::string::npos) break;
      }
      open = text.find("```", open + 1);
    }
    if (open == std::string::npos) break;
    plain_paragraphs_html(std::string_view(text).substr(pos, open - pos), pieces);
    const std::string lang = text.substr(open + 3, lang_end - open - 3);
    pieces.push_back(
        "<pre><code class=\"language-" + escape_attr(lang) + "\">" +
        escape_html(std::string_view(text).substr(lang_end + 1, close - lang_end - 1)) +
        "</code></pre>");
    pos = close + 3;
  }
  plain_paragraphs_html(std::string_view(text).substr(pos), pieces);
  if (pieces.empty()) return "<p></p>";
  return join(pieces, "\n");
}

bool is_safe_link_target(std::string_view url, bool image) {
  // Browsers ignore tabs and newlines inside a scheme. A leading space or control character is
  // written percent-encoded, which turns the address into a relative path: not a link either.
  std::string scheme;
  std::size_t i = 0;
  if (!url.empty() && url[0] == '#') return true;
  for (; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') break;
    // No scheme: a relative path, kept for an image (a file beside the document) only.
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return image;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  if (i >= url.size()) return image;
  if (scheme == "http" || scheme == "https") return true;
  if (image) {
    std::string rest;
    for (std::size_t k = i + 1; k < url.size() && rest.size() < 6; ++k) rest.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(url[k]))));
    return scheme == "data" && rest == "image/";
  }
  return scheme == "mailto";
}

std::string markdown_to_html(const std::string& text, const std::vector<CodeBlock>* code_blocks) {
  const bool with_codes = code_blocks != nullptr && !code_blocks->empty() &&
                          text.find("[[KIVO_CODE_BLOCK_") != std::string::npos;
  // Copies only when a step has something to change.
  std::string tokenized;
  if (with_codes) tokenized = insert_tokens(text, *code_blocks);
  const std::string& before = with_codes ? tokenized : text;
  std::string protected_text;
  const bool needs_protection = kProtected.find_in(before) != std::string::npos;
  if (needs_protection) protected_text = protect(before);
  const std::string& source = needs_protection ? protected_text : before;

  cmark_syntax_extension* table = table_extension();
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(kOptions));
  if (!parser) {
    log_swallowed_exception_once("render.markdown_parser",
                                 "Markdown converter unavailable; plain conversion used");
    return with_codes ? fallback_markdown_to_html(text)
                      : linkify_html(fallback_markdown_to_html(text));
  }
  if (table != nullptr) cmark_parser_attach_syntax_extension(parser.get(), table);
  cmark_parser_feed(parser.get(), source.data(), source.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));

  const bool has_tokens = with_codes && source.find(kTokenOpen) != std::string::npos;
  // A heading taken for code needs a "#" and an indented or fenced block.
  const bool headings = source.find('#') != std::string::npos && may_hold_code_block(source);
  if (has_tokens || headings) rewrite_tree(doc.get(), has_tokens ? code_blocks : nullptr, headings);
  if (source.find('[') != std::string::npos) drop_unsafe_links(doc.get());

  char* rendered =
      cmark_render_html(doc.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get()));
  const std::string_view raw = rendered ? std::string_view(rendered) : std::string_view();
  std::string html = needs_protection || raw.find(kAmpUrl.substr(0, 8)) != std::string_view::npos
                         ? restore(raw)
                         : std::string(raw);
  cmark_get_default_mem_allocator()->free(rendered);
  if (has_tokens) html = untokenize(std::move(html));
  html = linkify_html(std::move(html));
  if (is_blank_text(html)) return "<p></p>";
  return html;
}

std::string strip_breaks_before_block_ends(std::string html) {
  if (html.find("<br") == std::string::npos && html.find("<BR") == std::string::npos) return html;
  auto starts_ci = [&](std::size_t at, std::string_view word) {
    if (at + word.size() > html.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (std::tolower(static_cast<unsigned char>(html[at + k])) != word[k]) return false;
    }
    return true;
  };
  auto is_br_at = [&](std::size_t at) {
    if (!starts_ci(at, "<br")) return false;
    const std::size_t k = at + 3;
    return k < html.size() && (html[k] == '>' || html[k] == '/' || html[k] == ' ' ||
                               html[k] == '\t' || html[k] == '\n');
  };
  // Copied out only from the first run of breaks to drop.
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t pos = html.find('<', i);
    while (pos != std::string::npos && !is_br_at(pos)) pos = html.find('<', pos + 1);
    if (pos == std::string::npos) break;
    std::size_t j = pos;
    while (j < html.size() && is_br_at(j)) {
      const std::size_t close = html.find('>', j);
      if (close == std::string::npos) {
        j = html.size();
        break;
      }
      j = close + 1;
      while (j < html.size() && std::isspace(static_cast<unsigned char>(html[j]))) ++j;
    }
    const bool before_end = starts_ci(j, "</p>") || starts_ci(j, "</li>") ||
                            starts_ci(j, "</td>") || starts_ci(j, "</th>");
    if (before_end) {
      if (out.empty()) out.reserve(html.size());
      out.append(html, copied, pos - copied);
      copied = j;
    }
    i = j;
  }
  if (copied == 0) return html;
  out.append(html, copied, std::string::npos);
  return out;
}

std::string text_to_html(const std::string& text, const std::vector<CodeBlock>& code_blocks) {
  std::string html = text.find('\r') == std::string::npos
                         ? markdown_to_html(text, &code_blocks)
                         : markdown_to_html(normalize_newlines(text), &code_blocks);
  html = strip_breaks_before_block_ends(std::move(html));
  if (is_blank_text(html)) return "<p></p>";
  return html;
}

}  // namespace kivo::render

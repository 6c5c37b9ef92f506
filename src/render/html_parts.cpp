/*
 * Turns message text and converted HTML into the final HTML pieces: user text with code and image
 * markers and a trailing address, prose with TeX math, captions, product cards, bar charts, image
 * grids, tagged generated images, wrapped shopping thumbnails and decorated code blocks. Every
 * pass scans tags with byte searches rather than a parser, and most return their input unchanged
 * when a quick search finds nothing to do. prose_html lifts math into private-use tokens, expands
 * image markers, converts Markdown, then swaps the tokens back for MathML or escaped TeX. The
 * caption, product and chart passes share replace_markers_html, which also swallows a paragraph
 * that holds nothing but a marker. group_image_runs leaves out images that already carry the class
 * added by tag_generated_images, so generated images stay out of grids only if tagging runs first.
 */
#include "render/html_parts.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

#include "core/localization.h"
#include "core/tex_math.h"
#include "core/text_util.h"
#include "render/doc_common.h"
#include "render/highlight.h"
#include "render/markdown_html.h"
#include "render/markers.h"
#include "render/mathml.h"
#include "render/render_config.h"
#include "render/renderers.h"
#include "render/text_support.h"

namespace kivo::render {

namespace {

// A lifted formula travels through the Markdown converter as U+E04A <index> U+E04B: one plain
// text run to the converter, where a marker's brackets and underscores would each become nodes.
constexpr std::string_view kMathTokenOpen = "\xEE\x81\x8A";
constexpr std::string_view kMathTokenClose = "\xEE\x81\x8B";

// Bar and legend colours are picked by series index modulo 6, so a seventh series reuses the first
// colour.
constexpr const char* kChartColours[] = {"#6ab0f3", "#f0a868", "#7bc97b",
                                         "#d98ec6", "#8d8df0", "#e57373"};

// These are the six ASCII white-space bytes; bytes of multi-byte UTF-8 characters are all 0x80 or
// above, so they never count as space.
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Only the text side is lowered, so `word` must already be lower case. The result is false when
// the word would run past the end, e.g. "<p" checked at the last byte.
bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (at + word.size() > s.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(s[at + k])) != word[k]) return false;
  }
  return true;
}

// `word` is lower-case and starts with "<" (tags are found by their first byte).
std::size_t find_ci(std::string_view s, std::string_view word, std::size_t from) {
  while (from < s.size()) {
    const std::size_t lt = s.find(word[0], from);
    if (lt == std::string_view::npos) return lt;
    // Only a prefix is matched, so searching for "<p" also finds "<pre"; callers check the byte
    // that follows.
    if (starts_with_ci(s, lt, word)) return lt;
    from = lt + 1;
  }
  return std::string_view::npos;
}

// An empty view counts as blank.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_ws(c); });
}

// The value of an attribute in one tag ("" when absent), still escaped.
std::string_view attribute(std::string_view tag, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = tag.find(name, pos)) != std::string_view::npos) {
    // The name must follow white space, so "src" inside "data-src" is skipped. Only a
    // double-quoted value right after "=" is read; single-quoted or unquoted values give "".
    const bool boundary = pos > 0 && is_ws(tag[pos - 1]);
    const std::size_t eq = pos + name.size();
    if (boundary && eq + 1 < tag.size() && tag[eq] == '=' && tag[eq + 1] == '"') {
      const std::size_t close = tag.find('"', eq + 2);
      if (close == std::string_view::npos) return {};
      return tag.substr(eq + 2, close - eq - 2);
    }
    // The search resumes past this occurrence to look for a later, properly bounded one.
    pos = eq;
  }
  return {};
}

// A paragraph start tag ("<p>" or "<p ...>") ending right before `at`, with only white space in
// between; returns its offset.
std::optional<std::size_t> paragraph_open_before(std::string_view html, std::size_t at) {
  std::size_t j = at;
  while (j > 0 && is_ws(html[j - 1])) --j;
  // The byte before the white-space gap must close a tag; otherwise no start tag ends there.
  if (j == 0 || html[j - 1] != '>') return std::nullopt;
  const std::size_t lt = html.rfind('<', j - 1);
  if (lt == std::string_view::npos) return std::nullopt;
  if (!starts_with_ci(html, lt, "<p")) return std::nullopt;
  // This byte is in range because 'p' sits at lt+1 and the tag's '>' lies after it. The check
  // rejects tags such as "<pre>" and "<param>".
  const char after = html[lt + 2];
  if (after != '>' && !is_ws(after)) return std::nullopt;
  return lt;
}

// The end of a "</p>" that follows `at` after only white space.
std::optional<std::size_t> paragraph_close_after(std::string_view html, std::size_t at) {
  std::size_t j = at;
  while (j < html.size() && is_ws(html[j])) ++j;
  // starts_with_ci is false when j has reached the end, so a missing close is handled here too.
  if (!starts_with_ci(html, j, "</p>")) return std::nullopt;
  return j + 4;
}

template <typename Fn>
std::string replace_markers_html(std::string html, MarkerKind kind, Fn make) {
  if (html.find("[[KIVO_") == std::string::npos) return html;
  std::string out;
  std::size_t pos = 0;
  bool any = false;
  while (auto m = find_marker(html, pos, static_cast<unsigned>(kind))) {
    std::size_t begin = m->begin;
    std::size_t end = m->end;
    // The start tag must lie in text not yet copied; one before pos has already been emitted and
    // cannot be dropped.
    if (auto open = paragraph_open_before(html, m->begin); open && *open >= pos) {
      // Both tags are needed. A marker that shares its paragraph with other text is replaced
      // inline, and the tags stay.
      if (auto close = paragraph_close_after(html, m->end)) {
        begin = *open;
        end = *close;
      }
    }
    // Memory is reserved only once a marker is found, so input without markers costs no
    // allocation.
    if (!any) out.reserve(html.size() + 1024);
    any = true;
    out.append(html, pos, begin - pos);
    out += make(*m, begin != m->begin);
    pos = end;
  }
  // The prefix search can succeed while no marker of this kind exists, for example when only
  // markers of other kinds are present.
  if (!any) return html;
  out.append(html, pos, std::string::npos);
  return out;
}

// The paragraph pieces are joined with newlines, and nothing separates them from what `out`
// already holds.
void plain_paragraphs(std::string_view text, std::string& out) {
  std::vector<std::string> pieces;
  plain_paragraphs_html(text, pieces);
  out += join(pieces, "\n");
}

// A block without a source becomes a plain paragraph holding the escaped image_mark text.
std::string image_paragraph(const ImageBlock& b) {
  const std::string src = image_source(b);
  if (src.empty()) return "<p>" + escape_html(image_mark(b)) + "</p>";
  return "<p class=\"kivo-image\"><img src=\"" + escape_attr(src) + "\" alt=\"" +
         escape_attr(image_alt_text(b)) + "\"></p>";
}

// Text between markers becomes paragraphs, code markers become code elements and image markers
// become image paragraphs. A marker with no index, or with an index past its list, is dropped and
// nothing takes its place.
std::string content_with_markers(const std::string& text, const std::vector<CodeBlock>& code_blocks,
                                 const std::vector<ImageBlock>& image_blocks) {
  std::string out;
  const unsigned kinds = MarkerKind::Code | MarkerKind::Image;
  const bool has_entries = !code_blocks.empty() || !image_blocks.empty();
  // With no blocks at all, any marker text stays in the paragraphs as literal text.
  if (!has_entries || !find_marker(text, 0, kinds)) {
    plain_paragraphs(text, out);
    return out;
  }
  std::size_t pos = 0;
  while (auto m = find_marker(text, pos, kinds)) {
    plain_paragraphs(std::string_view(text).substr(pos, m->begin - pos), out);
    if (m->kind == MarkerKind::Code) {
      if (m->index && *m->index < code_blocks.size())
        out += code_element_html(code_blocks[*m->index]);
    } else if (m->index && *m->index < image_blocks.size()) {
      out += image_paragraph(image_blocks[*m->index]);
    }
    pos = m->end;
  }
  plain_paragraphs(std::string_view(text).substr(pos), out);
  return out;
}

// "words https://example.com" on one line: the index where the address starts, else npos.
std::size_t trailing_shared_link(const std::string& t) {
  // Multi-line text never ends in a shared address.
  if (t.find('\n') != std::string::npos || t.find('\r') != std::string::npos)
    return std::string::npos;
  std::size_t run = t.size();
  while (run > 0 && !is_ws(t[run - 1])) --run;
  for (std::size_t p = run; p < t.size(); ++p) {
    const std::string_view rest(t.data() + p, t.size() - p);
    std::size_t scheme = 0;
    if (rest.starts_with("http://")) scheme = 7;
    if (rest.starts_with("https://")) scheme = 8;
    // A scheme with nothing after it is not taken as an address.
    if (scheme == 0 || rest.size() == scheme) continue;
    // A text that is only an address has no words before it and is left as it is.
    if (trim(std::string_view(t).substr(0, p)).empty()) return std::string::npos;
    return p;
  }
  return std::string::npos;
}

// The offsets and the view point into the HTML that image_paragraphs scanned, so they are valid
// only while that string is unchanged.
struct ParagraphImage {
  std::size_t begin, end;  // the whole paragraph
  std::string_view img;    // the img tag
};

// Paragraphs that hold exactly one img tag and nothing else but white space.
std::vector<ParagraphImage> image_paragraphs(std::string_view html) {
  std::vector<ParagraphImage> found;
  std::size_t pos = 0;
  while ((pos = find_ci(html, "<p", pos)) != std::string_view::npos) {
    // The byte after "<p" must end or space the tag name, which skips "<pre" and "<param".
    const char after = pos + 2 < html.size() ? html[pos + 2] : '\0';
    if (after != '>' && !is_ws(after)) {
      pos += 2;
      continue;
    }
    const std::size_t open_end = html.find('>', pos);
    if (open_end == std::string_view::npos) break;
    // The first "</p>" after the start tag is taken as the close.
    const std::size_t close = find_ci(html, "</p>", open_end);
    if (close == std::string_view::npos) break;
    std::string_view inner = html.substr(open_end + 1, close - open_end - 1);
    while (!inner.empty() && is_ws(inner.front())) inner.remove_prefix(1);
    while (!inner.empty() && is_ws(inner.back())) inner.remove_suffix(1);
    // To count as exactly one tag, the content must start with "<img", end with '>', hold no other
    // '<', and have its only '>' as the last byte. So "<img><img>" and "<img> text" fail.
    if (starts_with_ci(inner, 0, "<img") && inner.back() == '>' &&
        inner.find('<', 1) == std::string_view::npos && inner.find('>') == inner.size() - 1) {
      found.push_back({pos, close + 4, inner});
    }
    // Scanning resumes right after the start tag.
    pos = open_end + 1;
  }
  return found;
}

// Counting stops at two, because the caller only asks whether there are fewer than two.
int count_img_tags(std::string_view html) {
  int n = 0;
  std::size_t pos = 0;
  while ((pos = find_ci(html, "<img", pos)) != std::string_view::npos) {
    ++n;
    pos += 4;
    if (n >= 2) break;
  }
  return n;
}

}  // namespace

std::string user_content_html(const std::string& text, const std::vector<CodeBlock>& code_blocks,
                              const std::vector<ImageBlock>& image_blocks) {
  const std::string trimmed = trim(text);
  // When no address is found, the body keeps the untrimmed text.
  std::string body_text = text;
  std::string link;
  if (const std::size_t at = trailing_shared_link(trimmed); at != std::string::npos) {
    body_text = rstrip(std::string_view(trimmed).substr(0, at));
    const std::string addr = trimmed.substr(at);
    link = "<p class=\"shared-link-url\"><a href=\"" + escape_attr(addr) + "\">" +
           escape_html(addr) + "</a></p>";
  }
  std::string html = content_with_markers(normalize_newlines(body_text), code_blocks, image_blocks);
  // The body always produces at least an empty paragraph.
  if (html.empty()) html = "<p></p>";
  return html + link;
}

std::string expand_captions_html(std::string html) {
  // A caption alone in its paragraph replaces the whole paragraph with an img-source paragraph
  // holding the untrimmed payload. An inline caption becomes an img-source span holding the
  // trimmed text. A blank caption removes the marker, along with its paragraph if it stood alone.
  return replace_markers_html(
      std::move(html), MarkerKind::Caption, [](const Marker& m, bool whole_paragraph) {
        const std::string caption = trim(m.payload);
        if (caption.empty()) return std::string();
        if (whole_paragraph) return "<p class=\"img-source\">" + std::string(m.payload) + "</p>";
        return "<span class=\"img-source\">" + caption + "</span>";
      });
}

std::string expand_math_html(std::string html, const std::vector<MathSpan>& spans,
                             const std::vector<MathFormula>& formulas) {
  // Each well-formed token becomes spans[index], shown as sanitized MathML when a formula with
  // MathML exists for its TeX and sanitizing succeeds. Otherwise it becomes the escaped source in
  // a math-tex span, with the display class for display math.
  if (spans.empty() || html.find(kMathTokenOpen) == std::string::npos) return html;
  std::string out;
  out.reserve(html.size() + html.size() / 2);
  std::size_t pos = 0;
  std::size_t at;
  while ((at = html.find(kMathTokenOpen, pos)) != std::string::npos) {
    std::size_t p = at + kMathTokenOpen.size();
    const std::size_t digits = p;
    std::size_t index = 0;
    // At most nine digits are read, so the index cannot overflow. For example, open, "12", close
    // gives index 12.
    while (p < html.size() && p - digits < 9 && html[p] >= '0' && html[p] <= '9')
      index = index * 10 + static_cast<std::size_t>(html[p++] - '0');
    // A malformed token, with no digits or no close, is copied through, and scanning resumes after
    // the digits.
    if (p == digits || html.compare(p, kMathTokenClose.size(), kMathTokenClose) != 0) {
      out.append(html, pos, p - pos);
      pos = p;
      continue;
    }
    out.append(html, pos, at - pos);
    pos = p + kMathTokenClose.size();
    // A well-formed token whose index has no span is removed, and nothing takes its place.
    if (index >= spans.size()) continue;
    const MathSpan& span = spans[index];
    if (const MathFormula* f = formula_with_mathml(formulas, span.tex)) {
      if (auto math = sanitized_mathml(f->mathml, span.tex, span.display)) {
        out += *math;
        continue;
      }
    }
    out += span.display ? "<span class=\"math-tex display\">" : "<span class=\"math-tex\">";
    append_escaped_html(out, span.source);
    out += "</span>";
  }
  out.append(html, pos, std::string::npos);
  return out;
}

std::string prose_html(const std::string& text, const std::vector<CodeBlock>& code_blocks,
                       const std::vector<ImageBlock>& image_blocks,
                       const std::vector<MathFormula>& formulas) {
  // Math is lifted first so the converter sees each formula as one token rather than TeX. Images
  // are expanded to embedded form before conversion. The tokens are swapped back only after
  // text_to_html has produced the HTML.
  std::string lifted = text;
  std::vector<MathSpan> spans;
  lift_tex_math(lifted, spans, kMathTokenOpen, kMathTokenClose);
  if (!image_blocks.empty()) {
    MarkerExpansion images;
    images.image = ImageForm::Embed;
    lifted = expand_markers(lifted, {}, image_blocks, images);
  }
  return expand_math_html(text_to_html(lifted, code_blocks), spans, formulas);
}

std::string reasoning_html(const std::string& reasoning, const std::string& lang) {
  // Blank reasoning gives "", so no empty disclosure appears. The body is prose without code or
  // image blocks.
  if (trim(reasoning).empty()) return {};
  return "<details class=\"reasoning\"><summary>" +
         escape_html(t("doc.reasoning", "Reasoning", lang)) +
         "</summary><div class=\"reasoning-body\">" + prose_html(reasoning, {}, {}) +
         "</div></details>";
}

std::string attached_files_html(const std::vector<AttachedFile>& files, const std::string& lang) {
  // Each file gets one details element. A file without a name gets the localized fallback label,
  // and the size span appears only when attached_file_size returns text.
  std::string out;
  for (const AttachedFile& f : files) {
    out += "<details class=\"attached-file\"><summary><span class=\"attached-name\">";
    append_escaped_html(out,
                        f.name.empty() ? t("doc.attached_file", "Attached file", lang) : f.name);
    out += "</span>";
    if (const std::string size = attached_file_size(f); !size.empty()) {
      out += "<span class=\"attached-size\">";
      out += size;
      out += "</span>";
    }
    out += "</summary>";
    if (!f.text.empty()) {
      out += "<pre class=\"attached-text\">";
      // A line break right after the start tag is not part of a pre's content.
      if (f.text.front() == '\n') out += '\n';
      append_escaped_html(out, f.text);
      out += "</pre>";
    }
    out += "</details>";
  }
  return out;
}

std::string tag_generated_images(std::string html, const std::vector<ImageBlock>& images) {
  // Each generated image's source is searched for in raw form, then attribute-escaped. Only the
  // first occurrence of each source is tagged.
  if (std::none_of(images.begin(), images.end(), [](const ImageBlock& b) { return b.gen; }))
    return html;
  // `out` aliases `html`, so every insert lands in the string that is returned.
  std::string& out = html;
  for (const auto& b : images) {
    if (!b.gen) continue;
    const std::string src = image_source(b);
    if (src.empty()) continue;
    std::size_t at = out.find("src=\"" + src + "\"");
    if (at == std::string::npos) at = out.find("src=\"" + escape_attr(src) + "\"");
    if (at == std::string::npos) continue;
    std::size_t img = std::string::npos;
    // The loop walks back from the src to the nearest "<img" start, passing over any other '<'.
    for (std::size_t p = out.rfind('<', at); p != std::string::npos;
         p = p == 0 ? std::string::npos : out.rfind('<', p - 1)) {
      if (starts_with_ci(out, p, "<img")) {
        img = p;
        break;
      }
    }
    if (img == std::string::npos) continue;
    const std::size_t tag_end = out.find('>', img);
    const std::string_view tag = std::string_view(out).substr(img, tag_end - img);
    // A tag that is already marked is skipped, so a duplicate source or a second call adds the
    // class only once.
    if (tag.find("kivo-gen-image") != std::string_view::npos) continue;
    // An existing class attribute gets the name prepended inside its quotes; 8 is the length of
    // the ` class="` prefix. Otherwise a new attribute is inserted right after "<img".
    if (const std::size_t cls = tag.find(" class=\""); cls != std::string_view::npos) {
      out.insert(img + cls + 8, "kivo-gen-image ");
    } else {
      out.insert(img + 4, " class=\"kivo-gen-image\"");
    }
  }
  return html;
}

std::string wrap_shopping_thumbnails(std::string html) {
  // Each img tag whose still-escaped src contains the mark is wrapped in a shop-tile span; other
  // tags are copied as they are.
  if (html.find(kShoppingThumbnailMark) == std::string::npos) return html;
  std::string out;
  out.reserve(html.size() + 256);
  std::size_t pos = 0;
  std::size_t img;
  while ((img = find_ci(html, "<img", pos)) != std::string::npos) {
    const std::size_t end = html.find('>', img);
    // An unterminated tag ends the scan, and the rest is copied verbatim.
    if (end == std::string::npos) break;
    const std::string_view tag(html.data() + img, end - img + 1);
    out.append(html, pos, img - pos);
    if (attribute(tag, "src").find(kShoppingThumbnailMark) != std::string_view::npos) {
      out += "<span class=\"shop-tile\">";
      out += tag;
      out += "</span>";
    } else {
      out += tag;
    }
    pos = end + 1;
  }
  out.append(html, pos, std::string::npos);
  return out;
}

std::string product_cards_html(const Json& items) {
  // Only object items count; non-array or empty input gives "". The first item's "k" field chooses
  // the layout for all: "hero" or "block" renders the first item alone, and anything else,
  // "carousel" when blank, renders a row of cards for every object.
  std::vector<const Json*> objects;
  if (items.is_array()) {
    for (const auto& it : items) {
      if (it.is_object()) objects.push_back(&it);
    }
  }
  if (objects.empty()) return {};
  std::string kind = trim(product_field(*objects.front(), "k"));
  if (kind.empty()) kind = "carousel";

  // No image element is made when "img" is blank, and the alt text comes from "t".
  auto image = [](const Json& item) {
    const std::string img = trim(product_field(item, "img"));
    if (img.empty()) return std::string();
    return "<img src=\"" + escape_attr(img) + "\" alt=\"" + escape_attr(product_field(item, "t")) +
           "\">";
  };
  // "t" and "p" appear on every kind when present, "c" only on carousel cards and "m" only on hero
  // cards. The rating from "r" gets a star prefix and, on hero cards, the "n" count: r "4.5" with
  // n "120" gives "★4.5 (120)".
  auto fields = [](const Json& item, const std::string& card_kind) {
    std::string f;
    if (auto t = product_field(item, "t"); !t.empty())
      f += "<div class=\"kivo-prod-name\">" + escape_html(t) + "</div>";
    if (auto p = product_field(item, "p"); !p.empty())
      f += "<div class=\"kivo-prod-price\">" + escape_html(p) + "</div>";
    if (card_kind == "carousel") {
      if (auto c = product_field(item, "c"); !c.empty())
        f += "<div class=\"kivo-prod-desc\">" + escape_html(c) + "</div>";
    } else if (card_kind == "hero") {
      if (auto m = product_field(item, "m"); !m.empty())
        f += "<div class=\"kivo-prod-shop\">" + escape_html(m) + "</div>";
    }
    if (auto r = product_field(item, "r"); !r.empty()) {
      std::string rating = "★" + r;
      if (card_kind == "hero") {
        if (auto n = product_field(item, "n"); !n.empty()) rating += " (" + n + ")";
      }
      f += "<div class=\"kivo-prod-rating\">" + escape_html(rating) + "</div>";
    }
    return f;
  };
  // Returns the start tag and sets `close` to the matching end tag. The card is a link opening in
  // a new tab when product_search_url gives an address, and a div otherwise.
  auto open_card = [](const Json& item, const std::string& cls, std::string& close) {
    const std::string link = product_search_url(item);
    if (link.empty()) {
      close = "</div>";
      return "<div class=\"" + cls + "\">";
    }
    close = "</a>";
    return "<a class=\"" + cls + " kivo-prod-link\" href=\"" + escape_attr(link) +
           "\" target=\"_blank\" rel=\"noopener\">";
  };

  std::string out;
  std::string close;
  if (kind == "hero" || kind == "block") {
    const Json& item = *objects.front();
    out += open_card(item, "kivo-prod-" + kind, close);
    out += image(item);
    // Block cards pass "block", so they show neither the "c" nor the "m" extra.
    out += "<div class=\"kivo-prod-info\">" + fields(item, kind) + "</div>";
    out += close;
    return out;
  }
  out += "<div class=\"kivo-prod-row\">";
  for (const Json* item : objects) {
    out += open_card(*item, "kivo-prod-card", close);
    out += image(*item);
    // Row cards always use the carousel fields, whatever the kind is.
    out += fields(*item, "carousel");
    out += close;
  }
  out += "</div>";
  return out;
}

std::string bar_chart_html(const Json& chart) {
  // For each category there is a label and one bar per series. Each bar's width is a percentage of
  // the largest numeric value across all series.
  const auto d = chart_data(chart);
  if (!d) return {};
  double max = 0.0;
  bool any = false;
  for (const auto& s : d->series) {
    for (const auto& v : s.values) {
      if (!is_json_number(v)) continue;
      // The first number seeds max, so all-negative data gives a negative max here.
      max = any ? std::max(max, json_number(v)) : json_number(v);
      any = true;
    }
  }
  // When there is no number, or max is not positive (NaN included), 1.0 keeps the division
  // defined; negative values then clamp to 0%. For example, with values 3 and 12, max is 12 and
  // the bar for 3 is 25.0% wide.
  if (!(max > 0.0)) max = 1.0;

  std::string out = "<div class=\"kivo-chart\">";
  if (!d->title.empty())
    out += "<div class=\"kivo-chart-title\">" + escape_html(d->title) + "</div>";
  if (!d->description.empty())
    out += "<div class=\"kivo-chart-desc\">" + escape_html(d->description) + "</div>";
  out += "<div class=\"kivo-chart-grid\">";
  for (std::size_t k = 0; k < d->categories.size(); ++k) {
    out += "<span class=\"kivo-chart-label\">" + escape_html(d->categories[k]) + "</span>";
    out += "<div class=\"kivo-chart-bars\">";
    for (std::size_t s = 0; s < d->series.size(); ++s) {
      const auto& values = d->series[s].values;
      // A missing or non-numeric value shows "0" with an empty bar.
      const bool numeric = k < values.size() && is_json_number(values[k]);
      const double v = numeric ? json_number(values[k]) : 0.0;
      const std::string shown = numeric ? chart_value_text(values[k]) : "0";
      const double pct = std::clamp(v / max * 100.0, 0.0, 100.0);
      char width[32];
      std::snprintf(width, sizeof width, "%.1f", pct);
      out += "<div class=\"kivo-chart-barline\"><span class=\"kivo-chart-bar\" style=\"width:";
      out += width;
      out += "%;background:";
      out += kChartColours[s % 6];
      out += "\"></span><span class=\"kivo-chart-val\">" + escape_html(shown) + "</span></div>";
    }
    out += "</div>";
  }
  out += "</div>";
  // The legend appears only with two or more series and uses the bar colour order.
  if (d->series.size() > 1) {
    out += "<div class=\"kivo-chart-legend\">";
    for (std::size_t s = 0; s < d->series.size(); ++s) {
      out += "<span><span class=\"kivo-chart-swatch\" style=\"background:";
      out += kChartColours[s % 6];
      out += "\"></span>" + escape_html(d->series[s].label) + "</span>";
    }
    out += "</div>";
  }
  out += "</div>";
  return out;
}

std::string expand_products_html(std::string html) {
  // The paragraph flag is ignored. A marker alone in its paragraph loses the paragraph, so the
  // card markup does not sit inside a p.
  return replace_markers_html(std::move(html), MarkerKind::Products, [](const Marker& m, bool) {
    return product_cards_html(decode_products(m.payload));
  });
}

std::string expand_charts_html(std::string html) {
  // The paragraph flag is ignored here as well; an invalid chart gives "", which removes the
  // marker.
  return replace_markers_html(std::move(html), MarkerKind::Chart, [](const Marker& m, bool) {
    return bar_chart_html(decode_chart(m.payload));
  });
}

std::string group_image_runs(std::string html, const std::vector<std::string>& chart_sources) {
  // Cheap counting rules out most HTML before the paragraphs are scanned.
  if (count_img_tags(html) < 2) return html;
  const auto paragraphs = image_paragraphs(html);
  if (paragraphs.size() < 2) return html;

  auto excluded = [&](std::string_view img) {
    if (img.find("kivo-gen-image") != std::string_view::npos) return true;
    if (chart_sources.empty()) return false;
    const std::string src = unescape_html(attribute(img, "src"));
    return std::find(chart_sources.begin(), chart_sources.end(), src) != chart_sources.end();
  };

  std::string out;
  std::size_t pos = 0;
  std::size_t i = 0;
  while (i < paragraphs.size()) {
    std::size_t j = i + 1;
    // The run grows while the gap between neighbouring image paragraphs is blank.
    while (j < paragraphs.size() &&
           is_blank(std::string_view(html).substr(paragraphs[j - 1].end,
                                                  paragraphs[j].begin - paragraphs[j - 1].end))) {
      ++j;
    }
    // A single paragraph is not grouped, and neither is a run holding a generated image or an
    // image whose unescaped src is in chart_sources. Either way, i jumps past the whole run.
    const bool group =
        j - i >= 2 && std::none_of(paragraphs.begin() + static_cast<std::ptrdiff_t>(i),
                                   paragraphs.begin() + static_cast<std::ptrdiff_t>(j),
                                   [&](const ParagraphImage& p) { return excluded(p.img); });
    if (group) {
      if (out.empty()) out.reserve(html.size() + 256);
      out.append(html, pos, paragraphs[i].begin - pos);
      out += "<div class=\"kivo-img-grid\">";
      for (std::size_t k = i; k < j; ++k) {
        out += "<span class=\"kivo-img-tile\">";
        out += paragraphs[k].img;
        out += "</span>";
      }
      out += "</div>";
      pos = paragraphs[j - 1].end;
    }
    i = j;
  }
  // pos stays 0 only when nothing was grouped, since every grouped run ends past offset 0.
  if (pos == 0) return html;
  out.append(html, pos, std::string::npos);
  return out;
}

std::string decorate_code_blocks(const std::string& html) {
  // Without "<pre" the input is returned as it is. The reserve allows room for the added span
  // markup.
  if (html.find("<pre") == std::string::npos) return html;
  std::string out;
  out.reserve(html.size() + html.size() / 2);
  append_decorated_code_blocks(out, html);
  return out;
}

void append_decorated_code_blocks(std::string& out, std::string_view html) {
  // Each pre holding a code block may be coloured, and a block with a language class is wrapped in
  // a codewrap div with its display name above it.
  if (html.find("<pre") == std::string_view::npos) {
    out += html;
    return;
  }
  std::size_t pos = 0;
  std::size_t pre;
  while ((pre = html.find("<pre", pos)) != std::string_view::npos) {
    const char after = pre + 4 < html.size() ? html[pre + 4] : '\0';
    const std::size_t pre_end = html.find('>', pre);
    // When the byte after "<pre" neither closes nor spaces the name, or the tag never ends, those
    // four bytes are copied and the search moves on.
    if ((after != '>' && !is_ws(after)) || pre_end == std::string_view::npos) {
      out.append(html.substr(pos, pre + 4 - pos));
      pos = pre + 4;
      continue;
    }
    const std::size_t code = pre_end + 1;
    const std::size_t code_end = html.find('>', code);
    const std::size_t close = html.find("</pre>", code);
    // The pre must be followed at once by "<code" whose tag ends before the first "</pre>".
    // Otherwise only the pre start tag is copied, and scanning continues inside the block.
    if (html.compare(code, 5, "<code") != 0 || code_end == std::string_view::npos ||
        close == std::string_view::npos || code_end > close) {
      out.append(html.substr(pos, pre_end + 1 - pos));
      pos = pre_end + 1;
      continue;
    }
    const std::string_view pre_tag(html.data() + pre, pre_end - pre + 1);
    const std::string_view code_tag(html.data() + code, code_end - code + 1);
    const std::string_view cls = attribute(code_tag, "class");
    std::optional<std::string> lang;  // set when the class is "language-<name>"
    // The language is the unescaped rest of the class: "language-c++" gives "c++". A class holding
    // other names first, such as "x language-py", sets no language.
    if (cls.starts_with("language-")) lang = unescape_html(cls.substr(9));

    std::string block;
    // Colouring: a bare pre holding a code whose only attribute is the language class.
    const bool plain_pre = pre_tag == "<pre>";
    const bool only_class = lang && code_tag == "<code class=\"" + std::string(cls) + "\">";
    const std::size_t code_close = html.rfind("</code>", close);
    // The code must also end exactly where the pre ends, with "</code>" directly before "</pre>".
    // The entity-decoded text is what highlight_code receives.
    if (plain_pre && only_class && code_close != std::string_view::npos && code_close > code_end &&
        code_close + 7 == close) {
      const std::string source =
          unescape_html(html.substr(code_end + 1, code_close - code_end - 1));
      if (auto coloured = highlight_code(source, *lang)) {
        // The coloured block keeps the original code tag under a pyg pre, matching the ".prose
        // .pyg" scope of token_css.
        block = "<pre class=\"pyg\">";
        block += code_tag;
        block += *coloured;
        block += "</code></pre>";
      }
    }
    // When colouring is skipped, or highlight_code gives nullopt, the block is copied unchanged.
    if (block.empty()) block.assign(html.substr(pre, close + 6 - pre));

    out.append(html.substr(pos, pre - pos));
    // A language that is only white space gets no label.
    if (lang && !trim(*lang).empty()) {
      out += "<div class=\"codewrap\"><div class=\"codelang\">";
      out += escape_html(language_display_name(*lang));
      out += "</div>";
      out += block;
      out += "</div>";
    } else {
      out += block;
    }
    pos = close + 6;
  }
  out.append(html.substr(pos));
}

}  // namespace kivo::render

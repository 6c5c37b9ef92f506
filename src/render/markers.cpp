/*
 * Finds content markers in message text and rewrites them into the text forms a renderer asks for.
 * find_marker looks for the shared "[[KIVO_" start and matches what follows against a prefix
 * table, keeping only kinds whose bit is set in a mask. expand_markers builds that mask from a
 * MarkerExpansion and the entries at hand, then walks the markers left to right, copying the text
 * between them and appending each marker's expansion. The other functions turn image, code, math,
 * product and chart entries into Markdown or plain text. Product and chart payloads are Base64
 * JSON, and a bad payload yields an empty list or object.
 */
#include "render/markers.h"

#include <algorithm>

#include "core/text_util.h"
#include "render/render_config.h"
#include "render/text_support.h"

namespace kivo::render {

namespace {

// Numeric prefixes take a decimal index that must be followed directly by "]]". The others take
// free text up to the first "]".
struct MarkerPrefix {
  std::string_view text;
  MarkerKind kind;
  bool numeric;
};

// Each entry maps the text after "[[KIVO_" to its kind. No entry is a prefix of another, so at
// most one can match at a given start.
constexpr MarkerPrefix kPrefixes[] = {
    {"CODE_BLOCK_", MarkerKind::Code, true}, {"IMAGE_", MarkerKind::Image, true},
    {"IMGCAP:", MarkerKind::Caption, false}, {"PRODUCTS:", MarkerKind::Products, false},
    {"CHART:", MarkerKind::Chart, false},    {"MATH_", MarkerKind::Math, true},
};

constexpr std::string_view kMarkerStart = "[[KIVO_";

// Each CR and each LF becomes one space, so "a\r\nb" becomes "a  b", with two spaces.
std::string one_line(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

std::optional<Marker> find_marker(std::string_view text, std::size_t from, unsigned kinds) {
  while (from < text.size()) {
    const std::size_t at = text.find(kMarkerStart, from);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t after = at + kMarkerStart.size();
    for (const auto& prefix : kPrefixes) {
      if ((kinds & static_cast<unsigned>(prefix.kind)) == 0) continue;
      if (text.substr(after, prefix.text.size()) != prefix.text) continue;
      const std::size_t body = after + prefix.text.size();
      if (prefix.numeric) {
        std::size_t p = body;
        while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
        // A known prefix with no digits, or with digits not followed by "]]", is not a marker. The
        // break drops this start, and the scan moves on.
        if (p == body || text.substr(p, 2) != "]]") break;
        Marker m{prefix.kind, at, p + 2, text.substr(body, p - body), std::nullopt};
        // Nine digits always fit in size_t, so a longer run leaves index empty and the marker
        // expands to nothing. For example, "[[KIVO_IMAGE_0012]]" gives payload "0012" and index
        // 12.
        if (p - body <= 9) {
          std::size_t v = 0;
          for (std::size_t k = body; k < p; ++k)
            v = v * 10 + static_cast<std::size_t>(text[k] - '0');
          m.index = v;
        }
        return m;
      }
      // Payloads never hold "]": the marker ends at the first one, which must open "]]".
      const std::size_t close = text.find(']', body);
      // "[[KIVO_IMGCAP:a]b]]" is rejected, because its first "]" is followed by "b".
      if (close == std::string_view::npos || text.substr(close, 2) != "]]") break;
      return Marker{prefix.kind, at, close + 2, text.substr(body, close - body), std::nullopt};
    }
    // Rescanning from the next character means a real marker that begins inside a rejected one is
    // still found.
    from = at + 1;
  }
  return std::nullopt;
}

// A non-blank data URI wins over src, and both are trimmed.
std::string image_source(const ImageBlock& b) {
  std::string s = trim(b.data_uri);
  if (!s.empty()) return s;
  return trim(b.src);
}

// Dropping "]" keeps the text from closing "![...]" early. When alt is blank, the title is used
// instead.
std::string image_alt_text(const ImageBlock& b) {
  std::string alt = trim(b.alt);
  if (alt.empty()) alt = trim(b.title);
  std::string out;
  out.reserve(alt.size());
  for (char c : alt) {
    if (c == ']') continue;
    out += (c == '\r' || c == '\n') ? ' ' : c;
  }
  return trim(out);
}

// The title is tried before alt here, which is the opposite order from image_alt_text.
std::string image_mark(const ImageBlock& b) {
  std::string title = trim(one_line(trim(b.title)));
  if (title.empty()) title = trim(one_line(trim(b.alt)));
  if (title.empty()) return "[画像]";
  return "[画像: " + title + "]";
}

std::string expand_image(const ImageBlock& b, ImageForm form) {
  switch (form) {
    case ImageForm::Embed: {
      std::string src = image_source(b);
      if (src.empty()) return image_mark(b);
      // A space would end the Markdown link target early.
      if (src.find(' ') != std::string::npos) src = replace_all(src, " ", "%20");
      std::string md = "![" + image_alt_text(b) + "](" + src + ")";
      // An inline image stays in its line. Other images are set off by blank lines so they form
      // their own paragraph.
      if (b.inline_image) return md;
      return "\n\n" + md + "\n\n";
    }
    // With a saved local copy, the image is embedded from that copy. Otherwise the result is a
    // plain link to src, or the mark when the image is inline or has no src.
    case ImageForm::Link: {
      if (!b.local_href.empty()) {
        // Unbalanced brackets or a backslash in the text would end or change the image syntax.
        std::string alt;
        for (char c : image_alt_text(b)) {
          if (c == '[' || c == '\\') alt += '\\';
          alt += c;
        }
        if (alt.empty()) alt = "画像";
        const std::string md = "![" + alt + "](" + b.local_href + ")";
        return b.inline_image ? md : "\n\n" + md + "\n\n";
      }
      const std::string src = trim(b.src);
      if (b.inline_image || src.empty()) return image_mark(b);
      std::string alt = image_alt_text(b);
      if (alt.empty()) alt = "画像";
      return "[" + alt + "](" + src + ")";
    }
    case ImageForm::Mark:
      return image_mark(b);
    case ImageForm::Keep:
      break;
  }
  // ImageForm::Keep gives nothing. expand_markers never reaches this, because with Keep it does
  // not match image markers at all.
  return {};
}

std::string fenced_code(const CodeBlock& c) {
  std::size_t longest = 0;
  // Each pass measures one run of backticks and skips past it. For the body "a```b````" the runs
  // are 3 and 4, so the fence is 5 backticks. A body with no backticks gets 3.
  for (std::size_t at = c.body.find('`'); at != std::string::npos; at = c.body.find('`', at)) {
    const std::size_t end = c.body.find_first_not_of('`', at);
    const std::size_t run = (end == std::string::npos ? c.body.size() : end) - at;
    longest = std::max(longest, run);
    at += run;
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  // A backtick in the info string would end a backtick fence's opening line.
  std::string lang = c.lang;
  std::erase(lang, '`');
  std::string out;
  out.reserve(c.body.size() + lang.size() + 2 * fence.size() + 6);
  out += "\n\n";
  out += fence;
  out += lang;
  out += '\n';
  out += c.body;
  out += '\n';
  out += fence;
  out += "\n\n";
  return out;
}

std::string shown_file_name(const CodeBlock& c) {
  std::string file = one_line(trim(c.file_name));
  // The trimmed, single-line file name is compared with the untrimmed title.
  if (file == c.title) file.clear();
  return file;
}

// For example, "a_b*" becomes "a\_b\*".
std::string markdown_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\':
      case '`':
      case '*':
      case '_':
      case '[':
      case ']':
      case '<':
      case '>':
      case '&':
      case '~':
        out += '\\';
        out += c;
        break;
      case '\r':
      case '\n':
        out += ' ';
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string code_title(const CodeBlock& c, TitleForm form) {
  // A code entry without a title gets nothing, whatever the form.
  if (c.title.empty() || form == TitleForm::None) return {};
  const std::string file = shown_file_name(c);
  switch (form) {
    case TitleForm::Markdown: {
      // The title is escaped so that a name such as "my_file_name" is not read as emphasis.
      std::string out = "\n\n**" + markdown_literal(c.title) + "**";
      if (!c.local_href.empty()) {
        // The saver names the copy in file_name, which may differ from what the service sent.
        const std::string saved = one_line(trim(c.file_name));
        out +=
            "\n\n[" + markdown_literal(saved.empty() ? c.title : saved) + "](" + c.local_href + ")";
      } else if (!file.empty()) {
        out += " (" + markdown_literal(file) + ")";
      }
      return out;
    }
    case TitleForm::Text:
      // The Text and Token forms keep the title as written, without escaping.
      return file.empty() ? c.title + "\n" : c.title + " (" + file + ")\n";
    case TitleForm::Token:
      return "\n\n" + std::string(kCodeTitleOpen) + c.title + std::string(kCodeTitleSep) + file;
    case TitleForm::None:
      break;
  }
  return {};
}

std::string dollar_math(const MathSpan& span) {
  if (!span.display) return "$" + span.tex + "$";
  return "\n$$\n" + span.tex + "\n$$\n";
}

namespace {

// Bad Base64 gives null. Parsing without exceptions gives a discarded value on bad JSON. The
// callers below replace both with an empty value through their type checks.
Json decode_payload(std::string_view payload) {
  const auto bytes = base64_decode(payload);
  if (!bytes) return nullptr;
  // nlohmann rejects invalid UTF-8 inside strings, which covers the UTF-8 check.
  return Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

Json decode_products(std::string_view payload) {
  Json j = decode_payload(payload);
  if (!j.is_array()) return Json::array();
  return j;
}

Json decode_chart(std::string_view payload) {
  Json j = decode_payload(payload);
  if (!j.is_object()) return Json::object();
  return j;
}

// A non-object item or a missing key gives "". Otherwise json_value_text turns the value into
// text.
std::string product_field(const Json& item, const char* key) {
  if (!item.is_object()) return {};
  const auto it = item.find(key);
  if (it == item.end()) return {};
  return json_value_text(*it);
}

// "q" is tried before "t", both trimmed. The query is percent-encoded after the fixed search path.
std::string product_search_url(const Json& item) {
  std::string q = trim(product_field(item, "q"));
  if (q.empty()) q = trim(product_field(item, "t"));
  if (q.empty()) return {};
  return std::string(kWebSearchOrigin) + "/search?tbm=shop&q=" + percent_encode_query(q);
}

// Each object item becomes one line: its "t" text, then its details joined by " / ". A missing
// kind counts as "carousel". Carousel items add "c", hero items add "m" and a count after the
// rating, and other kinds get only "p" and "r". For example, {"t":"Pen","p":"¥100","r":"4.5"}
// gives "Pen / ¥100 / ★4.5". Lines left empty after trimming are dropped.
std::string products_text(const Json& items) {
  if (!items.is_array()) return {};
  std::vector<std::string> lines;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    std::string kind = trim(product_field(item, "k"));
    if (kind.empty()) kind = "carousel";
    std::vector<std::string> details;
    if (auto p = product_field(item, "p"); !p.empty()) details.push_back(p);
    if (kind == "carousel") {
      if (auto c = trim(product_field(item, "c")); !c.empty()) details.push_back(c);
    } else if (kind == "hero") {
      if (auto m = product_field(item, "m"); !m.empty()) details.push_back(m);
    }
    if (auto r = product_field(item, "r"); !r.empty()) {
      std::string rating = "★" + r;
      if (kind == "hero") {
        if (auto n = product_field(item, "n"); !n.empty()) rating += " (" + n + ")";
      }
      details.push_back(rating);
    }
    std::string line = product_field(item, "t");
    if (!details.empty()) line += " / " + join(details, " / ");
    line = trim(line);
    if (!line.empty()) lines.push_back(line);
  }
  return join(lines, "\n");
}

// Categories are kept as text, and series values are kept as given. Non-object series are skipped.
// A series without a label is named 値1, 値2 and so on by its place among the kept series. Without
// categories or series, the result is nullopt.
std::optional<ChartData> chart_data(const Json& chart) {
  if (!chart.is_object()) return std::nullopt;
  ChartData d;
  if (auto it = chart.find("title"); it != chart.end()) d.title = trim(json_value_text(*it));
  if (auto it = chart.find("description"); it != chart.end())
    d.description = trim(json_value_text(*it));
  if (auto it = chart.find("cats"); it != chart.end() && it->is_array()) {
    for (const auto& c : *it) d.categories.push_back(json_value_text(c));
  }
  if (auto it = chart.find("series"); it != chart.end() && it->is_array()) {
    for (const auto& s : *it) {
      if (!s.is_object()) continue;
      ChartData::Series series;
      if (auto l = s.find("label"); l != s.end()) series.label = json_value_text(*l);
      if (series.label.empty()) series.label = "値" + std::to_string(d.series.size() + 1);
      if (auto v = s.find("values"); v != s.end() && v->is_array()) {
        series.values.assign(v->begin(), v->end());
      }
      d.series.push_back(std::move(series));
    }
  }
  if (d.categories.empty() || d.series.empty()) return std::nullopt;
  return d;
}

// Title and description lines come first, followed by a blank line when either exists. Then come
// the header, the separator and one row per category, with a blank cell where a series is short.
// For categories ["A","B"] and a series "x" with values [1], the rows are "| 項目 | x |",
// "|---|---|", "| A | 1 |" and "| B |  |".
std::string chart_table_text(const Json& chart) {
  const auto d = chart_data(chart);
  if (!d) return {};
  std::vector<std::string> lines;
  if (!d->title.empty()) lines.push_back(d->title);
  if (!d->description.empty()) lines.push_back(d->description);
  if (!lines.empty()) lines.emplace_back();
  std::vector<std::string> head{"項目"};
  for (const auto& s : d->series) head.push_back(s.label);
  lines.push_back("| " + join(head, " | ") + " |");
  lines.push_back("|" + join(std::vector<std::string>(head.size(), "---"), "|") + "|");
  for (std::size_t k = 0; k < d->categories.size(); ++k) {
    std::vector<std::string> row{d->categories[k]};
    for (const auto& s : d->series)
      row.push_back(k < s.values.size() ? chart_value_text(s.values[k]) : "");
    lines.push_back("| " + join(row, " | ") + " |");
  }
  return join(lines, "\n");
}

std::string expand_markers(std::string_view text, const std::vector<CodeBlock>& code_blocks,
                           const std::vector<ImageBlock>& image_blocks,
                           const MarkerExpansion& how, const std::vector<MathSpan>& math_spans) {
  // Only kinds that were asked for, and that have entries to draw from, go into the mask. Every
  // other marker is copied through as typed.
  unsigned kinds = 0;
  if (how.code != CodeForm::Keep && !code_blocks.empty())
    kinds |= static_cast<unsigned>(MarkerKind::Code);
  if (how.image != ImageForm::Keep && !image_blocks.empty())
    kinds |= static_cast<unsigned>(MarkerKind::Image);
  if (how.caption_text) kinds |= static_cast<unsigned>(MarkerKind::Caption);
  if (how.chart_table) kinds |= static_cast<unsigned>(MarkerKind::Chart);
  if (how.products_text) kinds |= static_cast<unsigned>(MarkerKind::Products);
  if (how.math != MathForm::Keep && !math_spans.empty())
    kinds |= static_cast<unsigned>(MarkerKind::Math);
  // When nothing is enabled, or the text has no marker start, the text comes back unchanged
  // without a scan.
  if (kinds == 0 || text.find(kMarkerStart) == std::string_view::npos) return std::string(text);

  std::string out;
  out.reserve(text.size() + 64);
  std::size_t pos = 0;
  // Scanning resumes at the end of each marker, so text appended by an expansion is never
  // searched.
  while (auto m = find_marker(text, pos, kinds)) {
    out.append(text.substr(pos, m->begin - pos));
    switch (m->kind) {
      case MarkerKind::Code:
        // A missing or out-of-range index drops the marker and adds nothing in its place.
        if (m->index && *m->index < code_blocks.size()) {
          const auto& c = code_blocks[*m->index];
          if (!c.title.empty()) out += code_title(c, how.title);
          out += how.code == CodeForm::Fenced ? fenced_code(c) : c.body;
        }
        break;
      case MarkerKind::Image:
        if (m->index && *m->index < image_blocks.size())
          out += expand_image(image_blocks[*m->index], how.image);
        break;
      case MarkerKind::Caption: {
        const std::string caption = trim(m->payload);
        // A blank caption removes the marker.
        if (!caption.empty()) out += "*" + caption + "*";
        break;
      }
      case MarkerKind::Chart:
        out += chart_table_text(decode_chart(m->payload));
        break;
      case MarkerKind::Products:
        out += products_text(decode_products(m->payload));
        break;
      case MarkerKind::Math:
        if (m->index && *m->index < math_spans.size()) {
          const MathSpan& span = math_spans[*m->index];
          if (how.math == MathForm::Dollars) {
            out += dollar_math(span);
          } else if (how.math == MathForm::Boxed && span.display) {
            out += fenced_code(CodeBlock{span.source, "latex"});
          } else if (how.math == MathForm::Boxed) {
            out += kMathOpen;
            out += span.source;
            out += kMathClose;
          } else {
            out += span.source;
          }
        }
        break;
    }
    pos = m->end;
  }
  // The text after the last marker is copied unchanged.
  out.append(text.substr(pos));
  return out;
}

}  // namespace kivo::render

#include "render/mathml.h"

#include <QString>
#include <QXmlStreamReader>
#include <algorithm>
#include <iterator>
#include <vector>

#include "core/tex_math.h"
#include "render/text_support.h"

namespace kivo::render {

namespace {

constexpr std::u16string_view kMathmlNamespace = u"http://www.w3.org/1998/Math/MathML";
constexpr int kMaxDepth = 64;

// Presentation MathML a typesetter writes. Not listed, and so dropped with their content:
// maction (interactive), mglyph (loads an image), annotation and annotation-xml (anything may
// hide there), and every element of another namespace.
constexpr std::string_view kElements[] = {
    "menclose", "merror", "mfrac",   "mi",       "mlabeledtr",  "mmultiscripts", "mn",
    "mo",       "mover",  "mpadded", "mphantom", "mprescripts", "mroot",         "mrow",
    "ms",       "mspace", "msqrt",   "mstyle",   "msub",        "msubsup",       "msup",
    "mtable",   "mtd",    "mtext",   "mtr",      "munder",      "munderover",    "none"};

// Layout attributes only: no href, src, style, class, id or event handler.
constexpr std::string_view kAttributes[] = {
    "accent",      "accentunder",   "align",   "columnalign",    "columnlines",  "columnspacing",
    "columnspan",  "depth",         "dir",     "display",        "displaystyle", "equalcolumns",
    "equalrows",   "fence",         "form",    "frame",          "framespacing", "height",
    "largeop",     "linethickness", "lspace",  "mathbackground", "mathcolor",    "mathsize",
    "mathvariant", "maxsize",       "minsize", "movablelimits",  "notation",     "rowalign",
    "rowlines",    "rowspacing",    "rowspan", "rspace",         "scriptlevel",  "separator",
    "stretchy",    "symmetric",     "voffset", "width"};

template <std::size_t N>
bool listed(std::string_view name, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// Values are words, numbers, lengths and colours ("0.1667em", "#cc0000", "center left"): no
// quote, angle bracket, colon or semicolon gets through, so no value can name a scheme or end the
// attribute.
bool plain_value(std::string_view v) {
  if (v.size() > 200) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '#' ||
           c == '.' || c == ',' || c == '%' || c == '-' || c == '+' || c == ' ' || c == '(' ||
           c == ')';
  });
}

bool in_mathml_namespace(const QXmlStreamReader& xml) {
  const QStringView ns = xml.namespaceUri();
  return ns.isEmpty() || ns == QStringView(kMathmlNamespace.data(), kMathmlNamespace.size());
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Equal once the ends are trimmed and every run of white space counts as one space.
bool same_but_spacing(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  auto skip = [](std::string_view s, std::size_t& k) {
    const std::size_t from = k;
    while (k < s.size() && is_space(s[k])) ++k;
    return k > from;
  };
  skip(a, i);
  skip(b, j);
  while (i < a.size() && j < b.size()) {
    if (a[i++] != b[j++]) return false;
    const bool space_a = skip(a, i);
    const bool space_b = skip(b, j);
    if (space_a != space_b && i < a.size() && j < b.size()) return false;
  }
  return i == a.size() && j == b.size();
}

enum class Kept { Element, Transparent };

}  // namespace

std::optional<std::string> sanitized_mathml(std::string_view mathml, std::string_view tex,
                                            bool display) {
  if (mathml.empty() || mathml.size() > kMaxMathmlBytes) return std::nullopt;
  QXmlStreamReader xml(QString::fromUtf8(mathml.data(), static_cast<int>(mathml.size())));
  std::string body;
  std::vector<Kept> open;  // elements written or passed through, innermost last
  int skipped_depth = 0;   // > 0 inside a dropped element
  bool root_seen = false;
  bool root_closed = false;
  bool shows_something = false;
  while (!xml.atEnd()) {
    switch (xml.readNext()) {
      case QXmlStreamReader::DTD:
        return std::nullopt;
      case QXmlStreamReader::StartElement: {
        if (root_closed) return std::nullopt;
        if (skipped_depth > 0) {
          ++skipped_depth;
          break;
        }
        if (open.size() + 1 > kMaxDepth) return std::nullopt;
        const std::string name = xml.name().toString().toStdString();
        if (!root_seen) {
          if (name != "math" || !in_mathml_namespace(xml)) return std::nullopt;
          root_seen = true;
          open.push_back(Kept::Transparent);
          break;
        }
        if (!in_mathml_namespace(xml)) {
          skipped_depth = 1;
          break;
        }
        // The first child of semantics is the presentation; its annotations are dropped below.
        if (name == "semantics") {
          open.push_back(Kept::Transparent);
          break;
        }
        if (!listed(name, kElements)) {
          skipped_depth = 1;
          break;
        }
        body += '<';
        body += name;
        for (const QXmlStreamAttribute& a : xml.attributes()) {
          if (!a.namespaceUri().isEmpty()) continue;
          const std::string attr = a.name().toString().toStdString();
          const std::string value = a.value().toString().toStdString();
          if (!listed(attr, kAttributes) || !plain_value(value)) continue;
          body += ' ';
          body += attr;
          body += "=\"";
          append_escaped_attr(body, value);
          body += '"';
        }
        body += '>';
        open.push_back(Kept::Element);
        break;
      }
      case QXmlStreamReader::EndElement:
        if (skipped_depth > 0) {
          --skipped_depth;
          break;
        }
        if (open.empty()) return std::nullopt;
        if (open.back() == Kept::Element) {
          body += "</";
          body += xml.name().toString().toStdString();
          body += '>';
        }
        open.pop_back();
        if (open.empty()) root_closed = true;
        break;
      case QXmlStreamReader::Characters:
        if (skipped_depth > 0 || open.empty()) break;
        if (!xml.isWhitespace()) shows_something = true;
        append_escaped_html(body, xml.text().toString().toStdString());
        break;
      default:  // comments, processing instructions, the document's start and end
        break;
    }
  }
  if (xml.hasError() || !root_closed || !shows_something) return std::nullopt;

  std::string out;
  out.reserve(body.size() + tex.size() + 160);
  out += display ? "<math display=\"block\">" : "<math>";
  out += "<semantics><mrow>";
  out += body;
  out += "</mrow><annotation encoding=\"application/x-tex\">";
  append_escaped_html(out, tex);
  out += "</annotation></semantics></math>";
  return out;
}

const MathFormula* formula_with_mathml(const std::vector<MathFormula>& formulas,
                                       std::string_view tex) {
  const MathFormula* loose = nullptr;
  for (const MathFormula& f : formulas) {
    if (f.mathml.empty()) continue;
    if (f.tex == tex) return &f;
    if (loose == nullptr && same_but_spacing(f.tex, tex)) loose = &f;
  }
  return loose;
}

}  // namespace kivo::render

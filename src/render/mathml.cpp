/*
 * Turns MathML from an outside source into one <math> element that keeps only allow-listed
 * presentation markup. XmlScanner reads the input strictly, one token per next() call, and
 * sanitized_mathml walks those tokens with three pieces of state. The first is a stack of every
 * open element name, used to match end tags. The second is a stack of the elements opened inside
 * the root, marking each as written or passed through. The third is a depth counter for subtrees
 * being dropped. formula_with_mathml picks which formula's MathML goes with a piece of TeX.
 */
#include "render/mathml.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <vector>

#include "core/tex_math.h"
#include "core/text_util.h"
#include "render/text_support.h"

namespace kivo::render {

namespace {

// The only xmlns value accepted; an element whose xmlns names anything else is foreign, and a root
// <math> with such an xmlns fails the formula.
constexpr std::string_view kMathmlNamespace = "http://www.w3.org/1998/Math/MathML";
// Counts every open element, dropped ones and the root included: the 65th nested start tag fails
// the whole formula.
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

// Linear search with exact, case-sensitive matching, so "MI" is not listed.
template <std::size_t N>
bool listed(std::string_view name, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// Values are words, numbers, lengths and colours ("0.1667em", "#cc0000", "center left"): no
// quote, angle bracket, colon or semicolon gets through, so no value can name a scheme or end the
// attribute.
bool plain_value(std::string_view v) {
  // A value that is too long or not plain drops just that attribute, never the element; an empty
  // value passes, since all_of is true on an empty range.
  if (v.size() > 200) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '#' ||
           c == '.' || c == ',' || c == '%' || c == '-' || c == '+' || c == ' ' || c == '(' ||
           c == ')';
  });
}

// Form feed counts here, but not in XmlScanner::skip_space.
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
    // A space run on one side only is a mismatch unless either string has already ended, which
    // lets trailing spaces differ: "x+y" against "x + y" is false, while "x + y " against "x + y"
    // is true.
    if (space_a != space_b && i < a.size() && j < b.size()) return false;
  }
  return i == a.size() && j == b.size();
}

// A strict reader of the XML a typesetter writes: elements, attributes in quotes, text, the five
// predefined entities and character references, comments, processing instructions and CDATA.
// Anything else that is not well-formed (a DTD, an unknown entity, a stray "<" or "&", a tag
// that does not match) fails the whole formula.
class XmlScanner {
 public:
  // Only a view is kept, so the input must outlive the scanner and every name or attribute name it
  // hands out.
  explicit XmlScanner(std::string_view s) : s_(s) {}

  // After Error the caller is expected to stop reading.
  enum class Token { StartElement, EndElement, Text, End, Error };
  // The name views the input; the value is an owned, decoded copy.
  struct Attribute {
    std::string_view name;
    std::string value;  // entities decoded
  };

  Token next() {
    // "<mi/>" yields StartElement, then on the next call an EndElement; name_ is untouched in
    // between, so it still reads "mi" and matches the caller's stack.
    if (self_closing_) {
      self_closing_ = false;
      return Token::EndElement;
    }
    if (pos_ >= s_.size()) return Token::End;
    if (s_[pos_] != '<') return text_until_tag();
    // Comments and processing instructions yield no token; the scan just carries on past them.
    if (starts("<!--")) return skip_to("-->") ? next() : Token::Error;
    if (starts("<?")) return skip_to("?>") ? next() : Token::Error;
    if (starts("<![CDATA[")) {
      // 9 is the length of "<![CDATA["; the content is returned verbatim as Text, with no entity
      // decoding.
      const std::size_t end = s_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return Token::Error;
      text_.assign(s_.substr(pos_ + 9, end - pos_ - 9));
      pos_ = end + 3;
      return Token::Text;
    }
    if (starts("<!")) return Token::Error;  // a DTD and its entities are never read
    if (starts("</")) {
      pos_ += 2;
      name_ = read_name();
      skip_space();
      // An end tag takes no attributes, only optional space before '>'.
      if (name_.empty() || pos_ >= s_.size() || s_[pos_] != '>') return Token::Error;
      ++pos_;
      return Token::EndElement;
    }
    ++pos_;
    // The name must follow '<' directly: "< mi>" reads an empty name and fails.
    name_ = read_name();
    if (name_.empty()) return Token::Error;
    attributes_.clear();
    while (true) {
      const bool spaced = skip_space();
      if (pos_ >= s_.size()) return Token::Error;
      if (s_[pos_] == '>') {
        ++pos_;
        return Token::StartElement;
      }
      if (s_.compare(pos_, 2, "/>") == 0) {
        pos_ += 2;
        self_closing_ = true;
        return Token::StartElement;
      }
      // An attribute must be preceded by white space, so `<mi a="1"b="2">` fails.
      const std::string_view attr = spaced ? read_name() : std::string_view();
      skip_space();
      if (attr.empty() || pos_ >= s_.size() || s_[pos_] != '=') return Token::Error;
      ++pos_;
      skip_space();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return Token::Error;
      const char quote = s_[pos_++];
      // The value ends at the first matching quote, so the other kind of quote may appear inside
      // it.
      const std::size_t end = s_.find(quote, pos_);
      if (end == std::string_view::npos) return Token::Error;
      std::string value;
      if (!decode(s_.substr(pos_, end - pos_), value)) return Token::Error;
      pos_ = end + 1;
      // A repeated attribute name fails the whole tag, as XML requires.
      for (const Attribute& seen : attributes_)
        if (seen.name == attr) return Token::Error;
      attributes_.push_back({attr, std::move(value)});
    }
  }

  // name() is meaningful after a start or end tag, attributes() after a start tag, and text()
  // after Text.
  std::string_view name() const { return name_; }
  const std::vector<Attribute>& attributes() const { return attributes_; }
  const std::string& text() const { return text_; }

 private:
  bool starts(std::string_view w) const { return s_.compare(pos_, w.size(), w) == 0; }

  bool skip_to(std::string_view end) {
    const std::size_t at = s_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  // Only XML white space counts here; the result tells next() whether an attribute was separated
  // from what came before.
  bool skip_space() {
    const std::size_t from = pos_;
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
    return pos_ > from;
  }

  std::string_view read_name() {
    const std::size_t from = pos_;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      // The first character may be a letter, a digit, '_', ':' or any byte of 0x80 or above; '-'
      // and '.' are allowed only after the first.
      const bool ok = std::isalnum(c) != 0 || c == '_' || c == ':' || c >= 0x80 ||
                      (pos_ > from && (c == '-' || c == '.'));
      if (!ok) break;
      ++pos_;
    }
    return s_.substr(from, pos_ - from);
  }

  Token text_until_tag() {
    std::size_t end = s_.find('<', pos_);
    if (end == std::string_view::npos) end = s_.size();
    text_.clear();
    if (!decode(s_.substr(pos_, end - pos_), text_)) return Token::Error;
    pos_ = end;
    return Token::Text;
  }

  // Entities decoded into `out`; false for a stray "&", an unknown entity or a bad reference.
  static bool decode(std::string_view in, std::string& out) {
    // Text never holds '<', because text_until_tag stops there; so this check matters for
    // attribute values such as a="<".
    if (in.find('<') != std::string_view::npos) return false;
    std::size_t from = 0;
    std::size_t amp;
    while ((amp = in.find('&', from)) != std::string_view::npos) {
      out.append(in.substr(from, amp - from));
      const std::size_t semi = in.find(';', amp);
      // The name between '&' and ';' may be at most 11 characters long; "&#x10FFFF;" fits.
      if (semi == std::string_view::npos || semi - amp > 12) return false;
      const std::string_view name = in.substr(amp + 1, semi - amp - 1);
      if (name == "amp") {
        out += '&';
      } else if (name == "lt") {
        out += '<';
      } else if (name == "gt") {
        out += '>';
      } else if (name == "quot") {
        out += '"';
      } else if (name == "apos") {
        out += '\'';
      } else if (name.size() > 1 && name[0] == '#') {
        // "&#x41;" gives digits "41" and cp = 4*16 + 1 = 65, the same as "&#65;"; an uppercase "X"
        // is read as a digit and fails.
        const bool hex = name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        if (digits.empty()) return false;
        unsigned long cp = 0;
        for (char c : digits) {
          const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : hex && std::isxdigit(static_cast<unsigned char>(c))
                            ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                            : -1;
          if (v < 0) return false;
          cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(v);
          // The bound is checked after each digit, so a long run of digits fails before cp can
          // wrap.
          if (cp > 0x10FFFF) return false;
        }
        // NUL and surrogate code points are rejected.
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        utf8_append(out, static_cast<char32_t>(cp));
      } else {
        return false;
      }
      from = semi + 1;
    }
    out.append(in.substr(from));
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool self_closing_ = false;
  std::string_view name_;
  std::vector<Attribute> attributes_;
  std::string text_;
};

// An element whose xmlns names another namespace, or whose name has a prefix: not MathML.
bool foreign(const XmlScanner& xml) {
  if (xml.name().find(':') != std::string_view::npos) return true;
  for (const auto& a : xml.attributes()) {
    if (a.name == "xmlns" && a.value != kMathmlNamespace) return true;
  }
  return false;
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_space(c); });
}

// Element means its end tag is written; Transparent marks <math> and <semantics>, whose tags are
// not copied because the output writes its own.
enum class Kept { Element, Transparent };

}  // namespace

// Attributes on <math> are never copied; block display comes only from `display`.
std::optional<std::string> sanitized_mathml(std::string_view mathml, std::string_view tex,
                                            bool display) {
  if (mathml.empty() || mathml.size() > kMaxMathmlBytes) return std::nullopt;
  XmlScanner xml(mathml);
  std::string body;  // the whole element, written in one go
  body.reserve(mathml.size() + tex.size() + 128);
  body += display ? "<math display=\"block\">" : "<math>";
  body += "<semantics><mrow>";
  // These views point into `mathml`, which stays alive for the whole call.
  std::vector<std::string_view> names;  // open elements, to match end tags
  names.reserve(16);
  std::vector<Kept> open;               // of those inside the root: written or passed through
  int skipped_depth = 0;                // > 0 inside a dropped element
  bool root_closed = false;
  bool shows_something = false;
  while (true) {
    const XmlScanner::Token token = xml.next();
    if (token == XmlScanner::Token::Error) return std::nullopt;
    if (token == XmlScanner::Token::End) break;
    if (token == XmlScanner::Token::Text) {
      // Outside the root, only white space may appear, before it or after it.
      if (open.empty() || root_closed) {
        if (!blank(xml.text())) return std::nullopt;  // text outside the root
        continue;
      }
      if (skipped_depth > 0) continue;
      // Only visible text counts: "<math><mspace width=\"1em\"/></math>" keeps nothing to show and
      // fails.
      if (!blank(xml.text())) shows_something = true;
      append_escaped_html(body, xml.text());
      continue;
    }
    if (token == XmlScanner::Token::EndElement) {
      // Tags are matched even inside dropped subtrees, so markup that is not well-formed fails
      // there too.
      if (names.empty() || names.back() != xml.name()) return std::nullopt;
      names.pop_back();
      if (skipped_depth > 0) {
        --skipped_depth;
        continue;
      }
      if (open.back() == Kept::Element) {
        body += "</";
        body += xml.name();
        body += '>';
      }
      open.pop_back();
      if (open.empty()) root_closed = true;
      continue;
    }
    // A start tag.
    if (root_closed || names.size() + 1 > kMaxDepth) return std::nullopt;
    names.push_back(xml.name());
    if (skipped_depth > 0) {
      ++skipped_depth;
      continue;
    }
    if (open.empty()) {
      // The first element must be a plain MathML <math>.
      if (xml.name() != "math" || foreign(xml)) return std::nullopt;
      open.push_back(Kept::Transparent);
      continue;
    }
    // The foreign element and all of its content are dropped; skipped_depth goes back to 0 at its
    // end tag.
    if (foreign(xml)) {
      skipped_depth = 1;
      continue;
    }
    // The first child of semantics is the presentation; its annotations are dropped below.
    if (xml.name() == "semantics") {
      // A nested <semantics> is handled the same way, with its own tags left out.
      open.push_back(Kept::Transparent);
      continue;
    }
    if (!listed(xml.name(), kElements)) {
      skipped_depth = 1;
      continue;
    }
    body += '<';
    body += xml.name();
    for (const auto& a : xml.attributes()) {
      if (!listed(a.name, kAttributes) || !plain_value(a.value)) continue;
      body += ' ';
      body += a.name;
      body += "=\"";
      append_escaped_attr(body, a.value);
      body += '"';
    }
    body += '>';
    open.push_back(Kept::Element);
  }
  // For example, "<math><mi>x</mi></math>" with tex "x", not in display mode, gives
  // <math><semantics><mrow><mi>x</mi></mrow><annotation
  // encoding="application/x-tex">x</annotation></semantics></math>.
  if (!root_closed || !names.empty() || !shows_something) return std::nullopt;

  body += "</mrow><annotation encoding=\"application/x-tex\">";
  append_escaped_html(body, tex);
  body += "</annotation></semantics></math>";
  return body;
}

// An exact TeX match wins even when a loose match came earlier; otherwise the first loose match is
// returned. Formulas with no MathML are never returned.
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

/*
 * Lays out MathML as a Formula: glyph runs, filled rules and strokes placed against a baseline
 * with y growing upward, plus width, ascent and descent. parse builds a Node tree with Qt's stream
 * reader and drops annotations. Layout::box dispatches on element name and builds each child's box
 * at its own origin, and place copies a child into its parent at an offset. Script levels shrink
 * by kScript, and Layout's first_ flag, set before each child is laid out, tells operator spacing
 * whether an operator leads its row. typeset_formula runs the layout, and draw_formula paints the
 * result at a position.
 */
#include "render/pdf/formula.h"

#include <QString>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>
#include <map>

#include "core/text_util.h"

namespace kivo::render::pdf {

namespace {

// An element with its attributes, its directly contained text concatenated, and its child
// elements.
struct Node {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::string text;
  std::vector<Node> kids;

  std::string attr(const char* key) const {
    const auto it = attrs.find(key);
    return it == attrs.end() ? std::string() : it->second;
  }
};

// The stack holds pointers to the open elements, each the newest child of the one below it; a
// parent's kids vector grows only while that parent is on top.
std::optional<Node> parse(std::string_view mathml) {
  QXmlStreamReader xml(QString::fromUtf8(mathml.data(), static_cast<int>(mathml.size())));
  Node root;
  std::vector<Node*> open;
  int skipped = 0;  // inside an annotation
  while (!xml.atEnd()) {
    const auto token = xml.readNext();
    if (token == QXmlStreamReader::StartElement) {
      const std::string name = xml.name().toString().toStdString();
      // skipped counts the depth inside an annotation, so its nested elements and text are dropped
      // too.
      if (skipped > 0 || name == "annotation" || name == "annotation-xml") {
        ++skipped;
        continue;
      }
      Node n;
      n.name = name;
      for (const auto& a : xml.attributes())
        n.attrs[a.name().toString().toStdString()] = a.value().toString().toStdString();
      if (open.empty()) {
        root = std::move(n);
        open.push_back(&root);
      } else {
        open.back()->kids.push_back(std::move(n));
        open.push_back(&open.back()->kids.back());
      }
    } else if (token == QXmlStreamReader::EndElement) {
      if (skipped > 0) {
        --skipped;
      } else if (!open.empty()) {
        open.pop_back();
      }
    } else if (token == QXmlStreamReader::Characters && skipped == 0 && !open.empty()) {
      open.back()->text += xml.text().toString().toStdString();
    }
  }
  // Reader errors, or a root other than <math>, give nullopt.
  if (xml.hasError() || root.name != "math") return std::nullopt;
  return root;
}

struct Context {
  double size;
  bool display;  // display style: full-size fractions and limits below and above
};

// The scale per script level: at 10 pt, one level is 7.1 pt, two are 5.04 pt, and three hit the
// 4.5 pt floor.
constexpr double kScript = 0.71;

Context script_of(const Context& c) {
  return {std::max(c.size * kScript, 4.5), false};
}

// Copies every run, rule and stroke of box shifted by dx and dy; the target's width, ascent and
// descent are left to the caller.
void place(Formula& into, const Formula& box, double dx, double dy) {
  for (Formula::Run r : box.runs) {
    r.x += dx;
    r.y += dy;
    into.runs.push_back(std::move(r));
  }
  for (Formula::Rule r : box.rules) {
    r.x += dx;
    r.y += dy;
    into.rules.push_back(r);
  }
  for (Formula::Stroke s : box.strokes) {
    s.x0 += dx;
    s.x1 += dx;
    s.y0 += dy;
    s.y1 += dy;
    into.strokes.push_back(s);
  }
}

// Space around an operator, in ems: relations widest, binary operators less, punctuation after.
std::pair<double, double> operator_space(const std::u32string& text, bool first) {
  // Only single-character operators get space; values are in ems and callers multiply by the size.
  // A binary operator leading its row gets none, so "−x" stays tight, and commas and semicolons
  // get space only after.
  if (text.size() != 1) return {0.0, 0.0};
  const char32_t c = text[0];
  static const std::u32string relations = U"=<>≤≥≠≈≡∼≃≅∝→←↔⇒⇐⇔↦∈∉∋⊂⊃⊆⊇:";
  static const std::u32string binary = U"+−-×÷·∗∘±∓∪∩∧∨⊕⊗";
  if (relations.find(c) != std::u32string::npos) return {0.28, 0.28};
  if (binary.find(c) != std::u32string::npos && !first) return {0.22, 0.22};
  if (c == U',' || c == U';') return {0.0, 0.17};
  return {0.0, 0.0};
}

bool is_fence(const std::u32string& text) {
  static const std::u32string fences = U"()[]{}|∣‖⟨⟩⌊⌋⌈⌉";
  return text.size() == 1 && fences.find(text[0]) != std::u32string::npos;
}

bool is_large_operator(const std::u32string& text) {
  static const std::u32string ops = U"∑∏∐∫∬∭∮⋃⋂⨁⨂";
  return text.size() == 1 && ops.find(text[0]) != std::u32string::npos;
}

// Converts a MathML length to points: a bare number or em times the size, ex as 0.45 em, pt and px
// as given, and mu as 1/18 em, so 2mu at 12 pt is 1.33. Empty values and unknown units give the
// fallback.
double em_length(const std::string& value, double size, double fallback) {
  if (value.empty()) return fallback;
  char* end = nullptr;
  const double v = std::strtod(value.c_str(), &end);
  const std::string unit = trim(end);
  if (unit == "em" || unit.empty()) return v * size;
  if (unit == "ex") return v * size * 0.45;
  if (unit == "pt" || unit == "px") return v;
  if (unit == "mu") return v * size / 18.0;
  return fallback;
}

class Layout {
 public:
  explicit Layout(GlyphSource& glyphs) : glyphs_(glyphs) {}

  // mphantom keeps the size of its content but none of its ink, mstyle can switch display style,
  // and any element not named here lays out its children as a row.
  Formula box(const Node& n, const Context& c) {
    const std::string& e = n.name;
    if (e == "mi" || e == "mn" || e == "mo" || e == "mtext" || e == "ms") return token(n, c);
    if (e == "mspace") {
      Formula f;
      f.width = em_length(n.attr("width"), c.size, 0.0);
      f.ascent = em_length(n.attr("height"), c.size, 0.0);
      f.descent = em_length(n.attr("depth"), c.size, 0.0);
      return f;
    }
    if (e == "msup" || e == "msub" || e == "msubsup") return scripts(n, c);
    if (e == "mfrac") return fraction(n, c);
    if (e == "msqrt" || e == "mroot") return root(n, c);
    if (e == "munder" || e == "mover" || e == "munderover") return stack(n, c);
    if (e == "mtable") return table(n, c);
    if (e == "mphantom") {
      Formula f = row(n.kids, c);
      f.runs.clear();
      f.rules.clear();
      f.strokes.clear();
      return f;
    }
    if (e == "mstyle" && n.attr("displaystyle") == "false") return row(n.kids, {c.size, false});
    if (e == "mstyle" && n.attr("displaystyle") == "true") return row(n.kids, {c.size, true});
    return row(n.kids, c);  // math, mrow, semantics, mpadded, menclose, merror, mtd, ...
  }

 private:
  // Builds one box for the token's trimmed text, with ascent and descent fixed at 0.74 and 0.24 of
  // the size rather than taken from glyph metrics. A large operator in display style is 1.4 times
  // larger. A lone unstyled Latin letter or lowercase Greek letter in mi is slanted.
  Formula token(const Node& n, const Context& c) {
    const std::u32string text = utf8_decode(trim(n.text));
    const std::string variant = n.attr("mathvariant");
    const bool bold = variant.find("bold") != std::string::npos;
    Formula f;
    double size = c.size;
    if (n.name == "mo" && is_large_operator(text) && c.display) size *= 1.4;
    const bool slanted =
        n.name == "mi" && text.size() == 1 && variant.empty() &&
        ((text[0] >= U'a' && text[0] <= U'z') || (text[0] >= U'A' && text[0] <= U'Z') ||
         (text[0] >= U'α' && text[0] <= U'ω'));
    double x = 0;
    if (n.name == "mo") x += operator_space(text, first_).first * c.size;
    Formula::Run run;
    auto flush = [&] {
      if (!run.chars.empty()) f.runs.push_back(std::move(run));
      run = Formula::Run{};
    };
    for (char32_t cp : text) {
      // Spaces break the run and advance a quarter of the size.
      if (cp == U' ' || cp == U'\u00a0') {
        flush();
        x += 0.25 * size;
        continue;
      }
      const auto pick = glyphs_.pick(cp, bold ? FontRole::Bold : FontRole::Body);
      if (pick.font == nullptr || pick.glyph == 0) continue;
      // A new run starts whenever the picked font changes, since each run draws with one font.
      if (!run.chars.empty() && run.font != pick.font) flush();
      if (run.chars.empty()) {
        run.font = pick.font;
        run.size = size;
        run.x = x;
        run.slanted = slanted;
      }
      LaidChar ch;
      ch.cp = cp;
      ch.font = pick.font;
      ch.glyph = pick.glyph;
      ch.width = pick.advance * size;
      run.chars.push_back(ch);
      x += ch.width;
    }
    flush();
    if (slanted) x += 0.06 * size;  // the slant leans past the advance
    // Operator space uses the context size, not the enlarged large-operator size.
    if (n.name == "mo") x += operator_space(text, first_).second * c.size;
    f.width = x;
    f.ascent = text.empty() ? 0 : 0.74 * size;
    f.descent = text.empty() ? 0 : 0.24 * size;
    return f;
  }

  // Lays out the children left to right on one baseline. Stretchy fences are left out of the row's
  // height and then scaled to it when it exceeds 1.2 of the size. At 10 pt, content with ascent 14
  // and descent 6 gives a scale of 20/9.8, about 2.04, and the fence spans ascent 12.3 and descent
  // 7.3 around the axis at 2.5.
  Formula row(const std::vector<Node>& kids, const Context& c) {
    std::vector<Formula> boxes;
    std::vector<bool> stretch;
    double ascent = 0, descent = 0;
    for (std::size_t i = 0; i < kids.size(); ++i) {
      // Set before each child so an operator knows whether it leads the row; nested layouts
      // overwrite it.
      first_ = i == 0;
      boxes.push_back(box(kids[i], c));
      const bool fence = kids[i].name == "mo" && kids[i].attr("stretchy") != "false" &&
                         is_fence(utf8_decode(trim(kids[i].text)));
      stretch.push_back(fence);
      if (!fence) {
        ascent = std::max(ascent, boxes.back().ascent);
        descent = std::max(descent, boxes.back().descent);
      }
    }
    Formula f;
    double x = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      Formula& b = boxes[i];
      // A fence grows with what it encloses, centred on the maths axis.
      if (stretch[i] && ascent + descent > 1.2 * c.size && !b.runs.empty()) {
        const double scale = (ascent + descent) / (0.98 * c.size);
        const double axis = 0.25 * c.size;
        for (auto& r : b.runs) {
          r.size *= scale;
          r.x *= scale;
          for (auto& ch : r.chars) ch.width *= scale;
          // Puts the baseline a quarter of the new size below the axis, which centres the assumed
          // 0.74 ascent and 0.24 descent on it.
          r.y = axis - (0.74 - 0.24) / 2 * r.size;
        }
        b.width *= scale;
        b.ascent = axis + 0.49 * 0.98 * c.size * scale;
        b.descent = -axis + 0.49 * 0.98 * c.size * scale;
      }
      place(f, b, x, 0);
      x += b.width;
      f.ascent = std::max(f.ascent, b.ascent);
      f.descent = std::max(f.descent, b.descent);
    }
    f.width = x;
    return f;
  }

  // A missing child gives an empty box; first_ is reset because the child starts a new row.
  Formula one(const Node& n, std::size_t i, const Context& c) {
    if (i >= n.kids.size()) return {};
    first_ = true;
    return box(n.kids[i], c);
  }

  // msup takes child 1 as its superscript, msub child 1 as its subscript, and msubsup child 1
  // below and child 2 above. For a 10 pt letter with ascent 7.4 and descent 2.4, the superscript
  // rises max(4.2, 3.9) = 4.2 and the subscript drops max(2, 2.9) = 2.9.
  Formula scripts(const Node& n, const Context& c) {
    const Formula base = one(n, 0, c);
    const Context s = script_of(c);
    const bool has_sub = n.name != "msup";
    const bool has_sup = n.name != "msub";
    const Formula sub = has_sub ? one(n, 1, s) : Formula{};
    const Formula sup = has_sup ? one(n, n.name == "msup" ? 1 : 2, s) : Formula{};
    Formula f;
    place(f, base, 0, 0);
    f.ascent = base.ascent;
    f.descent = base.descent;
    const double x = base.width + 0.03 * c.size;
    if (has_sup) {
      const double up = std::max(0.42 * c.size, base.ascent - 0.35 * c.size);
      place(f, sup, x, up);
      f.ascent = std::max(f.ascent, up + sup.ascent);
    }
    if (has_sub) {
      const double down = std::max(0.2 * c.size, base.descent + 0.05 * c.size);
      place(f, sub, x, -down);
      f.descent = std::max(f.descent, down + sub.descent);
    }
    f.width = x + std::max(has_sub ? sub.width : 0.0, has_sup ? sup.width : 0.0) + 0.05 * c.size;
    return f;
  }

  // Display fractions keep full size for both parts in text style, while inline ones shrink to
  // script size. At 10 pt, with a 0.5 bar and a numerator of descent 2.4, the numerator baseline
  // is 2.5 + 0.25 + 1.5 + 2.4 = 6.65.
  Formula fraction(const Node& n, const Context& c) {
    const Context part = c.display ? Context{c.size, false} : script_of(c);
    const Formula num = one(n, 0, part);
    const Formula den = one(n, 1, part);
    const double axis = 0.25 * c.size;
    // A linethickness of "0" or "0px" draws no bar; otherwise the bar is at least 0.5 thick.
    const double thick = n.attr("linethickness") == "0px" || n.attr("linethickness") == "0"
                             ? 0.0
                             : std::max(0.5, 0.05 * c.size);
    const double gap = 0.15 * c.size;
    const double width = std::max(num.width, den.width) + 0.24 * c.size;
    Formula f;
    const double num_base = axis + thick / 2 + gap + num.descent;
    const double den_base = axis - thick / 2 - gap - den.ascent;
    place(f, num, (width - num.width) / 2, num_base);
    place(f, den, (width - den.width) / 2, den_base);
    if (thick > 0)
      f.rules.push_back({0.08 * c.size, axis - thick / 2, width - 0.16 * c.size, thick});
    f.width = width;
    f.ascent = num_base + num.ascent;
    f.descent = -den_base + den.descent;
    return f;
  }

  // msqrt takes all its children as the body; mroot takes child 0 as the body and child 1 as an
  // index two script levels down. The sign is 0.55 of the size wide, drawn as three strokes with a
  // bar over the body. An index wider than 0.3 of the sign moves everything right by the excess.
  Formula root(const Node& n, const Context& c) {
    Formula body;
    if (n.name == "msqrt") {
      body = row(n.kids, c);
    } else {
      body = one(n, 0, c);
    }
    const Formula index = n.name == "mroot" ? one(n, 1, script_of(script_of(c))) : Formula{};
    const double lw = std::max(0.5, 0.05 * c.size);
    const double top = body.ascent + 0.12 * c.size;
    const double bottom = -body.descent;
    const double sign = 0.55 * c.size;
    const double lead = std::max(0.0, index.width - 0.3 * sign);
    Formula f;
    // The index sits at 55% of the height between the body's bottom and the bar.
    if (n.name == "mroot") place(f, index, 0, bottom + 0.55 * (top - bottom));
    const double x0 = lead;
    // The check: a short rise, the long stroke down, then up to the bar.
    f.strokes.push_back(
        {x0, bottom + 0.45 * (top - bottom), x0 + 0.25 * sign, bottom + 0.55 * (top - bottom), lw});
    f.strokes.push_back(
        {x0 + 0.25 * sign, bottom + 0.55 * (top - bottom), x0 + 0.5 * sign, bottom, lw * 1.4});
    f.strokes.push_back({x0 + 0.5 * sign, bottom, x0 + sign, top, lw});
    f.rules.push_back({x0 + sign, top - lw / 2, body.width + 0.1 * c.size, lw});
    place(f, body, x0 + sign + 0.05 * c.size, 0);
    f.width = x0 + sign + body.width + 0.15 * c.size;
    f.ascent =
        std::max(top + lw, n.name == "mroot" ? bottom + 0.55 * (top - bottom) + index.ascent : 0.0);
    f.descent = std::max(body.descent, 0.0);
    return f;
  }

  // munder and mover take child 1, and munderover takes child 1 below and child 2 above, with
  // every part centred on the widest. The lower part is always at script size. An over part with
  // accent="true" keeps full size, and its baseline sits 0.62 of the size below the base's top.
  Formula stack(const Node& n, const Context& c) {
    const Formula base = one(n, 0, c);
    const bool accent_over = n.attr("accent") == "true";
    const Context s = accent_over ? c : script_of(c);
    const bool has_under = n.name != "mover";
    const bool has_over = n.name != "munder";
    const Formula under = has_under ? one(n, 1, script_of(c)) : Formula{};
    const Formula over = has_over ? one(n, n.name == "mover" ? 1 : 2, s) : Formula{};
    // Limits beside the operator when the formula runs in a line.
    const bool large = !n.kids.empty() && n.kids[0].name == "mo" &&
                       is_large_operator(utf8_decode(trim(n.kids[0].text)));
    // A large operator in a non-display formula gets its limits as scripts beside it, by laying
    // out a renamed copy of this node.
    if (large && !c.display) {
      Node as_scripts = n;
      as_scripts.name = has_under && has_over ? "msubsup" : has_under ? "msub" : "msup";
      return scripts(as_scripts, c);
    }
    const double width = std::max({base.width, under.width, over.width});
    const double gap = 0.1 * c.size;
    Formula f;
    place(f, base, (width - base.width) / 2, 0);
    f.ascent = base.ascent;
    f.descent = base.descent;
    if (has_over) {
      const double up =
          accent_over ? base.ascent - 0.62 * c.size : base.ascent + gap + over.descent;
      place(f, over, (width - over.width) / 2, up);
      f.ascent = std::max(f.ascent, up + over.ascent);
    }
    if (has_under) {
      const double down = base.descent + gap + under.ascent;
      place(f, under, (width - under.width) / 2, -down);
      f.descent = down + under.descent;
    }
    f.width = width;
    return f;
  }

  // Rows are the mtr or mlabeledtr children, and each cell is laid out as a row. Columns take the
  // widest cell and centre each cell in it. The block is centred on the axis: two 10 pt rows of
  // ascent 7.4 and descent 2.4 are 22.6 tall, so the shift is 13.8, giving ascent 13.8 and descent
  // 8.8.
  Formula table(const Node& n, const Context& c) {
    std::vector<std::vector<Formula>> cells;
    std::size_t columns = 0;
    for (const Node& tr : n.kids) {
      if (tr.name != "mtr" && tr.name != "mlabeledtr") continue;
      cells.emplace_back();
      for (const Node& td : tr.kids) cells.back().push_back(row(td.kids, c));
      columns = std::max(columns, cells.back().size());
    }
    std::vector<double> col_w(columns, 0.0);
    for (const auto& r : cells)
      for (std::size_t i = 0; i < r.size(); ++i) col_w[i] = std::max(col_w[i], r[i].width);
    const double col_gap = 0.8 * c.size;
    const double row_gap = 0.3 * c.size;
    Formula f;
    double y = 0;
    double total_w = 0;
    for (double w : col_w) total_w += w;
    total_w += col_gap * (columns > 0 ? static_cast<double>(columns - 1) : 0.0);
    std::vector<double> baselines;
    for (const auto& r : cells) {
      double a = 0, d = 0;
      for (const auto& cell : r) a = std::max(a, cell.ascent), d = std::max(d, cell.descent);
      // Rows stack downward from y = 0, each lowered by its tallest ascent and then by its deepest
      // descent plus the row gap.
      y -= a;
      double x = 0;
      for (std::size_t i = 0; i < r.size(); ++i) {
        place(f, r[i], x + (col_w[i] - r[i].width) / 2, y);
        x += col_w[i] + col_gap;
      }
      y -= d + row_gap;
    }
    const double height = -y - row_gap;
    // Centred on the maths axis.
    const double shift = height / 2 + 0.25 * c.size;
    Formula out;
    place(out, f, 0, shift);
    out.width = total_w;
    out.ascent = shift;
    out.descent = std::max(0.0, height - shift);
    return out;
  }

  GlyphSource& glyphs_;
  bool first_ = true;
};

// Strokes alone do not count.
bool draws_something(const Formula& f) {
  return !f.runs.empty() || !f.rules.empty();
}

}  // namespace

// Returns nullopt when the MathML does not parse, nothing is inked, or the width is not a positive
// finite number.
std::optional<Formula> typeset_formula(std::string_view mathml, double size, bool display,
                                       GlyphSource& glyphs) {
  const auto root = parse(mathml);
  if (!root) return std::nullopt;
  Layout layout(glyphs);
  Formula f = layout.box(*root, {size, display});
  if (!draws_something(f) || !std::isfinite(f.width) || f.width <= 0) return std::nullopt;
  return f;
}

// Draws runs, then rules, then strokes, all in one colour, with each offset added to x and the
// baseline; slanted runs pass 0.21 as the last glyphs argument instead of 0.
void draw_formula(Canvas& canvas, const Formula& f, double x, double baseline, Colour colour) {
  for (const auto& r : f.runs) {
    canvas.glyphs(r.font, r.size, colour, r.chars.data(), r.chars.data() + r.chars.size(), x + r.x,
                  baseline + r.y, r.slanted ? 0.21 : 0.0);
  }
  for (const auto& r : f.rules) canvas.fill_rect(x + r.x, baseline + r.y, r.w, r.h, colour);
  for (const auto& s : f.strokes)
    canvas.line(x + s.x0, baseline + s.y0, x + s.x1, baseline + s.y1, s.width, colour);
}

}  // namespace kivo::render::pdf

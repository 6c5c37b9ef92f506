/*
 * Lifts TeX formulas out of message text and converts formula lists to and from JSON. The main
 * scan walks the text byte by byte, jumping ahead to bytes that may_open marks as interesting. It
 * tracks whether it is at a line start so it can spot code fences, and it steps over code spans,
 * existing markers and escaped characters. For each accepted delimiter pair it copies the text
 * before the formula into a new buffer, writes a numbered placeholder and records the span. The
 * text is replaced only when at least one formula was lifted.
 */
#include "core/tex_math.h"

#include <string_view>

#include "core/text_util.h"

namespace kivo {

namespace {

// Looks for a line holding only spaces, tabs or CRs between two line feeds. For example, "a\n \nb"
// is true and "a\nb" is false.
bool crosses_blank_line(std::string_view s) {
  std::size_t nl = s.find('\n');
  while (nl != std::string_view::npos) {
    std::size_t k = nl + 1;
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\r')) ++k;
    if (k < s.size() && s[k] == '\n') return true;
    nl = s.find('\n', nl + 1);
  }
  return false;
}

// Bytes the scan stops at: a line end (a fence may follow), code, a marker or a delimiter.
bool may_open(char c) {
  return c == '\n' || c == '`' || c == '[' || c == '\\' || c == '$';
}

// Counts how many copies of c follow in a row starting at `at`. Returns 0 when s[at] is not c or
// `at` is past the end.
std::size_t run_length(std::string_view s, std::size_t at, char c) {
  std::size_t n = 0;
  while (at + n < s.size() && s[at + n] == c) ++n;
  return n;
}

// One past the closing fence line of the fenced block opened at `at`, or the end of the text.
std::size_t skip_fence(std::string_view s, std::size_t at, char c, std::size_t open_len) {
  // A line closes the fence when it has at most 3 spaces of indent, then at least open_len of the
  // fence character, then only whitespace. If no such line exists, the fence runs to the end of
  // the text.
  std::size_t line = s.find('\n', at);
  while (line != std::string_view::npos) {
    std::size_t p = line + 1;
    std::size_t indent = 0;
    while (p < s.size() && s[p] == ' ' && indent < 3) ++p, ++indent;
    const std::size_t n = run_length(s, p, c);
    const std::size_t eol = s.find('\n', p);
    if (n >= open_len) {
      const std::string_view rest =
          s.substr(p + n, eol == std::string_view::npos ? std::string_view::npos : eol - p - n);
      if (trim(rest).empty()) return eol == std::string_view::npos ? s.size() : eol + 1;
    }
    line = eol;
  }
  return s.size();
}

}  // namespace

void lift_tex_math(std::string& text, std::vector<MathSpan>& spans) {
  lift_tex_math(text, spans, "[[KIVO_MATH_", "]]");
}

void lift_tex_math(std::string& text, std::vector<MathSpan>& spans,
                   std::string_view placeholder_open, std::string_view placeholder_close) {
  // Returns early when none of the three openers occurs, so most messages are never copied. A lone
  // "$" can never open a formula, so it is not tested.
  if (text.find("\\(") == std::string::npos && text.find("\\[") == std::string::npos &&
      text.find("$$") == std::string::npos) {
    return;
  }
  const std::string_view s = text;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  // Starts as true so that a fence on the very first line is recognised.
  bool line_start = true;
  while (i < s.size()) {
    // In the middle of a line only the bytes may_open lists matter. Everything else is skipped in
    // one pass, and reaching the end means no further formula exists.
    if (!line_start) {
      while (i < s.size() && !may_open(s[i])) ++i;
      if (i == s.size()) break;
    }
    const char c = s[i];
    if (line_start) {
      std::size_t p = i;
      while (p < s.size() && s[p] == ' ' && p - i < 3) ++p;
      if (p < s.size() && (s[p] == '`' || s[p] == '~')) {
        const std::size_t n = run_length(s, p, s[p]);
        if (n >= 3) {
          i = skip_fence(s, p, s[p], n);
          line_start = true;
          continue;
        }
      }
    }
    // Set before any branch runs, so a '\n' at i makes the next iteration test for a fence.
    line_start = c == '\n';
    if (c == '`') {
      // An inline code span runs to the next run of exactly as many backticks.
      const std::size_t n = run_length(s, i, '`');
      // Looks for a run of exactly n backticks. For "``a`b``", n is 2, the single backtick inside
      // is passed over, and i lands after the closing pair. An unmatched opener skips only its own
      // run.
      std::size_t close = s.find(std::string(n, '`'), i + n);
      while (close != std::string_view::npos && run_length(s, close, '`') != n)
        close = s.find(std::string(n, '`'), close + run_length(s, close, '`'));
      i = close == std::string_view::npos ? i + n : close + n;
      continue;
    }
    // Skips a marker a previous run inserted so that running the lift twice does not nest
    // placeholders. Only the "[[KIVO_" form is recognised here, even when custom placeholders are
    // used.
    if (c == '[' && s.compare(i, 7, "[[KIVO_") == 0) {
      const std::size_t end = s.find("]]", i);
      i = end == std::string_view::npos ? s.size() : end + 2;
      continue;
    }
    std::string_view open, close;
    bool display = false;
    if (c == '\\' && i + 1 < s.size()) {
      if (s[i + 1] == '(') {
        open = "\\(", close = "\\)";
      } else if (s[i + 1] == '[') {
        open = "\\[", close = "\\]", display = true;
      } else {
        i += 2;  // an escaped character, "\\" included, opens nothing
        continue;
      }
    } else if (c == '$' && i + 1 < s.size() && s[i + 1] == '$') {
      open = "$$", close = "$$", display = true;
    } else {
      ++i;
      continue;
    }
    const std::size_t body = i + open.size();
    const std::size_t end = s.find(close, body);
    const std::string_view inner =
        end == std::string_view::npos ? std::string_view{} : s.substr(body, end - body);
    std::string tex = trim(inner);
    // An unclosed, blank or paragraph-crossing candidate advances past its opener only, so later
    // delimiters are still scanned. For example, "$$ $$" is left as it is.
    if (end == std::string_view::npos || tex.empty() || crosses_blank_line(inner)) {
      i += open.size();
      continue;
    }
    out.append(s.substr(copied, i - copied));
    out += placeholder_open;
    // The number is the span count before the push, so with 2 spans already present the first new
    // formula becomes marker 2.
    out += std::to_string(spans.size());
    out += placeholder_close;
    // Keeps the trimmed TeX, the raw source with its delimiters, and the display flag.
    spans.push_back(
        MathSpan{std::move(tex), std::string(s.substr(i, end + close.size() - i)), display});
    i = end + close.size();
    copied = i;
  }
  // copied stays 0 only when nothing was lifted, and the text is then left untouched.
  if (copied == 0) return;
  out.append(s.substr(copied));
  text = std::move(out);
}

namespace {

// Returns an empty string when the key is missing or its value is not a string.
std::string string_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The order of the formulas is kept, so array index n matches marker n.
Json math_formulas_to_json(const std::vector<MathFormula>& formulas) {
  Json out = Json::array();
  for (const MathFormula& f : formulas) {
    Json item{{"tex", f.tex}, {"display", f.display}};
    if (!f.mathml.empty()) item["mathml"] = f.mathml;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<MathFormula> math_formulas_from_json(const Json& items) {
  std::vector<MathFormula> out;
  // Input that is not an array yields an empty list.
  if (!items.is_array()) return out;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    MathFormula f;
    f.tex = string_member(item, "tex");
    if (trim(f.tex).empty()) continue;
    const auto display = item.find("display");
    // Only a JSON true counts. Values such as "true" or 1 give an inline formula.
    f.display = display != item.end() && display->is_boolean() && display->get<bool>();
    f.mathml = string_member(item, "mathml");
    if (f.mathml.size() > kMaxMathmlBytes) f.mathml.clear();
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace kivo

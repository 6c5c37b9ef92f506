/*
 * Turns message text into inline runs and the runs into measured lines for the PDF pages.
 * inline_tokens cuts out formulas first, then for each other piece drops single-asterisk emphasis,
 * splits off bold, then code spans, then images, bracket links and bare addresses, with push_run
 * merging neighbouring plain runs. layout_runs measures every character through GlyphSource and
 * breaks at the last space outside code; the refs it stores point at the href strings of the given
 * runs, which must outlive the lines. wrap_plain, cut_to_width and wrap_coloured work on plain or
 * coloured strings without runs.
 */
#include "render/pdf/text_layout.h"

#include <algorithm>

#include "core/text_util.h"
#include "render/markers.h"

namespace kivo::render::pdf {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void push_run(std::vector<InlineRun>& runs, std::string text, RunKind kind, std::string href = {}) {
  // Empty runs are dropped, except images, whose text is an alt text that may be empty.
  if (text.empty() && kind != RunKind::Image) return;
  // Plain neighbours merge: "a" then "b" becomes one run "ab", so a rejected link candidate does
  // not split the text.
  if (kind == RunKind::Normal && !runs.empty() && runs.back().kind == RunKind::Normal) {
    runs.back().text += text;
    return;
  }
  runs.push_back({std::move(text), kind, std::move(href)});
}

// "*x*" with x free of asterisks and no asterisk touching either side becomes x.
std::string drop_single_emphasis(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    // An asterisk opens only if neither neighbour is an asterisk: "*x*" gives "x", while "**x**"
    // is left for split_bold.
    if (s[i] == '*' && (i == 0 || s[i - 1] != '*') && i + 1 < n && s[i + 1] != '*') {
      const std::size_t j = s.find('*', i + 1);
      // The closing asterisk is the next one and must not be followed by another; otherwise the
      // opening one is copied as text.
      if (j != std::string_view::npos && (j + 1 >= n || s[j + 1] != '*')) {
        out.append(s.substr(i + 1, j - i - 1));
        i = j + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// The end of "[text](address)" starting at `at` (s[at] == '['), with the text and address, or 0.
std::size_t bracket_link(std::string_view s, std::size_t at, std::string_view& text,
                         std::string_view& address) {
  const std::size_t close = s.find(']', at + 1);
  // Empty text "[]" is refused, so "![](u)" needs its own case in tokenize_links.
  if (close == std::string_view::npos || close == at + 1) return 0;
  if (close + 1 >= s.size() || s[close + 1] != '(') return 0;
  std::size_t k = close + 2;
  while (k < s.size() && s[k] != ')' && !is_space(s[k])) ++k;
  // The address runs to ")" without whitespace and must be non-empty: "[a](b c)" and "[a]()" give
  // 0.
  if (k >= s.size() || s[k] != ')' || k == close + 2) return 0;
  text = s.substr(at + 1, close - at - 1);
  address = s.substr(close + 2, k - close - 2);
  return k + 1;
}

bool is_http(std::string_view s) {
  return s.starts_with("http://") || s.starts_with("https://");
}

// Links, images and plain text of a piece with neither bold nor code; with `bare_only`, only
// bare addresses are recognised.
void tokenize_links(std::string_view s, std::vector<InlineRun>& runs, bool bare_only = false) {
  std::size_t plain_from = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::string_view text, address;
    if (!bare_only && s[i] == '!' && i + 1 < s.size() && s[i + 1] == '[') {
      if (const std::size_t end = bracket_link(s, i + 1, text, address);
          end != 0 || (s.compare(i + 1, 3, "[](") == 0)) {
        std::size_t stop = end;
        if (stop == 0) {  // "![](address)": an image without alt text
          std::size_t k = i + 4;
          while (k < s.size() && s[k] != ')' && !is_space(s[k])) ++k;
          if (k < s.size() && s[k] == ')' && k > i + 4) {
            text = {};
            address = s.substr(i + 4, k - i - 4);
            stop = k + 1;
          }
        }
        if (stop != 0) {
          push_run(runs, std::string(s.substr(plain_from, i - plain_from)), RunKind::Normal);
          push_run(runs, std::string(text), RunKind::Image, std::string(address));
          // Image addresses are taken as they are; bracket links, below, need http or https.
          i = plain_from = stop;
          continue;
        }
      }
    }
    if (!bare_only && s[i] == '[') {
      // A bracket link with another scheme is left as plain text.
      if (const std::size_t end = bracket_link(s, i, text, address); end != 0 && is_http(address)) {
        push_run(runs, std::string(s.substr(plain_from, i - plain_from)), RunKind::Normal);
        push_run(runs, std::string(text), RunKind::Link, std::string(address));
        i = plain_from = end;
        continue;
      }
    }
    // A bare address ends at whitespace, ")" or "]", so one written inside brackets or parentheses
    // stops before them.
    if (s[i] == 'h' && is_http(s.substr(i))) {
      std::size_t k = i;
      while (k < s.size() && !is_space(s[k]) && s[k] != ')' && s[k] != ']') ++k;
      // Sentence punctuation after an address is not part of it.
      while (k > i && std::string_view(".,;:!?").find(s[k - 1]) != std::string_view::npos) --k;
      const std::string_view url = s.substr(i, k - i);
      if (url != "http://" && url != "https://") {
        push_run(runs, std::string(s.substr(plain_from, i - plain_from)), RunKind::Normal);
        push_run(runs, std::string(url), RunKind::Link, std::string(url));
        i = plain_from = k;
        continue;
      }
    }
    ++i;
  }
  push_run(runs, std::string(s.substr(plain_from)), RunKind::Normal);
}

// Code spans, then links, in a piece without bold.
void tokenize_code(std::string_view s, std::vector<InlineRun>& runs) {
  std::size_t from = 0;
  // Backquotes pair left to right; an unmatched last one ends the search, and the rest is scanned
  // for links only.
  for (std::size_t i = s.find('`'); i != std::string_view::npos; i = s.find('`', i)) {
    const std::size_t j = s.find('`', i + 1);
    if (j == std::string_view::npos) break;
    if (j == i + 1) {
      i = j;  // "``" holds no code; the second backquote may open a span
      continue;
    }
    // Text between spans is scanned for links; the inside of a span never is.
    tokenize_links(s.substr(from, i - from), runs);
    push_run(runs, std::string(s.substr(i + 1, j - i - 1)), RunKind::Code);
    from = i = j + 1;
  }
  tokenize_links(s.substr(from), runs);
}

// Calls piece(text, is_bold) for the pieces around and inside "**x**" runs.
template <typename F>
void split_bold(std::string_view s, F piece) {
  std::size_t from = 0;
  for (std::size_t i = s.find("**"); i != std::string_view::npos; i = s.find("**", i)) {
    const std::size_t j = s.find('*', i + 2);
    if (j == std::string_view::npos) break;
    // The first asterisk after "**" must start the closing "**", so x is non-empty and free of
    // asterisks; "**a*b**" stays as it is, because the search resumes at the lone "*" and finds no
    // further closing pair.
    if (j > i + 2 && s.compare(j, 2, "**") == 0) {
      piece(s.substr(from, i - from), false);
      piece(s.substr(i + 2, j - i - 2), true);
      from = i = j + 2;
    } else {
      i = j;
    }
  }
  // The last piece is always passed on, even when empty.
  piece(s.substr(from), false);
}

// Replaces open + x + close (x non-empty, free of `stop`) by x everywhere.
std::string unwrap(std::string_view s, std::string_view open, std::string_view close, char stop) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = s.find(open); i != std::string_view::npos; i = s.find(open, i)) {
    const std::size_t j = s.find(close, i + open.size());
    const std::size_t bad = s.find(stop, i + open.size());
    if (j == std::string_view::npos) break;
    // An empty inner part, or one holding `stop`, is skipped by moving the search on one
    // character.
    if (j == i + open.size() || bad < j) {
      i += 1;
      continue;
    }
    out.append(s.substr(from, i - from));
    out.append(s.substr(i + open.size(), j - i - open.size()));
    from = i = j + close.size();
  }
  out.append(s.substr(from));
  return out;
}

std::string unwrap_links(std::string_view s, bool images) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool image_start = s[i] == '!' && i + 1 < s.size() && s[i + 1] == '[';
    if (images ? !image_start : s[i] != '[') continue;
    std::string_view text, address;
    // For an image the bracket starts after the "!", which is dropped with the rest of the mark.
    const std::size_t at = images ? i + 1 : i;
    const std::size_t end = bracket_link(s, at, text, address);
    if (end == 0) continue;
    out.append(s.substr(from, i - from));
    out.append(text);
    from = end;
    i = end - 1;
  }
  out.append(s.substr(from));
  return out;
}

FontRole role_for(RunKind kind, char32_t cp) {
  if (kind == RunKind::Bold) return FontRole::Bold;
  // Code uses the fixed-width face only for ASCII; other characters in code take the body face.
  if (kind == RunKind::Code && cp < 0x80) return FontRole::Mono;
  return FontRole::Body;
}

// A character as it enters a line: tabs and line breaks read as spaces, other control
// characters and the invisible joiners are left out.
bool normalise(char32_t& cp) {
  // Tabs and line breaks become spaces first, so the control-character test below keeps them.
  if (cp == U'\t' || cp == U'\n' || cp == U'\r') cp = U' ';
  if (cp < 0x20 || cp == 0x7f || is_invisible(cp)) return false;
  return true;
}

LaidChar lay_char(char32_t cp, RunKind kind, const std::string* ref, double size,
                  GlyphSource& glyphs) {
  LaidChar c;
  c.cp = cp;
  c.kind = kind;
  c.ref = ref;
  // Images and emoji take no glyph and a fixed width: at 10 pt, 10 × 1.18 = 11.8.
  if (kind == RunKind::Image || is_emoji(cp)) {
    c.emoji = true;
    c.width = size * kEmojiAdvance;
    return c;
  }
  const auto pick = glyphs.pick(cp, role_for(kind, cp));
  c.font = pick.font;
  c.glyph = pick.glyph;
  c.width = pick.advance * size;
  return c;
}

bool breakable(const LaidChar& c) {
  // Spaces inside code spans never allow a break.
  return c.cp == U' ' && c.kind != RunKind::Code;
}

double sum_width(const std::vector<LaidChar>& chars) {
  double w = 0;
  for (const auto& c : chars) w += c.width;
  return w;
}

std::vector<std::u32string> split_lines(std::string_view text) {
  // Starts with one empty line, so "" gives one empty line and "a\n" gives "a" and ""; "\r" is
  // dropped, so CRLF acts like LF.
  std::vector<std::u32string> lines(1);
  for (char32_t cp : utf8_decode(text)) {
    if (cp == U'\n') {
      lines.emplace_back();
    } else if (cp != U'\r') {
      lines.back().push_back(cp);
    }
  }
  return lines;
}

double u32_width(std::u32string_view s, double size, GlyphSource& glyphs) {
  double w = 0;
  for (char32_t cp : s) {
    if (!normalise(cp)) continue;
    if (is_emoji(cp)) {
      w += size * kEmojiAdvance;
    } else {
      w += glyphs.pick(cp, FontRole::Body).advance * size;
    }
  }
  return w;
}

// Pieces of at most `usable` wide, at least one character each.
void break_chars(std::u32string_view s, double usable, double size, GlyphSource& glyphs,
                 std::vector<std::string>& out, std::u32string& rest) {
  std::u32string cur;
  double w = 0;
  for (char32_t cp : s) {
    char32_t c = cp;
    // Left-out characters measure 0 but are still kept in the piece.
    const double cw = normalise(c) ? u32_width(std::u32string_view(&c, 1), size, glyphs) : 0;
    // A break happens only after at least one character, so a character wider than usable gets a
    // piece of its own.
    if (!cur.empty() && w + cw > usable) {
      out.push_back(utf8_encode(cur));
      cur.clear();
      w = 0;
    }
    cur.push_back(cp);
    w += cw;
  }
  // The last piece is handed back unfinished so wrap_plain can keep filling it.
  rest = std::move(cur);
}

}  // namespace

bool is_emoji(char32_t cp) {
  if ((cp >= 0x1F300 && cp <= 0x1FAFF) || (cp >= 0x2600 && cp <= 0x27BF) ||
      (cp >= 0x1F1E6 && cp <= 0x1F1FF))
    return true;
  switch (cp) {
    case 0x2B50:
    case 0x2B55:
    case 0x2705:
    case 0x2764:
    case 0x2728:
    case 0x274C:
    case 0x2049:
    case 0x203C:
    case 0x2122:
    case 0x2139:
    case 0x3030:
    case 0x303D:
      return true;
    default:
      return false;
  }
}

bool is_invisible(char32_t cp) {
  return cp == 0xFE0F || cp == 0x200D;
}

std::string substitute_glyphs(std::string_view text) {
  // The four characters replaced below are encoded with one of these two byte prefixes, so text
  // without either skips the four replace_all passes.
  if (text.find("\xe2\xac") == std::string_view::npos &&
      text.find("\xe2\x97") == std::string_view::npos)
    return std::string(text);
  std::string s = replace_all(text, "\u2B1B", "\u25FC");
  s = replace_all(s, "\u2B1C", "\u25FB");
  s = replace_all(s, "\u25FE", "\u25FC");
  return replace_all(s, "\u25FD", "\u25FB");
}

namespace {

void marked_runs(std::string_view piece, std::vector<InlineRun>& runs) {
  // Glyphs are substituted and single emphasis dropped before the bold split; "**" pairs survive
  // drop_single_emphasis, so bold is still found.
  const std::string text = drop_single_emphasis(substitute_glyphs(piece));
  split_bold(text, [&](std::string_view part, bool bold) {
    if (bold) {
      push_run(runs, std::string(part), RunKind::Bold);
    } else {
      tokenize_code(part, runs);
    }
  });
}

}  // namespace

std::vector<InlineRun> inline_tokens(std::string_view line) {
  std::vector<InlineRun> runs;
  // A formula is one code run, cut out before any emphasis rule could take its "*".
  std::size_t from = 0;
  for (std::size_t open = line.find(kMathOpen); open != std::string_view::npos;
       open = line.find(kMathOpen, from)) {
    const std::size_t body = open + kMathOpen.size();
    const std::size_t close = line.find(kMathClose, body);
    // An unclosed formula ends the search; its opening mark stays in the text handled at the end.
    if (close == std::string_view::npos) break;
    marked_runs(line.substr(from, open - from), runs);
    const std::string_view inner = line.substr(body, close - body);
    const std::size_t ref_end = inner.find(kFormulaRefEnd);
    if (inner.starts_with(kFormulaRef) && ref_end != std::string_view::npos) {
      // Added directly rather than through push_run, so a formula with empty TeX is kept; its
      // width stays 0 until the caller sets it.
      runs.push_back({std::string(inner.substr(ref_end + kFormulaRefEnd.size())), RunKind::Formula,
                      std::string(inner.substr(kFormulaRef.size(), ref_end - kFormulaRef.size()))});
    } else {
      // A formula without a number is shown as code; an empty one is dropped.
      push_run(runs, std::string(inner), RunKind::Code);
    }
    from = close + kMathClose.size();
  }
  marked_runs(line.substr(from), runs);
  // An empty line still yields one empty Normal run.
  if (runs.empty()) runs.push_back({});
  return runs;
}

std::vector<InlineRun> plain_runs(std::string_view line) {
  std::vector<InlineRun> runs;
  tokenize_links(substitute_glyphs(line), runs, /*bare_only=*/true);
  if (runs.empty()) runs.push_back({});
  return runs;
}

std::string strip_inline_marks(std::string_view text) {
  std::string s(text);
  // A formula laid out for running text shows its TeX where marks are dropped.
  for (std::size_t at = s.find(kFormulaRef); at != std::string::npos;
       at = s.find(kFormulaRef, at)) {
    const std::size_t end = s.find(kFormulaRefEnd, at);
    if (end == std::string::npos) break;
    // Removes the number from its opening mark through the end mark, leaving only the TeX between
    // the math marks, which the next step unwraps.
    s.erase(at, end + kFormulaRefEnd.size() - at);
  }
  s = unwrap(s, kMathOpen, kMathClose, '\0');
  // Double asterisks go first: unwrapping "*" alone would turn "**x**" into "*x*".
  s = unwrap(s, "**", "**", '*');
  s = unwrap(s, "*", "*", '*');
  s = unwrap(s, "`", "`", '`');
  // Images go before links, so "![t](u)" becomes "t" and not "!t".
  s = unwrap_links(s, /*images=*/true);
  return unwrap_links(s, /*images=*/false);
}

std::vector<InlineRun> cell_runs(std::string_view cell) {
  const std::string text = substitute_glyphs(cell);
  std::vector<InlineRun> runs;
  split_bold(text, [&](std::string_view piece, bool bold) {
    if (bold) {
      push_run(runs, std::string(piece), RunKind::Bold);
    } else {
      // Outside bold every mark, links and images included, is reduced to its text.
      push_run(runs, strip_inline_marks(piece), RunKind::Normal);
    }
  });
  if (runs.empty()) runs.push_back({});
  return runs;
}

double LaidLine::width() const {
  return sum_width(chars);
}

std::string LaidLine::text() const {
  std::string out;
  // Formulas also carry U+FFFC as their cp, so they read as the same mark.
  for (const auto& c : chars) utf8_append(out, c.kind == RunKind::Image ? U'\uFFFC' : c.cp);
  return out;
}

std::vector<LaidLine> layout_runs(const std::vector<InlineRun>& runs, double max_width, double size,
                                  GlyphSource& glyphs) {
  std::vector<LaidLine> lines;
  std::vector<LaidChar> cur;
  double cur_w = 0;
  auto emit = [&] {
    // Emits even an empty line, which is how an empty input still gives one line.
    lines.push_back({std::move(cur)});
    cur.clear();
    cur_w = 0;
  };
  auto add = [&](const LaidChar& c) {
    // The first character of a line is always placed, however wide.
    if (!cur.empty() && cur_w + c.width > max_width) {
      if (breakable(c)) {  // the space at the break is dropped
        emit();
        return;
      }
      std::size_t at = cur.size();
      while (at > 0 && !breakable(cur[at - 1])) --at;
      if (at > 0) {
        std::vector<LaidChar> rest(cur.begin() + static_cast<std::ptrdiff_t>(at), cur.end());
        // cur[at - 1] is the last breakable space: the resize drops it, and the characters after
        // it move to the next line. With width 1 each and max 5, "ab cd" plus "e" gives "ab" and
        // then "cde".
        cur.resize(at - 1);
        emit();
        cur = std::move(rest);
        cur_w = sum_width(cur);
      } else {
        // No space to break at: the line ends before c.
        emit();
      }
    }
    cur.push_back(c);
    cur_w += c.width;
  };
  for (const auto& run : runs) {
    if (run.kind == RunKind::Image) {
      // The image's ref points at the run's own href, so the runs must stay put while the lines
      // are used.
      add(lay_char(U'\uFFFC', RunKind::Image, &run.href, size, glyphs));
      continue;
    }
    if (run.kind == RunKind::Formula) {
      LaidChar c;
      c.cp = U'\uFFFC';
      c.kind = RunKind::Formula;
      // The formula is one unbreakable item as wide as its run says.
      c.width = run.width;
      c.ref = &run.href;
      add(c);
      continue;
    }
    const std::string* ref = run.kind == RunKind::Link ? &run.href : nullptr;
    for (char32_t cp : utf8_decode(run.text)) {
      if (!normalise(cp)) continue;
      add(lay_char(cp, run.kind, ref, size, glyphs));
    }
  }
  // The final emit guarantees at least one line.
  emit();
  return lines;
}

LaidLine layout_plain(std::string_view text, double size, GlyphSource& glyphs, FontRole role) {
  LaidLine line;
  // The role is mapped to a kind so that role_for gives it back; Mono still applies only to ASCII.
  const RunKind kind = role == FontRole::Bold   ? RunKind::Bold
                       : role == FontRole::Mono ? RunKind::Code
                                                : RunKind::Normal;
  for (char32_t cp : utf8_decode(text)) {
    if (!normalise(cp)) continue;
    line.chars.push_back(lay_char(cp, kind, nullptr, size, glyphs));
  }
  return line;
}

double text_width(std::string_view text, double size, GlyphSource& glyphs, FontRole role) {
  // The body face is measured directly; other roles go through layout_plain to pick their faces.
  if (role == FontRole::Body) return u32_width(utf8_decode(text), size, glyphs);
  return layout_plain(text, size, glyphs, role).width();
}

std::vector<std::string> wrap_plain(std::string_view text, double max_width, double size,
                                    GlyphSource& glyphs) {
  // Lines are filled to 0.5 less than max_width: 99.5 for 100.
  const double usable = max_width - 0.5;
  std::vector<std::string> out;
  for (const std::u32string& line : split_lines(text)) {
    // A line without spaces is broken between characters; an empty line gives one empty string.
    if (line.find(U' ') == std::u32string::npos) {
      std::u32string rest;
      break_chars(line, usable, size, glyphs, out, rest);
      out.push_back(utf8_encode(rest));
      continue;
    }
    std::u32string cur;
    bool have = false;
    std::size_t from = 0;
    // The <= lets the piece after the last space be read, after which from passes the end.
    // Consecutive spaces give empty words, so their spaces are kept.
    while (from <= line.size()) {
      std::size_t sp = line.find(U' ', from);
      if (sp == std::u32string::npos) sp = line.size();
      const std::u32string word = line.substr(from, sp - from);
      from = sp + 1;
      std::u32string candidate = have ? cur + U' ' + word : word;
      if (u32_width(candidate, size, glyphs) <= usable) {
        cur = std::move(candidate);
        have = true;
        continue;
      }
      // The filled line is flushed before the word starts a new one.
      if (have) out.push_back(utf8_encode(cur));
      if (u32_width(word, size, glyphs) <= usable) {
        cur = word;
      } else {
        // Full pieces of the too-wide word go out; its last piece becomes the line to keep
        // filling.
        break_chars(word, usable, size, glyphs, out, cur);
      }
      have = true;
    }
    out.push_back(utf8_encode(cur));
  }
  return out;
}

std::string cut_to_width(std::string_view text, double max_width, double size,
                         GlyphSource& glyphs) {
  std::u32string s = utf8_decode(text);
  // Text that fits is returned untouched, without "…".
  if (u32_width(s, size, glyphs) <= max_width) return std::string(text);
  const double ellipsis = u32_width(U"\u2026", size, glyphs);
  while (!s.empty() && u32_width(s, size, glyphs) + ellipsis > max_width) s.pop_back();
  return utf8_encode(s) + "\u2026";
}

double code_char_width(char32_t cp, double size, GlyphSource& glyphs) {
  if (!normalise(cp)) return 0;
  // Emoji in code take their image size, not the running-text advance.
  if (is_emoji(cp)) return size * kEmojiImage;
  return glyphs.pick(cp, cp < 0x80 ? FontRole::Mono : FontRole::Body).advance * size;
}

std::vector<ColouredLine> wrap_coloured(const std::vector<ColouredLine>& lines, double max_width,
                                        double size, GlyphSource& glyphs) {
  std::vector<ColouredLine> out;
  for (const auto& line : lines) {
    ColouredLine cur;
    double w = 0;
    for (const auto& seg : line) {
      for (char32_t cp : utf8_decode(seg.text)) {
        const double cw = code_char_width(cp, size, glyphs);
        if (!cur.empty() && w + cw > max_width) {
          out.push_back(std::move(cur));
          cur.clear();
          w = 0;
        }
        // A new segment starts on a fresh line or at a change of colour, so a wrapped line opens
        // with its own segment.
        if (cur.empty() || !(cur.back().colour == seg.colour)) cur.push_back({{}, seg.colour});
        utf8_append(cur.back().text, cp);
        w += cw;
      }
    }
    // Every input line gives at least one output line, empty for an empty input line.
    out.push_back(std::move(cur));
  }
  return out;
}

}  // namespace kivo::render::pdf

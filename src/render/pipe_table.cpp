/*
 * Finds Markdown-style pipe tables in plain text and rewrites them with evenly padded columns.
 * realign_pipe_tables cuts the text into lines and, at each line, asks parse_pipe_table for a
 * table. A table needs a row framed by "|" over a separator row with the same cell count, and then
 * takes every framed row that follows as its body. Column widths come from display_width, which
 * decodes UTF-8 by hand and asks ICU for each code point's East Asian Width, so wide characters
 * count as two columns. Lines outside tables are copied as they are.
 */
#include "render/pipe_table.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/text_util.h"

namespace kivo::render {

namespace {

// Columns for one code point: control characters take none, and from U+00A1 up ICU's East Asian
// Width chooses between one and two.
std::size_t char_width(char32_t cp) {
  if (cp < 32 || cp == 127) return 0;
  if (cp < 0xA1) return 1;  // ASCII and Latin-1 controls/space: never wide or ambiguous
  const int eaw = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_EAST_ASIAN_WIDTH);
  return (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH || eaw == U_EA_AMBIGUOUS) ? 2 : 1;
}

// Splits at each LF without copying; a trailing LF yields a final empty view, so "a\n" gives {"a",
// ""} and joining with LF rebuilds the text exactly.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::size_t display_width(std::string_view utf8) {
  std::size_t width = 0;
  std::size_t i = 0;
  const std::size_t n = utf8.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      width += (c < 32 || c == 127) ? 0 : 1;
      ++i;
      continue;
    }
    // Sequence length comes from the lead byte; continuation bytes and 0xC0/0xC1 get 0 and fall to
    // the stray-byte case below.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    char32_t cp = len == 4 ? (c & 0x07) : len == 3 ? (c & 0x0F) : (c & 0x1F);
    // A sequence cut off by the end of the text, or holding a byte that is not a continuation
    // byte, counts as one stray byte, and decoding resumes at the next byte.
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(utf8[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      ++width;  // a stray byte takes one column
      ++i;
      continue;
    }
    width += char_width(cp);
    i += len;
  }
  return width;
}

bool is_pipe_row(std::string_view line) {
  // Called for every line of a text holding a "|" (formulas such as |x| too): no copies.
  constexpr std::string_view kWs = " \t\r\n\f\v";
  const std::size_t b = line.find_first_not_of(kWs);
  if (b == std::string_view::npos) return false;
  return line[b] == '|' && line[line.find_last_not_of(kWs)] == '|';
}

// Example: "|:--|---:|" has two cells and passes; "---" alone has one cell and fails, and so does
// any cell without a dash.
bool is_pipe_separator(std::string_view line) {
  const std::string s = trim(line);
  std::size_t p = 0;
  const std::size_t n = s.size();
  if (p < n && s[p] == '|') ++p;
  int cells = 0;
  while (true) {
    while (p < n && is_blank(s[p])) ++p;
    if (p < n && s[p] == ':') ++p;
    const std::size_t dashes = p;
    while (p < n && s[p] == '-') ++p;
    if (p == dashes) return false;
    if (p < n && s[p] == ':') ++p;
    while (p < n && is_blank(s[p])) ++p;
    ++cells;
    if (p == n) break;
    if (s[p] != '|') return false;
    ++p;
    if (p == n) break;  // the optional final "|"
  }
  return cells >= 2;
}

std::vector<std::string> split_pipe_row(std::string_view line) {
  std::string_view s = line;
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  if (!s.empty() && s.front() == '|') s.remove_prefix(1);
  if (!s.empty() && s.back() == '|') s.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (s[i] == '|') {
      cells.push_back(trim(cell));
      cell.clear();
    } else {
      cell += s[i];
    }
  }
  cells.push_back(trim(cell));
  return cells;
}

std::optional<PipeTable> parse_pipe_table(const std::vector<std::string_view>& lines,
                                          std::size_t at) {
  // A header and a separator are both required, so a lone framed line such as |x| never starts a
  // table.
  if (at + 1 >= lines.size() || !is_pipe_row(lines[at]) || !is_pipe_separator(lines[at + 1])) {
    return std::nullopt;
  }
  PipeTable table;
  table.header = split_pipe_row(lines[at]);
  if (table.header.size() < 2 || split_pipe_row(lines[at + 1]).size() != table.header.size()) {
    return std::nullopt;
  }
  table.first_line = at;
  std::size_t i = at + 2;
  while (i < lines.size() && is_pipe_row(lines[i])) {
    auto row = split_pipe_row(lines[i]);
    // Short rows gain empty cells and long rows lose their extra ones, so measure and format_row
    // can index every row up to the header's cell count.
    row.resize(table.header.size());
    table.rows.push_back(std::move(row));
    ++i;
  }
  table.end_line = i;
  return table;
}

std::string realign_pipe_tables(std::string_view text) {
  if (text.find('|') == std::string_view::npos) return std::string(text);
  const auto lines = split_lines(text);
  std::string out;
  out.reserve(text.size() + 64);
  bool first = true;
  // Joins output lines with LF and adds none after the last, matching split_lines, so text without
  // tables comes back unchanged.
  auto emit = [&](std::string_view line) {
    if (!first) out += '\n';
    out.append(line);
    first = false;
  };
  std::size_t i = 0;
  while (i < lines.size()) {
    auto table = parse_pipe_table(lines, i);
    if (!table) {
      emit(lines[i]);
      ++i;
      continue;
    }
    const std::size_t cols = table->header.size();
    // Each column starts at 3, so the dash rule below always has at least three dashes.
    std::vector<std::size_t> widths(cols, 3);
    auto measure = [&](const std::vector<std::string>& row) {
      for (std::size_t k = 0; k < cols; ++k) widths[k] = std::max(widths[k], display_width(row[k]));
    };
    measure(table->header);
    for (const auto& row : table->rows) measure(row);
    auto format_row = [&](const std::vector<std::string>& row) {
      std::string line = "| ";
      for (std::size_t k = 0; k < cols; ++k) {
        if (k > 0) line += " | ";
        line += row[k];
        // Pads by display width; for example, header {"a","bb"} with widths {3,3} gives "| a   |
        // bb  |" and the rule "| --- | --- |".
        line.append(widths[k] - std::min(widths[k], display_width(row[k])), ' ');
      }
      line += " |";
      return line;
    };
    emit(format_row(table->header));
    std::vector<std::string> rule(cols);
    for (std::size_t k = 0; k < cols; ++k) rule[k] = std::string(widths[k], '-');
    emit(format_row(rule));
    for (const auto& row : table->rows) emit(format_row(row));
    // Resumes after the last body row, so the table's source lines are not emitted again.
    i = table->end_line;
  }
  return out;
}

}  // namespace kivo::render

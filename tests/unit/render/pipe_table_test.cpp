// Pipe tables: recognition, cells, display widths and the plain-text re-alignment.

#include "render/pipe_table.h"

#include <gtest/gtest.h>

namespace kivo::render {
namespace {

// Wide, Fullwidth and Ambiguous characters count two columns; Halfwidth and Neutral count one. Tab
// and DEL count zero, and an undecodable byte counts one. Worked cases: "°±×" is 3 characters × 2
// = 6, and "a\tb\x7f" counts only a and b, giving 2.
TEST(PipeTable, DisplayWidthCountsWideAndAmbiguousAsTwo) {
  struct Case {
    const char* text;
    std::size_t width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"日本語", 6},            // Wide
      {"ＡＢ", 4},              // Fullwidth
      {"ｱｲ", 2},                // Halfwidth katakana
      {"°±×", 6},               // Ambiguous
      {"é", 2},                 // Latin-1 letters are Ambiguous too
      {"กข", 2},                // Neutral
      {"a\tb\x7f", 2},          // controls take no room
      {"\xF0\x9F\x8E\x89", 2},  // an emoji (Wide)
      {"\xff", 1},              // a stray byte
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(PipeTable, RowsAndSeparators) {
  // Surrounding spaces are ignored, but the trimmed line must start and end with a pipe, so "| a |
  // b" is not a row.
  EXPECT_TRUE(is_pipe_row("  | a | b |  "));
  EXPECT_FALSE(is_pipe_row("| a | b"));
  // A separator needs at least two cells, each made of dashes with optional colons at its ends; a
  // single dash is enough.
  for (const char* sep : {"|---|---|", "---|---", "| :--- | ---: |", "|:-:|-|", " |--|--| "}) {
    EXPECT_TRUE(is_pipe_separator(sep)) << sep;
  }
  // Refused: one cell, a non-dash cell, an empty cell ("|---||"), a lone colon, and a space
  // between dashes.
  for (const char* sep : {"|---|", "| --- | x |", "|---||", "| : | --- |", "|-- -|---|"}) {
    EXPECT_FALSE(is_pipe_separator(sep)) << sep;
  }
  // "\|" is unescaped into the cell, and cells are trimmed. The last pipe only ends the row, so
  // "|x||" gives "x" and one empty cell.
  EXPECT_EQ(split_pipe_row("| a \\| b | c |"), (std::vector<std::string>{"a | b", "c"}));
  EXPECT_EQ(split_pipe_row("|x||"), (std::vector<std::string>{"x", ""}));
}

// Each column is padded to its widest cell by display width, with a minimum of 3, and the
// separator gets that many dashes. In the first case, column 1's widest cell is "東京都" (6), so "名前"
// (4) gets two spaces. Column 2 tops out at 2 for "値", so it is raised to 3. Short rows are filled
// with empty cells and long rows are cut to the header's count.
TEST(PipeTable, RealignmentPadsByDisplayWidth) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"wide first column, narrow second", "|名前|値|\n|---|---|\n|東京都|1|\n|a|値|",
       "| 名前   | 値  |\n| ------ | --- |\n| 東京都 | 1   |\n| a      | 値  |"},
      {"alignment colons dropped, rows padded and cut, text around kept",
       "before\n| a | b | c |\n|:--|:-:|--:|\n| 1 |\n| 1 | 2 | 3 | 4 |\nafter",
       "before\n| a   | b   | c   |\n| --- | --- | --- |\n| 1   |     |     |\n| 1   | 2   | 3   "
       "|\nafter"},
      {"escaped pipe stays in its cell", "| k | v |\n|---|---|\n| x \\| y | z |",
       "| k     | v   |\n| ----- | --- |\n| x | y | z   |"},
      {"a single-cell header is not a table", "| a |\n|---|\n| 1 |", "| a |\n|---|\n| 1 |"},
      {"separator with another cell count", "| a | b |\n|---|---|---|\n| 1 | 2 |",
       "| a | b |\n|---|---|---|\n| 1 | 2 |"},
      {"header without separator", "| a | b |\n| 1 | 2 |", "| a | b |\n| 1 | 2 |"},
      {"two tables", "|a|b|\n|-|-|\n\n|c|d|\n|-|-|\n|e|f|",
       "| a   | b   |\n| --- | --- |\n\n| c   | d   |\n| --- | --- |\n| e   | f   |"},
  };
  for (const auto& c : cases) EXPECT_EQ(realign_pipe_tables(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace kivo::render

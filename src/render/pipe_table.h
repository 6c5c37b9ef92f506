// Pipe tables in message text ("| a | b |" rows under a "|---|---|" separator) and the display
// width of text in a fixed-width grid, used by the plain-text and PDF renderers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::render {

// Columns the text takes in a terminal-like grid: control characters 0; East Asian Wide,
// Fullwidth and Ambiguous characters 2; everything else 1.
std::size_t display_width(std::string_view utf8);

// The trimmed line begins and ends with "|".
bool is_pipe_row(std::string_view line);
// A separator row: optional "|", at least two cells of optional ":", dashes, optional ":"
// separated by "|", optional final "|".
bool is_pipe_separator(std::string_view line);
// Cells of a row: outer "|" removed, cut at every "|" not escaped by a backslash ("\|" becomes a
// literal "|"), each cell trimmed.
std::vector<std::string> split_pipe_row(std::string_view line);

struct PipeTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;  // each padded or cut to the header's cell count
  std::size_t first_line = 0;                  // index of the header line
  std::size_t end_line = 0;                    // one past the last body row
};

// The table whose header is lines[at], or nullopt when none starts there.
std::optional<PipeTable> parse_pipe_table(const std::vector<std::string_view>& lines,
                                          std::size_t at);

// Every pipe table re-written with its columns padded to a common display width (at least 3);
// all other lines are copied unchanged.
std::string realign_pipe_tables(std::string_view text);

}  // namespace kivo::render

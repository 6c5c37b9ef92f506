// Pipe tables: column widths, cells wrapped in place, rows kept whole across pages where they fit.

#include <algorithm>
#include <cmath>

#include "core/text_util.h"
#include "render/pdf/document.h"
#include "render/pipe_table.h"

namespace kivo::render::pdf {

namespace {

// A cell's runs and the lines laid out from them; laid-out characters point into the runs.
struct Cell {
  std::vector<InlineRun> runs;
  std::vector<LaidLine> lines;
};

std::size_t max_lines(const std::vector<Cell>& row) {
  std::size_t most = 1;
  for (const auto& c : row) most = std::max(most, c.lines.size());
  return most;
}

}  // namespace

void Document::draw_table(const PipeTable& table) {
  const std::size_t cols = table.header.size();
  if (cols == 0) return;
  std::vector<std::vector<std::string>> rows;
  rows.push_back(table.header);
  for (const auto& r : table.rows) rows.push_back(r);

  const double pad_x = 5, pad_y = 4;
  std::vector<double> dw(cols, 1);
  for (const auto& r : rows)
    for (std::size_t c = 0; c < cols && c < r.size(); ++c)
      dw[c] = std::max(dw[c], static_cast<double>(display_width(r[c])));
  double total = 0;
  for (double d : dw) total += d;
  // Shares by display width, at least a third of an even share. A column also gets room for
  // its longest cell when that is short, else for its longest word, up to an even share, so
  // short labels and numbers are not broken between characters.
  std::vector<double> widths(cols), least(cols);
  double sum = 0, least_sum = 0;
  for (std::size_t c = 0; c < cols; ++c) {
    double longest_cell = 0, longest_word = 0;
    for (const auto& r : rows) {
      if (c >= r.size()) continue;
      const std::string plain = strip_inline_marks(r[c]);
      longest_cell = std::max(longest_cell, text_width(plain, body_, glyphs_));
      for (const auto& word : split(plain, ' '))
        longest_word = std::max(longest_word, text_width(word, body_, glyphs_));
    }
    const double even = full_ / static_cast<double>(cols);
    const double room = std::min(
        even, 2 * pad_x + (longest_cell + 2 * pad_x <= even ? longest_cell : longest_word));
    least[c] = std::max(even / 3.0, room);
    widths[c] = std::max(full_ * dw[c] / total, least[c]);
    sum += widths[c];
    least_sum += least[c];
  }
  if (sum > full_ && least_sum < full_) {
    // Too wide: the columns above their least width give up the excess in proportion.
    const double excess = sum - full_;
    const double spare = sum - least_sum;
    for (std::size_t c = 0; c < cols; ++c) widths[c] -= (widths[c] - least[c]) * excess / spare;
  } else {
    for (double& w : widths) w *= full_ / sum;
  }

  const double leading = body_ * 1.3;
  // Cells keep their runs alive: laid-out characters point into them.
  std::vector<std::vector<Cell>> cells(rows.size(), std::vector<Cell>(cols));
  std::vector<double> heights(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::size_t most = 1;
    for (std::size_t c = 0; c < cols; ++c) {
      Cell& cell = cells[r][c];
      cell.runs = cell_runs(c < rows[r].size() ? rows[r][c] : std::string());
      cell.lines = layout_runs(cell.runs, std::max(1.0, widths[c] - 2 * pad_x), body_, glyphs_);
      most = std::max(most, cell.lines.size());
    }
    heights[r] = 2 * pad_y + leading * static_cast<double>(most);
  }

  // Draws lines [from, to) of every cell of the row as one band at the cursor.
  auto draw_band = [&](std::size_t r, std::size_t from, std::size_t to) {
    const double h = 2 * pad_y + leading * static_cast<double>(std::max<std::size_t>(to - from, 1));
    double x = left_;
    if (r == 0) canvas_.fill_rect(left_, y_ - h, full_, h, kHeaderRow);
    for (std::size_t c = 0; c < cols; ++c) {
      double baseline = y_ - pad_y - body_ * 0.95;
      const auto& lines = cells[r][c].lines;
      for (std::size_t k = from; k < to && k < lines.size(); ++k) {
        draw_line(lines[k], x + pad_x, baseline, body_, kLabel);
        baseline -= leading;
      }
      x += widths[c];
    }
    // Grid: the band's outline and its column lines.
    canvas_.line(left_, y_, right_, y_, 0.5, kGrid);
    canvas_.line(left_, y_ - h, right_, y_ - h, 0.5, kGrid);
    x = left_;
    for (std::size_t c = 0; c <= cols; ++c) {
      canvas_.line(x, y_, x, y_ - h, 0.5, kGrid);
      if (c < cols) x += widths[c];
    }
    y_ -= h;
  };

  // The header and the first body row go together; the header repeats on every page.
  const std::size_t header_lines = max_lines(cells[0]);
  const double first_need = heights[0] + (rows.size() > 1 ? heights[1] : 0);
  if (first_need > y_ - bottom_ && !at_page_top()) new_page();
  draw_band(0, 0, header_lines);
  bool fresh = true;  // only the header is on this page so far
  auto continue_on_new_page = [&] {
    new_page();
    draw_band(0, 0, header_lines);
    fresh = true;
  };
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const std::size_t all = max_lines(cells[r]);
    std::size_t from = 0;
    while (from < all) {
      const double room = y_ - bottom_;
      const double need = 2 * pad_y + leading * static_cast<double>(all - from);
      if (need <= room) {
        draw_band(r, from, all);
        fresh = false;
        break;
      }
      // A row moves to the next page whole unless it is taller than a page could hold.
      const auto fit =
          static_cast<std::size_t>(std::max(0.0, std::floor((room - 2 * pad_y) / leading)));
      if (!fresh && (fit == 0 || need <= content_height() - heights[0])) {
        continue_on_new_page();
        continue;
      }
      const std::size_t to = std::min(all, from + std::max<std::size_t>(fit, 1));
      draw_band(r, from, to);
      fresh = false;
      from = to;
      if (from < all) continue_on_new_page();
    }
  }
  y_ -= lh_;
}

}  // namespace kivo::render::pdf

// Product cards (one hero or block card, or a grid) and horizontal bar charts.

#include <algorithm>
#include <cmath>

#include "core/text_util.h"
#include "render/markers.h"
#include "render/pdf/document.h"
#include "render/text_support.h"

namespace kivo::render::pdf {

void Document::draw_products(const Json& items_json) {
  std::vector<const Json*> items;
  if (items_json.is_array()) {
    for (const auto& it : items_json)
      if (it.is_object()) items.push_back(&it);
  }
  // Non-object entries are ignored. The first item's "k" picks the layout for the whole list.
  if (items.empty()) return;
  std::string kind = trim(product_field(*items[0], "k"));
  if (kind.empty()) kind = "carousel";
  // "hero" and "block" draw only the first item as one card. Any other kind, including the
  // "carousel" default, draws every item in a grid.
  if (kind == "hero" || kind == "block") {
    draw_product_card(*items[0], kind == "hero");
  } else {
    draw_product_grid(items);
  }
}

void Document::text_at(const std::string& text, double x, double baseline, double size, Colour c) {
  draw_line(layout_plain(text, size, glyphs_), x, baseline, size, c);
}

void Document::draw_product_card(const Json& item, bool hero) {
  // The thumbnail takes 26% of the width for a hero and 15% for a block. The text column to its
  // right keeps at least 40% of the width.
  const double side = full_ * (hero ? 0.26 : 0.15);
  const double gap = full_ * 0.03;
  const double tx = left_ + side + gap;
  const double tw = std::max(full_ - side - gap, full_ * 0.4);
  const double name_size = body_ * 0.95;
  const double detail_size = body_ * 0.85;
  const double pitch = body_ * 1.3;

  struct Row {
    std::string text;
    double size;
    Colour colour;
  };
  std::vector<Row> rows;
  const auto name_lines = wrap_plain(product_field(item, "t"), tw, name_size, glyphs_);
  for (std::size_t i = 0; i < name_lines.size() && i < 2; ++i)
    rows.push_back({name_lines[i], name_size, kBlack});
  if (const std::string p = product_field(item, "p"); !p.empty())
    rows.push_back({p, detail_size, kDetail});
  if (hero) {
    if (const std::string shop = product_field(item, "m"); !shop.empty())
      rows.push_back({shop, detail_size, kDetail});
  }
  if (const std::string r = product_field(item, "r"); !r.empty()) {
    // A hero also shows the count, so r "4.5" with n "120" reads "★4.5 (120)".
    std::string rating = "\u2605" + r;
    if (hero) {
      if (const std::string n = product_field(item, "n"); !n.empty()) rating += " (" + n + ")";
    }
    rows.push_back({rating, detail_size, kDetail});
  }
  const double text_h = pitch * static_cast<double>(rows.size());
  // The card is as tall as the thumbnail or the text rows, whichever is taller.
  const double card_h = std::max(side, text_h);
  ensure(card_h + lh_ * 0.5);
  const double top = y_;
  square_thumbnail(product_field(item, "img"), left_, top - side, side);
  // A hero centres its text against the card. For example, side 120 with 3 rows at pitch 13 gives
  // text_h 39, so the pen starts 40.5 below the top.
  double pen = hero ? top - (card_h - text_h) / 2 : top;
  for (const auto& row : rows) {
    // The pen drops by the font size to reach the baseline, then by the rest of the pitch, so each
    // row takes exactly one pitch.
    pen -= row.size;
    text_at(cut_to_width(row.text, tw, row.size, glyphs_), tx, pen, row.size, row.colour);
    pen -= pitch - row.size;
  }
  // The link covers both the thumbnail and the text column.
  if (const std::string url = product_search_url(item); !url.empty())
    canvas_.link(left_, top - card_h, tx + tw, top, url);
  y_ = top - card_h - lh_ * 1.1;
}

void Document::draw_product_grid(const std::vector<const Json*>& items) {
  const double side = full_ * 0.3;
  const double gap = full_ * 0.05;
  const double name_size = body_ * 0.92;
  const double detail_size = body_ * 0.82;
  const double pitch = body_ * 1.25;
  bool any_comment = false;
  // If any item has a comment, every card reserves two comment lines so the text lines up across a
  // row.
  for (const Json* it : items) any_comment = any_comment || !trim(product_field(*it, "c")).empty();
  const int desc_lines = any_comment ? 2 : 0;
  // Name, price and rating always take one line each. A row is the thumbnail, 0.4 of a line of
  // gap, the text and half a line more.
  const double text_h = pitch * (3 + desc_lines);
  const double row_h = side + lh_ * 0.4 + text_h + lh_ * 0.5;
  // Three cards per row. 3 × 30% + 2 × 5% fills exactly the full width.
  for (std::size_t start = 0; start < items.size(); start += 3) {
    ensure(row_h);
    const double top = y_;
    for (std::size_t k = start; k < items.size() && k < start + 3; ++k) {
      const Json& item = *items[k];
      const double x = left_ + static_cast<double>(k - start) * (side + gap);
      square_thumbnail(product_field(item, "img"), x, top - side, side);
      if (const std::string url = product_search_url(item); !url.empty())
        canvas_.link(x, top - side - lh_ * 0.4 - text_h, x + side, top, url);
      double pen = top - side - lh_ * 0.4 - name_size;
      text_at(cut_to_width(product_field(item, "t"), side, name_size, glyphs_), x, pen, name_size,
              kBlack);
      pen -= pitch;
      if (const std::string p = product_field(item, "p"); !p.empty()) {
        text_at(cut_to_width(p, side, detail_size, glyphs_), x, pen, detail_size, kDetail);
      }
      if (desc_lines > 0) {
        const std::string c = trim(product_field(item, "c"));
        if (!c.empty()) {
          auto lines = wrap_plain(c, side, detail_size, glyphs_);
          for (std::size_t l = 0; l < lines.size() && l < 2; ++l) {
            std::string text = lines[l];
            // When the comment wraps to more than two lines, the second line ends in an ellipsis,
            // cut to fit the width.
            if (l == 1 && lines.size() > 2)
              text = cut_to_width(text + "\u2026", side, detail_size, glyphs_);
            text_at(text, x, pen - pitch * static_cast<double>(l + 1), detail_size, kComment);
          }
        }
        pen -= pitch * desc_lines;
      }
      // The rating sits on the last reserved line even when the price is missing, so ratings stay
      // level across the row.
      pen -= pitch;
      if (const std::string r = product_field(item, "r"); !r.empty())
        text_at("\u2605" + r, x, pen, detail_size, kDetail);
    }
    y_ -= row_h;
  }
  y_ -= lh_ * 0.6;
}

void Document::draw_chart(const Json& chart) {
  const auto data = chart_data(chart);
  if (!data) return;
  const double label_max = full_ * 0.4;
  std::vector<std::string> labels;
  double label_w = 0;
  for (const auto& c : data->categories) {
    labels.push_back(cut_to_width(c, label_max, body_, glyphs_));
    label_w = std::max(label_w, text_width(labels.back(), body_, glyphs_));
  }
  // The label column is at most 40% of the width, and at least twice the body size or that limit,
  // whichever is smaller.
  label_w = std::clamp(label_w, std::min(body_ * 2, label_max), label_max);
  const double bar_x = left_ + label_w + 4;
  // Leaves 2.6 × body size after the longest bar for its value text, but the bar area is never
  // narrower than 20% of the width.
  const double area = std::max(right_ - bar_x - body_ * 2.6, full_ * 0.2);

  auto value_of = [](const ChartData::Series& s, std::size_t k) {
    // Missing, non-numeric and non-finite values count as 0 for bar lengths.
    if (k < s.values.size() && is_json_number(s.values[k])) {
      const double v = json_number(s.values[k]);
      return std::isfinite(v) ? v : 0.0;
    }
    return 0.0;
  };
  double max = 0;
  for (const auto& s : data->series)
    for (std::size_t k = 0; k < data->categories.size(); ++k) max = std::max(max, value_of(s, k));
  // When every value is 0, this avoids a division by zero.
  if (max <= 0) max = 1;
  const double bar_h = body_;
  const double cat_gap = body_ * 0.5;
  const double series_gap = 2;
  const std::size_t n = data->series.size();

  if (!data->title.empty())
    draw_simple_line(cut_to_width(data->title, full_, header_, glyphs_), header_, kLabel);
  if (!data->description.empty()) {
    const double size = body_ * 0.9;
    for (const auto& l : wrap_plain(data->description, full_, size, glyphs_))
      draw_simple_line(l, size, kMuted);
  }
  y_ -= cat_gap;

  for (std::size_t k = 0; k < data->categories.size(); ++k) {
    // One bar per series, with 2 pt between bars. Three series at body 10 give a row 3*10 + 2*2 =
    // 34 tall.
    const double row_h = static_cast<double>(n) * bar_h + static_cast<double>(n - 1) * series_gap;
    ensure(row_h + cat_gap);
    const double top = y_;
    const LaidLine label = layout_plain(labels[k], body_, glyphs_);
    // The label is right-aligned to the label column and set vertically against the middle of the
    // row.
    draw_line(label, left_ + label_w - label.width(), top - bar_h * 0.8 - (row_h - bar_h) / 2,
              body_, kBlack);
    for (std::size_t s = 0; s < n; ++s) {
      const double v = value_of(data->series[s], k);
      // At least 0.5 pt wide, so a zero value still shows as a sliver.
      const double w = std::max(area * v / max, 0.5);
      const double bar_top = top - static_cast<double>(s) * (bar_h + series_gap);
      // The corner radius is at most 2 and never more than half the bar's width or height.
      canvas_.fill_round_rect(bar_x, bar_top - bar_h, w, bar_h, std::min({2.0, w / 2, bar_h / 2}),
                              kChartColours[s % 6]);
      const Json& raw = k < data->series[s].values.size() ? data->series[s].values[k] : Json();
      // The label shows the raw JSON number, or "0" when the value is not a number.
      const std::string shown = is_json_number(raw) ? chart_value_text(raw) : std::string("0");
      text_at(shown, bar_x + w + 3, bar_top - bar_h * 0.82, body_ * 0.85, kChartText);
    }
    y_ = top - row_h - cat_gap;
  }
  // A legend is drawn only for several series. Each entry is a swatch and its label, and the next
  // entry starts 6 + 10 pt past the label.
  if (n > 1) {
    ensure(bar_h + cat_gap);
    double x = left_ + label_w;
    const double sq = bar_h * 0.6;
    const double size = body_ * 0.85;
    for (std::size_t s = 0; s < n; ++s) {
      canvas_.fill_round_rect(x, y_ - sq, sq, sq, 1, kChartColours[s % 6]);
      const LaidLine label = layout_plain(data->series[s].label, size, glyphs_);
      draw_line(label, x + sq + 3, y_ - sq, size, kChartText);
      x += sq + 6 + label.width() + 10;
    }
    y_ -= bar_h + cat_gap;
  }
  y_ -= gap_;
}

}  // namespace kivo::render::pdf

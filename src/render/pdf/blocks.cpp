/*
 * Cuts a message's text into the Blocks that the PDF draws. First, product and chart markers
 * inside a line of text are moved onto lines of their own. Text with no pipe, image or marker then
 * becomes one Text block. Otherwise the lines are scanned with fenced code tracked, so that pipe
 * tables, marker lines and image-only lines become blocks of their own outside code, while all
 * other lines gather into Text blocks. A last pass merges runs of lone images into galleries.
 */
#include "render/pdf/blocks.h"

#include <algorithm>
#include <optional>

#include "core/text_util.h"
#include "render/markers.h"
#include "render/render_config.h"

namespace kivo::render::pdf {

namespace {

// Newline is left out because the text has already been split into lines.
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// "a\nb\n" gives {"a", "b", ""}; an empty text gives one empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (true) {
    const std::size_t nl = text.find('\n', from);
    lines.push_back(text.substr(from, nl == std::string_view::npos ? nl : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return lines;
}

// The payload when the trimmed line is exactly one marker of the kind.
std::optional<std::string_view> sole_marker(std::string_view trimmed, MarkerKind kind) {
  auto m = find_marker(trimmed, 0, static_cast<unsigned>(kind));
  // The marker must span the whole trimmed line: "see <marker>" is not a sole marker.
  if (!m || m->begin != 0 || m->end != trimmed.size()) return std::nullopt;
  return m->payload;
}

bool is_shopping(const BlockImage& img) {
  return img.address.find(kShoppingThumbnailMark) != std::string::npos;
}

bool drawable(const Marker& m) {
  // Only Products and Chart markers reach here; a product list is drawable if at least one decoded
  // item is an object.
  if (m.kind == MarkerKind::Chart) return chart_data(decode_chart(m.payload)).has_value();
  for (const auto& item : decode_products(m.payload))
    if (item.is_object()) return true;
  return false;
}

// Products and chart markers inside a line of text go onto lines of their own, so they are
// drawn as blocks instead of showing as text; one with an unusable payload just disappears.
std::string isolate_block_markers(const std::string& text) {
  const unsigned kinds = MarkerKind::Products | MarkerKind::Chart;
  std::string out;
  std::size_t pos = 0;
  while (auto m = find_marker(text, pos, kinds)) {
    out.append(text, pos, m->begin - pos);
    if (!drawable(*m)) {
      pos = m->end;
      continue;
    }
    // This looks at the last line written so far; if it holds anything besides white space, the
    // marker starts a new line.
    const std::size_t line_start = out.rfind('\n');
    const std::string_view before =
        std::string_view(out).substr(line_start == std::string::npos ? 0 : line_start + 1);
    if (!trim(before).empty()) out += '\n';
    out.append(text, m->begin, m->end - m->begin);
    std::size_t eol = text.find('\n', m->end);
    if (eol == std::string::npos) eol = text.size();
    // "see <marker> here" becomes "see \n<marker>\n here".
    if (!trim(std::string_view(text).substr(m->end, eol - m->end)).empty()) out += '\n';
    pos = m->end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

// "![a](x.png) ![](y.png)" gives two images, the second with an empty alt. Any other text on the
// line, an empty address or an address with white space in it gives an empty list, and an alt
// cannot contain ']'.
std::vector<BlockImage> line_images(std::string_view line) {
  std::vector<BlockImage> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ws(line[i])) ++i;
    if (i >= line.size()) break;
    if (line.compare(i, 2, "![") != 0) return {};
    const std::size_t close = line.find(']', i + 2);
    if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != '(')
      return {};
    std::size_t k = close + 2;
    while (k < line.size() && line[k] != ')' && !is_ws(line[k])) ++k;
    if (k >= line.size() || line[k] != ')' || k == close + 2) return {};
    out.push_back({std::string(line.substr(i + 2, close - i - 2)),
                   std::string(line.substr(close + 2, k - close - 2))});
    i = k + 1;
  }
  return out;
}

std::vector<Block> split_blocks(const std::string& source, const ChatMessage& message) {
  std::vector<Block> blocks;
  const std::string text =
      source.find("[[KIVO_") == std::string::npos ? source : isolate_block_markers(source);
  if (text.find('|') == std::string::npos && text.find("![") == std::string::npos &&
      text.find("KIVO_PRODUCTS") == std::string::npos &&
      text.find("KIVO_CHART") == std::string::npos) {
    blocks.push_back({Block::Kind::Text, text, {}, {}, {}});
    return blocks;
  }

  const std::vector<std::string_view> lines = lines_of(text);
  std::string pending;
  bool have_pending = false;
  auto flush = [&] {
    if (have_pending) blocks.push_back({Block::Kind::Text, std::move(pending), {}, {}, {}});
    pending.clear();
    have_pending = false;
  };
  bool in_code = false;
  std::size_t fence_len = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string trimmed = trim(line);
    // The number of leading backticks; the npos from an all-backtick line is clamped to its
    // length, so "```" gives 3.
    const std::size_t ticks = std::min(trimmed.find_first_not_of('`'), trimmed.size());
    // A block opened by a longer fence closes only on a bare fence at least as long.
    if (ticks >= 3 && (!in_code || (ticks >= fence_len && ticks == trimmed.size()))) {
      in_code = !in_code;
      fence_len = ticks;
    } else if (!in_code) {
      if (auto table = parse_pipe_table(lines, i)) {
        flush();
        Block b;
        b.kind = Block::Kind::Table;
        // The loop's ++i resumes scanning at table->end_line.
        i = table->end_line - 1;
        b.table = std::move(*table);
        blocks.push_back(std::move(b));
        continue;
      }
      if (auto payload = sole_marker(trimmed, MarkerKind::Products)) {
        flush();
        Block b;
        b.kind = Block::Kind::Products;
        b.data = decode_products(*payload);
        blocks.push_back(std::move(b));
        continue;
      }
      if (auto payload = sole_marker(trimmed, MarkerKind::Chart)) {
        flush();
        Block b;
        b.kind = Block::Kind::Chart;
        b.data = decode_chart(*payload);
        blocks.push_back(std::move(b));
        continue;
      }
      // If the line is not made of images alone, it falls through to text.
      if (trimmed.starts_with("![")) {
        auto images = line_images(trimmed);
        if (!images.empty()) {
          flush();
          Block b;
          // One image that is not a shopping thumbnail is drawn large; several images, or a lone
          // shopping thumbnail, form a row.
          b.kind = images.size() == 1 && !is_shopping(images[0]) ? Block::Kind::Image
                                                                 : Block::Kind::ImageRow;
          b.images = std::move(images);
          blocks.push_back(std::move(b));
          continue;
        }
      }
    }
    // Untrimmed lines, fence lines and code are joined by newlines into the pending Text block.
    if (have_pending) pending += '\n';
    pending.append(line);
    have_pending = true;
  }
  flush();

  // Lone images next to each other (blank text between them allowed) form a gallery, except
  // charts and generated images, which stay large.
  auto groupable = [&](const Block& b) {
    if (b.kind != Block::Kind::Image) return false;
    for (const auto& entry : message.image_blocks) {
      if ((entry.render_as == "chart" || entry.gen) &&
          image_source(entry) == b.images.front().address)
        return false;
    }
    return true;
  };
  std::vector<Block> out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!groupable(blocks[i])) {
      out.push_back(std::move(blocks[i]));
      continue;
    }
    std::vector<std::size_t> members{i};
    std::size_t j = i + 1;
    std::size_t last = i;
    while (j < blocks.size()) {
      // Blank Text blocks between members are dropped once a gallery forms. Blank blocks after the
      // last member stay, because i jumps only to `last`; with fewer than two members, nothing is
      // skipped.
      if (blocks[j].kind == Block::Kind::Text && trim(blocks[j].text).empty()) {
        ++j;
      } else if (groupable(blocks[j])) {
        members.push_back(j);
        last = j;
        ++j;
      } else {
        break;
      }
    }
    if (members.size() < 2) {
      out.push_back(std::move(blocks[i]));
      continue;
    }
    Block g;
    g.kind = Block::Kind::Gallery;
    // A groupable block always holds exactly one image, its front.
    for (std::size_t k : members) g.images.push_back(std::move(blocks[k].images.front()));
    out.push_back(std::move(g));
    i = last;
  }
  return out;
}

}  // namespace kivo::render::pdf

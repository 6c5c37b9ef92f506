// A non-user message's text cut into the blocks the PDF draws one by one: text, pipe tables,
// images, image rows, galleries, product lists and charts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/message.h"
#include "render/pipe_table.h"

namespace kivo::render::pdf {

struct BlockImage {
  std::string alt;
  std::string address;
};

struct Block {
  enum class Kind { Text, Table, Image, ImageRow, Gallery, Products, Chart };
  Kind kind = Kind::Text;
  std::string text;                // Text
  PipeTable table;                 // Table
  std::vector<BlockImage> images;  // Image (one), ImageRow, Gallery
  Json data;                       // Products (list), Chart (object)
};

// The Markdown images of a line made of nothing else ("![alt](address)" separated by white
// space), or an empty list.
std::vector<BlockImage> line_images(std::string_view line);

// Splits the text (markers already expanded) into blocks; runs of two or more lone images that
// are neither charts nor generated images (by the message's image entries) become galleries.
std::vector<Block> split_blocks(const std::string& text, const ChatMessage& message);

}  // namespace kivo::render::pdf

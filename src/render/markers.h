// Content markers inside a message's text and their expansion into text forms. The markers are
// written by the browser extension and the export readers:
//   [[KIVO_CODE_BLOCK_<n>]]  [[KIVO_IMAGE_<n>]]  [[KIVO_IMGCAP:<caption>]]
//   [[KIVO_PRODUCTS:<base64 JSON list>]]  [[KIVO_CHART:<base64 JSON object>]]
// and, only inside the renderers, [[KIVO_MATH_<n>]] for the formulas lift_tex_math took out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/message.h"

namespace kivo::render {

enum class MarkerKind { Code = 1, Image = 2, Caption = 4, Products = 8, Chart = 16, Math = 32 };
inline constexpr unsigned kAllMarkers = 63;
constexpr unsigned operator|(MarkerKind a, MarkerKind b) {
  return static_cast<unsigned>(a) | static_cast<unsigned>(b);
}
constexpr unsigned operator|(unsigned a, MarkerKind b) {
  return a | static_cast<unsigned>(b);
}

struct Marker {
  MarkerKind kind = MarkerKind::Code;
  std::size_t begin = 0;     // offset of "[["
  std::size_t end = 0;       // one past "]]"
  std::string_view payload;  // digits, caption text or Base64
  // Code, image and math markers: the index; nullopt when the digits do not fit.
  std::optional<std::size_t> index;
};

// The first marker of one of the kinds in `kinds` (a mask of MarkerKind bits) at or after `from`.
std::optional<Marker> find_marker(std::string_view text, std::size_t from, unsigned kinds);

enum class CodeForm { Keep, Body, Fenced };
enum class ImageForm { Keep, Embed, Link, Mark };
// Source: the formula as written; Dollars: "$tex$", and "$$tex$$" for display formulas; Boxed:
// an inline formula as written between kMathOpen and kMathClose (the PDF draws it as one code
// run that no emphasis rule touches), a display formula as a fenced LaTeX block.
enum class MathForm { Keep, Source, Dollars, Boxed };
inline constexpr std::string_view kMathOpen = "\xEE\x80\xA0";   // U+E020
inline constexpr std::string_view kMathClose = "\xEE\x80\xA1";  // U+E021

// What goes before an artifact's code (a code entry with a title); other code entries get
// nothing. Markdown: a bold title paragraph, then a link to the body's copy beside the document
// when there is one, else the file name after the title; Text: the title (and file name) on a
// line of its own; Token: the line kCodeTitleOpen title kCodeTitleSep file name, which the PDF
// layout draws as the code box's title.
enum class TitleForm { None, Markdown, Text, Token };
inline constexpr std::string_view kCodeTitleOpen = "\xEE\x80\xA6";  // U+E026
inline constexpr std::string_view kCodeTitleSep = "\xEE\x80\xA7";   // U+E027

struct MarkerExpansion {
  CodeForm code = CodeForm::Keep;
  TitleForm title = TitleForm::None;  // with a code form other than Keep
  ImageForm image = ImageForm::Keep;
  bool caption_text = false;   // "*caption*"
  bool chart_table = false;    // chart as a pipe table
  bool products_text = false;  // one line per product
  MathForm math = MathForm::Keep;
};

// Expands the chosen marker kinds in one pass; expanded text is not scanned again. Code markers
// stay as typed when the message has no code entries, image markers when it has no image
// entries, math markers when no spans are given; an index out of range expands to nothing.
std::string expand_markers(std::string_view text, const std::vector<CodeBlock>& code_blocks,
                           const std::vector<ImageBlock>& image_blocks, const MarkerExpansion& how,
                           const std::vector<MathSpan>& math_spans = {});

// Image entry helpers.
std::string image_source(const ImageBlock& b);  // data_uri, else trimmed src
std::string image_alt_text(const ImageBlock& b);
std::string image_mark(const ImageBlock& b);  // "[画像: title]" or "[画像]"
std::string expand_image(const ImageBlock& b, ImageForm form);
// "\n\n```lang\nbody\n```\n\n"; the fence is one backtick longer than the longest run of
// backticks in the body, so a body holding a fence cannot close the block early.
std::string fenced_code(const CodeBlock& c);
// The text `form` puts before a code entry's code: "" for a code entry without a title.
std::string code_title(const CodeBlock& c, TitleForm form);
// The file name shown beside an artifact's title: its file name, unless empty or the same as
// the title.
std::string shown_file_name(const CodeBlock& c);
// Text set in Markdown as written: the characters that could start emphasis, code, links, HTML
// or entities are escaped, line breaks become spaces.
std::string markdown_literal(std::string_view text);
// The Markdown form of a formula: "$tex$", or "$$" lines around a display formula.
std::string dollar_math(const MathSpan& span);

// Marker payloads. Any decoding failure gives an empty list / object.
Json decode_products(std::string_view payload);
Json decode_chart(std::string_view payload);

// Text forms used by Markdown and plain text.
std::string products_text(const Json& items);
std::string chart_table_text(const Json& chart);

// A chart that can be drawn: categories and at least one series object.
struct ChartData {
  std::string title, description;
  std::vector<std::string> categories;
  struct Series {
    std::string label;
    std::vector<Json> values;  // as given, one per category position
  };
  std::vector<Series> series;
};
std::optional<ChartData> chart_data(const Json& chart);

// The shopping search address for a product item, or "" when it has neither `q` nor `t`.
std::string product_search_url(const Json& item);
// A product field as text ("" when absent or null).
std::string product_field(const Json& item, const char* key);

}  // namespace kivo::render

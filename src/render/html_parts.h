// The steps render_html applies to the HTML of one message part, exposed for reuse and tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/message.h"

namespace kivo::render {

// User text shown literally: plain paragraphs, code and image markers as elements, a trailing
// shared address as its own link paragraph.
std::string user_content_html(const std::string& text, const std::vector<CodeBlock>& code_blocks,
                              const std::vector<ImageBlock>& image_blocks);

// Caption markers in converted HTML: a paragraph of only a caption becomes a caption
// paragraph, any other marker a caption span.
std::string expand_captions_html(std::string html);

// A non-user message part as HTML: formulas are lifted out before the Markdown conversion (it
// would eat their backslashes) and put back after it; image markers become embedded images. A
// formula whose TeX one of `formulas` gives with MathML is written as that MathML, cleaned.
std::string prose_html(const std::string& text, const std::vector<CodeBlock>& code_blocks,
                       const std::vector<ImageBlock>& image_blocks,
                       const std::vector<MathFormula>& formulas = {});

// The formula placeholders prose_html put in the converted HTML: each formula as the cleaned
// MathML `formulas` has for its TeX, else its TeX as written, in a box that keeps it whole and
// copyable (display formulas as a centred block).
std::string expand_math_html(std::string html, const std::vector<MathSpan>& spans,
                             const std::vector<MathFormula>& formulas = {});

// The model's reasoning as a collapsed block; "" when `reasoning` is blank.
std::string reasoning_html(const std::string& reasoning, const std::string& lang);

// The files attached to a message, each a collapsed block: its name (else the translated
// "Attached file") and size in the summary, its text as written in a "pre". "" when there are
// none.
std::string attached_files_html(const std::vector<AttachedFile>& files, const std::string& lang);

// Marks the first image of each generated entry with the class "kivo-gen-image".
std::string tag_generated_images(std::string html, const std::vector<ImageBlock>& images);

// Shopping thumbnails wrapped in a square tile.
std::string wrap_shopping_thumbnails(std::string html);

std::string product_cards_html(const Json& items);
std::string bar_chart_html(const Json& chart);

// Products and chart markers (or paragraphs holding only one) replaced by cards and charts.
std::string expand_products_html(std::string html);
std::string expand_charts_html(std::string html);

// Runs of two or more paragraphs holding one image each become an image grid. Runs with a
// generated image, or with an image whose source is one of `chart_sources`, stay as they are.
std::string group_image_runs(std::string html, const std::vector<std::string>& chart_sources);

// Code blocks coloured (`pre class="pyg"`) and given a language header, in a finished document.
std::string decorate_code_blocks(const std::string& html);
// The same appended to `out`.
void append_decorated_code_blocks(std::string& out, std::string_view html);

}  // namespace kivo::render

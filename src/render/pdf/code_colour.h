// Code colouring for the PDF code boxes: the same highlighter and token colours as the HTML
// documents, as lines of coloured segments.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "render/pdf/text_layout.h"

namespace kivo::render::pdf {

// The code's lines as coloured segments for a fence word (guessed when empty or unknown) and a
// style name ("monokai", "default", ...); tokens the style leaves uncoloured get `plain`. nullopt
// when there is nothing to colour with. Empty pieces are not stored, so an empty line is an
// empty list; a final empty line is dropped when there are several.
std::optional<std::vector<ColouredLine>> colour_code(std::string_view code,
                                                     std::string_view fence_word,
                                                     std::string_view style_name, Colour plain);

}  // namespace kivo::render::pdf

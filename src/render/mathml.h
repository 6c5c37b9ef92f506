// MathML from the page or the import page, made safe to write into a saved HTML document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"

namespace kivo::render {

// The formula as one <math> element: the presentation elements and attributes of `mathml` that
// an allow-list names, with `tex` as its TeX annotation (so copying the formula gives the TeX).
// Everything else goes, with its content: scripts, links, styles, event handlers, foreign
// elements, other annotations, comments. nullopt when `mathml` is not well-formed XML, has no
// <math> root, declares a DTD, nests too deep, is too long or keeps nothing to show.
std::optional<std::string> sanitized_mathml(std::string_view mathml, std::string_view tex,
                                            bool display);

// The formula of `formulas` that has MathML for this TeX, or nullptr. The page may trim or space
// the TeX otherwise than the text: runs of white space count as one space.
const MathFormula* formula_with_mathml(const std::vector<MathFormula>& formulas,
                                       std::string_view tex);

}  // namespace kivo::render

// TeX formulas in message text: the delimiters the service's Markdown uses, lifted out of the
// text into the message's math spans so no later Markdown step can eat their backslashes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/message.h"

namespace kivo {

// Replaces every "\( … \)" (inline), "\[ … \]" and "$$ … $$" (display) outside code with a
// [[KIVO_MATH_<n>]] marker and appends the span, numbered after the spans already there. Single
// dollars are left alone (they are prices far more often than formulas), as are empty formulas,
// formulas crossing a blank line, escaped delimiters, inline code, fenced code and markers.
void lift_tex_math(std::string& text, std::vector<MathSpan>& spans);

// The same with each formula replaced by `open` <n> `close`: the HTML renderer hands the text to
// the Markdown converter, which would split a marker's brackets and underscores into many nodes.
void lift_tex_math(std::string& text, std::vector<MathSpan>& spans, std::string_view open,
                   std::string_view close);

// The formulas of a message as the wire and the journal carry them: an array of
// {"tex", "display", "mathml"}, "mathml" only when there is one.
Json math_formulas_to_json(const std::vector<MathFormula>& formulas);
// Entries that are not objects or have blank TeX are skipped; a MathML longer than
// kMaxMathmlBytes is dropped (the formula keeps its TeX).
std::vector<MathFormula> math_formulas_from_json(const Json& items);
inline constexpr std::size_t kMaxMathmlBytes = 256 * 1024;

}  // namespace kivo

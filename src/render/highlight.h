// Code colouring on KSyntaxHighlighting: fence words to syntax definitions, a small content
// guesser, HTML token spans with theme-independent classes and the CSS rules for a named style.
// Each thread uses its own highlighter repository (sharing one across threads is not safe).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::render {

// The definition name for a fence word ("py" -> "Python"); "" when the word names no definition
// or names plain text.
std::string definition_for_language(std::string_view fence_word);
// Every fence word of the alias table.
std::vector<std::string> aliased_fence_words();
// True for words that name plain text on purpose ("text", "plaintext", ...).
bool is_plain_text_language(std::string_view fence_word);

// A definition name guessed from the code itself, or "" when unsure.
std::string guess_language(std::string_view code);

// The code as HTML with token spans (no wrapper, no trailing line breaks), using the fence word's
// definition, or a guess when the word is empty or unknown. nullopt when there is nothing to
// colour with.
std::optional<std::string> highlight_code(std::string_view code, std::string_view fence_word);

// The highlighter theme for a style name: "monokai" -> "Monokai", "default" -> "Breeze Light",
// a theme name in any letter case -> that theme, anything else -> "Monokai".
std::string resolve_theme_name(std::string_view style_name);

// The name shown above a code block for its fence word ("py" -> "Python", "PY" -> "Python");
// a word not in the table is shown as written.
std::string language_display_name(std::string_view fence_word);

// CSS rules colouring the token spans in the style's colours, every selector scoped to
// ".prose .pyg"; "" when the highlighter offers no such theme.
std::string token_css(std::string_view style_name);

}  // namespace kivo::render

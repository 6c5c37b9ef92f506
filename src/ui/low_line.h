// Low-line folding for titles, tags and separators typed in the dialogs: every character that
// looks like an underscore becomes "_", so tag strings written earlier are recognised again.
#pragma once

#include <string>
#include <string_view>

namespace kivo::ui {

// The fixed folds (double, full-width, dashed, centre-line and wavy low lines become "_", the
// combining low line goes), then every other character whose Unicode name contains "LOW LINE" or
// "UNDERSCORE" becomes "_".
std::string normalize_low_lines_full(std::string_view text);

// The Unicode character name ("LOW LINE"), or empty when it has none.
std::string unicode_char_name(char32_t c);

// "U+FF3F (FULLWIDTH LOW LINE) U+002F (SOLIDUS)": each character beyond ASCII or one of "/",
// "_", "\", at most `limit` of them.
std::string describe_interesting_code_points(std::string_view text, std::size_t limit = 80);

}  // namespace kivo::ui

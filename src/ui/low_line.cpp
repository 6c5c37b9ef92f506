/*
 * Folds every character that looks like an underscore into "_" and describes unusual characters
 * for logging. The folding first applies the fixed folds of save::normalize_low_lines, then
 * decodes to code points and replaces any non-ASCII character whose ICU name mentions a low line
 * or underscore. Character names come from ICU's u_charName.
 */
#include "ui/low_line.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "core/text_util.h"
#include "save/title_names.h"

namespace kivo::ui {

std::string unicode_char_name(char32_t c) {
  char buf[256];
  UErrorCode status = U_ZERO_ERROR;
  // n is the length of the name ICU wrote. A failure or a length of 0 (for example, a code point
  // that has no name) gives an empty string.
  const int32_t n = u_charName(static_cast<UChar32>(c), U_UNICODE_CHAR_NAME, buf, sizeof buf, &status);
  if (U_FAILURE(status) || n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string normalize_low_lines_full(std::string_view text) {
  const std::u32string cps = utf8_decode(save::normalize_low_lines(text));
  std::u32string out;
  out.reserve(cps.size());
  for (char32_t c : cps) {
    // ASCII characters keep their value here. Every non-ASCII character costs one name lookup.
    if (c >= 0x80) {
      const std::string name = unicode_char_name(c);
      if (name.find("LOW LINE") != std::string::npos || name.find("UNDERSCORE") != std::string::npos) c = U'_';
    }
    out.push_back(c);
  }
  return utf8_encode(out);
}

std::string describe_interesting_code_points(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t count = 0;
  for (char32_t c : utf8_decode(text)) {
    // Plain ASCII is skipped unless it is "/", "_" or "\", the characters that matter when
    // comparing separators.
    if (c < 0x80 && c != U'/' && c != U'_' && c != U'\\') continue;
    // count counts the characters that pass the filter. With limit 2, the third one that passes
    // ends the loop, so at most limit entries are written.
    if (count++ >= limit) break;
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    const std::string name = unicode_char_name(c);
    if (!out.empty()) out += ' ';
    out += code;
    out += " (" + (name.empty() ? std::string("?") : name) + ")";
  }
  return out;
}

}  // namespace kivo::ui

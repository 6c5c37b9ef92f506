// Byte-level text helpers for archive contents: UTF-8 validation, legacy code pages, escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/html_escape.h"

namespace kivo::importer {

// Well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD, one per maximal invalid subpart.
std::string sanitize_utf8(std::string_view s);

// The bytes decoded from `encoding` (an iconv name) to UTF-8; nullopt when they are not valid in
// that encoding or the encoding is unknown.
std::optional<std::string> decode_strict(std::string_view bytes, const char* encoding);
// The same, with every undecodable byte as U+FFFD.
std::string decode_lossy(std::string_view bytes, const char* encoding);
// CP437 never fails: every byte has a character.
std::string decode_cp437(std::string_view bytes);

// &, <, > and " as character references: the program's one HTML escape (core/html_escape.h).
inline std::string html_escape(std::string_view s) {
  return escape_attr(s);
}
// Character references (named ones of HTML's common set, decimal and hexadecimal) decoded.
std::string html_unescape(std::string_view s);
// Every "<...>" tag removed (comments included); text outside tags unchanged.
std::string strip_tags(std::string_view s);

// Runs of white space (ASCII and U+3000 ideographic space, U+00A0) collapsed to one space and the
// result trimmed.
std::string collapse_spaces(std::string_view s);

}  // namespace kivo::importer

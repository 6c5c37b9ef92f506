// HTML escaping: the one implementation behind every HTML the program writes (documents, the
// import page, the list of unplaced files).
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// Element text: "&", "<" and ">" as character references.
std::string escape_html(std::string_view text);
// escape_html appended to `out`, for output built in one buffer.
void append_escaped_html(std::string& out, std::string_view text);
// Attribute values: as escape_html, and '"' as "&quot;".
std::string escape_attr(std::string_view text);
// escape_attr appended to `out`.
void append_escaped_attr(std::string& out, std::string_view text);

}  // namespace kivo

// Text helpers shared by the document renderers: escaping, Base64, JSON values as text, URL
// linkifying, percent-encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/html_escape.h"
#include "core/json.h"

namespace kivo::render {

// HTML escaping is the program's one implementation (core/html_escape.h), named here for the
// renderers.
using kivo::append_escaped_attr;
using kivo::append_escaped_html;
using kivo::escape_attr;
using kivo::escape_html;
// The inverse for the entities the converter and escape_attr write (&lt; &gt; &quot; &#39; &amp;).
std::string unescape_html(std::string_view html);

// Base64 is the program's one implementation (core/encoding.h), named here for the renderers.
using kivo::base64_decode;
using kivo::base64_encode;

// A JSON value as text the way a reader expects it: strings bare, integers in decimal, other
// numbers in their shortest round-trip form ("3.9", "4.0"), null as "".
std::string json_value_text(const Json& value);
// A chart value: numbers in shortest form with whole floating-point values shown without a
// fraction ("2", "80.1"); strings bare; null and absent as "".
std::string chart_value_text(const Json& value);
// True for JSON integers and floating-point numbers (booleans are not numbers here).
bool is_json_number(const Json& value);
double json_number(const Json& value);

// UTF-8 percent-encoding for a URL query value: unreserved characters and "/" stay, everything
// else (a space too) becomes %XX.
std::string percent_encode_query(std::string_view text);

// Links every bare http(s) address in the text runs of finished HTML, leaving the contents of
// script, pre, a, code and style alone.
std::string linkify_html(std::string html);

// Line breaks normalised to LF.
std::string normalize_newlines(std::string_view text);

// Trailing white space removed (used before a document's final LF).
std::string rstrip(std::string_view text);
// The same without a copy, for whole documents.
void rstrip_in_place(std::string& text);

// Text shown as written: cut at blank lines into "<p>" elements, escaped, line breaks as "<br>";
// pieces that are only white space are left out.
void plain_paragraphs_html(std::string_view text, std::vector<std::string>& pieces);

}  // namespace kivo::render

// Message Markdown to HTML on cmark-gfm, with the program's own steps around it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"

namespace kivo::render {

// `pre` holding `code` with class "language-<lang>" when lang is not blank; the body escaped. An
// artifact's is inside a "div.artifact" whose head shows its title and file name (escaped).
std::string code_element_html(const CodeBlock& block);

// Whether a link target may stay a link in a saved document: http, https, mailto or an in-document
// anchor; for an image also an inline "data:image/" address or a relative path.
bool is_safe_link_target(std::string_view url, bool image = false);

// Converts one text. With code entries, code markers with a valid index become code blocks
// where they stand (a marker inside a list item keeps the list going); otherwise markers stay as
// typed. The result is linked (bare addresses) but not cleaned of trailing breaks.
std::string markdown_to_html(const std::string& text, const std::vector<CodeBlock>* code_blocks);

// The conversion used when the Markdown converter cannot be used: fenced blocks become code
// elements, everything else plain paragraphs.
std::string fallback_markdown_to_html(const std::string& text);

// Removes runs of <br> that stand directly before a closing p, li, td or th tag.
std::string strip_breaks_before_block_ends(std::string html);

}  // namespace kivo::render

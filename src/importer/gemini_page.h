// What the Gemini reader's files share: reading a record's address, product, prompt line and
// attachments the same way whichever form (page or JSON) it came in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "importer/export_zip.h"
#include "importer/gemini_reader.h"
#include "importer/json_walk.h"

namespace kivo::importer::gemini::detail {

// HTML white space as the page uses it (ASCII only).
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool ends_with_ci(std::string_view s, std::string_view suffix);

// The hexadecimal id of the first conversation address in `text`, else "unplaced".
std::string find_conv_id(std::string_view text, std::string_view host);
// Whether a record of this product (a card's header, a JSON record's "header") is Gemini's;
// one without a product is.
bool is_gemini_product(std::string_view product);
// The text after a prompt title's localised mark ("Prompted …"); nullopt for other titles.
std::optional<std::string_view> after_prompt_mark(std::string_view title);
// Links to files beside the activity file become <img> (images) or "[ファイル: name]" lines with
// (source, name) added to `files`; relative image sources get the asset prefix.
std::string rewrite_attachments(std::string_view html, std::vector<std::pair<std::string, std::string>>& files);
// One record of the JSON activity added to `out` (left out when another product's); false when
// the record is malformed.
bool read_json_record(simdjson::ondemand::object& obj, std::string_view host, std::vector<Record>& out);

}  // namespace kivo::importer::gemini::detail

// The import page: one self-contained document (markup, style sheet, script) served by the
// receiver. Texts come from the translation table; the script gets its values by plain text
// replacement of six placeholders, so the braces of style and script stay untouched.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace kivo::importer {

// Keys (after "import.page.") of the texts in the markup and of those the script uses.
const std::vector<std::string>& page_body_text_keys();
const std::vector<std::string>& page_script_text_keys();

// Every page text in `lang` (the effective language when absent), keys sorted.
Json page_texts(const std::optional<std::string>& lang = std::nullopt);

// `value` as a JavaScript literal that cannot end the script element.
std::string json_for_script(const Json& value);

std::string build_import_page(const std::string& token, const std::string& vendor, const std::string& parser_global,
                              const std::string& parser_entry, const std::optional<std::string>& lang = std::nullopt);

}  // namespace kivo::importer

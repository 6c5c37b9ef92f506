// What the Gemini reader's files share: the activity page's text and a few byte tests.
#pragma once

#include <string>
#include <string_view>

#include "importer/export_zip.h"

namespace kivo::importer::gemini::detail {

// HTML white space as the page uses it (ASCII only).
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool ends_with_ci(std::string_view s, std::string_view suffix);

// The text of the activity page (see activity_member); "" when the archive has none. Throws
// ExportZipError when the member cannot be read.
std::string read_page(ExportZip& zip);

}  // namespace kivo::importer::gemini::detail

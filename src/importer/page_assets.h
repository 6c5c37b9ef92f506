// The import page's markup, style sheet and script and its worker's script, built into the program
// from src/importer/page.
#pragma once

#include <string_view>

namespace kivo::importer::page_assets {

std::string_view body_html();
std::string_view style_css();
std::string_view script_js();
std::string_view worker_js();

}  // namespace kivo::importer::page_assets

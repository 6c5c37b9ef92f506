// The style sheets embedded in every HTML document, and the brand logos they may carry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "render/renderers.h"

namespace kivo::render {

// Default head mark and font lists.
inline constexpr const char* kDefaultGlyphCss =
    "linear-gradient(135deg,#d4a27f,#c77b50);box-shadow:0 0 16px rgba(199,123,80,.18)";
inline constexpr const char* kDefaultModernFontStack =
    "'Helvetica Neue',Meiryo,'Yu Gothic','Segoe UI',sans-serif";
inline constexpr const char* kSimpleFontStack =
    "-apple-system,BlinkMacSystemFont,Segoe UI,Helvetica,Arial";

// The folder logo files are looked up in: "assets/brand" beside the executable, unless set.
std::filesystem::path brand_asset_dir();
// Points the lookup elsewhere (tests, embedding) and forgets the logos read so far.
void set_brand_asset_dir(std::optional<std::filesystem::path> dir);

// "data:image/svg+xml;base64,..." for a logo file, read once per process; nullopt when the file
// is missing or unreadable (remembered too).
std::optional<std::string> brand_logo_data_uri(const std::string& file_name);

// The font list with HTML_FONT_FAMILY (quotes removed, in single quotes) in front when set.
std::string font_list(const std::string& font_family_setting, const std::string& base);

// Blocks only some documents hold: their rules go only into those documents' style sheets.
struct OptionalBlocks {
  bool artifacts = false;       // code entries with a title
  bool attached_files = false;  // messages with attached files
};

struct ModernStyleInputs {
  const HtmlOptions* options = nullptr;
  std::string font_family_setting;        // HTML_FONT_FAMILY
  std::optional<std::string> light_logo;  // data URI
  std::optional<std::string> dark_logo;   // data URI
  OptionalBlocks blocks = {};
};

std::string modern_style_sheet(const ModernStyleInputs& in);
std::string simple_style_sheet(const std::string& font_family_setting,
                               const OptionalBlocks& blocks = {});

}  // namespace kivo::render

// The PDF document: the conversation laid out on pages by the program itself (cairo's PDF
// surface, FreeType faces found through fontconfig), with real, selectable text in embedded font
// subsets, coloured code, tables, images, product cards, bar charts, clickable links and a
// "page i / N" footer.
//
// Safe to call from several threads at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "render/image_policy.h"
#include "render/renderers.h"

namespace kivo::render {

struct Rgb {
  double r = 0, g = 0, b = 0;  // fractions 0-1
};

// Colours of the code boxes and user bubbles; an unset key keeps its default.
struct PdfTheme {
  std::optional<Rgb> user_bubble_rgb;         // (0.95, 0.96, 0.97)
  std::optional<Rgb> code_bg_rgb;             // (0.05, 0.067, 0.09)
  std::optional<Rgb> code_text_rgb;           // (0.9, 0.93, 0.95)
  std::optional<Rgb> code_border_rgb;         // none: no border
  std::optional<std::string> code_pyg_style;  // "monokai"
};

// Where and how much a document may fetch over the network.
struct PdfFetchLimits {
  int max_images = 300;          // successful web image fetches per document
  double max_seconds = 90.0;     // time spent on web image fetches per document
  double timeout_seconds = 6.0;  // per web image
  std::size_t max_bytes = 12u * 1024u * 1024u;
  // Emoji missing from the local colour emoji font are fetched from here ("" = never).
  std::string emoji_image_base;
  double emoji_timeout_seconds = 4.0;
  std::size_t emoji_max_bytes = 200000;
  double emoji_max_seconds = 20.0;  // all emoji fetches of one document together
  // Every connection of a fetch (after name resolution and on each redirect) must pass this.
  AddressCheck allow_address = is_public_address;
};

// The emoji image host and path used unless a caller says otherwise.
inline constexpr const char* kDefaultEmojiImageBase =
    "https://cdn.jsdelivr.net/gh/twitter/twemoji@14.0.2/assets/72x72/";

struct PdfOptions {
  std::string assistant_label;             // empty: the translated "Assistant"
  std::optional<Rgb> assistant_glyph_rgb;  // (0.3, 0.55, 0.96)
  std::string assistant_logo_png;          // file name in the brand asset folder; "" for none
  double assistant_logo_mm = 5.5;
  PdfTheme theme;
  PdfFetchLimits fetch = {.emoji_image_base = kDefaultEmojiImageBase};
  std::string creator = "KIVO";  // the document's "creator" metadata: the program that wrote it
  // The brand line at the bottom left of every page.
  std::string footer_brand = "Saved with Quillmere";
};

// True when this build can write PDF documents.
bool pdf_support_available();

// Writes the document to out_path. Throws kivo::save::PdfSupportMissing when the build has no
// PDF support (nothing is written) and std::runtime_error / std::filesystem::filesystem_error
// when the file cannot be written.
void render_pdf(const DocumentInput& in, const std::filesystem::path& out_path,
                const PdfOptions& options = {});

// The document's bytes. Throws as above, except for writing.
std::string render_pdf(const DocumentInput& in, const PdfOptions& options = {});

}  // namespace kivo::render

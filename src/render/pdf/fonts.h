// Fonts of the PDF documents: the body and bold faces chosen from the known font files, a font
// file named by the user or fontconfig; a fallback face for every character the chosen face
// lacks; the colour emoji face. Faces are registered once per process and never released.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kivo::render::pdf {

struct GlyphMetric {
  std::uint32_t glyph = 0;  // 0: the face has no glyph for the character
  double advance = 0;       // per point of font size
};

// One registered face. cairo draws with its own FreeType face of the same file; the face used
// for measuring is separate and guarded by the font's own lock.
class Font {
 public:
  Font(std::string name, std::filesystem::path file, int index);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // Opens both faces; false when the file is not a usable scalable font.
  bool open();

  const std::string& name() const { return name_; }
  const std::filesystem::path& file() const { return file_; }
  int index() const { return index_; }
  cairo_font_face_t* cairo_face() const { return cairo_face_; }
  // Whether the face has a glyph for the character, and its advance.
  GlyphMetric metric(char32_t cp);
  bool has_glyph(char32_t cp) { return metric(cp).glyph != 0; }

 private:
  struct Impl;
  std::string name_;
  std::filesystem::path file_;
  int index_ = 0;
  cairo_font_face_t* cairo_face_ = nullptr;
  std::unique_ptr<Impl> impl_;
};

struct FontChoice {
  Font* body = nullptr;
  Font* bold = nullptr;  // the body font when no bold face was found
  Font* mono = nullptr;  // fixed-width face for code ("Courier")
  std::string source;    // how the body font was found: "user", "candidate", "fontconfig"
};

// The document fonts for a PDF_TTF_PATH value ("" when unset). Throws std::runtime_error only
// when the system has no usable font at all.
FontChoice choose_fonts(const std::string& ttf_path_setting);

// A face that has the character, found through fontconfig, or nullptr. Remembered per
// character, misses too.
Font* fallback_font(char32_t cp);

struct FontFile {
  std::filesystem::path path;
  int index = 0;
};

// The best font fontconfig offers for a pattern such as ":lang=ja" whose face covers `probe`
// (0: any), or nullopt.
std::optional<FontFile> fontconfig_match(const std::string& pattern, char32_t probe);

// The colour emoji bitmap of a character as a premultiplied ARGB32 surface, or nullptr. Surfaces
// are cached for the process; the caller must not destroy them.
cairo_surface_t* emoji_bitmap(char32_t cp);

// Path of the colour emoji font file, or "" when the system has none.
std::filesystem::path emoji_font_file();

}  // namespace kivo::render::pdf

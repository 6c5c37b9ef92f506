/*
 * Finds, opens and caches the fonts the PDF documents draw with. choose_fonts picks a body face
 * from a user path, known font files or fontconfig, then a bold and a fixed-width face;
 * fallback_font finds a face for a character the others lack. All of them go through
 * register_font, which keeps one Font per file and face index for the process and remembers
 * failures as nullptr. Each Font holds a FreeType face for measuring and a cairo face for drawing.
 * FreeType face creation and release share one lock, and fontconfig queries share another. Colour
 * emoji come from a separate bitmap face whose glyphs become cairo surfaces cached per character.
 */
#include "render/pdf/fonts.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "core/text_util.h"

namespace kivo::render::pdf {

namespace fs = std::filesystem;

namespace {

// FreeType allows faces of one library to be created and destroyed by one thread at a time.
std::mutex g_ft_mutex;
// Created once on first use; it is nullptr when FreeType fails to start, which every caller
// checks.
FT_Library ft_library() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) l = nullptr;
    return l;
  }();
  return lib;
}

// fontconfig's own locking has had gaps; every query here goes through this lock.
std::mutex g_fc_mutex;
// Runs FcInit once; callers hold g_fc_mutex.
FcConfig* fc_config() {
  static FcConfig* config = [] {
    FcInit();
    return FcConfigGetCurrent();
  }();
  return config;
}

// A known file, the name it is registered under, and the face index inside a collection.
struct Candidate {
  const char* file;
  const char* name;
  int face;
};

// Known font files, tried in order; only the ones present on this system count.
constexpr Candidate kBodyCandidates[] = {
    {"C:/Windows/Fonts/YuGothM.ttc", "YuGothicM", 0},
    {"C:/Windows/Fonts/YuGothR.ttc", "YuGothicR", 0},
    {"C:/Windows/Fonts/meiryo.ttc", "Meiryo", 0},
    {"C:/Windows/Fonts/BIZ-UDGothicR.ttc", "BIZUDGothic", 0},
    {"C:/Windows/Fonts/msgothic.ttc", "MSGothic", 0},
    {"/System/Library/Fonts/ヒラギノ角ゴシック W3.ttc", "HiraginoSans", 0},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", "NotoSansCJK", 0},
    {"/usr/share/fonts/noto-cjk/NotoSansCJKjp-Regular.otf", "NotoSansCJK", 0},
    {"/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc", "NotoSansCJK", 0},
};

// Bold files keyed by body registry name, used only for a body found among the candidates; the
// bold face is opened at index 0.
constexpr std::pair<const char*, const char*> kBoldFiles[] = {
    {"YuGothicM", "C:/Windows/Fonts/YuGothB.ttc"},
    {"YuGothicR", "C:/Windows/Fonts/YuGothB.ttc"},
    {"Meiryo", "C:/Windows/Fonts/meiryob.ttc"},
    {"BIZUDGothic", "C:/Windows/Fonts/BIZ-UDGothicB.ttc"},
    {"HiraginoSans", "/System/Library/Fonts/ヒラギノ角ゴシック W6.ttc"},
    {"NotoSansCJK", "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"},
};

// Held across open() in register_font, so a given file and index is opened at most once even under
// concurrent calls.
std::mutex g_registry_mutex;
// Keyed by file and face index; failures are remembered as nullptr.
std::map<std::pair<std::string, int>, std::unique_ptr<Font>>& registry() {
  static std::map<std::pair<std::string, int>, std::unique_ptr<Font>> fonts;
  return fonts;
}

// The first registration fixes the name: a later call for the same file and index returns the
// cached Font, or nullptr, whatever name it passes. A failed open is stored as nullptr, so that
// file is not retried.
Font* register_font(const std::string& name, const fs::path& file, int index) {
  std::lock_guard lock(g_registry_mutex);
  auto key = std::make_pair(file.string(), index);
  auto& fonts = registry();
  if (auto it = fonts.find(key); it != fonts.end()) return it->second.get();
  auto font = std::make_unique<Font>(name, file, index);
  if (!font->open()) font.reset();
  Font* out = font.get();
  fonts.emplace(std::move(key), std::move(font));
  return out;
}

// The error_code overload returns false instead of throwing on missing or unreadable paths.
bool is_font_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Eight lowercase hex digits from the first four digest bytes, or "0" when hashing fails, so
// different user paths get different names.
std::string md5_prefix(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) return "0";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < 4 && i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Reads the file and face index from a matched pattern; a missing index stays 0. A nonzero probe
// must be in the pattern's charset. Every caller holds g_fc_mutex.
std::optional<FontFile> file_of(FcPattern* font, char32_t probe) {
  FcChar8* file = nullptr;
  if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || file == nullptr)
    return std::nullopt;
  if (probe != 0) {
    FcCharSet* cs = nullptr;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &cs) != FcResultMatch || cs == nullptr ||
        !FcCharSetHasChar(cs, probe))
      return std::nullopt;
  }
  int index = 0;
  FcPatternGetInteger(font, FC_INDEX, 0, &index);
  return FontFile{fs::path(reinterpret_cast<const char*>(file)), index};
}

// Reads the first family name straight from the file and returns empty on failure. It takes
// g_fc_mutex itself, so it must be called without that lock held.
std::string family_of(const FontFile& f) {
  std::lock_guard lock(g_fc_mutex);
  fc_config();
  int count = 0;
  FcPattern* p =
      FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(f.path.c_str()), f.index, nullptr, &count);
  std::string family;
  if (p != nullptr) {
    FcChar8* name = nullptr;
    if (FcPatternGetString(p, FC_FAMILY, 0, &name) == FcResultMatch && name != nullptr)
      family = reinterpret_cast<const char*>(name);
    FcPatternDestroy(p);
  }
  return family;
}

// The bold face of a family through fontconfig, when the system really has one.
std::optional<FontFile> fontconfig_bold(const FontFile& body) {
  // Asked before locking, since family_of takes the same non-recursive lock.
  const std::string family = family_of(body);
  if (family.empty()) return std::nullopt;
  std::lock_guard lock(g_fc_mutex);
  FcConfig* config = fc_config();
  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pat, FC_WEIGHT, FC_WEIGHT_BOLD);
  FcConfigSubstitute(config, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pat, &result);
  std::optional<FontFile> out;
  if (match != nullptr) {
    int weight = 0;
    FcChar8* fam = nullptr;
    // FcFontMatch returns the closest font even when the family has no bold, so a match counts
    // only at bold weight or more and in the same family.
    if (FcPatternGetInteger(match, FC_WEIGHT, 0, &weight) == FcResultMatch &&
        weight >= FC_WEIGHT_BOLD &&
        FcPatternGetString(match, FC_FAMILY, 0, &fam) == FcResultMatch && fam != nullptr &&
        family == reinterpret_cast<const char*>(fam)) {
      out = file_of(match, 0);
      // A match that is the body face itself is dropped, which leaves bold equal to body.
      if (out && out->path == body.path && out->index == body.index) out.reset();
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pat);
  return out;
}

}  // namespace

// ---- Font -------------------------------------------------------------------------------------

struct Font::Impl {
  std::mutex mutex;
  FT_Face face = nullptr;
  double units_per_em = 1000;
  // Per code point, misses (glyph 0) included.
  std::unordered_map<char32_t, GlyphMetric> cache;
};

Font::Font(std::string name, fs::path file, int index)
    : name_(std::move(name)),
      file_(std::move(file)),
      index_(index),
      impl_(std::make_unique<Impl>()) {}

// The cairo face is released first; the FreeType face is released under the library-wide lock.
Font::~Font() {
  if (cairo_face_ != nullptr) cairo_font_face_destroy(cairo_face_);
  if (impl_->face != nullptr) {
    std::lock_guard lock(g_ft_mutex);
    FT_Done_Face(impl_->face);
  }
}

// Only FT_New_Face needs the global lock; the later checks use the face alone. On a false return
// after it, the face stays set and the destructor frees it when register_font drops the Font.
bool Font::open() {
  {
    std::lock_guard lock(g_ft_mutex);
    FT_Library lib = ft_library();
    if (lib == nullptr) return false;
    if (FT_New_Face(lib, file_.c_str(), index_, &impl_->face) != 0) {
      impl_->face = nullptr;
      return false;
    }
  }
  FT_Face face = impl_->face;
  // Bitmap-only faces (colour emoji) cannot be embedded as outlines; they are drawn as images.
  if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0 || face->num_glyphs <= 0) return false;
  // With the Unicode charmap selected, FT_Get_Char_Index in metric takes code points directly.
  if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0) return false;
  impl_->units_per_em = face->units_per_EM;

  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FILE, reinterpret_cast<const FcChar8*>(file_.c_str()));
  FcPatternAddInteger(pattern, FC_INDEX, index_);
  // cairo gets a pattern naming the same file and index and opens its own FreeType face from it,
  // separate from impl_->face.
  cairo_face_ = cairo_ft_font_face_create_for_pattern(pattern);
  FcPatternDestroy(pattern);
  if (cairo_face_ == nullptr || cairo_font_face_status(cairo_face_) != CAIRO_STATUS_SUCCESS) {
    if (cairo_face_ != nullptr) cairo_font_face_destroy(cairo_face_);
    cairo_face_ = nullptr;
    return false;
  }
  return true;
}

// The unscaled advance divided by units per em gives the advance per point. For example, 1000
// units in a 2048-unit face is about 0.488, or 5.13 pt at 10.5 pt. A failed advance query leaves
// 0, and the result is cached either way.
GlyphMetric Font::metric(char32_t cp) {
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->cache.find(cp); it != impl_->cache.end()) return it->second;
  GlyphMetric m;
  m.glyph = FT_Get_Char_Index(impl_->face, cp);
  FT_Fixed advance = 0;
  if (FT_Get_Advance(impl_->face, m.glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING, &advance) == 0)
    m.advance = static_cast<double>(advance) / impl_->units_per_em;
  impl_->cache.emplace(cp, m);
  return m;
}

// ---- choosing ---------------------------------------------------------------------------------

std::optional<FontFile> fontconfig_match(const std::string& pattern_text, char32_t probe) {
  std::lock_guard lock(g_fc_mutex);
  FcConfig* config = fc_config();
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text.c_str()));
  if (pat == nullptr) return std::nullopt;
  FcConfigSubstitute(config, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pat, &result);
  std::optional<FontFile> out;
  if (match != nullptr) {
    out = file_of(match, probe);
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pat);
  return out;
}

// The body font is the user file, else the first known file present that opens, else fontconfig's
// Japanese match covering あ, else a sans-serif one covering A; when nothing is left it throws.
// Bold depends on where the body came from, while mono is chosen the same way every time.
FontChoice choose_fonts(const std::string& ttf_path_setting) {
  FontChoice c;
  const std::string user_path = trim(ttf_path_setting);
  if (!user_path.empty()) {
    // A user file is opened at face index 0 under a name derived from its path. If it cannot be
    // opened, the failure is logged once and the search continues.
    if (Font* f = register_font("UserTTF_" + md5_prefix(user_path), user_path, 0)) {
      c.body = f;
      c.source = "user";
    } else {
      log_swallowed_exception_once("render.pdf.user_font",
                                   "The PDF font file could not be used; the default font is used",
                                   {{"path", user_path}});
    }
  }
  if (c.body == nullptr) {
    for (const auto& cand : kBodyCandidates) {
      // Absent files are skipped before FreeType is tried, so they leave no registry entry.
      if (!is_font_file(cand.file)) continue;
      if (Font* f = register_font(cand.name, cand.file, cand.face)) {
        c.body = f;
        c.source = "candidate";
        break;
      }
    }
  }
  // In place of a built-in Japanese font: whatever fontconfig offers for Japanese, then any
  // sans-serif face.
  if (c.body == nullptr) {
    for (const auto& [pattern, probe] :
         {std::pair<const char*, char32_t>{":lang=ja", U'あ'}, {"sans-serif", U'A'}}) {
      if (auto file = fontconfig_match(pattern, probe)) {
        if (Font* f = register_font(file->path.stem().string(), file->path, file->index)) {
          c.body = f;
          c.source = "fontconfig";
          break;
        }
      }
    }
  }
  if (c.body == nullptr) throw std::runtime_error("No usable font was found for PDF output");

  // A user font gets no bold lookup, so its bold stays the body font.
  c.bold = c.body;
  if (c.source == "candidate") {
    for (const auto& [body_name, bold_file] : kBoldFiles) {
      // Only the first entry with the body's name and a present file is tried; if it fails to
      // open, bold stays the body.
      if (c.body->name() != body_name || !is_font_file(bold_file)) continue;
      if (Font* f = register_font(c.body->name() + "-Bold", bold_file, 0)) c.bold = f;
      break;
    }
  } else if (c.source == "fontconfig") {
    if (auto bold = fontconfig_bold({c.body->file(), c.body->index()})) {
      if (Font* f = register_font(c.body->name() + "-Bold", bold->path, bold->index)) c.bold = f;
    }
  }

  c.mono = c.body;
  // "Courier" and then "monospace" must each cover A. The matching file is registered as "Courier"
  // whatever its family; with neither, the body font is used.
  for (const char* pattern : {"Courier", "monospace"}) {
    if (auto file = fontconfig_match(pattern, U'A')) {
      if (Font* f = register_font("Courier", file->path, file->index)) {
        c.mono = f;
        break;
      }
    }
  }
  return c;
}

// Checks the cache, then asks fontconfig for sans-serif fonts sorted by fit with the character in
// their charset. It keeps up to eight files that cover the character and returns the first whose
// own charmap maps it. The cache lock is released during the search, so two threads may search for
// one character; the first result stored wins.
Font* fallback_font(char32_t cp) {
  static std::mutex cache_mutex;
  static std::unordered_map<char32_t, Font*> cache;
  {
    std::lock_guard lock(cache_mutex);
    if (auto it = cache.find(cp); it != cache.end()) return it->second;
  }
  std::vector<FontFile> files;
  {
    std::lock_guard lock(g_fc_mutex);
    FcConfig* config = fc_config();
    FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    FcCharSet* cs = FcCharSetCreate();
    FcCharSetAddChar(cs, cp);
    FcPatternAddCharSet(pat, FC_CHARSET, cs);
    // FcPatternAddCharSet copies the set, so it can be destroyed here.
    FcCharSetDestroy(cs);
    FcConfigSubstitute(config, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result = FcResultNoMatch;
    FcFontSet* set = FcFontSort(config, pat, FcTrue, nullptr, &result);
    if (set != nullptr) {
      for (int i = 0; i < set->nfont && files.size() < 8; ++i) {
        if (auto f = file_of(set->fonts[i], cp)) files.push_back(*f);
      }
      FcFontSetDestroy(set);
    }
    FcPatternDestroy(pat);
  }
  // Fonts are registered only after the fontconfig lock is released.
  Font* found = nullptr;
  for (const auto& f : files) {
    Font* font = register_font(f.path.stem().string(), f.path, f.index);
    if (font != nullptr && font->has_glyph(cp)) {
      found = font;
      break;
    }
  }
  std::lock_guard lock(cache_mutex);
  cache.emplace(cp, found);
  return found;
}

// ---- colour emoji -----------------------------------------------------------------------------

namespace {

// The colour emoji face and its per-character surfaces; mutex serialises glyph loading and cache
// access.
struct EmojiFace {
  std::mutex mutex;
  FT_Face face = nullptr;
  std::unordered_map<char32_t, cairo_surface_t*> bitmaps;  // nullptr: none
};

// Built once and kept for the process. The file is looked up before g_ft_mutex is taken. face
// stays nullptr when the file is missing, fails to open, or lacks colour and fixed strikes.
EmojiFace& emoji_face() {
  static EmojiFace* ef = [] {
    auto* e = new EmojiFace();
    const fs::path file = emoji_font_file();
    if (file.empty()) return e;
    std::lock_guard lock(g_ft_mutex);
    FT_Library lib = ft_library();
    if (lib == nullptr || FT_New_Face(lib, file.c_str(), 0, &e->face) != 0) {
      e->face = nullptr;
      return e;
    }
    if (!FT_HAS_COLOR(e->face) || e->face->num_fixed_sizes <= 0) {
      FT_Done_Face(e->face);
      e->face = nullptr;
      return e;
    }
    // The largest strike: crisp at any size the document draws.
    int best = 0;
    for (int i = 1; i < e->face->num_fixed_sizes; ++i) {
      if (e->face->available_sizes[i].y_ppem > e->face->available_sizes[best].y_ppem) best = i;
    }
    FT_Select_Size(e->face, best);
    return e;
  }();
  return *ef;
}

// Loads the glyph in colour and copies it row by row into a new ARGB32 surface of the bitmap's
// size. It returns nullptr when the face has no glyph, loading fails, the bitmap is not BGRA or is
// empty, or the surface cannot be made.
cairo_surface_t* load_emoji(FT_Face face, char32_t cp) {
  const FT_UInt glyph = FT_Get_Char_Index(face, cp);
  if (glyph == 0) return nullptr;
  if (FT_Load_Glyph(face, glyph, FT_LOAD_COLOR) != 0) return nullptr;
  const FT_Bitmap& bm = face->glyph->bitmap;
  if (bm.pixel_mode != FT_PIXEL_MODE_BGRA || bm.width == 0 || bm.rows == 0) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(bm.width),
                                                  static_cast<int>(bm.rows));
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  // Direct writes to cairo's pixel data are bracketed by flush before and mark_dirty after.
  cairo_surface_flush(s);
  // Both are premultiplied B, G, R, A bytes on little-endian machines.
  unsigned char* dst = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (unsigned row = 0; row < bm.rows; ++row) {
    // FreeType's pitch and cairo's stride may differ, so each row is addressed separately.
    const unsigned char* src = bm.buffer + static_cast<std::ptrdiff_t>(row) * bm.pitch;
    unsigned char* out = dst + static_cast<std::ptrdiff_t>(row) * stride;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, src, static_cast<std::size_t>(bm.width) * 4);
    } else {
      for (unsigned x = 0; x < bm.width; ++x) {
        // On big-endian machines, each B, G, R, A quartet is packed into a native 32-bit ARGB
        // word.
        const std::uint32_t px = static_cast<std::uint32_t>(src[x * 4 + 3]) << 24 |
                                 static_cast<std::uint32_t>(src[x * 4 + 2]) << 16 |
                                 static_cast<std::uint32_t>(src[x * 4 + 1]) << 8 | src[x * 4];
        std::memcpy(out + x * 4, &px, 4);
      }
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

}  // namespace

// Resolved once: the Noto Color Emoji family covering 😀, then any colour font covering it, then
// one known path, else empty. Only the path is kept, and emoji_face opens face index 0.
fs::path emoji_font_file() {
  static const fs::path file = [] {
    if (auto f = fontconfig_match("Noto Color Emoji", U'😀')) return f->path;
    if (auto f = fontconfig_match(":color=true", U'😀')) return f->path;
    const fs::path known = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
    return is_font_file(known) ? known : fs::path();
  }();
  return file;
}

// Misses are cached as nullptr too. The face's lock also covers FT_Load_Glyph, which writes into
// the face's shared glyph slot.
cairo_surface_t* emoji_bitmap(char32_t cp) {
  EmojiFace& e = emoji_face();
  if (e.face == nullptr) return nullptr;
  std::lock_guard lock(e.mutex);
  if (auto it = e.bitmaps.find(cp); it != e.bitmaps.end()) return it->second;
  cairo_surface_t* s = load_emoji(e.face, cp);
  e.bitmaps.emplace(cp, s);
  return s;
}

}  // namespace kivo::render::pdf

/*
 * Decides whether PDF output can work here: whether PDF drawing is compiled in, and which local
 * files cover Japanese and colour emoji, found from fixed paths and from fontconfig queries whose
 * match must really contain a probe character. pdf_support_status gathers that; has_pdf_library
 * and install_outcome read it, the latter turning it into a translated warning that names the apt
 * command for the missing packages. A process-wide atomic flag records that a PDF was drawn, and
 * the shown code only ever sets it.
 */
#include "render/pdf/pdf_support.h"

#include <fontconfig/fontconfig.h>

#include <atomic>
#include <mutex>

#include "core/localization.h"
#include "core/text_util.h"
#include "render/pdf/pdf_renderer.h"

namespace kivo::render {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_in_use{false};

// The files the renderer tries before asking fontconfig (see fonts.cpp).
constexpr const char* kJapaneseFiles[] = {
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/noto-cjk/NotoSansCJKjp-Regular.otf",
    "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc",
};

bool is_file(const fs::path& p) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path read as false instead of throwing.
  return fs::is_regular_file(p, ec);
}

// The file of the best match for the pattern whose face has `probe`, or "".
fs::path match_with(const char* pattern_text, FcChar32 probe) {
  static std::mutex mutex;
  // Every call is serialised here, so concurrent status checks query fontconfig one at a time.
  std::lock_guard lock(mutex);
  FcInit();
  FcConfig* config = FcConfigGetCurrent();
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text));
  if (pat == nullptr) return {};
  FcCharSet* cs = FcCharSetCreate();
  FcCharSetAddChar(cs, probe);
  FcPatternAddCharSet(pat, FC_CHARSET, cs);
  // FcPatternAddCharSet stores a copy, so the local set can be destroyed at once.
  FcCharSetDestroy(cs);
  FcConfigSubstitute(config, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result = FcResultNoMatch;
  // FcFontMatch returns the nearest face even when it lacks the character, hence the check below.
  FcPattern* match = FcFontMatch(config, pat, &result);
  fs::path out;
  if (match != nullptr) {
    FcChar8* file = nullptr;
    FcCharSet* have = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr &&
        FcPatternGetCharSet(match, FC_CHARSET, 0, &have) == FcResultMatch && have != nullptr &&
        FcCharSetHasChar(have, probe)) {
      // Copied before the match is destroyed, since the string belongs to the match.
      out = reinterpret_cast<const char*>(file);
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pat);
  return out;
}

}  // namespace

PdfSupportStatus pdf_support_status() {
  PdfSupportStatus s;
  s.built_in = pdf_support_available();
  // Fixed paths win in the listed order; fontconfig is asked only when none of them exists.
  for (const char* f : kJapaneseFiles) {
    if (is_file(f)) {
      s.japanese_font = f;
      break;
    }
  }
  if (s.japanese_font.empty()) s.japanese_font = match_with(":lang=ja", 0x3042);  // あ
  // Emoji take the opposite order: fontconfig first, then the fixed file.
  s.emoji_font = match_with("emoji", 0x1F600);                                    // 😀
  if (s.emoji_font.empty() && is_file("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"))
    s.emoji_font = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
  if (s.japanese_font.empty()) s.missing_packages.push_back("fonts-noto-cjk");
  if (s.emoji_font.empty()) s.missing_packages.push_back("fonts-noto-color-emoji");
  return s;
}

bool has_pdf_library() {
  const PdfSupportStatus s = pdf_support_status();
  // The emoji font is optional here.
  return s.built_in && !s.japanese_font.empty();
}

bool is_pdf_library_in_use() {
  return g_in_use.load();
}
void mark_pdf_library_in_use() {
  g_in_use.store(true);
}

std::string pdf_install_command(const std::vector<std::string>& packages) {
  return "sudo apt install " + join(packages, " ");
}

PdfSupportOutcome install_pdf_library() {
  return install_outcome(pdf_support_status());
}

PdfSupportOutcome install_outcome(const PdfSupportStatus& s) {
  PdfSupportOutcome out;
  // Without built-in drawing the fonts are not examined at all.
  if (!s.built_in) {
    out.message_key = "settings.pdf.install.frozen.fail";
    out.message = t(out.message_key,
                    "The installed build cannot add packages while running.\n"
                    "Use the build that includes PDF support.");
    out.warning = true;
    return out;
  }
  if (!s.japanese_font.empty()) {
    out.ok = true;
    return out;
  }
  out.message_key = "settings.pdf.install.fonts_missing";
  // Only the fallback text passed to t depends on the language.
  const bool en = get_lang() == "en";
  out.message = fill_placeholders(
      t(out.message_key,
        en ? std::string("PDF output needs a font that can show Japanese, and none was found.\n"
                         "Install it from a terminal with this command, then save again:\n"
                         "{command}")
           : std::string("PDF出力に必要な日本語フォントが見つかりません。\n"
                         "ターミナルで次のコマンドを実行してインストールしてから、もう一度保存して"
                         "ください:\n"
                         "{command}")),
      {{"command", pdf_install_command(s.missing_packages)}});
  out.warning = true;
  return out;
}

PdfSupportOutcome uninstall_pdf_library() {
  PdfSupportOutcome out;
  out.message_key = "settings.pdf.uninstall.frozen.fail";
  out.message = t(out.message_key, "The EXE build cannot uninstall packages while running.");
  out.warning = true;
  return out;
}

}  // namespace kivo::render

// Font choice for the PDF: the known Japanese font, a user's font file, fontconfig fallbacks for
// characters the chosen face lacks, and colour emoji bitmaps.

#include "render/pdf/fonts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace kivo::render::pdf {
namespace {

namespace fs = std::filesystem;

// Checks choose_fonts, fallback_font and emoji_bitmap against font files at fixed system paths,
// and skips when they are absent. choose_fonts turns a setting string into a FontChoice with body,
// bold and mono faces and a source label. A blank setting, or one that names no usable font, gives
// the default CJK face. A readable font file becomes both the body and the bold face. Faces and
// fallbacks come back as the same pointers on repeated calls, also across threads, and emoji
// bitmaps are cached per code point.
const fs::path kNotoRegular = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
const fs::path kNotoBold = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

class Fonts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kNotoRegular) || !fs::exists(kDejaVu))
      GTEST_SKIP() << "fonts-noto-cjk and fonts-dejavu-core are needed";
  }
};

TEST_F(Fonts, TheJapaneseFontAndItsBoldAreChosenByDefault) {
  // /etc/hostname exists but is not a font, so it is treated like a missing path.
  for (const char* setting : {"", "  ", "/nonexistent/font.ttf", "/etc/hostname"}) {
    const FontChoice c = choose_fonts(setting);
    ASSERT_NE(c.body, nullptr);
    EXPECT_EQ(c.body->file(), kNotoRegular) << setting;
    EXPECT_EQ(c.source, "candidate") << setting;
    // The bold file may be absent on the system, so the check applies only when it exists.
    if (fs::exists(kNotoBold)) {
      EXPECT_EQ(c.bold->file(), kNotoBold);
    }
    EXPECT_TRUE(c.body->has_glyph(U'あ'));
    EXPECT_TRUE(c.body->has_glyph(U'漢'));
    ASSERT_NE(c.mono, nullptr);
    EXPECT_TRUE(c.mono->has_glyph(U'{'));
    // A fixed-width face: every ASCII letter has one advance.
    EXPECT_DOUBLE_EQ(c.mono->metric(U'i').advance, c.mono->metric(U'W').advance);
  }
}

TEST_F(Fonts, AUserFontHasNoBoldAndMissingCharactersFallBack) {
  const FontChoice c = choose_fonts(kDejaVu.string());
  ASSERT_NE(c.body, nullptr);
  EXPECT_EQ(c.source, "user");
  EXPECT_EQ(c.body->file(), kDejaVu);
  EXPECT_EQ(c.bold, c.body);
  EXPECT_FALSE(c.body->has_glyph(U'あ'));
  // The user face has no kana, so fallback_font must find another face that has it.
  Font* fb = fallback_font(U'あ');
  ASSERT_NE(fb, nullptr);
  EXPECT_TRUE(fb->has_glyph(U'あ'));
  // Registered once: the same face comes back.
  EXPECT_EQ(choose_fonts(kDejaVu.string()).body, c.body);
  EXPECT_EQ(fallback_font(U'あ'), fb);
}

TEST_F(Fonts, FacesAreSharedSafelyBetweenThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each of the four threads starts at its own offset and takes every fourth hiragana code
      // point, so together they cover the range. cp + 0x60 is the matching code point shifted up.
      // Failures go into an atomic counter instead of assertions, which keeps gtest calls out of
      // the worker threads.
      for (char32_t cp = 0x3041 + static_cast<char32_t>(t); cp < 0x3097; cp += 4) {
        const FontChoice c = choose_fonts("");
        if (c.body == nullptr || !c.body->has_glyph(cp) || c.body->metric(cp).advance <= 0) ++bad;
        if (fallback_font(cp + 0x60) == nullptr) ++bad;  // katakana
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Fonts, ColourEmojiComeAsBitmaps) {
  if (emoji_font_file().empty()) GTEST_SKIP() << "fonts-noto-color-emoji is needed";
  cairo_surface_t* s = emoji_bitmap(U'😀');
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(cairo_image_surface_get_format(s), CAIRO_FORMAT_ARGB32);
  EXPECT_GE(cairo_image_surface_get_width(s), 64);
  EXPECT_EQ(emoji_bitmap(U'😀'), s);  // cached
  // A plain letter and an unassigned code point have no emoji glyph, so both give null.
  EXPECT_EQ(emoji_bitmap(U'A'), nullptr);
  EXPECT_EQ(emoji_bitmap(U'\U0001FAFF'), nullptr);
}

}  // namespace
}  // namespace kivo::render::pdf

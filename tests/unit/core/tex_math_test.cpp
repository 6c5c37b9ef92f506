// TeX formulas lifted out of message text.

#include "core/tex_math.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(TexMath, LiftsDelimitedFormulasAndLeavesEverythingElse) {
  // Each case gives the expected text with every formula replaced by a numbered marker, then the
  // spans expected in marker order as {tex, source, display}; source keeps the delimiters, tex is
  // the inside with its surrounding spaces and newlines trimmed, and display is true for the \[
  // and $$ forms.
  struct Case {
    const char* name;
    const char* text;
    const char* lifted;
    std::vector<MathSpan> spans;
  } cases[] = {
      {"inline and display, from a real answer",
       "the expectation \\( E[|x-y|] \\) is\n\\[\nE[|x-y|] = \\int_0^1 \\int_0^1 |x-y| \\, dx \\, dy\n\\]\ndone",
       "the expectation [[KIVO_MATH_0]] is\n[[KIVO_MATH_1]]\ndone",
       {{"E[|x-y|]", "\\( E[|x-y|] \\)", false},
        {"E[|x-y|] = \\int_0^1 \\int_0^1 |x-y| \\, dx \\, dy",
         "\\[\nE[|x-y|] = \\int_0^1 \\int_0^1 |x-y| \\, dx \\, dy\n\\]", true}}},
      {"double dollars are display math", "so $$a^2+b^2=c^2$$ holds",
       "so [[KIVO_MATH_0]] holds", {{"a^2+b^2=c^2", "$$a^2+b^2=c^2$$", true}}},
      {"prices stay prices", "It costs $5 or $10, not $$.", "It costs $5 or $10, not $$.", {}},
      {"an escaped backslash opens nothing", "a\\\\(b\\) and \\\\[c\\]", "a\\\\(b\\) and \\\\[c\\]",
       {}},
      {"inline code and fences are code", "`\\(x\\)` and ``a ` \\(y\\)``\n```tex\n\\[z\\]\n```\nthen \\(w\\)",
       "`\\(x\\)` and ``a ` \\(y\\)``\n```tex\n\\[z\\]\n```\nthen [[KIVO_MATH_0]]",
       {{"w", "\\(w\\)", false}}},
      {"a longer fence is not closed by a shorter one",
       "````\n```\n\\(x\\)\n```\n````\n\\(y\\)", "````\n```\n\\(x\\)\n```\n````\n[[KIVO_MATH_0]]",
       {{"y", "\\(y\\)", false}}},
      {"markers are not scanned", "[[KIVO_IMGCAP:\\(x\\)]] \\(y\\)",
       "[[KIVO_IMGCAP:\\(x\\)]] [[KIVO_MATH_0]]", {{"y", "\\(y\\)", false}}},
      {"empty, unclosed and blank-line-crossing formulas stay text",
       "\\( \\) then \\(a\n\nb\\) and \\[never closed", "\\( \\) then \\(a\n\nb\\) and \\[never closed",
       {}},
  };
  // Each case lifts from a fresh copy of its text into an empty span list, so marker numbers start
  // at 0 for every case.
  for (const auto& c : cases) {
    std::string text = c.text;
    std::vector<MathSpan> spans;
    lift_tex_math(text, spans);
    // The case name is streamed into every failure message so the failing row of the table can be
    // found.
    EXPECT_EQ(text, c.lifted) << c.name;
    // ASSERT ends the whole test on a count mismatch, before the loop below could index past the
    // shorter vector.
    ASSERT_EQ(spans.size(), c.spans.size()) << c.name;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].tex, c.spans[i].tex) << c.name;
      EXPECT_EQ(spans[i].source, c.spans[i].source) << c.name;
      EXPECT_EQ(spans[i].display, c.spans[i].display) << c.name;
    }
  }
}

// A marker's number is its span's index in the vector: with one span already present, the lifted
// formula becomes marker 1 and is appended at index 1, not numbered from 0.
TEST(TexMath, NumbersNewSpansAfterTheOnesAlreadyThere) {
  std::string text = "\\(b\\)";
  std::vector<MathSpan> spans{{"a", "\\(a\\)", false}};
  lift_tex_math(text, spans);
  EXPECT_EQ(text, "[[KIVO_MATH_1]]");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1].tex, "b");
}

}  // namespace
}  // namespace kivo

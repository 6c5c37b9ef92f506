// Inline runs, line layout, plain wrapping and cutting, with a stand-in for real faces: every
// character is half an em wide, a space a quarter, CJK characters a full em.

#include "render/pdf/text_layout.h"

#include <gtest/gtest.h>

#include "core/text_util.h"

namespace kivo::render::pdf {
namespace {

// Checks the text layout functions with FixedGlyphs, a GlyphSource whose pick records each
// requested FontRole and gives a fixed advance in ems: a quarter for a space, a full em from
// U+3000 up, half an em for the rest. inline_tokens, plain_runs and cell_runs turn markdown into
// InlineRuns. layout_runs, wrap_plain, cut_to_width and wrap_coloured then measure against these
// advances times the font size, so at 10 pt a letter is 5 pt, a space 2.5 pt and a CJK character
// 10 pt. Lines break at spaces where possible, otherwise between characters.
class FixedGlyphs : public GlyphSource {
 public:
  Pick pick(char32_t cp, FontRole role) override {
    roles.push_back(role);
    if (cp == U' ') return {nullptr, 1, 0.25};
    if (cp >= 0x3000) return {nullptr, 2, 1.0};
    return {nullptr, 3, 0.5};
  }
  // Appended on every pick, so a test can see which roles layout asked for.
  std::vector<FontRole> roles;
};

// A comparable copy of an InlineRun's kind, text and link, so a whole run list is checked with one
// EXPECT_EQ and printed through operator<< when it differs.
struct Tok {
  RunKind kind;
  std::string text;
  std::string href;
  bool operator==(const Tok&) const = default;
};

std::vector<Tok> runs_of(const std::vector<InlineRun>& runs) {
  std::vector<Tok> out;
  for (const auto& r : runs) out.push_back({r.kind, r.text, r.href});
  return out;
}

std::ostream& operator<<(std::ostream& os, const Tok& r) {
  return os << "{" << static_cast<int>(r.kind) << ",\"" << r.text << "\",\"" << r.href << "\"}";
}

std::vector<std::string> texts(const std::vector<LaidLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text());
  return out;
}

TEST(InlineTokens, SplitALineIntoStyledRuns) {
  using K = RunKind;
  // Single stars disappear into Normal text, while "**" between spaces and a*b stay as typed. A
  // bare address stops before a trailing "." or ")". Only http(s) links become Link runs. An empty
  // `` stays literal. The private-use marks wrap a formula into one Code run and are removed with
  // it. The four square emoji become two plain square characters.
  const struct {
    const char* line;
    std::vector<Tok> want;
  } cases[] = {
      {"**bold** and `code` and [site](https://example.com/a)",
       {{K::Bold, "bold", ""},
        {K::Normal, " and ", ""},
        {K::Code, "code", ""},
        {K::Normal, " and ", ""},
        {K::Link, "site", "https://example.com/a"}}},
      {"*italic* stays plain", {{K::Normal, "italic stays plain", ""}}},
      {"2 ** 3 and a*b", {{K::Normal, "2 ** 3 and a*b", ""}}},
      {"see https://example.com/x.",
       {{K::Normal, "see ", ""},
        {K::Link, "https://example.com/x", "https://example.com/x"},
        {K::Normal, ".", ""}}},
      {"(https://example.com/y) [x](ftp://no)",
       {{K::Normal, "(", ""},
        {K::Link, "https://example.com/y", "https://example.com/y"},
        {K::Normal, ") [x](ftp://no)", ""}}},
      {"`a` `b` ``",
       {{K::Code, "a", ""}, {K::Normal, " ", ""}, {K::Code, "b", ""}, {K::Normal, " ``", ""}}},
      {"![thumb](data:image/png;base64,AAAA) **name**",
       {{K::Image, "thumb", "data:image/png;base64,AAAA"},
        {K::Normal, " ", ""},
        {K::Bold, "name", ""}}},
      // Bold is cut out before code spans.
      {"**`not code`** `**still bold**`",
       {{K::Bold, "`not code`", ""},
        {K::Normal, " `", ""},
        {K::Bold, "still bold", ""},
        {K::Normal, "`", ""}}},
      // A formula is one code run whatever it holds; the text around it keeps its rules.
      {"*so* \uE020\\(x^* = a*b **c**\\)\uE021 and **\uE020\\(y\\)\uE021",
       {{K::Normal, "so ", ""},
        {K::Code, "\\(x^* = a*b **c**\\)", ""},
        {K::Normal, " and **", ""},
        {K::Code, "\\(y\\)", ""}}},
      {"⬛⬜◾◽", {{K::Normal, "◼◻◼◻", ""}}},
      {"", {{K::Normal, "", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(runs_of(inline_tokens(c.line)), c.want) << c.line;
}

TEST(InlineTokens, UserTextOnlyLinksBareAddresses) {
  using K = RunKind;
  // plain_runs keeps bold stars and markdown link syntax as text, and links only bare http(s)
  // addresses, including the one inside the link's brackets.
  EXPECT_EQ(runs_of(plain_runs("**x** [a](https://a.test) https://b.test/p")),
            (std::vector<Tok>{{K::Normal, "**x** [a](", ""},
                              {K::Link, "https://a.test", "https://a.test"},
                              {K::Normal, ") ", ""},
                              {K::Link, "https://b.test/p", "https://b.test/p"}}));
}

TEST(InlineMarks, AreRemovedForHeadingsAndCells) {
  // strip_inline_marks removes the formula's private-use marks but keeps the formula. It also
  // removes emphasis, code and link syntax, and even lone stars, leaving the spaces on both sides.
  EXPECT_EQ(strip_inline_marks("## \uE020\\(a*b\\)\uE021"), "## \\(a*b\\)");
  EXPECT_EQ(strip_inline_marks("**Bold** *it* `code` [text](https://x.test) ![alt](a.png)"),
            "Bold it code text alt");
  EXPECT_EQ(strip_inline_marks("a * b * c"), "a  b  c");
  using K = RunKind;
  // cell_runs keeps bold as its own run but flattens code and links into Normal text, which merges
  // with its neighbours.
  EXPECT_EQ(runs_of(cell_runs("**合計** is `42` [see](https://x.test)")),
            (std::vector<Tok>{{K::Bold, "合計", ""}, {K::Normal, " is 42 see", ""}}));
}

TEST(Emoji, RangesAndSingleCodePoints) {
  // Regional indicator letters and the wavy dash count as emoji. Arrows, the plain medium square,
  // the zero-width joiner and variation selector 16 do not.
  for (char32_t cp : {U'😀', U'🗼', U'☀', U'✨', U'⭐', U'❤', U'™', U'🇯', U'〰'})
    EXPECT_TRUE(is_emoji(cp)) << std::hex << static_cast<unsigned>(cp);
  for (char32_t cp : {U'A', U'あ', U'←', U'\u25fc', U'\u200d', U'\ufe0f'})
    EXPECT_FALSE(is_emoji(cp)) << std::hex << static_cast<unsigned>(cp);
}

TEST(Layout, BreaksAtTheLastFittingSpaceAndDropsIt) {
  FixedGlyphs g;
  // At 10 pt: letters 5 pt, spaces 2.5 pt. "aaaa bbbb cccc" is 65 pt.
  const std::vector<InlineRun> runs{{"aaaa bbbb cccc", RunKind::Normal, {}}};
  // At 48 pt, "aaaa bbbb" (42.5 pt) fits but adding " cccc" does not. At 30 pt only one 20 pt word
  // fits per line. Each breaking space is dropped.
  EXPECT_EQ(texts(layout_runs(runs, 48, 10, g)), (std::vector<std::string>{"aaaa bbbb", "cccc"}));
  EXPECT_EQ(texts(layout_runs(runs, 30, 10, g)),
            (std::vector<std::string>{"aaaa", "bbbb", "cccc"}));
  EXPECT_EQ(texts(layout_runs(runs, 100, 10, g)), (std::vector<std::string>{"aaaa bbbb cccc"}));
}

TEST(Layout, LongWordsAndCjkBreakBetweenCharacters) {
  FixedGlyphs g;
  const std::vector<InlineRun> word{{"abcdefghij", RunKind::Normal, {}}};
  // Ten 5 pt letters in 20 pt give four per line, then the remaining two. CJK characters are 10 pt
  // each, so three fit in 30 pt.
  EXPECT_EQ(texts(layout_runs(word, 20, 10, g)), (std::vector<std::string>{"abcd", "efgh", "ij"}));
  const std::vector<InlineRun> cjk{{"日本語の文章です", RunKind::Normal, {}}};
  EXPECT_EQ(texts(layout_runs(cjk, 30, 10, g)),
            (std::vector<std::string>{"日本語", "の文章", "です"}));
  // A character wider than the line still gets a line of its own.
  EXPECT_EQ(texts(layout_runs(cjk, 5, 10, g)).size(), 8u);
}

TEST(Layout, CodeSpacesDoNotBreakAndCodeAsciiUsesTheFixedFace) {
  FixedGlyphs g;
  const std::vector<InlineRun> runs{{"xx ", RunKind::Normal, {}}, {"a b c d", RunKind::Code, {}}};
  // The runs measure 12.5 + 27.5 = 40 pt, over 30. Spaces inside code are not break points, so the
  // line splits after "xx", and the code's 27.5 pt fits whole on the next line.
  const auto lines = layout_runs(runs, 30, 10, g);
  // The only break position is the space before the code.
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"xx", "a b c d"}));
  EXPECT_NE(std::find(g.roles.begin(), g.roles.end(), FontRole::Mono), g.roles.end());
}

TEST(Layout, EmojiTakeTheirAdvanceAndJoinersVanish) {
  FixedGlyphs g;
  // The skin-tone modifier counts as an emoji of its own. Variation selector 16 and the zero-width
  // joiner are removed. Each emoji is kEmojiAdvance times the font size wide.
  const std::vector<InlineRun> runs{{"👍🏻 ❤\ufe0f 👨\u200d👩", RunKind::Normal, {}}};
  const auto lines = layout_runs(runs, 1000, 10, g);
  ASSERT_EQ(lines.size(), 1u);
  std::size_t emoji = 0;
  for (const auto& c : lines[0].chars) {
    EXPECT_NE(c.cp, 0xFE0Fu);
    EXPECT_NE(c.cp, 0x200Du);
    if (c.emoji) {
      ++emoji;
      EXPECT_DOUBLE_EQ(c.width, 10 * kEmojiAdvance);
    }
  }
  EXPECT_EQ(emoji, 5u);  // thumb and its skin tone, heart, two people
}

TEST(Layout, EmptyRunsGiveOneEmptyLine) {
  FixedGlyphs g;
  // Even with no text, layout returns one line, with no characters in it.
  const auto lines = layout_runs({{"", RunKind::Normal, {}}}, 100, 10, g);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].chars.empty());
}

TEST(PlainWrap, WordsFirstThenCharacters) {
  FixedGlyphs g;
  // Usable width is the maximum less 0.5 pt.
  EXPECT_EQ(wrap_plain("aaaa bbbb cccc", 48, 10, g),
            (std::vector<std::string>{"aaaa bbbb", "cccc"}));
  // At 20.5 pt the usable width is 20 pt, or four letters. "aa" stands alone, and the long word is
  // cut between characters. Its tail "ij" (10 pt) shares a line with " b" (7.5 pt). An empty line
  // between paragraphs stays, and empty input gives one empty line.
  EXPECT_EQ(wrap_plain("aa abcdefghij b", 20.5, 10, g),
            (std::vector<std::string>{"aa", "abcd", "efgh", "ij b"}));
  EXPECT_EQ(wrap_plain("first\n\nthird", 100, 10, g),
            (std::vector<std::string>{"first", "", "third"}));
  EXPECT_EQ(wrap_plain("", 100, 10, g), (std::vector<std::string>{""}));
}

TEST(Cut, KeepsWhatFitsAndEndsInAnEllipsis) {
  FixedGlyphs g;
  // "abcd" is exactly 20 pt, so it stays whole. "abcdefgh" keeps three letters plus the 5 pt
  // ellipsis, 20 pt in all. At 4 pt not even one letter fits, and the ellipsis alone is returned
  // even though it is wider than that.
  EXPECT_EQ(cut_to_width("abcd", 20, 10, g), "abcd");
  EXPECT_EQ(cut_to_width("abcdefgh", 20, 10, g), "abc…");
  EXPECT_EQ(cut_to_width("abcdefgh", 4, 10, g), "…");
}

TEST(ColouredWrap, BreaksAnywhereAndMergesColours) {
  FixedGlyphs g;
  const Colour red{1, 0, 0}, blue{0, 0, 1};
  const std::vector<ColouredLine> lines{{{"ab", red}, {"cd", red}, {"efgh", blue}}, {}};
  const auto wrapped = wrap_coloured(lines, 30, 10, g);  // six characters per line
  // "abcdef" fills the first line. The two red segments merge into "abcd", and blue is split into
  // "ef" and "gh". The empty input line stays a line with no segments.
  ASSERT_EQ(wrapped.size(), 3u);
  ASSERT_EQ(wrapped[0].size(), 2u);
  EXPECT_EQ(wrapped[0][0].text, "abcd");
  EXPECT_EQ(wrapped[0][1].text, "ef");
  EXPECT_EQ(wrapped[1][0].text, "gh");
  EXPECT_EQ(wrapped[1][0].colour, blue);
  EXPECT_TRUE(wrapped[2].empty());
}

}  // namespace
}  // namespace kivo::render::pdf

// Code colouring through the document highlighter, as coloured segments per line.

#include "render/pdf/code_colour.h"

#include <gtest/gtest.h>

#include <set>

namespace kivo::render::pdf {
namespace {

// Checks colour_code, which splits source code into lines of coloured text segments for a language
// and style. kPlain is passed in as the plain colour. The result is empty when no language can be
// settled. One test rejoins each line's segments to check the text survives, and counts distinct
// colours. The other covers guessing from the content when the language name is empty or unknown.
const Colour kPlain{0.1, 0.2, 0.3};

std::string line_text(const ColouredLine& line) {
  std::string out;
  for (const auto& s : line) out += s.text;
  return out;
}

TEST(CodeColour, KeepsEveryLineAndColoursTokens) {
  const std::string code = "def f(x):\n    # a comment & <tag>\n\n    return \"s\" + 1\n";
  for (const char* style : {"default", "monokai"}) {
    // Both styles must give the same text back; only the colours may differ between them.
    const auto lines = colour_code(code, "python", style, kPlain);
    ASSERT_TRUE(lines) << style;
    // The final empty line is dropped; the empty line inside stays, with no segment.
    ASSERT_EQ(lines->size(), 4u) << style;
    EXPECT_EQ(line_text((*lines)[0]), "def f(x):");
    EXPECT_EQ(line_text((*lines)[1]), "    # a comment & <tag>");
    EXPECT_TRUE((*lines)[2].empty());
    EXPECT_EQ(line_text((*lines)[3]), "    return \"s\" + 1");
    // Each segment's r, g and b go into the set as one tuple, so its size is the number of
    // distinct colours in the whole snippet.
    std::set<std::tuple<double, double, double>> colours;
    for (const auto& l : *lines)
      for (const auto& s : l) colours.insert({s.colour.r, s.colour.g, s.colour.b});
    EXPECT_GE(colours.size(), 3u) << style << ": keywords, comments and strings differ";
  }
}

TEST(CodeColour, GuessesOrGivesUp) {
  // An empty or unknown language name falls back to guessing from the code. Prose gives no result,
  // and the name "text" gives none either, even for code.
  EXPECT_TRUE(colour_code("#include <cstdio>\nint main() {}", "", "default", kPlain));
  EXPECT_TRUE(colour_code("SELECT 1 FROM t", "no-such-language-word", "default", kPlain));
  EXPECT_FALSE(colour_code("just some words", "", "default", kPlain));
  EXPECT_FALSE(colour_code("def f(): pass", "text", "default", kPlain));
}

}  // namespace
}  // namespace kivo::render::pdf

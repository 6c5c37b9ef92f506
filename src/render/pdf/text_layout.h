// Lines of text for the PDF pages: inline runs of a line of message text (bold, code, links,
// inline images), the characters of runs laid out into lines of a width, plain word wrapping and
// cutting with "…". Measuring goes through a GlyphSource, so these rules work with any faces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::render::pdf {

class Font;

enum class RunKind : std::uint8_t { Normal, Bold, Code, Link, Image, Formula };

// An inline formula laid out elsewhere travels in the text as kMathOpen, U+E024, its number,
// U+E025, its TeX and kMathClose; inline_tokens makes it a Formula run naming that number.
inline constexpr std::string_view kFormulaRef = "\xEE\x80\xA4";
inline constexpr std::string_view kFormulaRefEnd = "\xEE\x80\xA5";

struct InlineRun {
  std::string text;  // for an image: its alt text; for a formula: its TeX
  RunKind kind = RunKind::Normal;
  std::string href;  // link address, the image address, or the formula's number
  double width = 0;  // a formula's width, set by whoever laid it out
};

// Characters drawn as colour images.
bool is_emoji(char32_t cp);
// U+FE0F and U+200D, which never take space in laid-out text.
bool is_invisible(char32_t cp);
// "⬛" "⬜" "◾" "◽" to the geometric squares the body fonts have.
std::string substitute_glyphs(std::string_view text);

// The runs of one line of message text: single-asterisk emphasis dropped, "**bold**", `code`,
// Markdown images, "[text](http...)" and bare http(s) addresses. Never empty.
std::vector<InlineRun> inline_tokens(std::string_view line);
// Plain text with its bare http(s) addresses as links; nothing else is interpreted.
std::vector<InlineRun> plain_runs(std::string_view line);
// "**x**", "*x*", `x`, "![t](u)" and "[t](u)" reduced to their text.
std::string strip_inline_marks(std::string_view text);
// A table cell: bold runs kept, every other mark removed.
std::vector<InlineRun> cell_runs(std::string_view cell);

enum class FontRole : std::uint8_t { Body, Bold, Mono };

// Picks the face that draws a character (the role's face, else a fallback face) and measures
// it. One per document; implementations cache.
class GlyphSource {
 public:
  virtual ~GlyphSource() = default;
  struct Pick {
    Font* font = nullptr;
    std::uint32_t glyph = 0;
    double advance = 0;  // per point of font size
  };
  virtual Pick pick(char32_t cp, FontRole role) = 0;
};

// Advance of an emoji in running text, and of the image drawn for it, per point of font size.
inline constexpr double kEmojiAdvance = 1.18;
inline constexpr double kEmojiImage = 1.05;

struct LaidChar {
  char32_t cp = 0;
  RunKind kind = RunKind::Normal;
  bool emoji = false;    // drawn as an image (also set for inline images)
  Font* font = nullptr;  // null for emoji and images
  std::uint32_t glyph = 0;
  double width = 0;
  const std::string* ref = nullptr;  // link or image address; points into the laid-out runs
};

struct LaidLine {
  std::vector<LaidChar> chars;
  double width() const;
  std::string text() const;  // UTF-8, images as U+FFFC
};

// Lays the runs out into lines no wider than max_width (a character wider than the line still
// gets a line of its own). Lines break at the last space outside code that fits, else between
// characters; the space at a break is dropped. At least one line, possibly empty. The result
// points into `runs`.
std::vector<LaidLine> layout_runs(const std::vector<InlineRun>& runs, double max_width, double size,
                                  GlyphSource& glyphs);

// One line of characters without breaking (plain text, body face).
LaidLine layout_plain(std::string_view text, double size, GlyphSource& glyphs,
                      FontRole role = FontRole::Body);

// Width of plain text in the body face; emoji at their running-text advance.
double text_width(std::string_view text, double size, GlyphSource& glyphs,
                  FontRole role = FontRole::Body);

// Plain wrapping: every line of the text on its own, filled word by word; a word too wide for a
// line, or a line without spaces, is broken between characters.
std::vector<std::string> wrap_plain(std::string_view text, double max_width, double size,
                                    GlyphSource& glyphs);
// The text, or as much of its start as fits followed by "…".
std::string cut_to_width(std::string_view text, double max_width, double size, GlyphSource& glyphs);

// Coloured code.
struct Colour {
  double r = 0, g = 0, b = 0;
  bool operator==(const Colour&) const = default;
};
struct ColouredSegment {
  std::string text;
  Colour colour;
};
using ColouredLine = std::vector<ColouredSegment>;

// Width of a character in code: emoji at their image size, ASCII in the fixed-width face, the
// rest in the body face.
double code_char_width(char32_t cp, double size, GlyphSource& glyphs);
// Visual lines of at most max_width, broken between any two characters; neighbouring
// characters of one colour are merged.
std::vector<ColouredLine> wrap_coloured(const std::vector<ColouredLine>& lines, double max_width,
                                        double size, GlyphSource& glyphs);

}  // namespace kivo::render::pdf

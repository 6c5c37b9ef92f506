// Whole PDF documents checked with poppler's tools: embedded font subsets, extractable text
// (Japanese, English, code), the "i / N" footer on every page, links, page size, and pages
// rendered to PNG under <build>/artifacts/pdf for a person to look at.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/text_util.h"
#include "render/edition_renderers.h"
#include "render/markers.h"
#include "render/pdf/pdf_renderer.h"
#include "render/pdf/text_layout.h"
#include "render/text_support.h"
#include "render_test_util.h"
#include "sample_conversation.h"
#include "support/process.h"
#include "support/test_env.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Directory where write_pdf puts its documents and render_pages_to_png its page images; each name
// is reused across runs, so every run overwrites the files of the one before.
const fs::path kArtifacts = fs::path(KIVO_ARTIFACTS_DIR) / "pdf";

// Only fixed paths under /usr/bin are tried, the same prefix run puts in front of each program
// name.
bool have_poppler() {
  return fs::exists("/usr/bin/pdftotext") && fs::exists("/usr/bin/pdffonts");
}

// argv is taken by value so its first element can be rewritten to an absolute path. A nonzero exit
// is recorded as a non-fatal failure with the program's stderr, and stdout is still returned, so
// the caller goes on with whatever was printed. Each program gets at most 120 seconds.
std::string run(std::vector<std::string> argv) {
  argv[0] = "/usr/bin/" + argv[0];
  const auto r = test::run_process(argv, {}, std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return r.out;
}

// Every character except white space, so text wrapped onto several lines still matches.
std::string squeeze(std::string_view s) {
  // Bytes are tested one at a time, cast to unsigned char so that isspace is defined for UTF-8
  // bytes above 0x7F. Those bytes are never white space and are copied through, so multibyte
  // characters stay whole. For example "東京 旅行\n" becomes "東京旅行".
  std::string out;
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

// Filled by inspect. pages stays 0 when pdfinfo prints no Pages line, and then page_text stays
// empty too.
struct PdfFacts {
  int pages = 0;
  std::string title;
  std::string page_size;
  std::string text;                    // pdftotext of the whole document
  std::vector<std::string> page_text;  // per page
  std::string fonts;                   // pdffonts table
  std::string urls;                    // pdfinfo -url
};

// Runs pdfinfo once for the page count, title and page size, pdftotext once for the whole
// document, and pdftotext again once per page. After that come pdffonts and pdfinfo -url, so a
// document of N pages costs N + 4 processes.
PdfFacts inspect(const fs::path& pdf) {
  PdfFacts f;
  const std::string info = run({"pdfinfo", pdf.string()});
  std::smatch m;
  // When the regex does not match, pages keeps its default of 0, and the per-page loop below then
  // runs zero times.
  if (std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)"))) f.pages = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex("Title:\\s+([^\\n]*)"))) f.title = trim(m[1].str());
  if (std::regex_search(info, m, std::regex("Page size:\\s+([^\\n]*)")))
    f.page_size = trim(m[1].str());
  // The output file "-" makes pdftotext write to stdout, which is what run returns. -enc UTF-8
  // lets the Japanese text be compared byte for byte.
  f.text = run({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"});
  // -f and -l both get p, so element p-1 of page_text holds exactly page p. expect_footers and the
  // page tests rely on this indexing.
  for (int p = 1; p <= f.pages; ++p) {
    f.page_text.push_back(run({"pdftotext", "-enc", "UTF-8", "-f", std::to_string(p), "-l",
                               std::to_string(p), pdf.string(), "-"}));
  }
  f.fonts = run({"pdffonts", pdf.string()});
  f.urls = run({"pdfinfo", "-url", pdf.string()});
  return f;
}

// Rows of the pdffonts table after its two heading lines.
std::vector<std::string> font_rows(const std::string& table) {
  // The first two lines are the column heading and its dashed rule; blank lines, such as the final
  // empty piece after the last newline, are dropped.
  auto lines = split(table, '\n');
  std::vector<std::string> rows;
  for (std::size_t i = 2; i < lines.size(); ++i)
    if (!trim(lines[i]).empty()) rows.push_back(lines[i]);
  return rows;
}

void expect_fonts_embedded_as_subsets(const PdfFacts& f, const std::string& what) {
  // Every font row must be marked embedded and subset, and its name must carry a subset tag, so a
  // document that embedded whole fonts, or none, fails here.
  const auto rows = font_rows(f.fonts);
  ASSERT_FALSE(rows.empty()) << what << ": no fonts";
  for (const auto& row : rows) {
    // name type [type] encoding emb sub uni id gen: check the emb and sub columns.
    std::istringstream cols(row);
    // The row is split on white space, so a type such as "CID TrueType" takes two tokens and the
    // count varies. The columns are therefore taken from the right end. In "ABCDEF+Foo CID
    // TrueType Identity-H yes yes yes 12 0" there are 9 tokens, so emb is index 4 and sub is index
    // 5.
    std::vector<std::string> c{std::istream_iterator<std::string>(cols), {}};
    ASSERT_GE(c.size(), 7u) << row;
    const std::size_t emb = c.size() - 5;
    EXPECT_EQ(c[emb], "yes") << what << ": font not embedded: " << row;
    EXPECT_EQ(c[emb + 1], "yes") << what << ": font not a subset: " << row;
    // A subset font's name begins with a tag ended by '+', which is how pdffonts shows it.
    EXPECT_NE(c[0].find('+'), std::string::npos) << what << ": subset tag missing: " << row;
  }
}

// For a document of 3 pages, page 2 must contain "2 / 3" and also the "Saved with" brand line. The
// text is searched unsqueezed, so the spaces around the slash must come through extraction.
void expect_footers(const PdfFacts& f, const std::string& what) {
  for (int p = 1; p <= f.pages; ++p) {
    const std::string want = std::to_string(p) + " / " + std::to_string(f.pages);
    EXPECT_NE(f.page_text[static_cast<std::size_t>(p - 1)].find(want), std::string::npos)
        << what << ": page " << p << " lacks \"" << want << "\"";
    EXPECT_NE(f.page_text[static_cast<std::size_t>(p - 1)].find("Saved with"), std::string::npos)
        << what << ": page " << p << " lacks the brand line";
  }
}

// When last is 0, no -l is passed and pdftoppm renders through the final page. Pages are drawn at
// 80 dpi.
void render_pages_to_png(const fs::path& pdf, const std::string& stem, int first = 1,
                         int last = 0) {
  fs::create_directories(kArtifacts);
  // Pages of an earlier run would be mistaken for this one's.
  for (const auto& e : fs::directory_iterator(kArtifacts)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(stem + "-") && name.ends_with(".png")) fs::remove(e.path());
  }
  std::vector<std::string> argv{"pdftoppm", "-png", "-r", "80", "-f", std::to_string(first)};
  if (last > 0) {
    argv.push_back("-l");
    argv.push_back(std::to_string(last));
  }
  argv.push_back(pdf.string());
  // This is the output prefix, not a file name: pdftoppm adds the page number and the extension
  // itself.
  argv.push_back((kArtifacts / stem).string());
  run(argv);
}

void set_document_settings(test::IsolatedProfile& profile) {
  // The timestamp, URL and tag lines are switched on and the language is set to Japanese, which is
  // why the tests look for header labels such as "保存日時:" and "タグ:".
  profile.env().set("BODY_INCLUDE_TIMESTAMP", "1");
  profile.env().set("BODY_INCLUDE_URL", "1");
  profile.env().set("BODY_INCLUDE_TAGS", "1");
  profile.env().set("LANGUAGE", "ja");
  // Every PDF layout variable is cleared, so each test starts from the renderer's defaults. The
  // tests that need other values set them again in a ScopedEnv.
  for (const char* k :
       {"PDF_PAGE_SIZE", "PDF_LANDSCAPE", "PDF_MARGIN_MM", "PDF_BODY_FONT_SIZE",
        "PDF_TITLE_FONT_SIZE", "PDF_HEADER_FONT_SIZE", "PDF_LINE_SPACING_MM", "PDF_TTF_PATH"})
    profile.env().set(k, std::nullopt);
}

// The URL, timestamp and tags are the same for every document, so tests can look for the header
// lines in a fixed form. render_pdf writes straight to the returned path under kArtifacts.
fs::path write_pdf(const std::string& name, const std::vector<ChatMessage>& messages,
                   const std::string& title = "東京旅行の相談 — Trip planning") {
  fs::create_directories(kArtifacts);
  const fs::path out = kArtifacts / name;
  render::edition::render_pdf(title, "https://chatgpt.com/c/5bc8fbbc-bde5-4099-8164-d8399f767c45",
                              "2026-06-13 23:04:48", messages, out, "#travel #japan");
  return out;
}

// Emoji are drawn as pictures, so they are not part of the extracted text.
std::string without_emoji(std::string_view s) {
  std::u32string out;
  // The text is decoded to code points, the emoji and invisible ones are dropped, and the rest is
  // encoded again. Comparing whole code points keeps a multibyte sequence from being cut in half.
  for (char32_t cp : utf8_decode(s))
    if (!render::pdf::is_emoji(cp) && !render::pdf::is_invisible(cp)) out.push_back(cp);
  return utf8_encode(out);
}

// Markers the renderers leave as typed: image markers of a message without image entries, code
// markers of one without code entries.
std::size_t markers_kept_as_typed(const std::vector<ChatMessage>& messages) {
  // Counts the markers the PDF text is allowed to keep. expect_message_text requires the extracted
  // text to hold exactly this many "[[KIVO_" openings.
  std::size_t n = 0;
  for (const auto& m : messages) {
    if (m.role == "system") continue;  // shown as marks there
    if (m.image_blocks.empty()) n += test::count_of(m.text, "[[KIVO_IMAGE_");
    if (m.code_blocks.empty()) n += test::count_of(m.text, "[[KIVO_CODE_BLOCK_");
  }
  return n;
}

// Text a reader must be able to find (and copy) in the PDF: the prose of every message and every
// line of every code body a marker shows. An image address is kept as the link of its place.
void expect_message_text(const PdfFacts& f, const std::vector<ChatMessage>& messages,
                         const std::string& what) {
  // The whole text is squeezed once, so a phrase that was wrapped or split across lines still
  // matches as one run of characters.
  const std::string all = squeeze(f.text);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    for (const auto& phrase : test::prose_phrases(m.text)) {
      // Typed emphasis and bold marks are drawn as styles, not characters.
      const std::string p = squeeze(without_emoji(replace_all(phrase, "*", "")));
      if (p.empty()) continue;
      // A phrase that starts with "http" also counts as shown if it appears among the link targets
      // from pdfinfo -url, because an address may be drawn under other text.
      const bool shown = all.find(p) != std::string::npos ||
                         (phrase.starts_with("http") && f.urls.find(phrase) != std::string::npos);
      EXPECT_TRUE(shown) << what << ": message " << i << " lost \"" << phrase << "\"";
    }
    for (std::size_t k = 0; k < m.code_blocks.size(); ++k) {
      // Code blocks whose marker never appears in the message text are not drawn, so their lines
      // are not required.
      if (m.text.find("[[KIVO_CODE_BLOCK_" + std::to_string(k) + "]]") == std::string::npos)
        continue;
      for (const auto& line : split(m.code_blocks[k].body, '\n')) {
        const std::string want = squeeze(replace_all(line, "\t", "    "));
        EXPECT_NE(all.find(want), std::string::npos)
            << what << ": message " << i << " lost code line \"" << line << "\"";
      }
    }
  }
  // Checks exactly, in both directions: the text may not lose a marker the renderers keep as
  // typed, nor keep a marker they should have replaced.
  EXPECT_EQ(test::count_of(all, "[[KIVO_"), markers_kept_as_typed(messages))
      << what << ": a marker was left as text";
  // A data URI's payload must never reach the page as text.
  EXPECT_EQ(f.text.find("base64,"), std::string::npos) << what << ": image data shown as text";
}

// gtest builds a new fixture for each test, so profile_ is a new object each time.
class PdfDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before the settings are touched, so a machine without poppler leaves the
    // profile as it is.
    if (!have_poppler()) GTEST_SKIP() << "poppler-utils is not installed";
    set_document_settings(profile_);
  }
  test::IsolatedProfile profile_;
};

TEST_F(PdfDocuments, RichConversationKeepsTextFontsFootersAndLinks) {
  const auto messages = test::rich_conversation();
  const fs::path pdf = write_pdf("rich.pdf", messages);
  const PdfFacts f = inspect(pdf);
  render_pages_to_png(pdf, "rich");

  // At least four pages are required, so the rich sample must run over several page breaks.
  EXPECT_GE(f.pages, 4);
  EXPECT_EQ(f.title, "東京旅行の相談 — Trip planning");
  // A4 in PDF points: 210 x 297 mm at 72 points per inch is 595.276 x 841.89.
  EXPECT_NE(f.page_size.find("595.276 x 841.89"), std::string::npos) << f.page_size;
  expect_fonts_embedded_as_subsets(f, "rich");
  expect_footers(f, "rich");
  expect_message_text(f, messages, "rich");

  // Products, chart categories, header lines and role labels are real text too.
  const std::string all = squeeze(f.text);
  // Each expected string is squeezed the same way as the text, so the spaces written in the list
  // do not matter.
  for (const char* s : {"HarioV60ドリッパー", "KalitaWave185", "FellowStaggEKG",
                        "ComandanteC40ミル", "宿泊Hotel", "観光Sights", "保存日時:", "URL:",
                        "タグ:", "#travel#japan", "ChatGPT", "User", "佐藤", "Alex", "Python"}) {
    EXPECT_NE(all.find(squeeze(s)), std::string::npos) << "missing " << s;
  }
  // Clickable: a Markdown link target, a bare address, the URL line and a product search.
  for (const char* url : {"https://www.gotokyo.org/en/", "https://example.com/trip",
                          "https://chatgpt.com/c/5bc8fbbc-bde5-4099-8164-d8399f767c45",
                          "tbm=shop&q=Fellow%20Stagg%20EKG%20kettle"}) {
    EXPECT_NE(f.urls.find(url), std::string::npos) << "no link to " << url << "\n" << f.urls;
  }
}

TEST_F(PdfDocuments, SnapshotFixtureRendersWithEveryMessage) {
  // The whole fixture is put through the same checks as the rich sample: embedded subsets, footers
  // and message text.
  const auto messages =
      test::load_snapshot_messages(fs::path(KIVO_TEST_DATA_DIR) / "render" / "snapshot.json");
  ASSERT_FALSE(messages.empty());
  const fs::path pdf = write_pdf("snapshot.pdf", messages, "JSON schema for config file follow-up");
  const PdfFacts f = inspect(pdf);
  render_pages_to_png(pdf, "snapshot");
  expect_fonts_embedded_as_subsets(f, "snapshot");
  expect_footers(f, "snapshot");
  expect_message_text(f, messages, "snapshot");
}

// Reading order on a page: title before header, user text before the answer.
TEST_F(PdfDocuments, TextIsExtractedInReadingOrder) {
  std::vector<ChatMessage> messages = {
      test::make_message("user", "最初の質問です。First question."),
      test::make_message(
          "assistant",
          "## 見出し Heading\n\n答えの段落です。The answer paragraph.\n\n- 項目 one\n- 項目 two"),
      test::make_message("user", "二つ目の質問。Second question.")};
  const PdfFacts f = inspect(write_pdf("order.pdf", messages, "順序 Order"));
  const std::string all = squeeze(f.text);
  // Each search starts one character after the previous match, so the strings must appear in the
  // order listed. "1/1" is the single page's footer, so it has to come last.
  std::size_t at = 0;
  for (const char* s : {"順序Order", "最初の質問です。Firstquestion.", "ChatGPT", "見出しHeading",
                        "答えの段落です。Theanswerparagraph.", "項目one", "項目two",
                        "二つ目の質問。Secondquestion.", "1/1"}) {
    const std::size_t found = all.find(s, at);
    ASSERT_NE(found, std::string::npos) << s << " missing or out of order";
    at = found + 1;
  }
}

// Formulas keep their whole TeX (the emphasis rule would eat "*" and "_"), a code body holding a
// fence stays one block, and the reasoning comes before the answer only when asked for.
TEST_F(PdfDocuments, FormulasFencesAndReasoning) {
  // One code block body itself holds a fenced block. The check below requires it to appear with
  // its backticks as text: "Write:```jsleta=1;```Done.".
  ChatMessage answer = test::make_message(
      "assistant",
      "The mean \\( E[|x-y|] = a_1 * b_2 * c \\) is small.\n\\[\nE[|x-y|] = \\int_0^1 \\int_0^1 "
      "|x-y| \\, dx \\, dy = \\frac{1}{3}\n\\]\nIt costs $5 and $6.\n[[KIVO_CODE_BLOCK_0]]\nAfter "
      "the code.",
      {{"Write:\n```js\nlet a = 1;\n```\nDone.", "markdown"}});
  answer.reasoning = "Checking the *integral* first.\nThen the bound.";
  const std::vector<ChatMessage> messages = {test::make_message("user", "平均距離は？"), answer};

  // With KEEP_REASONING unset, the reasoning must not appear at all; "Checkingthe" only occurs in
  // it.
  profile_.env().set("KEEP_REASONING", std::nullopt);
  PdfFacts f = inspect(write_pdf("math.pdf", messages, "数式 Math"));
  std::string all = squeeze(f.text);
  for (const char* s : {"\\(E[|x-y|]=a_1*b_2*c\\)issmall.",
                        "\\[E[|x-y|]=\\int_0^1\\int_0^1|x-y|\\,dx\\,dy=\\frac{1}{3}\\]",
                        "Itcosts$5and$6.", "Write:```jsleta=1;```Done.", "Afterthecode."}) {
    EXPECT_NE(all.find(s), std::string::npos) << s << "\n" << f.text;
  }
  EXPECT_EQ(all.find("Checkingthe"), std::string::npos);
  // The same messages are written to math.pdf a second time, just to produce the page images.
  render_pages_to_png(write_pdf("math.pdf", messages, "数式 Math"), "math");

  // With KEEP_REASONING set, the reasoning must appear under its label and come before the first
  // formula. The asterisks around "integral" are expected to be gone, drawn as style instead.
  profile_.env().set("KEEP_REASONING", "1");
  f = inspect(write_pdf("math-reasoning.pdf", messages, "数式 Math"));
  all = squeeze(f.text);
  const std::size_t label = all.find("推論Checkingtheintegralfirst.Thenthebound.");
  ASSERT_NE(label, std::string::npos) << f.text;
  EXPECT_LT(label, all.find("\\(E[|x-y|]"));
  render_pages_to_png(kArtifacts / "math-reasoning.pdf", "math-reasoning");
}

// Formulas the page gave MathML for are typeset with the document's faces, in the line or as a
// block: their characters are text, their TeX is gone; one without MathML keeps its TeX.
TEST_F(PdfDocuments, FormulasWithMathmlAreTypesetAsText) {
  ChatMessage answer = test::make_message(
      "assistant",
      "Inline \\( x_i^2 + \\frac{1}{2} \\) stays in its line. Sums first:\n\\[\n\\sum_{k=1}^{n} "
      "k^2 = \\frac{n(n+1)(2n+1)}{6}\n\\]\nthen a bound\n"
      "$$\\sqrt{x^2+y^2} \\le \\left(\\frac{a}{b}\\right)^2$$\nand a plain one\n"
      "\\[\\int_0^1 x \\, dx\\]\nto end.");
  // Each entry holds the TeX, whether it is a display formula, and its MathML. The last formula,
  // the integral, has no entry, so it is expected to keep its TeX as typed.
  answer.math = {
      {"x_i^2 + \\frac{1}{2}", false,
       "<math "
       "xmlns=\"http://www.w3.org/1998/Math/MathML\"><semantics><mrow><msubsup><mi>x</mi><mi>i</"
       "mi><mn>2</mn></msubsup><mo>+</mo><mfrac><mn>1</mn><mn>2</mn></mfrac></mrow><annotation "
       "encoding=\"application/x-tex\">x_i^2 + \\frac{1}{2}</annotation></semantics></math>"},
      {"\\sum_{k=1}^{n} k^2 = \\frac{n(n+1)(2n+1)}{6}", true,
       "<math xmlns=\"http://www.w3.org/1998/Math/MathML\" "
       "display=\"block\"><semantics><mrow><munderover><mo>∑</mo><mrow><mi>k</mi><mo>=</mo><mn>1</"
       "mn></mrow><mi>n</mi></munderover><msup><mi>k</mi><mn>2</mn></msup><mo>=</"
       "mo><mfrac><mrow><mi>n</mi><mo stretchy=\"false\">(</mo><mi>n</mi><mo>+</mo><mn>1</mn><mo "
       "stretchy=\"false\">)</mo><mo "
       "stretchy=\"false\">(</mo><mn>2</mn><mi>n</mi><mo>+</mo><mn>1</mn><mo "
       "stretchy=\"false\">)</mo></mrow><mn>6</mn></mfrac></mrow><annotation "
       "encoding=\"application/x-tex\">\\sum_{k=1}^{n} k^2 = "
       "\\frac{n(n+1)(2n+1)}{6}</annotation></semantics></math>"},
      {"\\sqrt{x^2+y^2} \\le \\left(\\frac{a}{b}\\right)^2", true,
       "<math xmlns=\"http://www.w3.org/1998/Math/MathML\" "
       "display=\"block\"><semantics><mrow><msqrt><mrow><msup><mi>x</mi><mn>2</mn></msup><mo>+</"
       "mo><msup><mi>y</mi><mn>2</mn></msup></mrow></msqrt><mo>≤</mo><msup><mrow><mo "
       "fence=\"true\">(</mo><mfrac><mi>a</mi><mi>b</mi></mfrac><mo "
       "fence=\"true\">)</mo></mrow><mn>2</mn></msup></mrow><annotation "
       "encoding=\"application/x-tex\">\\sqrt{x^2+y^2} \\le "
       "\\left(\\frac{a}{b}\\right)^2</annotation></semantics></math>"},
  };
  const fs::path pdf =
      write_pdf("math-typeset.pdf", {test::make_message("user", "Sums?"), answer}, "数式 Typeset");
  render_pages_to_png(pdf, "math-typeset");
  const PdfFacts f = inspect(pdf);
  const std::string all = squeeze(f.text);
  // The text between two phrases, which must come in this order.
  auto between = [&](const char* from, const char* to) {
    const std::size_t a = all.find(from);
    const std::size_t b = a == std::string::npos ? a : all.find(to, a);
    EXPECT_NE(b, std::string::npos) << from << " ... " << to << "\n" << f.text;
    return b == std::string::npos ? std::string() : all.substr(a, b - a);
  };
  const std::string inline_part = between("Inline", "staysinitsline.");
  for (const char* s : {"x", "i", "2", "+"})
    EXPECT_NE(inline_part.find(s), std::string::npos) << s << " in " << inline_part;
  // Limits, numerators and denominators are text; which line each is read on depends on its
  // height, so only what lies between the phrases is checked.
  const std::string sums = between("Sumsfirst:", "thenabound");
  for (const char* s : {"∑", "k=1", "(2", "+1)", "6"})
    EXPECT_NE(sums.find(s), std::string::npos) << s << " in " << sums;
  const std::string rest = between("thenabound", "toend.");
  for (const char* s : {"x2+y2", "≤", "(", "a", "b", "andaplainone", "\\[\\int_0^1x\\,dx\\]"})
    EXPECT_NE(rest.find(s), std::string::npos) << s << " in " << rest;
  // None of the three typeset formulas may leave a TeX command anywhere in the document.
  EXPECT_EQ(all.find("\\frac"), std::string::npos) << f.text;
  EXPECT_EQ(all.find("x_i"), std::string::npos) << f.text;
  EXPECT_EQ(all.find("\\sum"), std::string::npos) << f.text;
  EXPECT_EQ(all.find("\\sqrt"), std::string::npos) << f.text;
}

TEST_F(PdfDocuments, PageSizeAndOrientationFollowTheSettings) {
  struct Case {
    const char* size;
    const char* landscape;
    const char* expect;
  } cases[] = {{"A4", "0", "595.276 x 841.89"},
               {"letter", "0", "612 x 792"},
               {"LETTER", "1", "792 x 612"},
               {"A4", "true", "841.89 x 595.276"},
               {"B5", "0", "595.276 x 841.89"}};
  for (const auto& c : cases) {
    // Each case sets both variables in its own ScopedEnv, built fresh on every pass of the loop.
    test::ScopedEnv env;
    env.set("PDF_PAGE_SIZE", c.size);
    env.set("PDF_LANDSCAPE", c.landscape);
    // Every case writes to the same size.pdf, and it is inspected before the next case writes over
    // it.
    const PdfFacts f =
        inspect(write_pdf("size.pdf", {test::make_message("user", "page size")}, "size"));
    EXPECT_NE(f.page_size.find(c.expect), std::string::npos)
        << c.size << "/" << c.landscape << ": " << f.page_size;
  }
}

std::string long_code(int lines) {
  std::string body;
  for (int i = 0; i < lines; ++i) {
    body += "print(\"line " + std::to_string(i) + " — 行 " + std::to_string(i) + "\")\n";
  }
  return body;
}

// The page breaks of every kind: a code block longer than a page, a user message longer than a
// page, a table wider than the page and longer than a page, a gallery, a one-series chart, a
// quotation across a break, long words and long lines.
TEST_F(PdfDocuments, PageBreaksSplitCodeBubblesTablesAndQuotations) {
  std::vector<ChatMessage> messages;
  messages.push_back(test::make_message("user", "Please print a long script"));
  // Ninety code lines are more than one page holds, so the code block must continue across a page
  // break.
  messages.push_back(test::make_message(
      "assistant", "Here it is:\n\n[[KIVO_CODE_BLOCK_0]]\n\nDone.", {{long_code(90), "python"}}));

  std::string long_user;
  for (int i = 0; i < 80; ++i)
    long_user += "ユーザーの長い文章 " + std::to_string(i) + " of a long message.\n";
  messages.push_back(test::make_message("user", long_user));

  // Seven columns, one with text long enough to wrap inside its cell and one with a word that has
  // no space at all. Over 60 rows this makes the table both wider and longer than a page.
  std::string table = "| 列 A | Column B | C | D | E | F | G |\n|---|---|---|---|---|---|---|\n";
  for (int i = 0; i < 60; ++i) {
    table += "| 行 " + std::to_string(i) +
             " | a rather long description that will have to wrap inside its cell | x | y | z | "
             "w | Supercalifragilisticexpialidocious_without_any_space_" +
             std::to_string(i) + " |\n";
  }
  std::string quote;
  for (int i = 0; i < 70; ++i) quote += "> 引用の行 " + std::to_string(i) + " quoted line\n";
  // A single series whose values include a negative number and a non-number.
  const std::string chart =
      "[[KIVO_CHART:" +
      test::b64(
          R"({"title":"One series","cats":["a","b","c"],"series":[{"label":"only","values":[3,-2,"x"]}]})") +
      "]]";
  messages.push_back(test::make_message(
      "assistant",
      "Table:\n\n" + table +
          "\nGallery:\n\n[[KIVO_IMAGE_0]]\n\n[[KIVO_IMAGE_1]]\n\n[[KIVO_IMAGE_2]]\n\n" + chart +
          "\n\n" + quote + "\n" + std::string(300, 'W') + "\n\n" +
          "https://example.com/a/very/long/address/" + std::string(200, 'q'),
      {},
      {{"one", "", test::png_data_uri(300, 200, 0xc0392b), "one", "", "", false, false},
       {"two", "", test::png_data_uri(200, 300, 0x27ae60), "two", "", "", false, false},
       {"three", "", test::png_data_uri(250, 250, 0x2980b9), "three", "", "", false, false}}));

  const fs::path pdf = write_pdf("breaks.pdf", messages, "Page breaks");
  const PdfFacts f = inspect(pdf);
  render_pages_to_png(pdf, "breaks");
  EXPECT_GE(f.pages, 8);
  expect_footers(f, "breaks");
  // Only the first two messages go through expect_message_text. The long bubble, the table and the
  // quotation are checked line by line below instead.
  expect_message_text(f, {messages[0], messages[1]}, "breaks");
  const std::string all = squeeze(f.text);
  // Every body line of the long code and the long bubble, every table row and quotation line.
  for (int i = 0; i < 80; ++i)
    EXPECT_NE(all.find(squeeze("ユーザーの長い文章 " + std::to_string(i) + " of a long message.")),
              std::string::npos)
        << i;
  for (int i = 0; i < 60; ++i) {
    EXPECT_NE(all.find(squeeze("Supercalifragilisticexpialidocious_without_any_space_" +
                               std::to_string(i))),
              std::string::npos)
        << "row " << i;
  }
  for (int i = 0; i < 70; ++i)
    EXPECT_NE(all.find(squeeze("引用の行 " + std::to_string(i) + " quoted line")),
              std::string::npos)
        << i;
  EXPECT_NE(all.find(std::string(300, 'W')), std::string::npos);
  // One label per message and per code block, however many pages they take.
  EXPECT_EQ(test::count_of(f.text, "Python"), 1u);
  EXPECT_EQ(test::count_of(f.text, "User"), 2u);
  // The table's header row repeats on every page it continues on.
  int header_pages = 0;
  for (const auto& page : f.page_text)
    if (page.find("Column B") != std::string::npos) ++header_pages;
  EXPECT_GE(header_pages, 2);
  EXPECT_NE(all.find("Oneseries"), std::string::npos);
}

// An artifact's title stands above its code box; an attached file is a labelled box of its text
// that wraps and continues over pages like code, with nothing in it read as markup.
TEST_F(PdfDocuments, ArtifactTitlesAndAttachedFiles) {
  // Builds a user message and attaches the given files to it.
  auto with_files = [](std::string text, std::vector<AttachedFile> files) {
    ChatMessage m = test::make_message("user", std::move(text));
    m.attached_files = std::move(files);
    return m;
  };
  // 120 lines holding HTML and Markdown characters, followed by a 400-character line with no break
  // point, which the renderer must wrap by force.
  std::string long_text;
  for (int i = 0; i < 120; ++i)
    long_text += "attached line " + std::to_string(i) + " <b>&amp;</b> **not bold**\n";
  long_text += std::string(400, 'L');
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    // Each case requires its strings to appear in this order, and at least min_pages pages.
    std::vector<std::string> in_order;  // squeezed text the document shows in this order
    int min_pages;
  } cases[] = {
      {"a titled code block",
       {test::make_message(
           "assistant", "Here:\n\n[[KIVO_CODE_BLOCK_0]]\n\nDone.",
           {{"function App() {\n  return 1;\n}", "javascript", "Todo アプリ", "todo_app.jsx"}})},
       {"Here:", "Todoアプリtodo_app.jsx", "JavaScript", "functionApp(){", "Done."},
       1},
      {"an attached file with markup characters",
       {with_files("Review this", {{"a<b>.html", "<script>x</script>\n**kept**", "", 1536}})},
       {"Reviewthis", "添付ファイル:a<b>.html(1.5KB)", "<script>x</script>**kept**"},
       1},
      {"a long attached text over pages",
       {with_files("Summarise", {{"notes.txt", long_text, "text/plain", long_text.size()}}),
        test::make_message("assistant", "Summary follows.")},
       {"Summarise", "添付ファイル:notes.txt", "attachedline0<b>&amp;</b>**notbold**",
        "attachedline119", std::string(400, 'L'), "Summaryfollows."},
       2},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The stems are numbered from 1, so the third case's file is claude-blocks-3.pdf, which the
    // checks after the loop read again.
    const std::string stem = "claude-blocks-" + std::to_string(++n);
    const fs::path pdf = write_pdf(stem + ".pdf", c.messages, "Claude blocks");
    const PdfFacts f = inspect(pdf);
    render_pages_to_png(pdf, stem);
    EXPECT_GE(f.pages, c.min_pages) << c.name;
    expect_footers(f, c.name);
    const std::string all = squeeze(f.text);
    std::size_t at = 0;
    for (const auto& want : c.in_order) {
      const std::size_t found = all.find(want, at);
      ASSERT_NE(found, std::string::npos)
          << c.name << ": \"" << want << "\" missing or out of order\n"
          << f.text;
      // The search resumes after the whole match, so two entries can never match overlapping text.
      at = found + want.size();
    }
    // Every line of every attached file must be found somewhere in the document, not only the ones
    // listed in in_order.
    for (const auto& m : c.messages) {
      for (const auto& file : m.attached_files) {
        for (const auto& line : split(file.text, '\n'))
          EXPECT_NE(all.find(squeeze(line)), std::string::npos)
              << c.name << ": lost \"" << line << "\"";
      }
    }
  }
  // The long text starts on the first page and ends on a later one, labelled once.
  const PdfFacts f = inspect(kArtifacts / "claude-blocks-3.pdf");
  EXPECT_NE(squeeze(f.page_text[0]).find("attachedline0<b>"), std::string::npos);
  EXPECT_EQ(squeeze(f.page_text[0]).find("attachedline119"), std::string::npos);
  EXPECT_EQ(test::count_of(f.text, "添付ファイル"), 1u);
}

TEST_F(PdfDocuments, BadInputsGiveADocumentNotACrash) {
  // A 9000x9000 PNG is refused or scaled, never decoded at full size.
  QImage huge(9000, 9000, QImage::Format_RGB32);
  huge.fill(0x336699);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  huge.save(&buffer, "PNG");
  const std::string huge_uri =
      "data:image/png;base64," + render::base64_encode(std::string_view(
                                     bytes.constData(), static_cast<std::size_t>(bytes.size())));

  // Each image fails in a different way: a payload that is not base64, one cut short, bytes that
  // are not an image, a data URI without base64, the huge picture, and an address on port 9 of the
  // local machine.
  std::vector<ImageBlock> images = {
      {"broken", "", "data:image/png;base64,@@@not-base64@@@", "", "", "", false, false},
      {"truncated", "", "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAA", "", "", "", false, false},
      {"not an image", "", "data:image/png;base64," + render::base64_encode("hello"), "", "", "",
       false, false},
      {"no base64", "", "data:image/png,rawbytes", "", "", "", false, false},
      {"huge", "", huge_uri, "", "", "", false, false},
      {"unreachable", "https://127.0.0.1:9/none.png", "", "", "", "", false, false}};
  std::string text;
  for (std::size_t i = 0; i < images.size(); ++i)
    text += "[[KIVO_IMAGE_" + std::to_string(i) + "]]\n\n";
  const std::vector<ChatMessage> messages = {
      test::make_message("assistant",
                         text + "[[KIVO_PRODUCTS:!!!]]\n[[KIVO_CHART:e30=]]\n[[KIVO_CODE_BLOCK_7]]",
                         {}, images),
      test::make_message("user", "[[KIVO_IMAGE_0]] text [[KIVO_IMAGE_9]]", {}, {images[0]}),
      test::make_message("participant", "", {}, images), test::make_message("strange-role", ""),
      test::make_message("system", "\n\n\n")};

  struct Settings {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
  } cases[] = {
      {"defaults", {}},
      {"missing font file", {{"PDF_TTF_PATH", "/nonexistent/font.ttf"}}},
      {"not a font", {{"PDF_TTF_PATH", "/etc/hostname"}}},
      {"latin-only font", {{"PDF_TTF_PATH", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}}},
      {"zero",
       {{"PDF_MARGIN_MM", "0"},
        {"PDF_BODY_FONT_SIZE", "0"},
        {"PDF_TITLE_FONT_SIZE", "0"},
        {"PDF_HEADER_FONT_SIZE", "0"},
        {"PDF_LINE_SPACING_MM", "0"}}},
      {"absurd",
       {{"PDF_MARGIN_MM", "500"},
        {"PDF_BODY_FONT_SIZE", "400"},
        {"PDF_TITLE_FONT_SIZE", "-3"},
        {"PDF_HEADER_FONT_SIZE", "1e300"},
        {"PDF_LINE_SPACING_MM", "nan"}}},
      {"text values",
       {{"PDF_MARGIN_MM", "wide"}, {"PDF_BODY_FONT_SIZE", "big"}, {"PDF_LANDSCAPE", "maybe"}}},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    const std::string name = "bad-" + replace_all(c.name, " ", "-") + ".pdf";
    fs::path pdf;
    // Any exception from rendering fails the test for this case and stops it.
    ASSERT_NO_THROW(pdf = write_pdf(name, messages, "Bad inputs 壊れた入力")) << c.name;
    const PdfFacts f = inspect(pdf);
    EXPECT_GE(f.pages, 1) << c.name;
    expect_fonts_embedded_as_subsets(f, c.name);
    const std::string all = squeeze(f.text);
    EXPECT_NE(all.find("壊れた入力"), std::string::npos) << c.name << ": Japanese title lost";
    // "[broken]" must appear under every setting, because the user message refers to that image.
    EXPECT_NE(all.find("[broken]"), std::string::npos) << c.name;  // the user's image
    // Only the case with an empty env list, "defaults", is checked for the named failed tiles.
    if (c.env.empty()) {
      // Failed gallery tiles name their image.
      for (const char* alt : {"[truncated]", "[notanimage]", "[huge]", "[unreachable]"})
        EXPECT_NE(all.find(alt), std::string::npos) << alt;
    }
    if (std::string(c.name) == "defaults") render_pages_to_png(pdf, "bad-defaults");
    if (std::string(c.name) == "latin-only font") render_pages_to_png(pdf, "bad-latin-font");
  }
}

// The directory does not exist, so writing fails, and the filesystem_error must reach the caller.
TEST_F(PdfDocuments, WriteFailureReachesTheCaller) {
  const std::vector<ChatMessage> messages = {test::make_message("user", "hello")};
  EXPECT_THROW(render::edition::render_pdf("t", "", "", messages, "/nonexistent-dir/x/out.pdf"),
               std::filesystem::filesystem_error);
}

// Both threads render the same messages at once into strings in memory. The atomic counter lets
// both threads record an exception without a data race.
TEST_F(PdfDocuments, TwoThreadsRenderAtOnce) {
  const auto messages = test::rich_conversation();
  std::string a, b;
  std::atomic<int> failures{0};
  auto job = [&](std::string& out) {
    try {
      out = render::render_pdf(
          render::edition::document_input("並行 Parallel", "", "", messages, std::nullopt, false),
          render::edition::pdf_options());
    } catch (...) {
      ++failures;
    }
  };
  std::thread t1(job, std::ref(a));
  std::thread t2(job, std::ref(b));
  t1.join();
  t2.join();
  ASSERT_EQ(failures.load(), 0);
  test::TempDir dir;
  // The two outputs are written to a temporary directory because poppler's tools read files. Equal
  // text and page counts show the two renders did not disturb each other.
  std::ofstream(dir / "a.pdf", std::ios::binary) << a;
  std::ofstream(dir / "b.pdf", std::ios::binary) << b;
  const PdfFacts fa = inspect(dir / "a.pdf");
  const PdfFacts fb = inspect(dir / "b.pdf");
  EXPECT_EQ(fa.text, fb.text);
  EXPECT_EQ(fa.pages, fb.pages);
  expect_message_text(fa, messages, "thread");
}

}  // namespace
}  // namespace kivo

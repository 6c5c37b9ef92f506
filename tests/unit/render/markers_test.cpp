// Content markers and their text forms, and the text helpers they rest on.

#include "render/markers.h"

#include <gtest/gtest.h>

#include "render/text_support.h"
#include "render_test_util.h"

namespace kivo::render {
namespace {

using test::b64;

// Tests for expand_markers, which replaces [[KIVO_...]] markers in text with code, math, image,
// caption, product and chart content in the forms a MarkerExpansion selects. Also covered are
// fenced_code, product_search_url, json_value_text, chart_value_text and the text_support
// escaping, base64 and linkify helpers. Each test runs a table of cases through one call and
// compares the result with an exact expected string. Marker indexes select from the code, image or
// math vectors passed with the text: an index past the end removes the marker, while an empty
// vector leaves it as typed. img and with_file fill ImageBlock fields one by one, so cases can
// vary alt, title, data_uri, src, inline_image and local_href independently.
ImageBlock img(std::string alt, std::string title, std::string data_uri, std::string src,
               bool inline_image = false) {
  ImageBlock b;
  b.alt = std::move(alt);
  b.title = std::move(title);
  b.data_uri = std::move(data_uri);
  b.src = std::move(src);
  b.inline_image = inline_image;
  return b;
}

// Body inserts the code as is. Fenced adds blank lines around a fence, with the language as its
// info string. Indexes past the end are removed, including index 2 with two entries and a 20-digit
// index too large for any integer.
TEST(Markers, CodeMarkersExpandByFormAndIndex) {
  const std::vector<CodeBlock> codes = {{"print(1)", "python"}, {"ls -l", ""}};
  struct Case {
    const char* text;
    CodeForm form;
    std::vector<CodeBlock> codes;
    const char* expected;
  } cases[] = {
      {"a [[KIVO_CODE_BLOCK_0]] b", CodeForm::Body, codes, "a print(1) b"},
      {"[[KIVO_CODE_BLOCK_1]]", CodeForm::Fenced, codes, "\n\n```\nls -l\n```\n\n"},
      {"x[[KIVO_CODE_BLOCK_0]]", CodeForm::Fenced, codes, "x\n\n```python\nprint(1)\n```\n\n"},
      {"gone:[[KIVO_CODE_BLOCK_2]].", CodeForm::Body, codes, "gone:."},
      {"huge [[KIVO_CODE_BLOCK_99999999999999999999]]", CodeForm::Body, codes, "huge "},
      // Without code entries the marker stays as typed.
      {"[[KIVO_CODE_BLOCK_0]]", CodeForm::Body, {}, "[[KIVO_CODE_BLOCK_0]]"},
      // Not a marker: no digits, or not closed.
      {"[[KIVO_CODE_BLOCK_]] [[KIVO_CODE_BLOCK_0]", CodeForm::Body, codes,
       "[[KIVO_CODE_BLOCK_]] [[KIVO_CODE_BLOCK_0]"},
  };
  for (const auto& c : cases) {
    MarkerExpansion how;
    how.code = c.form;
    EXPECT_EQ(expand_markers(c.text, c.codes, {}, how), c.expected) << c.text;
  }
}

// The fence is one backtick longer than the longest backtick run in the body, and at least three:
// a run of three gives four, a run of five gives six. Backticks are stripped from the language.
TEST(Markers, FenceOutgrowsEveryBacktickRunOfTheBody) {
  struct Case {
    CodeBlock code;
    const char* expected;
  } cases[] = {
      {{"x = `a`", "python"}, "\n\n```python\nx = `a`\n```\n\n"},
      {{"```js\nlet a;\n```", "markdown"}, "\n\n````markdown\n```js\nlet a;\n```\n````\n\n"},
      {{"a ````` b ``", ""}, "\n\n``````\na ````` b ``\n``````\n\n"},
      // A backtick cannot stand in a backtick fence's info string.
      {{"x", "c`pp"}, "\n\n```cpp\nx\n```\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(fenced_code(c.code), c.expected) << c.code.body;
}

// Source keeps the original delimiters. Dollars uses $ inline and puts $$ on separate lines for
// display math. Boxed wraps inline source in the private-use characters U+E020 and U+E021 and puts
// display math in a latex fence. Keep leaves the marker untouched.
TEST(Markers, MathMarkersExpandByForm) {
  const std::vector<MathSpan> spans = {{"a_1 + b^2", "\\(a_1 + b^2\\)", false},
                                       {"\\int_0^1 x\\,dx", "\\[\\int_0^1 x\\,dx\\]", true},
                                       {"`q`", "\\(`q`\\)", false}};
  struct Case {
    const char* text;
    MathForm form;
    const char* expected;
  } cases[] = {
      {"so [[KIVO_MATH_0]].", MathForm::Source, "so \\(a_1 + b^2\\)."},
      {"so [[KIVO_MATH_0]].", MathForm::Dollars, "so $a_1 + b^2$."},
      {"[[KIVO_MATH_1]]", MathForm::Dollars, "\n$$\n\\int_0^1 x\\,dx\n$$\n"},
      {"so [[KIVO_MATH_0]].", MathForm::Boxed, "so \uE020\\(a_1 + b^2\\)\uE021."},
      {"[[KIVO_MATH_1]]", MathForm::Boxed, "\n\n```latex\n\\[\\int_0^1 x\\,dx\\]\n```\n\n"},
      {"[[KIVO_MATH_2]]", MathForm::Boxed, "\uE020\\(`q`\\)\uE021"},
      {"[[KIVO_MATH_0]]", MathForm::Keep, "[[KIVO_MATH_0]]"},
      {"out of range [[KIVO_MATH_7]]!", MathForm::Source, "out of range !"},
  };
  for (const auto& c : cases) {
    MarkerExpansion how;
    how.math = c.form;
    // The math spans are an extra trailing argument; the call below leaves it out.
    EXPECT_EQ(expand_markers(c.text, {}, {}, how, spans), c.expected) << c.text;
  }
  // With no spans the markers stay as typed.
  MarkerExpansion how;
  how.math = MathForm::Dollars;
  EXPECT_EQ(expand_markers("[[KIVO_MATH_0]]", {}, {}, how), "[[KIVO_MATH_0]]");
}

// A set local_href makes Link form emit an image reference to the saved copy instead of a text
// link.
ImageBlock with_file(ImageBlock b, std::string href) {
  b.local_href = std::move(href);
  return b;
}

// Embed prefers data_uri over src and trims src. Block images get blank lines around them; inline
// ones stay within the line. Link without a web src falls back to the [画像: …] mark, and the mark
// text is the title, else the alt, else just 画像.
TEST(Markers, ImageMarkersExpandPerMode) {
  const ImageBlock web = img("A cat", "cat.png", "", " https://x.test/cat.png ");
  const ImageBlock data_only = img("", "スクリーンショット", "data:image/png;base64,AAAA", "");
  const ImageBlock inline_thumb = img("Thumb", "", "", "https://x.test/t.png", true);
  const ImageBlock nothing = img("", "", "", "");
  const ImageBlock messy =
      img(" [x] \nline ", "t", "data:image/png;base64,QQ==", "https://x.test/s.png");
  struct Case {
    ImageBlock block;
    ImageForm form;
    const char* expected;
  } cases[] = {
      {web, ImageForm::Embed, "\n\n![A cat](https://x.test/cat.png)\n\n"},
      {web, ImageForm::Link, "[A cat](https://x.test/cat.png)"},
      {web, ImageForm::Mark, "[画像: cat.png]"},
      {data_only, ImageForm::Embed, "\n\n![スクリーンショット](data:image/png;base64,AAAA)\n\n"},
      {data_only, ImageForm::Link, "[画像: スクリーンショット]"},
      {inline_thumb, ImageForm::Embed, "![Thumb](https://x.test/t.png)"},
      {inline_thumb, ImageForm::Link, "[画像: Thumb]"},
      {nothing, ImageForm::Embed, "[画像]"},
      {nothing, ImageForm::Mark, "[画像]"},
      {img("", "", "", "https://x.test/a.png"), ImageForm::Link, "[画像](https://x.test/a.png)"},
      // "]" dropped and line breaks turned into spaces in alt text; data URI preferred.
      {messy, ImageForm::Embed, "\n\n![[x  line](data:image/png;base64,QQ==)\n\n"},
      // A copy saved beside the document is shown as an image, block or inline, with brackets
      // and backslashes in the text escaped so the syntax holds.
      {with_file(data_only, "d_files/a%20b.png"), ImageForm::Link, "\n\n![スクリーンショット](d_files/a%20b.png)\n\n"},
      {with_file(inline_thumb, "d_files/t.png"), ImageForm::Link, "![Thumb](d_files/t.png)"},
      {with_file(messy, "d_files/s.png"), ImageForm::Link, "\n\n![\\[x  line](d_files/s.png)\n\n"},
      {with_file(img("", "a\\b", "", ""), "d_files/x.png"), ImageForm::Link, "\n\n![a\\\\b](d_files/x.png)\n\n"},
      {with_file(nothing, "d_files/n.png"), ImageForm::Link, "\n\n![画像](d_files/n.png)\n\n"},
  };
  for (const auto& c : cases) {
    MarkerExpansion how;
    how.image = c.form;
    EXPECT_EQ(expand_markers("[[KIVO_IMAGE_0]]", {}, {c.block}, how), c.expected)
        << c.block.alt << " / " << static_cast<int>(c.form);
  }
  MarkerExpansion embed;
  embed.image = ImageForm::Embed;
  // With no images the marker is kept; with one image, index 5 is past the end and removed.
  EXPECT_EQ(expand_markers("[[KIVO_IMAGE_0]] stays", {}, {}, embed), "[[KIVO_IMAGE_0]] stays");
  EXPECT_EQ(expand_markers("[[KIVO_IMAGE_5]] gone", {}, {web}, embed), " gone");
}

// Non-hero products show t, p, the trimmed c and ★r. A hero shows m and n (in parentheses) instead
// of c. Entries without t, and entries that are not objects, are skipped. Chart columns are named
// by a series label or by 値 and the series number, a missing value is an empty cell, and empty
// cats or a non-object series drop the marker.
TEST(Markers, CaptionProductAndChartTextForms) {
  const std::string products =
      b64(R"([{"t":"Kettle","p":"¥4,000","c":"  quiet ","m":"Shop","r":"4.5","n":"12"},)"
          R"({"k":"hero","t":"Mill","p":"¥9,000","c":"hidden","m":"Store","r":4.0,"n":88},)"
          R"({"k":"block","t":"Filter","r":"3"}, "not an object", {"k":"hero"}])");
  const std::string chart = b64(
      R"({"title":"Costs","cats":["Hotel","Food"],"series":[{"values":[2.0,1.5]},{"label":"B","values":[3,"n/a"]}]})");
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"[[KIVO_IMGCAP: 出典: Wiki ]]", "*出典: Wiki*"},
      {"a[[KIVO_IMGCAP:  ]]b", "ab"},
      {"[[KIVO_PRODUCTS:" + products + "]]",
       "Kettle / ¥4,000 / quiet / ★4.5\nMill / ¥9,000 / Store / ★4.0 (88)\nFilter / ★3"},
      {"[[KIVO_CHART:" + chart + "]]",
       "Costs\n\n| 項目 | 値1 | B |\n|---|---|---|\n| Hotel | 2 | 3 |\n| Food | 1.5 | n/a |"},
      {"[[KIVO_CHART:" + b64(R"({"cats":["x"],"series":[{"values":[1]},{"values":[]}]})") + "]]",
       "| 項目 | 値1 | 値2 |\n|---|---|---|\n| x | 1 |  |"},
      // Payloads that cannot be decoded, or decode to the wrong shape, disappear.
      {"a[[KIVO_PRODUCTS:!!notbase64!!]]b", "ab"},
      {"a[[KIVO_PRODUCTS:" + b64(R"({"not":"a list"})") + "]]b", "ab"},
      {"a[[KIVO_PRODUCTS:" + b64("\xff\xfe[]") + "]]b", "ab"},
      {"a[[KIVO_CHART:" + b64(R"({"cats":[],"series":[{"values":[1]}]})") + "]]b", "ab"},
      {"a[[KIVO_CHART:" + b64(R"({"cats":["x"],"series":["no object"]})") + "]]b", "ab"},
      {"a[[KIVO_CHART:" + b64("[1,2]") + "]]b", "ab"},
  };
  MarkerExpansion how;
  how.caption_text = true;
  how.products_text = true;
  how.chart_table = true;
  for (const auto& c : cases) EXPECT_EQ(expand_markers(c.text, {}, {}, how), c.expected) << c.text;
}

// Output of one expansion is never scanned again. The code body's marker text stays literal, while
// the real image marker after it becomes [画像: t].
TEST(Markers, ExpandedTextIsNotScannedAgain) {
  // A code body that happens to contain marker text is shown as it is.
  MarkerExpansion how;
  how.code = CodeForm::Body;
  how.image = ImageForm::Mark;
  how.caption_text = true;
  const std::vector<CodeBlock> codes = {{"s = \"[[KIVO_IMAGE_0]] [[KIVO_IMGCAP:x]]\"", "python"}};
  EXPECT_EQ(
      expand_markers("[[KIVO_CODE_BLOCK_0]] [[KIVO_IMAGE_0]]", codes, {img("", "t", "", "")}, how),
      "s = \"[[KIVO_IMAGE_0]] [[KIVO_IMGCAP:x]]\" [画像: t]");
}

// The trimmed q is preferred over t as the query. Spaces become %20, / is kept, and & becomes %26.
// With neither field the URL is empty. chart_value_text drops a trailing .0 and writes 1e20 out in
// full, where json_value_text keeps 2.0 and 1e+20.
TEST(Markers, ProductSearchLinkAndValueText) {
  EXPECT_EQ(product_search_url(Json::parse(R"({"t":"Hario V60 ドリッパー","q":" V60 / 02 "})")),
            "https://www.google.com/search?tbm=shop&q=V60%20/%2002");
  EXPECT_EQ(product_search_url(Json::parse(R"({"t":"a&b"})")),
            "https://www.google.com/search?tbm=shop&q=a%26b");
  EXPECT_EQ(product_search_url(Json::parse(R"({"p":"1"})")), "");
  struct Case {
    const char* json;
    const char* value;
    const char* chart;
  } cases[] = {
      {"\"text\"", "text", "text"},
      {"3", "3", "3"},
      {"2.0", "2.0", "2"},
      {"80.1", "80.1", "80.1"},
      {"-0.5", "-0.5", "-0.5"},
      {"null", "", ""},
      {"1e20", "1e+20", "100000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_value_text(Json::parse(c.json)), c.value) << c.json;
    EXPECT_EQ(chart_value_text(Json::parse(c.json)), c.chart) << c.json;
  }
}

// escape_html leaves double quotes alone, while escape_attr encodes them. unescape_html decodes
// one level only, so &amp;lt; becomes &lt;. base64_decode skips newlines and accepts missing
// padding. It fails on an invalid character, a single leftover character, or data after padding.
TEST(TextSupport, EscapingAndBase64) {
  EXPECT_EQ(escape_html("a<b>&\"c\""), "a&lt;b&gt;&amp;\"c\"");
  EXPECT_EQ(escape_attr("a<b>&\"c\""), "a&lt;b&gt;&amp;&quot;c&quot;");
  EXPECT_EQ(unescape_html("&amp;lt; &lt;&gt;&quot;&#39;"), "&lt; <>\"'");
  for (const std::string s : {"", "f", "fo", "foo", "foob", "日本語\x01\xff"}) {
    EXPECT_EQ(base64_decode(base64_encode(s)), s) << s;
  }
  EXPECT_EQ(base64_decode("Zm9v\nYmFy"), "foobar");
  EXPECT_EQ(base64_decode("Zm9vYg"), "foob");  // padding left off
  EXPECT_FALSE(base64_decode("Zm9v!"));
  EXPECT_FALSE(base64_decode("Zm9vY"));
  EXPECT_FALSE(base64_decode("Zg==Zg=="));
}

// Bare http(s) addresses become links, but not inside code, pre or an existing link. A trailing )
// or , is left outside the link, and &amp; is kept in the href. An address ends at a full-width
// space or at an entity such as &gt; or &quot;. A scheme with nothing after it, or an unknown
// scheme, stays as text.
TEST(TextSupport, LinkifyLinksBareAddressesOutsideCodeAndLinks) {
  struct Case {
    const char* html;
    const char* expected;
  } cases[] = {
      {"<p>see https://a.test/x).</p>",
       "<p>see <a href=\"https://a.test/x\">https://a.test/x</a>).</p>"},
      {"<p>http://a.test/?q=1&amp;r=2, ok</p>",
       "<p><a href=\"http://a.test/?q=1&amp;r=2\">http://a.test/?q=1&amp;r=2</a>, ok</p>"},
      {"<p><code>https://a.test</code> <a href=\"https://b.test\">https://b.test</a></p>",
       "<p><code>https://a.test</code> <a href=\"https://b.test\">https://b.test</a></p>"},
      {"<pre><code>https://a.test</code></pre>https://c.test",
       "<pre><code>https://a.test</code></pre><a href=\"https://c.test\">https://c.test</a>"},
      {"<p>東京 https://a.test/東京　です</p>",
       "<p>東京 <a href=\"https://a.test/東京\">https://a.test/東京</a>　です</p>"},
      {"<p>&lt;https://a.test&gt; &quot;https://b.test&quot;</p>",
       "<p>&lt;<a href=\"https://a.test\">https://a.test</a>&gt; &quot;<a "
       "href=\"https://b.test\">https://b.test</a>&quot;</p>"},
      {"<p>https:// alone, httpx://no</p>", "<p>https:// alone, httpx://no</p>"},
      {"<p>no address</p>", "<p>no address</p>"},
      // An unmatched closing tag changes nothing; a self-closing one is never pushed.
      {"</a><code/>https://a.test", "</a><code/><a href=\"https://a.test\">https://a.test</a>"},
  };
  for (const auto& c : cases) EXPECT_EQ(linkify_html(c.html), c.expected) << c.html;
}

}  // namespace
}  // namespace kivo::render

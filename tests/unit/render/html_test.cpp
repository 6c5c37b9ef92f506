// The HTML renderer: Markdown conversion with the program's own steps, user content, sections,
// product cards, charts, image grids and code blocks.

#include <gtest/gtest.h>

#include <thread>

#include "core/text_util.h"
#include "render/edition_renderers.h"
#include "render/html_parts.h"
#include "render/html_styles.h"
#include "render/markdown_html.h"
#include "render/renderers.h"
#include "render_test_util.h"
#include "sample_conversation.h"
#include "support/test_env.h"

namespace kivo::render {
namespace {

using test::count_of;
using test::make_message;

// Substring test used by most assertions below.
bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Each case gives the text, the code entries for [[KIVO_CODE_BLOCK_n]] markers, and the exact HTML
// expected.
TEST(TextToHtml, ConversionCases) {
  // Entry 0 is Python code holding '<'; entry 1 has no language, so its block gets no class.
  const std::vector<CodeBlock> codes = {{"x = 1\nif x < 2: pass", "python"}, {"ls", ""}};
  struct Case {
    const char* name;
    std::string text;
    std::vector<CodeBlock> codes;
    std::string expected;
  } cases[] = {
      {"hard line breaks", "a\nb", {}, "<p>a<br />\nb</p>\n"},
      {"typed HTML and entities stay text",
       "<b>x</b> &amp; <!-- c --> a<b",
       {},
       "<p>&lt;b&gt;x&lt;/b&gt; &amp;amp; &lt;!-- c --&gt; a&lt;b</p>\n"},
      {"ampersand in a link target",
       "[x](https://a.test/?a=1&b=2)",
       {},
       "<p><a href=\"https://a.test/?a=1&amp;b=2\">x</a></p>\n"},
      {"indented heading repaired",
       "    ## Heading &\n\ntext",
       {},
       "<h2>Heading &amp;</h2>\n<p>text</p>\n"},
      {"indented code of two lines stays code",
       "    ## a\n    b",
       {},
       "<pre><code>## a\nb\n</code></pre>\n"},
      {"fenced code with language",
       "```js\nlet a = 1 < 2;\n```",
       {},
       "<pre><code class=\"language-js\">let a = 1 &lt; 2;\n</code></pre>\n"},
      {"marker on its own paragraph", "Intro\n\n[[KIVO_CODE_BLOCK_0]]\n\nAfter", codes,
       "<p>Intro</p>\n<pre><code class=\"language-python\">x = 1\nif x &lt; 2: "
       "pass</code></pre>\n<p>After</p>\n"},
      {"marker inside a numbered list keeps the list", "1. one\n   [[KIVO_CODE_BLOCK_1]]\n2. two",
       codes, "<ol>\n<li>one\n<pre><code>ls</code></pre>\n</li>\n<li>two</li>\n</ol>\n"},
      {"marker between words of one paragraph", "see [[KIVO_CODE_BLOCK_1]] here", codes,
       "<p>see</p>\n<pre><code>ls</code></pre>\n<p>here</p>\n"},
      {"indented marker taken for code", "para\n\n    [[KIVO_CODE_BLOCK_1]]", codes,
       "<p>para</p>\n<pre><code>ls</code></pre>\n"},
      {"marker in a table cell", "| a | b |\n|---|---|\n| [[KIVO_CODE_BLOCK_1]] | x |", codes,
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td><pre><code>ls</code></pre></td>\n<td>x</td>\n</tr>\n</tbody>\n</table>\n"},
      {"invalid index stays as typed", "[[KIVO_CODE_BLOCK_7]]", codes,
       "<p>[[KIVO_CODE_BLOCK_7]]</p>\n"},
      {"marker inside inline code is shown as typed", "`[[KIVO_CODE_BLOCK_1]]`", codes,
       "<p><code>[[KIVO_CODE_BLOCK_1]]</code></p>\n"},
      {"without code entries a marker stays",
       "[[KIVO_CODE_BLOCK_0]]",
       {},
       "<p>[[KIVO_CODE_BLOCK_0]]</p>\n"},
      {"quote ending in a lone >", "> a\n>", {}, "<blockquote>\n<p>a</p>\n</blockquote>\n"},
      {"bare address linked, not inside code",
       "go to https://a.test/x). `https://b.test`",
       {},
       "<p>go to <a href=\"https://a.test/x\">https://a.test/x</a>). "
       "<code>https://b.test</code></p>\n"},
      {"list types do not merge",
       "- a\n1. b",
       {},
       "<ul>\n<li>a</li>\n</ul>\n<ol>\n<li>b</li>\n</ol>\n"},
      {"aligned table columns",
       "| a | b |\n|:-:|--:|\n| 1 | 2 |",
       {},
       "<table>\n<thead>\n<tr>\n<th style=\"text-align: center\">a</th>\n<th style=\"text-align: "
       "right\">b</th>\n"
       "</tr>\n</thead>\n<tbody>\n<tr>\n<td style=\"text-align: center\">1</td>\n<td "
       "style=\"text-align: right\">2</td>\n"
       "</tr>\n</tbody>\n</table>\n"},
      {"empty text", "", {}, "<p></p>"},
  };
  // Fenced code keeps a newline before </code>, code inserted from a marker does not, and empty
  // text yields "<p></p>" with no newline. A marker is replaced wherever it stands as its own
  // token: in a list item, between words (which splits the paragraph), indented, or in a table
  // cell. It stays literal in inline code, when its index is out of range, or when there are no
  // entries.
  for (const auto& c : cases) EXPECT_EQ(text_to_html(c.text, c.codes), c.expected) << c.name;
}

// A link survives only for http, https, mailto or a '#' anchor. Any other target, however it is
// spelled, loses its <a> but keeps its text: mixed case, a leading space, a tab, a character
// reference, a reference-style definition or a relative path.
TEST(TextToHtml, OnlyWebMailAndAnchorLinksStayLinks) {
  struct Case {
    std::string text;
    bool link;
  };
  const std::vector<Case> cases = {
      {"[click](javascript:alert(3))", false},
      {"[click](JavaScript:alert(3))", false},
      {"[click]( javascript:alert(3))", false},
      {"[click](<java\tscript:alert(3)>)", false},
      {"[click](&#106;avascript:alert(3))", false},
      {"[click](vbscript:msgbox(1))", false},
      {"[click](file:///etc/passwd)", false},
      {"[click](data:text/html;base64,PHNjcmlwdD4=)", false},
      {"[click][r]\n\n[r]: javascript:alert(1)", false},
      {"[click](../../secrets.txt)", false},
      {"[click](https://a.test/x)", true},
      {"[click](http://a.test/x)", true},
      {"[click](mailto:a@b.test)", true},
      {"[click](\x18mailto:a@b.test)", false},  // found by fuzzing: a control before the scheme
      {"[click](#section-2)", true},
  };
  for (const auto& c : cases) {
    const std::string html = markdown_to_html(c.text, nullptr);
    EXPECT_EQ(contains(html, "<a "), c.link) << c.text << " -> " << html;
    EXPECT_TRUE(contains(html, "click")) << "the text stays: " << c.text << " -> " << html;
    // Lower-casing catches a javascript href in any capitalisation.
    EXPECT_FALSE(contains(to_lower_ascii(html), "href=\"javascript")) << html;
  }
  // Images: web, inline image data and relative files only.
  const std::string bad_image = markdown_to_html("![pic](javascript:alert(1)) ![svg](data:text/html,x)", nullptr);
  EXPECT_FALSE(contains(bad_image, "<img")) << bad_image;
  EXPECT_TRUE(contains(bad_image, "pic")) << bad_image;
  // A web image keeps its img element.
  EXPECT_TRUE(contains(markdown_to_html("![pic](https://a.test/p.png)", nullptr), "<img"));
  EXPECT_TRUE(contains(markdown_to_html("![pic](data:image/png;base64,iVBORw0KGgo=)", nullptr), "<img"));
}

// Line breaks directly before </p> or </li> are dropped, in any spelling or case and with trailing
// spaces; a break between words stays.
TEST(TextToHtml, BreaksBeforeBlockEndsAreRemovedAndFallbackConverts) {
  EXPECT_EQ(strip_breaks_before_block_ends("<p>a<br />\n<BR> </p><li>b<br></li><p>c<br>d</p>"),
            "<p>a</p><li>b</li><p>c<br>d</p>");
  // The fallback converter escapes text, keeps fenced code with its language class, turns single
  // newlines into <br>, and splits paragraphs on blank lines.
  EXPECT_EQ(fallback_markdown_to_html("intro & <b>\n\n```py\nx < 1\n```\nend\nline"),
            "<p>intro &amp; &lt;b&gt;</p>\n<pre><code class=\"language-py\">x &lt; "
            "1\n</code></pre>\n<p>end<br>line</p>");
  // Whitespace-only input gives one empty paragraph.
  EXPECT_EQ(fallback_markdown_to_html("  \n "), "<p></p>");
}

// User text is shown as typed: Markdown is not interpreted, and only paragraphs, markers and a
// trailing shared link are recognised.
TEST(UserContent, ShownLiterallyWithMarkersAndSharedLinks) {
  // One code entry whose language is "c", so its block gets language-c.
  const std::vector<CodeBlock> codes = {{"a < b", "c"}};
  // The first image has a web address and alt text and renders as an img; the second has only a
  // title and renders as a bracketed placeholder naming it.
  const std::vector<ImageBlock> images = {
      ImageBlock{"alt", "https://x.test/i.png", "", "", "", "", false, false, ""},
      ImageBlock{"", "", "", "Title", "", "", false, false, ""}};
  struct Case {
    const char* name;
    std::string text;
    std::vector<CodeBlock> codes;
    std::vector<ImageBlock> images;
    std::string expected;
  } cases[] = {
      {"Markdown stays literal",
       "**bold** & ## title\n\n\n  next",
       {},
       {},
       "<p>**bold** &amp; ## title</p>\n<p>next</p>"},
      {"words then an address",
       "Look at this https://a.test/p?q=1&r=2",
       {},
       {},
       "<p>Look at this</p><p class=\"shared-link-url\"><a href=\"https://a.test/p?q=1&amp;r=2\">"
       "https://a.test/p?q=1&amp;r=2</a></p>"},
      {"two lines ending in an address",
       "Look\nhttps://a.test",
       {},
       {},
       "<p>Look<br>https://a.test</p>"},
      {"only an address", " https://a.test ", {}, {}, "<p>https://a.test</p>"},
      {"markers become elements",
       "Code:\n[[KIVO_CODE_BLOCK_0]]\n[[KIVO_IMAGE_0]][[KIVO_IMAGE_1]] end", codes, images,
       "<p>Code:</p><pre><code class=\"language-c\">a &lt; b</code></pre><p class=\"kivo-image\">"
       "<img src=\"https://x.test/i.png\" alt=\"alt\"></p><p>[画像: Title]</p><p>end</p>"},
      {"invalid index vanishes when entries exist",
       "a [[KIVO_IMAGE_9]] [[KIVO_CODE_BLOCK_0]] b",
       {},
       images,
       "<p>a</p><p>b</p>"},
      {"markers stay without entries", "a [[KIVO_IMAGE_0]]", {}, {}, "<p>a [[KIVO_IMAGE_0]]</p>"},
      {"empty", "", {}, {}, "<p></p>"},
  };
  // Three or more newlines still make one paragraph break, and leading spaces of a paragraph are
  // trimmed. An address ending a line of words becomes its own linked paragraph, but not after a
  // line break or when it is the whole text. If either entry list is non-empty, markers without a
  // matching entry vanish; with both empty they stay literal.
  for (const auto& c : cases)
    EXPECT_EQ(user_content_html(c.text, c.codes, c.images), c.expected) << c.name;
}

TEST(HtmlParts, CaptionsGeneratedImagesAndShoppingTiles) {
  // A caption marker alone in a paragraph turns it into a caption paragraph that keeps the inner
  // spaces. An inline marker becomes a trimmed span. Empty markers are removed, along with a
  // paragraph they leave empty.
  EXPECT_EQ(expand_captions_html(
                "<p>[[KIVO_IMGCAP: 出典 ]]</p>\n<p>a [[KIVO_IMGCAP: b ]] [[KIVO_IMGCAP:  ]]</p>"
                "<p> [[KIVO_IMGCAP:  ]] </p>"),
            "<p class=\"img-source\"> 出典 </p>\n<p>a <span class=\"img-source\">b</span> </p>");

  // The second boolean set to true marks this block as generated, as the class it receives below
  // shows.
  ImageBlock gen{"", "https://x.test/g.png?a=1&b=2", "", "", "", "", false, true, ""};
  ImageBlock plain{"", "https://x.test/p.png", "", "", "", "", false, false, ""};
  // The generated image is matched by its address after the &amp; in the HTML is unescaped, and
  // only that image receives the class.
  EXPECT_EQ(
      tag_generated_images(
          "<p><img src=\"https://x.test/p.png\" /><img src=\"https://x.test/g.png?a=1&amp;b=2\" "
          "alt=\"\" /></p>",
          {plain, gen}),
      "<p><img src=\"https://x.test/p.png\" /><img class=\"kivo-gen-image\" "
      "src=\"https://x.test/g.png?a=1&amp;b=2\" alt=\"\" /></p>");
  // An img that already has the class is left alone, so tagging twice adds nothing.
  EXPECT_EQ(tag_generated_images(
                "<img class=\"kivo-gen-image\" src=\"https://x.test/g.png?a=1&b=2\">", {gen}),
            "<img class=\"kivo-gen-image\" src=\"https://x.test/g.png?a=1&b=2\">");

  // Only images from the shopping-thumbnail host in the first src are wrapped in a tile span;
  // other images are untouched.
  EXPECT_EQ(wrap_shopping_thumbnails(
                "<img src=\"https://encrypted-tbn1.gstatic.com/shopping?q=1\" alt=\"a\" /> "
                "<img src=\"https://x.test/a.png\" />"),
            "<span class=\"shop-tile\"><img "
            "src=\"https://encrypted-tbn1.gstatic.com/shopping?q=1\" alt=\"a\" /></span> "
            "<img src=\"https://x.test/a.png\" />");
}

// Runs of two or more paragraphs that each hold only an image become one grid of tiles, in their
// original order.
TEST(HtmlParts, ImageRunsBecomeGridsUnlessGeneratedOrCharts) {
  const std::string a = "<p><img src=\"a.png\" alt=\"\" /></p>";
  // Upper-case P, attributes and spaces around the image still count as a lone-image paragraph.
  const std::string b = "<P class=\"kivo-image\"> <img src=\"b.png\"> </P>";
  const std::string gen = "<p><img class=\"kivo-gen-image\" src=\"g.png\" /></p>";
  // Its src matches the chart list passed below once &amp; is unescaped, so it is treated as a
  // chart image.
  const std::string chart = "<p><img src=\"data:c&amp;d\" /></p>";
  const std::string grid_ab =
      "<div class=\"kivo-img-grid\"><span class=\"kivo-img-tile\"><img src=\"a.png\" alt=\"\" />"
      "</span><span class=\"kivo-img-tile\"><img src=\"b.png\"></span></div>";
  struct Case {
    const char* name;
    std::string html;
    std::string expected;
  } cases[] = {
      {"two lone images", a + "\n" + b, grid_ab},
      {"text between breaks the run", a + "<p>x</p>" + b, a + "<p>x</p>" + b},
      {"a single image", "<p>t</p>" + a, "<p>t</p>" + a},
      {"image with text is not lone", a + "<p><img src=\"c.png\"> caption</p>",
       a + "<p><img src=\"c.png\"> caption</p>"},
      {"generated image keeps the run", a + gen, a + gen},
      {"chart image keeps the run", a + chart, a + chart},
      {"two runs", a + b + "<p>x</p>" + b + a,
       grid_ab + "<p>x</p>" +
           "<div class=\"kivo-img-grid\"><span class=\"kivo-img-tile\"><img src=\"b.png\"></span>"
           "<span class=\"kivo-img-tile\"><img src=\"a.png\" alt=\"\" /></span></div>"},
  };
  // A generated or chart image is never grouped and also ends a run, so a single image before it
  // stays as it was.
  for (const auto& c : cases)
    EXPECT_EQ(group_image_runs(c.html, {"data:c&d"}), c.expected) << c.name;
}

// Product lists render by the first item's kind: a hero shows only that item, a block shows only
// its price, and anything else becomes a row of cards.
TEST(HtmlParts, ProductCards) {
  const Json hero =
      Json::parse(R"([{"k":"hero","t":"Mill <1>","p":"¥9","c":"no","m":"Shop","r":"4.5","n":"12",)"
                  R"("img":" https://x.test/m.png ","q":"mill & co"},{"t":"ignored"}])");
  // The hero's title is escaped and its image address trimmed. Its search query is percent-encoded
  // (space as %20, & as %26) in a link whose own & is escaped.
  EXPECT_EQ(
      product_cards_html(hero),
      "<a class=\"kivo-prod-hero kivo-prod-link\" "
      "href=\"https://www.google.com/search?tbm=shop&amp;q=mill%20%26%20co\" "
      "target=\"_blank\" rel=\"noopener\"><img src=\"https://x.test/m.png\" alt=\"Mill &lt;1&gt;\">"
      "<div class=\"kivo-prod-info\"><div class=\"kivo-prod-name\">Mill &lt;1&gt;</div><div "
      "class=\"kivo-prod-price\">"
      "¥9</div><div class=\"kivo-prod-shop\">Shop</div><div class=\"kivo-prod-rating\">★4.5 "
      "(12)</div></div></a>");
  EXPECT_EQ(product_cards_html(Json::parse(R"([{"k":"block","p":"1","c":"x","m":"y"}])")),
            "<div class=\"kivo-prod-block\"><div class=\"kivo-prod-info\"><div "
            "class=\"kivo-prod-price\">1</div></div></div>");
  // Non-object items are skipped; a card with a title links to a search for that title, and one
  // without a title is a plain card.
  EXPECT_EQ(
      product_cards_html(
          Json::parse(R"(["x",{"t":"A","c":"desc","m":"no","n":"5","r":3},{"p":"2"}])")),
      "<div class=\"kivo-prod-row\"><a class=\"kivo-prod-card kivo-prod-link\" "
      "href=\"https://www.google.com/search?tbm=shop&amp;q=A\" target=\"_blank\" rel=\"noopener\">"
      "<div class=\"kivo-prod-name\">A</div><div class=\"kivo-prod-desc\">desc</div>"
      "<div class=\"kivo-prod-rating\">★3</div></a><div class=\"kivo-prod-card\"><div "
      "class=\"kivo-prod-price\">2"
      "</div></div></div>");
  // An array with no objects gives no HTML.
  EXPECT_EQ(product_cards_html(Json::parse("[1, 2]")), "");
  // A marker alone in a paragraph replaces the paragraph; elsewhere only the marker.
  const std::string m = "[[KIVO_PRODUCTS:" + test::b64(R"([{"k":"block","p":"P"}])") + "]]";
  const std::string card =
      "<div class=\"kivo-prod-block\"><div class=\"kivo-prod-info\"><div class=\"kivo-prod-price\">"
      "P</div></div></div>";
  // Alone in a paragraph, with spaces and a newline allowed, the marker replaces the whole
  // paragraph; inside text it replaces only itself.
  EXPECT_EQ(expand_products_html("<p>a</p>\n<p> " + m + "\n</p><p>x " + m + "</p>"),
            "<p>a</p>\n" + card + "<p>x " + card + "</p>");
  // A payload that cannot be decoded removes the marker, and the paragraph it leaves empty goes
  // too.
  EXPECT_EQ(expand_products_html("<p>[[KIVO_PRODUCTS:%%%]]</p>"), "");
}

TEST(HtmlParts, BarCharts) {
  const Json chart = Json::parse(R"({"title":"T & U","description":"d","cats":["a","b"],)"
                                 R"("series":[{"label":"S1","values":[2.0,"x"]},{"values":[4]}]})");
  // Bar widths are percentages of the largest value across all series: the maximum is 4, so 2
  // gives 50.0% and 4 gives 100.0%. The non-numeric "x" and the value missing for category b both
  // count as 0. Colours follow series order, and the unlabelled second series is named 値 plus its
  // 1-based number.
  EXPECT_EQ(bar_chart_html(chart),
            "<div class=\"kivo-chart\"><div class=\"kivo-chart-title\">T &amp; U</div><div "
            "class=\"kivo-chart-desc\">d</div>"
            "<div class=\"kivo-chart-grid\">"
            "<span class=\"kivo-chart-label\">a</span><div class=\"kivo-chart-bars\">"
            "<div class=\"kivo-chart-barline\"><span class=\"kivo-chart-bar\" "
            "style=\"width:50.0%;background:#6ab0f3\"></span>"
            "<span class=\"kivo-chart-val\">2</span></div>"
            "<div class=\"kivo-chart-barline\"><span class=\"kivo-chart-bar\" "
            "style=\"width:100.0%;background:#f0a868\"></span>"
            "<span class=\"kivo-chart-val\">4</span></div></div>"
            "<span class=\"kivo-chart-label\">b</span><div class=\"kivo-chart-bars\">"
            "<div class=\"kivo-chart-barline\"><span class=\"kivo-chart-bar\" "
            "style=\"width:0.0%;background:#6ab0f3\"></span>"
            "<span class=\"kivo-chart-val\">0</span></div>"
            "<div class=\"kivo-chart-barline\"><span class=\"kivo-chart-bar\" "
            "style=\"width:0.0%;background:#f0a868\"></span>"
            "<span class=\"kivo-chart-val\">0</span></div></div></div>"
            "<div class=\"kivo-chart-legend\"><span><span class=\"kivo-chart-swatch\" "
            "style=\"background:#6ab0f3\"></span>S1"
            "</span><span><span class=\"kivo-chart-swatch\" "
            "style=\"background:#f0a868\"></span>値2</span></div></div>");
  // All values at or below zero: the scale is 1 and bars are clamped; one series has no legend.
  const std::string single =
      bar_chart_html(Json::parse(R"({"cats":["a"],"series":[{"values":[-3]}]})"));
  // With the maximum at or below zero the scale is 1, so -3 is clamped to width 0.0% while its
  // label still shows -3.
  EXPECT_TRUE(contains(single, "width:0.0%")) << single;
  EXPECT_TRUE(contains(single, ">-3</span>")) << single;
  // A single series writes no legend.
  EXPECT_FALSE(contains(single, "kivo-chart-legend"));
  // No series means no chart at all.
  EXPECT_EQ(bar_chart_html(Json::parse(R"({"cats":["a"],"series":[]})")), "");
}

TEST(HtmlParts, CodeBlocksAreColouredAndHeaded) {
  const std::string py =
      "<pre><code class=\"language-PY\">def f():\n    return &quot;x&quot; &lt; 1\n</code></pre>";
  const std::string out = decorate_code_blocks(py);
  // A language class, matched regardless of case, gives a header with the definition name and a
  // pre marked pyg holding the coloured spans.
  EXPECT_TRUE(
      contains(out,
               "<div class=\"codewrap\"><div class=\"codelang\">Python</div><pre class=\"pyg\">"
               "<code class=\"language-PY\"><span class=\"kw\">def</span>"))
      << out;
  // Entities in the code stay escaped in the coloured output.
  EXPECT_TRUE(contains(out, "&lt;")) << out;
  EXPECT_TRUE(contains(out, "</code></pre></div>")) << out;
  // The trailing newline before </code> is dropped.
  EXPECT_FALSE(contains(out, "\n</code>")) << "trailing line break kept: " << out;

  struct Case {
    const char* name;
    std::string html;
    std::string expected;
  } cases[] = {
      {"unknown language that cannot be guessed keeps the block, with a header",
       "<pre><code class=\"language-foo\">zzz</code></pre>",
       "<div class=\"codewrap\"><div class=\"codelang\">foo</div><pre><code "
       "class=\"language-foo\">zzz</code></pre></div>"},
      {"no language: neither coloured nor headed", "<pre><code>def f(): pass</code></pre>",
       "<pre><code>def f(): pass</code></pre>"},
      {"plain text is not coloured", "<pre><code class=\"language-text\">a</code></pre>",
       "<div class=\"codewrap\"><div class=\"codelang\">Text</div><pre><code "
       "class=\"language-text\">a</code></pre></div>"},
      {"a pre with attributes gets a header only",
       "<pre lang=\"x\"><code class=\"language-json\">{}</code></pre>",
       "<div class=\"codewrap\"><div class=\"codelang\">JSON</div><pre lang=\"x\"><code "
       "class=\"language-json\">{}</code>"
       "</pre></div>"},
  };
  // A block is headed when its class names a language, but coloured only when a definition exists
  // or can be guessed and the pre has no attributes. A block with no language class passes through
  // untouched, without even a guess.
  for (const auto& c : cases) EXPECT_EQ(decorate_code_blocks(c.html), c.expected) << c.name;

  // An empty language class asks for a guess.
  const std::string guessed = decorate_code_blocks(
      "<pre><code class=\"language-\">#include &lt;x&gt;\nint main() {}</code></pre>");
  // The guessed block is coloured but gets no header, since no language was named.
  EXPECT_TRUE(contains(guessed, "<pre class=\"pyg\">")) << guessed;
  EXPECT_FALSE(contains(guessed, "codewrap")) << guessed;
}

// Document tests run in an isolated profile with English text, the modern style, the timestamp and
// URL shown and tags hidden, all set through the profile's environment.
class HtmlDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_.env().set("LANGUAGE", "en");
    profile_.env().set("HTML_STYLE", "modern");
    profile_.env().set("BODY_INCLUDE_TIMESTAMP", "1");
    profile_.env().set("BODY_INCLUDE_URL", "1");
    profile_.env().set("BODY_INCLUDE_TAGS", "0");
  }
  // Common input whose title and URL need escaping ('<', '>' and '&'), so every document test also
  // exercises escaping in the header.
  static DocumentInput input(std::vector<ChatMessage> messages) {
    DocumentInput in;
    in.title = "A <title>";
    in.url = "https://chatgpt.com/c/1?a=1&b=2";
    in.ts = "2026-01-02 03:04:05";
    in.messages = std::move(messages);
    return in;
  }
  test::IsolatedProfile profile_;
};

// Role handling in the modern frame: user text is split into sections at a '---' line and kept
// literal, and the assistant's Markdown is converted with typed HTML escaped. System messages get
// neither bubble nor label, and unknown roles are shown as Message.
TEST_F(HtmlDocument, ModernDocumentFrameAndSections) {
  ChatMessage p1 = make_message("participant", "hello");
  p1.display_role = "Sato";
  ChatMessage p2 = make_message("participant", "again");
  p2.display_role = "Sato";
  // A message that opens with an image puts the image outside the bubble and the remaining text,
  // converted from Markdown, inside it.
  ChatMessage p3 =
      make_message("participant", "[[KIVO_IMAGE_0]]\n\nphoto **caption**", {},
                   {ImageBlock{"a", "", "data:image/png;base64,QQ==", "", "", "", false, false, ""}});
  p3.display_role = "Sato";
  // An attachment-only message from another participant gets its own class and shows its label
  // again.
  ChatMessage att =
      make_message("participant", "[[KIVO_IMAGE_0]]", {},
                   {ImageBlock{"m", "", "data:image/png;base64,Qg==", "", "", "", false, false, ""}});
  att.display_role = "Kim";
  att.attachment_only = true;
  const std::string html = edition::render_html(
      "A <title>", "https://chatgpt.com/c/1?a=1&b=2", "2026-01-02 03:04:05",
      {make_message("user", "one\n\n---\n\ntwo **x**"),
       make_message("assistant", "## Hi\n\n<b>typed</b>"), make_message("system", "sys"),
       make_message("tool", "t"), make_message("critic", "c"), p1, p2, p3, att});
  // The title is escaped in <title>, and lang follows the English setting.
  EXPECT_TRUE(html.starts_with(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>A &lt;title&gt;</title><style>"));
  // Timestamp and URL appear because the fixture enabled them; the URL's & is escaped both in href
  // and in the visible text.
  EXPECT_TRUE(contains(html,
                       "</style></head><body><div class=\"container\"><header "
                       "class=\"page-header\"><h1>A &lt;title&gt;"
                       "</h1><div class=\"meta\">Saved at: 2026-01-02 03:04:05<br>URL: <a "
                       "href=\"https://chatgpt.com/c/1?"
                       "a=1&amp;b=2\">https://chatgpt.com/c/1?a=1&amp;b=2</a></div></header><main "
                       "class=\"conversation\">"));
  // Every document ends by closing the last section and then the frame.
  EXPECT_TRUE(html.ends_with("</section></main></div></body></html>"));
  // Two user sections, because the '---' line split the single user message.
  EXPECT_EQ(count_of(html,
                     "<section class=\"msg user\"><div class=\"role user-label\">User</div><div "
                     "class=\"bubble\">"
                     "<div class=\"content prose\">"),
            2u);
  // Inside user text, Markdown emphasis stays literal.
  EXPECT_TRUE(contains(html, "<p>two **x**</p>"));
  EXPECT_TRUE(contains(html,
                       "<section class=\"msg assistant\"><div class=\"assistant-head\"><span "
                       "class=\"assistant-glyph\" "
                       "aria-hidden=\"true\"></span><span class=\"role\">ChatGPT</span></div><div "
                       "class=\"content prose\">"
                       "<h2>Hi</h2>\n<p>&lt;b&gt;typed&lt;/b&gt;</p>\n</div></section>"));
  EXPECT_TRUE(contains(
      html,
      "<section class=\"msg system\"><div class=\"content prose\"><p>sys</p>\n</div></section>"));
  EXPECT_TRUE(contains(
      html, "<section class=\"msg tool\"><div class=\"bubble\"><div class=\"role\">Tool</div>"));
  // The unknown role "critic" maps to the generic message class and label.
  EXPECT_TRUE(contains(
      html,
      "<section class=\"msg message\"><div class=\"bubble\"><div class=\"role\">Message</div>"));
  // Consecutive messages of one participant show the name once.
  EXPECT_EQ(count_of(html, "<div class=\"role participant-label\">Sato</div>"), 1u);
  // The second message from the same participant has a bubble but no label.
  EXPECT_TRUE(contains(html,
                       "<section class=\"msg participant\"><div class=\"bubble\"><div "
                       "class=\"content prose\"><p>again"));
  EXPECT_TRUE(contains(
      html,
      "<section class=\"msg participant\"><div class=\"content prose\"><p class=\"kivo-image\">"
      "<img src=\"data:image/png;base64,QQ==\" alt=\"a\"></p></div><div class=\"bubble\">"
      "<div class=\"content prose\"><p>photo "
      "<strong>caption</strong></p>\n</div></div></section>"));
  EXPECT_TRUE(contains(
      html,
      "<section class=\"msg participant attachment-only\"><div class=\"role participant-label\">Kim"
      "</div><div class=\"content prose\"><p><img src=\"data:image/png;base64,Qg==\" alt=\"m\" "
      "/></p>"));
}

// The simple style has no viewport meta, uses div instead of section, labels system messages, and
// leaves code uncoloured.
TEST_F(HtmlDocument, SimpleStyleHasNoColouringHeadersOrExtras) {
  profile_.env().set("HTML_STYLE", "simple");
  // The font name is stripped of quotes and surrounding spaces and written in single quotes, as
  // the expected start of the style shows.
  profile_.env().set("HTML_FONT_FAMILY", " \"Noto\" Sans' ");
  const std::string html =
      render_html(input({make_message("user", "u"), make_message("system", "s"),
                         make_message("assistant", "```python\nx = 1\n```")}));
  EXPECT_TRUE(html.starts_with(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>A "
      "&lt;title&gt;</title>"
      "<style>body{background:#f7f7f8;margin:0;font:16px/1.6 'Noto Sans',-apple-system,"));
  EXPECT_TRUE(contains(html,
                       "</style></head><body><div class=\"container\"><h1>A &lt;title&gt;</h1><div "
                       "class=\"meta\">"));
  EXPECT_TRUE(contains(html,
                       "<div class=\"msg user\"><div class=\"role\">User</div><div "
                       "class=\"content\"><p>u</p></div></div>"));
  EXPECT_TRUE(contains(html, "<div class=\"msg system\"><div class=\"role\">System</div>"));
  EXPECT_TRUE(contains(html, "<pre><code class=\"language-python\">x = 1\n</code></pre>"));
  // None of the modern-only markup, the product or chart classes, or the dark-scheme block may
  // appear.
  for (const char* absent :
       {"pyg", "codewrap", "kivo-prod", "kivo-chart", "prefers-color-scheme", "<section"}) {
    EXPECT_FALSE(contains(html, absent)) << absent;
  }
  EXPECT_TRUE(html.ends_with("</div></div></body></html>"));
}

// Runs one assistant message through captions, charts, generated images and grouping, and a second
// message through grouping alone.
TEST_F(HtmlDocument, AssistantContentPipeline) {
  ImageBlock gen{"Gen", "", "data:image/png;base64,R0VO", "", "", "", false, true, ""};
  // Its sixth field "chart" marks it as a chart's rendered image, which keeps it out of grids.
  ImageBlock chart_img{"Chart", "", "data:image/png;base64,Q0g=", "", "", "chart", false, false, ""};
  ImageBlock one{"One", "https://x.test/1.png", "", "", "", "", false, false, ""};
  ImageBlock two{"Two", "https://x.test/2.png", "", "", "", "", false, false, ""};
  const std::string chart =
      "[[KIVO_CHART:" + test::b64(R"({"cats":["a"],"series":[{"values":[1]}]})") + "]]";
  // In the first message the chart image sits between the generated image and image one, so no run
  // of two plain images forms there; the second message's two images form the only grid.
  const auto html = render_html(input({
      make_message("assistant",
                   "[[KIVO_IMAGE_0]]\n[[KIVO_IMGCAP:Credit]]\n\n" + chart +
                       "\n\n[[KIVO_IMAGE_1]]\n\n[[KIVO_IMAGE_2]]",
                   {}, {gen, chart_img, one}),
      make_message("assistant", "[[KIVO_IMAGE_0]]\n\n[[KIVO_IMAGE_1]]", {}, {one, two}),
  }));
  // The generated image gets its class from the block's flag and keeps its alt text.
  EXPECT_TRUE(contains(
      html, "<img class=\"kivo-gen-image\" src=\"data:image/png;base64,R0VO\" alt=\"Gen\" />"));
  // The embedded image is a paragraph of its own, so its caption is one too.
  EXPECT_TRUE(contains(html, "<p class=\"img-source\">Credit</p>"));
  EXPECT_TRUE(contains(html, "<div class=\"kivo-chart\">"));
  EXPECT_EQ(count_of(html, "<div class=\"kivo-img-grid\">"), 1u)
      << "the chart image keeps its run apart";
  // The grid closes right after the second image's tile.
  EXPECT_TRUE(contains(html,
                       "<span class=\"kivo-img-tile\"><img src=\"https://x.test/2.png\" "
                       "alt=\"Two\" /></span></div>"));
}

// The converter used to eat the backslashes: "\\( E[|x-y|] \\)" came out as "( E[|x-y|] )".
TEST_F(HtmlDocument, FormulasKeepTheirTexWholeAndReasoningIsCollapsed) {
  // The text mixes inline \( \), display \[ \] across lines, $$ $$ inside a list item, a price
  // with a single $, inline code, and a code block holding TeX-like text.
  ChatMessage answer = make_message(
      "assistant",
      "The expectation \\( E[|x-y|] \\) is *small*, costs $5:\n\n\\[\nE[|x-y|] = \\int_0^1 "
      "\\int_0^1 |x-y| \\, dx \\, dy\n\\]\n\n- item $$a_1 * b_2 <c>$$ and `\\(code\\)`\n\n"
      "[[KIVO_CODE_BLOCK_0]]",
      {{"s = r'\\(x\\)'", "python"}});
  // Reasoning with a formula and '<', shown only when KEEP_REASONING is set.
  answer.reasoning = "I weighed \\(a < b\\) first.";
  for (const char* style : {"modern", "simple"}) {
    profile_.env().set("HTML_STYLE", style);
    // Unset first, so no reasoning block is written in this pass.
    profile_.env().set("KEEP_REASONING", std::nullopt);
    std::string html = render_html(input({make_message("user", "why \\(x\\)?"), answer}));
    // Formulas become math-tex boxes whose TeX is kept verbatim; the single $ of the price starts
    // nothing.
    EXPECT_TRUE(contains(html, "The expectation <span class=\"math-tex\">\\( E[|x-y|] \\)</span> is "
                               "<em>small</em>, costs $5:"))
        << style << html;
    EXPECT_TRUE(contains(html, "<p><span class=\"math-tex display\">\\[\nE[|x-y|] = \\int_0^1 "
                               "\\int_0^1 |x-y| \\, dx \\, dy\n\\]</span></p>"))
        << style;
    // $$ $$ counts as display math even inside a line; '<' and '>' in it are HTML-escaped, and the
    // TeX is otherwise intact.
    EXPECT_TRUE(contains(html, "<li>item <span class=\"math-tex display\">$$a_1 * b_2 &lt;c&gt;$$</span>"))
        << style;
    // Code is code: neither inline code nor a code block holds a formula box.
    EXPECT_TRUE(contains(html, "<code>\\(code\\)</code>")) << style;
    // Exactly three boxes (inline, display and the list item's); code and user text add none.
    EXPECT_EQ(count_of(html, "class=\"math-tex"), 3u) << style;
    // The user's own text is shown as typed.
    EXPECT_TRUE(contains(html, "why \\(x\\)?")) << style;
    // The style rule for boxes is written in both styles.
    EXPECT_TRUE(contains(html, ".math-tex{")) << style;
    EXPECT_FALSE(contains(html, "<details")) << style;

    profile_.env().set("KEEP_REASONING", "1");
    // With reasoning kept, it becomes a collapsed details block placed before the answer, and its
    // formula is boxed too.
    html = render_html(input({answer}));
    const std::size_t details = html.find(
        "<details class=\"reasoning\"><summary>Reasoning</summary><div class=\"reasoning-body\">"
        "<p>I weighed <span class=\"math-tex\">\\(a &lt; b\\)</span> first.</p>\n</div></details>");
    ASSERT_NE(details, std::string::npos) << style << html;
    EXPECT_LT(details, html.find("The expectation")) << style;
  }
}

// MathML the page had for a formula is written cleaned, with the TeX as its annotation; a formula
// without MathML (or with MathML that is not a formula) keeps its TeX box.
TEST_F(HtmlDocument, FormulasWithMathmlAreWrittenAsCleanedMathml) {
  // Each math entry pairs a formula's TeX with MathML from the page, and matching ignores
  // surrounding spaces.
  ChatMessage answer = make_message(
      "assistant", "So \\( E[|x-y|] \\) is\n\n\\[\n\\frac{1}{3}\n\\]\n\nand \\(z\\) and \\(w\\).");
  // Fields per entry: the TeX, whether the formula is display, and the MathML.
  answer.math = {
      {"E[|x-y|]", false,
       "<math xmlns=\"http://www.w3.org/1998/Math/MathML\"><semantics><mrow><mi>E</mi>"
       "<mo stretchy=\"false\" onmouseover=\"alert(1)\">[</mo><mi>x</mi><mo>−</mo><mi>y</mi>"
       "<script>alert(2)</script><mtext><a xmlns=\"http://www.w3.org/1999/xhtml\" "
       "href=\"javascript:alert(3)\">link</a></mtext><mi href=\"javascript:alert(4)\" "
       "style=\"position:fixed\">q</mi><mo stretchy=\"false\">]</mo></mrow>"
       "<annotation-xml encoding=\"text/html\"><img src=\"x\" onerror=\"alert(5)\"/></annotation-xml>"
       "</semantics></math>"},
      // Spaced otherwise than the text, as the page may give it.
      {"\\frac{1}{3}  ", true, "<math display=\"block\"><mfrac><mn>1</mn><mn>3</mn></mfrac></math>"},
      {"z", false, "<math><mi>z</mi>"},  // not well-formed
  };
  for (const char* style : {"modern", "simple"}) {
    profile_.env().set("HTML_STYLE", style);
    const std::string html = render_html(input({answer}));
    // Cleaning keeps MathML elements and their plain attributes. It drops the namespace, event
    // handlers, script, foreign HTML inside mtext (leaving mtext empty), href and style
    // attributes, and annotation-xml. It then wraps the content in semantics with a TeX
    // annotation.
    EXPECT_TRUE(contains(html,
                         "So <math><semantics><mrow><mrow><mi>E</mi><mo stretchy=\"false\">[</mo>"
                         "<mi>x</mi><mo>−</mo><mi>y</mi><mtext></mtext><mi>q</mi>"
                         "<mo stretchy=\"false\">]</mo></mrow></mrow><annotation "
                         "encoding=\"application/x-tex\">E[|x-y|]</annotation></semantics></math> is"))
        << style << html;
    // Display MathML keeps display="block" and stands in its own paragraph.
    EXPECT_TRUE(contains(html,
                         "<p><math display=\"block\"><semantics><mrow><mfrac><mn>1</mn><mn>3</mn>"
                         "</mfrac></mrow><annotation encoding=\"application/x-tex\">\\frac{1}{3}"
                         "</annotation></semantics></math></p>"))
        << style;
    // z has malformed MathML and w has none, so both keep their TeX boxes.
    EXPECT_TRUE(contains(html, "and <span class=\"math-tex\">\\(z\\)</span> and "
                               "<span class=\"math-tex\">\\(w\\)</span>."))
        << style;
    // No script, handler, link, style or image content from the page may survive anywhere, in
    // either style.
    for (const char* hostile : {"<script", "alert(", "javascript:", "onmouseover", "onerror",
                                "position:fixed", "annotation-xml", "<img"}) {
      EXPECT_FALSE(contains(html, hostile)) << style << ": " << hostile;
    }
  }
}

// An artifact is a titled block around its code; attached files are collapsed blocks after the
// user's text. Names and texts are untrusted and always escaped; the style rules for both are
// written only into documents that hold them.
TEST_F(HtmlDocument, ArtifactsAndAttachedFiles) {
  // An assistant message whose only code entry carries a title and a file name, so it renders as
  // an artifact.
  auto artifact = [](std::string title, std::string file, std::string lang = "javascript") {
    return make_message("assistant", "Here:\n\n[[KIVO_CODE_BLOCK_0]]",
                        {{"const a = 1 < 2;", lang, std::move(title), std::move(file)}});
  };
  // A user message carrying attached files alongside its text.
  auto attached = [](std::string text, std::vector<AttachedFile> files) {
    ChatMessage m = make_message("user", std::move(text));
    m.attached_files = std::move(files);
    return m;
  };
  struct Case {
    const char* name;
    const char* style;
    std::vector<ChatMessage> messages;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"an artifact's title bar stands above its coloured code",
       "modern",
       {artifact("Todo <app> & more", "todo_app.jsx")},
       {"<p>Here:</p>\n<div class=\"artifact\"><div class=\"artifact-head\"><span "
        "class=\"artifact-title\">Todo &lt;app&gt; &amp; more</span><span "
        "class=\"artifact-file\">todo_app.jsx</span></div><div class=\"codewrap\"><div "
        "class=\"codelang\">JavaScript</div><pre class=\"pyg\"><code "
        "class=\"language-javascript\">",
        "</code></pre></div></div>", ".prose .artifact{", ".prose .artifact-title{color:#e8eaed}"},
       {"<app>", ".prose details.attached-file"}},
      {"a file name equal to the title is shown once; no language, no header",
       "modern",
       {artifact("report.md", "report.md", "")},
       {"<span class=\"artifact-title\">report.md</span></div><pre><code>const a = 1 &lt; "
        "2;</code></pre></div>"},
       {"artifact-file\">"}},
      {"the simple style shows the title above the plain code",
       "simple",
       {artifact("Plan", "plan.py", "python")},
       {"<div class=\"artifact\"><div class=\"artifact-head\"><span class=\"artifact-title\">Plan"
        "</span><span class=\"artifact-file\">plan.py</span></div><pre><code "
        "class=\"language-python\">",
        ".artifact-head{"},
       {"pyg", "codewrap"}},
      {"attached files follow the user's last part, escaped, with name and size",
       "modern",
       {attached("one\n\n---\n\ntwo",
                 {{"a<b>.html", "<script>alert(1)</script>\n&amp; \"q\"", "text/html", 2048},
                  {"", "\nfirst line was blank", "", std::nullopt}})},
       {"<p>two</p><details class=\"attached-file\"><summary><span class=\"attached-name\">"
        "a&lt;b&gt;.html</span><span class=\"attached-size\">2.0 KB</span></summary><pre "
        "class=\"attached-text\">&lt;script&gt;alert(1)&lt;/script&gt;\n&amp;amp; \"q\"</pre>"
        "</details><details class=\"attached-file\"><summary><span class=\"attached-name\">"
        "Attached file</span></summary><pre class=\"attached-text\">\n\nfirst line was blank"
        "</pre></details></div></div></section>",
        ".prose details.attached-file{"},
       {"<script>", ".prose .artifact{"}},
      {"the simple style has the attached-file rules too",
       "simple",
       {attached("see", {{"n.txt", "x", "", 5}})},
       {"<p>see</p><details class=\"attached-file\"><summary><span class=\"attached-name\">n.txt"
        "</span><span class=\"attached-size\">5 B</span></summary>",
        "details.attached-file{"},
       {".artifact"}},
      {"a conversation without either has none of their rules",
       "modern",
       {make_message("user", "q"), make_message("assistant", "```js\nx\n```", {{"y", "js"}})},
       {},
       {"artifact", "attached"}},
  };
  // Worked values from the cases: 2048 bytes show as 2.0 KB and 5 as 5 B, a missing size shows no
  // size, and an empty name shows "Attached file". A text that starts with a newline gets a second
  // one, since an HTML parser drops the first newline after <pre>.
  for (auto& c : cases) {
    profile_.env().set("HTML_STYLE", c.style);
    // The style is set before rendering, so each case sees only its own style.
    const std::string html = render_html(input(c.messages));
    for (const auto& want : c.present)
      EXPECT_TRUE(contains(html, want)) << c.name << "\n" << want << "\n" << html;
    for (const auto& unwanted : c.absent)
      EXPECT_FALSE(contains(html, unwanted)) << c.name << ": " << unwanted;
    // Only the attached-files case checks the count: a message split into two parts still gives
    // one block per file.
    if (std::string(c.name).starts_with("attached files follow")) {
      EXPECT_EQ(count_of(html, "<details class=\"attached-file\">"), 2u)
          << "once per file, not per part";
    }
  }
}

// The logo comes from the brand asset folder. Without its files the assistant head shows a glyph
// with a 14px line height; with them, a 32px logo appears.
TEST_F(HtmlDocument, StyleSheetLogoFontsAndTokenRules) {
  test::TempDir brand;
  // Points the asset folder at an empty temporary folder, so no logo is found.
  set_brand_asset_dir(brand.path());
  profile_.env().set("HTML_FONT_FAMILY", "Noto Sans JP");
  const std::string no_logo = edition::render_html("t", "", "", {make_message("assistant", "a")});
  EXPECT_FALSE(contains(no_logo, ".assistant-logo"));
  EXPECT_TRUE(contains(no_logo, ".assistant-head .role{margin:0;line-height:14px;"));
  EXPECT_TRUE(contains(no_logo, "class=\"assistant-glyph\""));
  EXPECT_TRUE(contains(no_logo,
                       "background:linear-gradient(135deg,#74aa9c,#10a37f);box-shadow:0 0 16px "
                       "rgba(16,163,127,.18)}"));
  // The configured font comes first, quoted, ahead of the fallback list.
  EXPECT_TRUE(contains(no_logo, "font-family:'Noto Sans JP','Helvetica Neue',Meiryo,"));
  EXPECT_TRUE(contains(no_logo, "--user-bubble:#f4f4f4;") &&
              contains(no_logo, "--code:#f9f9f9;--code-text:#1f2328}"));
  // Light tokens from "Breeze Light", and the dark block ends with the "Monokai" ones.
  const std::size_t dark = no_logo.find("@media (prefers-color-scheme: dark){");
  ASSERT_NE(dark, std::string::npos);
  const std::string light_rules = no_logo.substr(0, dark);
  // Splits the style sheet at the dark-scheme media block: the light rules come before it, and the
  // dark ones run from it up to </style>.
  const std::string dark_rules = no_logo.substr(dark, no_logo.find("</style>") - dark);
  EXPECT_TRUE(contains(light_rules, ".prose .pyg .kw{")) << "no light token rules";
  EXPECT_TRUE(contains(dark_rules, ".prose .pyg .kw{")) << "no dark token rules";
  EXPECT_TRUE(dark_rules.ends_with("text-decoration:none}\n}\n"))
      << dark_rules.substr(dark_rules.size() - 200);
  // The first 60 characters of the keyword rule differ, so each scheme has its own token colours.
  EXPECT_NE(light_rules.substr(light_rules.find(".prose .pyg .kw{"), 60),
            dark_rules.substr(dark_rules.find(".prose .pyg .kw{"), 60));

  // Equal styles write no token rules in the dark block.
  HtmlOptions same;
  // Styles that differ only in case count as equal.
  same.theme.pyg_style = "monokai";
  same.theme.pyg_style_dark = "MONOKAI";
  const std::string equal = render_html(input({}), same);
  // Nothing after the dark-scheme start mentions .pyg, so no token rules are repeated there.
  EXPECT_FALSE(contains(equal.substr(equal.find("prefers-color-scheme")), ".pyg"));

  // A logo placed in the asset folder is picked up: light as the mark, dark in the dark block.
  test::write_text(brand.path() / "openai-blossom-black.svg", "<svg>black</svg>");
  test::write_text(brand.path() / "openai-blossom-white.svg", "<svg>white</svg>");
  // Set again after the files exist, so the renderer finds them.
  set_brand_asset_dir(brand.path());
  const std::string logo = edition::render_html("t", "", "", {make_message("assistant", "a")});
  EXPECT_TRUE(
      contains(logo,
               ".assistant-logo{width:32px;height:32px;display:inline-block;background-size:138%;"
               "background-repeat:no-repeat;background-position:center;background-image:url(\"data:"
               "image/svg+xml;"
               "base64," +
                   test::b64("<svg>black</svg>") + "\")}"));
  // Inside the dark block the white logo replaces the light one.
  EXPECT_TRUE(contains(logo, ".assistant-logo{background-image:url(\"data:image/svg+xml;base64," +
                                 test::b64("<svg>white</svg>") + "\")}"));
  EXPECT_TRUE(contains(logo, ".assistant-head .role{margin:0;line-height:32px;"));
  EXPECT_TRUE(contains(logo, "<span class=\"assistant-logo\" aria-hidden=\"true\"></span>"));
  // Resetting keeps the asset folder from reaching other tests.
  set_brand_asset_dir(std::nullopt);
}

// Renders a saved sample conversation with the edition's options. It checks one generated image,
// one chart, one hero product card, a shopping tile, captions of both kinds, a table, coloured
// code and an attachment-only message.
TEST_F(HtmlDocument, FixtureSnapshot) {
  const auto messages =
      test::load_snapshot_messages(std::string(KIVO_TEST_DATA_DIR) + "/render/snapshot.json");
  const std::string html = render_html(input(messages), edition::html_options());
  // Generated image widened, the chart drawn and its rendered image kept out of any grid.
  EXPECT_EQ(count_of(html,
                     "<img class=\"kivo-gen-image\" "
                     "src=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAACYAAAAv"),
            1u);
  // The chart's third series has no label, so the legend names it 値3.
  EXPECT_EQ(count_of(html, "<div class=\"kivo-chart\">"), 1u);
  EXPECT_TRUE(contains(
      html, "<span class=\"kivo-chart-swatch\" style=\"background:#7bc97b\"></span>値3</span>"));
  // The products' first item is a hero card: only that item is shown.
  EXPECT_EQ(count_of(html, "kivo-prod-hero kivo-prod-link"), 1u);
  // Other products of the hero list are not shown.
  EXPECT_FALSE(contains(html, "Kalita Wave 185</div>"));
  // The inline thumbnail with a web address sits in a shopping tile inside its list item.
  EXPECT_TRUE(contains(
      html,
      "<li><span class=\"shop-tile\"><img src=\"https://encrypted-tbn0.gstatic.com/shopping?q=tbn:"
      "rX2iSwqB0nLARZAok7cdLplPIsjzrwObmIWduI5k\" alt=\"Hario V60 ドリッパー\" /></span>"));
  // Captions: under a typed image line a span; under an image marker (its own paragraph) a
  // paragraph.
  EXPECT_TRUE(contains(html, "<span class=\"img-source\">出典: Wikimedia Commons</span>"));
  EXPECT_TRUE(contains(html, "<p class=\"img-source\">Photo: example.com</p>"));
  // The table with Japanese cells and its alignments.
  EXPECT_TRUE(contains(html, "<th style=\"text-align: center\">項目</th>"));
  // Code in a list item and the C++ block are coloured and headed.
  EXPECT_TRUE(contains(html, "<div class=\"codelang\">TypeScript</div><pre class=\"pyg\">"));
  EXPECT_TRUE(contains(html, "<div class=\"codelang\">C++</div><pre class=\"pyg\">"));
  // The participant's attachment.
  EXPECT_TRUE(contains(html,
                       "<section class=\"msg participant attachment-only\"><div class=\"role "
                       "participant-label\">佐藤"));
  // Broken markers vanish, except that the code-marker step leaves an invalid code index as typed;
  // a marker without an image list stays as typed too.
  EXPECT_EQ(count_of(html, "[[KIVO_"), 2u);
  // The broken markers in that sentence vanish and leave double spaces, except for the
  // out-of-range code index.
  EXPECT_TRUE(contains(html,
                       "<p>bad products  and  and  empty chart,  empty caption,  out of range, "
                       "[[KIVO_CODE_BLOCK_3]] out of range.</p>"));
  EXPECT_TRUE(contains(html, "no image list: [[KIVO_IMAGE_0]] stays as typed"));
}

// Two threads render HTML, Markdown and text for the same conversation in three rounds, and each
// result must equal the output rendered alone.
TEST(Renderers, TwoThreadsRenderTheSameDocumentsAsOne) {
  test::IsolatedProfile profile;
  profile.env().set("LANGUAGE", "en");
  const auto messages = test::rich_conversation();
  auto render_all = [&] {
    return edition::render_html("t", "u", "ts", messages) +
           edition::render_markdown("t", "u", "ts", messages) +
           edition::render_text("t", "u", "ts", messages);
  };
  const std::string expected = render_all();
  std::string results[2];
  for (int round = 0; round < 3; ++round) {
    std::thread a([&] { results[0] = render_all(); });
    std::thread b([&] { results[1] = render_all(); });
    a.join();
    b.join();
    EXPECT_EQ(results[0], expected) << "round " << round;
    EXPECT_EQ(results[1], expected) << "round " << round;
  }
}

}  // namespace
}  // namespace kivo::render

// Whole documents: a rich conversation rendered to HTML, Markdown and text loses nothing, and the
// modern HTML document looks right in a real browser in both colour schemes.

#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/text_util.h"
#include "render/edition_renderers.h"
#include "render/markers.h"
#include "render/text_support.h"
#include "render_test_util.h"
#include "sample_conversation.h"
#include "support/test_env.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Rendered files and screenshots are written under the build's artifacts folder so a person can
// open them after the run.
const fs::path kArtifacts = fs::path(KIVO_ARTIFACTS_DIR) / "documents";
const char* kChromium = "/usr/bin/chromium";

// What a reader sees: tags removed (style and script contents too), entities decoded.
std::string visible_text(const std::string& html) {
  std::string out;
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] == '<') {
      // A style block is skipped to just past "</style>" (8 characters). If there is no closing
      // tag, the rest of the document is dropped.
      if (html.compare(i, 6, "<style") == 0) {
        i = html.find("</style>", i);
        i = i == std::string::npos ? html.size() : i + 8;
        continue;
      }
      const std::size_t close = html.find('>', i);
      // An unterminated tag ends the scan, and any text after it is lost.
      if (close == std::string::npos) break;
      // The "/" of a closing tag is skipped so that opening and closing tags yield the same name.
      std::size_t p = i + 1 + (html[i + 1] == '/' ? 1 : 0);
      std::string name;
      while (p < close && std::isalnum(static_cast<unsigned char>(html[p]))) name += html[p++];
      // Block boundaries read as line breaks; inline tags vanish.
      static const std::set<std::string> kInline = {"span", "a", "code", "strong", "em",
                                                    "b",    "i", "img",  "del"};
      // Any name outside the inline set adds a newline, including an empty name from "<!DOCTYPE".
      // For example, "<p>x <code>y</code></p>" becomes "\nx y\n".
      if (!kInline.count(name)) out += '\n';
      i = close + 1;
      continue;
    }
    out += html[i++];
  }
  // Entities are decoded only after tags are removed, so escaped text like "&lt;b&gt;" survives as
  // visible "<b>" instead of being stripped as a tag.
  return render::unescape_html(out);
}

// The settings go into the isolated profile's environment: timestamp, URL and tags on, the modern
// HTML style, and Japanese as the language.
void set_document_settings(test::IsolatedProfile& profile) {
  profile.env().set("BODY_INCLUDE_TIMESTAMP", "1");
  profile.env().set("BODY_INCLUDE_URL", "1");
  profile.env().set("BODY_INCLUDE_TAGS", "1");
  profile.env().set("HTML_STYLE", "modern");
  profile.env().set("LANGUAGE", "ja");
}

struct Rendered {
  std::string html, markdown, text;
};

// All three formats get the same title, URL, timestamp and tags, so the only difference between
// the documents is the renderer.
Rendered render_all(const std::vector<ChatMessage>& messages) {
  const std::string title = "東京旅行の相談 — Trip planning";
  const std::string url = "https://chatgpt.com/c/5bc8fbbc-bde5-4099-8164-d8399f767c45";
  const std::string ts = "2026-06-13 23:04:48";
  const std::optional<std::string> tags = "#travel #japan";
  return {render::edition::render_html(title, url, ts, messages, tags),
          render::edition::render_markdown(title, url, ts, messages, tags),
          render::edition::render_text(title, url, ts, messages, tags)};
}

void write_artifact(const std::string& name, const std::string& content) {
  fs::create_directories(kArtifacts);
  // Binary mode writes the bytes unchanged, with no newline translation.
  std::ofstream(kArtifacts / name, std::ios::binary) << content;
}

TEST(Documents, RichConversationKeepsEveryTextAndCodeBodyInEveryFormat) {
  test::IsolatedProfile profile;
  set_document_settings(profile);
  const auto messages = test::rich_conversation();
  const Rendered out = render_all(messages);
  write_artifact("rich.html", out.html);
  write_artifact("rich.md", out.markdown);
  write_artifact("rich.txt", out.text);

  // HTML is compared by its visible text, so markup placed between words cannot break a phrase
  // match. Markdown and text are compared as they are.
  const std::map<std::string, std::string> shown = {
      {"html", visible_text(out.html)}, {"markdown", out.markdown}, {"text", out.text}};
  for (const auto& [format, doc] : shown) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      for (const auto& phrase : test::prose_phrases(m.text)) {
        EXPECT_NE(doc.find(phrase), std::string::npos)
            << format << ": message " << i << " lost \"" << phrase << "\"";
      }
      for (const auto& c : m.code_blocks) {
        std::string body = c.body;
        while (!body.empty() && body.back() == '\n') body.pop_back();
        EXPECT_NE(doc.find(body), std::string::npos)
            << format << ": message " << i << " lost its " << c.lang << " code";
      }
      // Products and charts are shown in every format, as cards and bars or as text lines.
      std::size_t pos = 0;
      // Each Products or Chart marker in the message is visited once, because the search restarts
      // at the end of the previous match.
      while (auto mk = render::find_marker(
                 m.text, pos, render::MarkerKind::Products | render::MarkerKind::Chart)) {
        if (mk->kind == render::MarkerKind::Products) {
          for (const auto& item : render::decode_products(mk->payload)) {
            // A product is checked by its name, read from key "t" with an empty default.
            const std::string name = item.value("t", "");
            EXPECT_NE(doc.find(name), std::string::npos) << format << ": product " << name;
          }
        } else {
          const Json chart = render::decode_chart(mk->payload);
          for (const auto& cat : chart["cats"]) {
            EXPECT_NE(doc.find(cat.get<std::string>()), std::string::npos)
                << format << ": chart category " << cat;
          }
        }
        pos = mk->end;
      }
      // After rendering, no raw marker may remain in any format.
      EXPECT_EQ(doc.find("[[KIVO_"), std::string::npos)
          << format << ": a marker was left unexpanded";
    }
  }
  // Images: embedded in HTML, linked or marked in Markdown, marked in text.
  for (const auto& m : messages) {
    for (const auto& b : m.image_blocks) {
      EXPECT_NE(out.html.find(render::image_source(b)), std::string::npos) << b.alt;
      EXPECT_NE(out.text.find(render::image_mark(b)), std::string::npos) << b.alt;
      // An image with no source, or one marked inline, must appear as its text mark in Markdown.
      // Any other image must appear as a link ending in "](src)".
      const std::string md =
          b.src.empty() || b.inline_image ? render::image_mark(b) : "](" + b.src + ")";
      EXPECT_NE(out.markdown.find(md), std::string::npos) << b.alt;
    }
  }
  // Typed HTML never becomes markup.
  EXPECT_EQ(out.html.find("<script>alert"), std::string::npos);
  // Typed HTML must come out escaped, never as live markup.
  EXPECT_NE(out.html.find("&lt;b&gt;not bold&lt;/b&gt;"), std::string::npos);
}

// ---- headless Chromium ---------------------------------------------------------------------

struct Screenshot {
  bool ok = false;
  std::string log;
};

// A failed screenshot carries Chromium's output so the assertion message can show it.
Screenshot take_screenshot(const fs::path& html, const fs::path& png, bool dark, int height) {
  test::TempDir profile_dir;
  std::ostringstream cmd;
  // A browser that hangs must not hold the suite up.
  if (fs::exists("/usr/bin/timeout")) cmd << "/usr/bin/timeout 120 ";
  cmd << kChromium
      << " --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking"
         " --disable-component-update --disable-sync --disable-quic --hide-scrollbars"
      << " --user-data-dir=" << profile_dir.path() << " --window-size=1200," << height;
  if (dark) cmd << " --force-dark-mode --blink-settings=preferredColorScheme=0";
  cmd << " --screenshot=" << png << " file://" << html.string() << " > "
      << (profile_dir.path() / "log.txt") << " 2>&1";
  std::error_code ec;
  // Any old screenshot is removed first, so a stale file cannot make a failed run look successful.
  fs::remove(png, ec);
  const int rc = std::system(cmd.str().c_str());
  Screenshot s;
  // Success needs both a zero exit status and a new PNG file.
  s.ok = rc == 0 && fs::exists(png);
  std::ifstream log(profile_dir.path() / "log.txt");
  // The log is read before profile_dir goes out of scope and its folder is deleted.
  s.log.assign(std::istreambuf_iterator<char>(log), {});
  return s;
}

QRgb pixel(const QImage& img, int x, int y) {
  // The alpha byte is masked off so the pixel compares directly with 0xRRGGBB background
  // constants.
  return img.pixel(x, y) & 0xFFFFFF;
}

// A tall screenshot cut into 1200x1600 pages ("-1.png", "-2.png", ...) up to the last row that is
// not plain background, so each page can be looked at on its own.
void save_pages(const QImage& img, const fs::path& png, QRgb background) {
  // Scanning upward from the bottom, every fourth pixel of each row is compared with the
  // background to find the last row that has content.
  int last = img.height() - 1;
  auto blank_row = [&](int y) {
    for (int x = 0; x < img.width(); x += 4) {
      if (pixel(img, x, y) != background) return false;
    }
    return true;
  };
  while (last > 0 && blank_row(last)) --last;
  const std::string stem = (png.parent_path() / png.stem()).string();
  // The image is split into 1600-row pages, and the last page is shorter. For example, last = 3999
  // gives rows 0–1599, 1600–3199 and 3200–3999. A fully blank image still saves one page, one row
  // high.
  for (int top = 0, page = 1; top <= last; top += 1600, ++page) {
    img.copy(0, top, img.width(), std::min(1600, last + 1 - top))
        .save(QString::fromStdString(stem + "-" + std::to_string(page) + ".png"));
  }
}

TEST(Documents, ModernDocumentRendersInChromiumInLightAndDarkScheme) {
  // Without a browser the test is skipped, not failed.
  if (!fs::exists(kChromium))
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  test::IsolatedProfile profile;
  set_document_settings(profile);
  const std::string html = render_all(test::rich_conversation()).html;
  write_artifact("modern.html", html);
  const fs::path page = kArtifacts / "modern.html";

  const struct {
    const char* name;
    bool dark;
    int height;
    QRgb background;
  } shots[] = {
      {"modern-light.png", false, 1600, 0xf7f7f8},
      {"modern-dark.png", true, 1600, 0x1b1c1d},
      // Whole-page views for a person to look through.
      {"modern-light-full.png", false, 16000, 0xf7f7f8},
      {"modern-dark-full.png", true, 16000, 0x1b1c1d},
  };
  for (const auto& shot : shots) {
    const fs::path png = kArtifacts / shot.name;
    const Screenshot s = take_screenshot(page, png, shot.dark, shot.height);
    ASSERT_TRUE(s.ok) << shot.name << "\n" << s.log;
    QImage img(QString::fromStdString(png.string()));
    ASSERT_FALSE(img.isNull()) << shot.name;
    EXPECT_EQ(img.width(), 1200);
    // The page background of the scheme, left of the centred column.
    EXPECT_EQ(pixel(img, 20, 20), shot.background)
        << shot.name << std::hex << " got " << pixel(img, 20, 20);
    if (shot.height > 1600) save_pages(img, png, shot.background);
  }
}

// Formulas in every text format keep their TeX exactly; with reasoning asked for, the HTML shows
// it as a closed block above the answer. The screenshot is for a person to look at.
TEST(Documents, FormulasAndReasoningInEveryTextFormat) {
  test::IsolatedProfile profile;
  set_document_settings(profile);
  // KEEP_REASONING makes the renderers include the message's reasoning.
  profile.env().set("KEEP_REASONING", "1");
  // The sources cover inline \( \), display \[ \], $$ …$$, and an inline formula whose "*" and "<"
  // must not be read as emphasis or a tag.
  const std::vector<std::string> sources = {
      "\\( E[|x-y|] \\)", "\\[\nE[|x-y|] = \\int_0^1 \\int_0^1 |x-y| \\, dx \\, dy = \\frac{1}{3}\n\\]",
      "$$\\sum_{k=1}^{n} k^2 = \\frac{n(n+1)(2n+1)}{6}$$", "\\(a_1 * b_2 < c\\)"};
  // The placeholder [[KIVO_CODE_BLOCK_0]] takes the first entry of the code-block list that
  // follows.
  ChatMessage answer = test::make_message(
      "assistant", "## 期待値 Expectation\n\nThe expectation " + sources[0] + " of two points:\n" +
                       sources[1] + "\n\nAnd " + sources[2] + " for sums; note " + sources[3] +
                       ".\n\nA coffee costs $5, a cake $6.\n\n[[KIVO_CODE_BLOCK_0]]",
      {{"import numpy as np\nx, y = np.random.rand(2, 100000)\nprint(abs(x - y).mean())  # ~1/3",
        "python"}});
  answer.reasoning = "**Setting up the integral**\n\nSplit the square at the diagonal \\(x = y\\).";
  const Rendered out =
      render_all({test::make_message("user", "二点間の距離の期待値は？"), answer});
  write_artifact("math.html", out.html);
  write_artifact("math.md", out.markdown);
  write_artifact("math.txt", out.text);

  const std::string shown = visible_text(out.html);
  for (const auto& src : sources) {
    EXPECT_NE(shown.find(src), std::string::npos) << "HTML lost " << src;
    EXPECT_NE(out.text.find(src), std::string::npos) << "text lost " << src;
  }
  // Markdown rewrites \( \) as $…$ and \[ \] as a $$ block on its own lines, with the TeX inside
  // unchanged.
  EXPECT_NE(out.markdown.find("The expectation $E[|x-y|]$ of two points:\n\n$$\nE[|x-y|] = "
                              "\\int_0^1 \\int_0^1 |x-y| \\, dx \\, dy = \\frac{1}{3}\n$$\n"),
            std::string::npos)
      << out.markdown;
  EXPECT_NE(out.markdown.find("note $a_1 * b_2 < c$."), std::string::npos) << out.markdown;
  for (const std::string* doc : {&out.html, &out.markdown, &out.text})
    EXPECT_NE(doc->find("A coffee costs $5, a cake $6."), std::string::npos);
  // With the language set to "ja", the reasoning block's heading comes before the answer's first
  // heading in the visible text.
  EXPECT_LT(shown.find("推論"), shown.find("期待値 Expectation"));

  // The text checks above run before the skip, so they still run where Chromium is not installed.
  if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
  const fs::path png = kArtifacts / "math.png";
  const Screenshot s = take_screenshot(kArtifacts / "math.html", png, false, 1600);
  ASSERT_TRUE(s.ok) << s.log;
  QImage img(QString::fromStdString(png.string()));
  ASSERT_FALSE(img.isNull());
  save_pages(img, png, 0xf7f7f8);
}

}  // namespace
}  // namespace kivo

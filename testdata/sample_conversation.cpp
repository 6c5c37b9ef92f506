/*
 * Builds fixture conversations for document tests and the render benchmark. Messages carry
 * [[KIVO_...]] markers in their text, and the markers point into each message's code and image
 * block lists. Images are PNG data URIs drawn pixel by pixel, and product and chart payloads are
 * JSON wrapped in base64 markers. rich_conversation packs many marker kinds, roles and scripts
 * into one fixed chat. long_conversation scales the message, code block and table counts for
 * timing, and attach_mathml adds MathML to its math answers. prose_phrases reduces a message text
 * to the plain phrases a rendered document must show. Both builders share one lazily built list of
 * twenty code samples.
 */
#include "sample_conversation.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include "core/json.h"
#include "core/text_util.h"
#include "render/markers.h"
#include "render/text_support.h"

namespace kivo::test {

// The block lists are taken by value and moved in, so temporaries cost no extra copy. The builders
// below write [[KIVO_CODE_BLOCK_k]] and [[KIVO_IMAGE_k]] so that k matches a position in these
// lists.
ChatMessage make_message(const std::string& role, const std::string& text,
                         std::vector<CodeBlock> code_blocks, std::vector<ImageBlock> image_blocks) {
  ChatMessage m;
  m.role = role;
  m.text = text;
  m.code_blocks = std::move(code_blocks);
  m.image_blocks = std::move(image_blocks);
  return m;
}

namespace {

CodeBlock code(const std::string& lang, const std::string& body) {
  // Aggregate order puts the body first and the language second, the reverse of this helper's
  // parameters. Swapping the fields would label each sample with its own source text.
  return CodeBlock{body, lang};
}

// src is left empty unless given. Only the inline thumbnails below pass one.
ImageBlock image(const std::string& alt, const std::string& title, const std::string& data_uri,
                 const std::string& src = {}) {
  ImageBlock b;
  b.alt = alt;
  b.title = title;
  b.data_uri = data_uri;
  b.src = src;
  return b;
}

// This is a function-local static, built on the first call and then returned by reference, so the
// indices into it stay fixed for both builders. rich_conversation reads indices 0 to 19 in four
// groups of five, so the list must keep at least twenty entries.
const std::vector<CodeBlock>& twenty_code_blocks() {
  static const std::vector<CodeBlock> blocks = {
      code("python",
           "def fib(n: int) -> int:\n    \"\"\"Return the n-th Fibonacci number.\"\"\"\n    a, b = "
           "0, 1\n"
           "    for _ in range(n):\n        a, b = b, a + b\n    return a\n\nprint(fib(10))  # 55"),
      code("javascript",
           "const total = items.reduce((sum, it) => sum + it.price, 0);\nconsole.log(`合計: "
           "${total}円`);"),
      code("typescript",
           "interface Trip {\n  city: string;\n  days: number;\n}\n\nexport function plan(t: "
           "Trip): string {\n"
           "  return `${t.city} for ${t.days} days`;\n}"),
      code("bash",
           "#!/usr/bin/env bash\nset -euo pipefail\nfor f in *.md; do\n  echo \"converting "
           "$f\"\ndone"),
      code("json",
           "{\n  \"city\": \"東京\",\n  \"days\": 3,\n  \"tags\": [\"food\", \"temples\"]\n}"),
      code("yaml", "trip:\n  city: Kyoto\n  days: 2\n  budget: 50000"),
      code("sql",
           "SELECT city, COUNT(*) AS visits\nFROM trips\nWHERE year = 2026\nGROUP BY city\nORDER "
           "BY visits DESC;"),
      code("go",
           "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tmsg := "
           "\"こんにちは\"\n\tfmt.Println(msg)\n}"),
      code("rust",
           "fn main() {\n    let mut total = 0u32;\n    for x in [3, 5, 8] {\n        total += "
           "x;\n    }\n"
           "    println!(\"total = {}\", total);\n}"),
      code("java",
           "public class Hello {\n    public static void main(String[] args) {\n"
           "        System.out.println(\"Hello, 世界\");\n    }\n}"),
      code("c",
           "#include <stdio.h>\n\nint main(void) {\n    printf(\"%d\\n\", 1 << 4);\n    return "
           "0;\n}"),
      code("cpp",
           "#include <vector>\n\nint sum(const std::vector<int>& v) {\n    int s = 0;\n"
           "    for (int x : v) s += x;  // a < b && c > d\n    return s;\n}"),
      code("csharp",
           "using System;\n\nclass Program {\n    static void Main() => "
           "Console.WriteLine(\"¥1,000\");\n}"),
      code("ruby", "def greet(name)\n  puts \"Hello, #{name}!\"\nend\n\ngreet('さくら')"),
      code("php",
           "<?php\n$prices = ['ramen' => 900, 'sushi' => 3200];\nforeach ($prices as $k => $v) {\n"
           "    echo \"$k: $v\\n\";\n}"),
      code("html",
           "<!DOCTYPE html>\n<html lang=\"ja\">\n  <body><p class=\"note\">旅のメモ &amp; "
           "links</p></body>\n</html>"),
      code("css",
           ".card {\n  border-radius: 12px;\n  color: #202124;\n}\n.card:hover { box-shadow: 0 1px "
           "2px rgba(0,0,0,.1); }"),
      code("kotlin",
           "fun main() {\n    val cities = listOf(\"Tokyo\", \"Osaka\")\n    cities.forEach { "
           "println(it) }\n}"),
      code("diff",
           "--- a/plan.md\n+++ b/plan.md\n@@ -1,2 +1,2 @@\n-Day 1: Asakusa\n+Day 1: Asakusa and "
           "Ueno"),
      code("dockerfile",
           "FROM python:3.12-slim\nWORKDIR /app\nCOPY . .\nRUN pip install -r requirements.txt\n"
           "CMD [\"python\", \"main.py\"]"),
  };
  return blocks;
}

// The JSON is parsed first so that each item can gain an img data URI. The array is then
// serialised and base64-encoded inside one [[KIVO_PRODUCTS:...]] marker. The items mix a string
// and a number for "r", and only the third has "q" and lacks "c".
std::string products_marker() {
  Json items = Json::parse(R"([
    {"k":"carousel","t":"Hario V60 ドリッパー","p":"¥2,500","c":"Great for beginners","r":"4.6"},
    {"k":"carousel","t":"Kalita Wave 185","p":"¥3,900","c":"Flat-bottom brewer","r":4.4},
    {"k":"carousel","t":"Fellow Stagg EKG","p":"¥24,800","r":"4.8","q":"Fellow Stagg EKG kettle"}])");
  // These indices must match the three array entries above; a fourth item would have no image.
  items[0]["img"] = png_data_uri(120, 120, 0xe67e22);
  items[1]["img"] = png_data_uri(120, 120, 0x2e86c1);
  items[2]["img"] = png_data_uri(120, 120, 0x7f8c8d);
  return "[[KIVO_PRODUCTS:" + render::base64_encode(items.dump()) + "]]";
}

// This uses the same marker prefix as the carousel, so only the item's "k" field tells the two
// kinds apart.
std::string hero_marker() {
  Json items = Json::parse(
      R"([{"k":"hero","t":"Comandante C40 ミル","p":"¥38,000","m":"Coffee Store Tokyo","r":"4.9","n":"1280"}])");
  items[0]["img"] = png_data_uri(160, 160, 0x6e2c00);
  return "[[KIVO_PRODUCTS:" + render::base64_encode(items.dump()) + "]]";
}

// The JSON stays as raw text and is encoded byte for byte without being parsed. Each series holds
// four values, one for each of the four "cats".
std::string chart_marker() {
  const std::string json =
      R"json({"title":"旅行費用の内訳 (Trip costs)","description":"in thousand yen",
    "cats":["宿泊 Hotel","食事 Food","交通 Transport","観光 Sights"],
    "series":[{"label":"2025","values":[48,22.5,12,8]},{"label":"2026","values":[52,25,10.0,9]}]})json";
  return "[[KIVO_CHART:" + render::base64_encode(json) + "]]";
}

}  // namespace

// Draws a gradient, not a flat fill. shade is (x*60)/width + (y*40)/height, so it stays below 99.
// Red rises by shade and green by shade/2, both capped at 255, while blue falls by shade/2 with a
// floor of 0. For width 120 at x=60, y=0, shade is 30. With alpha, opacity falls from 255 at the
// left edge; at x=119 of 120 it is 255-198=57.
std::string png_data_uri(int width, int height, unsigned rgb, bool with_alpha) {
  // ARGB32 keeps each pixel's alpha, while RGB32 stores every pixel as opaque.
  QImage img(width, height, with_alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  // Unpacks a 0xRRGGBB value: bits 16 to 23 are red, 8 to 15 are green and 0 to 7 are blue.
  const int r = static_cast<int>((rgb >> 16) & 0xFF);
  const int g = static_cast<int>((rgb >> 8) & 0xFF);
  const int b = static_cast<int>(rgb & 0xFF);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int shade = (x * 60) / std::max(1, width) + (y * 40) / std::max(1, height);
      const int alpha = with_alpha ? 255 - (x * 200) / std::max(1, width) : 255;
      img.setPixel(x, y,
                   qRgba(std::min(255, r + shade), std::min(255, g + shade / 2),
                         std::max(0, b - shade / 2), alpha));
    }
  }
  // The PNG is written into an in-memory QByteArray through a QBuffer. The buffer must be opened
  // for writing before save can use it.
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "PNG");
  // An explicit length is passed because PNG bytes contain zero bytes, and a C-string view would
  // stop at the first one.
  return "data:image/png;base64," + render::base64_encode(std::string_view(
                                        bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// The order is fixed: user and assistant turns, then a run of code-only turns, then participant,
// tool and system messages, then a closing summary. Each image or code marker refers to the lists
// of its own message.
std::vector<ChatMessage> rich_conversation() {
  std::vector<ChatMessage> out;
  const auto& codes = twenty_code_blocks();

  // The marker opens the text and points at the single uploaded image. The prose holds a literal
  // ampersand and angle brackets, which must come out as text.
  out.push_back(make_message("user",
                    "[[KIVO_IMAGE_0]]\n\n東京で3日間の旅行プランを作ってください。Budget is about "
                    "¥100,000 🙂\n"
                    "I like temples & ramen <really>.",
                    {}, {image("Uploaded image", "photo.jpg", png_data_uri(240, 160, 0x3b6ea5))}));

  // This message combines a code marker indented inside a numbered list item and a pipe table
  // whose separator row uses left, centre and right alignment. It also has a blockquote, typed
  // HTML including a script tag, and an image marker followed by a caption marker.
  ChatMessage plan = make_message(
      "assistant",
      "# 3日間の東京プラン\n\n"
      "Here is a relaxed plan 🗼 with **one area per day** and *short* train rides.\n\n"
      "1. 初日: 浅草と上野\n"
      "   [[KIVO_CODE_BLOCK_0]]\n"
      "2. Day two: Shibuya and Harajuku, see https://www.gotokyo.org/en/ (the official guide).\n"
      "3. 三日目: 築地で朝ごはん\n\n"
      "| 日 | エリア | Budget |\n|:---|:---:|---:|\n| 1 | 浅草 Asakusa | ¥20,000 |\n| 2 | 渋谷 "
      "Shibuya | ¥35,000 |\n"
      "| 3 | 築地 Tsukiji | ¥15,000 |\n\n"
      "> Tip: buy a Suica card at the airport.\n\n"
      "Typed HTML stays text: <b>not bold</b> &amp; <script>alert(1)</script>\n\n"
      "[[KIVO_IMAGE_0]]\n[[KIVO_IMGCAP:出典: Example Photo Library]]",
      {codes[0]}, {[] {
        // The immediately invoked lambda exists only to set gen, which the image() helper has no
        // parameter for.
        ImageBlock b =
            image("Generated image", "Watercolor of Mount Fuji", png_data_uri(480, 270, 0x6fa8dc));
        b.gen = true;
        return b;
      }()});
  out.push_back(plan);

  // The "---" line is a horizontal rule between paragraphs, and the link is bare rather than in
  // Markdown link syntax.
  out.push_back(make_message("user",
                    "Can you compare coffee gear?\n\n---\n\nAlso a chart of the costs, please. "
                    "https://example.com/trip"));

  // Two product markers are spliced into the text between prose. The two inline thumbnails follow
  // as image markers 0 and 1 in the same order as the image list.
  out.push_back(make_message(
      "assistant",
      "A few good options:\n\n" + products_marker() + "\n\nThe premium pick:\n\n" + hero_marker() +
          "\n\nInline thumbnails: [[KIVO_IMAGE_0]] **Hario V60** and [[KIVO_IMAGE_1]] **Kalita**",
      {},
      {[] {
         // Each thumbnail carries both a data URI and a remote src, and inline_image is set after
         // construction.
         ImageBlock b = image("Hario V60", "", png_data_uri(64, 64, 0xd9a066),
                              "https://encrypted-tbn0.gstatic.com/shopping?q=tbn:hario");
         b.inline_image = true;
         return b;
       }(),
       [] {
         ImageBlock b = image("Kalita Wave", "", png_data_uri(64, 64, 0x8fbf7f),
                              "https://encrypted-tbn0.gstatic.com/shopping?q=tbn:kalita");
         b.inline_image = true;
         return b;
       }()}));

  // Image 0 is tagged render_as "chart" and stands for the chart data, while images 1 and 2 are
  // ordinary photos.
  ChatMessage chart = make_message("assistant",
                          "Here is the summary.\n\n" + chart_marker() +
                              "\n\nThe same data as a rendered chart:\n\n[[KIVO_IMAGE_0]]\n\n"
                              "Two photos from the trip:\n\n[[KIVO_IMAGE_1]]\n\n[[KIVO_IMAGE_2]]",
                          {},
                          {[] {
                             ImageBlock b =
                                 image("Chart", "Trip costs", png_data_uri(320, 140, 0x4a90d9));
                             b.render_as = "chart";
                             return b;
                           }(),
                           image("Temple", "Senso-ji", png_data_uri(300, 200, 0xc0392b)),
                           image("Market", "Tsukiji", png_data_uri(300, 200, 0x27ae60))});
  out.push_back(chart);

  // Twenty code blocks in twenty languages, four messages of five.
  for (int part = 0; part < 4; ++part) {
    // A fresh list is built for each message, because markers restart at 0 in every message.
    std::vector<CodeBlock> blocks;
    std::string text = "Examples " + std::to_string(part + 1) + " of 4 — コード例です。\n\n";
    for (int k = 0; k < 5; ++k) {
      // The global index is part*5+k. For example, part 2 and k 3 give sample 13, the Ruby one.
      // The marker written below uses the local k, not this index.
      const auto& c = codes[static_cast<std::size_t>(part * 5 + k)];
      blocks.push_back(c);
      text += "In " + c.lang + ":\n\n[[KIVO_CODE_BLOCK_" + std::to_string(k) + "]]\n\n";
    }
    // Each assistant part is preceded by a user prompt, so this loop adds eight messages.
    out.push_back(make_message("user", "Show me examples, part " + std::to_string(part + 1) + " ✨"));
    out.push_back(make_message("assistant", text, blocks));
  }

  // The "##" here sits mid-line, so it is plain text and not a heading.
  out.push_back(
      make_message("user",
          "Here is my script:\n\n[[KIVO_CODE_BLOCK_0]]\n\nWhy does **this** fail? ## not a heading",
          {code("python", "import sys\nprint(sys.argv[1])")}));

  // Participant messages take their shown name from display_role rather than from role.
  ChatMessage photo = make_message("participant", "[[KIVO_IMAGE_0]]\n\n旅行の写真です 📷", {},
                          {image("shared photo", "shrine.png", png_data_uri(200, 150, 0x8e44ad))});
  photo.display_role = "佐藤";
  out.push_back(photo);
  // A second message from the same display name follows straight after the first.
  ChatMessage again = make_message("participant", "もう一枚あります。One more from the same day.");
  again.display_role = "佐藤";
  out.push_back(again);
  // The text is only the image marker, and attachment_only marks the message as a bare attachment.
  ChatMessage attachment = make_message("participant", "[[KIVO_IMAGE_0]]", {},
                               {image("map", "map.png", png_data_uri(180, 120, 0x16a085))});
  attachment.display_role = "Alex";
  attachment.attachment_only = true;
  out.push_back(attachment);

  // One tool message and one system message, each plain text with no blocks.
  out.push_back(make_message("tool", "search(\"Tokyo weather\") → 18°C, sunny ☀️"));
  out.push_back(make_message("system", "The assistant may use tools."));
  out.push_back(make_message("assistant",
                    "## まとめ Summary\n\n- Day 1: 浅草\n- Day 2: 渋谷\n- Day 3: "
                    "築地\n\n良い旅を！ Have a great trip 🎌"));
  return out;
}

// Works in three passes. Markers are cut out, then full http(s) addresses are lifted out as whole
// phrases, then the rest is split at Markdown punctuation. For "ab[[KIVO_IMAGE_0]]cd" the result
// is "ab" and "cd".
std::vector<std::string> prose_phrases(const std::string& text) {
  std::string plain;
  std::size_t pos = 0;
  // Each marker becomes a newline, so the text on either side of it cannot fuse into one phrase.
  while (auto m = render::find_marker(text, pos, render::kAllMarkers)) {
    plain.append(text, pos, m->begin - pos);
    plain += '\n';
    pos = m->end;
  }
  // Copies the text after the last marker, or all of it when there is none.
  plain.append(text, pos, std::string::npos);

  // Addresses are checked whole; HTML may show one in a paragraph of its own.
  std::vector<std::string> phrases;
  // Each found address is replaced by a single newline. The next search from at therefore starts
  // on that newline and moves forward.
  for (std::size_t at = plain.find("http"); at != std::string::npos; at = plain.find("http", at)) {
    // A bare "http" without "://", as in "httpd", is skipped by four bytes.
    if (plain.compare(at, 7, "http://") != 0 && plain.compare(at, 8, "https://") != 0) {
      at += 4;
      continue;
    }
    std::size_t end = at;
    while (end < plain.size() && !std::isspace(static_cast<unsigned char>(plain[end]))) ++end;
    // Trailing punctuation is stripped one character at a time, so an address ending in ")." loses
    // both characters.
    while (end > at && std::string_view(".,;:!?)]}").find(plain[end - 1]) != std::string_view::npos)
      --end;
    phrases.push_back(plain.substr(at, end - at));
    // The newline that replaces the address acts as a separator for the splitting pass below.
    plain.replace(at, end - at, "\n");
  }

  std::string cur;
  // Trims the gathered piece, drops a leading list number, and keeps the piece only if utf8_length
  // reports at least 2. One-character leftovers therefore vanish.
  auto flush = [&] {
    std::string p = trim(cur);
    // A leading list number ("1.") is Markdown, not prose.
    std::size_t k = 0;
    while (k < p.size() && std::isdigit(static_cast<unsigned char>(p[k]))) ++k;
    // The number must be followed by a dot and then a space or the end. "1. 初日" becomes "初日", "3.5
    // days" is kept whole, and a lone "12." becomes empty and is dropped.
    if (k > 0 && k < p.size() && p[k] == '.' && (k + 1 == p.size() || p[k + 1] == ' '))
      p = trim(p.substr(k + 1));
    if (utf8_length(p) >= 2) phrases.push_back(p);
    cur.clear();
  };
  for (char c : plain) {
    // Any of these ASCII bytes ends a phrase, so "Day 1: 浅草" yields "Day 1" and "浅草". UTF-8
    // continuation bytes are all 0x80 or above and never match.
    if (std::string_view("\n*_`#|>[]()-~:").find(c) != std::string_view::npos) {
      flush();
    } else {
      cur += c;
    }
  }
  // Flushes whatever follows the last separator.
  flush();
  return phrases;
}

// Even i are user turns and odd i are assistant turns. assistants = messages/2 equals the number
// of odd i below messages; for 5 messages, i = 1 and 3 give 2 answers.
std::vector<ChatMessage> long_conversation(int messages, int code_blocks, int tables, bool math) {
  const auto& samples = twenty_code_blocks();
  std::vector<ChatMessage> out;
  const int assistants = messages / 2;
  int codes_left = code_blocks;
  int tables_left = tables;
  for (int i = 0; i < messages; ++i) {
    const bool user = i % 2 == 0;
    if (user) {
      // User turns alternate between Japanese (i divisible by 4) and English.
      out.push_back(make_message(
          "user", i % 4 == 0
                      ? "質問 " + std::to_string(i) +
                            ": 東京の天気とおすすめの過ごし方を教えてください。\n"
                            "Please keep it short 🙂"
                      : "Question " + std::to_string(i) +
                            ": how do I make the retry loop idempotent when the worker restarts?"));
      continue;
    }
    // a is the 0-based answer number, and it also picks the percentage (5 to 94) and the docs
    // path.
    const int a = i / 2;
    std::string text =
        "## 回答 " + std::to_string(a) +
        "\n\n"
        "Roughly **" +
        std::to_string(a % 90 + 5) +
        "%** of the time goes into the connection pool, not the JSON payload. "
        "東京では朝の時間帯に混雑します。そのため、*早めの出発* をおすすめします。\n\n"
        "- First, measure the `retry_loop` with a cold cache.\n"
        "- 次に、ログを確認してください (see https://example.com/docs/" +
        std::to_string(a) +
        ").\n"
        "- Finally, compare the results 📊\n\n"
        "> The session token should stay stable after a restart. "
        "セッションは再起動後も維持されます。\n";
    // attach_mathml finds these answers by this exact inline TeX, so editing the string here
    // breaks that match.
    if (math) {
      text +=
          "\nThe expected distance \\( E[|x-y|] \\) of two uniform points is\n\\[\nE[|x-y|] = "
          "\\int_0^1 \\int_0^1 |x-y| \\, dx \\, dy = \\frac{1}{3}\n\\]\n";
    }
    std::vector<CodeBlock> blocks;
    // Spread code blocks and tables evenly over the assistant messages.
    const int remaining = assistants - a;
    // This is the ceiling of the blocks left over the answers left. With 10 blocks over 4 answers,
    // the answers get 3, 3, 2 and 2.
    int want = remaining > 0 ? (codes_left + remaining - 1) / remaining : codes_left;
    for (int k = 0; k < want && codes_left > 0; ++k, --codes_left) {
      // Samples cycle by (a+k) mod 20, so consecutive answers start at different languages.
      blocks.push_back(
          samples[static_cast<std::size_t>((a + k) % static_cast<int>(samples.size()))]);
      text += "\n[[KIVO_CODE_BLOCK_" + std::to_string(k) + "]]\n";
    }
    // A table goes into answer a when floor(a*tables/assistants) steps up at a+1. With 2 tables
    // over 5 answers, answers 2 and 4 get them. At most one table is added per answer.
    if (tables_left > 0 && remaining > 0 &&
        (a * tables) / std::max(1, assistants) != ((a + 1) * tables) / std::max(1, assistants)) {
      --tables_left;
      text +=
          "\n| 項目 | 東京 | Osaka | 備考 |\n|:---|---:|---:|---|\n| 気温 | 18 | 20 | 晴れ sunny "
          "|\n"
          "| 混雑 | 高い | 普通 | peak 8-9am |\n| 費用 | ¥1,200 | ¥900 | per day |\n";
    }
    text += "\nまとめ: 小さな変更から始めましょう。Start small and measure again.";
    out.push_back(make_message("assistant", text, blocks));
  }
  return out;
}

// Only assistant messages containing the exact inline formula are touched, and their math list is
// replaced, not appended to. Each entry holds the TeX, a display flag that is true only for the
// block formula, and its MathML.
void attach_mathml(std::vector<ChatMessage>& messages) {
  for (ChatMessage& m : messages) {
    if (m.role != "assistant" || m.text.find("\\( E[|x-y|] \\)") == std::string::npos) continue;
    m.math = {
        {"E[|x-y|]", false,
         "<math xmlns=\"http://www.w3.org/1998/Math/MathML\"><semantics><mrow><mi>E</mi><mo "
         "stretchy=\"false\">[</mo><mi "
         "mathvariant=\"normal\">∣</mi><mi>x</mi><mo>−</mo><mi>y</mi><mi "
         "mathvariant=\"normal\">∣</mi><mo stretchy=\"false\">]</mo></mrow><annotation "
         "encoding=\"application/x-tex\">E[|x-y|]</annotation></semantics></math>"},
        {"E[|x-y|] = \\int_0^1 \\int_0^1 |x-y| \\, dx \\, dy = \\frac{1}{3}", true,
         "<math xmlns=\"http://www.w3.org/1998/Math/MathML\" "
         "display=\"block\"><semantics><mrow><mi>E</mi><mo stretchy=\"false\">[</mo><mi "
         "mathvariant=\"normal\">∣</mi><mi>x</mi><mo>−</mo><mi>y</mi><mi "
         "mathvariant=\"normal\">∣</mi><mo "
         "stretchy=\"false\">]</mo><mo>=</mo><msubsup><mo>∫</mo><mn>0</mn><mn>1</mn></"
         "msubsup><msubsup><mo>∫</mo><mn>0</mn><mn>1</mn></msubsup><mi "
         "mathvariant=\"normal\">∣</mi><mi>x</mi><mo>−</mo><mi>y</mi><mi "
         "mathvariant=\"normal\">∣</mi><mtext> </mtext><mi>d</mi><mi>x</mi><mtext> </mtext><mi>d</"
         "mi><mi>y</mi><mo>=</mo><mfrac><mn>1</mn><mn>3</mn></mfrac></mrow><annotation "
         "encoding=\"application/x-tex\">E[|x-y|] = \\int_0^1 \\int_0^1 |x-y| \\, dx \\, dy = "
         "\\frac{1}{3}</annotation></semantics></math>"},
    };
  }
}

}  // namespace kivo::test

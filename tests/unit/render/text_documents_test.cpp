// Markdown and plain-text documents, the header lines and role labels every format shares, and
// the edition's wrappers.

#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/localization.h"
#include "render/edition_renderers.h"
#include "render/renderers.h"
#include "render_test_util.h"
#include "support/test_env.h"

namespace kivo::render {
namespace {

using test::make_message;

// Each test gets an IsolatedProfile whose environment and settings file the renderers read. SetUp
// starts every test in English with all three header lines off.
class TextDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_.env().set("LANGUAGE", "en");
    headers(false, false, false);
  }
  // Each setting uses a different spelling for on and off ("1"/"0", "true"/"off", "yes"/"no"), so
  // all six spellings are exercised by the cases below.
  void headers(bool ts, bool url, bool tags) {
    profile_.env().set("BODY_INCLUDE_TIMESTAMP", ts ? "1" : "0");
    profile_.env().set("BODY_INCLUDE_URL", url ? "true" : "off");
    profile_.env().set("BODY_INCLUDE_TAGS", tags ? "yes" : "no");
  }
  DocumentInput input(std::vector<ChatMessage> messages) {
    DocumentInput in;
    in.title = "Title";
    in.url = " https://chatgpt.com/c/1 ";
    in.ts = "2026-01-02 03:04:05";
    in.tags = "#a #b";
    in.messages = std::move(messages);
    return in;
  }
  test::IsolatedProfile profile_;
};

// Markdown puts "# Title" first, quotes the header lines, and heads each message with "---" and
// "### n. Role". The text form writes plain header lines and "----- n. Role -----". With no
// messages there is no message separator, while an empty message still gets its heading.
TEST_F(TextDocuments, LayoutOfBothFormats) {
  struct Case {
    const char* name;
    bool ts, url, tags;
    std::vector<ChatMessage> messages;
    const char* markdown;
    const char* text;  // with role labels
  } cases[] = {
      {"no messages, all header lines",
       true,
       true,
       true,
       {},
       "# Title\n\n> Saved at: 2026-01-02 03:04:05\n> URL: https://chatgpt.com/c/1\n> Tags: #a "
       "#b\n",
       "Title\nSaved at: 2026-01-02 03:04:05\nURL: https://chatgpt.com/c/1\nTags: #a #b\n"},
      {"no header lines",
       false,
       false,
       false,
       {make_message("user", "hi"), make_message("assistant", "")},
       "# Title\n\n\n---\n\n### 1. User\n\nhi\n\n---\n\n### 2. Assistant\n",
       "Title\n\n----- 1. User -----\nhi\n\n----- 2. Assistant -----\n"},
      {"code fenced in Markdown and bare in text, images linked or marked, CRLF normalised",
       false,
       true,
       false,
       {make_message(
           "assistant", "Run:\r\n[[KIVO_CODE_BLOCK_0]]\r\n[[KIVO_IMAGE_0]] [[KIVO_IMAGE_1]]",
           {{"ls\n-la", "sh"}},
           {ImageBlock{"web", "https://x.test/a.png", "", "Web", "", "", false, false, ""},
            ImageBlock{"", "", "data:image/png;base64,AA==", "Shot", "", "", false, false, ""}})},
       "# Title\n\n> URL: https://chatgpt.com/c/1\n\n---\n\n### 1. Assistant\n\nRun:\n\n\n```sh\nls\n"
       "-la\n```\n\n\n[web](https://x.test/a.png) [画像: Shot]\n",
       "Title\nURL: https://chatgpt.com/c/1\n\n----- 1. Assistant -----\nRun:\nls\n-la\n[画像: "
       "Web] [画像: Shot]\n"},
  };
  for (auto& c : cases) {
    // headers() changes the environment right before each render, so each case sees its own
    // settings, not those of the previous case.
    headers(c.ts, c.url, c.tags);
    const DocumentInput in = input(c.messages);
    EXPECT_EQ(render_markdown(in), c.markdown) << c.name;
    EXPECT_EQ(render_text(in), c.text) << c.name;
  }
}

// With URL and tags on, the URL line appears even for an empty URL. A temporary chat replaces a
// non-empty URL with the notice, but an empty one stays empty and loses the space after the colon.
// Tags that are blank after trimming, or absent, drop the Tags line.
TEST_F(TextDocuments, HeaderLinesFollowSettingsAndTemporaryChats) {
  struct Case {
    const char* name;
    std::string url;
    bool temporary;
    std::optional<std::string> tags;
    const char* text;
  } cases[] = {
      {"empty URL still gives the line", "", false, "#a", "Title\nURL: \nTags: #a\n"},
      {"temporary chat shows the notice", "https://chatgpt.com/?temporary-chat=true", true, "  ",
       "Title\nURL: Temporary chat: cannot reopen\n"},
      {"temporary with empty URL keeps the empty value", "", true, std::nullopt, "Title\nURL:\n"},
  };
  headers(false, true, true);
  for (const auto& c : cases) {
    DocumentInput in = input({});
    in.url = c.url;
    in.is_temporary_chat = c.temporary;
    in.tags = c.tags;
    EXPECT_EQ(render_text(in), c.text) << c.name;
  }
  // Without environment values the settings file decides (its default is off).
  profile_.env().set("BODY_INCLUDE_TIMESTAMP", std::nullopt);
  profile_.env().set("BODY_INCLUDE_URL", std::nullopt);
  profile_.env().set("BODY_INCLUDE_TAGS", std::nullopt);
  EXPECT_EQ(render_text(input({})), "Title\n");
  // The settings file accepts the string "yes" and JSON true alike; tags stay off because the key
  // is missing.
  test::write_text(profile_.settings_file(),
                   R"({"BODY_INCLUDE_TIMESTAMP": "yes", "BODY_INCLUDE_URL": true})");
  EXPECT_EQ(render_text(input({})),
            "Title\nSaved at: 2026-01-02 03:04:05\nURL: https://chatgpt.com/c/1\n");
}

// "participant" maps to "Other User", and an unknown role such as "critic" falls back to "Message"
// in both languages. A display_role is trimmed and wins over the role's label, even for "user".
TEST_F(TextDocuments, RoleLabelsPerLanguage) {
  ChatMessage named = make_message("participant", "x");
  named.display_role = " 佐藤 ";
  ChatMessage named_user = make_message("user", "x");
  named_user.display_role = "Me";
  const std::vector<ChatMessage> messages = {make_message("user", "x"),
                                             make_message("assistant", "x"),
                                             make_message("system", "x"),
                                             make_message("tool", "x"),
                                             make_message("participant", "x"),
                                             make_message("critic", "x"),
                                             named,
                                             named_user};
  struct Case {
    const char* lang;
    std::string assistant_label;
    std::vector<std::string> labels;
  } cases[] = {
      {"en", "", {"User", "Assistant", "System", "Tool", "Other User", "Message", "佐藤", "Me"}},
      {"ja",
       "",
       {"ユーザー", "アシスタント", "システム", "ツール", "他のユーザー", "Message", "佐藤", "Me"}},
      {"ja",
       "ChatGPT",
       {"ユーザー", "ChatGPT", "システム", "ツール", "他のユーザー", "Message", "佐藤", "Me"}},
  };
  // The assistant_label only replaces the assistant's label; an empty one keeps the localised
  // default.
  for (const auto& c : cases) {
    profile_.env().set("LANGUAGE", c.lang);
    const std::string md = render_markdown(input(messages), c.assistant_label);
    // Passing false as the second argument selects the "[n] Label" heading form instead of the
    // dashed one, as the expected strings show.
    const std::string txt = render_text(input(messages), false, c.assistant_label);
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      EXPECT_NE(md.find("### " + n + ". " + c.labels[i] + "\n"), std::string::npos)
          << c.lang << " " << c.labels[i];
      EXPECT_NE(txt.find("[" + n + "] " + c.labels[i] + "\n"), std::string::npos)
          << c.lang << " " << c.labels[i];
    }
  }
}

// Three things are checked here: shopping links, the chart marker and the product marker.
TEST_F(TextDocuments, TextFormReducesShoppingLinksAndAlignsChartsAndTables) {
  // The chart payload is Base64 JSON: categories give the rows and each series gives a column. In
  // text, 20.0 prints as "20".
  const std::string chart =
      "[[KIVO_CHART:" +
      test::b64(R"({"cats":["東京","Osaka"],"series":[{"label":"気温","values":[18,20.0]}]})") +
      "]]";
  const std::string products =
      "[[KIVO_PRODUCTS:" + test::b64(R"([{"t":"| Kettle |","p":"¥1"}])") + "]]";
  // In text, only the shopping-search link is reduced to its label ("V60"); the ordinary link
  // stays as Markdown.
  const std::string shop =
      "[V60](https://www.google.com/search?ibp=oshop&q=v60) and [doc](https://x.test/a)";
  const DocumentInput in =
      input({make_message("assistant", shop + "\n\n" + chart + "\n\n" + products)});
  // The text table is aligned by display width: "Osaka" (5) sets column 1's width, so "項目" and
  // "東京" (4 each) get one extra space. The product marker becomes the title and price joined by "
  // / ".
  EXPECT_EQ(render_text(in, false),
            "Title\n\n[1] Assistant\nV60 and [doc](https://x.test/a)\n\n"
            "| 項目  | 気温 |\n| ----- | ---- |\n| 東京  | 18   |\n| Osaka | 20   |\n\n| Kettle | "
            "/ ¥1\n");
  // Markdown keeps every link and writes the chart table unpadded with "|---|" separators.
  EXPECT_EQ(
      render_markdown(in),
      "# Title\n\n\n---\n\n### 1. Assistant\n\n" + shop +
          "\n\n| 項目 | 気温 |\n|---|---|\n| 東京 | 18 |\n| Osaka | 20 |\n\n| Kettle | / ¥1\n");
}

// The Markdown file read by a real Markdown renderer (cmark-gfm, as GitHub uses): every code block
// is a code element with its language and its exact body, formulas are "$" math with their TeX
// unchanged; the text file keeps the TeX as written.
TEST_F(TextDocuments, MarkdownCodeAndMathReadBackThroughCmarkGfm) {
  // Bodies that are easy to misread: a leading "#" line that must not turn into a heading, a line
  // of three backticks that must not close the fence, "${x}", "$HOME" and quotes next to "$" math,
  // and "<" that HTML must escape.
  const std::vector<CodeBlock> codes = {
      {"# a comment, not a heading\ndef f(x):\n    return x  # indented", "python"},
      {"const s = `tpl ${x}`;\n```\nnot a fence end", "javascript"},
      {"#include <cstdio>\nint main() { return 0; }", "cpp"},
      {"echo \"$HOME\" && ls -la\n  indented", "bash"},
      {"SELECT * FROM t WHERE a < 2;", "sql"},
  };
  // Inline \( \) must become $…$ and display \[ \] a "$$" block, while "$5" is left alone.
  const std::string text =
      "Code:\n[[KIVO_CODE_BLOCK_0]]\n- item\n[[KIVO_CODE_BLOCK_1]]\n[[KIVO_CODE_BLOCK_2]]\n"
      "[[KIVO_CODE_BLOCK_3]]\n[[KIVO_CODE_BLOCK_4]]\nThe mean \\(E[|x-y|]\\) costs $5:\n"
      "\\[\nE[|x-y|] = \\int_0^1 \\int_0^1 |x-y| \\, dx \\, dy\n\\]\nend";
  ChatMessage user = make_message("user", "why \\(x\\)?");
  const DocumentInput in = input({user, make_message("assistant", text, codes)});
  const std::string md = render_markdown(in);

  // cmark returns a malloc'd buffer, so its contents are copied into html before free() releases
  // it.
  char* raw = cmark_markdown_to_html(md.data(), md.size(), CMARK_OPT_DEFAULT);
  const std::string html = raw;
  free(raw);
  // Escapes the same four characters cmark escapes inside code, so the expected element can be
  // compared as text.
  auto escaped = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '&') out += "&amp;";
      else if (c == '"') out += "&quot;";
      else out += c;
    }
    return out;
  };
  for (const auto& c : codes) {
    // cmark ends the code text with a newline before </code>, so each body must come back
    // unchanged plus that newline.
    const std::string element =
        "<pre><code class=\"language-" + c.lang + "\">" + escaped(c.body) + "\n</code></pre>";
    EXPECT_NE(html.find(element), std::string::npos) << c.lang << "\n" << html;
  }
  // If the "#" line had escaped its fence, cmark would have made it an <h1>.
  EXPECT_EQ(html.find("<h1>a comment"), std::string::npos);
  EXPECT_NE(md.find("The mean $E[|x-y|]$ costs $5:\n"), std::string::npos) << md;
  EXPECT_NE(md.find("\n$$\nE[|x-y|] = \\int_0^1 \\int_0^1 |x-y| \\, dx \\, dy\n$$\n"),
            std::string::npos)
      << md;
  // What the user typed stays as typed.
  EXPECT_NE(md.find("why \\(x\\)?"), std::string::npos);

  // The text form keeps \( \) and \[ \] as written, and code bodies verbatim, including the
  // backtick line.
  const std::string txt = render_text(in);
  EXPECT_NE(txt.find("The mean \\(E[|x-y|]\\) costs $5:\n\\[\nE[|x-y|] = \\int_0^1"),
            std::string::npos)
      << txt;
  EXPECT_NE(txt.find(codes[1].body), std::string::npos);
}

// Artifacts get their title before the code; attached files follow the text as a quoted, fenced
// block in Markdown (nothing in them is read as Markdown or HTML) and an indented one in text.
TEST_F(TextDocuments, ArtifactsAndAttachedFiles) {
  // The first file name holds characters Markdown and HTML would read, and its content contains a
  // three-backtick line. The size 1536 bytes is shown as "1.5 KB" (1536 / 1024). The second file
  // has no name, type or size, so its heading is just "Attached file".
  ChatMessage files = make_message("user", "Check these");
  files.attached_files = {{"a<b>.html", "<script>x</script>\n```\nfence\n", "text/html", 1536},
                          {"", "pasted", "", std::nullopt}};
  // With local_href set, the Markdown links the file under the bold title instead of putting the
  // file name in parentheses. The text form keeps the parenthesised name.
  CodeBlock linked{"# Report", "markdown", "Q3 report", "q3 report.md"};
  linked.local_href = "Doc_files/q3%20report.md";
  struct Case {
    const char* name;
    ChatMessage message;
    std::string markdown;  // the message's part of each document
    std::string text;
    std::string html;  // in the Markdown read back by cmark-gfm
  } cases[] = {
      {"a titled code block",
       make_message("assistant", "Here:\n[[KIVO_CODE_BLOCK_0]]\nDone.",
                    {{"let x = 1;", "js", "Todo *app* <v2>", "todo_app.jsx"}}),
       "Here:\n\n\n**Todo \\*app\\* \\<v2\\>** (todo\\_app.jsx)\n\n```js\nlet x = 1;\n```\n\n\n"
       "Done.\n",
       "Here:\nTodo *app* <v2> (todo_app.jsx)\nlet x = 1;\nDone.\n",
       "<p><strong>Todo *app* &lt;v2&gt;</strong> (todo_app.jsx)</p>\n<pre><code "
       "class=\"language-js\">let x = 1;\n</code></pre>"},
      {"an artifact saved beside the document is linked under its title",
       make_message("assistant", "Here:\n[[KIVO_CODE_BLOCK_0]]\nDone.", {linked}),
       "Here:\n\n\n**Q3 report**\n\n[q3 report.md](Doc_files/q3%20report.md)\n\n```markdown\n"
       "# Report\n```\n\n\nDone.\n",
       "Here:\nQ3 report (q3 report.md)\n# Report\nDone.\n",
       "<p><strong>Q3 report</strong></p>\n<p><a href=\"Doc_files/q3%20report.md\">q3 "
       "report.md</a></p>\n<pre><code class=\"language-markdown\"># Report\n</code></pre>"},
      {"attached files with characters Markdown and HTML would read", files,
       "Check these\n\n> **Attached file: a\\<b\\>.html** (1.5 KB)\n>\n> ````\n> "
       "<script>x</script>\n> ```\n> fence\n> ````\n\n> **Attached file**\n>\n> ```\n> pasted\n> "
       "```\n",
       "Check these\n\n[Attached file: a<b>.html (1.5 KB)]\n    <script>x</script>\n    ```\n    "
       "fence\n\n[Attached file]\n    pasted\n",
       "<blockquote>\n<p><strong>Attached file: a&lt;b&gt;.html</strong> (1.5 KB)</p>\n"
       "<pre><code>&lt;script&gt;x&lt;/script&gt;\n```\nfence\n</code></pre>\n</blockquote>\n"
       "<blockquote>\n<p><strong>Attached file</strong></p>\n<pre><code>pasted\n</code></pre>\n"
       "</blockquote>"},
  };
  for (auto& c : cases) {
    const DocumentInput in = input({c.message});
    const std::string md = render_markdown(in);
    // Only the tail is compared: this message's heading plus its part, which the cases hold.
    const std::string md_head =
        c.message.role == "user" ? "### 1. User\n\n" : "### 1. Assistant\n\n";
    EXPECT_TRUE(md.ends_with(md_head + c.markdown)) << c.name << "\n" << md;
    const std::string txt = render_text(in);
    const std::string txt_head =
        c.message.role == "user" ? "----- 1. User -----\n" : "----- 1. Assistant -----\n";
    EXPECT_TRUE(txt.ends_with(txt_head + c.text)) << c.name << "\n" << txt;
    // The third check reads the Markdown back through cmark to prove the escaping and fences give
    // the intended HTML.
    char* raw = cmark_markdown_to_html(md.data(), md.size(), CMARK_OPT_DEFAULT);
    const std::string html = raw;
    free(raw);
    EXPECT_NE(html.find(c.html), std::string::npos) << c.name << "\n" << html;
  }
}

// Reasoning is written only when KEEP_REASONING is set. It then comes before the answer as a
// quoted block: a bold label in Markdown and a plain one in text. Blank lines become ">" lines and
// inner Markdown is left as written.
TEST_F(TextDocuments, ReasoningIsAQuotedBlockBeforeTheAnswerOnlyWhenAskedFor) {
  ChatMessage answer = make_message("assistant", "The answer.");
  answer.reasoning = "First I checked.\n\nThen I **added**.";
  const DocumentInput in = input({make_message("user", "q"), answer});
  for (const char* lang : {"en", "ja"}) {
    profile_.env().set("LANGUAGE", lang);
    const bool en = std::string(lang) == "en";
    const std::string label = en ? "Reasoning" : "推論";
    const std::string assistant = en ? "Assistant" : "アシスタント";
    // nullopt removes the variable; the default is to leave reasoning out.
    profile_.env().set("KEEP_REASONING", std::nullopt);
    EXPECT_EQ(render_markdown(in).find("First I checked"), std::string::npos);
    EXPECT_EQ(render_text(in).find("First I checked"), std::string::npos);
    profile_.env().set("KEEP_REASONING", "1");
    EXPECT_NE(render_markdown(in).find("\n\n### 2. " + assistant + "\n\n> **" + label +
                                       "**\n>\n> First I checked.\n>\n> Then I **added**.\n\n"
                                       "The answer.\n"),
              std::string::npos)
        << render_markdown(in);
    EXPECT_NE(render_text(in).find("----- 2. " + assistant + " -----\n> " + label +
                                   "\n>\n> First I checked.\n>\n> Then I **added**.\n\n"
                                   "The answer.\n"),
              std::string::npos)
        << render_text(in);
  }
}

// Every message read from the fixture must get its numbered heading in both formats, here with
// "ChatGPT" as the assistant label.
TEST_F(TextDocuments, FixtureSnapshotRendersEveryMessage) {
  const auto messages =
      test::load_snapshot_messages(std::string(KIVO_TEST_DATA_DIR) + "/render/snapshot.json");
  const DocumentInput in = input(messages);
  const std::string md = render_markdown(in, "ChatGPT");
  const std::string txt = render_text(in, false, "ChatGPT");
  for (std::size_t i = 1; i <= messages.size(); ++i) {
    EXPECT_NE(md.find("### " + std::to_string(i) + ". "), std::string::npos) << i;
    EXPECT_NE(txt.find("[" + std::to_string(i) + "] "), std::string::npos) << i;
  }
  // The broken markers of the fixture vanish; a marker without an image list stays as typed.
  for (const std::string& doc : {md, txt}) {
    EXPECT_EQ(doc.find("KIVO_PRODUCTS"), std::string::npos);
    EXPECT_EQ(doc.find("KIVO_CHART"), std::string::npos);
    EXPECT_EQ(doc.find("KIVO_IMGCAP"), std::string::npos);
    EXPECT_NE(doc.find("no image list: [[KIVO_IMAGE_0]] stays as typed"), std::string::npos);
    EXPECT_NE(
        doc.find(
            "bad products  and  and  empty chart,  empty caption,  out of range,  out of range."),
        std::string::npos);
  }
  // A valid product marker becomes one text line of fields joined by " / ".
  EXPECT_NE(txt.find("Hario V60 ドリッパー / ¥5,500 / Amazon.co.jp / ★3.9 (1348)"),
            std::string::npos);
  EXPECT_NE(txt.find("*出典: Wikimedia Commons*"), std::string::npos);
}

// Detection needs a scheme and a host of chatgpt.com, a subdomain of it, or chat.openai.com; the
// host is compared case-insensitively. A host that only starts with that name, or merely contains
// it, does not count. A temporary-chat value is read after decoding and trimming, so "%201%20"
// counts. One truthy occurrence among repeated parameters is enough, while "0" and a missing
// parameter are not.
TEST(TemporaryChat, DetectedFromTheServiceUrlOnly) {
  test::ensure_edition_registered();
  struct Case {
    const char* url;
    bool temporary;
  } cases[] = {
      {"https://chatgpt.com/?temporary-chat=true", true},
      {"https://chatgpt.com/c/abc?model=x&temporary-chat=%201%20", true},
      {"https://CHATGPT.com/?temporary-chat=ON", true},
      {"https://sub.chatgpt.com/?temporary-chat=yes#frag", true},
      {"https://chat.openai.com/?temporary-chat=1", true},
      {"https://chatgpt.com/?temporary-chat=false&temporary-chat=1", true},
      {"https://chatgpt.com/?temporary-chat=0", false},
      {"https://chatgpt.com/c/abc", false},
      {"https://example.com/?temporary-chat=1", false},
      {"https://notchatgpt.com/?temporary-chat=1", false},
      {"https://chatgpt.com.evil.test/?temporary-chat=1", false},
      {"chatgpt.com/?temporary-chat=1", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(edition::is_temporary_chat_url(c.url), c.temporary) << c.url;
}

// The edition wrappers label the assistant "ChatGPT" and derive is_temporary_chat from the URL by
// default.
TEST_F(TextDocuments, EditionWrappersUseTheEditionLabelAndDeriveTemporaryChats) {
  headers(false, true, false);
  const std::vector<ChatMessage> messages = {make_message("user", "q"),
                                             make_message("assistant", "a")};
  const std::string temporary_url = "https://chatgpt.com/?temporary-chat=true";
  EXPECT_EQ(edition::render_text("T", temporary_url, "ts", messages),
            "T\nURL: Temporary chat: cannot reopen\n\n[1] User\nq\n\n[2] ChatGPT\na\n");
  // The sixth argument false turns that derivation off, so the raw URL is printed; the fifth is
  // the tags, absent here.
  EXPECT_EQ(edition::render_text("T", temporary_url, "ts", messages, std::nullopt, false),
            "T\nURL: " + temporary_url + "\n\n[1] User\nq\n\n[2] ChatGPT\na\n");
  EXPECT_NE(edition::render_markdown("T", "u", "ts", messages).find("### 2. ChatGPT\n"),
            std::string::npos);
  EXPECT_NE(
      edition::render_html("T", "u", "ts", messages).find("<span class=\"role\">ChatGPT</span>"),
      std::string::npos);
}

}  // namespace
}  // namespace kivo::render

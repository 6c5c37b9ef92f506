// Code colouring: fence words to definitions, the content guesser, themes and token rules.

#include "render/highlight.h"

#include <gtest/gtest.h>

#include <thread>

#include "render/text_support.h"

namespace kivo::render {
namespace {

// Every word in the alias table must resolve; the cases then cover case-insensitive lookup, lookup
// by definition name and by file extension, and words that resolve to nothing on purpose.
TEST(Highlight, EveryAliasNamesARealDefinition) {
  for (const auto& word : aliased_fence_words()) {
    EXPECT_FALSE(definition_for_language(word).empty()) << word;
  }
  struct Case {
    const char* word;
    const char* definition;
  } cases[] = {
      {"py", "Python"},
      {"PY", "Python"},
      {"Python", "Python"},
      {"js", "JavaScript"},
      {"tsx", "TypeScript React (TSX)"},
      {"sh", "Bash"},
      {"c++", "C++"},
      {"csharp", "C#"},
      {"ps1", "PowerShell"},
      {"yml", "YAML"},
      {"ini", "INI Files"},
      {"objective-c", "Objective-C"},
      // Not in the table: a definition name in any case, or a file extension.
      {"lua", "Lua"},
      {"hpp", "C++"},
      {"pyw", "Python"},
      // Plain text and unknown words colour nothing.
      {"text", ""},
      {"plaintext", ""},
      {"foo", ""},
      {"", ""},
  };
  // An empty result means no definition, so callers leave such a block uncoloured.
  for (const auto& c : cases) EXPECT_EQ(definition_for_language(c.word), c.definition) << c.word;
}

// The guesser answers only on distinctive openings or constructs: a shebang, a PHP or XML opening,
// a doctype or tag, parseable JSON, a diff header, shell prompts, or keywords typical of one
// language. An import line with braces and from is taken as JavaScript, while a bare import is
// taken as Python.
TEST(Highlight, GuessesOnlyWhenSure) {
  struct Case {
    const char* code;
    const char* guess;
  } cases[] = {
      {"#!/usr/bin/env python3\nprint(1)", "Python"},
      {"#!/bin/sh\necho hi", "Bash"},
      {"<?php echo 1;", "PHP (HTML)"},
      {"<?xml version=\"1.0\"?><a/>", "XML"},
      {"<!DOCTYPE html>\n<html></html>", "HTML"},
      {"<div class=\"a\">x</div>", "HTML"},
      {"{\"a\": [1, 2]}", "JSON"},
      {"#include <stdio.h>\nint main() {}", "C++"},
      {"diff --git a/x b/x\n--- a/x\n+++ b/x", "Diff"},
      {"def f(x):\n    return x * 2", "Python"},
      {"import os\nprint(os.getcwd())", "Python"},
      {"package main\n\nfunc main() {}", "Go"},
      {"fn main() {\n    println!(\"hi\");\n}", "Rust"},
      {"public static void main(String[] a) {}", "Java"},
      {"using System;\nConsole.WriteLine(1);", "C#"},
      {"const x = require('x');\nconsole.log(x);", "JavaScript"},
      {"import { a } from './a';\nexport const b = a;", "JavaScript"},
      {"let n: number = 1;\ninterface A { b: string }", "TypeScript"},
      {"SELECT a FROM t WHERE b = 1;", "SQL"},
      {"$ npm install\n$ npm test", "Bash"},
      {"FROM alpine\nRUN apk add curl", "Dockerfile"},
      {"name: kivo\nversion: 1\nitems:\n  - a", "YAML"},
      // Unsure: left uncoloured.
      {"hello world", ""},
      {"x = 1", ""},
      {"{not json", ""},
      {"", ""},
  };
  // Ambiguous text such as "x = 1", broken JSON and empty input all give an empty string.
  for (const auto& c : cases) EXPECT_EQ(guess_language(c.code), c.guess) << c.code;
}

TEST(Highlight, HtmlSpansEscapeAndCoverEveryCharacter) {
  // The input ends in two line breaks and holds '<', '&' and a comment, each checked below.
  const auto html = highlight_code("if a < b:\n    s = \"x & y\"  # note\n\n", "python");
  ASSERT_TRUE(html);
  // Trailing line breaks are trimmed before highlighting, so no blank final line is emitted.
  EXPECT_EQ(html->find("\n\n"), std::string::npos) << "trailing line breaks are removed: " << *html;
  EXPECT_NE(html->find("&lt;"), std::string::npos) << *html;
  EXPECT_NE(html->find("&amp;"), std::string::npos) << *html;
  // The comment is one span covering the '#' and its text up to the line end.
  EXPECT_NE(html->find("<span class=\"co\"># note</span>"), std::string::npos) << *html;
  // Stripping the spans gives back the code.
  std::string text;
  // Removes every tag by jumping from '<' to the next '>'; the loop's increment then steps past
  // it, leaving only text and entities.
  for (std::size_t i = 0; i < html->size(); ++i) {
    if ((*html)[i] == '<') {
      i = html->find('>', i);
      continue;
    }
    text += (*html)[i];
  }
  // The text left between tags is the escaped code without its trailing breaks, so the spans cover
  // every character and drop none.
  EXPECT_EQ(text, "if a &lt; b:\n    s = \"x &amp; y\"  # note");
  // Plain text gives no value; an unknown name falls back to guessing, which fails on "hello
  // world" but succeeds on an #include line.
  EXPECT_FALSE(highlight_code("anything", "text"));
  EXPECT_FALSE(highlight_code("hello world", "foo"));
  EXPECT_TRUE(highlight_code("#include <x>\n", "foo")) << "an unknown name falls back to a guess";
}

// The coloured HTML of blocks in several languages, as the saved documents carry it: the span
// writer may change how it works, never what it writes. Non-ASCII text (2- and 3-byte UTF-8) and
// escaped characters inside and between spans are covered. A new highlighter version that
// changes a case here changes saved documents: review it before taking its output.
TEST(Highlight, ColouredHtmlOfSampleBlocksStaysTheSame) {
  struct Case {
    const char* lang;
    const char* code;
    const char* html;
  } cases[] = {
      {"python",
       "def fib(n: int) -> int:\n    \"\"\"Return the n-th Fibonacci number.\"\"\"\n    a, b = "
       "0, 1\n"
       "    for _ in range(n):\n        a, b = b, a + b\n    return a\n\nprint(fib(10))  # 55",
       R"__(<span class="kw">def</span> fib(n: <span class="bi">int</span>) <span class="op">-&gt;</span> <span class="bi">int</span>:
    <span class="co">"""Return the n-th Fibonacci number."""</span>
    a, b <span class="op">=</span> <span class="dv">0</span>, <span class="dv">1</span>
    <span class="cf">for</span> _ <span class="kw">in</span> <span class="bi">range</span>(n):
        a, b <span class="op">=</span> b, a <span class="op">+</span> b
    <span class="cf">return</span> a

<span class="bi">print</span>(fib(<span class="dv">10</span>))  <span class="co"># 55</span>)__"},
      {"go",
       "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tmsg := "
       "\"こんにちは\"\n\tfmt.Println(msg)\n}",
       R"__(<span class="kw">package</span> main

<span class="kw">import</span> <span class="st">"fmt"</span>

<span class="kw">func</span> main<span class="op">()</span> <span class="op">{</span>
	msg <span class="op">:=</span> <span class="st">"こんにちは"</span>
	fmt<span class="op">.</span>Println<span class="op">(</span>msg<span class="op">)</span>
<span class="op">}</span>)__"},
      {"cpp",
       "#include <vector>\n\nint sum(const std::vector<int>& v) {\n    int s = 0;\n"
       "    for (int x : v) s += x;  // a < b && c > d\n    return s;\n}",
       R"__(<span class="pp">#include </span><span class="im">&lt;vector&gt;</span>

<span class="dt">int</span> sum<span class="op">(</span><span class="at">const</span> <span class="bi">std::vector</span><span class="op">&lt;</span><span class="dt">int</span><span class="op">&gt;&amp;</span> v<span class="op">)</span> <span class="op">{</span>
    <span class="dt">int</span> s <span class="op">=</span> <span class="dv">0</span><span class="op">;</span>
    <span class="cf">for</span> <span class="op">(</span><span class="dt">int</span> x <span class="op">:</span> v<span class="op">)</span> s <span class="op">+=</span> x<span class="op">;</span>  <span class="co">// a &lt; b &amp;&amp; c &gt; d</span>
    <span class="cf">return</span> s<span class="op">;</span>
<span class="op">}</span>)__"},
      {"csharp",
       "using System;\n\nclass Program {\n    static void Main() => "
       "Console.WriteLine(\"¥1,000\");\n}",
       R"__(<span class="kw">using</span> System<span class="op">;</span>

<span class="kw">class</span> Program <span class="op">{</span>
    <span class="kw">static</span> <span class="dt">void</span> <span class="fn">Main</span><span class="op">()</span> <span class="op">=&gt;</span> Console<span class="op">.</span><span class="fn">WriteLine</span><span class="op">(</span><span class="st">"¥1,000"</span><span class="op">);</span>
<span class="op">}</span>)__"},
      {"php",
       "<?php\n$prices = ['ramen' => 900, 'sushi' => 3200];\nforeach ($prices as $k => $v) {\n"
       "    echo \"$k: $v\\n\";\n}",
       R"__(<span class="kw">&lt;?php</span>
<span class="va">$prices</span> <span class="op">=</span> [<span class="st">'ramen'</span> =&gt; <span class="dv">900</span><span class="ot">,</span> <span class="st">'sushi'</span> =&gt; <span class="dv">3200</span>]<span class="ot">;</span>
<span class="cf">foreach</span> (<span class="va">$prices</span> <span class="kw">as</span> <span class="va">$k</span> =&gt; <span class="va">$v</span>) {
    <span class="kw">echo</span> <span class="st">"</span><span class="va">$k</span><span class="st">: </span><span class="va">$v</span><span class="sc">\n</span><span class="st">"</span><span class="ot">;</span>
})__"},
      {"html",
       "<!DOCTYPE html>\n<html lang=\"ja\">\n  <body><p class=\"note\">旅のメモ &amp; "
       "links</p></body>\n</html>",
       R"__(<span class="dt">&lt;!DOCTYPE </span>html<span class="dt">&gt;</span>
<span class="kw">&lt;html</span><span class="ot"> lang=</span><span class="st">"ja"</span><span class="kw">&gt;</span>
  <span class="kw">&lt;body&gt;&lt;p</span><span class="ot"> class=</span><span class="st">"note"</span><span class="kw">&gt;</span>旅のメモ <span class="dv">&amp;amp;</span> links<span class="kw">&lt;/p&gt;&lt;/body&gt;</span>
<span class="kw">&lt;/html&gt;</span>)__"},
      {"diff",
       "--- a/plan.md\n+++ b/plan.md\n@@ -1,2 +1,2 @@\n-Day 1: Asakusa\n+Day 1: Asakusa and "
       "Ueno",
       R"__(<span class="kw">--- a/plan.md</span>
<span class="dt">+++ b/plan.md</span>
<span class="dt">@@ -1,2 +1,2 @@</span>
<span class="st">-Day 1: Asakusa</span>
<span class="va">+Day 1: Asakusa and Ueno</span>)__"},
      {"ruby", "def greet(name)\n  puts \"Hello, #{name}!\"\nend\n\ngreet('さくら')",
       R"__(<span class="cf">def</span> greet(name)
  <span class="fn">puts</span> <span class="st">"Hello, </span><span class="sc">#{</span>name<span class="sc">}</span><span class="st">!"</span>
<span class="cf">end</span>

greet(<span class="vs">'さくら'</span>))__"},
  };
  // ASSERT stops at the first language that returns no value, since dereferencing it would be
  // invalid.
  for (const auto& c : cases) {
    const auto html = highlight_code(c.code, c.lang);
    ASSERT_TRUE(html) << c.lang;
    EXPECT_EQ(*html, c.html) << c.lang;
  }
  // Characters of every UTF-8 length, with and without spans around them, come back unchanged.
  const std::string code =
      "s = \"é ¥ 東京 🙂 <&>\"  # 🙂 <b> & é\nt = 'x' if a < b > c else \"🙂\"";
  // The string mixes 2-, 3- and 4-byte UTF-8 characters with '<', '&' and '>' inside strings,
  // inside a comment and between tokens.
  const auto html = highlight_code(code, "python");
  ASSERT_TRUE(html);
  std::string text;
  for (std::size_t i = 0; i < html->size(); ++i) {
    if ((*html)[i] == '<') {
      i = html->find('>', i);
      continue;
    }
    text += (*html)[i];
  }
  // Unescaping the tag-free text must give back the input exactly, so no character is lost,
  // altered or escaped twice.
  EXPECT_EQ(unescape_html(text), code) << *html;
}

TEST(Highlight, ThemesAndTokenRules) {
  struct Case {
    const char* style;
    const char* theme;
  } cases[] = {{"monokai", "Monokai"},       {"default", "Breeze Light"},
               {"DEFAULT", "Breeze Light"},  {"github dark", "GitHub Dark"},
               {"solarized-xyz", "Monokai"}, {"", "Monokai"}};
  // Theme lookup ignores case: "default" maps to the light theme, and an unknown or empty style
  // falls back to the same theme as "monokai".
  for (const auto& c : cases) EXPECT_EQ(resolve_theme_name(c.style), c.theme) << c.style;

  const std::string monokai = token_css("monokai");
  EXPECT_NE(monokai.find(".prose .pyg .kw{color:#"), std::string::npos) << monokai;
  // An unknown style yields exactly the monokai rules, while the default style yields different
  // ones.
  EXPECT_EQ(monokai, token_css("no-such-style"));
  EXPECT_NE(monokai, token_css("default"));
  // Each token rule ends in one '}', so counting braces counts rules: 30 for this theme.
  std::size_t rules = 0;
  for (std::size_t pos = monokai.find('}'); pos != std::string::npos;
       pos = monokai.find('}', pos + 1))
    ++rules;
  EXPECT_EQ(rules, 30u);
  std::size_t scoped = 0;
  for (std::size_t pos = monokai.find(".prose .pyg ."); pos != std::string::npos;
       pos = monokai.find(".prose .pyg .", pos + 1)) {
    ++scoped;
  }
  // Equal counts mean every rule is prefixed with the .prose .pyg scope, so token colours cannot
  // reach other markup.
  EXPECT_EQ(scoped, rules) << "every selector is scoped";
}

// Four threads highlight the same code twenty times each, alternating two aliases of one language,
// and must match the result computed first on the main thread.
TEST(Highlight, ThreadsEachUseTheirOwnRepository) {
  const std::string code = "def f(a, b):\n    return [x * 2 for x in range(a) if x < b]  # list\n";
  const auto expected = highlight_code(code, "python");
  ASSERT_TRUE(expected);
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        // Odd rounds use "py" and even rounds "python3", so both alias lookups run concurrently.
        const auto r = highlight_code(code, k % 2 ? "py" : "python3");
        results[i] = r ? *r : "failed";
        // Stops at the first mismatch so the wrong output stays in results for the check below.
        if (results[i] != *expected) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each slot holds either the last matching result or the first mismatch, so one comparison per
  // thread covers all its rounds.
  for (const auto& r : results) EXPECT_EQ(r, *expected);
}

}  // namespace
}  // namespace kivo::render

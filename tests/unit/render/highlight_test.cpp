// Code colouring: fence words to definitions, the content guesser, themes and token rules.

#include "render/highlight.h"

#include <gtest/gtest.h>

#include <thread>

namespace kivo::render {
namespace {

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
  for (const auto& c : cases) EXPECT_EQ(definition_for_language(c.word), c.definition) << c.word;
}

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
  for (const auto& c : cases) EXPECT_EQ(guess_language(c.code), c.guess) << c.code;
}

TEST(Highlight, HtmlSpansEscapeAndCoverEveryCharacter) {
  const auto html = highlight_code("if a < b:\n    s = \"x & y\"  # note\n\n", "python");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->find("\n\n"), std::string::npos) << "trailing line breaks are removed: " << *html;
  EXPECT_NE(html->find("&lt;"), std::string::npos) << *html;
  EXPECT_NE(html->find("&amp;"), std::string::npos) << *html;
  EXPECT_NE(html->find("<span class=\"co\"># note</span>"), std::string::npos) << *html;
  // Stripping the spans gives back the code.
  std::string text;
  for (std::size_t i = 0; i < html->size(); ++i) {
    if ((*html)[i] == '<') {
      i = html->find('>', i);
      continue;
    }
    text += (*html)[i];
  }
  EXPECT_EQ(text, "if a &lt; b:\n    s = \"x &amp; y\"  # note");
  EXPECT_FALSE(highlight_code("anything", "text"));
  EXPECT_FALSE(highlight_code("hello world", "foo"));
  EXPECT_TRUE(highlight_code("#include <x>\n", "foo")) << "an unknown name falls back to a guess";
}

TEST(Highlight, ThemesAndTokenRules) {
  struct Case {
    const char* style;
    const char* theme;
  } cases[] = {{"monokai", "Monokai"},       {"default", "Breeze Light"},
               {"DEFAULT", "Breeze Light"},  {"github dark", "GitHub Dark"},
               {"solarized-xyz", "Monokai"}, {"", "Monokai"}};
  for (const auto& c : cases) EXPECT_EQ(resolve_theme_name(c.style), c.theme) << c.style;

  const std::string monokai = token_css("monokai");
  EXPECT_NE(monokai.find(".prose .pyg .kw{color:#"), std::string::npos) << monokai;
  EXPECT_EQ(monokai, token_css("no-such-style"));
  EXPECT_NE(monokai, token_css("default"));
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
  EXPECT_EQ(scoped, rules) << "every selector is scoped";
}

TEST(Highlight, ThreadsEachUseTheirOwnRepository) {
  const std::string code = "def f(a, b):\n    return [x * 2 for x in range(a) if x < b]  # list\n";
  const auto expected = highlight_code(code, "python");
  ASSERT_TRUE(expected);
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        const auto r = highlight_code(code, k % 2 ? "py" : "python3");
        results[i] = r ? *r : "failed";
        if (results[i] != *expected) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, *expected);
}

}  // namespace
}  // namespace kivo::render

/*
 * Colours code blocks as HTML spans with KSyntaxHighlighting and produces matching CSS rules for a
 * theme. A fence word is resolved to a syntax definition through an alias table, then the
 * definition names, then a file-extension lookup. The results are cached in a repository each
 * thread owns. When no definition is found, guess_language picks a definition name from textual
 * clues in the code. HtmlHighlighter walks the code line by line, takes format callbacks from the
 * library and writes escaped text in spans named from kStyleClasses. token_css writes rules for
 * the same class names from a theme and caches them per theme name behind a mutex.
 */
#include "render/highlight.h"

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>
#include <QString>
#include <QVector>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/json.h"
#include "core/logging.h"
#include "core/text_util.h"
#include "render/text_support.h"

namespace kivo::render {

namespace ksh = KSyntaxHighlighting;

namespace {

// Fence words to definition names. Definitions are named for display ("Python", "C++"), so
// the words people write after ``` need this table; words not listed are tried as a
// definition name and as a file extension.
const std::unordered_map<std::string, std::string>& alias_table() {
  // Keys are lowercase because definition_for_word trims and lowercases the fence word before
  // looking it up. Values are definition display names, which definition_named also retries
  // case-insensitively.
  static const std::unordered_map<std::string, std::string> table = {
      {"py", "Python"},
      {"python", "Python"},
      {"python3", "Python"},
      {"py3", "Python"},
      {"js", "JavaScript"},
      {"javascript", "JavaScript"},
      {"mjs", "JavaScript"},
      {"cjs", "JavaScript"},
      {"node", "JavaScript"},
      {"nodejs", "JavaScript"},
      {"jsx", "JavaScript React (JSX)"},
      {"ts", "TypeScript"},
      {"typescript", "TypeScript"},
      {"tsx", "TypeScript React (TSX)"},
      {"json", "JSON"},
      {"jsonc", "JSON"},
      {"json5", "JSON"},
      {"html", "HTML"},
      {"htm", "HTML"},
      {"xhtml", "HTML"},
      {"xml", "XML"},
      {"svg", "XML"},
      {"css", "CSS"},
      {"scss", "SCSS"},
      {"sass", "SASS"},
      {"less", "LESSCSS"},
      {"yaml", "YAML"},
      {"yml", "YAML"},
      {"toml", "TOML"},
      {"ini", "INI Files"},
      {"cfg", "INI Files"},
      {"conf", "INI Files"},
      {"properties", "INI Files"},
      {"sh", "Bash"},
      {"shell", "Bash"},
      {"bash", "Bash"},
      {"console", "Bash"},
      {"shellsession", "Bash"},
      {"zsh", "Zsh"},
      {"fish", "Fish"},
      {"ps1", "PowerShell"},
      {"powershell", "PowerShell"},
      {"pwsh", "PowerShell"},
      {"ps", "PowerShell"},
      {"bat", "MS-DOS Batch"},
      {"batch", "MS-DOS Batch"},
      {"cmd", "MS-DOS Batch"},
      {"c", "C"},
      {"h", "C"},
      {"cpp", "C++"},
      {"c++", "C++"},
      {"cxx", "C++"},
      {"cc", "C++"},
      {"hpp", "C++"},
      {"cs", "C#"},
      {"csharp", "C#"},
      {"c#", "C#"},
      {"java", "Java"},
      {"kotlin", "Kotlin"},
      {"kt", "Kotlin"},
      {"kts", "Kotlin"},
      {"scala", "Scala"},
      {"groovy", "Groovy"},
      {"gradle", "Groovy"},
      {"go", "Go"},
      {"golang", "Go"},
      {"rust", "Rust"},
      {"rs", "Rust"},
      {"ruby", "Ruby"},
      {"rb", "Ruby"},
      {"php", "PHP/PHP"},
      {"perl", "Perl"},
      {"pl", "Perl"},
      {"lua", "Lua"},
      {"r", "R Script"},
      {"swift", "Swift"},
      {"objc", "Objective-C"},
      {"objective-c", "Objective-C"},
      {"dart", "Dart"},
      {"haskell", "Haskell"},
      {"hs", "Haskell"},
      {"elixir", "Elixir"},
      {"ex", "Elixir"},
      {"erlang", "Erlang"},
      {"clojure", "Clojure"},
      {"julia", "Julia"},
      {"matlab", "Matlab"},
      {"fortran", "Fortran (Free Format)"},
      {"pascal", "Pascal"},
      {"sql", "SQL"},
      {"mysql", "SQL (MySQL)"},
      {"postgresql", "SQL (PostgreSQL)"},
      {"postgres", "SQL (PostgreSQL)"},
      {"psql", "SQL (PostgreSQL)"},
      {"plsql", "SQL (Oracle)"},
      {"sqlite", "SQL"},
      {"graphql", "GraphQL"},
      {"markdown", "Markdown"},
      {"md", "Markdown"},
      {"tex", "LaTeX"},
      {"latex", "LaTeX"},
      {"dockerfile", "Dockerfile"},
      {"docker", "Dockerfile"},
      {"makefile", "Makefile"},
      {"make", "Makefile"},
      {"cmake", "CMake"},
      {"diff", "Diff"},
      {"patch", "Diff"},
      {"asm", "GNU Assembler"},
      {"nasm", "Intel x86 (NASM)"},
      {"vue", "HTML"},
      {"proto", "Protobuf"},
      {"protobuf", "Protobuf"},
      {"zig", "Zig"},
      {"nim", "Nim"},
      {"ocaml", "Objective Caml"},
      {"fsharp", "FSharp"},
      {"f#", "FSharp"},
      {"solidity", "Solidity"},
      {"terraform", "Terraform"},
      {"hcl", "Terraform"},
      {"tf", "Terraform"},
      {"awk", "AWK"},
      {"csv", "CSV"},
  };
  return table;
}

// Words that mean "no colouring": highlight_code returns nothing for them instead of guessing from
// the content.
bool plain_word(std::string_view lower) {
  return lower == "text" || lower == "plaintext" || lower == "plain" || lower == "txt" ||
         lower == "output" || lower == "none" || lower == "nohighlight";
}

// One repository per thread: definitions load lazily and without locks.
struct ThreadRepository {
  // Each thread owns one; thread_repository never hands it to another thread, so neither the
  // repository nor the maps below need a lock.
  ksh::Repository repo;
  // Every definition keyed by its lowercased display name. Built once in the constructor; when two
  // names lowercase alike, emplace keeps the first.
  std::unordered_map<std::string, ksh::Definition> by_lower_name;
  // Misses are cached too, as invalid Definitions, so an unknown word is resolved at most once per
  // thread.
  std::unordered_map<std::string, ksh::Definition> resolved;  // fence word -> definition

  ThreadRepository() {
    const auto defs = repo.definitions();
    for (const auto& d : defs) by_lower_name.emplace(to_lower_ascii(d.name().toStdString()), d);
  }
};

ThreadRepository& thread_repository() {
  // Created on a thread's first call and kept until that thread ends.
  thread_local std::unique_ptr<ThreadRepository> repo = std::make_unique<ThreadRepository>();
  return *repo;
}

// Tries the exact display name first, then a case-insensitive match; an empty name gives an
// invalid Definition.
ksh::Definition definition_named(ThreadRepository& r, const std::string& name) {
  if (name.empty()) return {};
  ksh::Definition d = r.repo.definitionForName(QString::fromStdString(name));
  if (d.isValid()) return d;
  const auto it = r.by_lower_name.find(to_lower_ascii(name));
  return it == r.by_lower_name.end() ? ksh::Definition() : it->second;
}

// Example: " PY " becomes "py" and hits the alias "Python". A word missing from the table, such as
// "vhdl", is tried as a definition name, then as the extension of a file "x.vhdl". Plain and blank
// words yield an invalid Definition without touching the repository.
ksh::Definition definition_for_word(std::string_view word) {
  const std::string lower = to_lower_ascii(trim(word));
  if (lower.empty() || plain_word(lower)) return {};
  ThreadRepository& r = thread_repository();
  if (auto it = r.resolved.find(lower); it != r.resolved.end()) return it->second;
  ksh::Definition d;
  if (auto it = alias_table().find(lower); it != alias_table().end())
    d = definition_named(r, it->second);
  if (!d.isValid()) d = definition_named(r, lower);
  // The word is used as an extension only when it has no slash, backslash or space, so "x." plus
  // the word stays a bare file name.
  if (!d.isValid() && lower.find_first_of("/\\ ") == std::string::npos) {
    d = r.repo.definitionForFileName(QString::fromStdString("x." + lower));
  }
  r.resolved.emplace(lower, d);
  return d;
}

// ---- content guesser -------------------------------------------------------------------------

bool has(std::string_view code, std::string_view what) {
  return code.find(what) != std::string_view::npos;
}

// Looks at each line with leading spaces and tabs skipped. The loop runs while pos equals the
// size, so a final line without a newline is still checked. Blank lines never match.
bool has_line_starting(std::string_view code, std::string_view prefix) {
  std::size_t pos = 0;
  while (pos <= code.size()) {
    std::size_t nl = code.find('\n', pos);
    if (nl == std::string_view::npos) nl = code.size();
    std::string_view line = code.substr(pos, nl - pos);
    const std::size_t b = line.find_first_not_of(" \t");
    if (b != std::string_view::npos && line.substr(b).starts_with(prefix)) return true;
    pos = nl + 1;
  }
  return false;
}

// The trimmed first line; the whole trimmed code when it has no newline.
std::string first_line(std::string_view code) {
  return trim(code.substr(0, code.find('\n')));
}

// Tested in order, and the first interpreter word found wins. "/sh" and " sh" catch a plain POSIX
// shell, such as a path ending in "/sh" or an "env sh" line.
std::string guess_from_shebang(const std::string& line) {
  if (!line.starts_with("#!")) return {};
  if (has(line, "python")) return "Python";
  if (has(line, "node")) return "JavaScript";
  if (has(line, "ruby")) return "Ruby";
  if (has(line, "perl")) return "Perl";
  if (has(line, "php")) return "PHP/PHP";
  if (has(line, "zsh")) return "Zsh";
  if (has(line, "bash") || has(line, "/sh") || has(line, " sh")) return "Bash";
  if (has(line, "pwsh")) return "PowerShell";
  return {};
}

// Code with "{" or ";" anywhere is rejected at once. Blank lines, "#" comments and "---" are
// ignored. Every other line must be a key line: an optional "- ", then letters, digits, "_" or
// "-", then ":" at the end or before a space. Otherwise it must be a list item, and at least two
// key lines are needed. Example: "name: x", "items:", "- a" gives two keys and one list item, so
// it counts as YAML.
bool looks_like_yaml(std::string_view code) {
  if (has(code, "{") || has(code, ";")) return false;
  int keys = 0;
  int others = 0;
  std::size_t pos = 0;
  while (pos < code.size()) {
    std::size_t nl = code.find('\n', pos);
    if (nl == std::string_view::npos) nl = code.size();
    const std::string line = trim(code.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.starts_with("#") || line == "---") continue;
    std::size_t p = line.starts_with("- ") ? 2 : 0;
    std::size_t k = p;
    while (k < line.size() &&
           (std::isalnum(static_cast<unsigned char>(line[k])) || line[k] == '_' || line[k] == '-'))
      ++k;
    if (k > p && k < line.size() && line[k] == ':' &&
        (k + 1 == line.size() || line[k + 1] == ' ')) {
      ++keys;
    } else if (!line.starts_with("- ")) {
      ++others;
    }
  }
  return keys >= 2 && others == 0;
}

}  // namespace

// Display name of the resolved definition; empty for blank, plain or unknown words.
std::string definition_for_language(std::string_view fence_word) {
  const ksh::Definition d = definition_for_word(fence_word);
  return d.isValid() ? d.name().toStdString() : std::string();
}

// Order follows the unordered_map and is unspecified.
std::vector<std::string> aliased_fence_words() {
  std::vector<std::string> words;
  for (const auto& [word, name] : alias_table()) words.push_back(word);
  return words;
}

bool is_plain_text_language(std::string_view fence_word) {
  return plain_word(to_lower_ascii(trim(fence_word)));
}

// Clues are tried in a fixed order and the first hit wins. A shebang decides before anything else,
// and any "#include" line or "std::" makes it C++ before Go, Rust or Java are considered. Returns
// a definition display name, or empty when no rule fires or the code is blank.
std::string guess_language(std::string_view code) {
  const std::string head = first_line(code);
  if (auto s = guess_from_shebang(head); !s.empty()) return s;
  const std::string trimmed = trim(code);
  if (trimmed.empty()) return {};
  const std::string lower_head = to_lower_ascii(head);

  // The PHP and XML prologs are checked before the general markup test below, because such text
  // also starts with "<".
  if (trimmed.starts_with("<?php")) return "PHP (HTML)";
  if (trimmed.starts_with("<?xml")) return "XML";
  // Checked on the first line only, lowercased, so "<!DOCTYPE HTML" counts.
  if (lower_head.starts_with("<!doctype html") || lower_head.starts_with("<html")) return "HTML";
  // Matching brackets only suggest JSON; the whole text must parse with Json::accept, so an object
  // literal with unquoted keys falls through to the later rules.
  if ((trimmed.front() == '{' && trimmed.back() == '}') ||
      (trimmed.front() == '[' && trimmed.back() == ']')) {
    if (Json::accept(trimmed)) return "JSON";
  }
  // Text that starts with "<" and ends with ">" is HTML when a common HTML tag appears in it,
  // otherwise XML.
  if (trimmed.front() == '<' && trimmed.back() == '>') {
    const std::string lower = to_lower_ascii(trimmed);
    if (has(lower, "<div") || has(lower, "<span") || has(lower, "<p>") || has(lower, "<body") ||
        has(lower, "<head") || has(lower, "<a ") || has(lower, "<ul") || has(lower, "<table")) {
      return "HTML";
    }
    return "XML";
  }
  // Either a git diff header, or all three unified-diff markers at line starts, marks a diff.
  if (has_line_starting(code, "diff --git") ||
      (has_line_starting(code, "--- ") && has_line_starting(code, "+++ ") &&
       has_line_starting(code, "@@"))) {
    return "Diff";
  }
  if (has_line_starting(code, "#include") || has(code, "std::")) return "C++";
  if (has_line_starting(code, "FROM ") &&
      (has_line_starting(code, "RUN ") || has_line_starting(code, "COPY ") ||
       has_line_starting(code, "CMD "))) {
    return "Dockerfile";
  }
  // Go needs its "package main" line, or a "func " line together with ":=" somewhere.
  if (has_line_starting(code, "package main") ||
      (has_line_starting(code, "func ") && has(code, ":=")))
    return "Go";
  if (has_line_starting(code, "fn ") || has_line_starting(code, "pub fn ") ||
      has_line_starting(code, "use std::") || has(code, "println!(") || has(code, "let mut ")) {
    return "Rust";
  }
  if (has(code, "public static void main") || has(code, "System.out.println") ||
      (has_line_starting(code, "import java."))) {
    return "Java";
  }
  if (has_line_starting(code, "using System") || has(code, "Console.WriteLine")) return "C#";
  // The Python clues count only when there is no JavaScript-style import and no line ending in ";"
  // or "{". Otherwise the checks go on to TypeScript and JavaScript.
  if (has_line_starting(code, "def ") || has_line_starting(code, "from ") ||
      has_line_starting(code, "elif ") || has(code, "print(") || has(code, "self.") ||
      has_line_starting(code, "import ")) {
    // "import x from 'y'" and "import {" are JavaScript; Python imports have neither.
    const bool js_import = has(code, "from '") || has(code, "from \"") || has(code, "import {");
    if (!js_import && !has(code, ";\n") && !has(code, "{\n")) return "Python";
  }
  if (has(code, ": string") || has(code, ": number") || has_line_starting(code, "interface ") ||
      has_line_starting(code, "export interface ") ||
      (has_line_starting(code, "type ") && has(code, " = {"))) {
    return "TypeScript";
  }
  if (has_line_starting(code, "function ") || has_line_starting(code, "const ") ||
      has_line_starting(code, "let ") || has(code, "console.log(") || has(code, "=> {") ||
      has(code, "require(") || has_line_starting(code, "export ") ||
      has_line_starting(code, "import ")) {
    return "JavaScript";
  }
  // SQL keywords are matched on a lowercased copy, so "SELECT a FROM t" counts.
  const std::string lower = to_lower_ascii(code);
  if ((has(lower, "select ") && has(lower, " from ")) || has(lower, "create table") ||
      has(lower, "insert into") || (has_line_starting(lower, "update ") && has(lower, " set "))) {
    return "SQL";
  }
  if (has(code, "Write-Host") || has(code, "Get-ChildItem") || has(code, "$env:"))
    return "PowerShell";
  // Shell sessions are recognised by prompt or command words at line starts. "export " also
  // appears in the JavaScript rule, which runs first and takes such code.
  if (has_line_starting(code, "$ ") || has_line_starting(code, "sudo ") ||
      has_line_starting(code, "apt ") || has_line_starting(code, "apt-get ") ||
      has_line_starting(code, "npm ") || has_line_starting(code, "pip ") ||
      has_line_starting(code, "git ") || has_line_starting(code, "cd ") ||
      has_line_starting(code, "echo ") || has_line_starting(code, "export ") ||
      has_line_starting(code, "curl ") || has_line_starting(code, "brew ")) {
    return "Bash";
  }
  // Ruby needs a "puts" line, or both a "def" line and a line starting "end".
  if (has_line_starting(code, "puts ") ||
      (has_line_starting(code, "def ") && has_line_starting(code, "end")))
    return "Ruby";
  // YAML comes last, so any earlier rule takes precedence over its loose test.
  if (looks_like_yaml(code)) return "YAML";
  return {};
}

// ---- HTML output -----------------------------------------------------------------------------

namespace {

// Short class names per text style; theme-independent, so one document can carry rules for a
// light and a dark theme.
constexpr std::array<const char*, 31> kStyleClasses = {
    "",   "kw", "fn", "va", "cf", "op", "bi", "ex", "pp", "at", "ch", "sc", "st", "vs", "ss", "im",
    "dt", "dv", "bn", "fl", "cn", "co", "do", "an", "cv", "rm", "in", "wa", "al", "er", "ot"};

// Index 0 and values outside the table give nullptr, which the highlighter writes as unstyled
// text. Table slot i is the class for the TextStyle whose integer value is i.
const char* class_for(ksh::Theme::TextStyle style) {
  const int i = static_cast<int>(style);
  if (i <= 0 || i >= static_cast<int>(kStyleClasses.size())) return nullptr;
  return kStyleClasses[static_cast<std::size_t>(i)];
}

// UTF-16 text appended to UTF-8 output with "&", "<" and ">" escaped, written through a pointer
// into room made once (at most 5 bytes per unit: "&amp;").
void append_escaped(std::string& out, QStringView s) {
  const qsizetype n = s.size();
  const std::size_t old = out.size();
  // Five bytes per UTF-16 unit is enough for every case. "&amp;" takes five bytes, a single unit
  // at most three, and a surrogate pair four bytes for two units. The string is cut back to the
  // bytes actually written at the end.
  out.resize(old + static_cast<std::size_t>(n) * 5);
  char* p = out.data() + old;
  auto put = [&p](std::string_view text) {
    for (const char c : text) *p++ = c;
  };
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t c = s[i].unicode();
    // Units below 0x80 take one byte (or an escape) and units below 0x800 take two. A valid
    // surrogate pair takes four, and any other unit takes three, an unpaired surrogate included.
    if (c < 0x80) {
      switch (c) {
        case u'&':
          put("&amp;");
          break;
        case u'<':
          put("&lt;");
          break;
        case u'>':
          put("&gt;");
          break;
        default:
          *p++ = static_cast<char>(c);
      }
    } else if (c < 0x800) {
      *p++ = static_cast<char>(0xC0 | (c >> 6));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1].unicode() >= 0xDC00 &&
               s[i + 1].unicode() <= 0xDFFF) {
      // Example: the pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Both units are
      // consumed.
      const char32_t cp =
          0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i + 1].unicode() - 0xDC00);
      *p++ = static_cast<char>(0xF0 | (cp >> 18));
      *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
      ++i;
    } else {
      *p++ = static_cast<char>(0xE0 | (c >> 12));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// Gets applyFormat callbacks while highlightLine processes one line and turns them into HTML.
// written_ counts the UTF-16 units of the current line already emitted: gaps before a range become
// plain text, and ranges that overlap emitted text are dropped. open_ remembers the open span's
// class, so consecutive runs of one style share one span.
class HtmlHighlighter : public ksh::AbstractHighlighter {
 public:
  std::string run(const QString& code) {
    ksh::State state;
    out_.clear();
    open_ = nullptr;  // the highlighter is reused; a block cut short must not leak its span
    out_.reserve(static_cast<std::size_t>(code.size()) * 3);
    const QStringView all(code);
    qsizetype start = 0;
    bool first = true;
    // The test uses "<=" so text after the last newline, or empty code, still forms a line. The
    // library state returned for each line is passed into the next.
    while (start <= all.size()) {
      qsizetype nl = all.indexOf(u'\n', start);
      if (nl < 0) nl = all.size();
      if (!first) out_ += '\n';
      first = false;
      line_ = all.mid(start, nl - start);
      written_ = 0;
      state = highlightLine(line_, state);
      // Text the library left unformatted at the end of the line is written plain.
      if (written_ < line_.size()) write_plain(line_.mid(written_));
      // Closing here keeps each span within one line, so the newline added before the next line is
      // never inside markup.
      close_span();
      start = nl + 1;
    }
    while (!out_.empty() && (out_.back() == '\n' || out_.back() == '\r')) out_.pop_back();
    return std::move(out_);
  }

 protected:
  void applyFormat(int offset, int length, const ksh::Format& format) override {
    // Ignores empty ranges, ranges starting inside text already written and ranges past the end of
    // the line.
    if (length <= 0 || offset < written_ || offset + length > line_.size()) return;
    if (offset > written_) write_plain(line_.mid(written_, offset - written_));
    const char* cls = class_for(format.textStyle());
    // A style without a class closes any open span. The class of the open span extends it, and a
    // different class replaces it rather than nesting.
    if (cls == nullptr) {
      close_span();
    } else if (open_ != cls) {
      close_span();
      out_ += "<span class=\"";
      out_ += cls;
      out_ += "\">";
      open_ = cls;
    }
    append_escaped(out_, line_.mid(offset, length));
    written_ = offset + length;
  }

 private:
  void write_plain(QStringView s) {
    close_span();
    append_escaped(out_, s);
  }
  void close_span() {
    if (open_ != nullptr) {
      out_ += "</span>";
      open_ = nullptr;
    }
  }

  std::string out_;
  // A view into the QString given to run; it is only meaningful during that call.
  QStringView line_;
  int written_ = 0;
  // Compared by pointer, which is enough because every class string comes from kStyleClasses.
  const char* open_ = nullptr;
};

}  // namespace

// Returns nullopt for a plain-text fence word. It also returns nullopt when neither the word nor
// guess_language yields a definition, or when highlighting throws. An empty fence word goes
// straight to guessing. The result is span markup only, with no surrounding pre or code element.
std::optional<std::string> highlight_code(std::string_view code, std::string_view fence_word) {
  try {
    const std::string word = trim(fence_word);
    if (!word.empty() && is_plain_text_language(word)) return std::nullopt;
    ksh::Definition def = definition_for_word(word);
    if (!def.isValid()) {
      const std::string guessed = guess_language(code);
      if (guessed.empty()) return std::nullopt;
      def = definition_named(thread_repository(), guessed);
      if (!def.isValid()) return std::nullopt;
    }
    // One highlighter per thread: only its definition changes from block to block.
    thread_local HtmlHighlighter h;
    h.setDefinition(def);
    return h.run(QString::fromUtf8(code.data(), static_cast<int>(code.size())));
  } catch (...) {
    log_swallowed_exception_once("render.highlight",
                                 "Code colouring failed; block left uncoloured");
    return std::nullopt;
  }
}

// A label for a code block, independent of the highlighter's definitions. The lookup lowercases
// but does not trim, and unknown words come back unchanged, in their own case.
std::string language_display_name(std::string_view fence_word) {
  static const std::unordered_map<std::string, std::string> names = {{"html", "HTML"},
                                                                     {"css", "CSS"},
                                                                     {"js", "JavaScript"},
                                                                     {"javascript", "JavaScript"},
                                                                     {"ts", "TypeScript"},
                                                                     {"typescript", "TypeScript"},
                                                                     {"jsx", "JavaScript"},
                                                                     {"tsx", "TypeScript"},
                                                                     {"py", "Python"},
                                                                     {"python", "Python"},
                                                                     {"json", "JSON"},
                                                                     {"yaml", "YAML"},
                                                                     {"yml", "YAML"},
                                                                     {"bash", "Bash"},
                                                                     {"sh", "Shell"},
                                                                     {"shell", "Shell"},
                                                                     {"zsh", "Shell"},
                                                                     {"ps1", "PowerShell"},
                                                                     {"powershell", "PowerShell"},
                                                                     {"sql", "SQL"},
                                                                     {"java", "Java"},
                                                                     {"kotlin", "Kotlin"},
                                                                     {"c", "C"},
                                                                     {"cpp", "C++"},
                                                                     {"csharp", "C#"},
                                                                     {"cs", "C#"},
                                                                     {"go", "Go"},
                                                                     {"rust", "Rust"},
                                                                     {"rs", "Rust"},
                                                                     {"ruby", "Ruby"},
                                                                     {"rb", "Ruby"},
                                                                     {"php", "PHP"},
                                                                     {"swift", "Swift"},
                                                                     {"xml", "XML"},
                                                                     {"markdown", "Markdown"},
                                                                     {"md", "Markdown"},
                                                                     {"dockerfile", "Dockerfile"},
                                                                     {"diff", "Diff"},
                                                                     {"toml", "TOML"},
                                                                     {"ini", "INI"},
                                                                     {"text", "Text"},
                                                                     {"plaintext", "Text"}};
  const auto it = names.find(to_lower_ascii(fence_word));
  return it == names.end() ? std::string(fence_word) : it->second;
}

// ---- token rules -----------------------------------------------------------------------------

std::string resolve_theme_name(std::string_view style_name) {
  const std::string lower = to_lower_ascii(trim(style_name));
  if (lower == "monokai") return "Monokai";
  if (lower == "default") return "Breeze Light";
  try {
    for (const auto& theme : thread_repository().repo.themes()) {
      if (to_lower_ascii(theme.name().toStdString()) == lower) return theme.name().toStdString();
    }
  } catch (...) {
  }
  return "Monokai";
}

namespace {

// Writes only red, green and blue as "#rrggbb"; alpha is not written.
std::string css_colour(QRgb rgb) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", qRed(rgb), qGreen(rgb), qBlue(rgb));
  return buf;
}

// One rule per class after the empty first slot, each scoped under ".prose .pyg"; a theme the
// repository does not know yields empty CSS.
std::string build_token_css(const std::string& theme_name) {
  const ksh::Theme theme = thread_repository().repo.theme(QString::fromStdString(theme_name));
  if (!theme.isValid()) return {};
  std::string css;
  for (std::size_t i = 1; i < kStyleClasses.size(); ++i) {
    const auto style = static_cast<ksh::Theme::TextStyle>(i);
    // Every property is written so a dark-scheme rule fully replaces the light one.
    css += ".prose .pyg .";
    css += kStyleClasses[i];
    css += "{color:";
    const QRgb fg = theme.textColor(style);
    // A zero QRgb is treated as no colour: the foreground becomes inherit and the background
    // transparent.
    css += fg != 0 ? css_colour(fg) : std::string("inherit");
    const QRgb bg = theme.backgroundColor(style);
    css += ";background-color:";
    css += bg != 0 ? css_colour(bg) : std::string("transparent");
    css += ";font-weight:";
    css += theme.isBold(style) ? "bold" : "normal";
    css += ";font-style:";
    css += theme.isItalic(style) ? "italic" : "normal";
    css += ";text-decoration:";
    const bool under = theme.isUnderline(style);
    const bool strike = theme.isStrikeThrough(style);
    css += under && strike ? "underline line-through"
           : under         ? "underline"
           : strike        ? "line-through"
                           : "none";
    css += "}\n";
  }
  return css;
}

}  // namespace

// Cached for the life of the process per resolved theme name, so different spellings of one theme
// share an entry, and empty CSS is cached too. The lock is not held while building. Two threads
// may build the same CSS; emplace keeps the first stored copy, and each caller returns its own
// build.
std::string token_css(std::string_view style_name) {
  static std::mutex mutex;
  static std::map<std::string, std::string> cache;
  try {
    const std::string name = resolve_theme_name(style_name);
    {
      std::lock_guard lock(mutex);
      if (auto it = cache.find(name); it != cache.end()) return it->second;
    }
    std::string css = build_token_css(name);
    std::lock_guard lock(mutex);
    cache.emplace(name, css);
    return css;
  } catch (...) {
    log_swallowed_exception_once("render.token_css",
                                 "Highlighter style rules could not be produced");
    return {};
  }
}

}  // namespace kivo::render

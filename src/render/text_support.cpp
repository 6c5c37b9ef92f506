/*
 * Helpers that turn message text and JSON values into display text and HTML. linkify_html scans
 * HTML while keeping a stack of open a, pre, code, script and style elements via skip_tag_id. It
 * hands each text run outside those elements to linkify_text_run, which wraps bare http and https
 * addresses in links and ends each address at white space found by unicode_space_len or at an
 * escaped delimiter. The JSON helpers format numbers so that integers, floats and chart values
 * read naturally. The remaining functions unescape a few HTML entities, percent-encode query text,
 * unify line endings, trim trailing white space and build paragraphs.
 */
#include "render/text_support.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/text_util.h"

namespace kivo::render {

std::string unescape_html(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (html[i] == '&') {
      const std::string_view rest = html.substr(i);
      // "&amp;" last in spirit: a decoded "&" is never read again, so "&amp;lt;" stays "&lt;".
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&lt;", '<'},   {"&gt;", '>'},    {"&quot;", '"'},
          {"&#39;", '\''}, {"&#x27;", '\''}, {"&amp;", '&'}};
      bool done = false;
      for (const auto& [entity, ch] : kEntities) {
        // The first listed entity that matches at this "&" is decoded; an "&" not followed by any
        // listed entity is copied as it is.
        if (rest.substr(0, entity.size()) == entity) {
          out += ch;
          // Minus one because the loop's ++i then steps past the entity's last character.
          i += entity.size() - 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out += html[i];
  }
  return out;
}

namespace {

bool is_space_ascii(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace


bool is_json_number(const Json& value) {
  return value.is_number_integer() || value.is_number_unsigned() || value.is_number_float();
}

// Any non-number, such as a string or null, reads as 0.0.
double json_number(const Json& value) {
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_float()) return value.get<double>();
  return 0.0;
}

namespace {

// std::to_chars without a precision writes the shortest text that reads back as the same double,
// so 0.1 prints as "0.1"; std::to_string is used only if that call fails.
std::string shortest_double(double v) {
  std::array<char, 64> buf{};
  auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf.data(), ptr);
}

}  // namespace

std::string json_value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    const double v = value.get<double>();
    std::string s = shortest_double(v);
    // Keeps a float looking like a float: 3.0 prints as "3" and becomes "3.0", while "1e+20" and
    // "inf" stay as they are.
    if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
  }
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Arrays and objects come out as their JSON text.
  return value.dump();
}

std::string chart_value_text(const Json& value) {
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // Whole-valued floats print with no fraction or exponent, so 1e20 gives
    // "100000000000000000000". The buffer holds even the largest finite double, whose %.0f form
    // has 309 digits.
    if (std::isfinite(v) && v == std::floor(v)) {
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.0f", v);
      return buf;
    }
    return shortest_double(v);
  }
  return json_value_text(value);
}

// Keeps unreserved characters and "/" and writes every other byte as %XX in upper-case hex. For
// example, "a b&c" becomes "a%20b%26c", and each byte of a multi-byte character is encoded
// separately.
std::string percent_encode_query(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// Length in bytes of a Unicode white-space character starting at s[i], or 0.
std::size_t unicode_space_len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // ASCII white space, plus the four separator controls 0x1C to 0x1F.
  if (c < 0x80)
    return is_space_ascii(static_cast<char>(c)) || c == 0x1c || c == 0x1d || c == 0x1e || c == 0x1f
               ? 1
               : 0;
  // Reads past the end of the text as 0, so a sequence cut off by the end never matches.
  auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;  // U+2000-U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

void linkify_text_run(std::string_view run, std::string& out) {
  std::size_t i = 0;
  while (i < run.size()) {
    const std::size_t http = run.find("http", i);
    if (http == std::string_view::npos) break;
    std::size_t scheme_end = 0;
    if (run.substr(http, 7) == "http://") {
      scheme_end = http + 7;
    } else if (run.substr(http, 8) == "https://") {
      scheme_end = http + 8;
    } else {
      out.append(run.substr(i, http + 4 - i));
      i = http + 4;
      continue;
    }
    std::size_t end = scheme_end;
    // The address runs until white space, a tag start or an escaped delimiter.
    while (end < run.size() && unicode_space_len(run, end) == 0 && run[end] != '<') {
      // An escaped <, > or " can never be part of an address; it ends it.
      if (run[end] == '&') {
        const std::string_view rest = run.substr(end);
        if (rest.starts_with("&lt;") || rest.starts_with("&gt;") || rest.starts_with("&quot;"))
          break;
      }
      ++end;
    }
    std::size_t link_end = end;
    while (link_end > scheme_end &&
           std::string_view(".,;:!?)]}").find(run[link_end - 1]) != std::string_view::npos) {
      --link_end;
    }
    out.append(run.substr(i, http - i));
    // A scheme with nothing after it, or with only punctuation after it, stays plain text.
    if (link_end == scheme_end) {
      out.append(run.substr(http, end - http));
    } else {
      const std::string_view addr = run.substr(http, link_end - http);
      out += "<a href=\"";
      out += replace_all(addr, "\"", "&quot;");
      out += "\">";
      out.append(addr);
      out += "</a>";
      out.append(run.substr(link_end, end - link_end));
    }
    // The excluded punctuation was already appended, so the scan resumes at the address's end.
    i = end;
  }
  out.append(run.substr(i));
}

// The element a tag opens or closes when it is one whose text is never linked (script, pre, a,
// code, style), else 0.
int skip_tag_id(std::string_view tag, std::size_t p) {
  // Names are lower-cased, so "<PRE>" counts; any name longer than eight letters returns 0 at
  // once.
  char name[8];
  std::size_t n = 0;
  while (p < tag.size() && std::isalnum(static_cast<unsigned char>(tag[p])) != 0) {
    if (n == sizeof name) return 0;
    name[n++] = static_cast<char>(std::tolower(static_cast<unsigned char>(tag[p])));
    ++p;
  }
  const std::string_view word(name, n);
  if (word == "a") return 1;
  if (word == "pre") return 2;
  if (word == "code") return 3;
  if (word == "script") return 4;
  if (word == "style") return 5;
  return 0;
}

}  // namespace

std::string linkify_html(std::string html) {
  if (html.find("http") == std::string::npos) return html;
  // Written out only from the first run that holds an address; until then the input stands.
  std::string out;
  // Length of html already written to out, either verbatim or linked; zero means nothing has been
  // written yet.
  std::size_t copied = 0;
  std::vector<int> stack;
  const std::string_view all(html);
  std::size_t i = 0;
  const std::size_t n = all.size();
  while (i < n) {
    if (all[i] == '<') {
      const std::size_t close = all.find('>', i);
      // A "<" with no ">" after it is not treated as a tag and is scanned as text.
      if (close != std::string_view::npos) {
        const std::string_view tag = all.substr(i, close - i + 1);
        const bool closing = tag.size() > 1 && tag[1] == '/';
        if (const int id = skip_tag_id(tag, closing ? 2 : 1); id != 0) {
          if (closing) {
            // A closing tag drops the latest matching opening tag and everything opened after it;
            // a closing tag with no match changes nothing.
            for (std::size_t k = stack.size(); k-- > 0;) {
              if (stack[k] == id) {
                stack.resize(k);
                break;
              }
            }
          } else if (!tag.ends_with("/>")) {
            stack.push_back(id);
          }
        }
        i = close + 1;
        continue;
      }
    }
    // After an unmatched "<" the search starts one byte further, so the run includes it and the
    // scan always advances.
    std::size_t next = all.find('<', all[i] == '<' ? i + 1 : i);
    if (next == std::string_view::npos) next = n;
    const std::string_view run = all.substr(i, next - i);
    // Only text outside every skipped element is linked.
    if (stack.empty() && run.find("http") != std::string_view::npos) {
      if (copied == 0) out.reserve(html.size() + 256);
      out.append(all.substr(copied, i - copied));
      linkify_text_run(run, out);
      copied = next;
    }
    i = next;
  }
  // Nothing was linked, so the input is returned as it came.
  if (copied == 0) return html;
  out.append(all.substr(copied));
  return out;
}

// "\r\n" and a lone "\r" both become "\n"; text without any "\r" is returned as a copy.
std::string normalize_newlines(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Only ASCII white space is removed; rstrip_in_place does the same without making a copy.
std::string rstrip(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && is_space_ascii(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

void rstrip_in_place(std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && is_space_ascii(text[end - 1])) --end;
  text.resize(end);
}

// Appends one <p> per paragraph, escaped, with single line breaks turned into <br>; "a\nb\n \nc"
// gives "<p>a<br>b</p>" and "<p>c</p>". Escaping happens before the <br> is inserted, so the tag
// itself is not escaped.
void plain_paragraphs_html(std::string_view text, std::vector<std::string>& pieces) {
  const std::string t = trim(text);
  if (t.empty()) return;
  std::size_t start = 0;
  // Cut at blank lines: a line break, optional white space, a line break.
  std::size_t i = 0;
  auto flush = [&](std::size_t end) {
    const std::string piece = trim(std::string_view(t).substr(start, end - start));
    if (!piece.empty())
      pieces.push_back("<p>" + replace_all(escape_html(piece), "\n", "<br>") + "</p>");
  };
  while (i < t.size()) {
    if (t[i] == '\n') {
      std::size_t j = i + 1;
      while (j < t.size() &&
             (t[j] == ' ' || t[j] == '\t' || t[j] == '\r' || t[j] == '\f' || t[j] == '\v'))
        ++j;
      // Only a line break, optional blanks and another line break end a paragraph; further blank
      // lines, spaces and tabs are skipped before the next paragraph starts.
      if (j < t.size() && t[j] == '\n') {
        flush(i);
        while (j < t.size() && (t[j] == '\n' || t[j] == ' ' || t[j] == '\t')) ++j;
        start = j;
        i = j;
        continue;
      }
    }
    ++i;
  }
  flush(t.size());
}

}  // namespace kivo::render

/*
 * Small string, UTF-8, environment and clock helpers shared across the core. trim, to_lower_ascii,
 * split and join back the settings validators and the TeX scan. decode_one is the single UTF-8
 * decoder behind utf8_length, utf8_truncate and utf8_decode, so all three count an invalid byte as
 * one character. The env_* functions wrap getenv, setenv and unsetenv, and the two time functions
 * format the current time with strftime.
 */
#include "core/text_util.h"

#include <cctype>
#include <cstdlib>
#include <ctime>

namespace kivo {

// Strips the listed ASCII whitespace from both ends. A string made only of whitespace gives an
// empty string.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  // Each byte is cast to unsigned char because std::tolower is undefined for negative values other
  // than EOF, which UTF-8 lead bytes would be as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position without advancing, so the input is returned
  // unchanged. Matches are replaced from left to right without overlap: "aaa" with "aa" replaced
  // has one replacement.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    auto hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Always returns at least one part and keeps empty fields. For example, "a,,b" gives "a", "" and
// "b", and "" gives one empty part.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    auto hit = s.find(sep, pos);
    if (hit == std::string_view::npos) {
      parts.emplace_back(s.substr(pos));
      return parts;
    }
    parts.emplace_back(s.substr(pos, hit - pos));
    pos = hit + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// Accepts "1", "true", "yes" and "on" after trimming, in any case. Every other value, including an
// empty string, is false.
bool is_truthy_text(std::string_view s) {
  const std::string v = to_lower_ascii(trim(s));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

namespace {

// Decodes one code point at s[i]; returns its length in bytes (1 for an invalid byte).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  // Overlong forms are rejected by the b0 >= 0xC2, cp >= 0x800 and cp >= 0x10000 checks, and
  // surrogates and values above 0x10FFFF are refused too. A failed sequence consumes one byte as
  // U+FFFD, so a cut-off three-byte sequence counts as separate characters.
  if (b0 < 0x80) { cp = b0; return 1; }
  if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2 && cont(1)) {
    cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
    return 2;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return 3;
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (cp >= 0x10000 && cp <= 0x10FFFF) return 4;
  }
  cp = 0xFFFD;
  return 1;
}

}  // namespace

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  char32_t cp;
  for (std::size_t i = 0; i < s.size(); i += decode_one(s, i, cp)) ++n;
  return n;
}

// Cuts only after a whole decoded sequence, so a valid code point is never split. For example,
// with max_chars 1 a two-byte character is kept whole.
std::string utf8_truncate(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0, n = 0;
  char32_t cp;
  while (i < s.size() && n < max_chars) {
    i += decode_one(s, i, cp);
    ++n;
  }
  return std::string(s.substr(0, i));
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    i += decode_one(s, i, cp);
    out.push_back(cp);
  }
  return out;
}

// Picks 1 to 4 bytes by range. For example, U+00E9 becomes 0xC0|(0xE9>>6) = 0xC3 followed by
// 0x80|(0xE9&0x3F) = 0xA9.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) utf8_append(out, cp);
  return out;
}

// Distinguishes an unset variable (nullopt) from one set to an empty string.
std::optional<std::string> env_get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool env_is_truthy(const char* name) {
  auto v = env_get(name);
  return v && is_truthy_text(*v);
}

// The final argument 1 makes setenv overwrite an existing value.
void env_set(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void env_unset(const std::string& name) { ::unsetenv(name.c_str()); }

std::string format_local_time(const char* fmt) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // callers pass fixed formats
  // strftime returns 0 when the result does not fit in 128 bytes, and the function then returns an
  // empty string.
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
#pragma GCC diagnostic pop
  return std::string(buf, n);
}

std::string utc_iso_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  // The fixed format is 20 characters long, so the 32-byte buffer always fits it.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace kivo

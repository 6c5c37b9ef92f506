/*
 * Converts archive bytes into UTF-8 text and cleans text taken from HTML. One UTF-8 scanner,
 * utf8_sequence_length, backs both validation and sanitizing. All iconv decoding runs through one
 * conversion loop whose bad-input policy is a callback: the strict variant stops at the first bad
 * byte, while the lossy one writes U+FFFD and skips the byte. CP437 is decoded from a fixed table
 * instead, so it needs no converter. The HTML helpers (unescape, tag stripping, space collapsing)
 * each walk their input once and do not depend on one another.
 */
#include "importer/text_codec.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <unordered_map>

#include "core/text_util.h"

namespace kivo::importer {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not well-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // ASCII bytes always form a sequence of their own. s[i] must be in range, which every caller
  // ensures by looping on i < s.size().
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // lo and hi bound only the second byte, and later continuation bytes use the plain 0x80–0xBF
  // range. Lead bytes C0, C1 and F5–FF fall to the else branch, which rejects overlong two-byte
  // forms and anything above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // After E0 the second byte must be A0 or more; otherwise the three bytes would encode a value
    // that fits in two (an overlong form).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // The same holds for F0, whose second byte must be at least 90. After F4 the second byte is
    // capped at 8F, which keeps the value at or below U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input counts as malformed.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Example: E0 80 80 fails here at k == 1, because 0x80 is below lo (0xA0).
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Owns an iconv descriptor that converts into UTF-8. It is non-copyable, so the descriptor is
// closed exactly once. iconv_open reports failure as (iconv_t)-1, which ok() checks and which the
// destructor skips.
class IconvHandle {
 public:
  explicit IconvHandle(const char* from) : cd_(::iconv_open("UTF-8", from)) {}
  ~IconvHandle() {
    if (ok()) ::iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Converts as much as possible; on an invalid or incomplete sequence calls `on_bad` with the
// number of bytes consumed so far and stops unless it returns true (after skipping one byte).
template <typename OnBad>
bool convert(std::string_view bytes, const char* encoding, std::string& out, OnBad on_bad) {
  // The descriptor is opened on each call, so calls share no conversion state.
  IconvHandle cd(encoding);
  if (!cd.ok()) return false;
  // iconv's signature takes char**, but it only reads the input, hence the const_cast.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  // Output goes through a fixed 4 KiB buffer that is appended to out after every iconv call, so
  // input of any length converts in chunks.
  char buf[4096];
  while (in_left > 0) {
    char* outp = buf;
    std::size_t out_left = sizeof buf;
    // iconv advances in and outp past what it handled even when it fails. The partial output is
    // therefore appended before the error is examined.
    const std::size_t r = ::iconv(cd.get(), &in, &in_left, &outp, &out_left);
    out.append(buf, static_cast<std::size_t>(outp - buf));
    if (r == static_cast<std::size_t>(-1)) {
      // E2BIG only means the buffer filled up; the loop runs again with a fresh buffer.
      if (errno == E2BIG) continue;
      // Any other error (invalid or incomplete input) goes to the callback. If it returns false,
      // the conversion is abandoned, which makes decode_strict return nullopt.
      if (!on_bad()) return false;
      // Skip the offending byte, then reset the shift state with the all-null call so a stateful
      // encoding restarts cleanly.
      ++in;
      --in_left;
      ::iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* outp = buf;
  std::size_t out_left = sizeof buf;
  ::iconv(cd.get(), nullptr, nullptr, &outp, &out_left);
  out.append(buf, static_cast<std::size_t>(outp - buf));
  return true;
}

// The whitespace set used by collapse_spaces: ASCII tab through carriage return, the separators
// 1C–1F, NEL, no-break space and the Unicode space separators.
bool is_unicode_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Built once on first use and keyed by the entity name without '&' and ';'. Lookups are
// case-sensitive, so "Prime" and "prime" are different entries.
const std::unordered_map<std::string_view, char32_t>& named_entities() {
  static const std::unordered_map<std::string_view, char32_t> table = {
      {"amp", '&'},       {"lt", '<'},         {"gt", '>'},        {"quot", '"'},
      {"apos", '\''},     {"nbsp", 0xA0},      {"ensp", 0x2002},   {"emsp", 0x2003},
      {"thinsp", 0x2009}, {"zwnj", 0x200C},    {"zwj", 0x200D},    {"lrm", 0x200E},
      {"rlm", 0x200F},    {"ndash", 0x2013},   {"mdash", 0x2014},  {"lsquo", 0x2018},
      {"rsquo", 0x2019},  {"sbquo", 0x201A},   {"ldquo", 0x201C},  {"rdquo", 0x201D},
      {"bdquo", 0x201E},  {"hellip", 0x2026},  {"middot", 0xB7},   {"bull", 0x2022},
      {"copy", 0xA9},     {"reg", 0xAE},       {"trade", 0x2122},  {"deg", 0xB0},
      {"plusmn", 0xB1},   {"times", 0xD7},     {"divide", 0xF7},   {"laquo", 0xAB},
      {"raquo", 0xBB},    {"sect", 0xA7},      {"para", 0xB6},     {"yen", 0xA5},
      {"euro", 0x20AC},   {"pound", 0xA3},     {"cent", 0xA2},     {"larr", 0x2190},
      {"rarr", 0x2192},   {"uarr", 0x2191},    {"darr", 0x2193},   {"harr", 0x2194},
      {"le", 0x2264},     {"ge", 0x2265},      {"ne", 0x2260},     {"minus", 0x2212},
      {"shy", 0xAD},      {"iexcl", 0xA1},     {"iquest", 0xBF},   {"micro", 0xB5},
      {"frac12", 0xBD},   {"frac14", 0xBC},    {"frac34", 0xBE},   {"sup2", 0xB2},
      {"sup3", 0xB3},     {"prime", 0x2032},   {"Prime", 0x2033},  {"infin", 0x221E},
  };
  return table;
}

}  // namespace

// Stops at the first malformed sequence; an empty string counts as valid.
bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    // After a bad byte, one replacement is written and any stray continuation bytes are swallowed.
    // So E2 82 followed by "A" gives one U+FFFD and then "A", while a following valid sequence is
    // kept.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      // A maximal subpart: swallow the continuation bytes that belonged to the broken sequence.
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 &&
             utf8_sequence_length(s, i) == 0) {
        ++i;
      }
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::optional<std::string> decode_strict(std::string_view bytes, const char* encoding) {
  std::string out;
  // The callback always refuses, so the first bad byte makes the whole decode fail.
  if (!convert(bytes, encoding, out, [] { return false; })) return std::nullopt;
  return out;
}

std::string decode_lossy(std::string_view bytes, const char* encoding) {
  std::string out;
  // Each bad byte adds one U+FFFD and is skipped. convert then fails only when the encoding is
  // unknown, and in that case the bytes are treated as UTF-8 with their invalid parts replaced.
  if (!convert(bytes, encoding, out, [&out] {
        out += "\xEF\xBF\xBD";
        return true;
      })) {
    return sanitize_utf8(bytes);
  }
  return out;
}

std::string decode_cp437(std::string_view bytes) {
  std::string out;
  // Bytes below 0x80 are copied as ASCII, and the rest index the table at b − 0x80. One table
  // value can take up to three UTF-8 bytes, so doubling the input size is only a reservation hint.
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    utf8_append(out, b < 0x80 ? char32_t{b} : char32_t{kCp437High[b - 0x80]});
  }
  return out;
}


std::string html_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    // A reference must close within 32 bytes of its '&'. Otherwise, or when there is no ';', the
    // '&' is kept as text and scanning resumes just after it.
    const std::size_t semi = s.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 32) {
      out += s[i++];
      continue;
    }
    const std::string_view body = s.substr(i + 1, semi - i - 1);
    std::optional<char32_t> cp;
    // Numeric forms look like "&#65;" or "&#x41;". The loop stops once the value already exceeds
    // 0x10FFFF, so multiplying it cannot overflow 32 bits.
    if (body.size() >= 2 && body[0] == '#') {
      const bool hexa = body[1] == 'x' || body[1] == 'X';
      const std::string_view digits = body.substr(hexa ? 2 : 1);
      std::uint32_t v = 0;
      bool ok = !digits.empty();
      for (char d : digits) {
        int x = -1;
        if (d >= '0' && d <= '9') x = d - '0';
        else if (hexa && d >= 'a' && d <= 'f') x = d - 'a' + 10;
        else if (hexa && d >= 'A' && d <= 'F') x = d - 'A' + 10;
        if (x < 0 || v > 0x10FFFF) {
          ok = false;
          break;
        }
        v = v * (hexa ? 16 : 10) + static_cast<std::uint32_t>(x);
      }
      // Code point 0, values past U+10FFFF and surrogates become U+FFFD rather than being dropped;
      // for example "&#xD800;" yields U+FFFD. "&#;" and "&#x;" have no digits and stay literal.
      if (ok) cp = (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) ? 0xFFFD : v;
    } else if (auto it = named_entities().find(body); it != named_entities().end()) {
      cp = it->second;
    }
    // Unknown names and malformed numbers leave the text as written, advancing only past the '&'.
    if (!cp) {
      out += s[i++];
      continue;
    }
    utf8_append(out, *cp);
    i = semi + 1;
  }
  return out;
}

std::string strip_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '<') {
      // A comment runs to "-->"; an unclosed comment swallows the rest of the input.
      if (s.substr(i, 4) == "<!--") {
        const std::size_t end = s.find("-->", i + 4);
        i = end == std::string_view::npos ? s.size() : end + 3;
        continue;
      }
      // Only "<" followed by a tag-like character opens a tag; "a < b" stays text.
      const char next = i + 1 < s.size() ? s[i + 1] : '\0';
      const bool tag_start = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                             next == '/' || next == '!' || next == '?';
      if (tag_start) {
        // A tag-like "<" with no later '>' is kept as text.
        const std::size_t end = s.find('>', i + 1);
        if (end != std::string_view::npos) {
          i = end + 1;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

std::string collapse_spaces(std::string_view s) {
  const std::u32string cps = utf8_decode(s);
  std::u32string out;
  bool pending = false;
  for (char32_t c : cps) {
    if (is_unicode_space(c)) {
      // A run of spaces only sets a flag, and only once something has been output, so leading
      // spaces vanish. Trailing spaces are never written because no character follows to flush the
      // flag. Example: "  a \t b " gives "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out += U' ';
    pending = false;
    out += c;
  }
  return utf8_encode(out);
}

}  // namespace kivo::importer

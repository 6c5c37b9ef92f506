/*
 * Turns page titles into file and folder names. Every name passes through the same cleaning:
 * bidirectional controls are removed, invalid characters replaced, and leading and trailing dots,
 * underscores and spaces trimmed, with limits on both characters and UTF-8 bytes. Project
 * detection folds look-alike dashes and tries three ICU patterns in order. build_basename expands
 * the checked DATE_FORMAT and TIME_FORMAT, reads the TITLE_PARTS template and removes the project
 * prefix from the title. It then joins the parts with the resolved separator and shortens the
 * title, then the project, until the name fits kBaseMaxBytes. Settings come from setting_lookup,
 * so each call sees the current settings and environment.
 */
#include "save/title_names.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <sys/time.h>
#include <vector>

#include "core/localization.h"
#include "core/runtime_config.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "save/setting_lookup.h"

namespace kivo::save {

namespace {

// kTitleMax limits characters through utf8_truncate; kBasenameMax applies the same kind of limit
// to whole base names, before the byte limits.
constexpr std::size_t kTitleMax = 120;
constexpr std::size_t kBasenameMax = 240;

// Decodes to code points and re-encodes. A mapper that returns 0 deletes the character, which is
// how the bidi and combining-low-line filters remove code points.
std::string map_code_points(std::string_view s, char32_t (*fn)(char32_t)) {
  std::u32string cps = utf8_decode(s);
  std::u32string out;
  out.reserve(cps.size());
  for (char32_t c : cps) {
    const char32_t m = fn(c);
    if (m != 0) out.push_back(m);
  }
  return utf8_encode(out);
}

// Folds en and em dashes, minus, full-width and katakana-prolonged dashes, full-width colon and
// full-width bar to ASCII, so the detection patterns' "-", ":" and "|" separators also match
// titles that use them.
char32_t fold_dashes(char32_t c) {
  switch (c) {
    case 0x2013: case 0x2014: case 0x2212: case 0xFF0D: case 0x2015: case 0x30FC: return U'-';
    case 0xFF1A: return U':';
    case 0xFF5C: return U'|';
    default: return c;
  }
}

char32_t fold_low_line(char32_t c) {
  switch (c) {
    case 0x2017: case 0xFF3F: case 0xFE4D: case 0xFE4E: case 0xFE4F: return U'_';
    case 0x0332: return 0;  // dropped
    default: return c;
  }
}

// Escapes a literal for an ICU pattern.
std::string regex_quote(std::string_view s) {
  // Works byte by byte; UTF-8 lead and continuation bytes are never in the escape set, so
  // multibyte characters pass through unchanged.
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}-/#&~ ").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Full match of `pattern` against `text`; the named group's text, or nullopt.
std::optional<std::string> match_group(const std::string& pattern, const std::string& text, const char* group) {
  // Compiles the pattern on every call. A compile failure, no full match or an unknown group name
  // all give nullopt.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> re(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, status));
  if (U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::RegexMatcher> m(re->matcher(input, status));
  if (U_FAILURE(status) || !m->matches(status) || U_FAILURE(status)) return std::nullopt;
  const int32_t n = re->groupNumberFromName(icu::UnicodeString::fromUTF8(group), status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  m->group(n, status).toUTF8String(out);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

// Removes a match of `pattern` at the start of `text`.
std::string strip_prefix(const std::string& pattern, const std::string& text) {
  // lookingAt anchors at the start only, so the rest of the text may be anything; on any failure
  // or no match the text comes back unchanged.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> re(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, status));
  if (U_FAILURE(status)) return text;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::RegexMatcher> m(re->matcher(input, status));
  if (U_FAILURE(status) || !m->lookingAt(status)) return text;
  const int32_t end = m->end(status);
  if (U_FAILURE(status)) return text;
  std::string out;
  // The match end is an index into the UTF-16 UnicodeString, so the remainder is cut from `input`
  // and converted back rather than cut from the UTF-8 `text`.
  input.tempSubString(end).toUTF8String(out);
  return out;
}

std::tm local_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

}  // namespace

std::string utf8_cut_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // Example: "aé" is 61 C3 A9; with max_bytes 2, s[2] is the continuation byte A9, so end backs up
  // to 1 and the result is "a".
  std::size_t end = max_bytes;
  // Back up over continuation bytes to the start of the character that does not fit.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// Returning 0 for each control makes map_code_points drop it.
std::string strip_bidi_controls(std::string_view s) {
  return map_code_points(s, [](char32_t c) -> char32_t {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ? 0 : c;
  });
}

// Text made only of edge characters, such as "._.", yields an empty string.
std::string edge_trim(std::string_view s) {
  const char* edge = "._ ";
  const auto b = s.find_first_not_of(edge);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(edge);
  return std::string(s.substr(b, e - b + 1));
}

std::string normalize_low_lines(std::string_view s) { return map_code_points(s, fold_low_line); }

// The fallback is used twice because cleaning can empty a non-blank title such as "...". The
// second time it is only truncated, not cleaned.
std::string sanitize_title(std::string_view title, const std::string& fallback) {
  std::string t = trim(title);
  if (t.empty()) t = fallback;
  t = edge_trim(replace_invalid_chars(strip_bidi_controls(t)));
  if (t.empty()) t = fallback;
  return utf8_truncate(t, kTitleMax);
}

std::string folder_safe_name(std::string_view name) {
  // "/" is replaced and "." trimmed, so neither ".." nor a path can come through.
  const std::string safe = utf8_truncate(edge_trim(trim(replace_invalid_chars(strip_bidi_controls(name)))), kTitleMax);
  // The byte cut can end on a dot or space left inside the 120 characters, so edge_trim runs again
  // afterwards.
  return edge_trim(utf8_cut_bytes(safe, kNameMaxBytes));
}

std::optional<std::string> detect_project_from_title(std::string_view title) {
  // Patterns are tried in order: a name an earlier save produced (a dddd-dd-dd date, "_", six
  // digits, "_", project, " - "), then "[Project] rest", then "Project - rest" with ":" or "|"
  // also accepted. The lazy group takes the first separator: "A - B - C" gives "A".
  const std::string folded = map_code_points(trim(title), fold_dashes);
  static const char* const kPatterns[] = {
      R"(^(?:\d{4}-\d{2}-\d{2})_\d{6}_(?<project>.+?)\s-\s.+$)",
      R"(^\[(?<project>.+?)\]\s*(?<rest>.+)$)",
      R"(^(?<project>.+?)\s(?:-|:|\|)\s(?<rest>.+)$)",
  };
  for (const char* pattern : kPatterns) {
    if (auto project = match_group(pattern, folded, "project")) {
      std::string safe = folder_safe_name(*project);
      // A project that cleans to nothing ends detection with nullopt; the later patterns are not
      // tried.
      if (safe.empty()) return std::nullopt;
      return safe;
    }
  }
  return std::nullopt;
}

// A stored string wins even when empty; the environment is read only when the key is absent or not
// a string. Empty joins parts with nothing between them, whitespace other than "_" becomes one
// space, and anything else is capped at 16 characters.
std::string resolve_title_separator(const Json& settings) {
  std::string sep = "_";
  if (auto it = settings.find("TITLE_SEPARATOR"); it != settings.end() && it->is_string()) {
    sep = it->get<std::string>();
  } else if (auto env = env_get("TITLE_SEPARATOR")) {
    sep = *env;
  }
  sep = normalize_low_lines(translate_fs_chars(sep));
  if (sep.empty()) return "";
  if (sep != "_" && trim(sep).empty()) return " ";
  return utf8_truncate(sep, 16);
}

// Only whitelisted directives pass through to strftime. "%f" is filled in by hand from
// gettimeofday, so it shows the current wall clock's microseconds, not those of `when`.
std::optional<std::string> format_time_checked(const std::string& format, const std::tm& when) {
  // The directives every platform's strftime understands; anything else (a platform-specific
  // flag such as "%-d", a lone "%") makes the caller fall back to a safe format.
  static const std::string_view kKnown = "aAbBcdHIjmMpSUwWxXyYzZ%GuVgeDFRTnthCrk";
  std::string expanded;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      expanded.push_back(format[i]);
      continue;
    }
    // A lone "%" at the end rejects the whole format.
    if (i + 1 >= format.size()) return std::nullopt;
    const char d = format[++i];
    if (d == 'f') {  // microseconds, which C's strftime lacks
      timeval tv{};
      gettimeofday(&tv, nullptr);
      char us[8];
      std::snprintf(us, sizeof us, "%06ld", static_cast<long>(tv.tv_usec));
      expanded += us;
      continue;
    }
    if (kKnown.find(d) == std::string_view::npos) return std::nullopt;
    expanded.push_back('%');
    expanded.push_back(d);
  }
  // An empty format gives an empty string, because strftime's 0 for empty output would look like a
  // failure.
  if (expanded.empty()) return std::string();
  // The buffer is generous for expansions: "%Y%m%d" (6 bytes) gets 112 bytes.
  std::vector<char> buf(expanded.size() * 8 + 64);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // checked directive by directive above
  const std::size_t n = std::strftime(buf.data(), buf.size(), expanded.c_str(), &when);
#pragma GCC diagnostic pop
  if (n == 0) return std::nullopt;  // too long, or nothing produced at all
  return std::string(buf.data(), n);
}

std::string build_basename(std::string_view title, const std::optional<std::string>& project) {
  return build_basename(title, project, local_now(), settings_snapshot());
}

std::string build_basename(std::string_view title, const std::optional<std::string>& project,
                           const std::tm& now, const Json& settings) {
  const std::string date_format = settings_text(settings, "DATE_FORMAT", "%Y_%m_%d");
  const std::string time_format = settings_text(settings, "TIME_FORMAT", "%H%M%S");
  // The fixed fallback formats use only whitelisted directives. The date fallback uses dashes,
  // unlike the default underscores.
  std::string date = format_time_checked(date_format, now).value_or(format_time_checked("%Y-%m-%d", now).value());
  std::string time = format_time_checked(time_format, now).value_or(format_time_checked("%H%M%S", now).value());
  date = translate_fs_chars(date);
  time = translate_fs_chars(time);

  // The template: every occurrence of a part name, in order, repeats dropped.
  const std::string parts_text = to_lower_ascii(settings_text(settings, "TITLE_PARTS", "date,time,project,title"));
  // Scans the text for part names wherever they occur, skipping anything else; no name is a prefix
  // of another. "datetime" gives [date, time], "title,date,title" gives [title, date], and "foo"
  // gives no parts.
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < parts_text.size();) {
    bool hit = false;
    for (const char* name : {"date", "time", "title", "project"}) {
      const std::string_view n(name);
      if (parts_text.compare(i, n.size(), n) == 0) {
        if (std::find(parts.begin(), parts.end(), n) == parts.end()) parts.emplace_back(n);
        i += n.size();
        hit = true;
        break;
      }
    }
    if (!hit) ++i;
  }

  std::string title_part(title);
  const std::string proj = project.value_or("");
  // Removes a leading "[Proj] -" form, then a "Proj:" form. With project "Notes", "[Notes] plan"
  // and "Notes - plan" both become "plan". The quoting keeps characters in the project name
  // literal.
  if (!proj.empty()) {
    const std::string q = regex_quote(proj);
    title_part = strip_prefix(R"(\s*\[)" + q + R"(\]\s*(?:[-:|])?\s*)", title_part);
    title_part = strip_prefix(q + R"(\s*[-:|]\s*)", title_part);
  }
  title_part = trim(title_part);

  // The untouched title, used only when every template part is empty.
  std::string title_text(title);
  std::string proj_part = proj;
  const std::string sep = resolve_title_separator(settings);
  // Captures by reference, so the shortening loop below sees its own cuts on each rebuild.
  auto compose = [&] {
    std::vector<std::string> values;
    for (const auto& part : parts) {
      const std::string& v = part == "date" ? date : part == "time" ? time : part == "title" ? title_part : proj_part;
      if (!v.empty()) values.push_back(v);
    }
    // When every chosen part is empty, or TITLE_PARTS names none, the name falls back to date,
    // time and the full title.
    if (values.empty()) {
      for (const std::string& v : {date, time, title_text})
        if (!v.empty()) values.push_back(v);
    }
    std::string name = join(values, sep);
    return edge_trim(replace_invalid_chars(strip_bidi_controls(normalize_low_lines(name))));
  };
  std::string name = compose();
  // Too many bytes for a file name (a long title in a script of 3-byte characters): shorten the
  // title, then the project, so the date and time wherever the template puts them survive.
  for (std::string* piece : {&title_part, &title_text, &proj_part}) {
    // Pieces are shortened in order: title part, full title, project. Example: name 230 bytes,
    // excess 30, title part 50 bytes, so the title is cut to 20 bytes. A piece shorter than the
    // excess becomes empty and the next piece takes the rest.
    if (name.size() <= kBaseMaxBytes) break;
    const std::size_t excess = name.size() - kBaseMaxBytes;
    *piece = edge_trim(utf8_cut_bytes(*piece, piece->size() > excess ? piece->size() - excess : 0));
    name = compose();
  }
  // The final caps bound the result even when the date and time alone are too long.
  return edge_trim(utf8_cut_bytes(utf8_truncate(name, kBasenameMax), kBaseMaxBytes));
}

// A title typed in full in the dialog skips the template. Any exception falls back to only a
// character cut of the raw title.
std::string basename_from_confirmed_title(std::string_view title) {
  try {
    std::string name = translate_fs_chars(normalize_low_lines(strip_bidi_controls(title)));
    return edge_trim(utf8_cut_bytes(utf8_truncate(edge_trim(replace_invalid_chars(name)), kBasenameMax), kBaseMaxBytes));
  } catch (...) {
    return utf8_truncate(title, kBasenameMax);
  }
}

namespace {
// An out-of-range kind gives an empty key.
const char* switch_key(ChatKind kind) {
  switch (kind) {
    case ChatKind::Temporary: return "USE_TEMPORARY_CHAT_SUBFOLDER";
    case ChatKind::Group: return "USE_GROUP_CHAT_SUBFOLDER";
    case ChatKind::Code: return "USE_CODE_CHAT_SUBFOLDER";
  }
  return "";
}
}  // namespace

// Without a stored value or environment variable the subfolder is off.
bool use_chat_subfolder(ChatKind kind, const Json& settings) { return settings_switch(settings, switch_key(kind)); }

// The label comes from the current language, with the built-in text as default. If cleaning
// empties the label, that built-in text is used uncleaned.
std::string chat_subfolder_name(ChatKind kind) {
  const char* key = kind == ChatKind::Temporary ? "title.temporary_chat"
                    : kind == ChatKind::Group   ? "title.group_chat"
                                                : "title.code_chat";
  const char* japanese = kind == ChatKind::Temporary ? "一時チャット"
                         : kind == ChatKind::Group   ? "グループチャット"
                                                     : "コード";
  const std::string label = t(key, japanese);
  const std::string safe = edge_trim(replace_invalid_chars(label));
  return safe.empty() ? japanese : safe;
}

}  // namespace kivo::save

// The Gemini activity page of a Takeout archive: finding it, cutting it into records, and reading
// a record's prompt, answer, time and attachments.
#include <algorithm>
#include <cctype>
#include <ctime>

#include "core/text_util.h"
#include "importer/file_types.h"
#include "importer/gemini_page.h"
#include "importer/gemini_reader.h"
#include "importer/text_codec.h"

namespace kivo::importer::gemini {

using detail::ends_with_ci;
using detail::is_space;

namespace {

constexpr std::string_view kRecordMark = "<div class=\"outer-cell";
constexpr std::string_view kBodyMark = "mdl-typography--body-1\">";
constexpr std::string_view kActivityWord = "アクティビティ";
// What a prompt's title line starts with, by export language. Other titles ("Created …",
// "Used …", "Selected preferred draft", "Gave feedback: …") note an action, not a prompt.
// English and Japanese are confirmed; Czech is from a secondary source.
constexpr std::string_view kPromptMarks[] = {"送信したメッセージ:", "Prompted", "Pokyn"};
// A card's header names the product it belongs to ("Gemini アプリ", "Gemini Apps", …).
constexpr std::string_view kTitleMark = "mdl-typography--title";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
  // The needles are tags: their first character ("<") has no case, so the search jumps between
  // its occurrences instead of comparing at every position of a page tens of MB long.
  const char first = needle[0];
  const bool caseless_first = lower(first) == first && !(first >= 'a' && first <= 'z');
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (caseless_first) {
      i = hay.find(first, i);
      if (i == std::string_view::npos || i + needle.size() > hay.size()) return std::string_view::npos;
    }
    if (starts_with_ci(hay.substr(i), needle)) return i;
  }
  return std::string_view::npos;
}

// A line break element "<br>", "<br/>" or "<br />" at `at`; its length, or 0.
std::size_t br_at(std::string_view s, std::size_t at) {
  if (!starts_with_ci(s.substr(at), "<br")) return 0;
  std::size_t i = at + 3;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i < s.size() && s[i] == '/') ++i;
  return (i < s.size() && s[i] == '>') ? i + 1 - at : 0;
}

// The first line break element at or after `from`: (position, length).
std::pair<std::size_t, std::size_t> find_br(std::string_view s, std::size_t from = 0) {
  for (std::size_t p = find_ci(s, "<br", from); p != std::string_view::npos; p = find_ci(s, "<br", p + 1)) {
    if (const std::size_t n = br_at(s, p)) return {p, n};
  }
  return {std::string_view::npos, 0};
}

// "YYYY/MM/DD HH:MM:SS" at `at`.
bool datetime_at(std::string_view s, std::size_t at) {
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd";
  if (at + shape.size() > s.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = s[at + i];
    if (shape[i] == 'd' ? !is_digit(c) : c != shape[i]) return false;
  }
  return true;
}

struct TimeMatch {
  std::size_t start = 0;
  std::size_t end = 0;  // after the line break
  std::string ts;
};

// The first time stamp followed (after an optional zone abbreviation) by a line break.
std::optional<TimeMatch> find_time(std::string_view s) {
  for (std::size_t p = 0; p + 19 <= s.size(); ++p) {
    if (!datetime_at(s, p)) continue;
    std::size_t i = p + 19;
    std::size_t j = i;
    while (j < s.size() && is_space(s[j])) ++j;
    std::size_t k = j;
    while (k < s.size() && s[k] >= 'A' && s[k] <= 'Z') ++k;
    if (j > i && k - j >= 2 && k - j <= 4) i = k;
    while (i < s.size() && is_space(s[i])) ++i;
    if (const std::size_t n = br_at(s, i)) return TimeMatch{p, i + n, std::string(s.substr(p, 19))};
  }
  return std::nullopt;
}

// A localised time line ("Jan 2, 2025, 3:04:05 PM EDT<br>") among the first lines of `s`: (end
// of the line, instant). Stops at a Japanese page's "YYYY/MM/DD HH:MM:SS" line, which find_time
// reads as before (wall-clock time), so an answer's text is never taken for the time.
std::optional<std::pair<std::size_t, double>> find_time_line(std::string_view s) {
  std::size_t from = 0;
  for (int line = 0; line < 3; ++line) {
    const auto [br, n] = find_br(s, from);
    if (br == std::string_view::npos) return std::nullopt;
    const std::string text = trim(html_unescape(strip_tags(s.substr(from, br - from))));
    if (datetime_at(text, 0)) return std::nullopt;
    if (auto t = page_time_epoch(text)) return std::make_pair(br + n, *t);
    from = br + n;
  }
  return std::nullopt;
}

// The value of attribute `name` inside a tag: (start, end) of the value text, or nullopt. Walks
// the attributes in order, so text inside another attribute's value is never taken for a name.
std::optional<std::pair<std::size_t, std::size_t>> attribute(std::string_view tag, std::string_view name) {
  std::size_t i = 1;
  while (i < tag.size() && std::isalnum(static_cast<unsigned char>(tag[i]))) ++i;
  for (;;) {
    while (i < tag.size() && (is_space(tag[i]) || tag[i] == '/')) ++i;
    if (i >= tag.size() || tag[i] == '>') return std::nullopt;
    const std::size_t name_start = i;
    while (i < tag.size() && !is_space(tag[i]) && tag[i] != '=' && tag[i] != '>' && tag[i] != '/') ++i;
    const std::string_view attr = tag.substr(name_start, i - name_start);
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;  // an attribute without value
    ++i;
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size()) return std::nullopt;
    std::size_t value_start = i, value_end;
    if (tag[i] == '"' || tag[i] == '\'') {
      value_start = i + 1;
      value_end = tag.find(tag[i], value_start);
      if (value_end == std::string_view::npos) return std::nullopt;
      i = value_end + 1;
    } else {
      value_end = i;
      while (value_end < tag.size() && !is_space(tag[value_end]) && tag[value_end] != '>') ++value_end;
      i = value_end;
    }
    if (attr.size() == name.size() && starts_with_ci(attr, name)) return std::make_pair(value_start, value_end);
  }
}

bool local_target(std::string_view href) {
  for (std::string_view scheme : {"http:", "https:", "mailto:", "#", "javascript:"}) {
    if (starts_with_ci(href, scheme)) return false;
  }
  return true;
}

bool relative_source(std::string_view src) {
  for (std::string_view scheme : {"http:", "https:", "data:", "blob:", "javascript:"}) {
    if (starts_with_ci(src, scheme)) return false;
  }
  return true;
}

// Links to files beside the page: images become <img>, other files "[ファイル: name]" text.
std::string rewrite_links(std::string_view html, std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t p = find_ci(html, "<a", i);
    if (p == std::string_view::npos || p + 2 >= html.size()) break;
    if (!is_space(html[p + 2])) {
      out.append(html.substr(i, p + 2 - i));
      i = p + 2;
      continue;
    }
    const std::size_t tag_end = html.find('>', p);
    if (tag_end == std::string_view::npos) break;
    const std::size_t close = find_ci(html, "</a>", tag_end + 1);
    if (close == std::string_view::npos) break;
    const std::string_view tag = html.substr(p, tag_end + 1 - p);
    const auto href = attribute(tag, "href");
    const std::string_view raw_href = href ? tag.substr(href->first, href->second - href->first) : std::string_view{};
    const std::string target = html_unescape(raw_href);
    out.append(html.substr(i, p - i));
    if (!href || !local_target(target)) {
      out.append(html.substr(p, close + 4 - p));
    } else {
      std::string name = trim(html_unescape(strip_tags(html.substr(tag_end + 1, close - tag_end - 1))));
      if (name.empty()) name = target;
      if (has_image_extension(target)) {
        out += "<img alt=\"" + html_escape(name) + "\" src=\"" + std::string(raw_href) + "\">";
      } else {
        files.emplace_back(target, name);
        out += "[ファイル: " + html_escape(name) + "]";
      }
    }
    i = close + 4;
  }
  out.append(html.substr(std::min(i, html.size())));
  return out;
}

// Relative image sources get the asset prefix.
std::string rewrite_images(std::string_view html) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t p = find_ci(html, "<img", i);
    if (p == std::string_view::npos || p + 4 >= html.size()) break;
    const char next = html[p + 4];
    const std::size_t tag_end = html.find('>', p);
    if ((!is_space(next) && next != '/' && next != '>') || tag_end == std::string_view::npos) {
      out.append(html.substr(i, p + 4 - i));
      i = p + 4;
      continue;
    }
    const std::string_view tag = html.substr(p, tag_end + 1 - p);
    out.append(html.substr(i, p - i));
    const auto src = attribute(tag, "src");
    if (src && relative_source(html_unescape(tag.substr(src->first, src->second - src->first)))) {
      out.append(tag.substr(0, src->first));
      out.append(kAssetUrlPrefix);
      out.append(tag.substr(src->first));
    } else {
      out.append(tag);
    }
    i = tag_end + 1;
  }
  out.append(html.substr(std::min(i, html.size())));
  return out;
}

// The product named in a card's header, or "" when the card has no header.
std::string card_product(std::string_view rec) {
  const std::size_t mark = rec.find(kTitleMark);
  if (mark == std::string_view::npos) return "";
  const std::size_t start = rec.find('>', mark);
  if (start == std::string_view::npos) return "";
  std::size_t end = find_ci(rec, "</p>", start + 1);
  if (end == std::string_view::npos) end = rec.find("</div>", start + 1);
  if (end == std::string_view::npos) return "";
  return trim(html_unescape(strip_tags(rec.substr(start + 1, end - start - 1))));
}

std::optional<Record> parse_record(std::string_view rec, std::string_view host) {
  if (!detail::is_gemini_product(card_product(rec))) return std::nullopt;
  const std::size_t b = rec.find(kBodyMark);
  if (b == std::string_view::npos) return std::nullopt;
  const std::size_t body_start = b + kBodyMark.size();
  const std::size_t body_end = rec.find("</div>", body_start);
  if (body_end == std::string_view::npos) return std::nullopt;
  const std::string_view body = rec.substr(body_start, body_end - body_start);

  Record r;
  r.conv_id = detail::find_conv_id(rec, host);
  std::string_view rest = body;
  std::string raw_prompt;
  if (const auto after = detail::after_prompt_mark(body)) {
    const std::size_t i = body.size() - after->size();
    const auto [br, br_len] = find_br(body, i);
    if (br != std::string_view::npos && br > i) {
      raw_prompt = std::string(body.substr(i, br - i));
      rest = body.substr(br + br_len);
    }
  }
  std::string_view answer = rest;
  if (auto line = find_time_line(rest)) {
    r.time = line->second;
    r.ts = local_ts(line->second);
    answer = rest.substr(line->first);
  } else if (auto t = find_time(rest)) {
    r.ts = t->ts;
    r.time = epoch(r.ts);
    answer = rest.substr(t->end);
  }
  r.html = detail::rewrite_attachments(answer, r.files);
  r.prompt = trim(html_unescape(strip_tags(raw_prompt)));
  return r;
}

bool is_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '_';
}

// "Y/M/D H:MM:SS" with an optional following word, at `at`; the length matched, or 0.
std::size_t loose_datetime_at(std::string_view s, std::size_t at) {
  std::size_t i = at;
  const auto digits = [&](std::size_t min, std::size_t max) {
    std::size_t n = 0;
    while (i < s.size() && is_digit(s[i]) && n < max) {
      ++i;
      ++n;
    }
    return n >= min;
  };
  const auto lit = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  if (!(digits(1, 4) && lit('/') && digits(1, 2) && lit('/') && digits(1, 2) && lit(' ') && digits(1, 2) && lit(':') &&
        digits(2, 2) && lit(':') && digits(2, 2))) {
    return 0;
  }
  std::size_t j = i;
  while (j < s.size() && is_space(s[j])) ++j;
  if (j > i && j < s.size() && is_word_byte(s[j])) {
    while (j < s.size() && is_word_byte(s[j])) ++j;
    i = j;
  }
  return i - at;
}

bool has_rich_tag(std::string_view html) {
  static const std::vector<std::string_view> tags = {"img",  "a",  "ul", "ol", "li", "table", "pre",
                                                     "code", "h1", "h2", "h3", "h4", "h5",    "h6"};
  for (std::size_t p = html.find('<'); p != std::string_view::npos; p = html.find('<', p + 1)) {
    std::size_t e = p + 1;
    while (e < html.size() && std::isalnum(static_cast<unsigned char>(html[e]))) ++e;
    if (e == p + 1) continue;
    if (e < html.size() && !is_space(html[e]) && html[e] != '>' && html[e] != '/') continue;
    std::string name;
    for (std::size_t k = p + 1; k < e; ++k) name += lower(html[k]);
    if (std::find(tags.begin(), tags.end(), name) != tags.end()) return true;
  }
  return false;
}

}  // namespace

namespace detail {

std::string find_conv_id(std::string_view rec, std::string_view host) {
  const std::string needle = std::string(host) + "/app/";
  for (std::size_t p = rec.find(needle); p != std::string_view::npos; p = rec.find(needle, p + 1)) {
    std::size_t e = p + needle.size();
    while (e < rec.size() && is_hex(rec[e])) ++e;
    if (e > p + needle.size()) return std::string(rec.substr(p + needle.size(), e - p - needle.size()));
  }
  return std::string(kUnplacedId);
}

// Pages and cards of other Google products (Search, its "AI Mode", …) can sit beside or among the
// Gemini ones; they are not Gemini conversations. Gemini was called Bard before 2024.
bool is_gemini_product(std::string_view product) {
  return product.empty() || find_ci(product, "gemini") != std::string_view::npos ||
         find_ci(product, "bard") != std::string_view::npos;
}

std::optional<std::string_view> after_prompt_mark(std::string_view title) {
  for (std::string_view mark : kPromptMarks) {
    if (!starts_with(title, mark)) continue;
    std::string_view rest = title.substr(mark.size());
    // The mark is a word of its own: a colon, a space (or no-break space) or nothing follows it.
    const std::size_t before = rest.size();
    if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    for (;;) {
      if (!rest.empty() && is_space(rest.front())) {
        rest.remove_prefix(1);
      } else if (starts_with(rest, "\u00A0")) {
        rest.remove_prefix(2);
      } else if (starts_with(rest, "&nbsp;")) {
        rest.remove_prefix(6);
      } else {
        break;
      }
    }
    if (rest.size() == before && !rest.empty() && mark.back() != ':') continue;
    return rest;
  }
  return std::nullopt;
}

std::string rewrite_attachments(std::string_view html, std::vector<std::pair<std::string, std::string>>& files) {
  return rewrite_images(rewrite_links(html, files));
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (lower(s[s.size() - suffix.size() + i]) != lower(suffix[i])) return false;
  }
  return true;
}

}  // namespace detail

std::vector<std::string> archive_image_sources(std::string_view html) {
  std::vector<std::string> out;
  for (std::size_t p = html.find(kAssetUrlPrefix); p != std::string_view::npos;
       p = html.find(kAssetUrlPrefix, p + kAssetUrlPrefix.size())) {
    const std::size_t start = p + kAssetUrlPrefix.size();
    std::size_t end = start;
    while (end < html.size() && html[end] != '"' && html[end] != '\'' && html[end] != '>' && !is_space(html[end]))
      ++end;
    if (end > start) out.push_back(html_unescape(html.substr(start, end - start)));
  }
  return out;
}

namespace {

std::string_view folder_of(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : name.substr(0, slash + 1);
}

}  // namespace

// A Takeout of several products holds one activity file per product ("…/マイ アクティビティ/検索/…",
// "My Activity/Search/…"), so the one in a Gemini folder wins. Takeout writes either JSON or HTML
// as the user chose; should both be there, the JSON is read (exact times, no markup).
ActivityFiles activity_files(const ExportZip& zip) {
  const ExportEntry* json = nullptr;
  const ExportEntry* page = nullptr;
  const ExportEntry* best_activity = nullptr;
  const ExportEntry* best_html = nullptr;
  const auto bigger = [](const ExportEntry* best, const ExportEntry& e) { return !best || e.size > best->size; };
  // A known name first, then the larger file.
  const auto better = [&](const ExportEntry* best, const ExportEntry& e) {
    if (!best) return true;
    const bool known = has_known_activity_name(e.name), best_known = has_known_activity_name(best->name);
    return known != best_known ? known : e.size > best->size;
  };
  for (const auto& e : zip.entries()) {
    if (is_gemini_activity(e.name)) {
      const ActivityForm form = activity_form(e.name);
      if (form == ActivityForm::json && better(json, e)) json = &e;
      if (form == ActivityForm::html && better(page, e)) page = &e;
    }
    if (!ends_with_ci(e.name, ".html")) continue;
    if (bigger(best_html, e)) best_html = &e;
    if (e.name.find(kActivityWord) != std::string::npos && bigger(best_activity, e)) best_activity = &e;
  }
  ActivityFiles out;
  if (json) {
    out.form = ActivityForm::json;
    out.members.push_back(json);
    return out;
  }
  if (!page) page = best_activity ? best_activity : best_html;
  if (!page) return out;
  out.form = ActivityForm::html;
  // The parts of a split page: the same folder and name, numbered.
  const std::string_view folder = folder_of(page->name);
  const std::string stem = activity_stem(page->basename()).first;
  std::vector<std::pair<int, const ExportEntry*>> parts;
  for (const auto& e : zip.entries()) {
    if (&e != page && (folder_of(e.name) != folder || !ends_with_ci(e.name, ".html"))) continue;
    const auto [other_stem, part] = activity_stem(e.basename());
    if (&e == page || other_stem == stem) parts.emplace_back(part, &e);
  }
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [part, e] : parts) out.members.push_back(e);
  return out;
}

std::vector<Record> iter_records(std::string_view page, std::string_view host) {
  std::vector<Record> out;
  std::size_t p = page.find(kRecordMark);
  while (p != std::string_view::npos) {
    const std::size_t next = page.find(kRecordMark, p + kRecordMark.size());
    const std::string_view rec = page.substr(p, next == std::string_view::npos ? std::string_view::npos : next - p);
    if (auto r = parse_record(rec, host)) out.push_back(std::move(*r));
    p = next;
  }
  return out;
}
bool is_activity_note(const Record& record) {
  if (!record.prompt.empty() || has_rich_tag(record.html)) return false;
  const std::string text = strip_tags(record.html);
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = loose_datetime_at(text, i)) {
      i += n;
      continue;
    }
    kept += text[i++];
  }
  return utf8_length(collapse_spaces(kept)) <= 30;
}

}  // namespace kivo::importer::gemini

/*
 * Classifies Takeout archive members by their path alone. A member counts as Gemini activity when
 * a folder of its path names Gemini or Bard and its base name is a ".json" or ".html" file holding
 * a localised activity word. activity_stem splits a split page's base name into a stem and a part
 * number, and has_known_activity_name uses it to match the exact activity names. Matching ignores
 * case for ASCII letters only, since each test lower-cases the string it searches.
 */
#include "importer/gemini_names.h"

#include <string>

#include "core/text_util.h"

namespace kivo::importer::gemini {

namespace {

bool has_suffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Only `hay` is lower-cased, so `needle` must already be lower-case, as "gemini" and "bard" are.
bool contains_ci(std::string_view hay, std::string_view needle) {
  return to_lower_ascii(std::string(hay)).find(needle) != std::string::npos;
}

// Words "My Activity" is written with in the file names of localised exports. English and
// Japanese are confirmed; the others are the usual translations and only widen the match.
constexpr std::string_view kActivityWords[] = {"activity", "アクティビティ", "aktivit", "activit", "atividade",
                                               "attività", "aktywność",      "活动",    "活動",    "활동"};

}  // namespace

bool in_gemini_folder(std::string_view member_name) {
  const std::size_t slash = member_name.rfind('/');
  // A name without a slash lies at the archive's top level, so there is no folder to test and it
  // is never Gemini's.
  if (slash == std::string_view::npos) return false;
  const std::string_view folder = member_name.substr(0, slash);
  return contains_ci(folder, "gemini") || contains_ci(folder, "bard");
}

ActivityForm activity_form(std::string_view member_name) {
  const std::size_t slash = member_name.rfind('/');
  const std::string base =
      to_lower_ascii(std::string(slash == std::string_view::npos ? member_name : member_name.substr(slash + 1)));
  ActivityForm form = ActivityForm::none;
  // The extension is checked first, so "activity.txt" returns none before any word is searched.
  if (has_suffix(base, ".json")) {
    form = ActivityForm::json;
  } else if (has_suffix(base, ".html")) {
    form = ActivityForm::html;
  } else {
    return ActivityForm::none;
  }
  for (std::string_view word : kActivityWords) {
    if (base.find(word) != std::string::npos) return form;
  }
  return ActivityForm::none;
}

std::pair<std::string, int> activity_stem(std::string_view base_name) {
  std::string stem = to_lower_ascii(base_name);
  const std::size_t dot = stem.rfind('.');
  if (dot != std::string::npos) stem.resize(dot);
  int part = 0;
  // "my activity-2" has its dash at 11 and size 13; 13 - 11 = 2 <= 7 and only digits follow,
  // giving ("my activity", 2). "activity-log" fails the digit test and "x-" fails dash + 1 < size,
  // so both stay part 0 with the stem untouched.
  const std::size_t dash = stem.rfind('-');
  // Up to six digits: Takeout numbers its parts from 1, and no number overflows.
  if (dash != std::string::npos && dash + 1 < stem.size() && stem.size() - dash <= 7 &&
      stem.find_first_not_of("0123456789", dash + 1) == std::string::npos) {
    part = std::stoi(stem.substr(dash + 1));
    stem.resize(dash);
  }
  return {stem, part};
}

bool has_known_activity_name(std::string_view member_name) {
  const std::size_t slash = member_name.rfind('/');
  // Dropping the part number and the spaces makes "My Activity-1" and "MyActivity" both compare as
  // "myactivity".
  const std::string stem = replace_all(
      activity_stem(slash == std::string_view::npos ? member_name : member_name.substr(slash + 1)).first, " ", "");
  return stem == "myactivity" || stem == "マイアクティビティ";
}

bool is_gemini_activity(std::string_view member_name) {
  return in_gemini_folder(member_name) && activity_form(member_name) != ActivityForm::none;
}

}  // namespace kivo::importer::gemini

// Which members of a Google Takeout archive hold the Gemini activity, by name alone. Takeout
// localises its folder names ("My Activity/Gemini Apps", "マイ アクティビティ/Gemini アプリ",
// "Meine Aktivität/…") and writes one activity file per product, so the Gemini one is the
// activity file inside a folder that names Gemini (or Bard, its name before 2024).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kivo::importer::gemini {

enum class ActivityForm { none, html, json };

// A base name without its extension, lower-cased (ASCII), and the number of a split part:
// "My Activity-2.html" -> ("my activity", 2); a name without a number is part 0.
std::pair<std::string, int> activity_stem(std::string_view base_name);
// Whether a folder of the member's path (not its file name) names Gemini or Bard.
bool in_gemini_folder(std::string_view member_name);
// The form of an activity file by its base name: "MyActivity.json", "My Activity.json",
// "MyActivity.html", "My Activity-2.html" (split pages), "マイアクティビティ.html", ….
ActivityForm activity_form(std::string_view member_name);
// An activity file inside a Gemini folder.
bool is_gemini_activity(std::string_view member_name);
// Whether the base name is one Takeout is known to give the activity file ("MyActivity",
// "My Activity-1", "マイアクティビティ"), not only a name holding the word: such a file wins over a
// larger attachment that happens to be called "activity_log.html".
bool has_known_activity_name(std::string_view member_name);

}  // namespace kivo::importer::gemini

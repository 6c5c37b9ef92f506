/*
 * Runs the title and tag steps of a save. Callers go through resolve_title_with_confirm, then
 * resolve_body_tags and compute_confirm_clean_title, then resolve_project_and_basename, then
 * apply_tags_to_basename, each taking the earlier results. Tag text is built from TAG_LIST,
 * TAG_ENABLED, SELECTION_ORDER and TAG_PATTERN. TAG_POSITION and the two TAG_APPLY flags decide
 * where the text goes and which of file name and body title get it. When the user typed a full
 * title, tags they typed into it are removed again from whichever target should not have them.
 */
#include "save/title_tags.h"

#include "core/settings.h"
#include "core/text_util.h"
#include "save/setting_lookup.h"
#include "save/title_names.h"

namespace kivo::save {

// An absent or null key, an array or an object gives the fallback. Empty text counts as true.
// Numbers go by json_truthiness, so 0 is false and 0.5 is true.
bool tag_flag(const Json& settings, const std::string& key, bool fallback) {
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    const std::string v = to_lower_ascii(trim(it->get<std::string>()));
    return !(v == "0" || v == "no" || v == "false" || v == "off");
  }
  if (it->is_number()) return json_truthiness(*it);
  return fallback;
}

std::string tag_position(const Json& settings) {
  auto it = settings.find("TAG_POSITION");
  if (it != settings.end() && it->is_string() && to_lower_ascii(trim(it->get<std::string>())) == "head") return "head";
  return "tail";
}

// TAG_ENABLED as an array enables only the tags it lists. As an object, only the keys it has
// decide, and missing tags stay on; any other type enables all. SELECTION_ORDER names come first,
// trimmed and deduplicated, then the rest in TAG_LIST order: [a,b,c] with order ["c"] gives c,a,b.
// A TAG_PATTERN without "{tag}" is ignored; "#{tag} " gives "#c #a #b ".
std::optional<std::string> build_tag_string(const Json& settings) {
  try {
    const auto listed = settings.find("TAG_LIST");
    const std::vector<std::string> tags = listed == settings.end() ? std::vector<std::string>{} : setting_text_list(*listed);
    std::vector<std::string> enabled;
    const Json en = settings.value("TAG_ENABLED", Json());
    for (const auto& tag : tags) {
      bool on = true;
      if (en.is_array()) {
        on = std::find(en.begin(), en.end(), Json(tag)) != en.end();
      } else if (en.is_object() && en.contains(tag)) {
        on = json_truthiness(en[tag]);
      }
      if (on) enabled.push_back(tag);
    }
    if (enabled.empty()) return std::nullopt;
    std::vector<std::string> ordered;
    if (auto it = settings.find("SELECTION_ORDER"); it != settings.end() && it->is_array() && !it->empty()) {
      for (const auto& v : *it) {
        if (!v.is_string()) continue;
        const std::string name = trim(v.get<std::string>());
        if (std::find(enabled.begin(), enabled.end(), name) != enabled.end() &&
            std::find(ordered.begin(), ordered.end(), name) == ordered.end())
          ordered.push_back(name);
      }
    }
    for (const auto& tag : enabled)
      if (std::find(ordered.begin(), ordered.end(), tag) == ordered.end()) ordered.push_back(tag);
    std::string pattern = "{tag}";
    if (auto it = settings.find("TAG_PATTERN"); it != settings.end() && it->is_string() &&
                                                it->get<std::string>().find("{tag}") != std::string::npos)
      pattern = it->get<std::string>();
    std::string out;
    for (const auto& tag : ordered) out += replace_all(pattern, "{tag}", tag);
    if (out.empty()) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// The dialog is shown only when not forced off, TITLE_CONFIRM is truthy and the prompt hook is
// set. That path returns without filling the pending tag fields, so no automatic tags reach the
// file name.
std::optional<TitleResolution> resolve_title_with_confirm(const TitleInputs& in, const SaveContext& ctx,
                                                          bool force_no_confirm) {
  const Json settings = settings_snapshot();
  TitleResolution res;
  res.title = in.title;
  if (!force_no_confirm && settings_or_env_truthy(settings, "TITLE_CONFIRM", false) && ctx.confirm_title_prompt) {
    std::string preview = in.title;
    try {
      std::optional<std::string> project = in.snapshot_project;
      // The preview uses the same project lookup as the final name; if building it throws, the
      // plain title is shown.
      if (!project && ctx.detect_project_from_title) project = ctx.detect_project_from_title(in.raw_title);
      preview = build_basename(in.title, project);
    } catch (...) {
      preview = in.title;
    }
    const auto [ok, edited] = ctx.confirm_title_prompt(preview, in.message_count, in.image_captured, in.image_total);
    if (!ok) return std::nullopt;
    // A blank edit keeps the original title and leaves title_confirm_used_full false. Otherwise
    // only trailing whitespace is removed; leading spaces stay.
    if (edited && !trim(*edited).empty()) {
      std::string t = *edited;
      t.erase(t.find_last_not_of(" \t\r\n\f\v") + 1);
      res.title = t;
      res.title_confirm_used_full = true;
    }
    return res;
  }
  try {
    res.pending_tag_position = tag_position(settings);
    res.pending_apply_to_filename = tag_flag(settings, "TAG_APPLY_TO_FILENAME", true);
    res.pending_apply_to_body_title = tag_flag(settings, "TAG_APPLY_TO_BODY_TITLE", false);
    res.pending_tag_str = build_tag_string(settings);
  } catch (...) {
  }
  return res;
}

// The last tags chosen in the tag dialog win. Otherwise BODY_INCLUDE_TAGS is read from the
// environment before the settings, the reverse of settings_or_env_truthy's order.
std::optional<std::string> resolve_body_tags(const SaveContext& ctx) {
  if (ctx.get_last_selected_tags_formatted) {
    if (auto last = ctx.get_last_selected_tags_formatted()) return last;
  }
  bool wanted;
  if (auto env = env_get("BODY_INCLUDE_TAGS")) {
    wanted = is_truthy_text(*env);
  } else {
    wanted = settings_or_env_truthy(settings_snapshot(), "BODY_INCLUDE_TAGS", false);
  }
  if (!wanted) return std::nullopt;
  return build_tag_string(settings_snapshot());
}

// Works only for a fully typed title with non-empty body tags. When tags apply to both file name
// and body title nothing needs removing, so clean_title stays nullopt. Otherwise one copy is
// removed at the configured end: "Plan #a" with "#a" at the tail gives "Plan ".
CleanTitle compute_confirm_clean_title(const std::string& title, const std::optional<std::string>& body_tags,
                                       bool title_confirm_used_full) {
  CleanTitle c;
  if (!title_confirm_used_full || !body_tags || body_tags->empty()) return c;
  const Json settings = settings_snapshot();
  c.position = tag_position(settings);
  c.apply_to_filename = tag_flag(settings, "TAG_APPLY_TO_FILENAME", true);
  c.apply_to_body_title = tag_flag(settings, "TAG_APPLY_TO_BODY_TITLE", false);
  if (c.apply_to_filename && c.apply_to_body_title) return c;
  std::string clean = title;
  if (c.position == "head" && clean.starts_with(*body_tags)) {
    clean = clean.substr(body_tags->size());
  } else if (c.position == "tail" && clean.ends_with(*body_tags)) {
    clean = clean.substr(0, clean.size() - body_tags->size());
  }
  c.clean_title = clean;
  return c;
}

std::pair<std::optional<std::string>, std::string> resolve_project_and_basename(const TitleInputs& in,
                                                                                const TitleResolution& res,
                                                                                const SaveContext& ctx) {
  // A snapshot project wins; a detection hook that throws leaves no project.
  std::optional<std::string> project = in.snapshot_project;
  if (!project) {
    try {
      if (ctx.detect_project_from_title) project = ctx.detect_project_from_title(in.raw_title);
    } catch (...) {
      project.reset();
    }
  }
  std::string base;
  // With name_time set, the file name shows that moment in local time instead of the moment of
  // saving.
  if (res.title_confirm_used_full) {
    base = basename_from_confirmed_title(res.title);
  } else if (in.name_time) {
    std::tm when{};
    localtime_r(&*in.name_time, &when);
    base = build_basename(res.title, project, when, settings_snapshot());
  } else {
    base = build_basename(res.title, project);
  }
  return {project, base};
}

std::pair<std::string, std::string> apply_tags_to_basename(std::string base, const TitleResolution& res,
                                                           const std::optional<std::string>& body_tags,
                                                           const CleanTitle& clean) {
  // Pending tags go before or after the name and title; an empty one becomes the tags alone. Base
  // "plan" with "#a" at the tail gives "plan#a".
  std::string title = res.title;
  if (res.pending_tag_str && !res.pending_tag_str->empty()) {
    const std::string& tags = *res.pending_tag_str;
    const bool head = res.pending_tag_position == "head";
    if (res.pending_apply_to_filename) base = base.empty() ? tags : (head ? tags + base : base + tags);
    if (res.pending_apply_to_body_title) title = title.empty() ? tags : (head ? tags + title : title + tags);
  }
  // For a typed title, tag text the user typed into it is removed from the base name when tags
  // should not be in the file name. If nothing is left, the base is kept.
  if (res.title_confirm_used_full && body_tags && !body_tags->empty() && clean.clean_title) {
    if (!clean.apply_to_filename) {
      std::string stripped = base;
      if (clean.position == "head" && stripped.starts_with(*body_tags)) {
        stripped = stripped.substr(body_tags->size());
      } else if (clean.position == "tail" && stripped.ends_with(*body_tags)) {
        stripped = stripped.substr(0, stripped.size() - body_tags->size());
      }
      stripped = edge_trim(stripped);
      if (!stripped.empty()) base = stripped;
    }
    if (!clean.apply_to_body_title) title = *clean.clean_title;
  }
  return {base, title};
}

}  // namespace kivo::save

// The unsaved-change check: the dialog's current values and the baseline taken once it was
// complete, both brought into one normalised form before they are compared.
#include <QCheckBox>
#include <QLineEdit>
#include <set>

#include "core/settings.h"
#include "core/text_util.h"
#include "ui/settings/settings_state.h"

namespace kivo::ui::settings {

// Decides whether the settings dialog holds edits that differ from a baseline. current_state reads
// the widgets, output details, staged values and tag draft into one Json object.
// take_close_baseline stores that object once the dialog is complete, and has_unsaved_changes
// compares each key of a fresh snapshot against it, falling back to the persisted settings for
// keys the baseline lacks. Both sides pass through normalized, so differences in case, blanks,
// defaults or loose booleans do not count as changes.
bool loose_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return is_truthy_text(v.get<std::string>());
  if (v.is_number()) return v.get<double>() != 0;
  return false;
}

// Lower-cases the chosen names and emits them in OUTPUT_FORMAT_OPTIONS order, so input order, case
// and duplicates do not matter and unknown names are dropped.
Json format_set(const Json& v) {
  std::set<std::string> chosen;
  for (const auto& f : setting_text_list(v)) chosen.insert(to_lower_ascii(f));
  Json out = Json::array();
  for (const auto& f : OUTPUT_FORMAT_OPTIONS())
    if (chosen.count(f)) out.push_back(f);
  return out;
}

// The array fixes the output order as html, txt, md, pdf; missing boxes are skipped.
Json checked_formats(const SettingsContext& ctx) {
  Json formats = Json::array();
  const std::pair<const char*, QCheckBox*> boxes[] = {
      {"html", ctx.fmt_html_var}, {"txt", ctx.fmt_txt_var}, {"md", ctx.fmt_md_var}, {"pdf", ctx.fmt_pdf_var}};
  for (const auto& [name, box] : boxes)
    if (box && box->isChecked()) formats.push_back(name);
  return formats;
}

namespace {

const std::set<std::string>& tag_list_keys() {
  static const std::set<std::string> keys = {"TAG_LIST", "TAG_ENABLED", "SELECTION_ORDER"};
  return keys;
}

// One value in the form both sides of the unsaved-change check use.
Json normalized(const std::string& key, const Json& v, bool as_bool) {
  // Blank or non-text LANGUAGE counts as "ja", so an unset language equals an explicit "ja".
  if (key == "LANGUAGE") {
    const std::string s = v.is_string() ? to_lower_ascii(trim(v.get<std::string>())) : "";
    return s.empty() ? "ja" : s;
  }
  if (key == "OUTPUT_FORMAT") return format_set(v);
  if (tag_list_keys().count(key)) {
    Json out = Json::array();
    for (const auto& s : setting_text_list(v)) out.push_back(s);
    return out;
  }
  if (key == "TAG_PATTERN") {
    // A blank or non-text pattern becomes null; other text is kept untrimmed.
    if (!v.is_string() || trim(v.get<std::string>()).empty()) return nullptr;
    return v;
  }
  if (key == "TAG_POSITION") {
    const std::string s = v.is_string() ? to_lower_ascii(trim(v.get<std::string>())) : "";
    return s.empty() ? "tail" : s;
  }
  if (key == "TITLE_SEPARATOR") return normalize_title_separator(v);
  // The caller sets as_bool from the current value's type, so a stored "1" equals a checked box.
  if (as_bool) return loose_bool(v);
  return v;
}

Json current_state(SettingsContext& ctx) {
  Json s = Json::object();
  s["LANGUAGE"] = normalized("LANGUAGE", ctx.lang_val, false);
  for (const auto& e : ctx.quick_text_entries)
    if (e.entry) s[e.key] = trim(e.entry->text().toStdString());
  // Present whenever any format box exists, so none checked yields an empty array.
  if (ctx.fmt_html_var || ctx.fmt_txt_var || ctx.fmt_md_var || ctx.fmt_pdf_var) s["OUTPUT_FORMAT"] = checked_formats(ctx);
  for (const auto& b : ctx.bool_vars)
    if (b.box) s[b.key] = b.box->isChecked();
  for (const auto& e : ctx.text_vars)
    if (e.entry) s[e.key] = trim(e.entry->text().toStdString());
  // Output details overwrite keys of the same name written above.
  for (const auto& [k, v] : ctx.pdf_settings.items()) s[k] = v;
  for (const auto& [k, v] : ctx.staged.items())
    if (!s.contains(k)) s[k] = normalized(k, v, v.is_boolean());
  const TagDraft& d = ctx.tag_draft;
  s["TAG_LIST"] = normalized("TAG_LIST", d.list, false);
  s["TAG_ENABLED"] = normalized("TAG_ENABLED", d.enabled, false);
  s["SELECTION_ORDER"] = normalized("SELECTION_ORDER", d.selection_order, false);
  s["TAG_PATTERN"] = normalized("TAG_PATTERN", d.pattern, false);
  s["TAG_POSITION"] = normalized("TAG_POSITION", d.position, false);
  // Unset flags take the same defaults baseline_value gives missing stored values.
  s["TAG_APPLY_TO_FILENAME"] = d.apply_to_filename.value_or(true);
  s["TAG_APPLY_TO_BODY_TITLE"] = d.apply_to_body_title.value_or(ctx.config.tag_apply_to_body_title_default);
  return s;
}

Json baseline_value(SettingsContext& ctx, const std::string& key, const Json& current) {
  // The baseline wins; persisted settings serve only keys absent from it.
  if (ctx.close_baseline.contains(key)) return ctx.close_baseline[key];
  Json stored = ctx.persisted.contains(key) ? ctx.persisted[key] : Json();
  // With no OUTPUT_FORMAT stored, the OUTPUT_FORMATS entry is compared instead.
  if (key == "OUTPUT_FORMAT" && stored.is_null() && ctx.persisted.contains("OUTPUT_FORMATS"))
    stored = ctx.persisted["OUTPUT_FORMATS"];
  if (key == "TAG_APPLY_TO_FILENAME" && stored.is_null()) return true;
  if (key == "TAG_APPLY_TO_BODY_TITLE" && stored.is_null()) return ctx.config.tag_apply_to_body_title_default;
  if (key == "LANGUAGE" && stored.is_null()) return "ja";
  return normalized(key, stored, current.is_boolean());
}

}  // namespace

void take_close_baseline(SettingsContext& ctx) {
  try {
    ctx.close_baseline = current_state(ctx);
  } catch (...) {
    // An empty baseline makes every key fall back to the persisted settings.
    ctx.close_baseline = Json::object();
  }
}

bool has_unsaved_changes(SettingsContext& ctx) {
  try {
    const Json now = current_state(ctx);
    for (const auto& [key, value] : now.items()) {
      const Json base = baseline_value(ctx, key, value);
      // The first key whose normalised values differ returns true.
      if (normalized(key, value, value.is_boolean()) != normalized(key, base, value.is_boolean())) return true;
    }
    return false;
  } catch (...) {
    // If the snapshot or comparison throws, the dirty flags, staged values and tag draft decide
    // instead.
    return ctx.dirty || !ctx.staged.empty() || ctx.tag_draft.dirty;
  }
}

}  // namespace kivo::ui::settings

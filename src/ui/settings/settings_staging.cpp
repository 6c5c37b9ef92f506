// Staging of edits: each edit is recorded in the context and, for most keys, written into the
// environment at once so the program follows it live; the environment and the language are put
// back from the snapshot taken at open.
#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "ui/settings/settings_state.h"

namespace kivo::ui::settings {

// ---- Staging ---------------------------------------------------------------------------------

void put_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    env_set(name, *value);
  } else {
    env_unset(name);
  }
}

// Converts a setting to its environment text. Null gives nullopt, which unsets the variable.
// Booleans become "1" or "0". Arrays are joined with commas, with string items unquoted and other
// items dumped as JSON, so ["md", 3] becomes "md,3". Other values are plain strings or JSON dumps.
std::optional<std::string> env_text(const std::string& key, const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (key == "TITLE_SEPARATOR") return normalize_title_separator(value);
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_array()) {
    std::vector<std::string> items;
    for (const auto& item : value) items.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    return join(items, ",");
  }
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

void set_env_tracked(SettingsContext& ctx, const std::string& name, const std::optional<std::string>& value) {
  try {
    // The value at open is snapshotted only on the first touch of a name, so staging a key
    // repeatedly still lets restore_environment put back the original. Exceptions are swallowed so
    // that a failed environment write does not stop staging.
    if (!ctx.env_snapshot.count(name)) ctx.env_snapshot[name] = env_get(name);
    put_env(name, value);
  } catch (...) {
  }
}

void stage_setting(SettingsContext& ctx, const std::string& key, const Json& value, bool update_env,
                   bool convert_output_format) {
  Json v = value;
  if (key == "TITLE_SEPARATOR") v = normalize_title_separator(v);
  // With conversion on, an OUTPUT_FORMAT array is stored as comma text that keeps only non-empty
  // strings, so ["pdf", "", 1, "md"] becomes "pdf,md".
  if (convert_output_format && key == "OUTPUT_FORMAT" && v.is_array()) {
    std::vector<std::string> items;
    for (const auto& item : v)
      if (item.is_string() && !item.get<std::string>().empty()) items.push_back(item.get<std::string>());
    v = join(items, ",");
  }
  ctx.staged[key] = v;
  ctx.dirty = true;
  // The environment receives the already converted value v, so a converted OUTPUT_FORMAT array
  // reaches it as the same comma text.
  if (update_env) set_env_tracked(ctx, key, env_text(key, v));
}

// Writes one key straight into the stored settings by loading, setting and saving them, then
// mirrors it into the environment. It takes no context and records no snapshot, and any failure is
// silently ignored.
void save_partial(const std::string& key, const Json& value) {
  try {
    Json s = load_settings();
    const Json v = key == "TITLE_SEPARATOR" ? Json(normalize_title_separator(value)) : value;
    s[key] = v;
    save_settings(s);
    put_env(key, env_text(key, v));
  } catch (...) {
  }
}

// ---- Undoing the live edits ------------------------------------------------------------------

void restore_environment(SettingsContext& ctx) {
  // Names that were absent at open hold nullopt and are therefore unset again.
  for (const auto& [name, value] : ctx.env_snapshot) {
    try {
      put_env(name, value);
    } catch (...) {
    }
  }
}

void restore_language(SettingsContext& ctx) {
  try {
    // Nothing was chosen before: the language follows the desktop again.
    if (!ctx.language_chosen) {
      set_lang_override(std::nullopt);
      return;
    }
    // A LANGUAGE entry exists in the snapshot only if the dialog wrote LANGUAGE into the
    // environment. When that entry is absent or blank, the override is cleared and the language
    // follows the desktop.
    auto it = ctx.env_snapshot.find("LANGUAGE");
    if (it != ctx.env_snapshot.end() && it->second && !trim(*it->second).empty()) {
      set_lang_override(*it->second);
    } else {
      set_lang_override(std::nullopt);
    }
  } catch (...) {
  }
}

void push_widget_state(SettingsContext& ctx) {
  // When no hook is configured, nothing happens. A throwing hook is logged rather than propagated.
  if (!ctx.config.push_widget_state_fn) return;
  try {
    ctx.config.push_widget_state_fn();
  } catch (...) {
    log_swallowed_exception("settings: widget state push failed");
  }
}

}  // namespace kivo::ui::settings

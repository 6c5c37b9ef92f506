// The user's persistent preferences: one JSON object in "settings.json" in the data directory.
// Nothing is cached: every load reads the file, every write replaces it whole.
#pragma once

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kivo {

struct SettingSpec {
  std::string key;
  Json default_value;
  bool immediate_apply = false;
  std::function<bool(const Json&)> validator;
  // Runs after the file was written, for immediate keys; empty for the others.
  std::function<void(const Json&)> on_change;
};

// Every known key in file order.
const std::vector<SettingSpec>& SETTINGS_SCHEMA();
const SettingSpec* find_setting_spec(std::string_view key);
const std::set<std::string>& KNOWN_KEYS();
// "html", "txt", "md", "pdf".
const std::vector<std::string>& OUTPUT_FORMAT_OPTIONS();

// Raised by update_settings for a value its validator refuses; nothing has been written then.
class InvalidSettingValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The stored settings with every schema key filled in. Never fails: a missing, unreadable or
// malformed file counts as empty.
Json load_settings();

// Writes the whole object (unknown keys included) in place of the settings file.
// Throws std::runtime_error when it cannot be written; the previous file stays intact.
void save_settings(const Json& settings);

// Validates and merges `partial`, writes the file when anything changed, runs the immediate side
// effects and returns the merged settings. Throws InvalidSettingValue ("Invalid value for
// <key>: <value>") before writing anything, or std::runtime_error when the write fails.
Json update_settings(const Json& partial);

// Updates one key and returns the value now stored under it.
Json apply_setting(const std::string& key, const Json& value);

// null -> "", other non-strings -> their text; full-width substitution; first 16 characters.
std::string normalize_title_separator(const Json& value);

// Each character Windows forbids in file names replaced by its full-width look-alike.
std::string translate_fs_chars(std::string_view s);

// One-time take-over of settings from the legacy per-installation folders.
void migrate_legacy_settings_if_needed();

// The GUI installs this so a KIVO_TTK_THEME change switches the running theme.
void set_theme_switch_hook(std::function<void(const std::string&)> hook);

// Validators shared with the settings user interface.
bool is_boolish(const Json& v);
bool is_numberish(const Json& v);

// A JSON value as the user would read it in a message: strings bare, everything else as JSON.
std::string setting_value_text(const Json& v);

// A list setting as hand-edited files may hold it: an array of strings, or one string of items
// separated by commas or line breaks. Items are trimmed; empty ones and non-strings are dropped.
std::vector<std::string> setting_text_list(const Json& v);

}  // namespace kivo

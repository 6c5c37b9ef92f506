/*
 * Reads, repairs, merges and writes the JSON settings file. Every load first runs the one-time
 * migration of legacy per-install settings. load_settings then fills in schema defaults and saves
 * again when a repair changed something. update_settings validates a partial object against that
 * merged view, saves it and runs the hooks of the keys that changed. LANGUAGE stays out of the
 * written file until it has been chosen.
 */
#include "core/settings.h"

#include <cstdio>
#include <system_error>

#include "core/fs_util.h"
#include "core/language_choice.h"
#include "core/paths.h"
#include "core/text_util.h"

namespace kivo {

namespace {

constexpr const char* kMigrationMarker = ".settings_migrated";

// Full-width look-alikes for the characters Windows forbids in file names.
constexpr std::pair<char, const char*> kVisualFsCharMap[] = {
    {'/', "\xEF\xBC\x8F"},  {'\\', "\xEF\xBC\xBC"}, {':', "\xEF\xBC\x9A"},
    {'*', "\xEF\xBC\x8A"},  {'?', "\xEF\xBC\x9F"},  {'"', "\xEF\xBC\x82"},
    {'<', "\xEF\xBC\x9C"},  {'>', "\xEF\xBC\x9E"},  {'|', "\xEF\xBD\x9C"},
};

std::string dump_settings(const Json& j) {
  // Uses a two-space indent, keeps non-ASCII text as UTF-8, replaces invalid UTF-8 instead of
  // throwing, and adds a trailing newline.
  return j.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace) + "\n";
}

// The file's JSON object, or an empty object for anything else.
Json read_json_object(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return Json::object();
  // Parsing does not throw: malformed text gives a discarded value, so a corrupt file reads as an
  // empty object rather than failing the caller.
  Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

bool is_option(const std::string& s) {
  for (const auto& o : OUTPUT_FORMAT_OPTIONS())
    if (s == o) return true;
  return false;
}

// OUTPUT_FORMAT as read from the file: the old comma-separated text or a list; never empty.
Json normalize_stored_formats(const Json* raw) {
  Json out = Json::array();
  if (raw && raw->is_string()) {
    // For example, "HTML, pdf,,xyz" gives ["html", "pdf"] if both are listed options. Empty and
    // unknown pieces are dropped, but unlike normalize_given_formats duplicates are kept.
    for (const auto& piece : split(raw->get<std::string>(), ',')) {
      const std::string p = to_lower_ascii(trim(piece));
      if (!p.empty() && is_option(p)) out.push_back(p);
    }
  } else if (raw && raw->is_array()) {
    for (const auto& item : *raw)
      if (item.is_string() && is_option(item.get<std::string>())) out.push_back(item);
  }
  if (out.empty()) out.push_back("html");
  return out;
}

// OUTPUT_FORMAT as given to update_settings: trimmed, lower-cased, known, first occurrence wins.
Json normalize_given_formats(const Json& value) {
  // A value that is not an array passes through unchanged and is left to the validator check in
  // update_settings.
  if (!value.is_array()) return value;
  Json out = Json::array();
  for (const auto& item : value) {
    if (!item.is_string()) continue;
    const std::string p = to_lower_ascii(trim(item.get<std::string>()));
    if (!is_option(p)) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == p;
    if (!seen) out.push_back(p);
  }
  return out;
}

void console_line(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

std::string setting_value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<std::string> setting_text_list(const Json& v) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& s) {
    std::string item = trim(s);
    if (!item.empty()) out.push_back(std::move(item));
  };
  if (v.is_array()) {
    for (const auto& item : v)
      if (item.is_string()) add(item.get<std::string>());
  } else if (v.is_string()) {
    for (const auto& line : split(v.get<std::string>(), '\n'))
      for (const auto& piece : split(line, ',')) add(piece);
  }
  return out;
}

std::string translate_fs_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const char* repl = nullptr;
    for (const auto& [from, to] : kVisualFsCharMap)
      if (ch == from) repl = to;
    if (repl) {
      out += repl;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string normalize_title_separator(const Json& value) {
  std::string text;
  if (value.is_null()) {
    text = "";
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    text = setting_value_text(value);
  }
  // Forbidden characters are swapped for their table replacements before utf8_truncate cuts the
  // result to 16. A null value gives an empty separator.
  return utf8_truncate(translate_fs_chars(text), 16);
}

void migrate_legacy_settings_if_needed() {
  try {
    if (is_test_mode()) return;
    const auto shared = shared_edition_dir();
    if (!shared) return;
    std::error_code ec;
    // Migration runs only when the data directory resolves to the shared folder, so a portable
    // install or a <tool>_DATA_DIR pointing elsewhere skips it.
    if (fs::weakly_canonical(data_dir(), ec) != fs::weakly_canonical(*shared, ec)) return;
    if (fs::exists(*shared / kMigrationMarker, ec)) return;

    // The newest "installs/*/settings.json"; ties keep the first one found.
    std::optional<fs::path> newest;
    fs::file_time_type newest_time{};
    const fs::path installs = *shared / "installs";
    if (fs::is_directory(installs, ec)) {
      for (const auto& entry : fs::directory_iterator(installs, ec)) {
        const fs::path candidate = entry.path() / "settings.json";
        std::error_code ec2;
        if (!fs::is_regular_file(candidate, ec2)) continue;
        auto mtime = fs::last_write_time(candidate, ec2);
        if (ec2) continue;
        if (!newest || mtime > newest_time) {
          newest = candidate;
          newest_time = mtime;
        }
      }
    }

    if (!ensure_dir(*shared)) return;
    if (newest) {
      Json legacy = read_json_object(*newest);
      if (!legacy.empty()) {
        const fs::path target = *shared / "settings.json";
        Json current = read_json_object(target);
        Json merged = legacy;
        // Keys already in the current file overwrite the legacy ones, so a value set there since
        // takes precedence.
        for (auto it = current.begin(); it != current.end(); ++it) merged[it.key()] = it.value();
        write_file_atomic(target, dump_settings(merged), *shared / "settings.json.migrating");
      }
    }
    // The marker is written even when no legacy file was found, so the search is not repeated on
    // later starts.
    write_file_atomic(*shared / kMigrationMarker, "PL-131\n", 0644);
  } catch (...) {
    // Best effort: the next start tries again, since the marker was not written.
  }
}

namespace {

// LANGUAGE is written only once it has been given: its absence means "never chosen", and the
// language then follows the desktop session (core/language_choice.h). So a file written from
// merged settings keeps it only when it was stored before or is being set now.
bool language_stored(const Json& raw) {
  return raw.contains("LANGUAGE") && raw["LANGUAGE"].is_string();
}

Json without_unchosen_language(Json merged, const Json& raw, const Json& partial) {
  const bool given = partial.is_object() && partial.contains("LANGUAGE");
  // LANGUAGE is dropped only when it was neither stored nor given now, so a default that
  // load_settings inserted never reaches the file.
  if (!language_stored(raw) && !given) merged.erase("LANGUAGE");
  return merged;
}

// The file as written, without defaults; empty when missing, unreadable or malformed.
Json load_stored_settings() {
  migrate_legacy_settings_if_needed();
  try {
    Json raw = read_json_object(settings_path());
    return raw.is_object() ? raw : Json::object();
  } catch (...) {
    return Json::object();
  }
}

}  // namespace

std::optional<std::string> chosen_language() {
  const Json raw = load_stored_settings();
  if (!language_stored(raw)) return std::nullopt;
  return supported_language(trim(raw["LANGUAGE"].get<std::string>()));
}

Json load_settings() {
  Json raw = load_stored_settings();

  bool rewrite = false;
  // Absent formats get the default in the schema's position below; present ones are normalised
  // where they stand.
  if (raw.contains("OUTPUT_FORMAT")) raw["OUTPUT_FORMAT"] = normalize_stored_formats(&raw["OUTPUT_FORMAT"]);
  if (raw.contains("TITLE_SEPARATOR") && raw["TITLE_SEPARATOR"].is_string()) {
    const std::string sep = raw["TITLE_SEPARATOR"].get<std::string>();
    // A slash separator, whether written plainly or as its table replacement, becomes "_" and the
    // file is rewritten.
    if (sep == "/" || sep == "\xEF\xBC\x8F") {
      raw["TITLE_SEPARATOR"] = "_";
      rewrite = true;
    }
  }
  // Only this exact legacy format is rewritten; other formats are kept as stored.
  if (raw.contains("DATE_FORMAT") && raw["DATE_FORMAT"] == "%Y/%m/%d") {
    raw["DATE_FORMAT"] = "%Y_%m_%d";
    rewrite = true;
  }

  Json merged = raw;
  for (const auto& setting : SETTINGS_SCHEMA()) {
    auto it = merged.find(setting.key);
    // A stored null is treated like a missing key and gets the schema default.
    if (it == merged.end() || it->is_null()) merged[setting.key] = setting.default_value;
  }

  const std::string sep = normalize_title_separator(merged["TITLE_SEPARATOR"]);
  // Normalising on every load repairs a separator that is too long or holds forbidden characters,
  // and the repaired value is then saved.
  if (merged["TITLE_SEPARATOR"] != sep) {
    merged["TITLE_SEPARATOR"] = sep;
    rewrite = true;
  }

  if (rewrite) {
    try {
      // An empty partial is passed, so LANGUAGE is written only if the file already held it.
      save_settings(without_unchosen_language(merged, raw, Json::object()));
    } catch (...) {
      // The merged values are still what the caller gets.
    }
  }
  return merged;
}

void save_settings(const Json& settings) {
  try {
    const fs::path target = settings_save_path();
    // The folder is requested with owner-only mode 0700, and the file is written with mode 0600
    // through a ".tmp" sibling.
    if (!ensure_dir(target.parent_path(), 0700)) {
      throw std::runtime_error("cannot create folder '" + target.parent_path().string() + "'");
    }
    Json copy = settings.is_object() ? settings : Json::object();
    if (copy.contains("TITLE_SEPARATOR")) {
      copy["TITLE_SEPARATOR"] = normalize_title_separator(copy["TITLE_SEPARATOR"]);
    }
    fs::path tmp = target;
    tmp.replace_extension(".tmp");
    write_file_atomic(target, dump_settings(copy), tmp, 0600);
  } catch (const std::exception& e) {
    console_line(std::string("[ERROR] save_settings failed: ") + e.what());
    throw;
  }
}

Json update_settings(const Json& partial) {
  // The raw file is read separately because load_settings fills defaults, and only the raw file
  // shows whether LANGUAGE was ever chosen.
  const Json stored = load_stored_settings();
  Json merged = load_settings();
  std::vector<std::string> changed;
  if (partial.is_object()) {
    for (auto it = partial.begin(); it != partial.end(); ++it) {
      const SettingSpec* setting = find_setting_spec(it.key());
      // Keys unknown to the schema are skipped silently and are never stored.
      if (!setting) continue;
      Json value = it.value();
      if (setting->key == "OUTPUT_FORMAT") value = normalize_given_formats(value);
      if (setting->key == "TITLE_SEPARATOR") value = normalize_title_separator(value);
      // One invalid value throws before anything is saved, so the whole update is rejected even
      // when earlier keys were valid.
      if (!setting->validator(value)) {
        throw InvalidSettingValue("Invalid value for " + setting->key + ": " + setting_value_text(value));
      }
      // A language given for the first time is a choice even when it equals the default.
      const bool first_choice = setting->key == "LANGUAGE" && !language_stored(stored);
      // Values equal to the current ones are not counted, so an update that repeats the settings
      // writes nothing and runs no hooks.
      if (merged[setting->key] != value || first_choice) {
        merged[setting->key] = value;
        changed.push_back(setting->key);
      }
    }
  }
  if (changed.empty()) return merged;

  save_settings(without_unchosen_language(merged, stored, partial));
  for (const auto& key : changed) {
    const SettingSpec* setting = find_setting_spec(key);
    // Hooks run only after the save and only for immediate-apply keys. A failing hook is printed
    // but neither undoes the saved value nor stops the later hooks.
    if (!setting->immediate_apply || !setting->on_change) continue;
    try {
      setting->on_change(merged[key]);
    } catch (const std::exception& e) {
      console_line("[WARN] on_change(" + key + ") failed: " + e.what());
    } catch (...) {
      console_line("[WARN] on_change(" + key + ") failed: unknown error");
    }
  }
  return merged;
}

Json apply_setting(const std::string& key, const Json& value) {
  Json merged = update_settings(Json{{key, value}});
  // An unknown key is skipped by update_settings, so this returns null unless the file already
  // held that key.
  return merged.contains(key) ? merged[key] : Json();
}

}  // namespace kivo

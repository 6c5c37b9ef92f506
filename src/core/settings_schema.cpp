// The table of every known setting: default, validator, whether a change applies at once and
// which environment variable follows it.
#include <cstdlib>
#include <mutex>

#include "core/localization.h"
#include "core/settings.h"
#include "core/text_util.h"

namespace kivo {

namespace {

using Validator = std::function<bool(const Json&)>;
using Action = std::function<void(const Json&)>;

// Guards g_theme_hook, which set_theme_switch_hook writes and the KIVO_TTK_THEME change action
// reads, possibly on different threads.
std::mutex g_theme_hook_mutex;
std::function<void(const std::string&)> g_theme_hook;

bool is_plain_number(const Json& v) { return v.is_number(); }  // JSON booleans are not numbers

Validator any_string() {
  return [](const Json& v) { return v.is_string(); };
}
Validator boolean() {
  return [](const Json& v) { return v.is_boolean(); };
}
Validator number() { return is_plain_number; }
Validator object() {
  return [](const Json& v) { return v.is_object(); };
}
Validator text_up_to(std::size_t n) {
  return [n](const Json& v) { return v.is_string() && utf8_length(v.get_ref<const std::string&>()) <= n; };
}
Validator trimmed_length(std::size_t lo, std::size_t hi) {
  return [lo, hi](const Json& v) {
    if (!v.is_string()) return false;
    const std::size_t n = utf8_length(trim(v.get_ref<const std::string&>()));
    return n >= lo && n <= hi;
  };
}
// Only the value is lowercased, never the options, so with fold_case the options must already be
// lowercase. With TAG_POSITION, "Head" passes and "HEAD" also passes.
Validator one_of(std::vector<std::string> options, bool fold_case = false) {
  return [options = std::move(options), fold_case](const Json& v) {
    if (!v.is_string()) return false;
    const std::string s = fold_case ? to_lower_ascii(v.get<std::string>()) : v.get<std::string>();
    for (const auto& o : options)
      if (s == o) return true;
    return false;
  };
}
Validator list_of_strings() {
  return [](const Json& v) {
    if (!v.is_array()) return false;
    for (const auto& item : v)
      if (!item.is_string()) return false;
    return true;
  };
}

// The environment variable written after an immediate change: booleans as "1"/"0", strings as
// they are, lists comma-joined.
Action mirror_to(const std::string& var) {
  // Maps each JSON type to text. For example, ["html", 3] becomes "html,3", null becomes an empty
  // string, and a number becomes its JSON text.
  return [var](const Json& v) {
    if (v.is_boolean()) {
      env_set(var, v.get<bool>() ? "1" : "0");
    } else if (v.is_string()) {
      env_set(var, v.get<std::string>());
    } else if (v.is_array()) {
      std::vector<std::string> items;
      for (const auto& item : v) items.push_back(item.is_string() ? item.get<std::string>() : item.dump());
      env_set(var, join(items, ","));
    } else if (v.is_null()) {
      env_set(var, "");
    } else {
      env_set(var, v.dump());
    }
  };
}

SettingSpec stored(std::string key, Json def, Validator validator) {
  return SettingSpec{std::move(key), std::move(def), false, std::move(validator), nullptr};
}
SettingSpec immediate(std::string key, Json def, Validator validator) {
  // The action is built before the SettingSpec initialiser moves `key` away. Built afterwards, it
  // would mirror to an empty variable name.
  Action action = mirror_to(key);
  return SettingSpec{std::move(key), std::move(def), true, std::move(validator), std::move(action)};
}

std::vector<SettingSpec> build_schema() {
  std::vector<SettingSpec> s;
  // Converts the two shared predicates to Validator once so the stored(...) calls below can reuse
  // them.
  const Validator boolish = is_boolish;
  const Validator numberish = is_numberish;

  // Accepts a non-empty name of at most 32 characters after trimming. The action below trims again
  // and falls back to "flatly" if the name is empty.
  SettingSpec theme = immediate("KIVO_TTK_THEME", "flatly", [](const Json& v) {
    if (!v.is_string()) return false;
    const std::string t = trim(v.get<std::string>());
    return !t.empty() && utf8_length(t) <= 32;
  });
  theme.on_change = [](const Json& v) {
    std::string name = v.is_string() ? trim(v.get<std::string>()) : std::string();
    if (name.empty()) name = "flatly";
    env_set("KIVO_TTK_THEME", name);
    // The hook is copied under the lock and called after the lock is released. A hook that calls
    // set_theme_switch_hook would otherwise deadlock on the non-recursive mutex.
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(g_theme_hook_mutex);
      hook = g_theme_hook;
    }
    if (hook) {
      try {
        hook(name);
      } catch (...) {
        // A theme the toolkit cannot switch to leaves the current one in place.
      }
    }
  };
  s.push_back(std::move(theme));
  s.push_back(immediate("KIVO_ICON_FONT_FAMILY", "", text_up_to(64)));
  // Lengths are counted in code points after trimming, so a single emoji counts as 1 and a value
  // of only spaces fails.
  s.push_back(immediate("KIVO_ICON_TOPMOST_ON", "\U0001F4CC", trimmed_length(1, 8)));
  s.push_back(immediate("KIVO_ICON_TOPMOST_OFF", "\U0001F4CD", trimmed_length(1, 8)));
  s.push_back(immediate("KIVO_ICON_COMPACT", "\u21F2", trimmed_length(1, 8)));
  s.push_back(immediate("KIVO_ICON_SETTINGS", "\uE115", trimmed_length(1, 8)));
  s.push_back(immediate("HTML_STYLE", "modern", one_of({"modern", "simple"})));
  s.push_back(immediate("HTML_FONT_FAMILY", "", text_up_to(256)));

  // Every element must be one of OUTPUT_FORMAT_OPTIONS, compared with case. ["html","pdf"] passes,
  // ["HTML"] fails, and an empty array passes.
  SettingSpec formats = immediate("OUTPUT_FORMAT", Json::array({"html"}), [](const Json& v) {
    if (!v.is_array()) return false;
    for (const auto& item : v) {
      bool known = false;
      for (const auto& o : OUTPUT_FORMAT_OPTIONS()) known = known || (item.is_string() && item == o);
      if (!known) return false;
    }
    return true;
  });
  // The list is mirrored under OUTPUT_FORMATS rather than under the key's own name. For example,
  // ["html","md"] sets it to "html,md".
  formats.on_change = mirror_to("OUTPUT_FORMATS");
  s.push_back(std::move(formats));

  s.push_back(immediate("BATCH_SAVE", true, boolean()));
  s.push_back(immediate("KEEP_REASONING", false, boolean()));
  s.push_back(immediate("MARKDOWN_IMAGES_AS_FILES", true, boolean()));
  // Imported conversations are named by when they were started, so they sort by it.
  s.push_back(immediate("IMPORT_NAMES_USE_CONVERSATION_TIME", true, boolean()));

  // Takes a boolean, or a trimmed, case-insensitive yes/no-style word. For example, " On " is
  // accepted.
  SettingSpec topmost = immediate("DIALOG_TOPMOST", true, [](const Json& v) {
    if (v.is_boolean()) return true;
    if (!v.is_string()) return false;
    const std::string t = to_lower_ascii(trim(v.get<std::string>()));
    for (const char* ok : {"0", "1", "true", "false", "yes", "no", "on", "off"})
      if (t == ok) return true;
    return false;
  });
  topmost.on_change = [](const Json& v) {
    // Strings are reduced to 1 or 0 through is_truthy_text, so "off" and "no" both give "0".
    bool on = v.is_boolean() ? v.get<bool>() : (v.is_string() && is_truthy_text(v.get<std::string>()));
    env_set("DIALOG_TOPMOST", on ? "1" : "0");
  };
  s.push_back(std::move(topmost));

  s.push_back(stored("LAST_URL", "", any_string()));
  s.push_back(stored("LAST_SCROLL_Y", 0, number()));
  s.push_back(stored("WINDOW_GEOMETRIES", Json::object(), object()));
  s.push_back(stored("LAST_WINDOW_GEOM", Json::object(), object()));
  s.push_back(stored("WINDOW_STATES", Json::object(), object()));
  s.push_back(stored("TITLE_CONFIRM", false, boolish));
  s.push_back(stored("USE_TEMPORARY_CHAT_SUBFOLDER", false, boolish));
  s.push_back(stored("USE_GROUP_CHAT_SUBFOLDER", false, boolish));
  s.push_back(stored("CRASH_BUFFER_ENABLED", false, boolean()));
  // Takes null or a positive integer. A floating value such as 7.0 is not a JSON integer and is
  // refused.
  s.push_back(stored("CRASH_BUFFER_AUTO_DELETE_DAYS", nullptr, [](const Json& v) {
    if (v.is_null()) return true;
    if (v.is_number_integer()) return v.get<long long>() > 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() > 0;
    return false;
  }));
  s.push_back(stored("USE_KIVO_LOG_SUBFOLDER", true, boolean()));
  s.push_back(stored("TITLE_DEBUG", false, boolean()));
  s.push_back(stored("CANCEL_NOTIFY", false, boolean()));
  // Only the shared save directory is immediate. The per-format directories below are stored
  // without an action.
  s.push_back(immediate("SAVE_DIRECTORY", "", any_string()));
  for (const char* k : {"HTML_SAVE_DIRECTORY", "TXT_SAVE_DIRECTORY", "MD_SAVE_DIRECTORY", "PDF_SAVE_DIRECTORY"})
    s.push_back(stored(k, "", any_string()));
  for (const char* k : {"USE_HTML_SUBFOLDER", "USE_TXT_SUBFOLDER", "USE_MD_SUBFOLDER", "USE_PDF_SUBFOLDER"})
    s.push_back(stored(k, true, boolish));
  s.push_back(stored("OUTPUT_RETENTION_DAYS", 30, number()));
  s.push_back(stored("OUTPUT_MAX_GB", 5, number()));
  s.push_back(stored("CHROME_USER_DATA_DIR", "", any_string()));
  s.push_back(stored("CHROME_PROFILE", "", any_string()));
  s.push_back(stored("AUTO_CLEAN_CHROME_CACHE", true, boolean()));
  s.push_back(stored("CLEAN_CHROME_CACHE", false, boolean()));
  s.push_back(stored("CHROME_CACHE_WARN_GB", 0.3, number()));
  s.push_back(stored("HEADLESS", false, boolean()));
  s.push_back(stored("USER_AGENT", "", any_string()));
  s.push_back(stored("CUSTOM_UA", "", any_string()));
  s.push_back(stored("PDF_PAGE_SIZE", "A4", any_string()));
  s.push_back(stored("PDF_LANDSCAPE", false, boolish));
  s.push_back(stored("PDF_MARGIN_MM", 20.0, numberish));
  s.push_back(stored("PDF_BODY_FONT_SIZE", 10, numberish));
  s.push_back(stored("PDF_TITLE_FONT_SIZE", 14, numberish));
  s.push_back(stored("PDF_HEADER_FONT_SIZE", 11, numberish));
  s.push_back(stored("PDF_LINE_SPACING_MM", 5.0, numberish));
  s.push_back(stored("PDF_TTF_PATH", "", any_string()));

  SettingSpec language = immediate("LANGUAGE", "ja", [](const Json& v) {
    if (!v.is_string()) return false;
    // split always returns at least one part, so front() exists even for "". Only the part before
    // the first '-' counts: "en-US" and "JA" pass, while "" and "fr" fail.
    const std::string head = to_lower_ascii(split(v.get<std::string>(), '-').front());
    return head == "ja" || head == "en";
  });
  language.on_change = [](const Json& v) {
    const std::string code = v.is_string() ? v.get<std::string>() : std::string();
    env_set("LANGUAGE", code);
    // The raw code, not its lowercased head, goes to both the environment and the language
    // override.
    set_lang_override(code);
  };
  s.push_back(std::move(language));

  s.push_back(stored("USE_PROJECT_SUBFOLDER", false, boolish));
  s.push_back(immediate("TITLE_PARTS", "date,time,project,title", text_up_to(512)));
  s.push_back(immediate("TITLE_SEPARATOR", "_", text_up_to(16)));
  s.push_back(immediate("DATE_FORMAT", "%Y_%m_%d", text_up_to(64)));
  s.push_back(immediate("TIME_FORMAT", "%H%M%S", text_up_to(32)));
  s.push_back(immediate("DATE_SEPARATOR", "_", text_up_to(8)));
  s.push_back(immediate("TIME_SEPARATOR", "", text_up_to(8)));
  s.push_back(stored("TAG_LIST", Json::array(), list_of_strings()));
  // Builds a new list_of_strings validator on each call and accepts null in addition to a list.
  s.push_back(stored("TAG_ENABLED", nullptr, [](const Json& v) { return v.is_null() || list_of_strings()(v); }));
  s.push_back(stored("TAG_PATTERN", "{tag}", [](const Json& v) {
    // The pattern must contain the {tag} placeholder and be at most 64 characters long.
    return v.is_string() && v.get<std::string>().find("{tag}") != std::string::npos &&
           utf8_length(v.get<std::string>()) <= 64;
  }));
  s.push_back(stored("TAG_JOINER", "", text_up_to(16)));
  s.push_back(stored("TAG_POSITION", "head", one_of({"head", "tail"}, /*fold_case=*/true)));
  s.push_back(stored("TAG_APPLY_TO_FILENAME", true, boolean()));
  s.push_back(stored("TAG_APPLY_TO_BODY_TITLE", false, boolean()));
  s.push_back(stored("SELECTION_ORDER", Json::array(), [](const Json& v) { return v.is_array(); }));
  s.push_back(immediate("BODY_INCLUDE_TIMESTAMP", false, boolean()));
  s.push_back(immediate("BODY_INCLUDE_URL", false, boolean()));
  s.push_back(immediate("BODY_INCLUDE_TAGS", false, boolean()));
  s.push_back(stored("SAVE_BATCH", true, boolean()));
  s.push_back(stored("MULTI_SAVE", true, boolean()));
  s.push_back(stored("UPDATE_CHECK_ENABLED", false, boolean()));
  s.push_back(stored("UPDATE_NOTICE_DISMISSED_VERSION", "", any_string()));
  s.push_back(stored("UPDATE_CHECK_LAST_CHECKED_AT", "", any_string()));
  return s;
}

}  // namespace

// Integers pass only as 0 or 1, and strings only as 0, 1, true or false after trimming, in any
// case. "yes" and 1.0 are refused here, unlike with DIALOG_TOPMOST.
bool is_boolish(const Json& v) {
  if (v.is_boolean()) return true;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    const auto n = v.get<long long>();
    return n == 0 || n == 1;
  }
  if (v.is_string()) {
    const std::string t = to_lower_ascii(trim(v.get<std::string>()));
    return t == "0" || t == "1" || t == "true" || t == "false";
  }
  return false;
}

bool is_numberish(const Json& v) {
  if (v.is_number()) return true;
  if (!v.is_string()) return false;
  const std::string t = trim(v.get<std::string>());
  if (t.empty()) return false;
  char* end = nullptr;
  // strtod must consume the whole trimmed string. " 12.5 " passes, while "12px" stops at 'p' and
  // fails.
  std::strtod(t.c_str(), &end);
  return end == t.c_str() + t.size();
}

void set_theme_switch_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(g_theme_hook_mutex);
  g_theme_hook = std::move(hook);
}

// Built once on first use. The static local is initialised in a thread-safe way, and entries keep
// the order of build_schema, which is file order.
const std::vector<SettingSpec>& SETTINGS_SCHEMA() {
  static const std::vector<SettingSpec> schema = build_schema();
  return schema;
}

// A linear scan over the schema. Returns nullptr for a key the schema does not define.
const SettingSpec* find_setting_spec(std::string_view key) {
  for (const auto& setting : SETTINGS_SCHEMA())
    if (setting.key == key) return &setting;
  return nullptr;
}

const std::set<std::string>& KNOWN_KEYS() {
  // Derived once from the schema and used for membership tests that do not need a spec.
  static const std::set<std::string> keys = [] {
    std::set<std::string> k;
    for (const auto& setting : SETTINGS_SCHEMA()) k.insert(setting.key);
    return k;
  }();
  return keys;
}

const std::vector<std::string>& OUTPUT_FORMAT_OPTIONS() {
  static const std::vector<std::string> options = {"html", "txt", "md", "pdf"};
  return options;
}

}  // namespace kivo

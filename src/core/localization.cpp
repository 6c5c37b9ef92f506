/*
 * Holds the process-wide text table and the current language, and tells listeners when the
 * language changes. Lookups through t take a shared lock on the table while registration takes an
 * exclusive one. get_lang recomputes the language on each call from the override, the settings
 * file and the locale variables, and remembers the last result so listeners are called only on a
 * change. A second mutex guards that language state, and listeners run outside it.
 */
#include "core/localization.h"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/language_choice.h"
#include "core/settings.h"
#include "core/text_util.h"

namespace kivo {

namespace {

// Guards g_table: t and register_shared_translations_if_empty read under a shared lock,
// registration and clearing write under an exclusive one.
std::shared_mutex g_table_mutex;
TextTable g_table;

// Guards g_override, g_last_lang and g_listeners together.
std::mutex g_lang_mutex;
std::optional<std::string> g_override;
std::optional<std::string> g_last_lang;
std::vector<std::pair<const void*, LangListener>> g_listeners;

// The code cut at the first "-" and then at the first "_", lower-cased.
std::string language_prefix(const std::string& code) {
  // E.g. "en-GB" gives "en" and "JA_jp" gives "ja".
  std::string head = split(code, '-').front();
  head = split(head, '_').front();
  return to_lower_ascii(head);
}

// The override is read under the lock; otherwise the environment and the settings are read afresh
// on every call, so a change to either shows on the next call.
std::string evaluate_language() {
  {
    std::lock_guard lock(g_lang_mutex);
    if (g_override) return *g_override;
  }
  LocaleVariables env;
  for (auto [name, slot] :
       {std::pair{"LANGUAGE", &env.language}, std::pair{"LC_ALL", &env.lc_all},
        std::pair{"LC_MESSAGES", &env.lc_messages}, std::pair{"LANG", &env.lang}})
    *slot = env_get(name);
  return decide_language(chosen_language(), env);
}

}  // namespace

std::optional<std::string> supported_language(const std::string& code) {
  // The codeset after '.' and the modifier after '@' are cut off first, so "en_US.UTF-8" reduces
  // to "en".
  const std::string prefix = language_prefix(split(split(code, '.').front(), '@').front());
  if (prefix == "ja" || prefix == "en") return prefix;
  return std::nullopt;
}

std::string decide_language(const std::optional<std::string>& chosen, const LocaleVariables& env) {
  if (chosen) return *chosen;
  // Never chosen: the desktop's preference. LANGUAGE is GNU's priority list ("en_US:en"); the
  // first supported entry counts. Then the locale variables in their usual order, where the
  // first one set decides.
  if (env.language) {
    for (const std::string& entry : split(*env.language, ':')) {
      if (auto lang = supported_language(trim(entry))) return *lang;
    }
  }
  // The first set, non-blank variable decides even when unsupported: LC_ALL="de_DE" gives "ja"
  // without looking at LANG.
  for (const auto* v : {&env.lc_all, &env.lc_messages, &env.lang}) {
    if (!*v || trim(**v).empty()) continue;
    return supported_language(trim(**v)).value_or("ja");
  }
  return "ja";
}

void register_translations(const TextTable& tables) {
  std::unique_lock lock(g_table_mutex);
  for (const auto& [lang, texts] : tables) {
    auto& target = g_table[lang];
    // Merges key by key: equal keys are replaced and a language's other texts are kept.
    for (const auto& [key, text] : texts) target[key] = text;
  }
}

void register_translations(std::span<const TranslationEntry> entries) {
  TextTable tables;
  for (const auto& e : entries) {
    tables["ja"][std::string(e.key)] = std::string(e.ja);
    tables["en"][std::string(e.key)] = std::string(e.en);
  }
  register_translations(tables);
}

// The shared lock is released before register_translations takes the exclusive one; any language
// with at least one text counts as registered.
void register_shared_translations_if_empty() {
  {
    std::shared_lock lock(g_table_mutex);
    for (const auto& [lang, texts] : g_table)
      if (!texts.empty()) return;
  }
  register_translations(shared_translation_entries());
}

void clear_translations_for_tests() {
  std::unique_lock lock(g_table_mutex);
  g_table.clear();
}

std::string t(const std::string& key, const std::optional<std::string>& fallback,
              const std::optional<std::string>& lang) {
  // Without an explicit lang, get_lang may notify listeners as a side effect.
  const std::string code = to_lower_ascii(lang ? *lang : get_lang());
  std::shared_lock lock(g_table_mutex);
  const std::map<std::string, std::string>* texts = nullptr;
  // An unknown or empty language falls back to the "ja" table; a key missing there returns the
  // fallback or the key itself, so t("x.y") gives "x.y".
  if (auto it = g_table.find(code); it != g_table.end() && !it->second.empty()) {
    texts = &it->second;
  } else if (auto ja = g_table.find("ja"); ja != g_table.end()) {
    texts = &ja->second;
  }
  if (texts) {
    if (auto hit = texts->find(key); hit != texts->end()) return hit->second;
  }
  return fallback ? *fallback : key;
}

// Scans for '{' and then the next '}'; e.g. "Hi {name} {x}" with name=Ann gives "Hi Ann {x}". A
// '{' with no later '}' ends the scan and the rest is copied as is.
std::string fill_placeholders(const std::string& text, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto open = text.find('{', pos);
    if (open == std::string::npos) break;
    const auto close = text.find('}', open + 1);
    if (close == std::string::npos) break;
    out.append(text, pos, open - pos);
    const std::string name = text.substr(open + 1, close - open - 1);
    if (auto it = values.find(name); it != values.end()) {
      out += it->second;
    } else {
      out.append(text, open, close - open + 1);
    }
    pos = close + 1;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string get_lang() {
  const std::string lang = evaluate_language();
  std::vector<std::pair<const void*, LangListener>> to_notify;
  {
    std::lock_guard lock(g_lang_mutex);
    // Only transitions notify; since g_last_lang starts empty, the first call also notifies any
    // listeners already added.
    if (g_last_lang == lang) return lang;
    g_last_lang = lang;
    to_notify = g_listeners;  // a snapshot, so listeners may add or remove listeners
  }
  // Runs after the lock is released, so a listener may call get_lang, add_lang_listener or
  // remove_lang_listener without deadlock.
  for (auto& [owner, listener] : to_notify) {
    try {
      listener(lang);
    } catch (...) {
      // One failing listener must not keep the others from relabelling.
    }
  }
  return lang;
}

void set_lang_override(const std::optional<std::string>& code) {
  {
    std::lock_guard lock(g_lang_mutex);
    // Reset first, so an unsupported code clears an earlier override instead of keeping it.
    g_override.reset();
    if (code) {
      const std::string prefix = language_prefix(*code);
      if (prefix == "ja" || prefix == "en") g_override = prefix;
    }
  }
  get_lang();
}

std::optional<std::string> lang_override() {
  std::lock_guard lock(g_lang_mutex);
  return g_override;
}

void add_lang_listener(const void* owner, LangListener listener) {
  std::lock_guard lock(g_lang_mutex);
  // A second add for the same owner is ignored, keeping the first listener rather than replacing
  // it.
  for (const auto& entry : g_listeners)
    if (entry.first == owner) return;
  g_listeners.emplace_back(owner, std::move(listener));
}

void remove_lang_listener(const void* owner) {
  std::lock_guard lock(g_lang_mutex);
  std::erase_if(g_listeners, [owner](const auto& entry) { return entry.first == owner; });
}

}  // namespace kivo

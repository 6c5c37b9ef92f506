// Every user-visible text, looked up by a dotted key in Japanese ("ja", the default) or English.
// Safe to call from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "core/translation_table.h"

namespace kivo {

using TextTable = std::map<std::string, std::map<std::string, std::string>>;  // lang -> key -> text

// Merges entries into the table (equal keys are replaced).
void register_translations(const TextTable& tables);
void register_translations(std::span<const TranslationEntry> entries);
// Registers the shared table only when nothing is registered yet, so an edition's own texts are
// never replaced (used by processes that start without an edition).
void register_shared_translations_if_empty();
// Drops every registered text (tests only).
void clear_translations_for_tests();

// The text for `key` in `lang` (or the effective language); `fallback` or the key itself when
// the table has no such text.
std::string t(const std::string& key, const std::optional<std::string>& fallback = std::nullopt,
              const std::optional<std::string>& lang = std::nullopt);

// Replaces each "{name}" in `text` by its value; unknown placeholders stay as they are.
std::string fill_placeholders(const std::string& text, const std::map<std::string, std::string>& values);

// "ja" or "en": the override, else the language chosen in the settings, else the desktop's (see
// core/language_choice.h). Notifies the listeners when the result differs from the last call's.
std::string get_lang();

// Sets ("en", "EN-gb", "ja_JP", ...) or clears (nullopt, or an unsupported code) the override,
// then re-evaluates the language so listeners hear of a change at once.
void set_lang_override(const std::optional<std::string>& code);
std::optional<std::string> lang_override();

using LangListener = std::function<void(const std::string& lang)>;
// Listeners are identified by an owner pointer (usually the window's `this`); adding the same
// owner twice keeps one registration. They run on the thread whose get_lang noticed the change.
void add_lang_listener(const void* owner, LangListener listener);
void remove_lang_listener(const void* owner);

}  // namespace kivo

// How the language is decided: the one the user chose in KIVO's settings wins; the desktop
// session's locale variables count only while none was chosen. GNU LANGUAGE in particular is
// often "en_US:en" in every desktop session and must not override a choice made in KIVO.
#pragma once

#include <optional>
#include <string>

namespace kivo {

// The locale variables of the environment, as the desktop session set them.
struct LocaleVariables {
  std::optional<std::string> language;  // GNU LANGUAGE, a ':'-separated priority list
  std::optional<std::string> lc_all, lc_messages, lang;
};

// "ja" or "en" for a code such as "en_US.UTF-8", "EN-gb" or "ja"; nullopt for anything else.
std::optional<std::string> supported_language(const std::string& code);

// The language stored in the settings file, when the user ever chose one there ("ja" or "en");
// nullopt when the file holds none or no supported one.
std::optional<std::string> chosen_language();

// `chosen` when given; else the first supported entry of LANGUAGE, else the first of LC_ALL,
// LC_MESSAGES and LANG that is set; "ja" when nothing names a supported language.
std::string decide_language(const std::optional<std::string>& chosen, const LocaleVariables& env);

}  // namespace kivo

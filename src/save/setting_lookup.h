// How the save pipeline reads a setting at the time of use: the settings file first, the
// environment variable of the same name second, then the default.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace kivo::save {

// The settings, or an empty object when they cannot be read.
Json settings_snapshot();

// A boolean as is; text is true for yes/on/true/1; 0 or 1 as numbers. nullopt for anything else.
std::optional<bool> truthy_value(const Json& v);

// A stored boolean, text or 0/1 decides; otherwise the environment variable; otherwise the default.
bool settings_or_env_truthy(const Json& settings, const std::string& name, bool fallback);

// A switch that counts when the stored value is not null: booleans as they are, anything else by
// its text; otherwise the environment variable under the same rule; otherwise false.
bool settings_switch(const Json& settings, const std::string& name);

// A text setting: the stored text when not blank (trimmed), else the environment variable when
// not blank (trimmed), else the default.
std::string settings_text(const Json& settings, const std::string& name, const std::string& fallback);

// Truthiness of any JSON value: false for null, false, 0, "", [] and {}.
bool json_truthiness(const Json& v);

}  // namespace kivo::save

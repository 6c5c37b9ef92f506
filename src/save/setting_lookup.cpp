/*
 * Reads a setting at the moment of use: the stored value first, then the environment variable of
 * the same name, then a default. Each reader works on a snapshot from settings_snapshot, which
 * never throws and gives an empty object when loading fails or yields something that is not an
 * object.
 */
#include "save/setting_lookup.h"

#include "core/settings.h"
#include "core/text_util.h"

namespace kivo::save {

Json settings_snapshot() {
  try {
    Json s = load_settings();
    return s.is_object() ? s : Json::object();
  } catch (...) {
    return Json::object();
  }
}

// Integers decide only when they are 0 or 1. A stored 2, a float or an array gives nullopt, so
// settings_or_env_truthy moves on to the environment for those.
std::optional<bool> truthy_value(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return is_truthy_text(v.get<std::string>());
  if (v.is_number_integer() || v.is_number_unsigned()) {
    const auto n = v.get<long long>();
    if (n == 0 || n == 1) return n == 1;
  }
  return std::nullopt;
}

bool settings_or_env_truthy(const Json& settings, const std::string& name, bool fallback) {
  if (auto it = settings.find(name); it != settings.end()) {
    if (auto b = truthy_value(*it)) return *b;
  }
  if (auto env = env_get(name)) return is_truthy_text(*env);
  return fallback;
}

// Unlike settings_or_env_truthy, any stored value that is not null decides here. A stored 2 is
// judged by its text form and never falls back to the environment.
bool settings_switch(const Json& settings, const std::string& name) {
  if (auto it = settings.find(name); it != settings.end() && !it->is_null()) {
    if (it->is_boolean()) return it->get<bool>();
    return is_truthy_text(setting_value_text(*it));
  }
  if (auto env = env_get(name)) return is_truthy_text(*env);
  return false;
}

// A non-string or blank stored value falls through to the environment, and an environment value of
// only spaces falls through to the default.
std::string settings_text(const Json& settings, const std::string& name, const std::string& fallback) {
  if (auto it = settings.find(name); it != settings.end() && it->is_string()) {
    const std::string v = trim(it->get<std::string>());
    if (!v.empty()) return v;
  }
  if (auto env = env_get(name)) {
    const std::string v = trim(*env);
    if (!v.empty()) return v;
  }
  return fallback;
}

bool json_truthiness(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_number()) return v.get<long long>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

}  // namespace kivo::save

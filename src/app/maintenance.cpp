/*
 * Start-up housekeeping that needs no windows: a pid file in the per-user folder, and the copy of
 * stored settings into the environment as text. The text form of non-string values is built
 * recursively, in a Python-literal style. It also covers the two maintenance commands, which reset
 * the browser profile by renaming it aside or reset the saved window positions. Both commands
 * report through a Notifier and return small status codes.
 */
#include "app/maintenance.h"

#include <unistd.h>

#include <cmath>
#include <sstream>

#include "core/fs_util.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/registration.h"
#include "core/settings.h"
#include "core/text_util.h"

namespace kivo::edition {

fs::path pid_file_path() {
  // Falls back from the shared edition folder to the home folder, then to the system temp folder.
  return shared_edition_dir().value_or(home_dir().value_or(fs::temp_directory_path())) / "kivo_main.pid";
}

bool write_pid_file() {
  try {
    // Written atomically with mode 0644, holding only the decimal pid, which remove_pid_file
    // compares after trimming.
    write_file_atomic(pid_file_path(), std::to_string(::getpid()), 0644);
    return true;
  } catch (...) {
    return false;
  }
}

void remove_pid_file() {
  std::error_code ec;
  const fs::path path = pid_file_path();
  // Only our own pid file: a second instance that was refused must not remove the first one's.
  if (auto text = read_file(path); text && trim(*text) == std::to_string(::getpid())) fs::remove(path, ec);
}

namespace {

// Renders null as None, booleans as True/False and strings in single quotes; containers are built
// recursively, e.g. {"a":[1,true]} becomes {'a': [1, True]}.
std::string python_repr(const Json& v) {
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Whole floats below 1e16 in magnitude gain ".0": 3.0 gives "3.0", while 2.5 or 1e17 go
    // through dump.
    if (std::floor(d) == d && std::fabs(d) < 1e16) {
      std::ostringstream ss;
      ss << static_cast<long long>(d) << ".0";
      return ss.str();
    }
    return v.dump();
  }
  if (v.is_string()) {
    std::string out = "'";
    for (char c : v.get<std::string>()) {
      // Only backslash and single quote are escaped; other characters, including newlines, are
      // copied as they are.
      if (c == '\\' || c == '\'') out.push_back('\\');
      out.push_back(c);
    }
    return out + "'";
  }
  std::string out = v.is_array() ? "[" : "{";
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    if (v.is_object()) out += python_repr(Json(it.key())) + ": ";
    out += python_repr(it.value());
  }
  return out + (v.is_array() ? "]" : "}");
}

}  // namespace

// Strings go in raw, without quotes; everything else uses the Python-style form.
std::string environment_text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return python_repr(value);
}

void mirror_settings_to_environment(const Json& settings) {
  try {
    for (auto it = settings.begin(); it != settings.end(); ++it) {
      const std::string& key = it.key();
      // Empty keys and null values are skipped, as are variables already set; an existing
      // environment value always wins over the stored one.
      if (key.empty() || it->is_null() || env_get(key)) continue;
      // LANGUAGE belongs to the desktop session; the language is read from the file itself, and
      // a default copied here would hide the desktop's language from a user who never chose.
      if (key == "LANGUAGE") continue;
      // A name the environment cannot hold (containing "=" or NUL) is skipped.
      if (key.find('=') != std::string::npos || key.find('\0') != std::string::npos) continue;
      env_set(key, environment_text_form(*it));
    }
  } catch (...) {
    log_swallowed_exception_once("entry.load_settings", "Failed to load/apply persisted settings");
  }
  // Removed from the environment every time, even if it was set from outside; the stored setting
  // is forced off below when it is true or truthy text.
  env_unset("CANCEL_NOTIFY");
  const auto it = settings.find("CANCEL_NOTIFY");
  const bool on = it != settings.end() &&
                  (it->is_boolean() ? it->get<bool>() : (it->is_string() && is_truthy_text(it->get<std::string>())));
  if (on) {
    try {
      update_settings({{"CANCEL_NOTIFY", false}});
    } catch (...) {
      log_swallowed_exception_once("entry.cancel_notify_force_off", "Failed to force-disable CANCEL_NOTIFY");
    }
  }
}

fs::path chrome_user_data_dir() {
  if (auto v = env_get("CHROME_USER_DATA_DIR"); v && !trim(*v).empty()) return expand_user(trim(*v));
  // Without the variable: the local app-data root, else the home folder, else temp, followed by
  // "<tool_id>/chrome_user_data".
  const fs::path base = local_app_data_root().value_or(home_dir().value_or(fs::temp_directory_path()));
  return base / tool_id() / "chrome_user_data";
}

int reset_profile(const Notifier& notifier, platform::Platform& platform) {
  const fs::path folder = chrome_user_data_dir();
  const std::string title = t("app.name", "KIVO");
  try {
    const auto pids = platform.find_browser_pids_by_user_data_dir(folder);
    // Returns 2 without asking when any browser using this profile is still running.
    if (!pids.empty() && platform.any_pid_alive(pids)) {
      notifier.show(title, fill_placeholders(t("profile.reset.busy.body"), {{"path", folder.string()}}),
                    MessageIcon::Warning);
      return 2;
    }
    if (!notifier.confirm_yes_no(title, fill_placeholders(t("profile.reset.confirm.body"), {{"path", folder.string()}}))) {
      return 1;
    }
    fs::path backup = folder;
    if (fs::exists(folder)) {
      // The backup name is the folder name plus ".bak_" and the local time as %Y%m%d_%H%M%S; it is
      // a rename, not a copy.
      backup += ".bak_" + format_local_time("%Y%m%d_%H%M%S");
      fs::rename(folder, backup);
    }
    // When no folder existed, nothing is renamed, and the message names the fresh folder itself as
    // the backup.
    fs::create_directories(folder);
    notifier.show(title, fill_placeholders(t("profile.reset.done.body"), {{"backup", backup.string()}}),
                  MessageIcon::Information);
    return 0;
  } catch (const std::exception& e) {
    notifier.show(title,
                  fill_placeholders(t("profile.reset.fail.body"), {{"path", folder.string()}, {"error", e.what()}}),
                  MessageIcon::Error);
    return 3;
  }
}

int reset_dialog_geometry(const Notifier& notifier) {
  const std::string title = t("app.name", "KIVO");
  Json settings;
  try {
    // load_settings never fails; an unreadable file shows up as defaults, which is what we keep.
    settings = load_settings();
  } catch (const std::exception& e) {
    notifier.show(title, fill_placeholders(t("dialog.reset.load_fail.body"), {{"error", e.what()}}), MessageIcon::Error);
    return 2;
  }
  try {
    Json kept = Json::object();
    // Only a non-blank "chrome_main" string survives; every other entry, and any non-object value,
    // is dropped.
    if (auto it = settings.find("WINDOW_GEOMETRIES"); it != settings.end() && it->is_object()) {
      if (auto main = it->find("chrome_main"); main != it->end() && main->is_string() && !trim(main->get<std::string>()).empty())
        kept["chrome_main"] = *main;
    }
    settings["WINDOW_GEOMETRIES"] = kept;
    save_settings(settings);
    notifier.show(title, t("dialog.reset.done.body"), MessageIcon::Information);
    return 0;
  } catch (const std::exception& e) {
    notifier.show(title, fill_placeholders(t("dialog.reset.fail.body"), {{"error", e.what()}}), MessageIcon::Error);
    return 3;
  }
}

}  // namespace kivo::edition

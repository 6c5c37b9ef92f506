// Start-up housekeeping that needs no window system: the pid file, settings mirrored into the
// environment, and the two maintenance commands.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/json.h"
#include "platform/platform.h"

namespace kivo::edition {

namespace fs = std::filesystem;

enum class MessageIcon { Plain, Error, Warning, Information };

// How the maintenance commands talk to the user (message boxes in the program, fakes in tests).
struct Notifier {
  std::function<void(const std::string& title, const std::string& message, MessageIcon icon)> show;
  std::function<bool(const std::string& title, const std::string& message)> confirm_yes_no;
};

// "kivo_main.pid" in the per-user folder.
fs::path pid_file_path();
// Writes the process id (decimal, no line end). False when it cannot be written.
bool write_pid_file();
void remove_pid_file();

// The text form of a settings value in the environment: booleans "True"/"False", numbers in
// decimal, strings unchanged, lists and maps in their bracketed printed form.
std::string environment_text_form(const Json& value);
// Copies every stored, non-null value into the environment unless the variable already exists;
// CANCEL_NOTIFY never survives there and is switched off in the settings.
void mirror_settings_to_environment(const Json& settings);

// The browser profile folder the program looks after: CHROME_USER_DATA_DIR, else
// "<app data>/ChatGPT_KIVO/chrome_user_data".
fs::path chrome_user_data_dir();

// "--reset-profile": backs the profile folder up and starts a fresh one. Returns 0 done,
// 1 declined, 2 browser still running, 3 failed.
int reset_profile(const Notifier& notifier, platform::Platform& platform);
// "--reset-dialog-geometry": forgets every remembered window position but the browser's.
// Returns 0 done, 2 settings unreadable, 3 failed.
int reset_dialog_geometry(const Notifier& notifier);

}  // namespace kivo::edition

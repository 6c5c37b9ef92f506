// Where the program and its per-user data live. Every function resolves afresh on each call.
#pragma once

#include <filesystem>
#include <optional>

namespace kivo {

namespace fs = std::filesystem;

// The folder of the running executable; the working directory when that cannot be found.
fs::path app_dir();

// The user's home folder (HOME, else the password database); nullopt when unknown.
std::optional<fs::path> home_dir();

// A leading "~" becomes the home folder.
fs::path expand_user(const std::string& path);

// The per-user application-data root: LOCALAPPDATA, else APPDATA, else XDG_DATA_HOME, else
// ~/.local/share. nullopt when none of these can be found.
std::optional<fs::path> local_app_data_root();

// The shared per-edition folder "<app-data root>/<tool id>" (no test-mode part); when no root is
// known, "~/.<tool id lower-cased>".
std::optional<fs::path> shared_edition_dir();

// Test mode: KIVO_TEST_MODE is yes/on/true/1, or a ".test" file sits beside the executable.
bool is_test_mode();

// The data directory: <tool id>_DATA_DIR when set, portable "user_data" beside the executable
// when a ".portable" file is there, else the shared per-edition folder (its "test" subfolder in
// test mode). Not created by resolving it.
fs::path data_dir();

fs::path settings_path();
fs::path settings_save_path();

// The per-user state folder for files that are not user data (instance lock, fallback logs):
// $XDG_STATE_HOME/<tool id>, else ~/.local/state/<tool id>.
fs::path state_dir();

}  // namespace kivo

// Process-wide configuration read once, after the tool is registered, and fixed afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

namespace fs = std::filesystem;

// Characters that may not appear in a file or folder name: \ / : * ? " < > | and the control
// characters U+0000-U+001F and U+007F.
inline constexpr std::string_view INVALID_CHARS = "\\/:*?\"<>|";
bool is_invalid_filename_char(char32_t c);
// Every invalid character replaced by "_".
std::string replace_invalid_chars(std::string_view s);

// The save root the installation layout suggests for an executable in `app`:
// ".../Product/App/kivo" saves beside the product folder, a "build_exe/dist/<tool>" development
// layout beside "build_exe", anything else beside the executable. When the chosen folder's parent
// cannot be written (an installation under /usr, say), "~/Documents/<tool>_Log" is used.
using WritableProbe = std::function<bool(const fs::path&)>;
fs::path default_save_root(const fs::path& app, const std::string& tool,
                           const WritableProbe& writable);
fs::path default_save_root();

struct RuntimeConfig {
  fs::path save_directory;  // SAVE_DIRECTORY from the environment, else the default save root
  std::optional<std::string> chrome_user_data_dir;
  std::optional<std::string> chrome_profile;
};

// Computed on first use and fixed for the life of the process.
const RuntimeConfig& runtime_config();

// The default save directory (SAVE_DIRECTORY of the configuration).
const fs::path& SAVE_DIRECTORY();

}  // namespace kivo

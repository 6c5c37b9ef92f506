/*
 * Filters characters in file names and chooses the folder that exports are saved to.
 * default_save_root picks a folder from the executable's layout and falls back to ~/Documents when
 * the writability probe fails. runtime_config runs once: it prefers SAVE_DIRECTORY from the
 * environment, makes the path absolute and records the browser options, and SAVE_DIRECTORY() then
 * returns that stored path.
 */
#include "core/runtime_config.h"

#include <system_error>

#include "core/fs_util.h"
#include "core/paths.h"
#include "core/registration.h"
#include "core/text_util.h"

namespace kivo {

bool is_invalid_filename_char(char32_t c) {
  if (c <= 0x1F || c == 0x7F) return true;
  // Characters of U+0080 and above are never invalid here, because every listed character is
  // ASCII.
  return c < 0x80 && INVALID_CHARS.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string replace_invalid_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Every invalid character is ASCII, and ASCII bytes never occur inside a UTF-8 sequence.
    out.push_back(is_invalid_filename_char(static_cast<unsigned char>(ch)) ? '_' : ch);
  }
  return out;
}

fs::path default_save_root(const fs::path& app, const std::string& tool,
                           const WritableProbe& writable) {
  const std::string leaf = tool + "_Log";
  fs::path root = app / leaf;
  try {
    if (app.filename() == "App") {
      const fs::path product = app.parent_path();
      const fs::path above = product.parent_path();
      std::error_code ec;
      // For app "/opt/Product/App" and tool "KIVO", product is "/opt/Product" and the root is
      // "/opt/KIVO_Log". When "above" is missing, or equals product because product is the
      // filesystem root, the root goes inside product instead.
      root = (fs::exists(above, ec) && above != product) ? above / leaf : product / leaf;
    } else if (app.filename() == tool && app.parent_path().filename() == "dist" &&
               app.parent_path().parent_path().filename() == "build_exe") {
      root = app.parent_path().parent_path().parent_path() / leaf;
    }
  } catch (...) {
    root = app / leaf;
  }
  std::error_code ec;
  // An existing root is probed itself; a root not yet created is judged by its parent, where it
  // would be made.
  const bool usable = fs::is_directory(root, ec) ? writable(root) : writable(root.parent_path());
  if (!usable) {
    if (auto home = home_dir()) return *home / "Documents" / leaf;
  }
  return root;
}

fs::path default_save_root() {
  return default_save_root(app_dir(), tool_id(), [](const fs::path& p) { return dir_is_writable(p); });
}

const RuntimeConfig& runtime_config() {
  static const RuntimeConfig config = [] {
    RuntimeConfig c;
    auto env_dir = env_get("SAVE_DIRECTORY");
    fs::path dir = (env_dir && !trim(*env_dir).empty()) ? expand_user(trim(*env_dir))
                                                        : default_save_root();
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    c.save_directory = ec ? dir : abs;
    c.chrome_user_data_dir = env_get("CHROME_USER_DATA_DIR");
    c.chrome_profile = env_get("CHROME_PROFILE");
    return c;
  }();
  return config;
}

const fs::path& SAVE_DIRECTORY() { return runtime_config().save_directory; }

}  // namespace kivo

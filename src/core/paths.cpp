/*
 * Resolves the executable's folder, the home folder and the per-user data, settings and state
 * folders from environment variables, the password database and marker files. Nothing is cached:
 * each call reads the environment and the file system again. data_dir, shared_edition_dir and
 * state_dir use the registered tool id, so they throw through tool_id() when called before
 * register_tool.
 */
#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <system_error>

#include "core/registration.h"
#include "core/text_util.h"

namespace kivo {

fs::path app_dir() {
  std::error_code ec;
  // Reads the Linux /proc link to the running binary. When that fails the working directory is
  // used, which is an empty path if current_path fails as well.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) return exe.parent_path();
  return fs::current_path(ec);
}

std::optional<fs::path> home_dir() {
  if (auto h = env_get("HOME"); h && !trim(*h).empty()) return fs::path(*h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return fs::path(pw->pw_dir);
  }
  return std::nullopt;
}

fs::path expand_user(const std::string& path) {
  if (path == "~" || path.starts_with("~/")) {
    // Only "~" and "~/..." are expanded: "~user/x" stays literal, and "~/" alone gives the home
    // folder itself. Without a known home the text is kept as a plain path.
    if (auto home = home_dir()) return path.size() <= 2 ? *home : *home / path.substr(2);
  }
  return fs::path(path);
}

namespace {
std::optional<fs::path> non_blank_env_path(const char* name) {
  auto v = env_get(name);
  if (!v || trim(*v).empty()) return std::nullopt;
  // The trimmed value is expanded, so " ~/data " becomes the data subfolder of the home folder.
  return expand_user(trim(*v));
}
}  // namespace

std::optional<fs::path> local_app_data_root() {
  if (auto p = non_blank_env_path("LOCALAPPDATA")) return p;
  if (auto p = non_blank_env_path("APPDATA")) return p;
  if (auto p = non_blank_env_path("XDG_DATA_HOME")) return p;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> shared_edition_dir() {
  if (auto root = local_app_data_root()) return *root / tool_id();
  if (auto home = home_dir()) return *home / ("." + to_lower_ascii(tool_id()));
  return std::nullopt;
}

bool is_test_mode() {
  if (auto v = env_get("KIVO_TEST_MODE")) {
    const std::string s = to_lower_ascii(trim(*v));
    if (s == "yes" || s == "on" || s == "true" || s == "1") return true;
  }
  std::error_code ec;
  return fs::exists(app_dir() / ".test", ec);
}

fs::path data_dir() {
  const std::string var = tool_id() + "_DATA_DIR";
  if (auto p = non_blank_env_path(var.c_str())) return *p;
  std::error_code ec;
  const fs::path app = app_dir();
  // A portable marker returns before the test-mode check, so portable data never gains a "test"
  // subfolder.
  if (fs::exists(app / ".portable", ec)) return app / "user_data";
  fs::path shared = shared_edition_dir().value_or(app / "user_data");
  if (is_test_mode()) shared /= "test";
  return shared;
}

fs::path settings_path() { return data_dir() / "settings.json"; }
fs::path settings_save_path() { return data_dir() / "settings.json"; }

fs::path state_dir() {
  if (auto p = non_blank_env_path("XDG_STATE_HOME")) return *p / tool_id();
  if (auto home = home_dir()) return *home / ".local" / "state" / tool_id();
  return fs::temp_directory_path() / tool_id();
}

}  // namespace kivo

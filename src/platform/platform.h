// Every operating-system service the program uses, behind one interface, so the rest of the
// program never calls the system directly. `linux/` implements it for Linux desktops; the neutral
// backend answers every probe with the "don't know" value and is what tests install.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kivo::platform {

namespace fs = std::filesystem;

// Held for the life of the process: two instances would fight over the receiver's port.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

struct WindowPlacement {
  int x = 0, y = 0, w = 0, h = 0;
  std::string state;  // "maximized" or "normal"
};

// A native-messaging host registration found on this machine.
struct NativeHostManifest {
  std::string browser;     // "chrome", "chromium", "edge", "brave"
  fs::path manifest_path;  // the JSON file
  fs::path host_path;      // its "path" member: the program the browser starts
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The single-instance guard `name`; nullptr when another process holds it.
  virtual std::unique_ptr<InstanceLock> acquire_instance_lock(const std::string& name) = 0;

  // Browser processes whose command line names the profile folder `user_data_dir`.
  virtual std::set<int> find_browser_pids_by_user_data_dir(const fs::path& user_data_dir) = 0;
  // True when at least one of the processes still runs (false for none).
  virtual bool any_pid_alive(const std::set<int>& pids) = 0;
  // The restored rectangle and state of the main window of those processes.
  virtual std::optional<WindowPlacement> browser_window_placement(const std::set<int>& pids) = 0;

  // Opens an address in the user's default browser.
  virtual bool open_url(const std::string& url) = 0;
  // Starts a program in its own session with no console and no inherited output.
  virtual bool start_detached(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& extra_env = {}) = 0;
  // The user-interface language as a locale name ("ja_JP", "en_US"); "" when unknown.
  virtual std::string ui_language() = 0;
  // Registered native-messaging hosts named `host_name`, user registrations first.
  virtual std::vector<NativeHostManifest> native_messaging_hosts(const std::string& host_name) = 0;
  // Folders where a browser looks for native-messaging host manifests of the current user.
  virtual std::vector<std::pair<std::string, fs::path>> native_messaging_user_dirs() = 0;
};

// The process-wide backend (the Linux one unless a test installed another).
Platform& current();
// Installs a backend for the rest of the process (tests), or restores the default with nullptr.
void install_for_tests(std::unique_ptr<Platform> backend);

std::unique_ptr<Platform> make_linux_platform();
std::unique_ptr<Platform> make_neutral_platform();

}  // namespace kivo::platform

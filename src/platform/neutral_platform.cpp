// The answers a platform gives when it cannot tell: nothing found, browser presumed alive.
#include "platform/platform.h"

namespace kivo::platform {

namespace {

// A lock that holds nothing, so every acquisition succeeds.
class NeutralLock : public InstanceLock {};

class NeutralPlatform : public Platform {
 public:
  std::unique_ptr<InstanceLock> acquire_instance_lock(const std::string&) override {
    return std::make_unique<NeutralLock>();
  }
  std::set<int> find_browser_pids_by_user_data_dir(const fs::path&) override { return {}; }
  // Any non-empty set counts as alive, and an empty set as not.
  bool any_pid_alive(const std::set<int>& pids) override { return !pids.empty(); }
  std::optional<WindowPlacement> browser_window_placement(const std::set<int>&) override { return std::nullopt; }
  bool open_url(const std::string&) override { return false; }
  // Always false, so a launch through this platform makes handle_request answer that the program
  // could not be started.
  bool start_detached(const std::vector<std::string>&, const std::map<std::string, std::string>&) override {
    return false;
  }
  std::string ui_language() override { return ""; }
  std::vector<NativeHostManifest> native_messaging_hosts(const std::string&) override { return {}; }
  // No folders means the manifest installer writes and removes nothing.
  std::vector<std::pair<std::string, fs::path>> native_messaging_user_dirs() override { return {}; }
};

}  // namespace

// Creates the fallback backend.
std::unique_ptr<Platform> make_neutral_platform() { return std::make_unique<NeutralPlatform>(); }

}  // namespace kivo::platform

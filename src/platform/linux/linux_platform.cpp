// Linux desktop backend: flock for the instance guard, /proc for browser processes, X11 for
// browser windows, xdg-open for addresses, posix_spawn for detached programs.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "core/paths.h"
#include "core/text_util.h"
#include "platform/linux/child_process.h"
#include "platform/linux/x11_windows.h"
#include "platform/platform.h"

namespace kivo::platform {

namespace {

// Holds the flock for as long as the object lives; destroying it unlocks and closes the
// descriptor, which lets another instance acquire the lock.
class FlockInstanceLock : public InstanceLock {
 public:
  explicit FlockInstanceLock(int fd) : fd_(fd) {}
  ~FlockInstanceLock() override {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  int fd_;
};

std::string read_small_file(const std::string& path) {
  // A file that cannot be opened yields an empty string, which callers treat as no data.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// argv of a process, NUL-separated on disk.
std::vector<std::string> process_cmdline(int pid) {
  const std::string raw = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // A final argument without a trailing NUL is kept too; an empty cmdline gives no arguments.
  if (!cur.empty()) args.push_back(cur);
  return args;
}

bool is_browser_program(const std::string& argv0) {
  // Substring match on the lowercased file name, so names such as "google-chrome-stable" or
  // "chromium-browser" also count.
  const std::string name = to_lower_ascii(fs::path(argv0).filename().string());
  for (const char* n : {"chrome", "chromium", "brave", "msedge", "google-chrome"})
    if (name.find(n) != std::string::npos) return true;
  return false;
}

bool process_running(int pid) {
  if (pid <= 0) return false;
  // Signal 0 only probes; EPERM means the process exists under another user, so it still counts as
  // running.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; only its entry is left.
  const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter sits two characters after the last ')', and searching from the right copes
  // with command names that contain ')'; in "42 (a)b) Z 1" the letter is Z.
  const auto close = stat.rfind(')');
  if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return false;
  return true;
}

fs::path config_home() {
  // A blank XDG_CONFIG_HOME is treated as unset.
  if (auto v = env_get("XDG_CONFIG_HOME"); v && !trim(*v).empty()) return fs::path(trim(*v));
  return home_dir().value_or(fs::path("/")) / ".config";
}

class LinuxPlatform : public Platform {
 public:
  std::unique_ptr<InstanceLock> acquire_instance_lock(const std::string& name) override {
    // Falls back to the temp directory; a failure to create the directory shows up as the open
    // error below.
    const fs::path dir = shared_edition_dir().value_or(fs::temp_directory_path());
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path path = dir / (name + ".lock");
    // O_CLOEXEC keeps spawned children from inheriting the descriptor, which would otherwise keep
    // the lock held after this process ends.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open lock file '" + path.string() + "': " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      // Another instance holds the lock, so nullptr is returned and no exception is thrown.
      if (err == EWOULDBLOCK) return nullptr;
      throw std::runtime_error("cannot lock '" + path.string() + "': " + std::strerror(err));
    }
    return std::make_unique<FlockInstanceLock>(fd);
  }

  std::set<int> find_browser_pids_by_user_data_dir(const fs::path& user_data_dir) override {
    std::set<int> pids;
    const std::string wanted = user_data_dir.string();
    if (wanted.empty()) return pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      // Only all-digit entries are processes; for names like "self", strtol stops at the first
      // letter, so end is not at the terminator.
      if (*end != '\0' || pid <= 0) continue;
      const auto args = process_cmdline(static_cast<int>(pid));
      if (args.empty() || !is_browser_program(args[0])) continue;
      bool has_flag = false, names_folder = false;
      for (const auto& a : args) {
        // Both tests are substring checks over every argument, and one argument can satisfy both,
        // as in --user-data-dir=/some/folder.
        if (a.find("--user-data-dir") != std::string::npos) has_flag = true;
        if (a.find(wanted) != std::string::npos) names_folder = true;
      }
      if (has_flag && names_folder) pids.insert(static_cast<int>(pid));
    }
    ::closedir(proc);
    return pids;
  }

  bool any_pid_alive(const std::set<int>& pids) override {
    for (int pid : pids)
      if (process_running(pid)) return true;
    return false;
  }

  std::optional<WindowPlacement> browser_window_placement(const std::set<int>& pids) override {
    return x11_browser_window_placement(pids);
  }

  bool open_url(const std::string& url) override { return start_detached({"xdg-open", url}, {}); }

  bool start_detached(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env) override {
    if (argv.empty()) return false;
    // extra_env only adds or overrides variables; none are removed here.
    std::vector<std::string> env_strings = child_environment({extra_env.begin(), extra_env.end()});
    std::vector<char*> envp = c_string_array(env_strings);
    // c_string_array needs mutable strings, so argv is copied; both string vectors stay alive
    // until posix_spawnp has returned.
    std::vector<std::string> argv_copy = argv;
    std::vector<char*> args = c_string_array(argv_copy);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard streams go to /dev/null, so nothing it prints can reach this process's
    // standard output, which in the messaging host carries only frames.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // POSIX_SPAWN_SETSID puts the child in its own session, so it does not belong to this
    // process's session.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // The p variant searches PATH, which is how open_url can pass plain "xdg-open".
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    // Reap it in the background so no zombie stays behind; the program runs on by itself.
    std::thread([pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }).detach();
    return true;
  }

  std::string ui_language() override {
    // LANGUAGE is left out on purpose: the program itself keeps its chosen language there.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      auto v = env_get(var);
      if (!v || trim(*v).empty()) continue;
      std::string value = trim(*v);
      // C and POSIX name no language, so the result is empty and later variables are not
      // consulted.
      if (value == "C" || value == "POSIX") return "";
      // Strips the codeset and then the modifier: "de_DE.UTF-8@euro" becomes "de_DE", and
      // "sr_RS@latin" becomes "sr_RS".
      value = split(value, '.').front();
      return split(value, '@').front();
    }
    return "";
  }

  std::vector<std::pair<std::string, fs::path>> native_messaging_user_dirs() override {
    const fs::path cfg = config_home();
    return {{"chrome", cfg / "google-chrome" / "NativeMessagingHosts"},
            {"chromium", cfg / "chromium" / "NativeMessagingHosts"},
            {"edge", cfg / "microsoft-edge" / "NativeMessagingHosts"},
            {"brave", cfg / "BraveSoftware" / "Brave-Browser" / "NativeMessagingHosts"}};
  }

  std::vector<NativeHostManifest> native_messaging_hosts(const std::string& host_name) override {
    auto dirs = native_messaging_user_dirs();
    const std::vector<std::pair<std::string, fs::path>> system = {
        {"chrome", "/etc/opt/chrome/native-messaging-hosts"},
        {"chromium", "/etc/chromium/native-messaging-hosts"},
        {"edge", "/etc/opt/edge/native-messaging-hosts"},
        {"brave", "/etc/opt/brave.com/brave/native-messaging-hosts"}};
    // User folders come before system folders, so a manifest present in both is reported twice,
    // user copy first.
    dirs.insert(dirs.end(), system.begin(), system.end());
    std::vector<NativeHostManifest> found;
    for (const auto& [browser, dir] : dirs) {
      const fs::path manifest = dir / (host_name + ".json");
      std::error_code ec;
      if (!fs::is_regular_file(manifest, ec)) continue;
      const Json j = Json::parse(read_small_file(manifest.string()), nullptr, false);
      // Files that are not JSON objects with a string "path" are skipped.
      if (j.is_discarded() || !j.is_object() || !j.contains("path") || !j["path"].is_string()) continue;
      found.push_back({browser, manifest, fs::path(j["path"].get<std::string>())});
    }
    return found;
  }
};

}  // namespace

// Creates the Linux backend.
std::unique_ptr<Platform> make_linux_platform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace kivo::platform

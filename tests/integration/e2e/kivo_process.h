// The real kivo program started as a user starts it (its own environment in a private folder),
// and an HTTP client standing in for the browser extension.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "core/json.h"
#include "support/test_env.h"

extern char** environ;

namespace kivo {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

class KivoProcess {
 public:
  // `extra_env` is added to (or, with an empty value, removed from) the program's environment.
  explicit KivoProcess(const fs::path& root, std::vector<std::string> args = {},
                       const std::map<std::string, std::string>& extra_env = {})
      : root_(root) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["LOCALAPPDATA"] = (root / "appdata").string();
    env["XDG_STATE_HOME"] = (root / "state").string();
    env["HOME"] = (root / "home").string();
    // Started as a user without a display starts it: a home of its own, no test mode, no port
    // or platform switch. The caller's private network (test::enter_private_network) lets it
    // keep its default port.
    for (const char* k : {"KIVO_TEST_MODE", "KIVO_LOCAL_RECEIVER_PORT", "QT_QPA_PLATFORM", "DISPLAY",
                          "WAYLAND_DISPLAY", "ChatGPT_KIVO_DATA_DIR", "XDG_DATA_HOME"})
      env.erase(k);
    env["SAVE_DIRECTORY"] = (root / "saves").string();
    for (const auto& [k, v] : extra_env) {
      if (v.empty()) env.erase(k);
      else env[k] = v;
    }
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {KIVO_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (root / ("kivo-" + std::to_string(++count_) + ".out")).string();
    out_path_ = out;
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~KivoProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  fs::path connection_file() const { return root_ / "appdata" / "ChatGPT_KIVO" / "extension_bridge.json"; }
  // Ready once the connection file names the receiver and the import page is served: the
  // receiver starts answering before the main loop has added the import routes.
  bool wait_ready() {
    return wait_for(
        [&] {
          auto text = test::read_text_if_exists(connection_file());
          if (!text) return false;
          const Json j = Json::parse(*text, nullptr, false);
          if (j.is_discarded() || !j.contains("port")) return false;
          port_ = j["port"].get<int>();
          token_ = j["token"].get<std::string>();
          const auto page = get("/import");
          return page && page->status != 404;
        },
        20s);
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    std::optional<int> code;
    wait_for(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
          }
          return false;
        },
        limit);
    return code;
  }
  httplib::Result post(Json envelope) {
    envelope["token"] = token_;
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c.Post("/event", envelope.dump(), "application/json");
  }
  void post_status() {
    post({{"event", "status"},
          {"source", {{"url", "https://chatgpt.com/c/14a03569-d26b-4496-b2e5-dfe8cb1855fe"}, {"title", "Chat"}}},
          {"payload", {{"pageState", "ready"}, {"url", "https://chatgpt.com/c/14a03569-d26b-4496-b2e5-dfe8cb1855fe"}}}});
  }
  std::optional<Json> next_command() {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get(("/command/next?token=" + token_).c_str());
    if (!r || r->status != 200) return std::nullopt;
    const Json j = Json::parse(r->body, nullptr, false);
    if (j.is_discarded() || j["command"].is_null()) return std::nullopt;
    return j["command"];
  }
  httplib::Result get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    return c.Get((path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + token_).c_str());
  }
  std::string output() const { return test::read_text_if_exists(out_path_).value_or(""); }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // Ends the program at once, as a crash or a power cut would.
  void kill_now() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
    }
  }

 private:
  fs::path root_;
  fs::path out_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int port_ = 0;
  std::string token_;
  static inline int count_ = 0;
};

}  // namespace kivo

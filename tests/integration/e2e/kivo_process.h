// The real kivo program started as a user starts it (its own environment in a private folder),
// and an HTTP client standing in for the browser extension.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "core/json.h"
#include "support/process.h"
#include "support/test_env.h"

namespace kivo {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::wait_for;

// An edition's program and its tool id (the name of its data folder).
struct KivoEdition {
  std::string program = KIVO_BIN;
  std::string tool_id = "ChatGPT_KIVO";
};

class KivoProcess {
 public:
  // Started as a user without a display starts it: a home of its own, the documented
  // LOCALAPPDATA and SAVE_DIRECTORY, no test mode, no port or platform switch. The caller's
  // private network (test::enter_private_network) lets it keep its default port.
  // `edition` names another edition's program and its tool id.
  explicit KivoProcess(const fs::path& root, std::vector<std::string> args = {}, KivoEdition edition = {})
      : root_(root), tool_id_(edition.tool_id) {
    std::map<std::string, std::optional<std::string>> env = {
        {"LOCALAPPDATA", (root / "appdata").string()}, {"XDG_STATE_HOME", (root / "state").string()},
        {"HOME", (root / "home").string()},            {"SAVE_DIRECTORY", (root / "saves").string()}};
    for (const char* k : {"KIVO_TEST_MODE", "KIVO_LOCAL_RECEIVER_PORT", "QT_QPA_PLATFORM", "DISPLAY",
                          "WAYLAND_DISPLAY", "ChatGPT_KIVO_DATA_DIR", "Claude_KIVO_DATA_DIR", "XDG_DATA_HOME"})
      env[k] = std::nullopt;
    args.insert(args.begin(), edition.program);
    process_ = std::make_unique<test::BackgroundProcess>(args, env,
                                                         root / ("kivo-" + std::to_string(++count_) + ".out"));
  }
  fs::path data_dir() const { return root_ / "appdata" / tool_id_; }
  fs::path connection_file() const { return data_dir() / "extension_bridge.json"; }
  // Ready once the connection file names the receiver and the import page is served.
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
    wait_for([&] { return process_->exit_code().has_value(); }, limit);
    return process_->exit_code();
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
  std::string output() const { return process_->output(); }
  pid_t pid() const { return process_->pid(); }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // Ends the program at once, as a crash or a power cut would.
  void kill_now() { process_->kill_now(); }

 private:
  fs::path root_;
  std::string tool_id_;
  std::unique_ptr<test::BackgroundProcess> process_;
  int port_ = 0;
  std::string token_;
  static inline int count_ = 0;
};

}  // namespace kivo

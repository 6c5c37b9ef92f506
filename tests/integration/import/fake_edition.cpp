// A stand-in for a sibling edition, for hand-over tests: a receiver under the tool id in
// FAKE_EDITION_TOOL (default "Claude_KIVO") that answers /health and a small /import page and
// writes its connection file where a real edition would. Once serving it writes
// FAKE_EDITION_REPORT (JSON: pid, port, token, working folder, environment). Runs until SIGTERM
// or for FAKE_EDITION_LIFETIME seconds (default 60).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bridge/local_receiver.h"
#include "bridge/token.h"
#include "core/json.h"
#include "core/text_util.h"

extern char** environ;

namespace {

std::atomic<bool> g_stop{false};
void on_term(int) { g_stop = true; }

}  // namespace

int main() {
  using namespace kivo;
  std::signal(SIGTERM, on_term);
  const std::string tool = env_get("FAKE_EDITION_TOOL").value_or("Claude_KIVO");
  const int lifetime = std::atoi(env_get("FAKE_EDITION_LIFETIME").value_or("60").c_str());
  const auto dir = bridge::receiver_files_dir(tool);
  if (!dir) return 2;

  bridge::ReceiverOptions opt;
  opt.port = 0;
  opt.token = bridge::generate_token();
  opt.tool_slug = to_lower_ascii(tool);
  opt.server_header = "FakeEdition/1.0";
  opt.info_path = *dir / bridge::kConnectionFileName;
  opt.token_path = *dir / bridge::kTokenFileName;
  std::filesystem::create_directories(*dir);
  bridge::LocalReceiver receiver(opt);
  receiver.set_extra_router([token = opt.token](const std::string& method, const std::string& route,
                                                const bridge::QueryMap& query,
                                                const std::string&) -> std::optional<bridge::RouterResponse> {
    if (method != "GET" || route != "/import") return std::nullopt;
    auto it = query.find("token");
    if (it == query.end() || it->second.empty() || it->second.front() != token) {
      return bridge::RouterResponse{403, "application/json; charset=utf-8", R"({"ok":false,"error":"forbidden"})"};
    }
    return bridge::RouterResponse{200, "text/html; charset=utf-8", "<!DOCTYPE html><p>fake edition</p>"};
  });
  receiver.start();
  receiver.flush_connection_file();

  if (auto report = env_get("FAKE_EDITION_REPORT")) {
    Json env = Json::object();
    for (char** e = environ; e && *e; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    const Json doc{{"pid", ::getpid()},
                   {"port", receiver.port()},
                   {"token", receiver.token()},
                   {"cwd", std::filesystem::current_path().string()},
                   {"env", env}};
    std::ofstream(*report + ".tmp") << doc.dump();
    std::filesystem::rename(*report + ".tmp", *report);
  }

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  while (!g_stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  receiver.stop();
  return 0;
}

/*
 * Answers the extension's get_connection request by reading the receiver's connection file,
 * checking it, and, when asked, starting the program and polling until the file describes a live
 * receiver. Both the first lookup and every poll go through running_receiver. A connection is
 * therefore reported only when the tool name, loopback host, port range, token and health hook all
 * agree. default_environment fills the HostEnvironment hooks with loopback HTTP calls and a
 * detached launch. An empty receiver_healthy or announce_browser hook is skipped, while an empty
 * launch_kivo counts as a failed start.
 */
#include "nmh/host.h"

#include <httplib.h>

#include <unistd.h>

#include <thread>

#include "core/fs_util.h"
#include "core/paths.h"
#include "core/registration.h"
#include "core/text_util.h"
#include "platform/platform.h"

namespace kivo::nmh {

std::optional<Connection> running_receiver(const HostEnvironment& env) {
  const auto text = read_file(env.connection_file);
  // A missing or unreadable file, JSON that is not an object, or a file whose tool differs from
  // env.tool_slug all give nullopt.
  if (!text) return std::nullopt;
  const Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  if (j.value("tool", "") != env.tool_slug) return std::nullopt;
  Connection c;
  c.host = j.value("host", "");
  c.token = j.value("token", "");
  // A missing or non-integer port leaves 0, which the range check below rejects.
  if (j.contains("port") && j["port"].is_number_integer()) c.port = j["port"].get<int>();
  // Only a loopback receiver is ever handed to the extension.
  if (c.host != "127.0.0.1" || c.port <= 0 || c.port > 65535 || c.token.empty()) return std::nullopt;
  if (env.receiver_healthy && !env.receiver_healthy(c)) return std::nullopt;
  return c;
}

Json handle_request(const Json& request, const HostEnvironment& env) {
  if (!request.is_object() || request.value("type", "") != "get_connection") {
    return {{"ok", false}, {"error", "unknown request"}};
  }
  // Every answer that reports a connection goes through this lambda, so the browser is announced
  // once per such answer, whether it came from the first lookup or from a poll.
  auto found = [&env](const Connection& c) {
    if (env.announce_browser) env.announce_browser(c);
    return Json{{"ok", true}, {"host", c.host}, {"port", c.port}, {"token", c.token}};
  };
  if (auto c = running_receiver(env)) return found(*c);
  // Only a JSON true starts the program; "launch":"yes" or "launch":1 count as no launch.
  const bool launch = request.contains("launch") && request["launch"].is_boolean() && request["launch"].get<bool>();
  if (!launch) return {{"ok", false}, {"error", "KIVO is not running"}};
  if (!env.launch_kivo || !env.launch_kivo()) return {{"ok", false}, {"error", "KIVO could not be started"}};
  // The sleep comes before each check, which gives the started program time to write its file;
  // with the defaults of 20 s and 200 ms that is about 100 checks.
  const auto deadline = std::chrono::steady_clock::now() + env.launch_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(env.poll_interval);
    if (auto c = running_receiver(env)) return found(*c);
  }
  return {{"ok", false}, {"error", "KIVO did not start in time"}};
}

HostEnvironment default_environment(const std::string& program) {
  HostEnvironment env;
  // Falls back to the home directory, then to the root, when no shared edition directory is known.
  env.connection_file = shared_edition_dir().value_or(home_dir().value_or("/")) / "extension_bridge.json";
  env.tool_slug = to_lower_ascii(tool_id());
  const std::string slug = env.tool_slug;
  // The lambda captures its own copy of the slug, so the hook does not refer back into env.
  env.receiver_healthy = [slug](const Connection& c) {
    httplib::Client client(c.host, c.port);
    // Each health check is bounded to 1 s to connect and 2 s to read, because the launch loop may
    // run it many times.
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(2, 0);
    auto res = client.Get("/health");
    if (!res || res->status != 200) return false;
    const Json j = Json::parse(res->body, nullptr, false);
    return !j.is_discarded() && j.is_object() && j.value("ok", false) && j.value("tool", "") == slug;
  };
  env.announce_browser = [](const Connection& c) {
    httplib::Client client(c.host, c.port);
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(2, 0);
    const Json body = {{"event", "browser_process"},
                       {"token", c.token},
                       {"payload", {{"pid", static_cast<long long>(::getppid())}}}};
    // The response is ignored, so a failed announcement leaves the answer unchanged.
    client.Post("/event", body.dump(), "application/json");
  };
  env.launch_kivo = [program] {
    const fs::path kivo = app_dir() / program;
    std::error_code ec;
    // A program missing from app_dir() fails the launch without any spawn attempt.
    if (!fs::exists(kivo, ec)) return false;
    return platform::current().start_detached({kivo.string()}, {{"KIVO_SPAWNED_BY_NMH", "1"}});
  };
  return env;
}

}  // namespace kivo::nmh

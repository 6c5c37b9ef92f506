// What kivo-nmh answers: where the running KIVO receiver is, starting KIVO first when the
// extension asks for it on a button press.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"

namespace kivo::nmh {

namespace fs = std::filesystem;

struct Connection {
  std::string host;
  int port = 0;
  std::string token;
};

struct HostEnvironment {
  fs::path connection_file;  // the receiver's "extension_bridge.json"
  std::string tool_slug;     // "chatgpt_kivo"
  // True when a receiver answers its health route on that port as our tool.
  std::function<bool(const Connection&)> receiver_healthy;
  // Starts KIVO detached; false when it could not be started.
  std::function<bool()> launch_kivo;  // the edition's program
  // Tells the receiver which browser this host serves (the host's parent process), so that KIVO's
  // windows can notice when that browser has gone. Best effort: a failure changes no answer.
  std::function<void(const Connection&)> announce_browser;
  std::chrono::milliseconds launch_wait{std::chrono::seconds(20)};
  std::chrono::milliseconds poll_interval{std::chrono::milliseconds(200)};
};

// The connection the file describes, when it is ours, complete and its receiver is up.
std::optional<Connection> running_receiver(const HostEnvironment& env);

// One request from the extension to one answer:
//   {"type":"get_connection","launch":bool} -> {"ok":true,"host":..,"port":..,"token":..}
//   or {"ok":false,"error":"..."}.
Json handle_request(const Json& request, const HostEnvironment& env);

// The production environment for the registered edition: its connection file under the per-user
// data folder, an HTTP health check on loopback, and its program started from this program's folder.
HostEnvironment default_environment(const std::string& program);

}  // namespace kivo::nmh

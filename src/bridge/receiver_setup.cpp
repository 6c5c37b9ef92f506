// The receiver of this process: its port, its token and the folder of its files.
#include <climits>

#include "bridge/connection_file.h"
#include "bridge/local_receiver.h"
#include "bridge/receiver_http.h"
#include "bridge/token.h"
#include "core/fs_util.h"
#include "core/paths.h"
#include "core/registration.h"
#include "core/text_util.h"

namespace kivo::bridge {

namespace {

// Used when the tool configuration gives no positive default port.
constexpr int kFallbackPort = 32111;
// Test mode shifts the port, so 32111 becomes 32211.
constexpr int kTestPortOffset = 100;

}  // namespace

// Returns long long because the override is not range-checked here; start_local_receiver rejects
// values outside int. A blank override is ignored.
long long resolve_receiver_port() {
  const ToolConfig cfg = tool_config();
  const int base = cfg.default_port > 0 ? cfg.default_port : kFallbackPort;
  if (auto v = env_get("KIVO_LOCAL_RECEIVER_PORT"); v && !trim(*v).empty()) {
    // An unreadable override falls back to the registered port, without the test offset.
    return detail::parse_integer(*v).value_or(base);
  }
  return is_test_mode() ? base + kTestPortOffset : base;
}

std::optional<fs::path> receiver_files_dir(const std::string& app_subdir) {
  // An empty name falls back to the tool id; without a local app-data root, the folder is a
  // dot-prefixed, lower-cased name under the home directory.
  const std::string subdir = app_subdir.empty() ? tool_id() : app_subdir;
  if (auto root = local_app_data_root()) return *root / subdir;
  if (auto home = home_dir()) return *home / ("." + to_lower_ascii(subdir));
  return std::nullopt;
}

std::unique_ptr<LocalReceiver> start_local_receiver(const std::string& app_subdir, std::size_t max_body_bytes) {
  const std::string tool = tool_id();
  const std::string slug = to_lower_ascii(tool);
  const fs::path dir = receiver_files_dir(app_subdir).value_or(fs::temp_directory_path() / slug);
  // Asks for mode 0700, owner-only access, because the token file is stored in this folder.
  ensure_dir(dir, 0700);

  ReceiverOptions opt;
  opt.tool_slug = slug;
  opt.server_header = replace_all(tool, "_", "") + "Receiver/1.0";
  opt.info_path = dir / kConnectionFileName;
  opt.token_path = dir / kTokenFileName;
  // A stored token is reused across runs; a new one is drawn only when none is read or the one
  // read is empty.
  opt.token = detail::read_stored_token(opt.token_path, slug).value_or(std::string());
  if (opt.token.empty()) opt.token = generate_token();
  opt.max_body_bytes = max_body_bytes;
  const long long port = resolve_receiver_port();
  // Values outside int become -1, which differs from port and throws; an override of 99999999999
  // ends here with "invalid port".
  opt.port = port < INT_MIN || port > INT_MAX ? -1 : static_cast<int>(port);
  if (opt.port != port) {
    throw ReceiverStartError("cannot listen on 127.0.0.1:" + std::to_string(port) + ": invalid port");
  }

  auto receiver = std::make_unique<LocalReceiver>(std::move(opt));
  receiver->start();
  return receiver;
}

void publish_receiver_environment(const LocalReceiver& receiver) {
  env_set("KIVO_LOCAL_RECEIVER_HOST", receiver.host());
  env_set("KIVO_LOCAL_RECEIVER_PORT", std::to_string(receiver.port()));
  // This is the same variable name that resolve_receiver_port reads as its override.
  env_set("KIVO_LOCAL_RECEIVER_TOKEN", receiver.token());
  env_set("KIVO_LOCAL_RECEIVER_INFO_PATH", receiver.info_path());
}

}  // namespace kivo::bridge

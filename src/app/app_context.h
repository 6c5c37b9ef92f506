// The runtime context the start-up hands to the main loop.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/extension_detection.h"
#include "app/last_url.h"
#include "bridge/bridge_state.h"
#include "bridge/local_receiver.h"
#include "bridge/readiness.h"
#include "journal/recovery.h"

namespace kivo::app {

namespace fs = std::filesystem;

struct AppContext {
  std::unique_ptr<bridge::LocalReceiver> receiver;  // null when it could not start
  std::unique_ptr<bridge::ExtensionBridgeState> bridge_state;
  std::unique_ptr<bridge::BridgeRuntimeFlags> bridge_runtime;
  bridge::BridgeRuntimeContext runtime_ctx;
  edition::ExtensionContext ext_ctx;
  std::optional<fs::path> local_extension_dir;
  bool external_extension_mode = false;
  std::string external_extension_mode_reason;
  std::unique_ptr<edition::LastUrlStore> last_url;
  // For on-demand recovery from the settings.
  journal::RecoverySaveFn recovery_save_fn;
  journal::RecoveryLogFn recovery_log_fn;
};

}  // namespace kivo::app

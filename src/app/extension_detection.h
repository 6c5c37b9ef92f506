// Whether saves go through the companion extension in the user's own browser, where the unpacked
// extension sits, and the two pieces of guidance about it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/maintenance.h"

namespace kivo::edition {

namespace fs = std::filesystem;

struct ExtensionContext {
  fs::path user_data_dir;            // browser user-data folder to inspect
  std::string profile_dir = "Default";
  std::string bridge_store_extension_id;  // empty: store installations are not recognised
};

// The edition's extension folder ("chatgpt_extension") beside the program or one folder up, when it
// holds a manifest.
std::optional<fs::path> default_local_extension_dir();
// The unpacked extension to use when KIVO_LOAD_LOCAL_<SERVICE>_EXTENSION asks for one.
std::optional<fs::path> resolve_local_extension_dir();
// Whether the inspected browser profile has our unpacked extension installed.
bool profile_has_installed_bridge_extension(const ExtensionContext& ctx,
                                            const std::optional<fs::path>& extension_dir);
bool profile_has_installed_bridge_extension(const ExtensionContext& ctx);

// (enabled, reason): "nmh_spawn", "env", "local_extension_dir", "installed_bridge_extension",
// "user_browser", "default". `program_launches_browser` is false where KIVO never opens a browser
// of its own (Linux): the extension in the user's browser is then the only way in, so the mode is on.
std::pair<bool, std::string> resolve_external_extension_mode(const std::optional<fs::path>& local_extension_dir,
                                                             bool has_installed_bridge_extension,
                                                             bool program_launches_browser = false);

// The first-time set-up guide, shown when the extension is neither installed nor answering.
// Returns true when it was shown.
bool show_extension_setup_guide_if_needed(const ExtensionContext& ctx, const std::function<bool()>& bridge_ready,
                                          const Notifier& notifier);
// Title and text of the guide in a language ("ja" or "en").
std::pair<std::string, std::string> extension_setup_guide_text(const std::string& lang, const fs::path& extension_dir);

// Shows the first-time set-up guide when no extension has ever talked to KIVO: a run that hears
// nothing from a browser for `quiet_seconds` and finds no sign (`marker`) that an extension ever
// did. The first word from an extension writes the marker, so the guide is never shown again.
class SetupGuideWatch {
 public:
  SetupGuideWatch(fs::path marker, double quiet_seconds, std::function<void()> show_guide);
  // Called from the main loop; `extension_heard` once any status from an extension arrived.
  void tick(bool extension_heard);
  bool finished() const { return finished_; }

 private:
  fs::path marker_;
  double quiet_seconds_;
  std::function<void()> show_guide_;
  double started_;
  bool finished_ = false;
};

// The notice that the extension gives no fresh information.
void show_bridge_extension_disabled_dialog(const Notifier& notifier);

}  // namespace kivo::edition

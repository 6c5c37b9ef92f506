/*
 * Decides whether saving goes through the companion extension in the user's own browser, and
 * guides the user when it is not set up. The unpacked extension folder is found beside the program
 * or one level up. A browser profile counts as having it when its preference files name that
 * folder, or hold an entry that matches it by folder, name or host permissions.
 * resolve_external_extension_mode turns these findings and environment switches into an on/off
 * decision with a reason. SetupGuideWatch, ticked from the main loop, shows the guide after a
 * quiet period unless a marker file shows an extension was heard before.
 */
#include "app/extension_detection.h"

#include <chrono>

#include "core/fs_util.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/localization.h"
#include "core/paths.h"
#include "core/text_util.h"
#include "editions/edition.h"

namespace kivo::edition {

namespace {

const std::string& folder_name() { return editions::current().extension_folder; }

bool has_manifest(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "manifest.json", ec);
}

// A missing file or unparsable text gives a null Json (parsing runs with exceptions off and yields
// discarded), so callers test the type instead of catching.
Json read_json(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return Json();
  Json j = Json::parse(*text, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

// Collects the trimmed, non-empty strings of host_permissions. A missing or non-array field gives
// an empty list, and an empty list turns off the permission match below.
std::vector<std::string> host_permissions(const Json& manifest) {
  std::vector<std::string> out;
  if (!manifest.is_object() || !manifest.contains("host_permissions") || !manifest["host_permissions"].is_array())
    return out;
  for (const auto& p : manifest["host_permissions"])
    if (p.is_string() && !trim(p.get<std::string>()).empty()) out.push_back(trim(p.get<std::string>()));
  return out;
}

// Empty when there is no string name. Because same_name requires a non-empty local name, an empty
// name never matches.
std::string manifest_name(const Json& manifest) {
  if (manifest.is_object() && manifest.contains("name") && manifest["name"].is_string())
    return trim(manifest["name"].get<std::string>());
  return "";
}

}  // namespace

std::optional<fs::path> default_local_extension_dir() {
  const fs::path app = app_dir();
  // The folder beside the program is tried before the one in the parent folder, and only a folder
  // holding manifest.json qualifies.
  for (const fs::path& candidate : {app / folder_name(), app.parent_path() / folder_name()}) {
    if (has_manifest(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_local_extension_dir() {
  const std::string& service = editions::current().env_name;
  // Without this switch no local folder is used, even if one sits beside the program.
  if (!env_is_truthy(("KIVO_LOAD_LOCAL_" + service + "_EXTENSION").c_str())) return std::nullopt;
  std::optional<fs::path> dir;
  // A non-blank directory variable, trimmed and passed through expand_user, replaces the default
  // lookup. Either way the result must still hold a manifest, so a wrong path gives nullopt and
  // does not fall back to the default folder.
  if (auto v = env_get("KIVO_LOCAL_" + service + "_EXTENSION_DIR"); v && !trim(*v).empty()) {
    dir = expand_user(trim(*v));
  } else {
    dir = default_local_extension_dir();
  }
  if (dir && has_manifest(*dir)) return dir;
  return std::nullopt;
}

// Uses the default folder beside the program. When there is none, the answer is false.
bool profile_has_installed_bridge_extension(const ExtensionContext& ctx) {
  return profile_has_installed_bridge_extension(ctx, default_local_extension_dir());
}

// Any exception while reading or parsing ends the search with false.
bool profile_has_installed_bridge_extension(const ExtensionContext& ctx, const std::optional<fs::path>& extension_dir) {
  try {
    if (!extension_dir) return false;
    const Json local = read_json(*extension_dir / "manifest.json");
    const std::string local_name = manifest_name(local);
    const auto local_perms = host_permissions(local);
    std::error_code ec;
    // If fs::absolute fails, the path is empty, and the raw-text check below is skipped.
    const std::string absolute = fs::absolute(*extension_dir, ec).lexically_normal().string();
    // The browser writes paths inside JSON strings: backslashes doubled (Windows) or as they are.
    const std::string doubled = replace_all(absolute, "\\", "\\\\");

    const fs::path profile = ctx.user_data_dir / ctx.profile_dir;
    // Secure Preferences is read before Preferences. A missing file is skipped, and a hit in
    // either file is enough.
    for (const char* file : {"Secure Preferences", "Preferences"}) {
      const fs::path path = profile / file;
      auto text = read_file(path);
      if (!text) continue;
      // Fast path: the folder's path appearing anywhere in the raw text counts as installed,
      // without parsing.
      if (!doubled.empty() && text->find(doubled) != std::string::npos) return true;
      const Json prefs = Json::parse(*text, nullptr, false);
      if (prefs.is_discarded() || !prefs.is_object()) continue;
      const Json* settings = nullptr;
      if (auto e = prefs.find("extensions"); e != prefs.end() && e->is_object()) {
        if (auto s = e->find("settings"); s != e->end() && s->is_object()) settings = &*s;
      }
      if (!settings) continue;
      // Each entry of extensions.settings is compared only if it has integer location 4, a
      // non-empty path, and a manifest.json still at that path.
      for (auto it = settings->begin(); it != settings->end(); ++it) {
        const Json& state = it.value();
        if (!state.is_object()) continue;
        if (!state.contains("location") || !state["location"].is_number_integer() || state["location"].get<int>() != 4)
          continue;
        if (!state.contains("path") || !state["path"].is_string() || state["path"].get<std::string>().empty()) continue;
        const fs::path entry = state["path"].get<std::string>();
        if (!has_manifest(entry)) continue;
        // The match succeeds if any one of three tests passes: the entry folder's lowercased name
        // equals the edition's folder name, the recorded manifest's name equals the local one, or
        // every local host permission appears in the recorded ones.
        const bool same_folder = to_lower_ascii(entry.filename().string()) == folder_name();
        const Json recorded = state.contains("manifest") ? state["manifest"] : Json();
        const bool same_name = !local_name.empty() && manifest_name(recorded) == local_name;
        bool same_permissions = false;
        const auto entry_perms = host_permissions(recorded);
        // Example: local permissions [a, b] match recorded [a, b, c] but not [a]. An empty list on
        // either side means no match.
        if (!local_perms.empty() && !entry_perms.empty()) {
          same_permissions = true;
          for (const auto& p : local_perms)
            if (std::find(entry_perms.begin(), entry_perms.end(), p) == entry_perms.end()) same_permissions = false;
        }
        if (same_folder || same_name || same_permissions) return true;
      }
    }
  } catch (...) {
  }
  return false;
}

// Checks run in fixed order, and the first hit decides. A truthy KIVO_SPAWNED_BY_NMH comes first,
// then an explicit KIVO_USE_EXTERNAL_CHROME_FOR_EXTENSION, then a local folder, then an installed
// extension, then a program that opens no browser. Only when all of these fail is the mode off,
// with reason "default".
std::pair<bool, std::string> resolve_external_extension_mode(const std::optional<fs::path>& local_extension_dir,
                                                             bool has_installed_bridge_extension,
                                                             bool program_launches_browser) {
  if (env_is_truthy("KIVO_SPAWNED_BY_NMH")) return {true, "nmh_spawn"};
  // Any set value decides here, even a falsy one: "0" gives (false, "env") whatever the later
  // checks would say.
  if (auto v = env_get("KIVO_USE_EXTERNAL_CHROME_FOR_EXTENSION")) return {is_truthy_text(*v), "env"};
  if (local_extension_dir) return {true, "local_extension_dir"};
  if (has_installed_bridge_extension) return {true, "installed_bridge_extension"};
  if (!program_launches_browser) return {true, "user_browser"};
  return {false, "default"};
}

std::pair<std::string, std::string> extension_setup_guide_text(const std::string& lang, const fs::path& extension_dir) {
  // The steps are written for Chrome and Chromium on Linux: KIVO never opens a browser of its
  // own here, so the user sets the extension up in the browser they already use.
  const editions::Edition& e = editions::current();
  // The location shown is the parent of the extension folder, because the steps tell the user to
  // pick the folder inside it.
  const std::string location = extension_dir.parent_path().string();
  const std::string bridge = "KIVO Bridge for " + e.service_name;
  const std::string& folder = e.extension_folder;
  // Only "en" gets English. Any other code, including unknown ones, gets the Japanese text.
  if (lang == "en") {
    return {e.tool_id + " Initial Setup",
            "The Chrome extension is not loaded yet.\n\n"
            "This explains how to complete the initial setup for " + bridge + ".\n\n"
            "Use the Chrome or Chromium you normally use for " + e.service_name + ".\n\n"
            "Steps:\n"
            "1. Open chrome://extensions (menu \uFE19 > Extensions > Manage Extensions)\n"
            "2. Turn on Developer mode at the top right\n"
            "3. Click Load unpacked\n"
            "4. Select the " + folder + " folder shown below\n"
            "5. Confirm that " + bridge + " appears in the\n"
            "  All extensions list, then click OK on this dialog to close it.\n"
            "  Setup is now complete.\n\n"
            "Chrome extension folder location:\n\n" +
                location + "\n\nThe \"" + folder + "\" folder is inside this location."};
  }
  return {e.tool_id + " 初回セットアップ方法",
          "Chrome拡張がまだ読み込まれていません。\n\n" + bridge +
              " の初回セットアップ方法を案内します。\n\n"
              "普段 " + e.service_name + " にお使いの Chrome または Chromium で設定してください。\n\n"
              "手順:\n"
              "1. chrome://extensions を開く（︙ > 拡張機能 > 拡張機能を管理）\n\n"
              "2. 右上の デベロッパー モード をオン\n\n"
              "3. パッケージ化されていない拡張機能を読み込む をクリック\n\n"
              "4. 下に示す場所の " + folder + " フォルダを選択\n\n"
              "5. すべての拡張機能 の一覧に " + bridge + " が\n"
              "  表示されていることを確認してください。\n\n"
              "  以上で初回セットアップは完了です。\n\n"
              "拡張機能フォルダの場所:\n\n" +
              location};
}

// Returns false early in four cases: the skip switch is set, there is no extension folder, the
// profile already has the extension, or bridge_ready reports true. Only when none applies is a
// marker written and the guide shown. Any exception gives false.
bool show_extension_setup_guide_if_needed(const ExtensionContext& ctx, const std::function<bool()>& bridge_ready,
                                          const Notifier& notifier) {
  try {
    if (env_is_truthy("KIVO_SKIP_EXTENSION_SETUP_PROMPT")) return false;
    const auto dir = default_local_extension_dir();
    if (!dir) return false;
    if (profile_has_installed_bridge_extension(ctx, dir)) return false;
    if (bridge_ready && bridge_ready()) return false;
    try {
      // The marker records when the guide was shown and which folders were involved. A failed
      // write is ignored, and the guide is still shown.
      const Json marker = {{"setup_prompted_at", format_local_time("%Y-%m-%dT%H:%M:%S")},
                           {"extension_dir", dir->string()},
                           {"user_data_dir", ctx.user_data_dir.string()},
                           {"profile_dir", ctx.profile_dir}};
      write_file_atomic(ctx.user_data_dir / (editions::current().tool_id + "_extension_setup_prompted.json"),
                        marker.dump(2, ' ', false, Json::error_handler_t::replace), 0644);
    } catch (...) {
    }
    // Falls back to "ja" when get_lang throws.
    std::string lang = "ja";
    try {
      lang = get_lang();
    } catch (...) {
    }
    const auto [title, text] = extension_setup_guide_text(lang, *dir);
    notifier.show(title, text, MessageIcon::Information);
    return true;
  } catch (...) {
    return false;
  }
}

namespace {
// Seconds on the steady clock, so changes to the wall clock do not stretch or cut the quiet
// period.
double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

SetupGuideWatch::SetupGuideWatch(fs::path marker, double quiet_seconds, std::function<void()> show_guide)
    : marker_(std::move(marker)), quiet_seconds_(quiet_seconds), show_guide_(std::move(show_guide)),
      started_(monotonic_now()) {}

// Acts at most once. The first call that hears an extension, or that comes after the quiet period,
// sets finished_, and every later call returns at once.
void SetupGuideWatch::tick(bool extension_heard) {
  if (finished_) return;
  std::error_code ec;
  if (extension_heard) {
    finished_ = true;
    // The marker is written only if absent, so it keeps the time of the first run that heard an
    // extension. A failed write is logged, and the watch still finishes.
    if (!fs::exists(marker_, ec)) {
      try {
        const Json note = {{"first_heard_at", format_local_time("%Y-%m-%dT%H:%M:%S")}};
        write_file_atomic(marker_, note.dump(2), 0600);
      } catch (const std::exception& e) {
        log_warning("extension marker not written", {{"path", marker_.string()}, {"error", e.what()}});
      }
    }
    return;
  }
  // Example: with quiet_seconds 5, ticks in the first 5 s after construction do nothing, and the
  // first tick after that finishes the watch.
  if (monotonic_now() - started_ < quiet_seconds_) return;
  finished_ = true;
  // An existing marker shows an extension was heard in an earlier run, so the guide stays hidden.
  if (fs::exists(marker_, ec)) return;
  log_info("No extension has talked to KIVO yet; showing the set-up guide",
           {{"quiet_seconds", std::to_string(static_cast<int>(quiet_seconds_))}});
  if (show_guide_) show_guide_();
}

// Any exception from the notifier or the text lookup is swallowed, so showing this notice never
// fails the caller.
void show_bridge_extension_disabled_dialog(const Notifier& notifier) {
  try {
    notifier.show(t("ok.title"), t("extension.bridge_disabled.body"), MessageIcon::Information);
  } catch (...) {
  }
}

}  // namespace kivo::edition

/*
 * Prepares the process for the main loop, in a fixed order: take the single-instance lock, write
 * the pid file, mirror persisted settings, handle a reset action, start the local receiver, run
 * journal recovery and the update check, then fill an AppContext. The lock comes first, so a
 * second copy exits before it touches the pid file or any settings. The receiver, recovery and
 * update check each sit in their own try block, so one failing only logs a warning and start-up
 * goes on. The returned AppContext owns the receiver, bridge state, flags and last-URL store, and
 * its runtime context holds raw pointers to them.
 */
#include "app/bootstrap.h"

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "app/chat_urls.h"
#include "editions/edition.h"
#include "app/maintenance.h"
#include "app/update_check.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/runtime_config.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "platform/platform.h"
#include "render/edition_renderers.h"
#include "save/setting_lookup.h"
#include "save/title_names.h"
#include "ui/message_boxes.h"
#include "ui/recovery_dialog.h"
#include "ui/update_notice.h"

namespace kivo::app {

namespace {

// Held for the life of the process.
std::unique_ptr<platform::InstanceLock> g_instance_lock;

// Adapts the native message boxes to the edition's notifier: Error and Warning map across, and
// every other icon shows as Information; the second callback asks a yes/no question.
edition::Notifier native_notifier() {
  return edition::Notifier{[](const std::string& title, const std::string& message, edition::MessageIcon icon) {
                             const ui::BoxIcon b = icon == edition::MessageIcon::Error     ? ui::BoxIcon::Error
                                                   : icon == edition::MessageIcon::Warning ? ui::BoxIcon::Warning
                                                                                           : ui::BoxIcon::Information;
                             ui::show_native_message(title, message, b);
                           },
                           [](const std::string& title, const std::string& message) {
                             return ui::confirm_yes_no(title, message);
                           }};
}

// Returns true when this process may go on. An exception from the lock counts as success; a null
// lock with no exception means another instance already holds the name.
bool acquire_single_instance(bool maintenance) {
  try {
    g_instance_lock = platform::current().acquire_instance_lock(editions::current().tool_id + "_SingleInstance");
  } catch (const std::exception& e) {
    log_swallowed_exception_once("entry.single_instance", "Single-instance guard failed");
    return true;  // a broken guard must not keep the user out
  }
  if (g_instance_lock) return true;
  // Maintenance runs get a fixed warning naming the service and asking the user to quit the
  // running copy first, instead of the localized notice.
  if (maintenance) {
    const std::string name = "KIVO（" + editions::current().service_name + "）";
    ui::show_native_message(name, name + "が起動中のためリセット処理を実行できません。\n\n" + name + "を終了してから再実行してください。",
                            ui::BoxIcon::Warning);
  } else {
    const std::string title = t("app.already_running.title", "");
    const std::string message = t("app.already_running.message", "");
    // When either translation is missing, a console line is printed rather than showing a box with
    // an empty title or text.
    if (title.empty() || message.empty()) {
      std::printf("[INFO] KIVO (%s) is already running. Exiting.\n", editions::current().service_name.c_str());
    } else {
      ui::show_native_message(title, message, ui::BoxIcon::Plain);
    }
  }
  return false;
}

// Any exception while loading or applying settings is logged once and swallowed, so start-up goes
// on. Settings are only logged when TITLE_DEBUG is truthy.
void load_and_mirror_settings() {
  try {
    const Json settings = load_settings();
    if (save::settings_or_env_truthy(settings, "TITLE_DEBUG", false)) {
      log_info("Loaded settings", {{"settings_path", settings_path().string()},
                                   {"TITLE_PARTS", setting_value_text(settings["TITLE_PARTS"])},
                                   {"TITLE_SEPARATOR", setting_value_text(settings["TITLE_SEPARATOR"])},
                                   {"DATE_FORMAT", setting_value_text(settings["DATE_FORMAT"])},
                                   {"TIME_FORMAT", setting_value_text(settings["TIME_FORMAT"])}});
    }
    edition::mirror_settings_to_environment(settings);
  } catch (...) {
    log_swallowed_exception_once("entry.load_settings", "Failed to load/apply persisted settings");
  }
}

// Wraps the edition renderers in the signatures recovery expects. The trailing bool is dropped for
// HTML, Markdown and text, but passed to render_pdf as the temporary-chat flag.
journal::RecoveryRenderers recovery_renderers() {
  journal::RecoveryRenderers r;
  r.render_html = [](const std::string& t, const std::string& u, const std::string& ts, const std::vector<ChatMessage>& m,
                     const std::optional<std::string>& tags, bool) { return render::edition::render_html(t, u, ts, m, tags); };
  r.render_markdown = [](const std::string& t, const std::string& u, const std::string& ts,
                         const std::vector<ChatMessage>& m, const std::optional<std::string>& tags,
                         bool) { return render::edition::render_markdown(t, u, ts, m, tags); };
  r.render_text = [](const std::string& t, const std::string& u, const std::string& ts, const std::vector<ChatMessage>& m,
                     const std::optional<std::string>& tags, bool) { return render::edition::render_text(t, u, ts, m, tags); };
  r.is_temporary_chat_url = [](const std::string& url) { return render::edition::is_temporary_chat_url(url); };
  // render_pdf is left empty when PDF support is unavailable.
  if (render::edition::pdf_support_available()) {
    r.render_pdf = [](const std::string& t, const std::string& u, const std::string& ts, const std::vector<ChatMessage>& m,
                      const fs::path& out, const std::optional<std::string>& tags, bool temp) {
      render::edition::render_pdf(t, u, ts, m, out, tags, temp);
    };
  }
  return r;
}

}  // namespace

// Logs the description twice, cut to 2000 and 4000 bytes, then writes it sanitized to a crash file
// named by local time. Any failure while reporting is swallowed, so handle_exception is still
// reached.
void report_crash(const std::exception_ptr& error) {
  try {
    const std::string description = describe_exception(error);
    log_error("Unhandled exception (application crash)", false,
              {{"type", exception_type_name(error)},
               {"value", utf8_truncate(description, 2000)},
               {"traceback", utf8_truncate(description, 4000)}});
    const fs::path file = AppLogger::instance().log_dir() / ("crash_" + format_local_time("%Y%m%d_%H%M%S") + ".log");
    std::ofstream out(file, std::ios::binary);
    out << AppLogger::instance().sanitize(description) << "\n";
  } catch (...) {
  }
  handle_exception(error);
}

// Returns nullopt when start-up should stop: another instance is running, or a reset action has
// been carried out. exit_code is set to 0 and stays 0 on every path here.
std::optional<AppContext> bootstrap_app(const CommandLine& command_line, int& exit_code) {
  exit_code = 0;
  if (!acquire_single_instance(command_line.maintenance())) return std::nullopt;
  if (!edition::write_pid_file()) {
    log_swallowed_exception_once("entry.pid_file", "Failed to write main pid file");
  }
  // Registered even when writing the pid file failed.
  std::atexit([] { edition::remove_pid_file(); });
  load_and_mirror_settings();

  // Reset actions run after settings are mirrored, and they end the process's start-up without a
  // receiver.
  if (command_line.action == CommandLine::Action::ResetProfile) {
    edition::reset_profile(native_notifier(), platform::current());
    return std::nullopt;
  }
  if (command_line.action == CommandLine::Action::ResetDialogGeometry) {
    edition::reset_dialog_geometry(native_notifier());
    return std::nullopt;
  }

  AppContext ctx;
  try {
    // If start-up throws, receiver stays null and the catch below only logs it; every later step
    // still runs.
    ctx.receiver = bridge::start_local_receiver(editions::current().tool_id);
    bridge::publish_receiver_environment(*ctx.receiver);
    // The import routes join after start-up recovery, which may wait for the user; a page opened
    // meanwhile waits for them rather than meeting "not found".
    ctx.receiver->expect_extra_router(std::chrono::seconds(30));
    log_info("Local receiver started", {{"host", ctx.receiver->host()},
                                        {"port", std::to_string(ctx.receiver->port())},
                                        {"info_path", ctx.receiver->info_path()}});
    // Someone without the extension can still find the import page.
    std::printf("Import page: http://%s:%d/import?token=%s\n", ctx.receiver->host().c_str(), ctx.receiver->port(),
                ctx.receiver->token().c_str());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    log_warning("Failed to start local receiver", {{"error", e.what()}});
  }

  // These three are always created, so receiver is the only owned member that can be null.
  ctx.bridge_state = std::make_unique<bridge::ExtensionBridgeState>();
  ctx.bridge_runtime = std::make_unique<bridge::BridgeRuntimeFlags>();
  ctx.last_url = std::make_unique<edition::LastUrlStore>();

  try {
    ctx.recovery_log_fn = journal::make_recovery_log_fn();
    // Both functions are kept in the context, so the settings can run the same recovery again
    // later.
    ctx.recovery_save_fn = journal::make_recovery_save_fn(SAVE_DIRECTORY(), recovery_renderers(), ctx.recovery_log_fn);
    journal::run_startup_recovery(
        editions::current().service_name, [](const std::vector<journal::RecoveryRow>& rows) { return ui::show_recovery_dialog(rows); },
        ctx.recovery_save_fn, ctx.recovery_log_fn);
  } catch (const std::exception& e) {
    log_warning("startup recovery skipped", {{"error", e.what()}});
  }

  try {
    edition::UpdateCheckDeps deps;
    deps.fetch = [] { return edition::fetch_latest_version_info(edition::update_info_url()); };
    deps.show_notice = [](const Json& info, const std::string& current) {
      return ui::show_update_notice_dialog(info, current);
    };
    deps.installed_version = [] { return edition::local_version(); };
    edition::run_startup_update_check(deps);
  } catch (const std::exception& e) {
    log_warning("update check skipped", {{"error", e.what()}});
  }

  // The runtime context gets raw pointers to objects owned by ctx. Moving the AppContext out moves
  // only the unique_ptrs, so the pointed-to objects stay put and these pointers remain valid while
  // the returned context lives.
  edition::LastUrlStore* last_url = ctx.last_url.get();
  ctx.runtime_ctx.receiver = ctx.receiver.get();
  ctx.runtime_ctx.bridge_state = ctx.bridge_state.get();
  ctx.runtime_ctx.bridge_runtime = ctx.bridge_runtime.get();
  ctx.runtime_ctx.persist_last_url = [last_url](const std::string& url) { last_url->persist_last_url(url); };
  ctx.runtime_ctx.sync_last_url_from_page = [last_url](const std::string& url) { last_url->sync_last_url_from_page(url); };
  ctx.runtime_ctx.max_age_seconds = 8.5;

  ctx.ext_ctx.user_data_dir = edition::chrome_user_data_dir();
  std::error_code ec;
  // The error_code overload keeps a failure to create the folder from throwing; it is not checked.
  fs::create_directories(ctx.ext_ctx.user_data_dir, ec);
  const std::string profile = trim(env_get("CHROME_PROFILE").value_or(""));
  // An unset or whitespace-only CHROME_PROFILE falls back to the "Default" profile.
  ctx.ext_ctx.profile_dir = profile.empty() ? "Default" : profile;
  try {
    ctx.local_extension_dir = edition::resolve_local_extension_dir();
    std::tie(ctx.external_extension_mode, ctx.external_extension_mode_reason) = edition::resolve_external_extension_mode(
        ctx.local_extension_dir, edition::profile_has_installed_bridge_extension(ctx.ext_ctx));
  } catch (...) {
    // Any failure in the detection turns external mode off and records "fallback_default".
    // local_extension_dir keeps any value that was resolved before the failure.
    ctx.external_extension_mode = false;
    ctx.external_extension_mode_reason = "fallback_default";
  }
  // The "5" and "180" shown are only what is logged when those variables are unset.
  log_info("Chrome launch config",
           {{"user_data_dir", ctx.ext_ctx.user_data_dir.string()},
            {"profile_directory", ctx.ext_ctx.profile_dir},
            {"custom_ua", env_get("USER_AGENT").value_or(env_get("CUSTOM_UA").value_or(""))},
            {"local_extension_dir", ctx.local_extension_dir ? ctx.local_extension_dir->string() : ""},
            {"external_extension_mode", ctx.external_extension_mode ? "True" : "False"},
            {"external_extension_mode_reason", ctx.external_extension_mode_reason},
            {"startup_silence_seconds", env_get("STARTUP_SILENCE_SECONDS").value_or("5")},
            {"human_check_pause_seconds", env_get("HUMAN_CHECK_PAUSE_SECONDS").value_or("180")}});
  // No browser is launched here; its lifecycle is left to the user.
  log_info("Skip Chrome launch (chrome lifecycle = user)");
  return ctx;
}

}  // namespace kivo::app

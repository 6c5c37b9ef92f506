/*
 * Wires this edition's renderers, dialogs and ledger into a SaveContext and a BridgeContext, then
 * runs the widget-action loop until the stop flag is set. Before the loop it pushes the initial
 * widget state, installs the settings hooks, points the browser probe at a live BrowserLiveness,
 * and registers the poll hooks and the import routes. During the loop, a 100 ms timer closes open
 * windows once tab_closed is set. Rendering warmup and leftover cleanup run on detached threads.
 * After the loop returns or throws, the shutdown chain clears the probe, saves the browser's
 * window placement when the program owns the profile, stops the receiver and clears the poll
 * context.
 */
#include "app/main_loop.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <set>
#include <thread>

#include "app/chat_urls.h"
#include "app/browser_liveness.h"
#include "editions/edition.h"
#include "app/extension_detection.h"
#include "core/paths.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/runtime_config.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "importer/import_routes.h"
#include "importer/ledger.h"
#include "platform/platform.h"
#include "render/edition_renderers.h"
#include "render/pdf/pdf_renderer.h"
#include "render/pdf/pdf_support.h"
#include "render/renderers.h"
#include "save/orchestration.h"
#include "save/output_writer.h"
#include "save/setting_lookup.h"
#include "save/title_names.h"
#include "save/widget_loop.h"
#include "ui/dialog_foundation.h"
#include "ui/message_boxes.h"
#include "ui/save_flow_dialogs.h"
#include "ui/settings/settings_dialog.h"
#include "app/update_check.h"
#include "ui/title_confirm.h"
#include "ui/window_geometry.h"

namespace kivo::app {

namespace {

// Both capabilities are always advertised as true; init_widget_state_push sends them once,
// together with the language.
Json capabilities() { return Json{{"realtime", true}, {"toggle_topmost", true}}; }

// Used together with json_to_action so widget actions can travel as Json through the dialogs and
// be turned back into events.
Json action_to_json(const bridge::ReceiverEvent& e) {
  return Json{{"event", e.event}, {"payload", e.payload}, {"received_at", e.received_at}, {"path", e.path}};
}

// Missing fields get defaults: event "", payload an empty object, received_at "", path "/".
bridge::ReceiverEvent json_to_action(const Json& j) {
  bridge::ReceiverEvent e;
  e.event = j.value("event", "");
  e.payload = j.value("payload", Json::object());
  e.received_at = j.value("received_at", "");
  e.path = j.value("path", "/");
  return e;
}

// The user's browser, for the windows that close themselves when it goes away; set while the
// main loop runs.
edition::BrowserLiveness* g_browser = nullptr;

// With no liveness tracker installed, the browser counts as alive and never as in startup silence,
// so windows stay open.
ui::BrowserProbe browser_probe() {
  return ui::BrowserProbe{[] { return !g_browser || g_browser->alive(); },
                          [] { return g_browser && g_browser->in_startup_silence(); }};
}

// Browser processes known so far: the ones whose native-messaging host announced itself, and those
// of a profile folder the user named with CHROME_USER_DATA_DIR.
std::set<int> known_browser_pids(const bridge::LocalReceiver* receiver) {
  // A set, so a pid reported both by the receiver and by the profile-folder search counts once.
  std::set<int> pids;
  if (receiver)
    for (int pid : receiver->browser_process_ids()) pids.insert(pid);
  // A blank or whitespace-only CHROME_USER_DATA_DIR is ignored; otherwise it is trimmed and its
  // leading ~ expanded before searching.
  if (const auto dir = env_get("CHROME_USER_DATA_DIR"); dir && !trim(*dir).empty()) {
    const auto found = platform::current().find_browser_pids_by_user_data_dir(expand_user(trim(*dir)));
    pids.insert(found.begin(), found.end());
  }
  return pids;
}

// The PDF question's "Yes": fonts are what can be missing here; the outcome tells the user what
// to install when they are.
bool install_pdf_support() {
  // A message appears only on failure that carries text; outcome.warning picks a warning box over
  // an info box.
  const auto outcome = render::install_pdf_library();
  if (!outcome.ok && !outcome.message.empty())
    ui::show_tk_messagebox(outcome.warning ? "showwarning" : "showinfo", t("pdf.warn.title"), outcome.message);
  return outcome.ok;
}

// Renders a throwaway two-message chat through the HTML path, and through the PDF path when asked.
// An HTML failure is swallowed silently, while a PDF failure is logged as a warning.
void render_warmup(bool with_pdf) {
  ChatMessage user{"user", "warmup", {}, {}, {}, {}, false, {}, {}};
  std::string text = "warmup\n\n";
  // One fenced block per listed language (24 of them), each of the form "```python\nx\n```", so
  // every highlighter is used once.
  for (const char* lang : {"python", "javascript", "typescript", "jsx", "tsx", "html", "css", "json", "yaml", "bash",
                           "shell", "sql", "java", "c", "cpp", "csharp", "go", "rust", "php", "ruby", "xml",
                           "markdown", "kotlin", "swift"})
    text += std::string("```") + lang + "\nx\n```\n\n";
  ChatMessage assistant{"assistant", text, {}, {}, {}, {}, false, {}, {}};
  try {
    render::edition::render_html("", "", "", {user, assistant});
  } catch (...) {
  }
  if (!with_pdf) return;
  try {
    render::render_pdf(render::edition::document_input("", "", "", {user, assistant}, std::nullopt, false),
                       render::edition::pdf_options());
  } catch (const std::exception& e) {
    log_warning("renderer warmup (pdf) failed", {{"error", e.what()}});
  }
}

}  // namespace

// Every field is copied from the current edition; the crash buffer subfolder is
// "<tool_id>/buffer".
save::VendorSpec edition_vendor_spec() {
  save::VendorSpec v;
  const editions::Edition& e = editions::current();
  v.vendor_name = e.kind;
  v.default_title = e.default_title;
  v.generic_title_set = {e.generic_titles.begin(), e.generic_titles.end()};
  v.conv_id_regex = e.conv_id_regex;
  v.crash_buffer_subdir = e.tool_id + "/buffer";
  v.crash_buffer_name = e.crash_buffer_name;
  return v;
}

// The AppContext is not read; every hook forwards to the edition renderers, the UI helpers or the
// importer ledger.
save::SaveContext build_save_context(const AppContext&) {
  save::SaveContext s;
  s.is_temporary_chat_url = [](const std::string& url) { return render::edition::is_temporary_chat_url(url); };
  s.detect_project_from_title = [](const std::string& title) { return save::detect_project_from_title(title); };
  s.render_markdown = [](const std::string& title, const std::string& url, const std::string& ts,
                         const std::vector<ChatMessage>& m, const std::optional<std::string>& tags, bool temp) {
    return render::edition::render_markdown(title, url, ts, m, tags, temp);
  };
  s.render_html = [](const std::string& title, const std::string& url, const std::string& ts,
                     const std::vector<ChatMessage>& m, const std::optional<std::string>& tags, bool temp) {
    return render::edition::render_html(title, url, ts, m, tags, temp);
  };
  s.render_text = [](const std::string& title, const std::string& url, const std::string& ts,
                     const std::vector<ChatMessage>& m, const std::optional<std::string>& tags, bool temp) {
    return render::edition::render_text(title, url, ts, m, tags, temp);
  };
  // PDF availability is sampled once, when the context is built; render_pdf is assigned only when
  // it was true at that moment.
  s.have_pdf = render::edition::pdf_support_available();
  if (s.have_pdf) {
    s.render_pdf = [](const std::string& title, const std::string& url, const std::string& ts,
                      const std::vector<ChatMessage>& m, const fs::path& out, const std::optional<std::string>& tags,
                      bool temp) { render::edition::render_pdf(title, url, ts, m, out, tags, temp); };
  }
  // The dependency warning gets install_pdf_support as its install action, so the fonts message
  // shows only after a failed install.
  s.show_pdf_dependency_warning = [] { ui::show_pdf_dependency_warning(install_pdf_support); };
  s.apply_image_embed_policy = [](std::vector<ChatMessage>& m) { render::apply_image_embed_policy(m); };
  s.current_save_dir = [] { return save::current_save_dir(SAVE_DIRECTORY()); };
  s.run_with_saving_dialog = [](const std::function<void()>& work, const std::string& title_key,
                                const std::string& body_key) {
    ui::SavingDialogOptions o;
    o.title_key = title_key;
    o.body_key = body_key;
    ui::run_with_saving_dialog_impl(work, o);
  };
  s.confirm_title_prompt = [](const std::string& preview, std::optional<long long> count,
                              std::optional<long long> captured, std::optional<long long> total) {
    // The prompt gets the browser probe so it can close itself once the browser is gone.
    return ui::confirm_title_prompt(preview, browser_probe(), count, captured, total);
  };
  s.get_last_selected_tags_formatted = [] { return ui::get_last_selected_tags_formatted(); };
  s.show_tk_messagebox = [](const std::string& kind, const std::string& title, const std::string& message) {
    ui::show_tk_messagebox(kind, title, message);
  };
  // Paths are passed to the ledger as strings. A failure reason is returned together with the
  // folder that holds the ledger store, for the error message.
  s.record_saved_conversation = [](const fs::path& root, const std::string& vendor, const std::string& conv_id,
                                   const std::string& base,
                                   const std::vector<fs::path>& paths) -> std::optional<save::RecordFailure> {
    std::vector<std::string> files;
    for (const auto& p : paths) files.push_back(p.string());
    if (auto reason = importer::record_saved_conversation(root, vendor, conv_id, base, files))
      return save::RecordFailure{*reason, importer::store_path().parent_path()};
    return std::nullopt;
  };
  return s;
}

// The lambdas capture copies of the extension context, runtime, notifier and vendor, so they do
// not depend on ctx staying alive.
save::BridgeContext build_bridge_context(const AppContext& ctx, const save::VendorSpec& vendor) {
  save::BridgeContext b;
  b.runtime = ctx.runtime_ctx;
  b.external_extension_mode = ctx.external_extension_mode;
  b.default_title = vendor.default_title;
  b.show_tk_messagebox = [](const std::string& kind, const std::string& title, const std::string& message) {
    ui::show_tk_messagebox(kind, title, message);
  };
  const edition::Notifier notifier{
      [](const std::string& title, const std::string& message, edition::MessageIcon) {
        ui::show_native_message(title, message, ui::BoxIcon::Information);
      },
      [](const std::string& title, const std::string& message) { return ui::confirm_yes_no(title, message); }};
  b.show_bridge_extension_disabled_dialog = [notifier] { edition::show_bridge_extension_disabled_dialog(notifier); };
  const edition::ExtensionContext ext = ctx.ext_ctx;
  const bridge::BridgeRuntimeContext runtime = ctx.runtime_ctx;
  b.show_extension_setup_guide_if_needed = [ext, runtime, notifier] {
    edition::show_extension_setup_guide_if_needed(
        ext, [runtime] { return bridge::bridge_extension_runtime_ready(runtime, true); }, notifier);
  };
  b.show_realtime_dialog = [](const std::function<Json()>& collect) { return ui::show_realtime_dialog(collect); };
  b.show_scroll_snap_dialog = [](const std::function<void()>& enqueue, const std::function<std::optional<Json>()>& collect) {
    auto r = ui::show_scroll_snap_dialog(enqueue, collect);
    // Only the batches and the ok flag of the dialog result are passed on, as a pair.
    return std::make_pair(r.batches, r.ok);
  };
  b.is_restorable_chat_url = [](const std::string& url) { return edition::is_restorable_chat_url(url); };
  const bool local_configured = ctx.local_extension_dir.has_value();
  // True only when no local extension folder was configured, a default one exists, and the browser
  // profile lacks the installed bridge extension.
  b.bridge_extension_missing = [ext, local_configured] {
    return !local_configured && edition::default_local_extension_dir().has_value() &&
           !edition::profile_has_installed_bridge_extension(ext);
  };
  b.build_crash_buffer_manager = [vendor] { return save::build_crash_buffer_manager(vendor); };
  b.extract_conv_id_from_url = [vendor](const std::string& url) { return save::extract_conv_id_from_url(url, vendor); };
  return b;
}

void init_widget_state_push(bridge::LocalReceiver* receiver) {
  if (!receiver) return;
  try {
    // DIALOG_TOPMOST defaults to on when neither the settings nor the environment set it;
    // realtime_state always starts as false.
    const bool topmost = save::settings_or_env_truthy(save::settings_snapshot(), "DIALOG_TOPMOST", true);
    receiver->set_widget_state(
        Json{{"lang", get_lang()}, {"capabilities", capabilities()}, {"realtime_state", false}, {"dialog_topmost", topmost}});
  } catch (...) {
  }
  // The address of this function-static int is the listener's owner token; being static, it stays
  // valid for the whole process.
  static int owner;
  add_lang_listener(&owner, [receiver](const std::string& lang) {
    try {
      // Later language changes push only "lang"; failures are swallowed so a listener can never
      // throw into the language switch.
      receiver->set_widget_state(Json{{"lang", lang}});
    } catch (...) {
    }
  });
}

int run_main_loop(AppContext& ctx) {
  const save::VendorSpec vendor = edition_vendor_spec();
  int code = 0;
  try {
    std::error_code ec;
    // The error code absorbs a failure to create the save folder; saving reports its own problems
    // later.
    fs::create_directories(save::current_save_dir(SAVE_DIRECTORY()), ec);
    const save::SaveContext save_ctx = build_save_context(ctx);
    const save::BridgeContext bridge_ctx = build_bridge_context(ctx, vendor);
    init_widget_state_push(ctx.receiver.get());
    ui::settings::install_recovery_callbacks(ctx.recovery_save_fn, ctx.recovery_log_fn);
    // The settings window gets these hooks in order: a PDF library check, a PDF install, the local
    // extension version, a widget-state refresh (lang and topmost) and the edition's group_chats
    // value.
    ui::settings::install_edition_settings_hooks(
        {[] { return render::has_pdf_library(); },
         // Runs on a worker: it only reports; the settings window shows the outcome.
         [] { return render::install_pdf_library().ok; },
         [] { return edition::local_version(); },
         [receiver = ctx.receiver.get()] {
           // Without a receiver the refresh does nothing.
           if (!receiver) return;
           receiver->set_widget_state(
               Json{{"lang", get_lang()},
                    {"dialog_topmost", save::settings_or_env_truthy(save::settings_snapshot(), "DIALOG_TOPMOST", true)}});
         },
         editions::current().group_chats});

    bridge::LocalReceiver* receiver = ctx.receiver.get();
    // Browser pids are looked up again on each query, so browsers that announce themselves later
    // are included.
    edition::BrowserLiveness browser([receiver] { return known_browser_pids(receiver); },
                                     edition::process_running_as_user, edition::startup_silence_seconds());
    // Points at a local of this try block; it is reset to null after the block, before anything
    // else can consult the probe.
    g_browser = &browser;
    ui::WidgetPollContext poll;
    poll.drain_widget_actions = [receiver] {
      std::vector<Json> out;
      if (receiver)
        for (const auto& a : receiver->drain_widget_actions()) out.push_back(action_to_json(a));
      return out;
    };
    // The action and both log functions are ignored; the toggle reads its state through the
    // receiver and applies it to every window.
    poll.toggle_topmost = [receiver](const Json&, const ui::LogFn&, const ui::LogFn&) {
      save::handle_widget_toggle_topmost(receiver, [](bool on) { ui::apply_topmost_to_all(on); });
    };
    poll.report_busy = [receiver](const Json& action) {
      // Actions that arrive while a window is open are answered as busy with the reason
      // "window_open".
      save::report_widget_busy(receiver, action.value("event", ""), "window_open");
    };
    poll.run_main_thread_calls = [] { importer::run_pending_main_thread_calls(); };
    poll.log_info = [](const std::string& m, const LogContext& c) { log_info(m, c); };
    poll.log_warning = [](const std::string& m, const LogContext& c) { log_warning(m, c); };
    ui::set_widget_poll_context(poll);

    save::WidgetHandlerHooks hooks;
    hooks.lift_all_dialog_roots = [] { ui::lift_all_dialog_roots(); };
    // The pending dialog starts with the actions already received and keeps draining the receiver
    // itself while it is open.
    hooks.show_save_pending_dialog = [receiver](const std::vector<bridge::ReceiverEvent>& initial) {
      ui::SavePendingOptions o;
      for (const auto& a : initial) o.initial_actions.push_back(action_to_json(a));
      o.extract_snapshot = [](const Json& action) {
        auto s = bridge::extract_widget_save_open_snapshot(json_to_action(action));
        // A null Json means no snapshot; the outcome below keeps the snapshot only when it is an
        // object.
        return s ? *s : Json();
      };
      auto r = ui::show_save_pending_dialog(
          [receiver] {
            std::vector<Json> out;
            if (receiver)
              for (const auto& a : receiver->drain_widget_actions()) out.push_back(action_to_json(a));
            return out;
          },
          o);
      save::SavePendingOutcome out{r.status, std::nullopt, r.reason};
      if (r.snapshot.is_object()) out.snapshot = r.snapshot;
      return out;
    };
    hooks.show_save_complete_notice = [] { ui::show_save_complete_notice(browser_probe()); };
    hooks.show_settings_panel = [] { ui::settings::show_edition_settings_panel(); };
    hooks.apply_topmost_to_all = [](bool on) { ui::apply_topmost_to_all(on); };
    hooks.show_collect_failed = [](const std::string& reason) {
      ui::show_tk_messagebox("showwarning", t("ok.title"),
                             fill_placeholders(t("save.collect_failed.body"), {{"reason", reason}}));
    };
    // The import page's routes join the receiver; without them the program still runs.
    if (receiver) {
      try {
        importer::ImportContext ic;
        ic.save_ctx = save_ctx;
        ic.vendor_spec = vendor;
        // The import page accepts only exports whose kind matches this edition's name.
        ic.expected_kind = importer::export_kind_from_name(editions::current().kind);
        ic.pick_zip = [] { return ui::pick_export_zip(); };
        ic.open_settings = [] { ui::settings::show_edition_settings_panel(); };
        bridge::BridgeRuntimeFlags* flags = ctx.bridge_runtime.get();
        // The import's stop request sets the same tab_closed flag the stop timer and the main loop
        // watch, so stopping an import stops the program.
        ic.stop_requested = [flags] { return flags && flags->tab_closed.load(); };
        ic.request_stop = [flags] {
          if (flags) flags->tab_closed = true;
        };
        // A false return is only logged; the program runs on without the import page.
        if (!importer::install_import_routes(*receiver, ic)) log_warning("import addon setup failed", {{"error", "routes not installed"}});
      } catch (const std::exception& e) {
        log_warning("import addon setup failed", {{"error", utf8_truncate(e.what(), 300)}});
      }
      // Without routes, requests still waiting for them are answered "not found" now.
      if (!receiver->extra_router()) receiver->set_extra_router({});
    }
    // Built after the hooks, which it takes by value, so it sees all of them.
    const save::WidgetDispatcher dispatch = save::make_widget_dispatcher(bridge_ctx, save_ctx, vendor, hooks);

    // Windows run loops of their own; a closed tab or a stop signal must still end the program
    // then. This timer fires inside any of those loops and closes the windows, after which the
    // main loop sees the flag and shuts down.
    bridge::BridgeRuntimeFlags* stop_flags = ctx.bridge_runtime.get();
    QTimer stop_watch;
    QObject::connect(&stop_watch, &QTimer::timeout, [stop_flags, receiver] {
      // Without runtime flags there is nothing to watch, and each tick returns at once.
      if (!stop_flags) return;
      // A tab close the receiver heard about is turned into the shared flag here, even while a
      // window's own loop is running.
      if (receiver && receiver->tab_closed_announced()) stop_flags->tab_closed = true;
      // Open dialog roots are closed with a log line. A modal widget outside those roots is closed
      // too, without logging.
      if (stop_flags->tab_closed && !ui::live_dialog_roots().empty()) {
        log_info("Closing open windows: the program is stopping");
        ui::close_all_windows_for_shutdown();
      } else if (stop_flags->tab_closed && QApplication::activeModalWidget()) {
        ui::close_all_windows_for_shutdown();
      }
    });
    // 100 ms interval: a stop takes effect within about a tenth of a second, even inside nested
    // window loops.
    stop_watch.start(100);

    const bool have_pdf = save_ctx.have_pdf;
    // Detached, and it captures only a bool, so it may outlive this function without touching
    // freed locals.
    std::thread warmup = start_thread("kivo_renderer_warmup", [have_pdf] { render_warmup(have_pdf); });
    warmup.detach();
    // Temporaries a killed run left in the save folders go now, in the background: the walk may
    // take a while in a folder of many thousands of files.
    std::thread leftovers = start_thread("kivo_leftover_cleanup", [] {
      // Settings are read inside the thread, so the folder and the cleanup options come from one
      // snapshot.
      const Json settings = save::settings_snapshot();
      save::clear_part_files_at_start(save::current_save_dir(SAVE_DIRECTORY(), settings), settings);
    });
    leftovers.detach();

    // A run started by hand that never hears from an extension shows how to set one up. Runs the
    // extension or the import launcher started need no guide.
    edition::SetupGuideWatch guide_watch(data_dir() / "extension_seen.json", 20.0, [&bridge_ctx] {
      if (bridge_ctx.show_extension_setup_guide_if_needed) bridge_ctx.show_extension_setup_guide_if_needed();
    });
    // The guide is never shown when the native-messaging host or the import launcher started the
    // process.
    const bool guide_wanted = !env_is_truthy("KIVO_SPAWNED_BY_NMH") && !env_is_truthy("KIVO_STARTED_FOR_IMPORT");
    bridge::ExtensionBridgeState* bridge_state = ctx.bridge_state.get();

    save::run_main_widget_loop(
        ctx.runtime_ctx, dispatch,
        [&] {
          importer::run_pending_main_thread_calls();
          if (guide_wanted && !guide_watch.finished())
            guide_watch.tick(bridge_state && bridge_state->latest_status().has_value());
        },
        [] {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
  } catch (...) {
    // Any failure gives exit code 1 but still falls through to the shutdown chain below.
    log_exception("Main loop failed", "error");
    code = 1;
  }
  g_browser = nullptr;
  // Shutdown chain.
  if (!ctx.external_extension_mode) {
    try {
      auto& p = platform::current();
      const auto pids = p.find_browser_pids_by_user_data_dir(ctx.ext_ctx.user_data_dir);
      if (auto placement = p.browser_window_placement(pids)) {
        // A zero or negative size is not saved. For example, 1280 by 800 at (10, 20) is stored as
        // "1280x800+10+20".
        if (placement->w > 0 && placement->h > 0) {
          ui::set_window_geometry("chrome_main", std::to_string(placement->w) + "x" + std::to_string(placement->h) + "+" +
                                                     std::to_string(placement->x) + "+" + std::to_string(placement->y));
        }
        // Only the maximized and normal states are stored; any other state leaves the previous one
        // in place.
        if (placement->state == "maximized" || placement->state == "normal")
          ui::set_window_state("chrome_main", placement->state);
      }
    } catch (...) {
    }
  }
  try {
    if (ctx.receiver) ctx.receiver->stop();
  } catch (...) {
  }
  // Cleared last, after the receiver is stopped, so no poll can run with hooks that point at
  // destroyed locals.
  ui::clear_widget_poll_context();
  return code;
}

}  // namespace kivo::app

#include "app/run.h"

#include <QApplication>
#include <csignal>

#include "app/bootstrap.h"
#include "app/main_loop.h"
#include "core/logging.h"
#include "core/text_util.h"
#include "ui/dpi.h"
#include "ui/theme.h"

namespace kivo::app {

namespace {

bridge::BridgeRuntimeFlags* g_flags = nullptr;

// Ctrl+C or a service manager's TERM ends the program the way a closed tab does.
void on_stop_signal(int) {
  if (g_flags) g_flags->tab_closed.store(true);
}

// Without a display the program still serves the extension and the import page; windows then
// render offscreen and message boxes go to the console.
void choose_platform_without_display() {
  const bool has_display = env_get("DISPLAY").has_value() || env_get("WAYLAND_DISPLAY").has_value();
  if (!has_display && !env_get("QT_QPA_PLATFORM")) env_set("QT_QPA_PLATFORM", "offscreen");
}

}  // namespace

int run(int argc, char** argv, const CommandLine& command_line) {
  ui::enable_dpi_awareness();
  install_crash_handlers();
  set_crash_reporter(report_crash);
  choose_platform_without_display();
  try {
    QApplication qt_app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ui::install_theme_switch_hook();

    int exit_code = 0;
    auto ctx = bootstrap_app(command_line, exit_code);
    if (!ctx) return exit_code;
    g_flags = ctx->bridge_runtime.get();
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    const int code = run_main_loop(*ctx);
    g_flags = nullptr;
    log_info("KIVO stopped");
    return code;
  } catch (...) {
    report_crash(std::current_exception());
    return 1;
  }
}

}  // namespace kivo::app

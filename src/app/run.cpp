#include "app/run.h"

#include <QApplication>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "app/edition.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/runtime_config.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "ui/dpi.h"

namespace kivo::app {

namespace {

std::atomic<bool> g_stop_requested{false};

void on_stop_signal(int) { g_stop_requested.store(true); }

// Without a display the program still serves the extension and the import page; windows then
// render offscreen and message boxes fall back to the console.
void choose_platform_without_display() {
  const bool has_display = env_get("DISPLAY").has_value() || env_get("WAYLAND_DISPLAY").has_value();
  if (!has_display && !env_get("QT_QPA_PLATFORM")) env_set("QT_QPA_PLATFORM", "offscreen");
}

}  // namespace

int run(int argc, char** argv, const CommandLine& command_line) {
  (void)command_line;
  edition::register_edition();
  ui::enable_dpi_awareness();
  install_crash_handlers();
  choose_platform_without_display();

  try {
    QApplication qt_app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    const Json settings = load_settings();
    log_info("KIVO started", {{"version", KIVO_VERSION},
                              {"data_dir", data_dir().string()},
                              {"save_directory", SAVE_DIRECTORY().string()},
                              {"language", get_lang()},
                              {"test_mode", is_test_mode() ? "True" : "False"}});

    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    // The main loop: process window events and pending work ten times a second.
    while (!g_stop_requested.load()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    log_info("KIVO stopping");
    return 0;
  } catch (...) {
    handle_exception(std::current_exception());
    return 1;
  }
}

}  // namespace kivo::app

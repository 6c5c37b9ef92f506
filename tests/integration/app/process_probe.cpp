// Test probe: registers the edition, installs the crash handlers and then does what argv[1] says.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "editions/edition.h"
#include "editions/looks.h"
#include "render/edition_look.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/settings.h"

// The edition and its look are registered before the crash handlers are installed, so any record
// written after that carries the edition name. With no argument, the action is empty and takes the
// unknown-action path, which exits 2.
int main(int argc, char** argv) {
  kivo::editions::register_edition(kivo::editions::chatgpt());
  kivo::render::use_edition_look(kivo::editions::look_of(kivo::editions::chatgpt()));
  kivo::install_crash_handlers();
  const std::string action = argc > 1 ? argv[1] : "";
  if (action == "info") {
    kivo::log_info("probe info record");
  } else if (action == "warning") {
    // If there is no home directory, the context value is just "/x".
    kivo::log_warning("probe warning record", {{"home", kivo::home_dir().value_or("").string() + "/x"}});
  } else if (action == "error") {
    kivo::log_error("probe error record", false);
    kivo::log_info("probe info after error");
  } else if (action == "throw-main") {
    throw std::runtime_error("probe escaped main");
  } else if (action == "segv") {
    // A read through a volatile null pointer is kept by the compiler and raises SIGSEGV, which
    // exercises the fault handler.
    volatile int* p = nullptr;
    return *p;
  } else if (action == "settings") {
    // Saving the loaded settings creates the settings file, so the test can check it exists. The
    // path is printed last on stdout.
    kivo::save_settings(kivo::load_settings());
    std::printf("%s\n", kivo::settings_path().c_str());
  } else {
    std::fprintf(stderr, "unknown action\n");
    return 2;
  }
  return 0;
}

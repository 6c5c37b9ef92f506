// The strictly ordered start: single instance, pid file, settings into the environment, the
// maintenance commands, the receiver, recovery, the update check and the extension mode.
#pragma once

#include <optional>

#include "app/app_context.h"
#include "app/command_line.h"

namespace kivo::app {

// nullopt when the program must end now (another instance runs, a maintenance command ran);
// `exit_code` then holds the code to end with.
std::optional<AppContext> bootstrap_app(const CommandLine& command_line, int& exit_code);

// Writes "crash_<time>.log" beside the other diagnostics and logs the crash.
void report_crash(const std::exception_ptr& error);

}  // namespace kivo::app

#include "app/command_line.h"

#include "app/edition.h"

namespace kivo::app {

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  for (const auto& arg : args) {
    if (arg == "--version" || arg == "-V") {
      cl.action = CommandLine::Action::Version;
    } else if (arg == "--help" || arg == "-h") {
      cl.action = CommandLine::Action::Help;
    } else {
      cl.action = CommandLine::Action::Error;
      cl.error = arg.starts_with("-") ? "unknown option '" + arg + "'"
                                      : "unexpected argument '" + arg + "'";
      return cl;
    }
  }
  return cl;
}

std::string usage_text(const std::string& program) {
  return "Usage: " + program + " [OPTION]\n"
         "Keeps the conversations of the chat service as your own files. The companion browser\n"
         "extension talks to this program over a local, token-protected receiver.\n"
         "\n"
         "Options:\n"
         "  -h, --help     show this help and exit\n"
         "  -V, --version  show the version and exit\n"
         "\n"
         "Without an option the program starts and waits for the browser extension.\n";
}

std::string version_text() {
  return std::string(edition::kDisplayName) + " " + KIVO_VERSION + "\n";
}

}  // namespace kivo::app

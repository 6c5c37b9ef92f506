/*
 * Turns the raw arguments into one CommandLine action and supplies the help and version texts that
 * main prints. Parsing stops at the first unrecognised argument and returns Error with a message
 * for the user. Otherwise every recognised flag is collected and one action is picked by fixed
 * priority, with Run as the default.
 */
#include "app/command_line.h"

#include "editions/edition.h"
#include "core/text_util.h"

namespace kivo::app {

CommandLine parse_command_line(const std::vector<std::string>& raw_args) {
  bool help = false, version = false, reset_profile = false, reset_geometry = false;
  for (const auto& raw : raw_args) {
    const std::string arg = trim(raw);
    if (arg.empty()) continue;
    if (arg == "--version" || arg == "-V") {
      version = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--reset-profile") {
      reset_profile = true;
    } else if (arg == "--reset-dialog-geometry") {
      reset_geometry = true;
    } else {
      CommandLine cl;
      cl.action = CommandLine::Action::Error;
      cl.error = arg.starts_with("-") ? "unknown option '" + arg + "'" : "unexpected argument '" + arg + "'";
      return cl;
    }
  }
  CommandLine cl;
  // Help is checked before Version, so "--version --help" yields Help. No flags at all leaves the
  // default Run.
  if (help) {
    cl.action = CommandLine::Action::Help;
  } else if (version) {
    cl.action = CommandLine::Action::Version;
  } else if (reset_profile) {
    cl.action = CommandLine::Action::ResetProfile;
  } else if (reset_geometry) {
    cl.action = CommandLine::Action::ResetDialogGeometry;
  }
  return cl;
}

// The program name is inserted as given; main passes argv[0], or "kivo" when argc is 0.
std::string usage_text(const std::string& program) {
  return "Usage: " + program + " [OPTION]\n"
         "Keeps the conversations of the chat service as your own files. The companion browser\n"
         "extension talks to this program over a local, token-protected receiver.\n"
         "\n"
         "Options:\n"
         "  -h, --help                 show this help and exit\n"
         "  -V, --version              show the version and exit\n"
         "      --reset-profile        back up the browser profile folder KIVO looks after and\n"
         "                             start a fresh one, then exit\n"
         "      --reset-dialog-geometry\n"
         "                             forget the remembered window positions, then exit\n"
         "\n"
         "Without an option the program starts and waits for the browser extension.\n";
}

std::string version_text() { return editions::current().display_name + " " + KIVO_VERSION + "\n"; }

}  // namespace kivo::app

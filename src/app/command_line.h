// The program's command line.
#pragma once

#include <string>
#include <vector>

namespace kivo::app {

struct CommandLine {
  enum class Action { Run, Version, Help, ResetProfile, ResetDialogGeometry, Error };
  Action action = Action::Run;
  std::string error;  // for Action::Error: what was wrong, for the user
  bool maintenance() const {
    return action == Action::ResetProfile || action == Action::ResetDialogGeometry;
  }
};

// Arguments are trimmed and empty ones dropped. "--reset-profile" wins over
// "--reset-dialog-geometry"; --help and --version win over both.
CommandLine parse_command_line(const std::vector<std::string>& args);
std::string usage_text(const std::string& program);
std::string version_text();

}  // namespace kivo::app

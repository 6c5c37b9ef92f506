// kivo: the desktop companion. Parses the command line, prepares the process and runs.
#include <malloc.h>

#include <QApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto cl = kivo::app::parse_command_line(args);
  const std::string program = argc > 0 ? argv[0] : "kivo";
  switch (cl.action) {
    case kivo::app::CommandLine::Action::Version:
      std::fputs(kivo::app::version_text().c_str(), stdout);
      return 0;
    case kivo::app::CommandLine::Action::Help:
      std::fputs(kivo::app::usage_text(program).c_str(), stdout);
      return 0;
    case kivo::app::CommandLine::Action::Error:
      std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program.c_str(),
                   cl.error.c_str(), program.c_str());
      return 2;
    case kivo::app::CommandLine::Action::Run:
    case kivo::app::CommandLine::Action::ResetProfile:
    case kivo::app::CommandLine::Action::ResetDialogGeometry:
      break;
  }
  // Receiver connections each run on a thread of their own; with one malloc arena per thread,
  // memory freed after a large request on one thread is not reused by the next, and a bulk
  // import's resident size creeps up. Two arenas suffice: an import renders on at most two threads.
  mallopt(M_ARENA_MAX, 2);
  return kivo::app::run(argc, argv, cl);
}

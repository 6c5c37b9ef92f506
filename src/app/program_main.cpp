// The desktop companion of any edition: parses the command line, prepares the process and runs.
#include "app/program_main.h"

#include <malloc.h>

#include <QApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/run.h"
#include "editions/edition.h"
#include "editions/looks.h"
#include "render/edition_renderers.h"

namespace kivo::app {

int program_main(const editions::Edition& edition, int argc, char** argv) {
  editions::register_edition(edition);
  render::use_edition_look(editions::look_of(edition));
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto cl = parse_command_line(args);
  const std::string program = argc > 0 ? argv[0] : edition.program;
  switch (cl.action) {
    case CommandLine::Action::Version:
      std::fputs(version_text().c_str(), stdout);
      return 0;
    case CommandLine::Action::Help:
      std::fputs(usage_text(program).c_str(), stdout);
      return 0;
    case CommandLine::Action::Error:
      std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program.c_str(),
                   cl.error.c_str(), program.c_str());
      return 2;
    case CommandLine::Action::Run:
    case CommandLine::Action::ResetProfile:
    case CommandLine::Action::ResetDialogGeometry:
      break;
  }
  // Receiver connections each run on a thread of their own; with one malloc arena per thread,
  // memory freed after a large request on one thread is not reused by the next, and a bulk
  // import's resident size creeps up. Two arenas suffice: an import renders on at most two threads.
  mallopt(M_ARENA_MAX, 2);
  return run(argc, argv, cl);
}

}  // namespace kivo::app

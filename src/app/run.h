#pragma once

#include "app/command_line.h"

namespace kivo::app {

// Starts the program proper (after the command line was handled) and returns its exit code.
int run(int argc, char** argv, const CommandLine& command_line);

}  // namespace kivo::app

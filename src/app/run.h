#pragma once

namespace kivo::app {

// Starts the program proper (after the command line was handled) and returns its exit code.
int run(int argc, char** argv);

}  // namespace kivo::app

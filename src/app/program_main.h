// The entry of every edition's program: `main` of kivo, kivo-claude, ... calls this with its edition.
#pragma once

#include "editions/edition.h"

namespace kivo::app {

int program_main(const editions::Edition& edition, int argc, char** argv);

}  // namespace kivo::app

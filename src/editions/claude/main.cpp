// kivo-claude: KIVO for Claude.
#include "app/program_main.h"

int main(int argc, char** argv) {
  return kivo::app::program_main(kivo::editions::claude(), argc, argv);
}

// kivo-gemini: KIVO for Gemini.
#include "app/program_main.h"

int main(int argc, char** argv) {
  return kivo::app::program_main(kivo::editions::gemini(), argc, argv);
}

// kivo: KIVO for ChatGPT.
#include "app/program_main.h"

int main(int argc, char** argv) {
  return kivo::app::program_main(kivo::editions::chatgpt(), argc, argv);
}

// Appends batches to one journal for ever: batch b holds b+1 messages whose contents are
// "b<b>-i<i>" (long enough to take a while to write). Prints the journal path first.
#include <cstdio>
#include <string>

#include "journal/buffer_manager.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  kivo::journal::BufferManager manager("chatgpt", argv[1], true);
  auto handle = manager.open("crashtest", "Crash test", "https://chatgpt.com/c/crashtest");
  if (!handle) return 1;
  std::printf("%s\n", handle->path.c_str());
  std::fflush(stdout);
  const std::string filler(2000, 'x');
  for (long long b = 0;; ++b) {
    const std::string batch = "poll" + std::to_string(b);
    for (long long i = 0; i <= b; ++i) {
      manager.write_message(handle.get(), "m" + std::to_string(i), "user",
                            "b" + std::to_string(b) + "-i" + std::to_string(i) + " " + filler, kivo::Json::array(),
                            kivo::Json::array(), batch, i, b + 1);
    }
  }
}

// Appends batches to one journal for ever: batch b holds b+1 messages whose contents are
// "b<b>-i<i>" (long enough to take a while to write). Prints the journal path first.
#include <cstdio>
#include <string>
#include <vector>

#include "journal/buffer_manager.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool whole_batches = argc > 2 && std::string(argv[2]) == "batch";
  kivo::journal::BufferManager manager("chatgpt", argv[1], true);
  auto handle = manager.open("crashtest", "Crash test", "https://chatgpt.com/c/crashtest");
  if (!handle) return 1;
  std::printf("%s\n", handle->path.c_str());
  std::fflush(stdout);
  const std::string filler(2000, 'x');
  for (long long b = 0;; ++b) {
    const std::string batch = "poll" + std::to_string(b);
    std::vector<kivo::ChatMessage> messages;
    for (long long i = 0; i <= b; ++i) {
      kivo::ChatMessage m;
      m.msg_id = "m" + std::to_string(i);
      m.role = "user";
      m.text = "b" + std::to_string(b) + "-i" + std::to_string(i) + " " + filler;
      messages.push_back(m);
    }
    if (whole_batches) {
      manager.write_batch(handle.get(), messages, batch);
    } else {
      for (long long i = 0; i <= b; ++i)
        manager.write_chat_message(handle.get(), messages[static_cast<std::size_t>(i)], batch, i, b + 1);
    }
  }
}

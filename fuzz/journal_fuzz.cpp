// A journal file as a crash may leave it (torn lines, damaged JSON, hostile records), restored
// the way the recovery at start restores it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "journal/buffer_manager.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path dir = fs::temp_directory_path() / ("kivo_fuzz_journal_" + std::to_string(::getpid()));
  static kivo::journal::BufferManager manager("chatgpt", dir, true, std::nullopt, [](const std::string&, const std::string&, const kivo::LogContext&) {});
  fs::create_directories(dir);
  const fs::path file = dir / "buffer_chatgpt_fuzz-1_2025-01-31T101500Z.jsonl";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)manager.scan_orphans();
  const auto records = manager.restore(file);
  (void)kivo::journal::restored_messages(records);
  return 0;
}

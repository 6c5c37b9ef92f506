// An archive as it arrives on the import page: opened with the ZIP limits, then read by each of
// the three services' readers (listing, loading every conversation, the asset index).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "importer/chatgpt_reader.h"
#include "importer/claude_reader.h"
#include "importer/export_zip.h"
#include "importer/gemini_reader.h"

namespace fs = std::filesystem;
using namespace kivo::importer;

namespace {

const fs::path& scratch() {
  static const fs::path p = fs::temp_directory_path() / ("kivo_fuzz_zip_" + std::to_string(::getpid()) + ".zip");
  return p;
}

template <typename Fn>
void guarded(Fn&& fn) {
  try {
    fn();
  } catch (const ExportZipError&) {
  } catch (const std::runtime_error&) {
    // Refusals of damaged or oversized members are answers, not faults.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ZipLimits limits;
  limits.max_member_bytes = 8u << 20;  // enough for any input the fuzzer makes, and bounded
  std::optional<ExportZip> zip;
  guarded([&] { zip.emplace(scratch(), limits); });
  if (!zip) return 0;
  guarded([&] { (void)zip->kind(); });
  for (const auto& e : zip->entries()) guarded([&] { (void)zip->read_head(e, 64); });
  guarded([&] {
    for (const auto& c : chatgpt::list_conversations(*zip)) guarded([&] { (void)chatgpt::load_conversation(*zip, c.conv_id); });
  });
  guarded([&] { (void)chatgpt::build_asset_index(*zip); });
  guarded([&] {
    for (const auto& c : claude::list_conversations(*zip)) guarded([&] { (void)claude::load_conversation(*zip, c.conv_id); });
  });
  guarded([&] {
    for (const auto& c : gemini::list_conversations(*zip)) guarded([&] { (void)gemini::load_conversation(*zip, c.conv_id); });
  });
  guarded([&] { (void)gemini::build_asset_index(*zip); });
  return 0;
}

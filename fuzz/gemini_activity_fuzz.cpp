// A Takeout "Gemini Apps" activity file as the reader meets it inside an archive: read both as
// MyActivity.json and as an activity page, its records grouped into conversations, each
// conversation titled and its answers searched for archive images, and every line tried as a
// page's time line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "importer/gemini_reader.h"

using namespace kivo::importer;

namespace {

void read_groups(std::vector<gemini::Record> records) {
  for (const auto& [id, group] : gemini::group_records(std::move(records))) {
    (void)gemini::title_from(group);
    (void)gemini::has_service_address(id);
    for (const auto& r : group) {
      (void)gemini::is_activity_note(r);
      (void)gemini::archive_image_sources(r.html);
      (void)gemini::epoch(r.ts);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto records = gemini::json_records(text)) read_groups(std::move(*records));
  read_groups(gemini::iter_records(text));
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start < 200) (void)gemini::page_time_epoch(text.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}

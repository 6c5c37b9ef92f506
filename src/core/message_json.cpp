/*
 * Converts an artifact's names on a code entry, and a message's attached files, between the
 * message record and JSON. The writers emit only the fields that are set. The readers accept only
 * string members, so a wrong type or a missing key counts as empty, and one_line flattens names.
 * attached_files_from_json drops entries that carry nothing, and byte_count accepts a size given
 * as an unsigned, signed or floating JSON number.
 */
#include "core/message_json.h"

#include <cmath>

#include "core/text_util.h"

namespace kivo {

namespace {

std::string string_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  // A member that is missing or is not a string, such as a number 5, gives an empty string rather
  // than throwing.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A name shown on one line: a line break in a title would end a Markdown line or a PDF row.
std::string one_line(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes 0x00-0x1F and 0x7F become spaces, while bytes of 0x80 and above are left alone, so
    // multi-byte UTF-8 characters pass through whole.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return trim(out);
}

std::optional<std::uint64_t> byte_count(const Json& object) {
  const auto it = object.find("size");
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    // A negative count such as -1 is treated as unknown rather than wrapped to a huge unsigned
    // value.
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::nullopt;
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // Whole numbers only, and below 2^53 where a double still counts every byte.
    if (std::isfinite(v) && v >= 0 && v < 9007199254740992.0 && std::floor(v) == v)
      return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace

void add_code_block_names(Json& entry, const CodeBlock& block) {
  if (!block.title.empty()) entry["title"] = block.title;
  if (!block.file_name.empty()) entry["file_name"] = block.file_name;
}

void read_code_block_names(const Json& entry, CodeBlock& block) {
  if (!entry.is_object()) return;
  block.title = one_line(string_member(entry, "title"));
  block.file_name = trim(string_member(entry, "file_name"));
}

Json attached_files_to_json(const std::vector<AttachedFile>& files) {
  Json out = Json::array();
  for (const AttachedFile& f : files) {
    Json item{{"name", f.name}, {"text", f.text}, {"mime", f.mime}};
    if (f.size) item["size"] = *f.size;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<AttachedFile> attached_files_from_json(const Json& items) {
  std::vector<AttachedFile> out;
  if (!items.is_array()) return out;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    AttachedFile f;
    f.name = one_line(string_member(item, "name"));
    f.text = string_member(item, "text");
    // The text is trimmed only for this test and is stored with its whitespace; an entry with no
    // name and a text of only spaces is dropped.
    if (f.name.empty() && trim(f.text).empty()) continue;
    f.mime = trim(string_member(item, "mime"));
    f.size = byte_count(item);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace kivo

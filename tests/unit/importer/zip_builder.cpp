/*
 * Builds small ZIP archives for tests with libzip, then edits the written bytes directly where
 * libzip gives no control. central_records parses the end-of-central-directory record and walks
 * the central directory, yielding each record's offset, its local header offset, its name and its
 * flags. write_zip, patch_declared_size and central_flags all work from that list. write_zip must
 * close the archive before its byte edits, because they read the finished file back from disk.
 */
#include "zip_builder.h"

#include <zip.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kivo::test {

namespace {

// Little-endian reads in the byte order ZIP uses: bytes 0x34 0x12 at `at` give 0x1234. u32 joins
// two such halves, low half first.
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | (std::uint32_t{u16(b, at + 2)} << 16); }
// Writes v little-endian over four bytes that already exist, so the string must already be long
// enough.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Offsets of the central directory records: (record offset, local header offset, name).
struct CentralRecord {
  std::size_t at;
  std::uint32_t local;
  std::string name;
  // General-purpose flags from offset 8 of the central record, where bit 0x800 marks a UTF-8 name.
  std::uint16_t flags;
};

// Uses the last end-of-central-directory signature in the file. It reads the total entry count at
// +10 and the directory start at +16, then steps through records of 46 fixed bytes plus the name,
// extra and comment lengths. A record without the central signature throws.
std::vector<CentralRecord> central_records(const std::string& b) {
  const std::size_t eocd = b.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) throw std::runtime_error("no end of central directory");
  const std::uint16_t count = u16(b, eocd + 10);
  std::size_t at = u32(b, eocd + 16);
  std::vector<CentralRecord> out;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (u32(b, at) != 0x02014b50) throw std::runtime_error("bad central record");
    const std::uint16_t name_len = u16(b, at + 28), extra_len = u16(b, at + 30), comment_len = u16(b, at + 32);
    out.push_back({at, u32(b, at + 42), b.substr(at + 46, name_len), u16(b, at + 8)});
    at += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

}  // namespace

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_bytes(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members) {
  std::error_code ec;
  // The error is ignored so that a missing file is not a failure; ZIP_TRUNCATE starts the archive
  // empty either way.
  std::filesystem::remove(path, ec);
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const auto& m : members) {
    const zip_flags_t enc = m.name_storage == ZipMember::Name::utf8_flag ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW;
    zip_int64_t idx;
    if (m.directory) {
      idx = zip_dir_add(za, m.raw_name.c_str(), enc);
    } else {
      // With freep 0, libzip does not own the buffer. It stays valid because members outlives
      // zip_close, which is when libzip reads it.
      zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
      if (!src) throw std::runtime_error("zip_source_buffer failed");
      idx = zip_file_add(za, m.raw_name.c_str(), src, enc | ZIP_FL_OVERWRITE);
      // libzip takes ownership of the source only when the add succeeds, so it is freed here on
      // failure.
      if (idx < 0) {
        zip_source_free(src);
      } else {
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), m.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
      }
    }
    if (idx < 0) throw std::runtime_error(std::string("cannot add member: ") + zip_strerror(za));
    zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), 1700000000, 0);  // deterministic bytes
  }
  // The message is copied before zip_discard, which releases the handle that holds it.
  if (zip_close(za) != 0) {
    const std::string why = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip_close failed: " + why);
  }
  if (members.empty()) {
    // libzip writes no file for an empty archive; an end record alone is a valid empty ZIP.
    write_bytes(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    return;
  }
  // libzip flags every valid UTF-8 name; clear the flag where the test wants bare bytes.
  std::string b = read_bytes(path);
  bool changed = false;
  for (const auto& rec : central_records(b)) {
    for (const auto& m : members) {
      // A member matches a record by its stored bytes. Only no_flag members whose record carries
      // the flag are edited, and a duplicated name edits every matching record.
      if (m.raw_name != rec.name || m.name_storage != ZipMember::Name::no_flag || !(rec.flags & 0x800)) continue;
      // The flag word is little-endian, so bit 0x800 is 0x08 in its high byte. That byte is at
      // offset 9 in the central record and at offset 7 in the local header, whose flags start at
      // 6. Both headers are cleared so they agree.
      b[rec.at + 9] = static_cast<char>(b[rec.at + 9] & ~0x08);
      b[rec.local + 7] = static_cast<char>(b[rec.local + 7] & ~0x08);
      changed = true;
    }
  }
  if (changed) write_bytes(path, b);
}

std::vector<ZipMember> members_of(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<ZipMember> out;
  for (const auto& [name, data] : files) out.push_back({name, data});
  return out;
}

// Rewrites the uncompressed-size field of the first member with that name: offset 24 in its
// central record and 22 in its local header. Its data and CRC stay as they were.
void patch_declared_size(const std::filesystem::path& path, const std::string& raw_name, std::uint32_t size) {
  std::string b = read_bytes(path);
  for (const auto& rec : central_records(b)) {
    if (rec.name != raw_name) continue;
    put32(b, rec.at + 24, size);
    put32(b, rec.local + 22, size);
    write_bytes(path, b);
    return;
  }
  throw std::runtime_error("member not found: " + raw_name);
}

std::vector<std::uint16_t> central_flags(const std::filesystem::path& path) {
  std::vector<std::uint16_t> out;
  for (const auto& rec : central_records(read_bytes(path))) out.push_back(rec.flags);
  return out;
}

}  // namespace kivo::test

// Writes small archives for the importer tests, with control over how member names are stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kivo::test {

struct ZipMember {
  enum class Name { utf8_flag, no_flag };
  std::string raw_name;  // bytes as they should be stored
  std::string data;
  Name name_storage = Name::utf8_flag;
  bool store = false;  // stored instead of deflated
  bool directory = false;
};

// Creates (replacing) an archive holding the members in order. Throws on failure.
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members);

// A member list from (name, data) pairs, names stored with the UTF-8 flag.
std::vector<ZipMember> members_of(const std::vector<std::pair<std::string, std::string>>& files);

// Overwrites the declared uncompressed size of the member called `raw_name` in both its local
// and its central header, so the archive lies about it.
void patch_declared_size(const std::filesystem::path& path, const std::string& raw_name, std::uint32_t size);

// Reads the general-purpose flags of every central directory record, in order.
std::vector<std::uint16_t> central_flags(const std::filesystem::path& path);

std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::string& data);

}  // namespace kivo::test

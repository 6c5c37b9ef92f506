// The browser's native-messaging framing: each message is a 4-byte length in native byte order
// followed by that many bytes of UTF-8 JSON. Nothing else may ever reach standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace kivo::nmh {

// Requests are a few dozen bytes; anything this large is not from our extension.
inline constexpr std::uint32_t kMaxRequestBytes = 64 * 1024;

enum class ReadStatus { Ok, EndOfInput, Truncated, TooLarge };

struct Frame {
  ReadStatus status = ReadStatus::EndOfInput;
  std::string body;
  std::uint32_t declared_length = 0;
};

Frame read_frame(std::FILE* in, std::uint32_t max_bytes = kMaxRequestBytes);
bool write_frame(std::FILE* out, const std::string& body);

}  // namespace kivo::nmh

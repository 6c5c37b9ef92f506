/*
 * Reads and writes length-prefixed frames on stdio streams. Each read reports why it stopped, so
 * the caller can tell a clean end from a broken or oversized message.
 */
#include "nmh/native_messaging.h"

#include <cstring>

namespace kivo::nmh {

Frame read_frame(std::FILE* in, std::uint32_t max_bytes) {
  Frame f;
  unsigned char len_bytes[4];
  const std::size_t got = std::fread(len_bytes, 1, 4, in);
  // No bytes at a frame boundary is a normal close, and the default status already says
  // EndOfInput.
  if (got == 0) return f;
  if (got < 4) {
    f.status = ReadStatus::Truncated;
    return f;
  }
  std::uint32_t len = 0;
  std::memcpy(&len, len_bytes, 4);  // the browser writes native byte order
  f.declared_length = len;
  // The limit is checked before the body is allocated, so a declared length near 4 GiB allocates
  // nothing.
  if (len > max_bytes) {
    f.status = ReadStatus::TooLarge;
    return f;
  }
  f.body.resize(len);
  if (len > 0 && std::fread(f.body.data(), 1, len, in) != len) {
    f.status = ReadStatus::Truncated;
    f.body.clear();
    return f;
  }
  f.status = ReadStatus::Ok;
  return f;
}

bool write_frame(std::FILE* out, const std::string& body) {
  const auto len = static_cast<std::uint32_t>(body.size());
  unsigned char len_bytes[4];
  std::memcpy(len_bytes, &len, 4);
  if (std::fwrite(len_bytes, 1, 4, out) != 4) return false;
  if (!body.empty() && std::fwrite(body.data(), 1, body.size(), out) != body.size()) return false;
  // Flushing sends each answer to the browser immediately instead of leaving it in the stdio
  // buffer.
  return std::fflush(out) == 0;
}

}  // namespace kivo::nmh

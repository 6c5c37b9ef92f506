/*
 * Turns bytes into Base64 text and back, hashes bytes to lower-case hex SHA-256, and draws random
 * bytes and version-4 UUIDs from the kernel. Both encoders share one routine that differs only in
 * alphabet and padding. The single decoder accepts either alphabet because its character map sends
 * '+' and '-' to 62 and '/' and '_' to 63. random_uuid_hex builds on secure_random_bytes, and
 * sha256_hex uses OpenSSL's one-shot digest.
 */
#include "core/encoding.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace kivo {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs each three input bytes into a 24-bit value and emits four 6-bit indices; e.g. "Man" (0x4D,
// 0x61, 0x6E) gives 0x4D616E, indices 19, 22, 5, 46, which is "TWFu".
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Room for four characters per started group of three bytes, which is the padded length;
  // unpadded output is never longer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two trailing bytes become two or three characters: 8 bits need two 6-bit digits and 16
  // bits need three; padding then fills the group to four.
  const std::size_t rest = bytes.size() - i;
  if (rest) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

// Accumulates 6 bits per digit and emits a byte whenever 8 or more are pending, so "TWFu" yields 3
// bytes from 24 bits. '=' only sets a flag, so the amount of padding is not counted, and leftover
// bits under 8 are dropped.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  unsigned acc = 0;
  int bits = 0;
  std::size_t digits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    if (padding) return std::nullopt;  // data after padding
    const int v = decode_char(c);
    if (v < 0) return std::nullopt;
    ++digits;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A final group holding a single digit carries only 6 bits, too few for a byte; 2 or 3 leftover
  // digits give 1 or 2 bytes.
  if (digits % 4 == 1) return std::nullopt;  // no whole byte can end there
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest writes 32 bytes for SHA-256 and sets len; each byte then becomes two hex digits,
  // high nibble first.
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string secure_random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // retries on EINTR and continues after the bytes already filled.
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no secure random source");
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string random_uuid_hex() {
  std::string b = secure_random_bytes(16);
  // Forces the version nibble to 4 and the top two variant bits to 10, as the UUID layout for
  // random identifiers requires; the remaining 122 bits stay random.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace kivo

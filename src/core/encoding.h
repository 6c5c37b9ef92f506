// Base64 (standard and URL-safe), SHA-256 and random identifiers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo {

std::string base64_encode(std::string_view bytes);
// Unpadded URL-safe Base64 ("-" and "_").
std::string base64url_encode(std::string_view bytes);
// Decodes standard or URL-safe Base64, skipping white space and tolerating missing padding;
// nullopt for a character outside the alphabet, data after padding or an impossible length.
std::optional<std::string> base64_decode(std::string_view text);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// `n` bytes from the system's cryptographically secure source. Throws when it fails.
std::string secure_random_bytes(std::size_t n);
// 32 lower-case hexadecimal digits of a random (version 4) UUID.
std::string random_uuid_hex();

}  // namespace kivo

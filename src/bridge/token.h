// The receiver's access token: drawing a new one and comparing without leaking timing.
#pragma once

#include <string>
#include <string_view>

namespace kivo::bridge {

// 24 bytes from the kernel's secure random source, Base64url-encoded without padding
// (32 characters). Throws when the source cannot be read.
std::string generate_token();

// True only for identical non-empty strings. The time taken depends on the length of `expected`
// alone, not on where `given` first differs.
bool token_equals(std::string_view given, std::string_view expected);

}  // namespace kivo::bridge

// Access-token generation and comparison.
#include "bridge/token.h"

#include "core/encoding.h"

namespace kivo::bridge {

std::string generate_token() { return base64url_encode(secure_random_bytes(24)); }

bool token_equals(std::string_view given, std::string_view expected) {
  // Every byte of `expected` is visited whatever `given` holds; volatile keeps the compiler from
  // turning the loop into an early-exit comparison.
  volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | (g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0 && !expected.empty();
}

}  // namespace kivo::bridge

// The JSON type used across the program. Ordered, so files keep their key order when rewritten.
#pragma once

#include <nlohmann/json.hpp>

namespace kivo {
using Json = nlohmann::ordered_json;
}  // namespace kivo

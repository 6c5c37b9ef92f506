// Decoding of request bodies into JSON: strict UTF-8, a nesting limit and linear time on any
// input, so a hostile body cannot exhaust the stack or keep a request thread busy for long.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/json.h"

namespace kivo::bridge {

// Spare bytes after a body that let the parser work on it in place (see parse_json_body).
inline constexpr std::size_t kJsonPadding = 64;

// Deeper documents are refused; the extension's envelopes nest about six levels.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Replaces each \uXXXX escape of an unpaired UTF-16 surrogate inside a JSON string by \uFFFD
// (same length); true when something changed.
bool repair_lone_surrogates(std::string& text);

// The decoded value, or nullopt when `text` is not one valid JSON text in UTF-8 (an empty text, a
// byte-order mark, trailing garbage and nesting deeper than `max_depth` included). An escaped
// lone surrogate becomes U+FFFD rather than refusing the body. Duplicate
// object keys keep their first position and their last value. A `text` with kJsonPadding bytes of
// spare capacity is parsed without being copied.
std::optional<Json> parse_json_body(const std::string& text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace kivo::bridge

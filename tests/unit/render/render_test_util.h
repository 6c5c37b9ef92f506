// Helpers for the renderer tests: conversations from snapshot fixtures and message builders.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/message.h"
#include "sample_conversation.h"

namespace kivo::test {

// The messages of a snapshot fixture ({"payload": {"messages": [...]}}), read leniently: entries
// that are not objects or have no role are skipped, roles are trimmed and lower-cased.
std::vector<ChatMessage> load_snapshot_messages(const std::filesystem::path& path);

// Standard Base64 of the text (for product and chart marker payloads).
std::string b64(const std::string& text);

// Number of non-overlapping occurrences.
std::size_t count_of(const std::string& haystack, const std::string& needle);

}  // namespace kivo::test

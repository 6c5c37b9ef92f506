// The built-in translation tables: one row per text key, Japanese and English side by side.
#pragma once

#include <span>
#include <string_view>

namespace kivo {

struct TranslationEntry {
  std::string_view key;
  std::string_view ja;
  std::string_view en;
};

// The shared core's table (every key the core looks up), in both languages.
std::span<const TranslationEntry> shared_translation_entries();

}  // namespace kivo

// What every document format shares: setting lookups, the header lines under the title and the
// speaker labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/message.h"
#include "render/renderers.h"

namespace kivo::render {

// Reads renderer settings: the process environment first, then the settings file (read once per
// lookup object, on first need), then the fallback.
class SettingsLookup {
 public:
  bool flag(const std::string& key, bool fallback);
  std::string text(const std::string& key, const std::string& fallback);

 private:
  const Json& stored();
  std::optional<Json> stored_;
};

struct HeaderLine {
  std::string label;
  std::string value;
  bool is_link = false;  // the URL line with an address to open
};

// The enabled header lines in order: saved-at, URL, tags.
std::vector<HeaderLine> header_lines(const DocumentInput& in, SettingsLookup& settings,
                                     const std::string& lang);

enum class LabelStyle { Text, Html };

// The speaker label of a message; a non-blank display_role wins.
std::string role_label(const ChatMessage& m, const std::string& assistant_label,
                       const std::string& lang, LabelStyle style);

// "user", "assistant", "system", "tool", "participant", or "message" for any other role.
std::string role_class(const std::string& role);

// A size for people: "512 B", "1.2 KB", "34.5 MB", "120 MB" (units of 1024).
std::string byte_size_text(std::uint64_t bytes);

// "Attached file: <name>", or the translated "Attached file" alone for a file without a name.
std::string attached_file_label(const AttachedFile& file, const std::string& lang);
// Its size as byte_size_text gives it, "" when unknown.
std::string attached_file_size(const AttachedFile& file);

}  // namespace kivo::render

// What every document format shares: setting lookups, the header lines under the title and the
// speaker labels.
#pragma once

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

}  // namespace kivo::render

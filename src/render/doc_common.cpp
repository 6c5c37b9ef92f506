/*
 * Resolves renderer settings and builds the pieces every document format shares: header lines,
 * speaker labels, CSS class names for roles and byte sizes people can read. A SettingsLookup
 * checks the process environment before the stored settings. It loads the settings file at most
 * once. When reading fails or the file holds something other than an object, it keeps an empty
 * object, so later lookups fall back instead of retrying.
 */
#include "render/doc_common.h"

#include <cstdio>
#include <iterator>

#include "core/localization.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/text_util.h"

namespace kivo::render {

const Json& SettingsLookup::stored() {
  if (!stored_) {
    try {
      stored_ = load_settings();
    } catch (...) {
      log_swallowed_exception_once("render.load_settings",
                                   "Settings could not be read for rendering");
      stored_ = Json::object();
    }
    // Anything but a JSON object is replaced by an empty one, so the lookups below only ever
    // search an object.
    if (!stored_->is_object()) stored_ = Json::object();
  }
  return *stored_;
}

bool SettingsLookup::flag(const std::string& key, bool fallback) {
  // A variable of the same name in the environment decides the result through is_truthy_text
  // whatever it holds, so the stored setting is not consulted.
  if (auto env = env_get(key)) return is_truthy_text(*env);
  const Json& s = stored();
  const auto it = s.find(key);
  if (it == s.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return is_truthy_text(it->get<std::string>());
  return fallback;
}

std::string SettingsLookup::text(const std::string& key, const std::string& fallback) {
  // A blank or whitespace-only environment value does not win; the lookup goes on to the settings
  // file.
  if (auto env = env_get(key)) {
    std::string v = trim(*env);
    if (!v.empty()) return v;
  }
  const Json& s = stored();
  const auto it = s.find(key);
  if (it == s.end() || it->is_null()) return fallback;
  if (it->is_string()) return trim(it->get<std::string>());
  // Numbers, booleans and other non-string values are turned into text by setting_value_text, then
  // trimmed.
  return trim(setting_value_text(*it));
}

std::vector<HeaderLine> header_lines(const DocumentInput& in, SettingsLookup& settings,
                                     const std::string& lang) {
  std::vector<HeaderLine> lines;
  if (settings.flag("BODY_INCLUDE_TIMESTAMP", true)) {
    lines.push_back({t("meta.saved_at", "Saved at:", lang), in.ts, false});
  }
  if (settings.flag("BODY_INCLUDE_URL", true)) {
    const std::string url = trim(in.url);
    // The address of a temporary chat cannot be reopened, so the line shows a translated notice
    // and is not a link. An empty URL still gets a URL line, with an empty value and is_link
    // false.
    if (in.is_temporary_chat && !url.empty()) {
      lines.push_back({t("meta.url", "URL:", lang),
                       t("meta.url.temporary_chat", "Secret Mode: cannot reopen", lang), false});
    } else {
      lines.push_back({t("meta.url", "URL:", lang), url, !url.empty()});
    }
  }
  // Tags are off unless enabled, and missing or blank tags produce no line.
  if (settings.flag("BODY_INCLUDE_TAGS", false) && in.tags && !trim(*in.tags).empty()) {
    lines.push_back({t("meta.tags", "Tags:", lang), *in.tags, false});
  }
  return lines;
}

std::string role_label(const ChatMessage& m, const std::string& assistant_label,
                       const std::string& lang, LabelStyle style) {
  if (m.display_role) {
    std::string shown = trim(*m.display_role);
    if (!shown.empty()) return shown;
  }
  const std::string& role = m.role;
  // In the HTML style the user label stays the literal "User"; only the text style translates it.
  if (role == "user") return style == LabelStyle::Html ? "User" : t("role.user", "User", lang);
  if (role == "assistant") {
    return assistant_label.empty() ? t("role.assistant", "Assistant", lang) : assistant_label;
  }
  if (role == "system") return t("role.system", "System", lang);
  if (role == "tool") return t("role.tool", "Tool", lang);
  if (role == "participant") return t("role.participant", "Other User", lang);
  // Any role outside the five known ones gets the untranslated "Message".
  return "Message";
}

std::string role_class(const std::string& role) {
  if (role == "user" || role == "assistant" || role == "system" || role == "tool" ||
      role == "participant") {
    return role;
  }
  return "message";
}

std::string byte_size_text(std::uint64_t bytes) {
  // Example: 1536 bytes gives v = 1.5 and "1.5 KB". 1048575 bytes gives v ≈ 1023.999, which passes
  // 1023.95, becomes ≈ 0.99999 MB and prints "1.0 MB".
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // 1023.96 KB would print as "1024.0 KB": past that point the next unit reads better.
  while (v >= 1023.95 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  char buf[32];
  // Values of 99.95 and above print without a decimal, as in "120 MB". The loop stops at TB, so
  // larger sizes show as many TB.
  std::snprintf(buf, sizeof buf, v < 99.95 ? "%.1f %s" : "%.0f %s", v, kUnits[unit]);
  return buf;
}

std::string attached_file_label(const AttachedFile& file, const std::string& lang) {
  std::string label = t("doc.attached_file", "Attached file", lang);
  if (!file.name.empty()) label += ": " + file.name;
  return label;
}

std::string attached_file_size(const AttachedFile& file) {
  return file.size ? byte_size_text(*file.size) : std::string();
}

}  // namespace kivo::render

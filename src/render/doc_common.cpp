#include "render/doc_common.h"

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
    if (!stored_->is_object()) stored_ = Json::object();
  }
  return *stored_;
}

bool SettingsLookup::flag(const std::string& key, bool fallback) {
  if (auto env = env_get(key)) return is_truthy_text(*env);
  const Json& s = stored();
  const auto it = s.find(key);
  if (it == s.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return is_truthy_text(it->get<std::string>());
  return fallback;
}

std::string SettingsLookup::text(const std::string& key, const std::string& fallback) {
  if (auto env = env_get(key)) {
    std::string v = trim(*env);
    if (!v.empty()) return v;
  }
  const Json& s = stored();
  const auto it = s.find(key);
  if (it == s.end() || it->is_null()) return fallback;
  if (it->is_string()) return trim(it->get<std::string>());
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
    if (in.is_temporary_chat && !url.empty()) {
      lines.push_back({t("meta.url", "URL:", lang),
                       t("meta.url.temporary_chat", "Secret Mode: cannot reopen", lang), false});
    } else {
      lines.push_back({t("meta.url", "URL:", lang), url, !url.empty()});
    }
  }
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
  if (role == "user") return style == LabelStyle::Html ? "User" : t("role.user", "User", lang);
  if (role == "assistant") {
    return assistant_label.empty() ? t("role.assistant", "Assistant", lang) : assistant_label;
  }
  if (role == "system") return t("role.system", "System", lang);
  if (role == "tool") return t("role.tool", "Tool", lang);
  if (role == "participant") return t("role.participant", "Other User", lang);
  return "Message";
}

std::string role_class(const std::string& role) {
  if (role == "user" || role == "assistant" || role == "system" || role == "tool" ||
      role == "participant") {
    return role;
  }
  return "message";
}

}  // namespace kivo::render

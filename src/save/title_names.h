// From page titles to file base names: sanitising, project detection, the title template, and
// the subfolders for temporary, group and code chats.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace kivo::save {

// Removes leading and trailing ".", "_" and spaces.
std::string edge_trim(std::string_view s);

// Double, full-width, dashed, centre-line and wavy low lines become "_"; combining low lines go.
std::string normalize_low_lines(std::string_view s);

// A title safe for a file name: trimmed, invalid characters replaced, edge-trimmed, at most 120
// characters; `fallback` when nothing is left.
std::string sanitize_title(std::string_view title, const std::string& fallback);

// A project name safe for a folder name (at most 120 characters).
std::string folder_safe_name(std::string_view name);

// "Project - rest", "[Project] rest", or a name an earlier save produced; nullopt when none.
std::optional<std::string> detect_project_from_title(std::string_view title);

// The separator between template parts, from TITLE_SEPARATOR (settings, then environment).
std::string resolve_title_separator(const Json& settings);

// strftime with a user's format; nullopt when the format has a directive we cannot vouch for.
std::optional<std::string> format_time_checked(const std::string& format, const std::tm& when);

// The base name from the title template (at most 240 characters). `now` defaults to the local
// time of the call.
std::string build_basename(std::string_view title, const std::optional<std::string>& project = std::nullopt);
std::string build_basename(std::string_view title, const std::optional<std::string>& project,
                           const std::tm& now, const Json& settings);

// The base name for a title the user typed in full in the confirmation dialog.
std::string basename_from_confirmed_title(std::string_view title);

enum class ChatKind { Temporary, Group, Code };
bool use_chat_subfolder(ChatKind kind, const Json& settings);
// The kind's label in the current language, safe as a folder name.
std::string chat_subfolder_name(ChatKind kind);

}  // namespace kivo::save

// From page titles to file base names: sanitising, project detection, the title template, and
// the subfolders for temporary, group and code chats.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace kivo::save {

// The longest prefix of `s` of at most `max_bytes` bytes that ends at a character boundary.
std::string utf8_cut_bytes(std::string_view s, std::size_t max_bytes);

// Removes the bidirectional embedding, override and isolate controls (U+202A-202E,
// U+2066-2069), which could make a file name display as something it is not.
std::string strip_bidi_controls(std::string_view s);

// The most bytes a file or folder name may have on the file systems we write to.
inline constexpr std::size_t kNameMaxBytes = 255;

// Removes leading and trailing ".", "_" and spaces.
std::string edge_trim(std::string_view s);

// Double, full-width, dashed, centre-line and wavy low lines become "_"; combining low lines go.
std::string normalize_low_lines(std::string_view s);

// A title safe for a file name: trimmed, invalid characters replaced, edge-trimmed, at most 120
// characters; `fallback` when nothing is left.
std::string sanitize_title(std::string_view title, const std::string& fallback);

// A project name safe for a folder name (at most 120 characters and 255 bytes, no "/", no
// bidirectional controls, never "." or "..").
std::string folder_safe_name(std::string_view name);

// "Project - rest", "[Project] rest", or a name an earlier save produced; nullopt when none.
std::optional<std::string> detect_project_from_title(std::string_view title);

// The separator between template parts, from TITLE_SEPARATOR (settings, then environment).
std::string resolve_title_separator(const Json& settings);

// strftime with a user's format; nullopt when the format has a directive we cannot vouch for.
std::optional<std::string> format_time_checked(const std::string& format, const std::tm& when);

// The base name from the title template (at most 240 characters and kBaseMaxBytes bytes; a long
// title or project is shortened first, so the date and time stay). `now` defaults to the local
// time of the call.
std::string build_basename(std::string_view title, const std::optional<std::string>& project = std::nullopt);
std::string build_basename(std::string_view title, const std::optional<std::string>& project,
                           const std::tm& now, const Json& settings);

// The base name for a title the user typed in full in the confirmation dialog.
std::string basename_from_confirmed_title(std::string_view title);

// Bytes a base name may take so that " (n)", a time suffix and the extension still fit.
inline constexpr std::size_t kBaseMaxBytes = 200;

enum class ChatKind { Temporary, Group, Code };
bool use_chat_subfolder(ChatKind kind, const Json& settings);
// The kind's label in the current language, safe as a folder name.
std::string chat_subfolder_name(ChatKind kind);

}  // namespace kivo::save

// The title confirmation dialog: shows the file base name a save is about to use, the captured
// counts and the user's tags, and lets the user edit the name and choose tags before anything is
// written. Shown only when TITLE_CONFIRM is on.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "ui/dialog_foundation.h"

namespace kivo::ui {

// (true, title) to save, (false, nullopt) when the user cancelled, closed the window or the
// browser went away. With TITLE_CONFIRM off, or when the dialog itself fails, (true,
// preview_full_title) without showing anything, so a broken dialog never blocks saving.
// `message_count` unknown: no count line; `image_total` positive: the image count follows it.
std::pair<bool, std::optional<std::string>> confirm_title_prompt(
    const std::string& preview_full_title, const BrowserProbe& browser = {},
    std::optional<long long> message_count = std::nullopt, std::optional<long long> image_captured = std::nullopt,
    std::optional<long long> image_total = std::nullopt);

// The tag string of the most recent title dialog of this run (TAG_PATTERN applied), or nullopt
// before the first one. Kept after the dialog closes, also after a cancel.
std::optional<std::string> get_last_selected_tags_formatted();
// A copy of the most recent tag selection; nullopt when there is none or it is empty.
std::optional<std::vector<std::string>> get_last_selected_tags_raw();
// Forgets both (tests).
void reset_last_selected_tags_for_tests();

// ---- The rules behind the dialog, usable on their own ----------------------------------------

struct TagSettings {
  std::vector<std::string> tags;            // TAG_LIST, in order
  std::vector<std::string> selected_order;  // enabled tags, SELECTION_ORDER first
  std::string pattern = "{tag}";            // TAG_PATTERN
  bool head = true;                         // TAG_POSITION "head"; anything else is "tail"
  bool show_in_title = true;                // TAG_APPLY_TO_FILENAME or TAG_APPLY_TO_BODY_TITLE
  std::string separator = "_";              // TITLE_SEPARATOR, for recognising applied tags
};
TagSettings read_tag_settings(const Json& settings);

// At most 14 characters shown; longer tags get their first 14 and "…".
std::string tag_display_label(const std::string& tag);
// TAG_PATTERN with "{tag}" replaced, per tag, concatenated; low lines folded.
std::string build_tag_string(const std::vector<std::string>& order, const std::string& pattern);
// The title without the tag string applied last time (`applied` preceded or followed by
// `separator`, or alone); nullopt when the text does not carry it.
std::optional<std::string> strip_applied_tags(const std::string& text, const std::string& applied,
                                              const std::string& separator, bool head);
// What the user confirmed, made safe for a file name: low lines folded, invalid characters
// replaced by their full-width forms, leading and trailing ".", "_" and spaces removed;
// `preview` when nothing is left.
std::string finalize_confirmed_title(const std::string& recorded, const std::string& preview);

}  // namespace kivo::ui

// Message boxes of the program: the themed box the save flow uses and the plain boxes of start-up
// and the maintenance commands. Without a display (the offscreen platform) the text goes to the
// console instead and the call returns at once, so a headless run never blocks on a box.
#pragma once

#include <optional>
#include <string>

namespace kivo::ui {

// "showinfo", "showwarning", "showerror", "askyesno", "askokcancel", "askquestion",
// "askretrycancel". Returns "ok", "yes", "no", "cancel" or "retry"; nullopt for an unknown kind or
// a failure.
std::optional<std::string> show_tk_messagebox(const std::string& kind, const std::string& title,
                                              const std::string& message);

enum class BoxIcon { Plain, Error, Warning, Information };
void show_native_message(const std::string& title, const std::string& message, BoxIcon icon);
bool confirm_yes_no(const std::string& title, const std::string& message);

// The file picker for an export archive: its path, or "" when cancelled. Throws (after logging)
// when no picker can be shown, e.g. without a display, so the caller can tell the user why.
std::string pick_export_zip();

// True when windows cannot be seen (no display, or the offscreen platform).
bool headless_display();

}  // namespace kivo::ui

// The recovery dialog: conversations whose live capture never ended in a save, each with a check
// box, saved, discarded or left for later.
#pragma once

#include "journal/recovery.h"

class QWidget;

namespace kivo::ui {

// Shows the rows and waits for the user's choice. With a parent the window is modal to it;
// without one it is a top-level dialog of its own. An empty list returns an empty decision.
journal::RecoveryDecision show_recovery_dialog(const std::vector<journal::RecoveryRow>& rows,
                                               QWidget* parent = nullptr);

// The "No unsaved logs were found." box and other plain notices, owned by `parent`.
void show_info_box(const std::string& title, const std::string& text, QWidget* parent = nullptr);

}  // namespace kivo::ui

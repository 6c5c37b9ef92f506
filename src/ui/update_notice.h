// The notice that a newer release is available, with its download links.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"

class QWidget;

namespace kivo::ui {

// Shows the notice and waits until it is closed; returns whether "don't notify me about this
// version again" was ticked, or nullopt when it could not be shown.
std::optional<bool> show_update_notice_dialog(const Json& info, const std::string& current_version,
                                              QWidget* parent = nullptr);

}  // namespace kivo::ui

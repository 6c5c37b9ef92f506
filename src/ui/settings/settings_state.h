// What the settings dialog's own files share: how loosely stored values read, the dialog's
// current values as one object, and putting back the live edits (environment, language).
#pragma once

#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "ui/settings/settings_dialog.h"

namespace kivo::ui::settings {

// Booleans as they are; texts by the truth rule; numbers non-zero.
bool loose_bool(const Json& v);
// The output formats named in `v`, lower-cased, in the order of OUTPUT_FORMAT_OPTIONS.
Json format_set(const Json& v);
// The formats whose check boxes are checked, in box order.
Json checked_formats(const SettingsContext& ctx);

// Sets an environment variable, or removes it for nullopt.
void put_env(const std::string& name, const std::optional<std::string>& value);
// Puts every variable the dialog touched back to its value at open.
void restore_environment(SettingsContext& ctx);
// Puts the display language back: the one stored before, or the desktop's when none was chosen.
void restore_language(SettingsContext& ctx);
// Tells the browser widget about a language change; failures are logged.
void push_widget_state(SettingsContext& ctx);
// The child windows of the dialog that are still open.
std::vector<QWidget*> open_children(SettingsContext& ctx);

}  // namespace kivo::ui::settings

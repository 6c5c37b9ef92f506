// What the output formats section and its Output Details window share: the section's state and
// how the output detail record reads stored values.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/json.h"
#include "ui/settings/settings_dialog.h"

namespace kivo::ui::settings {

inline constexpr const char* kOutputFormats[] = {"html", "txt", "md", "pdf"};

struct OutputState {
  bool as_list = false;
  std::function<bool()> install;
  std::function<bool()> has;
  std::map<std::string, QPointer<QCheckBox>> boxes;
  QPointer<QLabel> install_link;
  QPointer<DialogRoot> details;
  QPointer<DialogRoot> progress;
  bool installing = false;
};

// The section's state; null before the section is built.
std::shared_ptr<OutputState> output_state(SettingsContext& ctx);

std::string upper_ascii(const std::string& s);
// A stored value as the text the details window edits.
std::string value_text(const Json& v);
// A stored switch: booleans as they are, texts "1", "true", "yes" and "on" (any case) true.
bool truthy_switch(const Json& v);

}  // namespace kivo::ui::settings

/*
 * Small helpers shared by the dialogs: a GUI presence check, a styled button factory and the
 * yes/no texts.
 */
#include "ui/widgets.h"

#include <QApplication>

#include "core/localization.h"
#include "ui/dialog_foundation.h"
#include "ui/theme.h"

namespace kivo::ui {

// qobject_cast fails for a plain QCoreApplication or when no application exists, so console runs
// report no GUI.
bool have_gui() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

QPushButton* make_button(QWidget* parent, const char* object_name, const std::string& text,
                         const std::string& bootstyle) {
  auto* b = new QPushButton(qs(text), parent);
  b->setObjectName(object_name);
  // A focused button does not become the default button for Enter.
  b->setAutoDefault(false);
  b->setMinimumWidth(text_width_chars(b, 12));
  // Primary buttons keep the base look; every other role gets its style.
  if (bootstyle != "primary") set_button_style(b, bootstyle);
  return b;
}

// The second text is Japanese only when lang is exactly "ja".
std::string yes_text(const std::string& lang) { return t("common.yes", lang == "ja" ? "はい" : "Yes"); }
std::string no_text(const std::string& lang) { return t("common.no", lang == "ja" ? "いいえ" : "No"); }

}  // namespace kivo::ui

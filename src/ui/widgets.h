// Small widget helpers shared by the dialogs.
#pragma once

#include <QPushButton>
#include <QString>
#include <string>

namespace kivo::ui {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// True when a QApplication exists (windows can be shown).
bool have_gui();

// A button in the dialog style: "primary" (default) or another Bootstrap-style role
// ("secondary", ...), at least 12 characters wide.
QPushButton* make_button(QWidget* parent, const char* object_name, const std::string& text,
                         const std::string& bootstyle = "primary");

// The yes/no button texts of the interface language.
std::string yes_text(const std::string& lang);
std::string no_text(const std::string& lang);

}  // namespace kivo::ui

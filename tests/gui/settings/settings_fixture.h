// Shared by the settings dialog tests: this edition's configuration with fake pickers, fonts and
// PDF support, a way to act on the open dialog while show_settings_panel blocks, and the raw
// settings file.
#pragma once

#include <QAbstractButton>
#include <QLineEdit>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "gui/gui_test_support.h"
#include "ui/settings/settings_dialog.h"

namespace kivo::test {

// Clicks the button `name` inside `w`; fails the test when there is none.
void click(QWidget* w, const char* name);

class SettingsTest : public GuiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the dialog with `config` and runs `act` on it while show_settings_panel waits; returns
  // its result. Fails the test when the dialog never appeared or is still open afterwards.
  bool run_dialog(const std::function<void(QWidget*)>& act);

  // The settings file as written (no defaults filled in), without remembered window places.
  Json file() const;
  Json file_without_geometry() const;

  ui::settings::DialogConfig config;
  // What the fake pickers answer next (nullopt: cancelled) and what they were asked.
  std::optional<std::string> next_directory;
  std::optional<std::string> next_file;
  std::vector<std::string> picker_titles;
  bool pdf_present = true;
};

// The named child, failing the test when absent.
template <class T>
T* find(QWidget* w, const char* name) {
  return child<T>(w, name);
}

// Types into an entry as a user would (textEdited fires; the focus does not move).
void type_into(QLineEdit* entry, const QString& text);
// Replaces an entry's text by typing (select all, then type; an empty text deletes).
void retype(QLineEdit* entry, const QString& text);

// Answers the next message box named `box_name` by clicking its button `button_name`
// ("yes_button", "no_button", "ok_button", "cancel_button") and records its text.
class AnswerBox {
 public:
  AnswerBox(const QString& box_name, const char* button_name);
  bool fired() const { return on_->fired(); }
  const std::string& text() const { return *text_; }

 private:
  std::shared_ptr<std::string> text_;
  std::unique_ptr<OnWindow> on_;
};

// Environment variables the dialog may write; restored after each test.
const std::vector<std::string>& dialog_env_vars();

}  // namespace kivo::test

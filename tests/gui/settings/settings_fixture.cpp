/*
 * Builds the shared fixture for the settings-dialog tests. SetUp clears every variable the dialog
 * can write from the test profile's environment, pins the language to English, and fills `config`
 * with fakes whose answers come from the fixture's fields and whose picker titles are recorded.
 * `run_dialog` registers an `OnWindow` callback before calling `show_settings_panel`, which
 * blocks, so the test's actions run while the dialog is open. TearDown destroys any `DialogRoot` a
 * failed test left open. `AnswerBox` answers message boxes in the same way, keeping the box text
 * in a string that it shares with its callback.
 */
#include "settings_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>

#include "core/localization.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "ui/settings/settings_sections.h"

namespace kivo::test {

void click(QWidget* w, const char* name) {
  auto* b = find<QAbstractButton>(w, name);
  ASSERT_NE(b, nullptr);
  b->click();
}

const std::vector<std::string>& dialog_env_vars() {
  // Built once on first use: every schema key, then `OUTPUT_FORMATS`, which the format tests also
  // read from the environment.
  static const std::vector<std::string> vars = [] {
    std::vector<std::string> v;
    for (const auto& setting : SETTINGS_SCHEMA()) v.push_back(setting.key);
    v.push_back("OUTPUT_FORMATS");
    return v;
  }();
  return vars;
}

void SettingsTest::SetUp() {
  GuiTest::SetUp();
  // Every variable the dialog can touch comes back after the test; start from a clean slate.
  for (const auto& var : dialog_env_vars()) profile_->env().set(var, std::nullopt);
  // Both the stored setting and the override are set to en, so labels match the English strings
  // the tests compare against.
  set_settings({{"LANGUAGE", "en"}});
  set_lang_override("en");

  config = ui::settings::edition_dialog_config();
  // Points at a file under the profile that the fixture never creates.
  config.main_pid_file = profile_->root() / "no-such.pid";
  // Captures `this`, so a test that flips `pdf_present` midway changes what the dialog sees on its
  // next call.
  config.has_pdf_library_fn = [this] { return pdf_present; };
  config.install_pdf_library_fn = [] { return true; };
  config.installed_version_fn = [] { return std::string("1.2.3"); };
  // Each fake picker records the title it was asked with and returns the current `next_*` value;
  // nullopt acts as a cancelled picker.
  config.pick_directory = [this](QWidget*, const std::string& title, const std::string&) {
    picker_titles.push_back(title);
    return next_directory;
  };
  config.pick_file = [this](QWidget*, const std::string& title, const std::string&, const std::string&) {
    picker_titles.push_back(title);
    return next_file;
  };
  config.pdf_fonts_fn = [] {
    return std::vector<ui::settings::FontChoice>{{"Fake Gothic", "/fonts/FakeGothic.ttc"},
                                                 {"Fake Mincho", "/fonts/FakeMincho.ttf"}};
  };
}

void SettingsTest::TearDown() {
  // Closes dialogs an aborted test left open, skipping ones already destroyed so `destroy_window`
  // is not called twice.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<ui::DialogRoot*>(w); d && !d->is_destroyed()) d->destroy_window();
  GuiTest::TearDown();
}

bool SettingsTest::run_dialog(const std::function<void(QWidget*)>& act) {
  // Registered before the blocking call; `act` runs on the window named `settings_dialog` while
  // `show_settings_panel` waits.
  OnWindow on("settings_dialog", [&](QWidget* w) { act(w); });
  const bool saved = ui::settings::show_settings_panel(nullptr, &config);
  EXPECT_TRUE(on.fired()) << "the settings dialog never appeared";
  // Once the call returns, no settings window may still be registered as open.
  EXPECT_EQ(ui::settings::open_settings_window(), nullptr);
  return saved;
}

Json SettingsTest::file() const {
  try {
    // A missing or unparsable file yields an empty object instead of throwing.
    return Json::parse(read_text(profile_->settings_file()));
  } catch (...) {
    return Json::object();
  }
}

Json SettingsTest::file_without_geometry() const {
  Json f = file();
  f.erase("WINDOW_GEOMETRIES");
  return f;
}

void type_into(QLineEdit* entry, const QString& text) {
  ASSERT_NE(entry, nullptr);
  QTest::keyClicks(entry, text);
}

void retype(QLineEdit* entry, const QString& text) {
  ASSERT_NE(entry, nullptr);
  entry->selectAll();
  // Select-all then typing replaces the text; with nothing to type, Delete removes the selection
  // instead.
  if (text.isEmpty()) {
    QTest::keyClick(entry, Qt::Key_Delete);
  } else {
    QTest::keyClicks(entry, text);
  }
}

AnswerBox::AnswerBox(const QString& box_name, const char* button_name) : text_(std::make_shared<std::string>()) {
  // The callback holds its own copy of the `shared_ptr`, so it writes to the same string that
  // `text()` later reads.
  auto text = text_;
  const QString button = QString::fromLatin1(button_name);
  on_ = std::make_unique<OnWindow>(box_name, [text, button](QWidget* w) {
    // Only a `QMessageBox` has text to record; any other window still gets its button clicked.
    if (auto* box = qobject_cast<QMessageBox*>(w)) *text = box->text().toStdString();
    auto* b = w->findChild<QAbstractButton*>(button);
    ASSERT_NE(b, nullptr) << "no button " << button.toStdString();
    b->click();
  });
}

}  // namespace kivo::test

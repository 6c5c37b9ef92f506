// The settings dialog's frame: staging, Apply and Close, Cancel, the close button, child windows
// left open at Apply, refusals by the settings store, placement, the single window and the
// watcher of the main process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <fstream>

#include "core/localization.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "settings_fixture.h"
#include "ui/settings/main_process_watcher.h"
#include "ui/settings/settings_sections.h"
#include "ui/theme.h"

namespace kivo::ui::settings {
namespace {

using test::AnswerBox;
using test::click;
using test::find;
using test::OnWindow;
using test::retype;
using test::type_into;

class SettingsDialogTest : public test::SettingsTest {};

TEST_F(SettingsDialogTest, ApplyStoresExactlyTheEditsAndKeepsUnknownKeys) {
  set_settings({{"MY_OWN_KEY", {{"kept", true}}}, {"TITLE_CONFIRM", false}});
  // Geometry is left out of the snapshot because the dialog stores its own window geometry when it
  // closes.
  const Json before = file_without_geometry();

  const bool saved = run_dialog([&](QWidget* w) {
    find<QComboBox>(w, "theme_combo")->setCurrentText("darkly");
    // Typed and applied without leaving the entry.
    type_into(find<QLineEdit>(w, "save_dir_entry"), "/data/chats");
    click(w, "cb_use_kivo_log_subfolder");
    click(w, "cb_fmt_pdf");
    click(w, "cb_fmt_md");
    click(w, "cb_title_confirm");
    click(w, "cb_use_temporary_chat_subfolder");
    click(w, "cb_crash_buffer_enabled");
    click(w, "title_part_project");
    retype(find<QLineEdit>(w, "title_sep_entry"), "-");
    // The tag is typed with brackets but is expected to be stored as "work", while TAG_PATTERN
    // keeps "{tag}".
    type_into(find<QLineEdit>(w, "new_tag_entry"), "[work]");
    QTest::keyClick(find<QLineEdit>(w, "new_tag_entry"), Qt::Key_Return);
    // The tag is added a moment after Return (an input method may still be composing).
    EXPECT_TRUE(test::wait_until([&] {
      // A tag checkbox is recognised by the tag_cb_ prefix of its object name and by a tooltip
      // equal to the tag.
      for (QCheckBox* box : w->findChildren<QCheckBox*>())
        if (box->objectName().startsWith("tag_cb_") && box->toolTip() == "work") return true;
      return false;
    })) << "the typed tag was added";
    click(w, "rb_tail");
    click(w, "body_cb_ts");
    // On, then off again: stored as false.
    click(w, "cb_update_check_enabled");
    click(w, "cb_update_check_enabled");
    click(w, "btn_apply");
  });
  EXPECT_TRUE(saved);

  // The expected file is the earlier snapshot with every change laid over it. The two loops below
  // check each expected key, then reject any extra key, so Apply must write exactly this set.
  Json expected = before;
  const Json changes = {{"KIVO_TTK_THEME", "darkly"},
                           {"LANGUAGE", "en"},
                           {"SAVE_DIRECTORY", "/data/chats"},
                           {"USE_KIVO_LOG_SUBFOLDER", false},
                           {"OUTPUT_FORMAT", {"html", "md", "pdf"}},
                           {"TITLE_CONFIRM", true},
                           {"USE_TEMPORARY_CHAT_SUBFOLDER", true},
                           {"USE_PROJECT_SUBFOLDER", false},
                           {"USE_GROUP_CHAT_SUBFOLDER", false},
                           {"CRASH_BUFFER_ENABLED", true},
                           {"CRASH_BUFFER_AUTO_DELETE_DAYS", nullptr},
                           {"TITLE_PARTS", "date,time,title"},
                           {"TITLE_SEPARATOR", "-"},
                           {"TAG_LIST", {"work"}},
                           {"TAG_ENABLED", {"work"}},
                           {"SELECTION_ORDER", {"date", "time", "title", "work"}},
                           {"TAG_PATTERN", "{tag}"},
                           {"TAG_POSITION", "tail"},
                           {"TAG_APPLY_TO_FILENAME", true},
                           {"TAG_APPLY_TO_BODY_TITLE", false},
                           {"BODY_INCLUDE_TIMESTAMP", true},
                           {"BODY_INCLUDE_URL", false},
                           {"UPDATE_CHECK_ENABLED", false}};
  for (auto& [k, v] : changes.items()) expected[k] = v;
  const Json after = file_without_geometry();
  // "<missing>" stands in for an absent key, so a missing key shows up as a visible mismatch
  // instead of an exception.
  for (auto& [k, v] : expected.items()) EXPECT_EQ(after.value(k, Json("<missing>")), v) << k;
  for (auto& [k, v] : after.items()) EXPECT_TRUE(expected.contains(k)) << "unexpected key " << k << " = " << v;
  EXPECT_EQ(after["MY_OWN_KEY"], (Json{{"kept", true}}));
  EXPECT_TRUE(file()["WINDOW_GEOMETRIES"].contains("settings_ui"));
  // Booleans are mirrored into the environment as "0" or "1".
  EXPECT_EQ(env_get("UPDATE_CHECK_ENABLED").value_or("?"), "0");
}

TEST_F(SettingsDialogTest, CancelPutsFileEnvironmentLanguageAndThemeBack) {
  set_settings({{"LANGUAGE", "ja"}, {"KIVO_TTK_THEME", "flatly"}, {"OUTPUT_FORMAT", {"html"}}});
  set_lang_override("ja");
  env_set("KIVO_TTK_THEME", "flatly");
  const Json before = file_without_geometry();

  // Another open window follows the live theme and must come back too.
  DialogRoot other;
  // This second window follows the live theme. It is checked both while the dialog is open and
  // after Cancel.
  prepare_dialog_root(&other, {"other_window", "app.name", std::nullopt, false});
  other.show();

  std::map<std::string, std::optional<std::string>> env_during;
  run_dialog([&](QWidget* w) {
    auto* apply = find<QPushButton>(w, "btn_apply");
    EXPECT_EQ(apply->text().toStdString(), "適用して閉じる");
    find<QComboBox>(w, "lang_combo")->setCurrentText("en");
    // Changing the language relabels the buttons and the title at once, before anything is
    // applied.
    EXPECT_EQ(apply->text().toStdString(), "Apply and Close") << "relabelled at once";
    EXPECT_EQ(w->windowTitle().toStdString(), "[TEST] KIVO Settings");
    find<QComboBox>(w, "theme_combo")->setCurrentText("cyborg");
    EXPECT_EQ(active_theme_name(&other), "cyborg");
    type_into(find<QLineEdit>(w, "save_dir_entry"), "/tmp/x");
    find<QLineEdit>(w, "save_dir_entry")->editingFinished();
    click(w, "cb_fmt_txt");
    retype(find<QLineEdit>(w, "title_sep_entry"), "+");
    click(w, "cb_title_confirm");
    // These values are copied while the dialog is still open, to show that edits reach the
    // environment before Apply or Cancel.
    for (const char* var : {"LANGUAGE", "KIVO_TTK_THEME", "SAVE_DIRECTORY", "OUTPUT_FORMATS", "TITLE_SEPARATOR",
                            "TITLE_CONFIRM"})
      env_during[var] = env_get(var);
    click(w, "btn_cancel");
  });

  EXPECT_EQ(env_during["LANGUAGE"], "en");
  EXPECT_EQ(env_during["KIVO_TTK_THEME"], "cyborg");
  EXPECT_EQ(env_during["SAVE_DIRECTORY"], "/tmp/x");
  // The chosen formats are joined with commas in the environment, so html plus txt gives
  // "html,txt".
  EXPECT_EQ(env_during["OUTPUT_FORMATS"], "html,txt");
  EXPECT_EQ(env_during["TITLE_SEPARATOR"], "+");
  EXPECT_EQ(env_during["TITLE_CONFIRM"], "1");

  EXPECT_EQ(file_without_geometry(), before);
  EXPECT_EQ(env_get("LANGUAGE"), "ja");
  EXPECT_EQ(env_get("KIVO_TTK_THEME"), "flatly");
  EXPECT_EQ(env_get("SAVE_DIRECTORY"), "");
  EXPECT_EQ(env_get("OUTPUT_FORMAT"), "html");
  EXPECT_EQ(env_get("TITLE_SEPARATOR"), "_");
  EXPECT_EQ(env_get("TITLE_CONFIRM"), "0");
  // OUTPUT_FORMATS was unset before the dialog opened, so Cancel must remove it, not leave it as
  // an empty string.
  EXPECT_FALSE(env_get("OUTPUT_FORMATS").has_value()) << "unset before, unset after";
  EXPECT_EQ(lang_override(), "ja");
  EXPECT_EQ(active_theme_name(&other), "flatly");

  // A dialog opened afterwards speaks the restored language.
  run_dialog([](QWidget* w) {
    EXPECT_EQ(w->windowTitle().toStdString(), "[TEST] KIVO 設定");
    click(w, "btn_cancel");
  });
  other.destroy_window();
}

TEST_F(SettingsDialogTest, CloseButtonAsksOnlyWhenSomethingChanged) {
  // Nothing edited (a toggle turned on and off again counts as nothing): closes silently.
  {
    // The watch records whether the question box was ever shown. run_dialog returns false because
    // nothing was stored.
    test::VisibilityWatch asked("settings_close_confirm_box");
    EXPECT_FALSE(run_dialog([](QWidget* w) {
      click(w, "cb_title_confirm");
      click(w, "cb_title_confirm");
      w->close();
    }));
    EXPECT_FALSE(asked.seen());
  }
  // An edit: Cancel in the question keeps the dialog and the edit; No discards it.
  const Json before = file_without_geometry();
  EXPECT_FALSE(run_dialog([](QWidget* w) {
    auto* entry = find<QLineEdit>(w, "save_dir_entry");
    type_into(entry, "/somewhere");
    {
      AnswerBox keep("settings_close_confirm_box", "cancel_button");
      w->close();
      EXPECT_TRUE(keep.fired());
      EXPECT_EQ(keep.text(), "You have unsaved changes. Save and close?");
    }
    // Cancel in the question leaves both the window and the typed text as they were.
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(entry->text(), "/somewhere");
    AnswerBox no("settings_close_confirm_box", "no_button");
    w->close();
    EXPECT_TRUE(no.fired());
  }));
  EXPECT_EQ(file_without_geometry(), before);
  // Yes stores.
  EXPECT_TRUE(run_dialog([](QWidget* w) {
    type_into(find<QLineEdit>(w, "save_dir_entry"), "/kept");
    AnswerBox yes("settings_close_confirm_box", "yes_button");
    w->close();
    EXPECT_TRUE(yes.fired());
  }));
  EXPECT_EQ(file()["SAVE_DIRECTORY"], "/kept");
}

TEST_F(SettingsDialogTest, ApplyWithADetailsWindowOpenSavesItsEditsFirst) {
  EXPECT_TRUE(run_dialog([](QWidget* w) {
    click(w, "btn_title_details");
    QWidget* details = test::find_window("title_details_dialog");
    ASSERT_NE(details, nullptr);
    // This edit exists only in the details window, so Apply must save that window's edits before
    // it stores anything.
    click(details, "time_S");  // "%H%M" from now on, not yet saved
    {
      AnswerBox cancel("settings_children_open_box", "cancel_button");
      // While a details window is open, Apply first asks whether to save it. Cancel in that
      // question stops the Apply.
      click(w, "btn_apply");
      EXPECT_TRUE(cancel.fired());
      EXPECT_EQ(cancel.text(), "Advanced Settings is still open. Save changes and run 'Save and close'?");
    }
    EXPECT_TRUE(w->isVisible()) << "Cancel in the question keeps everything open";
    EXPECT_TRUE(details->isVisible());
    AnswerBox ok("settings_children_open_box", "ok_button");
    click(w, "btn_apply");
    EXPECT_TRUE(ok.fired());
  }));
  EXPECT_EQ(file()["TIME_FORMAT"], "%H%M");
  EXPECT_EQ(file()["TIME_SEPARATOR"], "");
}

TEST_F(SettingsDialogTest, AnInvalidNumberInAnOpenOutputDetailsWindowStopsApply) {
  const Json before = file_without_geometry();
  EXPECT_FALSE(run_dialog([](QWidget* w) {
    click(w, "btn_output_details");
    QWidget* details = test::find_window("output_details_dialog");
    ASSERT_NE(details, nullptr);
    // "wide" is not a number, so saving the details window fails. Apply stops, and both windows
    // stay open.
    retype(find<QLineEdit>(details, "pdf_margin_mm"), "wide");
    AnswerBox ok("settings_children_open_box", "ok_button");
    AnswerBox warning("invalid_number_box", "ok_button");
    click(w, "btn_apply");
    EXPECT_TRUE(ok.fired());
    EXPECT_TRUE(warning.fired());
    EXPECT_EQ(warning.text(), "One or more numeric fields are invalid.");
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(details->isVisible());
    // Leave without saving: the details window first, then the dialog.
    click(details, "details_cancel");
    click(w, "btn_cancel");
  }));
  EXPECT_EQ(file_without_geometry(), before);
}

TEST_F(SettingsDialogTest, AStoreRefusalIsShownAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void(QWidget*)> edit;
    std::string message_part;
  };
  // The second case turns settings.tmp into a directory with an entry inside it. The test expects
  // that to end in "Failed to save settings.", and the directory is removed after the loop.
  const fs::path blocker = profile_->data_dir() / "settings.tmp";
  const std::vector<Case> cases = {
      {"the validator refuses a text where a number belongs",
       [&] { config.advanced_text_keys = {"OUTPUT_RETENTION_DAYS"}; },
       [](QWidget* w) { retype(find<QLineEdit>(w, "entry_output_retention_days"), "many"); },
       "Invalid value for OUTPUT_RETENTION_DAYS: many"},
      {"the file cannot be replaced",
       [&] {
         // The first case's key list is cleared so that only the blocked file causes the failure
         // in the second case.
         config.advanced_text_keys.clear();
         fs::create_directories(blocker / "busy");
       },
       [](QWidget* w) { type_into(find<QLineEdit>(w, "save_dir_entry"), "/nowhere"); }, "Failed to save settings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const Json before = file_without_geometry();
    EXPECT_FALSE(run_dialog([&](QWidget* w) {
      c.edit(w);
      AnswerBox error("settings_save_failed_box", "ok_button");
      click(w, "btn_apply");
      EXPECT_TRUE(error.fired());
      // Only part of the message is checked, so any surrounding wording is accepted.
      EXPECT_NE(error.text().find(c.message_part), std::string::npos) << error.text();
      EXPECT_TRUE(w->isVisible()) << "the dialog stays open";
      click(w, "btn_cancel");
    }));
    EXPECT_EQ(file_without_geometry(), before);
  }
  // The blocker is removed so that later tests can write the settings file.
  fs::remove_all(blocker);
}

TEST_F(SettingsDialogTest, PlacementUsesTheStoredGeometryWhenItFits) {
  // The expected size in the second case depends on the screen size.
  const auto [sw, sh] = primary_screen_size();
  struct Case {
    std::string stored;
    int x, y, w, h;
  };
  const std::vector<Case> cases = {
      {"600x400+30+40", 30, 40, 600, 400},
      // Larger than the screen: the default size at the stored position.
      {"3000x2000+20+10", 20, 10, std::min(840, sw), std::min(720, sh * 85 / 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    set_settings({{"WINDOW_GEOMETRIES", {{"settings_ui", c.stored}}}});
    run_dialog([&](QWidget* w) {
      EXPECT_EQ(w->pos(), QPoint(c.x, c.y));
      EXPECT_EQ(w->size(), QSize(c.w, c.h));
      click(w, "btn_cancel");
    });
  }
}

TEST_F(SettingsDialogTest, ASecondRequestOnlyBringsTheOpenDialogForward) {
  run_dialog([](QWidget* w) {
    // A second request returns false and only brings the open dialog forward. Counting the visible
    // top-level windows named settings_dialog must give exactly one.
    EXPECT_FALSE(show_settings_panel(nullptr, nullptr));
    EXPECT_EQ(open_settings_window(), w);
    int open = 0;
    for (QWidget* t : QApplication::topLevelWidgets()) open += t->objectName() == "settings_dialog" && t->isVisible();
    EXPECT_EQ(open, 1);
    click(w, "btn_cancel");
  });
}

TEST_F(SettingsDialogTest, TheWheelScrollsTheContentInsteadOfChangingAChoice) {
  run_dialog([](QWidget* w) {
    auto* combo = find<QComboBox>(w, "theme_combo");
    auto* bar = find<QScrollArea>(w, "settings_canvas")->verticalScrollBar();
    // Without any scroll range, the scroll-bar check below could not pass, so the test stops here.
    ASSERT_GT(bar->maximum(), 0) << "the content is taller than the window";
    const QPoint at = combo->rect().center();
    // An angle delta of -240 is two standard 120-unit notches downward. It is sent straight to the
    // combo box, which must leave its choice at "flatly" while the scroll area moves.
    QWheelEvent down(at, combo->mapToGlobal(at), QPoint(), QPoint(0, -240), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    QApplication::sendEvent(combo, &down);
    EXPECT_EQ(combo->currentText().toStdString(), "flatly");
    EXPECT_GT(bar->value(), 0);
    click(w, "btn_cancel");
  });
}

TEST_F(SettingsDialogTest, AClickBesideAnEntryStagesWhatWasTyped) {
  run_dialog([](QWidget* w) {
    w->activateWindow();
    auto* entry = find<QLineEdit>(w, "save_dir_entry");
    entry->setFocus();
    // The entry must have focus first; otherwise the click on the header would not take focus away
    // from it and nothing would be staged.
    test::wait_until([entry] { return entry->hasFocus(); });
    type_into(entry, "/typed");
    QTest::mouseClick(find<QLabel>(w, "hdr_save"), Qt::LeftButton);
    // Losing focus stages the typed path into the environment. The test polls because the focus
    // change is handled through the event loop.
    test::wait_until([entry] { return !entry->hasFocus() && env_get("SAVE_DIRECTORY") == "/typed"; });
    EXPECT_FALSE(entry->hasFocus());
    EXPECT_EQ(env_get("SAVE_DIRECTORY"), "/typed");
    click(w, "btn_cancel");
  });
  // Cancel takes the staged path back out of the environment.
  EXPECT_EQ(env_get("SAVE_DIRECTORY"), "");
}

TEST_F(SettingsDialogTest, TheDialogClosesWhenTheMainProcessEnds) {
  // The forked child sleeps in pause() until a signal arrives. _exit is called after pause()
  // returns, so the child skips atexit handlers and stdio flushing that belong to the parent.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const auto pid_file = profile_->root() / "kivo_main.pid";
  // The child's pid is written into the pid file that config.main_pid_file points the watcher to.
  std::ofstream(pid_file) << child;
  config.main_pid_file = pid_file;
  set_settings({{"TITLE_CONFIRM", false}});
  const Json before = file_without_geometry();
  bool closed_by_watcher = false;
  EXPECT_FALSE(run_dialog([&](QWidget* w) {
    click(w, "cb_title_confirm");
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    // The test waits up to 5000 ms for the watcher to close the dialog. If it does not, Cancel is
    // clicked so that run_dialog can still return.
    closed_by_watcher = test::wait_until([w] { return !w->isVisible(); }, 5000);
    if (!closed_by_watcher) click(w, "btn_cancel");
  }));
  EXPECT_TRUE(closed_by_watcher);
  // Closing through the watcher must undo the staged toggle, the same as Cancel.
  EXPECT_EQ(file_without_geometry(), before);
  EXPECT_EQ(env_get("TITLE_CONFIRM"), "0");
}

TEST_F(SettingsDialogTest, WithAParentItClosesWhenTheParentGoes) {
  auto* parent = new DialogRoot;
  prepare_dialog_root(parent, {"parent_window", "app.name", std::nullopt, false});
  parent->show();
  OnWindow on("settings_dialog", [&](QWidget* w) {
    click(w, "cb_title_confirm");
    EXPECT_EQ(env_get("TITLE_CONFIRM"), "1");
    // Deleting the parent while the dialog is open should close the dialog and undo its staged
    // edits.
    delete parent;
  });
  EXPECT_FALSE(show_settings_panel(parent, &config));
  EXPECT_TRUE(on.fired());
  EXPECT_EQ(open_settings_window(), nullptr);
  EXPECT_EQ(env_get("TITLE_CONFIRM"), "0") << "undone like a Cancel";
}

TEST(MainPid, OnlyAPositiveWholeNumberCounts) {
  test::TempDir dir;
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"1234", 1234}, {" 42\n", 42}, {"0", std::nullopt}, {"-5", std::nullopt},
      {"12x", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    std::ofstream(dir / "pid") << text;
    EXPECT_EQ(read_main_pid(dir / "pid"), expected) << "'" << text << "'";
  }
  EXPECT_EQ(read_main_pid(dir / "missing"), std::nullopt);
  // Asking to watch the test's own pid yields nullptr and no watcher.
  EXPECT_EQ(watch_main_process(::getpid(), [] {}), nullptr) << "our own process is never watched";
}

}  // namespace
}  // namespace kivo::ui::settings

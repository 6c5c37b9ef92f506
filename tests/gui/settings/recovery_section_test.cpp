// The auto-recovery section of the settings dialog and its details window.
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <fstream>

#include "core/localization.h"
#include "journal/recovery.h"
#include "settings_fixture.h"

namespace kivo::ui::settings {
namespace {

using test::AnswerBox;
using test::click;
using test::find;
using test::OnWindow;
using test::retype;

// ---- Auto-recovery ---------------------------------------------------------------------------

class CrashBufferTest : public test::SettingsTest {
 protected:
  // This writes an empty journal named buffer_<platform>_<id>_20250101T000000Z.jsonl into the
  // crash buffer directory, creating the directory first if needed. For example, ("chatgpt", "a1")
  // gives buffer_chatgpt_a1_20250101T000000Z.jsonl.
  void journal(const std::string& platform, const std::string& id) {
    const fs::path dir = journal::crash_buffer_dir();
    fs::create_directories(dir);
    std::ofstream(dir / ("buffer_" + platform + "_" + id + "_20250101T000000Z.jsonl")) << "";
  }
  // This returns the details window found after the click. The callers check it against nullptr
  // before using it.
  QWidget* open_details(QWidget* w) {
    click(w, "btn_crash_buffer_details");
    return test::find_window("crash_buffer_details_dialog");
  }
};

TEST_F(CrashBufferTest, DetailsStartUnlimitedAndCountThisPlatformsJournals) {
  // Two chatgpt journals and one claude journal are written. Only the two chatgpt ones are
  // expected in the count, and the id "pending-b2" still counts.
  journal("chatgpt", "a1");
  journal("chatgpt", "pending-b2");
  journal("claude", "c3");
  run_dialog([&](QWidget* w) {
    QWidget* d = open_details(w);
    ASSERT_NE(d, nullptr);
    // The details window is expected at a fixed size of 520 by 280.
    EXPECT_EQ(d->size(), QSize(520, 280));
    EXPECT_TRUE(find<QRadioButton>(d, "radio_crash_buffer_unlimited")->isChecked());
    auto* days = find<QLineEdit>(d, "entry_crash_buffer_days");
    EXPECT_EQ(days->text().toStdString(), "30");
    // In unlimited mode the days entry shows the default 30 but cannot be edited. Choosing
    // "limited" enables it.
    EXPECT_FALSE(days->isEnabled());
    EXPECT_EQ(find<QLabel>(d, "lbl_crash_buffer_info")->text().toStdString(), "Unsaved logs: 2 log(s)");
    click(d, "radio_crash_buffer_limited");
    EXPECT_TRUE(days->isEnabled());
    // A journal written while the window is open is counted once the days entry is edited. The
    // info line then goes from 2 to 3, so the count is worked out again after an edit and is not
    // fixed when the window opens.
    journal("chatgpt", "d4");
    retype(days, "7");
    EXPECT_EQ(find<QLabel>(d, "lbl_crash_buffer_info")->text().toStdString(), "Unsaved logs: 3 log(s)");
    click(d, "btn_crash_buffer_cancel");
    click(w, "btn_cancel");
  });
}

TEST_F(CrashBufferTest, TheDaysEntryShowsItsUnitInEitherLanguage) {
  struct Case {
    const char* lang;
    const char* before;
    const char* after;
  };
  // In Japanese, the radio button has no text before the entry, and the unit text after it carries
  // the whole phrase.
  for (const Case& c : {Case{"en", "Delete after", "days"}, Case{"ja", "", "日経過で削除"}}) {
    SCOPED_TRACE(c.lang);
    set_settings({{"LANGUAGE", c.lang}});
    set_lang_override(c.lang);
    run_dialog([&](QWidget* w) {
      QWidget* d = open_details(w);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(find<QRadioButton>(d, "radio_crash_buffer_limited")->text().toStdString(),
                c.before);
      auto* unit = find<QLabel>(d, "limited_text_after");
      // isVisibleTo(d) checks that the unit label would show inside the details window, whatever
      // the state of its ancestors.
      EXPECT_TRUE(unit->isVisibleTo(d));
      EXPECT_EQ(unit->text().toStdString(), c.after);
      click(d, "btn_crash_buffer_cancel");
      click(w, "btn_cancel");
    });
  }
  // The language override lasts beyond this test, so it is set back to English for the tests that
  // follow.
  set_lang_override("en");
}

TEST_F(CrashBufferTest, DaysAreStagedOnlyWhenAPositiveWholeNumber) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"14", 14}, {"0", nullptr}, {"-3", nullptr}, {"abc", nullptr}, {"2.5", nullptr}};
  for (const auto& [text, stored] : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(run_dialog([&](QWidget* w) {
      QWidget* d = open_details(w);
      ASSERT_NE(d, nullptr);
      click(d, "radio_crash_buffer_limited");
      retype(find<QLineEdit>(d, "entry_crash_buffer_days"), QString::fromStdString(text));
      click(d, "btn_crash_buffer_save");
      // Save closes the details window even when the days text is refused.
      EXPECT_FALSE(d->isVisible());
      click(w, "btn_apply");
    }));
    // The key is read from the settings file after run_dialog returns, so it shows what Apply
    // actually wrote.
    EXPECT_EQ(file()["CRASH_BUFFER_AUTO_DELETE_DAYS"], stored);
  }
  // A stored limit opens in "limited" mode with its number.
  set_settings({{"CRASH_BUFFER_AUTO_DELETE_DAYS", 14}});
  run_dialog([&](QWidget* w) {
    QWidget* d = open_details(w);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(find<QRadioButton>(d, "radio_crash_buffer_limited")->isChecked());
    EXPECT_EQ(find<QLineEdit>(d, "entry_crash_buffer_days")->text().toStdString(), "14");
    click(d, "btn_crash_buffer_cancel");
    click(w, "btn_cancel");
  });
}

TEST_F(CrashBufferTest, CloseButtonAsksAndNoRestoresTheModeAndDays) {
  run_dialog([&](QWidget* w) {
    QWidget* d = open_details(w);
    ASSERT_NE(d, nullptr);
    click(d, "radio_crash_buffer_limited");
    retype(find<QLineEdit>(d, "entry_crash_buffer_days"), "9");
    // The "no" answer discards the staged limited mode and the 9 days. Reopening the window then
    // shows unlimited mode and the default 30.
    AnswerBox no("crash_buffer_close_box", "no_button");
    d->close();
    EXPECT_TRUE(no.fired());
    EXPECT_EQ(no.text(), "You have unsaved changes. Save and close?");
    EXPECT_FALSE(d->isVisible());
    d = open_details(w);
    EXPECT_TRUE(find<QRadioButton>(d, "radio_crash_buffer_unlimited")->isChecked());
    EXPECT_EQ(find<QLineEdit>(d, "entry_crash_buffer_days")->text().toStdString(), "30");
    click(d, "btn_crash_buffer_cancel");
    w->close();  // nothing staged: no question
  });
}

TEST_F(CrashBufferTest, CheckNowNeedsASaveFunctionAndRunsRecovery) {
  run_dialog([&](QWidget* w) {
    QWidget* d = open_details(w);
    ASSERT_NE(d, nullptr);
    // Without config.recovery_save_fn, the Check button is disabled.
    EXPECT_FALSE(find<QPushButton>(d, "btn_crash_buffer_check")->isEnabled());
    click(d, "btn_crash_buffer_cancel");
    click(w, "btn_cancel");
  });
  int saves = 0;
  // The save function counts its calls and reports success.
  config.recovery_save_fn = [&](const std::string&, const std::string&, const std::string&,
                                const std::vector<ChatMessage>&) { return ++saves > 0; };
  run_dialog([&](QWidget* w) {
    QWidget* d = open_details(w);
    ASSERT_NE(d, nullptr);
    auto* check = find<QPushButton>(d, "btn_crash_buffer_check");
    EXPECT_TRUE(check->isEnabled());
    // Accepting the notice dismisses it so that check->click() can return.
    OnWindow info("info_box", [](QWidget* box) { qobject_cast<QMessageBox*>(box)->accept(); });
    check->click();
    // With no journals on disk, the only result is the "nothing found" notice.
    EXPECT_TRUE(info.fired()) << "no journals: the 'nothing found' notice";
    click(d, "btn_crash_buffer_cancel");
    click(w, "btn_cancel");
  });
  // No journals means the save function is never called.
  EXPECT_EQ(saves, 0);
}

TEST_F(CrashBufferTest, TheSwitchStagesBothValues) {
  set_settings({{"CRASH_BUFFER_ENABLED", false}, {"CRASH_BUFFER_AUTO_DELETE_DAYS", 5}});
  EXPECT_TRUE(run_dialog([](QWidget* w) {
    // Only the switch is clicked. The test expects the stored 5-day limit to be written back with
    // it, not dropped.
    click(w, "cb_crash_buffer_enabled");
    click(w, "btn_apply");
  }));
  EXPECT_EQ(file()["CRASH_BUFFER_ENABLED"], true);
  EXPECT_EQ(file()["CRASH_BUFFER_AUTO_DELETE_DAYS"], 5);
}

}  // namespace
}  // namespace kivo::ui::settings

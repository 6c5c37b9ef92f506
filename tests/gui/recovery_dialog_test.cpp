// The recovery dialog driven as a user would: keep some rows, discard with confirmation, later.
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QApplication>
#include <QTest>
#include <QTimer>

#include "core/localization.h"
#include "gui_test_support.h"
#include "ui/recovery_dialog.h"

namespace kivo::ui {
namespace {

using test::child;
using test::OnWindow;

// Three rows: one with a title, one untitled in Japanese with an empty preview, and one with a
// long cut preview and a blank last update. The trailing number matches each row's message count.
std::vector<journal::RecoveryRow> three_rows() {
  return {
      {"/tmp/a.jsonl", "Trip plan", "Where should we go in May?", "Started: 2025-01-31 19:15  /  Last update: 2025-01-31 19:40  /  Messages: 12", 12},
      {"/tmp/b.jsonl", "（無題）", "", "開始: 2025-02-01 08:00  /  最終更新: 2025-02-01 08:05  /  メッセージ件数: 3", 3},
      {"/tmp/c.jsonl", "abc-123", std::string(100, 'x') + "…", "Started: 2025-02-02 10:00  /  Last update:   /  Messages: 40", 40},
  };
}

// Rows are found by the shared object name recovery_check, in child order, and the tests treat
// that order as row order.
std::vector<QCheckBox*> checks_of(QWidget* w) {
  const auto found = w->findChildren<QCheckBox*>("recovery_check");
  return std::vector<QCheckBox*>(found.begin(), found.end());
}

class RecoveryDialogTest : public test::GuiTest {};

// All rows start checked. Unchecking the second row and pressing save puts a and c in save and the
// unchecked b in later, with nothing discarded.
TEST_F(RecoveryDialogTest, SaveTwoOfThree) {
  OnWindow on("recovery_dialog", [](QWidget* w) {
    auto checks = checks_of(w);
    ASSERT_EQ(checks.size(), 3u);
    for (auto* c : checks) EXPECT_TRUE(c->isChecked()) << "rows start checked";
    QTest::mouseClick(checks[1], Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(w, "save_button"), Qt::LeftButton);
  });
  const auto d = show_recovery_dialog(three_rows());
  EXPECT_TRUE(on.fired());
  EXPECT_EQ(d.save, (std::vector<fs::path>{"/tmp/a.jsonl", "/tmp/c.jsonl"}));
  EXPECT_EQ(d.later, (std::vector<fs::path>{"/tmp/b.jsonl"}));
  EXPECT_TRUE(d.discard.empty());
}

TEST_F(RecoveryDialogTest, DiscardAsksFirstAndDoesNothingWithoutASelection) {
  bool asked_twice = false;
  OnWindow on("recovery_dialog", [&](QWidget* w) {
    // With every check cleared, discard must leave the dialog open. Afterwards only the third row
    // is checked.
    QTest::mouseClick(child<QPushButton>(w, "clear_all_button"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(w, "discard_button"), Qt::LeftButton);
    EXPECT_TRUE(w->isVisible()) << "nothing checked: the dialog stays";
    checks_of(w)[2]->setChecked(true);
    // First answer No (the dialog stays), then Yes.
    for (const char* answer : {"No", "Yes"}) {
      // The confirmation box is modal and blocks inside the click, so the answer is scheduled
      // before that click. After 100 ms it finds the box as the active modal widget, checks that
      // the selected count of 1 appears in its text and presses the button with the matching
      // label.
      QTimer::singleShot(100, [answer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        EXPECT_NE(box->text().indexOf("1"), -1);
        for (auto* b : box->buttons())
          if (b->text() == answer) b->click();
      });
      QTest::mouseClick(child<QPushButton>(w, "discard_button"), Qt::LeftButton);
      // Recorded after the No round. The dialog must still be visible, so that the Yes round can
      // ask again.
      if (std::string(answer) == "No") asked_twice = w->isVisible();
    }
  });
  // The button labels compared above are the English ones.
  set_lang_override("en");
  const auto d = show_recovery_dialog(three_rows());
  EXPECT_TRUE(asked_twice);
  EXPECT_EQ(d.discard, (std::vector<fs::path>{"/tmp/c.jsonl"}));
  EXPECT_EQ(d.later.size(), 2u);
  EXPECT_TRUE(d.save.empty());
}

TEST_F(RecoveryDialogTest, LaterAndTheCloseButtonKeepEverything) {
  // Both the later button and closing the window put all three rows in later. An empty row list
  // returns an empty result at once, with no window.
  for (bool use_close : {false, true}) {
    OnWindow on("recovery_dialog", [use_close](QWidget* w) {
      if (use_close) {
        w->close();
      } else {
        QTest::mouseClick(child<QPushButton>(w, "later_button"), Qt::LeftButton);
      }
    });
    const auto d = show_recovery_dialog(three_rows());
    EXPECT_EQ(d.later.size(), 3u);
    EXPECT_TRUE(d.save.empty() && d.discard.empty());
  }
  EXPECT_TRUE(show_recovery_dialog({}).later.empty()) << "nothing to show";
}

TEST_F(RecoveryDialogTest, Screenshots) {
  // Each theme and language pair gets its own screenshot. The theme is set both in the settings
  // and in the environment.
  for (const char* theme : {"flatly", "darkly"}) {
    for (const char* lang : {"ja", "en"}) {
      set_settings({{"KIVO_TTK_THEME", theme}});
      test::ScopedEnv env("KIVO_TTK_THEME", theme);
      set_lang_override(lang);
      OnWindow on("recovery_dialog", [&](QWidget* w) {
        // Lets the window finish layout and painting before the capture.
        test::pump(100);
        test::save_screenshot(w, std::string("recovery_") + theme + "_" + lang);
        QTest::mouseClick(child<QPushButton>(w, "later_button"), Qt::LeftButton);
      });
      show_recovery_dialog(three_rows());
      EXPECT_TRUE(on.fired());
    }
  }
  set_lang_override(std::nullopt);
}

}  // namespace
}  // namespace kivo::ui

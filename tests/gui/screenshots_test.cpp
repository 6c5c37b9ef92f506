// Every window of the save flow in each theme and language, saved as PNG under
// <build>/artifacts/gui/ for a person to look at. Each capture also checks that the window fits
// the screen and that no label is cut off.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QtTest/QTest>
#include <thread>

#include "core/localization.h"
#include "gui_test_support.h"
#include "ui/save_flow_dialogs.h"
#include "ui/theme.h"
#include "ui/title_confirm.h"

namespace kivo::ui {
namespace {

using test::child;
using test::OnWindow;

class Screenshots : public test::GuiTest {
 protected:
  // Runs `body` once per theme and language with the settings in place.
  void for_each_look(const std::function<void(const std::string& suffix)>& body) {
    // Each theme from theme_names() is paired with both languages, so the body runs twice per
    // theme; theme "flatly" with "ja" gives the suffix "flatly_ja", which names that look's PNG
    // files.
    for (const auto& theme : theme_names()) {
      for (const char* lang : {"ja", "en"}) {
        profile_->env().set("KIVO_TTK_THEME", theme);
        set_lang_override(lang);
        // The stored window geometries are emptied before every look, so a size or position saved
        // while one look was captured cannot carry over into the next capture.
        set_settings({{"WINDOW_GEOMETRIES", Json::object()}});
        body(theme + "_" + lang);
      }
    }
  }
};

// Labels show their whole text: nothing elided by a too-narrow layout.
void expect_labels_fit(QWidget* w) {
  for (QLabel* l : w->findChildren<QLabel*>()) {
    // Hidden, empty and word-wrapped labels are skipped, because a wrapping label grows taller
    // rather than needing its one-line sizeHint width. The label named preview_label is left out
    // by name.
    if (!l->isVisible() || l->text().isEmpty() || l->wordWrap() || l->objectName() == "preview_label") continue;
    const QSize need = l->sizeHint();
    // One pixel of slack is allowed: a label 199 wide with a hint of 200 passes, but 198 fails.
    // The message names the label and its text.
    EXPECT_GE(l->width(), need.width() - 1) << l->objectName().toStdString() << ": " << l->text().toStdString();
  }
  // 800 pixels is the screen width this check assumes.
  EXPECT_LE(w->width(), 800) << w->objectName().toStdString() << " wider than the screen";
}

// Events are pumped first so that layout and styling settle before widths are measured and the
// window is grabbed; measuring before the pump could see sizes from before the layout pass.
void capture(QWidget* w, const std::string& name) {
  test::pump(40);
  expect_labels_fit(w);
  test::save_screenshot(w, name);
}

TEST_F(Screenshots, TitleConfirmation) {
  for_each_look([&](const std::string& suffix) {
    // The tag list mixes scripts and includes one long tag, so the tag row in the prompt is wide
    // enough to show whether any label gets cut off.
    set_settings({{"TITLE_CONFIRM", true},
                  {"TAG_LIST", {"仕事", "idea", "research", "meeting-notes-2024-long", "todo", "private", "draft",
                                "english", "design", "bug", "urgent", "ref"}},
                  {"TAG_ENABLED", {"idea", "todo"}},
                  {"TAG_PATTERN", "[{tag}]"}});
    // The handler runs when a window named confirm_title appears. It takes two captures and then
    // closes the dialog, which lets the prompt call below return.
    OnWindow on("confirm_title", [&](QWidget* d) {
      capture(d, "title_confirm_" + suffix);
      // A long title brings the scroll bar in.
      child<QLineEdit>(d, "titleEntryEdit")
          ->setText("2024-05-01_120000_Project Atlas - 長い会話タイトルの例 A very long conversation title that does not fit");
      test::pump(20);
      capture(d, "title_confirm_long_" + suffix);
      d->close();
    });
    confirm_title_prompt("2024-05-01_120000_Project Atlas - 週次ミーティングの議事録", {}, 42, 3, 5);
    // If the handler never ran, no screenshot exists for this look, so the test stops here instead
    // of going on to the popup case.
    ASSERT_TRUE(on.fired());

    // With an empty tag list, the second prompt shows only the title entry.
    set_settings({{"TAG_LIST", Json::array()}});
    OnWindow popup("confirm_title", [&](QWidget* d) {
      auto* e = child<QLineEdit>(d, "titleEntryEdit");
      e->setFocus();
      // The cursor goes to the end without selecting text, so the typed "?" is added after the
      // title and does not replace it.
      e->end(false);
      QTest::keyClicks(e, "?");
      auto* note = d->findChild<QLabel*>("invalidCharPopup");
      ASSERT_TRUE(note && note->isVisible());
      test::pump(40);
      // The note is its own small window: draw it onto the dialog's picture where it appears.
      QPixmap shot = d->grab();
      // Both pos() values are screen positions of top-level windows, so their difference is where
      // the note sits inside the dialog's picture. A dialog at (100,100) and a note at (130,260)
      // give (30,160).
      const QPoint at = note->pos() - d->pos();
      // The canvas keeps the dialog's width but grows taller when the note hangs below the
      // dialog's bottom edge. The extra area is filled with black.
      QPixmap canvas(shot.width(), std::max(shot.height(), at.y() + note->height()));
      canvas.fill(Qt::black);
      QPainter p(&canvas);
      p.drawPixmap(0, 0, shot);
      p.drawPixmap(at, note->grab());
      p.end();
      // This composed image does not come from a single widget, so it is saved straight to the
      // artifacts directory instead of through test::save_screenshot.
      const QString path = QString::fromUtf8(KIVO_ARTIFACT_DIR) + "/gui/title_confirm_invalid_" +
                           QString::fromStdString(suffix) + ".png";
      EXPECT_TRUE(canvas.save(path));
      d->close();
    });
    confirm_title_prompt("Weekly notes", {}, 8, std::nullopt, std::nullopt);
  });
}

TEST_F(Screenshots, ProgressAndPendingWindows) {
  for_each_look([&](const std::string& suffix) {
    OnWindow saving("saving_dialog", [&](QWidget* w) { capture(w, "saving_" + suffix); });
    // The work sleeps for 700 ms so that the saving dialog stays up long enough to appear and be
    // captured.
    run_with_saving_dialog([] { std::this_thread::sleep_for(std::chrono::milliseconds(700)); });
    EXPECT_TRUE(saving.fired());

    test::FakeActionQueue queue;
    OnWindow pending("save_pending_dialog", [&](QWidget* w) {
      capture(w, "save_pending_" + suffix);
      // The open action is queued only after the capture. The next drain then hands it to the
      // pending dialog, which returns with status "open".
      queue.push(test::save_open_action());
    });
    SavePendingOptions opts;
    // With a minimum show time of zero, the dialog can return as soon as the queued action
    // arrives.
    opts.min_show_ms = 0;
    EXPECT_EQ(show_save_pending_dialog([&] { return queue.drain(); }, opts).status, "open");
    EXPECT_TRUE(pending.fired());
  });
}

TEST_F(Screenshots, CaptureWindows) {
  for_each_look([&](const std::string& suffix) {
    OnWindow realtime("realtime_dialog", [&](QWidget* w) {
      // The test waits up to 5000 ms for the save button to become enabled, so the capture shows
      // the dialog after it has taken in the provider's data.
      EXPECT_TRUE(test::wait_until([&] { return child<QPushButton>(w, "save_button")->isEnabled(); }, 5000));
      capture(w, "realtime_" + suffix);
      w->close();
    });
    show_realtime_dialog([] {
      // The provider reports 12 messages and a long mixed-language user message as the tail, which
      // tests how the dialog lays out long preview text.
      return Json{{"count", 12},
                  {"tail_role", "user"},
                  {"tail_text", "この表をもう少し詳しく説明してください。Please explain the table in more detail, "
                                "especially the second column."}};
    });
    EXPECT_TRUE(realtime.fired());

    OnWindow scroll("scroll_snap_dialog", [&](QWidget* w) {
      capture(w, "scroll_snap_" + suffix);
      w->close();
    });
    show_scroll_snap_dialog(nullptr, [] { return std::optional<Json>(); });
    EXPECT_TRUE(scroll.fired());
  });
}

TEST_F(Screenshots, NoticesAndQuestions) {
  for_each_look([&](const std::string& suffix) {
    OnWindow notice("save_complete_notice", [&](QWidget* w) {
      capture(w, "save_complete_" + suffix);
      w->close();
    });
    show_save_complete_notice();
    EXPECT_TRUE(notice.fired());

    for (bool after_cancel : {false, true}) {
      OnWindow ask("continue_popup", [&](QWidget* w) {
        capture(w, std::string(after_cancel ? "continue_after_cancel_" : "continue_") + suffix);
        w->close();
      });
      // The same handler covers both questions. Only the file name and the function called differ.
      after_cancel ? ask_continue_after_cancel() : ask_continue_popup();
      EXPECT_TRUE(ask.fired());
    }

    OnWindow warn("pdf_warning_box", [&](QWidget* w) {
      capture(w, "pdf_warning_" + suffix);
      dynamic_cast<QMessageBox*>(w)->buttons().first()->click();  // Yes
    });
    OnWindow done("pdf_setup_done_box", [&](QWidget* w) {
      capture(w, "pdf_setup_done_" + suffix);
      dynamic_cast<QMessageBox*>(w)->accept();
    });
    // The callback returns true. The test expects the Yes click on the warning to lead to the
    // setup-done box, so both handlers must fire.
    show_pdf_dependency_warning([] { return true; });
    EXPECT_TRUE(warn.fired());
    EXPECT_TRUE(done.fired());
  });
}

}  // namespace
}  // namespace kivo::ui

// The settings dialog and each of its windows in every theme and language, saved as PNG under
// <build>/artifacts/gui/ for a person to look at. Each capture also checks that nothing is cut
// off: labels show their whole text and no control reaches past its window.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QScrollArea>
#include <QTest>
#include <atomic>

#include "core/localization.h"
#include "settings_fixture.h"
#include "ui/theme.h"

namespace kivo::ui::settings {
namespace {

using test::click;
using test::find;
using test::OnWindow;

// Repeats a test body for every theme and both languages.
class SettingsScreenshots : public test::SettingsTest {
 protected:
  void for_each_look(const std::function<void(const std::string& suffix)>& body) {
    for (const auto& theme : theme_names()) {
      for (const char* lang : {"ja", "en"}) {
        SCOPED_TRACE(theme + "/" + lang);
        // Each pass forgets remembered window geometries, so every capture starts at default size.
        // It sets the theme both in the file and in the environment, and sets the language
        // override.
        set_settings({{"WINDOW_GEOMETRIES", Json::object()}, {"KIVO_TTK_THEME", theme}, {"LANGUAGE", lang}});
        profile_->env().set("KIVO_TTK_THEME", theme);
        set_lang_override(lang);
        // The suffix names the look, e.g. theme superhero in Japanese gives "superhero_ja".
        body(theme + "_" + lang);
      }
    }
  }
};

// Nothing elided or reaching past `area` (the window, or the visible part of a scrolled content).
void expect_fits(QWidget* root, int area_width) {
  // Checks only visible labels, buttons, line edits and combo boxes inside `root`, skipping
  // separate windows; each must end at or before `area_width` in `root`'s coordinates.
  for (QWidget* x : root->findChildren<QWidget*>()) {
    if (!x->isVisibleTo(root) || x->isWindow()) continue;
    const bool control = qobject_cast<QLabel*>(x) || qobject_cast<QAbstractButton*>(x) ||
                         qobject_cast<QLineEdit*>(x) || qobject_cast<QComboBox*>(x);
    if (!control) continue;
    const QRect r(x->mapTo(root, QPoint(0, 0)), x->size());
    EXPECT_LE(r.right(), area_width) << x->objectName().toStdString() << " reaches past the window";
    if (auto* l = qobject_cast<QLabel*>(x); l && !l->wordWrap() && !l->text().isEmpty()) {
      // One pixel of slack: a label with no word wrap that is narrower than its size hint by more
      // than that counts as cut off. Buttons get the same check below.
      EXPECT_GE(l->width(), l->sizeHint().width() - 1) << l->objectName().toStdString() << ": " << l->text().toStdString();
    }
    if (auto* b = qobject_cast<QAbstractButton*>(x); b && !b->text().isEmpty()) {
      EXPECT_GE(b->width(), b->sizeHint().width() - 1) << b->objectName().toStdString() << ": " << b->text().toStdString();
    }
  }
}

void capture(QWidget* w, const std::string& name) {
  // Lets layout and painting settle before measuring and saving.
  test::pump(40);
  expect_fits(w, w->width());
  test::save_screenshot(w, name);
}

// The whole scrolled content as one tall picture.
void capture_content(QWidget* window, const char* area_name, const std::string& name) {
  auto* area = find<QScrollArea>(window, area_name);
  ASSERT_NE(area, nullptr);
  QWidget* content = area->widget();
  // The content must fit the viewport's width; only its height may scroll.
  EXPECT_LE(content->width(), area->viewport()->width()) << "content wider than its window";
  test::pump(20);
  // Height is the larger of the current height and the size hint, so content shorter than its hint
  // is still drawn whole; e.g. height 600 with hint 900 gives a 900-tall picture.
  const QSize full(content->width(), std::max(content->height(), content->sizeHint().height()));
  QPixmap pix(full);
  // Filled with the theme's window colour first, so areas the content does not paint match the
  // theme.
  pix.fill(content->palette().color(QPalette::Window));
  content->render(&pix);
  expect_fits(content, area->viewport()->width());
  const QString path = QString::fromUtf8(KIVO_ARTIFACT_DIR) + "/gui/" + QString::fromStdString(name) + ".png";
  EXPECT_TRUE(pix.save(path)) << path.toStdString();
}

TEST_F(SettingsScreenshots, SettingsWindowAndContent) {
  // Without PDF support the dialog shows its install link, so it appears in the captures.
  pdf_present = false;
  for_each_look([&](const std::string& suffix) {
    // The tag list includes a long name and a non-Latin name so the width checks meet them.
    set_settings({{"TAG_LIST", {"仕事", "idea", "research", "meeting-notes-2024-long-name", "todo", "private", "draft",
                                "english", "design", "bug", "urgent", "ref"}},
                  {"TAG_ENABLED", {"idea", "todo"}},
                  {"SELECTION_ORDER", {"date", "time", "project", "title", "todo", "idea"}},
                  {"TAG_PATTERN", "[{tag}]"}});
    run_dialog([&](QWidget* w) {
      capture(w, "settings_window_" + suffix);
      capture_content(w, "settings_canvas", "settings_content_" + suffix);
      // Turns remove mode on for the third capture and off again before cancelling.
      click(w, "btn_remove");
      test::pump(20);
      capture_content(w, "settings_canvas", "settings_content_remove_mode_" + suffix);
      click(w, "btn_remove");
      click(w, "btn_cancel");
    });
  });
}

TEST_F(SettingsScreenshots, ChildWindows) {
  for_each_look([&](const std::string& suffix) {
    run_dialog([&](QWidget* w) {
      click(w, "btn_title_details");
      QWidget* title = test::find_window("title_details_dialog");
      ASSERT_NE(title, nullptr);
      // Leaves the details window open and changed, so Apply in the main dialog shows
      // `settings_children_open_box`; cancelling that box keeps both windows.
      click(title, "date_d");
      test::retype(find<QLineEdit>(title, "date_sep_entry"), "");
      capture(title, "settings_title_details_" + suffix);
      OnWindow still_open("settings_children_open_box", [&](QWidget* box) {
        capture(box, "settings_children_open_" + suffix);
        find<QAbstractButton>(box, "cancel_button")->click();
      });
      click(w, "btn_apply");
      EXPECT_TRUE(still_open.fired());
      click(title, "details_cancel");

      click(w, "btn_output_details");
      QWidget* output = test::find_window("output_details_dialog");
      ASSERT_NE(output, nullptr);
      capture(output, "settings_output_details_" + suffix);
      capture_content(output, "details_scroll", "settings_output_details_content_" + suffix);
      // 10.5 is refused as a body font size (whole numbers only), so saving shows
      // `invalid_number_box`.
      test::retype(find<QLineEdit>(output, "pdf_body_font_size"), "10.5");
      OnWindow invalid("invalid_number_box", [&](QWidget* box) {
        capture(box, "settings_invalid_number_" + suffix);
        find<QAbstractButton>(box, "ok_button")->click();
      });
      click(output, "details_save");
      EXPECT_TRUE(invalid.fired());
      click(output, "details_cancel");

      click(w, "btn_crash_buffer_details");
      QWidget* crash = test::find_window("crash_buffer_details_dialog");
      ASSERT_NE(crash, nullptr);
      capture(crash, "settings_crash_buffer_details_" + suffix);
      click(crash, "btn_crash_buffer_cancel");
      click(w, "btn_cancel");
    });
  });
}

TEST_F(SettingsScreenshots, WarningsQuestionsAndProgress) {
  pdf_present = false;
  for_each_look([&](const std::string& suffix) {
    set_settings({{"TITLE_PARTS", "title"}, {"OUTPUT_FORMAT", {"html"}}});
    // Atomic because the fake installer polls it from the installer's thread while the GUI thread
    // sets it.
    std::atomic<bool> release{false};
    // The fake installer blocks until `release` is set, holding the progress window up long enough
    // to capture it.
    config.install_pdf_library_fn = [&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return true;
    };
    run_dialog([&](QWidget* w) {
      // With only title as a title part and only html as a format, unchecking either one raises
      // its warning.
      for (auto [box, warning] : {std::pair{"title_part_title", "title_parts_warning"},
                                  std::pair{"cb_fmt_html", "output_formats_warning"}}) {
        click(w, box);
        QWidget* shown = test::wait_for_window(warning, 2000);
        ASSERT_NE(shown, nullptr);
        capture(shown, std::string("settings_") + warning + "_" + suffix);
        click(shown, "ok_button");
      }

      // The invalid-character note is a window of its own: drawn onto the dialog where it shows.
      auto* sep = find<QLineEdit>(w, "title_sep_entry");
      // Scrolls the separator into view with a 120-pixel vertical margin, leaving room for the
      // note beside it.
      find<QScrollArea>(w, "settings_canvas")->ensureWidgetVisible(sep, 50, 120);
      test::pump(20);
      test::retype(sep, "?");
      auto* note = w->findChild<QLabel*>("invalidCharPopup");
      ASSERT_TRUE(note && note->isVisible());
      test::pump(40);
      QPixmap shot = w->grab();
      QPainter p(&shot);
      // Both positions are in screen coordinates, so their difference places the note onto the
      // grab where it appears.
      p.drawPixmap(note->pos() - w->pos(), note->grab());
      p.end();
      EXPECT_TRUE(shot.save(QString::fromUtf8(KIVO_ARTIFACT_DIR) + "/gui/settings_invalid_char_" +
                            QString::fromStdString(suffix) + ".png"));
      // Puts an allowed character back before the next step.
      test::retype(sep, "_");

      test::type_into(find<QLineEdit>(w, "save_dir_entry"), "/archive");  // an edit, so closing asks
      OnWindow question("settings_close_confirm_box", [&](QWidget* box) {
        capture(box, "settings_close_confirm_" + suffix);
        find<QAbstractButton>(box, "cancel_button")->click();
      });
      // Cancelling the question keeps the dialog open for the PDF steps.
      w->close();
      EXPECT_TRUE(question.fired());

      OnWindow yes("pdf_install_confirm_box", [&](QWidget* box) {
        capture(box, "settings_pdf_install_confirm_" + suffix);
        find<QAbstractButton>(box, "yes_button")->click();
      });
      OnWindow done("pdf_install_result_box", [&](QWidget* box) {
        capture(box, "settings_pdf_install_result_" + suffix);
        find<QAbstractButton>(box, "ok_button")->click();
      });
      // Confirm with Yes, then the progress window shows while the fake installer waits, then the
      // result box.
      QTest::mouseClick(find<QLabel>(w, "link_pdf_install"), Qt::LeftButton);
      QWidget* progress = test::wait_for_window("pdf_install_progress", 2000);
      ASSERT_NE(progress, nullptr);
      capture(progress, "settings_pdf_install_progress_" + suffix);
      // Released only after the progress capture, so the result box comes after it.
      release = true;
      EXPECT_TRUE(test::wait_until([&] { return done.fired(); }, 5000));

      click(w, "btn_cancel");
    });
  });
}

}  // namespace
}  // namespace kivo::ui::settings

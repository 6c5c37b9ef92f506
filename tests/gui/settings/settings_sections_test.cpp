// The sections of the settings dialog: title builder and its details window, tag editor, output
// formats and the Output Details window, language, appearance, save location and update check
// (auto-recovery is in recovery_section_test.cpp).
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/localization.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "journal/recovery.h"
#include "settings_fixture.h"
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

// The shared fixture under a name for this file's tests.
class SettingsSectionsTest : public test::SettingsTest {};

// The text the dialog keeps in the label's `previewText` property.
std::string preview_of(QWidget* w) {
  return find<QLabel>(w, "preview_label")->property("previewText").toString().toStdString();
}

// Retypes rather than appends, so any text left in the entry is replaced.
void add_tag(QWidget* w, const QString& text) {
  auto* entry = find<QLineEdit>(w, "new_tag_entry");
  retype(entry, text);
  QTest::keyClick(entry, Qt::Key_Return);
  // The tag is taken a moment after Return; every outcome (added, duplicate, limit) clears the
  // entry, so wait for that rather than for a fixed time a loaded machine may not give.
  test::wait_until([entry] { return entry->text().isEmpty(); }, 5000);
  test::pump(30);
}

// Counts visible top-level windows with this object name; used to prove repeated clicks open one
// window.
int visible_windows(const QString& name) {
  int n = 0;
  for (QWidget* t : QApplication::topLevelWidgets()) n += t->objectName() == name && t->isVisible();
  return n;
}

// ---- Pure rules ------------------------------------------------------------------------------

TEST(SettingsRules, DateAndTimeFormatsReadAsComponentsAndSeparator) {
  struct Case {
    std::string format;
    bool time;
    std::string order;
    std::optional<std::string> separator;
  };
  // `order` is the component letters in sequence; a format with one component or none has no
  // separator to read (nullopt). "%Y%m" reads an empty separator, and "%I:%M %p" reads as HM with
  // ":".
  const std::vector<Case> cases = {
      {"%Y_%m_%d", false, "Ymd", "_"},       {"%d.%m.%Y", false, "dmY", "."}, {"%Y%m", false, "Ym", ""},
      {"%m", false, "m", std::nullopt},      {"", false, "", std::nullopt},  {"%H%M%S", true, "HMS", ""},
      {"%I:%M %p", true, "HM", ":"},         {"%S-%H", true, "SH", "-"},
  };
  for (const auto& c : cases) {
    const FormatReading r = read_date_time_format(c.format, c.time);
    EXPECT_EQ(std::string(r.order.begin(), r.order.end()), c.order) << c.format;
    EXPECT_EQ(r.separator, c.separator) << c.format;
  }
  // Only checked components are kept, in the given order: ({'H','M'},{'M'}) gives "%M". Nothing
  // checked gives the default for the kind: %Y_%m_%d for dates, %H%M%S for times.
  EXPECT_EQ(rebuild_date_time_format({'d', 'Y'}, {'d', 'Y'}, "/", false), "%d/%Y");
  EXPECT_EQ(rebuild_date_time_format({'H', 'M'}, {'M'}, ":", true), "%M");
  EXPECT_EQ(rebuild_date_time_format({'Y'}, {}, "-", false), "%Y_%m_%d") << "nothing checked: the default";
  EXPECT_EQ(rebuild_date_time_format({}, {}, "", true), "%H%M%S");
}

TEST(SettingsRules, NumbersNewTagsAndThePreviewLine) {
  // Spaces around the number, an exponent and a leading dot are accepted; a comma, nan, inf and
  // trailing units are not.
  for (const char* ok : {"12.5", "20", " 7 ", "0.5", "1e1", ".5"}) EXPECT_TRUE(is_decimal_text(ok)) << ok;
  for (const char* bad : {"", "abc", "1,5", "nan", "inf", "12.5mm"}) EXPECT_FALSE(is_decimal_text(bad)) << bad;
  for (const char* ok : {"10", "+3", " 14 "}) EXPECT_TRUE(is_whole_number_text(ok)) << ok;
  for (const char* bad : {"10.5", "1e1", "ten", ""}) EXPECT_FALSE(is_whole_number_text(bad)) << bad;

  const std::vector<std::pair<std::string, std::string>> tags = {
      {"[work]", "work"}, {"  idea ", "idea"}, {"[[x]]", "x"}, {"[ a ]", " a "}, {"a:b", "a：b"}, {"[]", ""}, {"  ", ""}};
  for (const auto& [typed, tag] : tags) EXPECT_EQ(clean_new_tag(typed), tag) << typed;

  // The third argument puts tags before the title; the fourth, when false, leaves them out.
  EXPECT_EQ(compose_preview("T", {"#a", "#b"}, false, true), "T #a #b");
  EXPECT_EQ(compose_preview("T", {"#a", "#b"}, true, true), "#a #b T");
  EXPECT_EQ(compose_preview("T", {"#a"}, true, false), "T") << "tags shown nowhere: the title alone";
  // An empty title keeps the leading separator space.
  EXPECT_EQ(compose_preview("", {"#a"}, false, true), " #a") << "only trailing spaces go";
}

TEST(SettingsRules, TheFontCatalogueListsExistingFilesOnce) {
  const auto fonts = pdf_font_catalogue();
  std::set<std::string> paths;
  for (const auto& f : fonts) {
    EXPECT_TRUE(fs::exists(f.path)) << f.path;
    EXPECT_FALSE(f.name.empty());
    EXPECT_TRUE(paths.insert(f.path).second) << "twice: " << f.path;
  }
  // Every table entry that exists on disk appears exactly once, and missing ones never.
  for (const auto& w : windows_font_table()) EXPECT_EQ(paths.count(w.path), fs::exists(w.path) ? 1u : 0u);
}

// ---- Title builder ---------------------------------------------------------------------------

TEST_F(SettingsSectionsTest, TitlePartsFollowTheOrderInWhichTheyWereChecked) {
  // Starts with time as the only part.
  set_settings({{"TITLE_PARTS", "time"}});
  run_dialog([](QWidget* w) {
    click(w, "title_part_title");
    click(w, "title_part_date");
    // Unchecking drops time; checking it again puts it last, after title and date.
    click(w, "title_part_time");  // off
    EXPECT_EQ(env_get("TITLE_PARTS"), "title,date");
    // The default date format gives Title_YYYY_MM_DD.
    EXPECT_TRUE(QString::fromStdString(preview_of(w)).contains(QRegularExpression("^Title_\\d{4}_\\d{2}_\\d{2}$")))
        << preview_of(w);
    click(w, "title_part_time");  // on again: last
    EXPECT_EQ(env_get("TITLE_PARTS"), "title,date,time");
    click(w, "btn_title_reset");
    EXPECT_EQ(env_get("TITLE_PARTS"), "date,time,project,title");
    EXPECT_EQ(env_get("TITLE_SEPARATOR"), "_");
    click(w, "btn_cancel");
  });
}

TEST_F(SettingsSectionsTest, RemovingTheLastTitlePartOrFormatIsRefused) {
  struct Case {
    const char* box;
    const char* warning;
    const char* env;
    std::string env_value;
    std::string text;
  };
  // Each setting holds exactly one item, so unchecking it must be refused.
  set_settings({{"TITLE_PARTS", "title"}, {"OUTPUT_FORMAT", {"md"}}});
  const std::vector<Case> cases = {
      {"title_part_title", "title_parts_warning", "TITLE_PARTS", "title", "Cannot remove all title elements."},
      {"cb_fmt_md", "output_formats_warning", "OUTPUT_FORMAT", "md", "Cannot remove all output formats."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    EXPECT_FALSE(run_dialog([&](QWidget* w) {
      auto* box = find<QCheckBox>(w, c.box);
      box->click();
      // A second click while the warning is up must not open another one.
      box->click();  // twice: still one warning
      EXPECT_TRUE(box->isChecked());
      EXPECT_EQ(env_get(c.env), c.env_value);
      QWidget* warning = test::wait_for_window(c.warning, 2000);
      ASSERT_NE(warning, nullptr);
      test::pump(30);
      EXPECT_EQ(visible_windows(c.warning), 1);
      EXPECT_EQ(find<QLabel>(warning, "warning_text")->text().toStdString(), c.text);
      click(warning, "ok_button");
      EXPECT_FALSE(warning->isVisible());
      // `run_dialog` returns false because the dialog closes without applying.
      w->close();  // nothing changed: closes without a question
    }));
  }
}

TEST_F(SettingsSectionsTest, TheSeparatorShowsSpacesAndRefusesFileNameCharacters) {
  run_dialog([](QWidget* w) {
    auto* sep = find<QLineEdit>(w, "title_sep_entry");
    retype(sep, " ");
    // A space is shown as ␣ in the entry but staged as a real space.
    EXPECT_EQ(sep->text().toStdString(), "␣");
    EXPECT_EQ(env_get("TITLE_SEPARATOR"), " ");
    retype(sep, ":");
    // A colon is refused in file names: staged full-width, with the note shown.
    EXPECT_EQ(sep->text().toStdString(), "：");
    EXPECT_EQ(env_get("TITLE_SEPARATOR"), "：");
    auto* popup = w->findChild<QLabel*>("invalidCharPopup");
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->text().toStdString(), "Contains characters invalid in filenames. Converting to full-width.");
    retype(sep, "");
    EXPECT_EQ(sep->placeholderText().toStdString(), "none");
    EXPECT_EQ(env_get("TITLE_SEPARATOR"), "");
    type_into(sep, "abcdefghijklmnopqrstu");
    // Typing into the emptied entry keeps only the first 16 characters.
    EXPECT_EQ(env_get("TITLE_SEPARATOR"), "abcdefghijklmnop") << "at most 16 characters";
    click(w, "btn_apply");
  });
  EXPECT_EQ(file()["TITLE_SEPARATOR"], "abcdefghijklmnop");
}

TEST_F(SettingsSectionsTest, ThePreviewFollowsTheTemplateAndTheTags) {
  // TIME_FORMAT %H gives two digits, so the preview reads Title-NN.
  set_settings({{"TITLE_PARTS", "title,time"},
                {"TITLE_SEPARATOR", "-"},
                {"TIME_FORMAT", "%H"},
                {"TAG_LIST", {"a", "b", "c"}},
                {"TAG_ENABLED", Json::array()},
                {"TAG_POSITION", "head"}});
  run_dialog([](QWidget* w) {
    const QRegularExpression title_time("^Title-\\d{2}$");
    EXPECT_TRUE(QString::fromStdString(preview_of(w)).contains(title_time)) << preview_of(w);
    click(w, "rb_tail");
    auto* pattern = find<QLineEdit>(w, "pattern_entry");
    // Cursor at the start, so "#" lands before {tag} and tags a and b show as "#a #b".
    pattern->setCursorPosition(0);
    type_into(pattern, "#");
    click(w, "tag_cb_0");  // a
    click(w, "tag_cb_1");  // b
    EXPECT_TRUE(QString::fromStdString(preview_of(w)).contains(QRegularExpression("^Title-\\d{2} #a #b$")))
        << preview_of(w);
    click(w, "rb_head");
    EXPECT_TRUE(QString::fromStdString(preview_of(w)).contains(QRegularExpression("^#a #b Title-\\d{2}$")))
        << preview_of(w);
    // Tags applied nowhere in the title: the title alone.
    click(w, "cb_apply_filename");
    EXPECT_TRUE(QString::fromStdString(preview_of(w)).contains(title_time)) << preview_of(w);
    // Switching the language relabels the title part in the preview.
    find<QComboBox>(w, "lang_combo")->setCurrentText("ja");
    EXPECT_TRUE(QString::fromStdString(preview_of(w)).contains(QRegularExpression("^タイトル-\\d{2}$")))
        << preview_of(w);
    click(w, "btn_cancel");
  });
}

// ---- Date and time details -------------------------------------------------------------------

TEST_F(SettingsSectionsTest, DetailsWindowBuildsFormatsAndSavesThem) {
  EXPECT_TRUE(run_dialog([](QWidget* w) {
    click(w, "btn_title_details");
    click(w, "btn_title_details");  // a second click raises the same window
    EXPECT_EQ(visible_windows("title_details_dialog"), 1);
    QWidget* d = test::find_window("title_details_dialog");
    ASSERT_NE(d, nullptr);
    // Unchecking all three date parts stages the default.
    for (const char* c : {"date_Y", "date_m", "date_d"}) click(d, c);
    EXPECT_EQ(env_get("DATE_FORMAT"), "%Y_%m_%d") << "nothing checked: the default";
    // Checking d then Y gives the order dY.
    click(d, "date_d");
    click(d, "date_Y");
    auto* sep = find<QLineEdit>(d, "date_sep_entry");
    retype(sep, "");
    EXPECT_EQ(env_get("DATE_FORMAT"), "%d%Y");
    EXPECT_EQ(sep->placeholderText().toStdString(), "none");
    // "/" is refused in file names and staged full-width.
    retype(sep, "/");  // refused character: full width
    EXPECT_EQ(env_get("DATE_FORMAT"), "%d／%Y");
    click(d, "time_reset");
    EXPECT_EQ(env_get("TIME_FORMAT"), "%H%M%S");
    click(d, "details_save");
    EXPECT_FALSE(d->isVisible());
    click(w, "btn_apply");
  }));
  // The separator read from the saved format is stored too; the time separator is empty because
  // the time format was reset to %H%M%S.
  EXPECT_EQ(file()["DATE_FORMAT"], "%d／%Y");
  EXPECT_EQ(file()["DATE_SEPARATOR"], "／");
  EXPECT_EQ(file()["TIME_SEPARATOR"], "");
}

TEST_F(SettingsSectionsTest, DetailsCancelAndCloseButtonPutTheFormatsBack) {
  // DATE_SEPARATOR says "_" but the format uses "-"; the entry must show the one read from the
  // format.
  set_settings({{"TIME_FORMAT", "%H%M%S"}, {"DATE_FORMAT", "%Y-%m-%d"}, {"DATE_SEPARATOR", "_"}});
  run_dialog([](QWidget* w) {
    // The preview shows the current time: compare its shape, not its digits, so a second
    // passing during the test changes nothing.
    auto shape = [](std::string s) {
      for (char& c : s)
        if (c >= '0' && c <= '9') c = '#';
      return s;
    };
    const std::string preview_before = shape(preview_of(w));
    // Two ways to abandon an edit, each checked to restore TIME_FORMAT and the preview.
    for (const char* how : {"cancel button", "close button, No"}) {
      SCOPED_TRACE(how);
      click(w, "btn_title_details");
      QWidget* d = test::find_window("title_details_dialog");
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(find<QLineEdit>(d, "date_sep_entry")->text().toStdString(), "-") << "read from the format";
      click(d, "time_H");
      EXPECT_EQ(env_get("TIME_FORMAT"), "%M%S");
      EXPECT_NE(shape(preview_of(w)), preview_before);
      if (std::string(how) == "cancel button") {
        click(d, "details_cancel");
      } else {
        // Registered before `close`; answering No discards the staged formats.
        AnswerBox no("title_details_close_box", "no_button");
        d->close();
        EXPECT_TRUE(no.fired());
      }
      EXPECT_FALSE(d->isVisible());
      EXPECT_EQ(env_get("TIME_FORMAT"), "%H%M%S");
      EXPECT_EQ(env_get("DATE_FORMAT"), "%Y-%m-%d") << "an untouched format is never rewritten";
      EXPECT_EQ(shape(preview_of(w)), preview_before);
    }
    w->close();  // nothing staged any more: no question
  });
}

// ---- Tags ------------------------------------------------------------------------------------

TEST_F(SettingsSectionsTest, AddingTagsCleansRefusesDuplicatesAndStopsAtFifty) {
  Json many = Json::array();
  // 49 tags, so one more reaches the limit of 50.
  for (int i = 0; i < 49; ++i) many.push_back("t" + std::to_string(i));
  set_settings({{"TAG_LIST", many}});
  EXPECT_TRUE(run_dialog([](QWidget* w) {
    EXPECT_FALSE(find<QLabel>(w, "empty_label")->isVisible());
    add_tag(w, "[work]");
    // The new tag gets index 49, and it is checked when added.
    auto* box = w->findChild<QCheckBox*>("tag_cb_49");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), "work");
    EXPECT_TRUE(box->isChecked());
    add_tag(w, "Work");  // same ignoring case: cleared silently
    EXPECT_TRUE(find<QLineEdit>(w, "new_tag_entry")->text().isEmpty());
    // Registered before the add that triggers the limit box.
    AnswerBox limit("tags_max_box", "ok_button");
    add_tag(w, "fifty-first");
    EXPECT_TRUE(limit.fired());
    EXPECT_EQ(limit.text(), "You have reached the 50-tag limit");
    click(w, "btn_apply");
  }));
  const Json f = file();
  ASSERT_EQ(f["TAG_LIST"].size(), 50u);
  EXPECT_EQ(f["TAG_LIST"].back(), "work");
  // Only the newly added tag is enabled.
  EXPECT_EQ(f["TAG_ENABLED"], Json::array({"work"}));
}

TEST_F(SettingsSectionsTest, ThePatternAlwaysKeepsTheTagPlaceholder) {
  EXPECT_TRUE(run_dialog([](QWidget* w) {
    auto* pattern = find<QLineEdit>(w, "pattern_entry");
    EXPECT_EQ(pattern->text().toStdString(), "{tag}");
    retype(pattern, "");
    EXPECT_EQ(pattern->text().toStdString(), "{tag}") << "emptied: back at once";
    pattern->setCursorPosition(0);
    type_into(pattern, "# ");
    EXPECT_EQ(pattern->text().toStdString(), "#␣{tag}");
    pattern->setCursorPosition(static_cast<int>(pattern->text().size()));
    // Backspace breaks the placeholder, so the pattern falls back to "{tag}".
    QTest::keyClick(pattern, Qt::Key_Backspace);  // "{tag" is not a pattern
    EXPECT_EQ(pattern->text().toStdString(), "{tag}");
    retype(pattern, "");
    pattern->setCursorPosition(0);
    type_into(pattern, "<");
    // `end(false)` moves the cursor to the end without selecting.
    pattern->end(false);
    type_into(pattern, ">");
    // "<" and ">" are refused in file names and stored full-width.
    EXPECT_EQ(pattern->text().toStdString(), "＜{tag}＞");
    bool note_shown = false;
    // More than one label can carry this name; any visible one counts.
    for (QLabel* note : w->findChildren<QLabel*>("invalidCharPopup")) note_shown = note_shown || note->isVisible();
    EXPECT_TRUE(note_shown);
    click(w, "btn_apply");
  }));
  EXPECT_EQ(file()["TAG_PATTERN"], "＜{tag}＞");
}

TEST_F(SettingsSectionsTest, RemoveModeSelectAllAndClearAll) {
  // b and c start enabled, with c before b in the selection order.
  set_settings({{"TAG_LIST", {"a", "b", "c"}},
                {"TAG_ENABLED", {"b", "c"}},
                {"SELECTION_ORDER", {"date", "c", "b"}},
                {"TITLE_PARTS", "date"}});
  EXPECT_TRUE(run_dialog([](QWidget* w) {
    auto* remove = find<QPushButton>(w, "btn_remove");
    remove->click();
    EXPECT_EQ(remove->text().toStdString(), "Done");
    // The tag grid is redrawn from the event loop.
    EXPECT_TRUE(test::wait_until([w] { return w->findChild<QPushButton*>("tag_remove_2") != nullptr; }));
    click(w, "tag_remove_2");  // c
    // Removing c (index 2) leaves two tags, so `tag_remove_2` disappears.
    EXPECT_TRUE(test::wait_until([w] { return w->findChild<QPushButton*>("tag_remove_2") == nullptr; }));
    remove->click();
    EXPECT_EQ(remove->text().toStdString(), "Remove");
    EXPECT_TRUE(test::wait_until([w] { return w->findChild<QCheckBox*>("tag_cb_1") != nullptr; }));
    QTest::mouseClick(find<QLabel>(w, "clear_all_link"), Qt::LeftButton);
    EXPECT_FALSE(find<QCheckBox>(w, "tag_cb_0")->isChecked());
    EXPECT_FALSE(find<QCheckBox>(w, "tag_cb_1")->isChecked());
    // b is checked first and a is added by select-all, so the enabled order is b, a and
    // SELECTION_ORDER becomes date, b, a.
    click(w, "tag_cb_1");  // b
    QTest::mouseClick(find<QLabel>(w, "select_all_link"), Qt::LeftButton);
    EXPECT_TRUE(find<QCheckBox>(w, "tag_cb_0")->isChecked());
    click(w, "btn_apply");
  }));
  const Json f = file();
  EXPECT_EQ(f["TAG_LIST"], Json::array({"a", "b"}));
  EXPECT_EQ(f["TAG_ENABLED"], Json::array({"b", "a"}));
  EXPECT_EQ(f["SELECTION_ORDER"], Json::array({"date", "b", "a"}));
}

TEST_F(SettingsSectionsTest, PositionAndTargetsAreStored) {
  // All three targets start off and the position at head; each click below flips one.
  set_settings({{"TAG_POSITION", "head"}, {"TAG_APPLY_TO_BODY_TITLE", false}, {"BODY_INCLUDE_TAGS", false}});
  EXPECT_TRUE(run_dialog([](QWidget* w) {
    click(w, "rb_tail");
    click(w, "cb_apply_filename");
    click(w, "cb_apply_body_title");
    click(w, "cb_apply_body_head");
    // BODY_INCLUDE_TAGS is staged in the environment as soon as it is clicked.
    EXPECT_EQ(env_get("BODY_INCLUDE_TAGS"), "1");
    click(w, "btn_apply");
  }));
  const Json f = file();
  EXPECT_EQ(f["TAG_POSITION"], "tail");
  EXPECT_EQ(f["TAG_APPLY_TO_FILENAME"], false);
  EXPECT_EQ(f["TAG_APPLY_TO_BODY_TITLE"], true);
  EXPECT_EQ(f["BODY_INCLUDE_TAGS"], true);
}

// ---- Output formats and details --------------------------------------------------------------

TEST_F(SettingsSectionsTest, FormatsAreStagedInTheFixedOrder) {
  EXPECT_TRUE(run_dialog([](QWidget* w) {
    // html starts checked; checking pdf then md stages them in the fixed order html, md, pdf, not
    // click order, under both variable names.
    click(w, "cb_fmt_pdf");
    click(w, "cb_fmt_md");
    EXPECT_EQ(env_get("OUTPUT_FORMATS"), "html,md,pdf");
    EXPECT_EQ(env_get("OUTPUT_FORMAT"), "html,md,pdf");
    // Unchecking html leaves md and pdf.
    click(w, "cb_fmt_html");
    click(w, "btn_apply");
  }));
  EXPECT_EQ(file()["OUTPUT_FORMAT"], Json::array({"md", "pdf"}));
}

TEST_F(SettingsSectionsTest, KeepReasoningSwitchIsOffUntilTurnedOnAndIsStored) {
  EXPECT_TRUE(run_dialog([](QWidget* w) {
    auto* box = find<QCheckBox>(w, "cb_keep_reasoning");
    EXPECT_FALSE(box->isChecked());
    click(w, "cb_keep_reasoning");
    // The renderers read the environment first, so the change applies to the next save at once.
    EXPECT_EQ(env_get("KEEP_REASONING"), "1");
    click(w, "btn_apply");
  }));
  EXPECT_EQ(file()["KEEP_REASONING"], true);
  // A second run reads the stored true back, then turns it off.
  EXPECT_TRUE(run_dialog([](QWidget* w) {
    EXPECT_TRUE(find<QCheckBox>(w, "cb_keep_reasoning")->isChecked());
    click(w, "cb_keep_reasoning");
    click(w, "btn_apply");
  }));
  EXPECT_EQ(file()["KEEP_REASONING"], false);
}

TEST_F(SettingsSectionsTest, SwitchesThatAreOnUntilTurnedOffAreStored) {
  struct Switch {
    const char* box;
    const char* key;
    std::optional<std::string> env_when_off;  // what the renderers read at once, where they do
  };
  // nullopt means nothing is read at once, so the environment check is skipped.
  for (const Switch& sw : {Switch{"cb_markdown_images_as_files", "MARKDOWN_IMAGES_AS_FILES", "0"},
                           Switch{"cb_import_names_use_conversation_time", "IMPORT_NAMES_USE_CONVERSATION_TIME",
                                  std::nullopt}}) {
    SCOPED_TRACE(sw.key);
    EXPECT_TRUE(run_dialog([&](QWidget* w) {
      EXPECT_TRUE(find<QCheckBox>(w, sw.box)->isChecked());
      click(w, sw.box);
      if (sw.env_when_off) EXPECT_EQ(env_get(sw.key), *sw.env_when_off);
      click(w, "btn_apply");
    }));
    EXPECT_EQ(file()[sw.key], false);
    EXPECT_TRUE(run_dialog([&](QWidget* w) {
      EXPECT_FALSE(find<QCheckBox>(w, sw.box)->isChecked());
      click(w, sw.box);
      click(w, "btn_apply");
    }));
    EXPECT_EQ(file()[sw.key], true);
  }
}

TEST_F(SettingsSectionsTest, OutputDetailsEditFoldersHtmlAndPdfSettings) {
  // The margin is stored as a number and the txt switch as the text "true", to check both forms on
  // save.
  set_settings({{"PDF_MARGIN_MM", 20.0}, {"USE_TXT_SUBFOLDER", "true"}});
  next_directory = "/out/html";
  EXPECT_TRUE(run_dialog([&](QWidget* w) {
    click(w, "btn_output_details");
    QWidget* d = test::find_window("output_details_dialog");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(find<QCheckBox>(d, "subfolder_txt")->isChecked());
    click(d, "browse_html");
    EXPECT_EQ(find<QLineEdit>(d, "folder_html")->text().toStdString(), "/out/html");
    // Surrounding spaces are trimmed on save, storing "/out/md".
    retype(find<QLineEdit>(d, "folder_md"), "  /out/md  ");
    click(d, "subfolder_pdf");
    // Index 0 is the simple style.
    find<QComboBox>(d, "html_style")->setCurrentIndex(0);  // simple
    find<QComboBox>(d, "page_size")->setCurrentText("LETTER");
    click(d, "landscape");
    // Refused numbers keep the window open and the record as it was.
    const std::vector<std::pair<const char*, const char*>> refused = {
        {"pdf_body_font_size", "10.5"}, {"pdf_margin_mm", "abc"}, {"pdf_title_font_size", "0"},
        {"pdf_line_spacing_mm", "-1"}};
    for (const auto& [field, value] : refused) {
      SCOPED_TRACE(field);
      auto* e = find<QLineEdit>(d, field);
      const QString old = e->text();
      retype(e, value);
      AnswerBox warn("invalid_number_box", "ok_button");
      click(d, "details_save");
      EXPECT_TRUE(warn.fired());
      EXPECT_TRUE(d->isVisible());
      // Puts the old value back so the next case fails only on its own field.
      retype(e, old);
    }
    // The margin accepts a decimal.
    retype(find<QLineEdit>(d, "pdf_margin_mm"), "12.5");
    click(d, "details_save");
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(env_get("PDF_MARGIN_MM"), "12.5");
    EXPECT_EQ(env_get("HTML_STYLE"), "simple");
    EXPECT_EQ(env_get("PDF_LANDSCAPE"), "1");
    click(w, "btn_apply");
  }));
  // Only the html browse button asked the picker anything.
  EXPECT_EQ(picker_titles, std::vector<std::string>{"Select log save directory"});
  const Json f = file();
  EXPECT_EQ(f["HTML_SAVE_DIRECTORY"], "/out/html");
  EXPECT_EQ(f["MD_SAVE_DIRECTORY"], "/out/md");
  EXPECT_EQ(f["USE_PDF_SUBFOLDER"], false);
  EXPECT_EQ(f["HTML_STYLE"], "simple");
  EXPECT_EQ(f["PDF_PAGE_SIZE"], "LETTER");
  EXPECT_EQ(f["PDF_LANDSCAPE"], "1");
  // The edited margin is stored as text "12.5"; the untouched body font size stays a number.
  EXPECT_EQ(f["PDF_MARGIN_MM"], "12.5");
  EXPECT_EQ(f["PDF_BODY_FONT_SIZE"], 10) << "untouched values keep their stored form";
  EXPECT_EQ(f["USE_TXT_SUBFOLDER"], true) << "saved switches are booleans";
}

TEST_F(SettingsSectionsTest, HtmlAndPdfFontChoices) {
  set_settings({{"HTML_FONT_FAMILY", "Some Font"}});
  EXPECT_TRUE(run_dialog([&](QWidget* w) {
    click(w, "btn_output_details");
    QWidget* d = test::find_window("output_details_dialog");
    ASSERT_NE(d, nullptr);
    auto* html = find<QComboBox>(d, "html_font");
    EXPECT_EQ(html->currentText().toStdString(), "Some Font");
    EXPECT_EQ(html->itemText(0).toStdString(), "Restore default");
    // `setCurrentIndex` does not emit `activated`, so the test emits it as a user's pick would.
    html->setCurrentIndex(0);
    html->activated(0);
    EXPECT_TRUE(html->currentText().isEmpty());
    EXPECT_EQ(html->lineEdit()->placeholderText().toStdString(), "Font name");

    auto* pdf = find<QComboBox>(d, "pdf_font");
    QStringList items;
    for (int i = 0; i < pdf->count(); ++i) items << pdf->itemText(i);
    EXPECT_EQ(items, (QStringList{"Default (auto)", "Fake Gothic", "Fake Mincho", "Browse for file…"}));
    // A picked file that is in the catalogue (written with backslashes) shows by its name.
    next_file = "\\fonts\\FakeMincho.ttf";
    pdf->setCurrentIndex(3);
    pdf->activated(3);
    EXPECT_EQ(pdf->currentText().toStdString(), "Fake Mincho");
    // A cancelled picker puts the previous choice back.
    next_file.reset();
    const int browse = pdf->count() - 1;
    pdf->setCurrentIndex(browse);
    pdf->activated(browse);
    EXPECT_EQ(pdf->currentText().toStdString(), "Fake Mincho");
    click(d, "details_save");
    click(w, "btn_apply");
  }));
  EXPECT_EQ(file()["HTML_FONT_FAMILY"], "");
  EXPECT_EQ(file()["PDF_TTF_PATH"], "\\fonts\\FakeMincho.ttf");

  // An empty catalogue: the stored path is listed as an item of its own.
  config.pdf_fonts_fn = [] { return std::vector<FontChoice>{}; };
  run_dialog([](QWidget* w) {
    click(w, "btn_output_details");
    QWidget* d = test::find_window("output_details_dialog");
    ASSERT_NE(d, nullptr);
    auto* pdf = find<QComboBox>(d, "pdf_font");
    QStringList items;
    for (int i = 0; i < pdf->count(); ++i) items << pdf->itemText(i);
    EXPECT_EQ(items, (QStringList{"Default (auto)", "\\fonts\\FakeMincho.ttf", "Browse for file…"}))
        << "no catalogue: the stored file stays choosable";
    click(d, "details_cancel");
    click(w, "btn_cancel");
  });
}

TEST_F(SettingsSectionsTest, DetailsCloseButtonAsksOnlyAfterChanges) {
  run_dialog([](QWidget* w) {
    click(w, "btn_output_details");
    QWidget* d = test::find_window("output_details_dialog");
    ASSERT_NE(d, nullptr);
    // Records whether the question was ever shown.
    test::VisibilityWatch asked("output_details_close_box");
    // Nothing changed yet, so closing asks nothing.
    d->close();
    EXPECT_FALSE(d->isVisible());
    EXPECT_FALSE(asked.seen());
    click(w, "btn_output_details");
    d = test::find_window("output_details_dialog");
    retype(find<QLineEdit>(d, "folder_txt"), "/t");
    {
      // The block ends this `AnswerBox` before the next one watches the same box name.
      AnswerBox keep("output_details_close_box", "cancel_button");
      d->close();
      EXPECT_TRUE(keep.fired());
      EXPECT_TRUE(d->isVisible());
    }
    // Yes keeps the change; Apply then writes TXT_SAVE_DIRECTORY.
    AnswerBox yes("output_details_close_box", "yes_button");
    d->close();
    EXPECT_TRUE(yes.fired());
    EXPECT_FALSE(d->isVisible());
    click(w, "btn_apply");
  });
  EXPECT_EQ(file()["TXT_SAVE_DIRECTORY"], "/t");
}

TEST_F(SettingsSectionsTest, PdfSupportIsOfferedWhenMissingAndInstalledOnRequest) {
  struct Case {
    bool installs;
    std::string message;
    bool link_after;
  };
  // A successful install hides the link; a failed one keeps it.
  for (const Case& c : {Case{true, "PDF support setup completed.", false},
                        Case{false, "Setting up PDF support failed.", true}}) {
    SCOPED_TRACE(c.message);
    pdf_present = false;
    std::thread::id worker;
    // Records the thread it ran on, and sets `pdf_present` so the dialog's next check sees the
    // outcome.
    config.install_pdf_library_fn = [&] {
      worker = std::this_thread::get_id();
      pdf_present = c.installs;
      return c.installs;
    };
    run_dialog([&](QWidget* w) {
      auto* link = find<QLabel>(w, "link_pdf_install");
      ASSERT_TRUE(link && link->isVisible());
      AnswerBox confirm("pdf_install_confirm_box", "yes_button");
      AnswerBox result("pdf_install_result_box", "ok_button");
      QTest::mouseClick(link, Qt::LeftButton);
      EXPECT_TRUE(confirm.fired());
      // The result box comes after the installer finishes, so the test waits for it.
      EXPECT_TRUE(test::wait_until([&] { return result.fired(); }, 5000));
      EXPECT_EQ(result.text().substr(0, c.message.size()), c.message);
      // A failure names the fonts' packages, never the PDF library that is linked in.
      if (!c.installs) {
        EXPECT_NE(result.text().find("sudo apt install fonts-noto-cjk fonts-noto-color-emoji"),
                  std::string::npos)
            << result.text();
        EXPECT_EQ(result.text().find("libcairo"), std::string::npos) << result.text();
      }
      EXPECT_EQ(link->isVisible(), c.link_after);
      click(w, "btn_cancel");
    });
    EXPECT_NE(worker, std::this_thread::get_id()) << "the installer runs off the GUI thread";
  }
  pdf_present = true;
  // With PDF support present there is no link widget at all.
  run_dialog([](QWidget* w) {
    EXPECT_EQ(w->findChild<QLabel*>("link_pdf_install"), nullptr);
    click(w, "btn_cancel");
  });
}

// ---- Language, appearance, save location, toggles, version -----------------------------------

TEST_F(SettingsSectionsTest, SwitchingTheLanguageRelabelsEverySectionAndOpenWindows) {
  // Stored fr is not a choice the combo offers; the override is ja.
  set_settings({{"LANGUAGE", "fr"}});
  set_lang_override("ja");
  run_dialog([](QWidget* w) {
    auto* lang = find<QComboBox>(w, "lang_combo");
    EXPECT_EQ(lang->currentText().toStdString(), "ja") << "an unknown stored language shows ja";
    // All three child windows are opened so the relabel check reaches them.
    click(w, "btn_title_details");
    click(w, "btn_output_details");
    click(w, "btn_crash_buffer_details");
    lang->setCurrentText("en");
    const std::vector<std::pair<const char*, std::string>> expected = {
        {"hdr_lang", "Language"},
        {"hdr_appearance", "Appearance"},
        {"hdr_quick", "Applied immediately"},
        {"hdr_save", "Save Location"},
        {"hdr_formats", "Output formats"},
        {"cb_fmt_txt", "Plain text (txt)"},
        {"cb_keep_reasoning", "Keep the AI's reasoning summary (collapsed, before the answer)"},
        {"cb_markdown_images_as_files", "Save Markdown images as files (in a \"name_files\" folder beside the document)"},
        {"cb_use_kivo_log_subfolder", "Create a ChatGPT_KIVO_Log folder and save inside it"},
        {"cb_title_confirm", "Show title confirmation dialog before saving"},
        {"cb_use_temporary_chat_subfolder", "Save temporary chats in a subfolder"},
        {"cb_crash_buffer_enabled", "Enable Auto Recovery (capture mode only)"},
        {"hdr_title", "Title Configuration"},
        {"title_part_project", "Project"},
        {"btn_title_details", "Details…"},
        {"btn_title_reset", "Reset"},
        {"preview_frame", "Title Preview"},
        {"hdr_tags", "Tags"},
        {"btn_remove", "Remove"},
        {"pattern_hint", "{tag} is required as a placeholder. Add symbols before/after as needed."},
        {"rb_tail", "Tail"},
        {"cb_apply_body_head", "Body top"},
        {"empty_label", "No tags registered."},
        {"body_hdr", "Other elements to include at top of body"},
        {"hdr_update_check", "Notifications"},
        {"version_label", "Current version: 1.2.3"},
        {"lang_hint", "ja=Japanese / en=English"},
        {"btn_browse_save_dir", "Browse…"},
        {"btn_apply", "Apply and Close"},
        {"btn_cancel", "Cancel"},
    };
    // The shown text comes from whichever of label, button or group box the widget is.
    for (const auto& [name, text] : expected) {
      QWidget* x = w->findChild<QWidget*>(name);
      ASSERT_NE(x, nullptr) << name;
      QString shown;
      if (auto* l = qobject_cast<QLabel*>(x)) shown = l->text();
      if (auto* b = qobject_cast<QAbstractButton*>(x)) shown = b->text();
      if (auto* g = qobject_cast<QGroupBox*>(x)) shown = g->title();
      EXPECT_EQ(shown.toStdString(), text) << name;
    }
    // The window titles carry a [TEST] prefix.
    EXPECT_EQ(w->windowTitle().toStdString(), "[TEST] KIVO Settings");
    QWidget* title = test::find_window("title_details_dialog");
    QWidget* output = test::find_window("output_details_dialog");
    QWidget* crash = test::find_window("crash_buffer_details_dialog");
    ASSERT_TRUE(title && output && crash);
    EXPECT_EQ(find<QLabel>(title, "date_format_label")->text().toStdString(), "Date format");
    EXPECT_EQ(find<QCheckBox>(title, "time_M")->text().toStdString(), "Min");
    EXPECT_EQ(find<QLabel>(output, "hdr_pdf")->text().toStdString(), "PDF Settings");
    EXPECT_EQ(find<QComboBox>(output, "pdf_font")->itemText(0).toStdString(), "Default (auto)");
    EXPECT_EQ(find<QPushButton>(crash, "btn_crash_buffer_check")->text().toStdString(), "Check unsaved logs");
    EXPECT_EQ(crash->windowTitle().toStdString(), "[TEST] Auto Recovery — Details");
    click(w, "btn_cancel");
  });
}

TEST_F(SettingsSectionsTest, ThemeChoiceDarkensOpenWindowsAndIsStored) {
  set_settings({{"KIVO_TTK_THEME", "superhero"}});
  EXPECT_TRUE(run_dialog([](QWidget* w) {
    auto* theme = find<QComboBox>(w, "theme_combo");
    EXPECT_EQ(theme->currentText().toStdString(), "superhero");
    click(w, "btn_title_details");
    QWidget* d = test::find_window("title_details_dialog");
    // The theme change reaches the open details window too, not only the main dialog.
    theme->setCurrentText("cyborg");
    EXPECT_EQ(active_theme_name(w), "cyborg");
    EXPECT_EQ(active_theme_name(d), "cyborg");
    EXPECT_EQ(w->palette().color(QPalette::Window), theme_colors("cyborg")->bg);
    click(d, "details_cancel");
    click(w, "btn_apply");
  }));
  EXPECT_EQ(file()["KIVO_TTK_THEME"], "cyborg");
}

TEST_F(SettingsSectionsTest, SaveLocationBrowseResetAndQuickToggles) {
  next_directory = "/picked/folder";
  EXPECT_TRUE(run_dialog([](QWidget* w) {
    auto* entry = find<QLineEdit>(w, "save_dir_entry");
    click(w, "btn_browse_save_dir");
    EXPECT_EQ(entry->text().toStdString(), "/picked/folder");
    EXPECT_EQ(env_get("SAVE_DIRECTORY"), "/picked/folder");
    // Reset empties both the entry and the staged SAVE_DIRECTORY.
    click(w, "btn_reset_save_dir");
    EXPECT_TRUE(entry->text().isEmpty());
    EXPECT_EQ(env_get("SAVE_DIRECTORY"), "");
    EXPECT_EQ(w->findChild<QCheckBox*>("cb_use_code_chat_subfolder"), nullptr) << "not offered by this edition";
    click(w, "cb_use_project_subfolder");
    // Group-chat subfolder is staged in the environment at once; the project and URL switches are
    // checked only in the file.
    click(w, "cb_use_group_chat_subfolder");
    EXPECT_EQ(env_get("USE_GROUP_CHAT_SUBFOLDER"), "1");
    click(w, "body_cb_url");
    click(w, "btn_apply");
  }));
  const Json f = file();
  EXPECT_EQ(f["SAVE_DIRECTORY"], "");
  EXPECT_EQ(f["USE_PROJECT_SUBFOLDER"], true);
  EXPECT_EQ(f["USE_GROUP_CHAT_SUBFOLDER"], true);
  EXPECT_EQ(f["BODY_INCLUDE_URL"], true);
}

TEST_F(SettingsSectionsTest, TheVersionLineShowsADashWhenTheVersionIsUnknown) {
  // An empty version string shows as a dash.
  config.installed_version_fn = [] { return std::string(); };
  run_dialog([](QWidget* w) {
    EXPECT_EQ(find<QLabel>(w, "version_label")->text().toStdString(), "Current version: -");
    click(w, "btn_cancel");
  });
}

}  // namespace
}  // namespace kivo::ui::settings

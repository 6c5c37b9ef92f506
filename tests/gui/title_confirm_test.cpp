/*
 * Exercises the title confirmation flow in two layers. TitleRules calls the pure helpers directly:
 * low-line folding, tag labels and tag strings, tag stripping, final title cleanup and tolerant
 * reading of tag settings. TitleDialog turns TITLE_CONFIRM on and calls confirm_title_prompt,
 * which blocks while the dialog is open. An OnWindow hook runs its action on the window named
 * "confirm_title" to type, click or close it. The tests then check the returned (accepted, title)
 * pair, the geometry stored under "save_progress_popup" and the last selected tags. Settings,
 * environment and language are changed through the fixture before or during the prompt.
 */
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest/QTest>

#include "core/localization.h"
#include "core/logging.h"
#include "core/settings.h"
#include "gui_test_support.h"
#include "ui/low_line.h"
#include "ui/theme.h"
#include "ui/title_confirm.h"

namespace kivo::ui {
namespace {

using test::child;
using test::GuiTest;
using test::OnWindow;

// The full-width form that a typed or confirmed '/' is turned into, as the tests below expect.
constexpr const char* kFullSolidus = "\xEF\xBC\x8F";  // ／

// Sends a press and release at the label's centre with local and global positions. The release
// reports NoButton as the held buttons because the left button has just been let go. Sending
// directly needs no focus or real cursor.
void click_link(QLabel* link) {
  const QPoint p = link->rect().center();
  const QPoint g = link->mapToGlobal(p);
  QMouseEvent press(QEvent::MouseButtonPress, p, g, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(link, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, p, g, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(link, &release);
}

// Current text of the dialog's title entry, found by object name.
std::string entry_text(QWidget* dialog) {
  return child<QLineEdit>(dialog, "titleEntryEdit")->text().toStdString();
}

class TitleRules : public GuiTest {};

// Characters named as low lines fold to '_', while a combining low line is removed outright.
// Characters that are not low lines pass through unchanged.
TEST_F(TitleRules, LowLinesFoldByNameAndFixedTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\xEF\xBC\xBF" "b", "a_b"},     // FULLWIDTH LOW LINE
      {"a\xE2\x80\x97" "b", "a_b"},     // DOUBLE LOW LINE
      {"a\xEF\xB9\x8F" "b", "a_b"},     // WAVY LOW LINE
      {"a\xCC\xB2" "b", "ab"},          // COMBINING LOW LINE is dropped
      {"a\xCC\xB3" "b", "a_b"},         // COMBINING DOUBLE LOW LINE: its name says LOW LINE
      {"a_b", "a_b"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},  // 日本 untouched
      {"a\xEF\xBC\x8D" "b", "a\xEF\xBC\x8D" "b"},                 // FULLWIDTH HYPHEN-MINUS untouched
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_low_lines_full(c.in), c.out) << c.in;
  // Only non-ASCII-letter characters are listed: the plain 'a' is skipped, and '/' and the
  // full-width low line each appear with their code point and name.
  EXPECT_EQ(describe_interesting_code_points("a/\xEF\xBC\xBF"), "U+002F (SOLIDUS) U+FF3F (FULLWIDTH LOW LINE)");
}

TEST_F(TitleRules, TagLabelsStringsAndRecognition) {
  // Labels are cut to 14 characters plus an ellipsis, counted in characters, not bytes.
  // "abcdefghijklmn" is exactly 14 and stays whole, and the 15-character kana string loses its
  // last character.
  EXPECT_EQ(tag_display_label("short"), "short");
  EXPECT_EQ(tag_display_label("abcdefghijklmn"), "abcdefghijklmn");
  EXPECT_EQ(tag_display_label("abcdefghijklmnopqrst"), "abcdefghijklmn…");
  EXPECT_EQ(tag_display_label("あいうえおかきくけこさしすせそ"), "あいうえおかきくけこさしすせ…");

  // Each tag is put into the {tag} slot and the results are joined. A low line in the pattern is
  // folded as well, and no tags give an empty string.
  EXPECT_EQ(build_tag_string({"x", "y"}, "[{tag}]"), "[x][y]");
  EXPECT_EQ(build_tag_string({"x"}, "{tag}\xEF\xBC\xBF{tag}"), "x_x");
  EXPECT_EQ(build_tag_string({}, "[{tag}]"), "");

  // head says which end the applied tags sit at. The separator between base and tags is optional
  // when stripping. When the applied text is not found the title counts as hand-edited and nullopt
  // comes back, while an empty applied string leaves the text as its own base.
  struct Case {
    const char* text;
    const char* applied;
    const char* sep;
    bool head;
    std::optional<std::string> base;
  } cases[] = {
      {"[x]_Note", "[x]", "_", true, "Note"},   {"[x]Note", "[x]", "_", true, "Note"},
      {"Note_[x]", "[x]", "_", false, "Note"},  {"Note[x]", "[x]", "_", false, "Note"},
      {"Note[x]", "[x]", "", false, "Note"},    {"Edited", "[x]", "_", true, std::nullopt},
      {"Note", "", "_", true, "Note"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_applied_tags(c.text, c.applied, c.sep, c.head), c.base) << c.text;
}

TEST_F(TitleRules, ConfirmedTitlesAreMadeSafe) {
  // Leading dots and trailing low lines and spaces are trimmed. A title that trims to nothing, or
  // is empty, falls back to the second argument. '/' and ':' become full-width forms.
  EXPECT_EQ(finalize_confirmed_title("..Report_ ", "Preview"), "Report");
  EXPECT_EQ(finalize_confirmed_title("._ ._", "Preview"), "Preview");
  EXPECT_EQ(finalize_confirmed_title("", "Preview"), "Preview");
  EXPECT_EQ(finalize_confirmed_title("a/b:c", "P"), std::string("a") + kFullSolidus + "b\xEF\xBC\x9A" "c");
  EXPECT_EQ(finalize_confirmed_title("x\xEF\xBC\xBFy", "P"), "x_y");
}

TEST_F(TitleRules, TagSettingsAreReadTolerantly) {
  // TAG_LIST may be one string split on commas and newlines, with parts trimmed and empty parts
  // dropped. SELECTION_ORDER entries are trimmed, then unknown, disabled and repeated names are
  // dropped. Enabled tags missing from the order follow in list order, so the result here is c, a.
  auto ts = read_tag_settings({{"TAG_LIST", "a, b\nc,,"},
                               {"TAG_ENABLED", "c,a"},
                               {"SELECTION_ORDER", {" c ", "zz", "b", "c"}},
                               {"TAG_POSITION", "Middle"},
                               {"TAG_APPLY_TO_FILENAME", "no"},
                               {"TAG_APPLY_TO_BODY_TITLE", "off"},
                               {"TITLE_SEPARATOR", "  "}});
  EXPECT_EQ(ts.tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ts.selected_order, (std::vector<std::string>{"c", "a"})) << "order first, enabled only, then list order";
  // "Middle" is not a head position, and "no" and "off" both read as false.
  EXPECT_FALSE(ts.head);
  EXPECT_FALSE(ts.show_in_title);
  // A blank separator collapses to one space.
  EXPECT_EQ(ts.separator, " ");

  // A null TAG_ENABLED enables every tag, and a non-boolean 7 reads as true. With TAG_POSITION
  // absent, tags go at the head, and an empty separator stays empty.
  auto all = read_tag_settings({{"TAG_LIST", {"a", "b"}}, {"TAG_ENABLED", nullptr}, {"TAG_APPLY_TO_FILENAME", 7},
                                {"TITLE_SEPARATOR", ""}});
  EXPECT_EQ(all.selected_order, (std::vector<std::string>{"a", "b"})) << "null enables every tag";
  EXPECT_TRUE(all.head);
  EXPECT_TRUE(all.show_in_title);
  EXPECT_EQ(all.separator, "");
}

// Turns confirmation on for every dialog test, so confirm_title_prompt opens a window unless a
// test turns it off again.
class TitleDialog : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    set_settings({{"TITLE_CONFIRM", true}});
  }
};

TEST_F(TitleDialog, OffMeansNoWindowAndTheProposedTitle) {
  set_settings({{"TITLE_CONFIRM", false}});
  // With confirmation off in the settings file, the prompt shows no window and returns (true,
  // proposed title) untouched, even though the environment asks for it.
  profile_->env().set("TITLE_CONFIRM", "1");  // the file wins over the environment
  test::VisibilityWatch watch("confirm_title");
  EXPECT_EQ(confirm_title_prompt("2024-01-01_Plan"), std::make_pair(true, std::optional<std::string>("2024-01-01_Plan")));
  test::pump(20);
  EXPECT_FALSE(watch.seen());
}

// Each way of leaving the dialog must report its own result. OK runs the edited text through the
// final cleanup and Return accepts the proposal. Cancel, Escape and closing give (false, nullopt).
// Every exit stores the window's place.
TEST_F(TitleDialog, EveryWayOutGivesItsResult) {
  struct Case {
    const char* name;
    std::function<void(QWidget*)> act;
    bool ok;
    std::optional<std::string> title;
    bool stores_geometry;
  } cases[] = {
      {"ok button",
       [](QWidget* d) {
         auto* e = child<QLineEdit>(d, "titleEntryEdit");
         e->setText("..Edited title_  ");
         QTest::mouseClick(child<QPushButton>(d, "ok_button"), Qt::LeftButton);
       },
       true, "Edited title", true},
      {"return key", [](QWidget* d) { QTest::keyClick(child<QLineEdit>(d, "titleEntryEdit"), Qt::Key_Return); }, true,
       "Preview", true},
      {"cancel button", [](QWidget* d) { QTest::mouseClick(child<QPushButton>(d, "cancel_button"), Qt::LeftButton); },
       false, std::nullopt, true},
      {"escape key", [](QWidget* d) { QTest::keyClick(child<QLineEdit>(d, "titleEntryEdit"), Qt::Key_Escape); }, false,
       std::nullopt, true},
      {"close button", [](QWidget* d) { d->close(); }, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Clearing stored geometries before each case makes has_value reflect only this run.
    set_settings({{"WINDOW_GEOMETRIES", Json::object()}});
    OnWindow on("confirm_title", c.act);
    const auto result = confirm_title_prompt("Preview");
    EXPECT_TRUE(on.fired()) << c.name;
    EXPECT_EQ(result.first, c.ok) << c.name;
    EXPECT_EQ(result.second, c.title) << c.name;
    EXPECT_EQ(get_window_geometry("save_progress_popup").has_value(), c.stores_geometry) << c.name;
  }
}

// A '/' typed mid-text is swapped in place, with the cursor kept after it. A note pops up 2 px
// below the entry's outer frame. Its 2 s timer restarts on each bad key: ':' at 1.2 s keeps it up
// at 2.2 s, and it must then hide within 4 s.
TEST_F(TitleDialog, InvalidCharactersTurnFullWidthWithANote) {
  OnWindow on("confirm_title", [](QWidget* d) {
    auto* e = child<QLineEdit>(d, "titleEntryEdit");
    e->setText("ab");
    e->setCursorPosition(1);
    QTest::keyClicks(e, "/");
    EXPECT_EQ(e->text().toStdString(), std::string("a") + kFullSolidus + "b");
    EXPECT_EQ(e->cursorPosition(), 2) << "the cursor stays after the typed character";
    auto* popup = d->findChild<QLabel*>("invalidCharPopup");
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->text().toStdString(), t("settings.title_parts.separator.invalid_chars"));
    // The entry sits two parents deep, and the note is placed against that outer widget's
    // bottom-left corner in screen coordinates.
    const QPoint below = e->parentWidget()->parentWidget()->mapToGlobal(
        QPoint(0, e->parentWidget()->parentWidget()->height() + 2));
    EXPECT_EQ(popup->pos(), below) << "left edge of the entry, 2 pixels below it";
    test::pump(1200);
    QTest::keyClicks(e, ":");  // typing again keeps the note up for another 2 seconds
    test::pump(1000);
    EXPECT_TRUE(popup->isVisible()) << "2.2 s after the first note";
    EXPECT_TRUE(test::wait_until([&] { return !popup->isVisible(); }, 4000));
    QTest::keyClick(e, Qt::Key_Return);
  });
  const auto result = confirm_title_prompt("Preview");
  EXPECT_EQ(result.second, std::string("a") + kFullSolidus + "\xEF\xBC\x9A" "b");
}

// With tail position, tags are appended in the order they were checked, and unchecking removes
// just that tag. Editing the base keeps the tags at the end. Clear All strips them all, and Select
// All re-applies them in display order x, y, z. The accepted tags are also recorded raw and
// formatted.
TEST_F(TitleDialog, TagsFollowTheOrderTheyWereCheckedIn) {
  set_settings({{"TAG_LIST", {"x", "y", "z"}},
                {"TAG_ENABLED", Json::array()},
                {"TAG_PATTERN", "[{tag}]"},
                {"TAG_POSITION", "tail"}});
  OnWindow on("confirm_title", [](QWidget* d) {
    EXPECT_EQ(entry_text(d), "Note");
    child<QCheckBox>(d, "tag_0")->click();
    child<QCheckBox>(d, "tag_1")->click();
    EXPECT_EQ(entry_text(d), "Note[x][y]");
    child<QCheckBox>(d, "tag_0")->click();
    EXPECT_EQ(entry_text(d), "Note[y]");
    // Editing the base keeps the tags at the end.
    auto* e = child<QLineEdit>(d, "titleEntryEdit");
    e->setCursorPosition(4);
    QTest::keyClicks(e, "s");
    EXPECT_EQ(entry_text(d), "Notes[y]");
    child<QCheckBox>(d, "tag_0")->click();
    EXPECT_EQ(entry_text(d), "Notes[y][x]");
    click_link(child<QLabel>(d, "clear_all_link"));
    EXPECT_EQ(entry_text(d), "Notes");
    click_link(child<QLabel>(d, "select_all_link"));
    EXPECT_EQ(entry_text(d), "Notes[x][y][z]") << "Select All applies the display order";
    QTest::mouseClick(child<QPushButton>(d, "ok_button"), Qt::LeftButton);
  });
  EXPECT_EQ(confirm_title_prompt("Note").second, "Notes[x][y][z]");
  EXPECT_EQ(get_last_selected_tags_formatted(), "[x][y][z]");
  EXPECT_EQ(get_last_selected_tags_raw(), (std::vector<std::string>{"x", "y", "z"}));
}

// With both apply flags off, checking a tag leaves the entry as it was, yet the choice is still
// recorded, even when the dialog is cancelled.
TEST_F(TitleDialog, TagsOutsideTheTitleAreStillRecordedForTheBody) {
  set_settings({{"TAG_LIST", {"x", "y"}},
                {"TAG_ENABLED", Json::array()},
                {"TAG_APPLY_TO_FILENAME", false},
                {"TAG_APPLY_TO_BODY_TITLE", false}});
  OnWindow on("confirm_title", [](QWidget* d) {
    child<QCheckBox>(d, "tag_1")->click();
    EXPECT_EQ(entry_text(d), "Note");
    QTest::mouseClick(child<QPushButton>(d, "cancel_button"), Qt::LeftButton);
  });
  EXPECT_EQ(confirm_title_prompt("Note").first, false);
  EXPECT_EQ(get_last_selected_tags_formatted(), "y") << "kept after a cancel";
  EXPECT_EQ(get_last_selected_tags_raw(), (std::vector<std::string>{"y"}));
}

// Of 60 tags only the first 50 get boxes, laid out in columns of ten: tag_10 starts the second
// column at the same height as tag_0. A long tag shows a cut label but is applied in full, and t50
// is never applied.
TEST_F(TitleDialog, AtMostFiftyTagsFillColumnsTopToBottom) {
  Json tags = Json::array();
  for (int i = 0; i < 60; ++i) tags.push_back("t" + std::to_string(i));
  tags[3] = "abcdefghijklmnopqrst";
  set_settings({{"TAG_LIST", tags}, {"TAG_ENABLED", Json::array()}, {"TAG_PATTERN", "#{tag}"}});
  OnWindow on("confirm_title", [](QWidget* d) {
    EXPECT_EQ(d->findChildren<QCheckBox*>().size(), 50);
    auto* first = child<QCheckBox>(d, "tag_0");
    auto* second = child<QCheckBox>(d, "tag_1");
    auto* eleventh = child<QCheckBox>(d, "tag_10");
    EXPECT_EQ(first->x(), second->x()) << "tag 1 goes below tag 0";
    EXPECT_GT(eleventh->x(), first->x()) << "tag 10 starts the second column";
    EXPECT_EQ(eleventh->y(), first->y());
    EXPECT_EQ(child<QCheckBox>(d, "tag_3")->text().toStdString(), "abcdefghijklmn…");
    click_link(child<QLabel>(d, "select_all_link"));
    QTest::mouseClick(child<QPushButton>(d, "ok_button"), Qt::LeftButton);
  });
  const auto result = confirm_title_prompt("N");
  ASSERT_TRUE(get_last_selected_tags_raw());
  EXPECT_EQ(get_last_selected_tags_raw()->size(), 50u);
  EXPECT_NE(result.second->find("#abcdefghijklmnopqrst"), std::string::npos) << "applied in full";
  EXPECT_EQ(result.second->find("#t50"), std::string::npos);
}

// The message line appears only for a non-negative count. The captured/total pair appears only
// when the total is above zero, and turns red when captured is below total: 3/5 is red, 5/5 is
// not. Without a message count nothing is shown.
TEST_F(TitleDialog, CountLineMarksMissingImagesRed) {
  struct Case {
    std::optional<long long> messages, captured, total;
    bool has_line, has_images, red;
  } cases[] = {
      {12, 3, 5, true, true, true},   {12, 5, 5, true, true, false}, {12, 0, 0, true, false, false},
      {std::nullopt, 3, 5, false, false, false}, {-1, 3, 5, false, false, false},
  };
  for (const auto& c : cases) {
    OnWindow on("confirm_title", [&](QWidget* d) {
      auto* count = d->findChild<QLabel*>("message_count_label");
      EXPECT_EQ(count != nullptr, c.has_line);
      if (count) {
        EXPECT_EQ(count->text().toStdString(), "Captured messages: 12");
      }
      auto* captured = d->findChild<QLabel*>("image_captured_label");
      EXPECT_EQ(captured != nullptr, c.has_images);
      if (captured) {
        EXPECT_EQ(captured->text().toStdString(), std::to_string(*c.captured));
        EXPECT_EQ(captured->styleSheet().contains("#cc0000"), c.red);
        EXPECT_EQ(child<QLabel>(d, "image_count_suffix")->text().toStdString(), "/" + std::to_string(*c.total));
      }
      d->close();
    });
    // The arguments after the title are the browser probe (empty here), the message count, the
    // captured count and the total.
    confirm_title_prompt("N", {}, c.messages, c.captured, c.total);
    EXPECT_TRUE(on.fired());
  }
}

TEST_F(TitleDialog, AVanishedBrowserCancels) {
  bool alive = true;
  // The first function reports whether the browser is still there, and the second is left empty.
  // Flipping alive inside the hook makes the dialog's poll cancel it and store its place.
  BrowserProbe probe{[&] { return alive; }, nullptr};
  OnWindow on("confirm_title", [&](QWidget*) { alive = false; });
  EXPECT_EQ(confirm_title_prompt("N", probe), std::make_pair(false, std::optional<std::string>()));
  EXPECT_TRUE(get_window_geometry("save_progress_popup").has_value()) << "the poll stores the place";

  // OK while the browser is gone: a cancellation, and the place is not stored.
  set_settings({{"WINDOW_GEOMETRIES", Json::object()}});
  alive = true;
  // The second function marks a quiet period, so polling slows. Pressing OK after the browser is
  // gone still cancels, and nothing is stored.
  BrowserProbe slow{[&] { return alive; }, [] { return true; }};  // quiet period: 800 ms polls
  OnWindow ok("confirm_title", [&](QWidget* d) {
    alive = false;
    QTest::mouseClick(child<QPushButton>(d, "ok_button"), Qt::LeftButton);
  });
  EXPECT_EQ(confirm_title_prompt("N", slow).first, false);
  EXPECT_FALSE(get_window_geometry("save_progress_popup").has_value());
}

// Widget actions queued during the dialog are drained by it. The toggle handler flips and applies
// the topmost setting for all windows. A queued save action is consumed while the dialog is open,
// so the main loop finds nothing to start a second save.
TEST_F(TitleDialog, WidgetPressesDuringTheDialog) {
  set_settings({{"DIALOG_TOPMOST", true}});
  test::FakeActionQueue queue;
  int saves_started = 0;
  WidgetPollContext ctx;
  ctx.drain_widget_actions = [&] { return queue.drain(); };
  ctx.toggle_topmost = [](const Json&, const LogFn&, const LogFn&) {
    const bool now = !get_dialog_topmost();
    apply_setting("DIALOG_TOPMOST", now);
    apply_topmost_to_all(now);
  };
  set_widget_poll_context(ctx);
  OnWindow on("confirm_title", [&](QWidget* d) {
    // Waits out the moment the dialog is first raised before checking that it is topmost.
    test::pump(150);  // past the initial-front moment
    EXPECT_TRUE(is_window_topmost(d));
    queue.push(test::widget_action("widget_toggle_topmost"));
    EXPECT_TRUE(test::wait_until([&] { return !is_window_topmost(d); }, 3000)) << "takes effect at once";
    EXPECT_FALSE(get_dialog_topmost());
    queue.push(test::save_open_action());
    EXPECT_TRUE(test::wait_until([&] { return queue.size() == 0; }, 3000));
    d->close();
  });
  confirm_title_prompt("N");
  // What the main loop would see afterwards: nothing left to start a second save.
  for (const Json& a : queue.drain())
    if (a["event"] == "widget_save_open") ++saves_started;
  EXPECT_EQ(saves_started, 0);
}

// The stored "WxH+X+Y" geometry sets the position, clamped into an 800-wide screen. "+20-5"
// becomes (20, 0) and x 5000 is pulled back to 800 minus the width. "+-20" is not read as a
// position, so it and an empty store both centre. The width stays at least 560.
TEST_F(TitleDialog, OpensWhereTheSaveFlowWindowsWereLeft) {
  struct Case {
    Json stored;
    std::function<bool(QPoint, QSize)> check;
    const char* what;
  } cases[] = {
      {"300x140+20-5", [](QPoint p, QSize) { return p == QPoint(20, 0); }, "position taken, clamped into the screen"},
      {"300x140+40+60", [](QPoint p, QSize) { return p == QPoint(40, 60); }, "position taken"},
      {"300x140+5000+100", [](QPoint p, QSize s) { return p == QPoint(800 - s.width(), 100); }, "clamped"},
      {"300x140+-20+60", [](QPoint p, QSize s) { return p.x() == std::max(0, (800 - s.width()) / 2); },
       "'+-' is not a position: centred"},
      {nullptr, [](QPoint p, QSize s) { return p.x() == std::max(0, (800 - s.width()) / 2); }, "centred"},
  };
  for (const auto& c : cases) {
    // A null case means no stored entry at all, not a null value.
    set_settings({{"WINDOW_GEOMETRIES", c.stored.is_null() ? Json::object() : Json{{"save_progress_popup", c.stored}}}});
    OnWindow on("confirm_title", [&](QWidget* d) {
      EXPECT_TRUE(c.check(d->pos(), d->size())) << c.what << " at " << d->x() << "," << d->y();
      EXPECT_GE(d->width(), 560);
      d->close();
    });
    confirm_title_prompt("N");
  }
}

// A long title shows the entry's horizontal scroll bar and the window grows taller, keeping its
// width and position. A short title hides the bar and restores the original height.
TEST_F(TitleDialog, LongTitlesGetAScrollBarAndTheWindowRefits) {
  OnWindow on("confirm_title", [](QWidget* d) {
    auto* area = child<QScrollArea>(d, "titleEntry");
    auto* e = child<QLineEdit>(d, "titleEntryEdit");
    const int short_height = d->height();
    const int width = d->width();
    EXPECT_FALSE(area->horizontalScrollBar()->isVisible());
    e->setText(QString(200, 'W'));
    test::pump(20);
    EXPECT_TRUE(area->horizontalScrollBar()->isVisible());
    EXPECT_GT(d->height(), short_height);
    EXPECT_EQ(d->width(), width) << "width and position stay";
    e->setText("short");
    test::pump(20);
    EXPECT_FALSE(area->horizontalScrollBar()->isVisible());
    EXPECT_EQ(d->height(), short_height);
    d->close();
  });
  confirm_title_prompt("N");
}

TEST_F(TitleDialog, TitleDebugTracesCodePointsOnlyWhenAskedByText) {
  const auto log_file = AppLogger::instance().log_dir() / "run_latest.log";
  // Counts the trace markers in the latest run log and also returns its text. A missing or
  // unreadable log counts as empty. Cases compare counts before and after, because the log keeps
  // growing across cases.
  auto traces = [&] {
    std::string text;
    try {
      text = test::read_text(log_file);
    } catch (...) {
    }
    std::size_t n = 0;
    for (auto pos = text.find("TITLE_DEBUG confirm_title_prompt"); pos != std::string::npos;
         pos = text.find("TITLE_DEBUG confirm_title_prompt", pos + 1))
      ++n;
    return std::make_pair(n, text);
  };
  struct Case {
    Json setting;
    std::optional<std::string> env;
    bool traced;
  } cases[] = {{"yes", std::nullopt, true}, {true, std::nullopt, false}, {true, " ON ", true}, {"no", "1", false}};
  for (const auto& c : cases) {
    set_settings({{"TITLE_DEBUG", c.setting}});
    profile_->env().set("TITLE_DEBUG", c.env);
    const std::size_t before = traces().first;
    OnWindow on("confirm_title", [](QWidget* d) { QTest::keyClick(child<QLineEdit>(d, "titleEntryEdit"), Qt::Key_Return); });
    // The proposal contains a full-width character, so a trace must name its code point along with
    // the final title label.
    confirm_title_prompt("a\xEF\xBC\x8F" "b");
    const auto [after, text] = traces();
    EXPECT_EQ(after > before, c.traced) << c.setting.dump();
    if (c.traced) {
      EXPECT_NE(text.find("label: final_title"), std::string::npos);
      EXPECT_NE(text.find("U+FF0F (FULLWIDTH SOLIDUS)"), std::string::npos);
    }
  }
}

// Switching the language while the dialog is open must relabel its texts in place, with no
// reopening.
TEST_F(TitleDialog, LanguageChangeRelabelsTheOpenDialog) {
  set_settings({{"TAG_LIST", {"x"}}});
  OnWindow on("confirm_title", [](QWidget* d) {
    EXPECT_EQ(child<QLabel>(d, "tags_label")->text().toStdString(), "Select tags to apply");
    set_lang_override("ja");
    EXPECT_EQ(child<QLabel>(d, "tags_label")->text().toStdString(), "付与するタグを選択");
    EXPECT_EQ(child<QLabel>(d, "select_all_link")->text().toStdString(), "全選択");
    d->close();
  });
  confirm_title_prompt("N");
  EXPECT_TRUE(on.fired());
}

}  // namespace
}  // namespace kivo::ui

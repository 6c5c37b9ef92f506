/*
 * Checks the dialog theme layer from pure colour rules up to live windows. The first tests call
 * theme lookup, the dark-name test, link colours and foreground choice directly, and measure
 * legibility with a local luminance and contrast ratio. Later tests set KIVO_TTK_THEME in the test
 * profile's environment or through apply_setting, then inspect palettes, style sheets and hover
 * swaps on real widgets. The last test renders every themed control once per theme and saves a
 * screenshot to judge by eye.
 */
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "core/settings.h"
#include "gui_test_support.h"
#include "ui/dialog_foundation.h"
#include "ui/theme.h"

namespace kivo::ui {
namespace {

using test::GuiTest;

// Relative luminance in the 0.0–1.0 range: each 0–255 channel is turned into linear light, then
// weighted so green counts most and blue least. White gives 1.0 and black 0.0.
double lum(const QColor& c) {
  auto lin = [](int v) {
    const double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.red()) + 0.7152 * lin(c.green()) + 0.0722 * lin(c.blue());
}
// Ratio of the lighter luminance to the darker one, each plus 0.05, so the order of the arguments
// does not matter. Black on white gives 1.05 / 0.05 = 21, and two equal colours give 1.
double contrast(const QColor& a, const QColor& b) {
  const double x = lum(a), y = lum(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}
// The colour a widget's own "color: #xxxxxx;" style sheet sets.
QColor sheet_colour(const QWidget* w) {
  // Only the first '#' is read, and the seven characters from it are parsed. For "color: #123456;"
  // that is "#123456". A sheet with no '#' yields an invalid QColor, which compares unequal to any
  // real colour.
  const QString s = w->styleSheet();
  const int i = s.indexOf('#');
  return i < 0 ? QColor() : QColor(s.mid(i, 7));
}

// Empty fixture, so every test gets GuiTest's setup and teardown.
class Themes : public GuiTest {};

// Text and entry colours must reach a 7.0 ratio against their backgrounds. Selection and button
// text only need 2.9, the toned greys 3.0 and the alert red 4.5.
TEST_F(Themes, FourCompleteThemesWithReadableText) {
  ASSERT_EQ(theme_names(), (std::vector<std::string>{"flatly", "darkly", "cyborg", "superhero"}));
  for (const auto& name : theme_names()) {
    const auto t = theme_colors(name);
    ASSERT_TRUE(t) << name;
    for (const QColor& c : {t->primary, t->secondary, t->success, t->info, t->warning, t->danger, t->light,
                            t->dark_color, t->bg, t->fg, t->selectbg, t->selectfg, t->border, t->inputbg, t->inputfg})
      EXPECT_TRUE(c.isValid()) << name;
    // Only flatly is a light theme.
    EXPECT_EQ(t->dark, name != "flatly");
    EXPECT_GE(contrast(t->fg, t->bg), 7.0) << name;
    EXPECT_GE(contrast(t->inputfg, t->inputbg), 7.0) << name;
    EXPECT_GE(contrast(t->selectfg, t->selectbg), 2.9) << name;
    EXPECT_GE(contrast(readable_foreground(t->primary), t->primary), 2.9) << name;
    // The fixed greys and the red of the dialogs stay legible on every background.
    for (const char* grey : {"#555555", "#666666", "#888888"})
      EXPECT_GE(contrast(toned_colour(QColor(grey), *t), t->bg), 3.0) << name << " " << grey;
    EXPECT_GE(contrast(alert_colour(*t), t->bg), 4.5) << name;
  }
  // Lookup ignores case and hands back the canonical lower-case name. An unknown name gives an
  // empty result, not a fallback theme.
  EXPECT_EQ(theme_colors("Darkly")->name, "darkly");
  EXPECT_FALSE(theme_colors("vapor"));
  // The light theme keeps the exact colours the dialogs ask for.
  EXPECT_EQ(toned_colour(QColor("#555555"), *theme_colors("flatly")), QColor("#555555"));
  EXPECT_EQ(alert_colour(*theme_colors("flatly")), QColor("#cc0000"));
}

// The strict test accepts the three known dark themes in any case, plus names such as "solar" or
// ones containing "dark". The loose form also accepts names that merely extend a dark theme's
// name, such as "cyborg2". The empty name is never dark.
TEST_F(Themes, DarkNamesLinkColoursAndButtonText) {
  struct Case {
    const char* name;
    bool dark, loose;
  } cases[] = {{"flatly", false, false},    {"darkly", true, true},         {"Cyborg", true, true},
               {"superhero", true, true},   {"solar", true, true},          {"my-dark-one", true, true},
               {"cyborg2", false, true},    {"superhero-blue", false, true}, {"", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_dark_theme_name(c.name), c.dark) << c.name;
    EXPECT_EQ(is_dark_theme_name(c.name, true), c.loose) << c.name;
  }
  // Only flatly gets the blue link pair. Every other name, including an unknown one, gets the
  // orange pair.
  EXPECT_EQ(link_colors("flatly").base, QColor("#0066cc"));
  EXPECT_EQ(link_colors("flatly").hover, QColor("#1a73e8"));
  for (const char* other : {"darkly", "cyborg", "superhero", "unknown"}) {
    EXPECT_EQ(link_colors(other).base, QColor("#ff8c00"));
    EXPECT_EQ(link_colors(other).hover, QColor("#ffa733"));
  }
  // Bootstrap's YIQ rule.
  EXPECT_EQ(readable_foreground(QColor("#ffffff")), QColor("#212529"));
  EXPECT_EQ(readable_foreground(QColor("#f39c12")), QColor("#212529"));
  EXPECT_EQ(readable_foreground(QColor("#2c3e50")), QColor("#ffffff"));
  EXPECT_EQ(readable_foreground(QColor("#18bc9c")), QColor("#ffffff"));
}

// A missing or blank variable falls back to flatly, and surrounding spaces are trimmed. A name
// outside theme_names() leaves the widget with no style sheet at all.
TEST_F(Themes, EnvironmentPicksTheThemeAndUnknownNamesLeaveWindowsUnthemed) {
  struct Case {
    std::optional<std::string> env;
    std::string applied;  // "" = unthemed
  } cases[] = {{std::nullopt, "flatly"}, {"  ", "flatly"}, {"darkly", "darkly"}, {" superhero ", "superhero"},
               {"vapor", ""}};
  for (const auto& c : cases) {
    // A nullopt value stands for the variable being absent.
    profile_->env().set("KIVO_TTK_THEME", c.env);
    QWidget w;
    apply_dialog_theme(&w);
    if (c.applied.empty()) {
      EXPECT_TRUE(w.styleSheet().isEmpty());
      continue;
    }
    EXPECT_EQ(w.property("kivoTheme").toString().toStdString(), c.applied);
    EXPECT_EQ(w.palette().color(QPalette::Window), theme_colors(c.applied)->bg);
    EXPECT_FALSE(w.styleSheet().isEmpty());
  }
}

// Changing the setting while a registered root is shown must re-theme it in place. That covers the
// window palette, plain links, a link that keeps its own colour, and a toned grey label.
TEST_F(Themes, SettingChangeReThemesOpenWindowsAndTheirLinks) {
  DialogRoot w;
  prepare_dialog_root(&w, {"sample", "continue.title", std::nullopt, true});
  auto* layout = new QVBoxLayout(&w);
  auto* link = new QLabel("Select All", &w);
  auto* own = new QLabel("own colour", &w);
  auto* grey = new QLabel("count", &w);
  layout->addWidget(link);
  layout->addWidget(own);
  layout->addWidget(grey);
  int clicks = 0;
  // The lambda counts activations. The test only checks colours and the cursor, so clicks stays 0.
  make_link_label(link, [&] { ++clicks; });
  make_link_label(own, nullptr);
  // Marks the label so re-theming leaves its foreground alone. The explicit sheet colour on the
  // next line is then expected to survive theme changes.
  set_no_link_fg(own);
  own->setStyleSheet("color: #123456;");
  set_text_tone(grey, QColor("#555555"));
  w.show();
  EXPECT_EQ(sheet_colour(link), QColor("#0066cc"));
  EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);

  // No new window is built: the open root is expected to pick up cyborg's background and orange
  // links at once.
  apply_setting("KIVO_TTK_THEME", "cyborg");
  EXPECT_EQ(w.palette().color(QPalette::Window), theme_colors("cyborg")->bg);
  EXPECT_EQ(sheet_colour(link), QColor("#ff8c00"));
  EXPECT_EQ(sheet_colour(own), QColor("#123456")) << "a marked link keeps its own colour";
  EXPECT_NE(sheet_colour(grey), QColor("#555555")) << "the grey is lifted off the dark background";

  // Enter switches a link to its hover colour and Leave restores the base. Sending the events
  // directly avoids moving the real mouse.
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(link, &enter);
  EXPECT_EQ(sheet_colour(link), QColor("#ffa733"));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(link, &leave);
  EXPECT_EQ(sheet_colour(link), QColor("#ff8c00"));

  // Going back to the light theme must restore the exact blue and the untouched #555555 grey.
  apply_setting("KIVO_TTK_THEME", "flatly");
  EXPECT_EQ(sheet_colour(link), QColor("#0066cc"));
  EXPECT_EQ(sheet_colour(grey), QColor("#555555"));
  // Undoes the registration from prepare_dialog_root before w leaves scope, so later setting
  // changes do not reach a destroyed widget.
  unregister_dialog_root(&w);
}

// A sampler of every themed control, one PNG per theme, to judge the themes by eye.
TEST_F(Themes, SamplerScreenshots) {
  // Each pass builds a fresh root after setting the environment, so prepare_dialog_root picks up
  // that theme.
  for (const auto& name : theme_names()) {
    profile_->env().set("KIVO_TTK_THEME", name);
    DialogRoot w;
    prepare_dialog_root(&w, {"theme_sampler", "continue.title", std::nullopt, true});
    auto* grid = new QGridLayout(&w);
    grid->setContentsMargins(16, 14, 16, 14);
    int col = 0;
    // Row 0 holds the six button styles enabled and row 1 the same styles disabled. col advances
    // only after the disabled copy is placed.
    for (const char* style : {"primary", "secondary", "success", "info", "warning", "danger"}) {
      auto* b = new QPushButton(style, &w);
      set_button_style(b, style);
      grid->addWidget(b, 0, col);
      auto* d = new QPushButton(style, &w);
      set_button_style(d, style);
      d->setEnabled(false);
      grid->addWidget(d, 1, col++);
    }
    // The text is selected so the selection colours appear in the shot, and the CJK characters
    // check glyph fallback.
    auto* entry = new QLineEdit("Entry text 入力", &w);
    entry->selectAll();
    grid->addWidget(entry, 2, 0, 1, 3);
    auto* on = new QCheckBox("checked", &w);
    on->setChecked(true);
    grid->addWidget(on, 2, 3);
    grid->addWidget(new QCheckBox("unchecked", &w), 2, 4);
    auto* link = new QLabel("link", &w);
    make_link_label(link, nullptr);
    grid->addWidget(link, 2, 5);
    auto* grey = new QLabel("grey #555555", &w);
    set_text_tone(grey, QColor("#555555"));
    grid->addWidget(grey, 3, 0, 1, 2);
    auto* red = new QLabel("alert", &w);
    set_alert_tone(red);
    grid->addWidget(red, 3, 2);
    grid->addWidget(new QLabel("Body text 本文", &w), 3, 3, 1, 3);
    fit_dialog_root(&w, "theme_sampler", 300, 100);
    w.show();
    // Lets layout and painting settle before the widget is captured.
    test::pump(30);
    test::save_screenshot(&w, "theme_sampler_" + name);
    w.destroy_window();
  }
}

}  // namespace
}  // namespace kivo::ui

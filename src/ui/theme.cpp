/*
 * Themes Qt windows from a fixed table of four named colour sets. A name is looked up without
 * regard to case or surrounding spaces, and the resulting ThemeColors record becomes a palette, an
 * application style sheet, and per-widget text colours. A widget's theme comes from the nearest
 * ancestor carrying the theme property, or else from the environment variable. Widgets opt into
 * link, forced, alert or tone colours through dynamic properties that fix_foregrounds_best_effort
 * re-reads on every pass, so those colours follow a theme switch. Switches requested from any
 * thread are queued onto the GUI thread, and event filters handle link hovers and clicks and
 * re-apply the title bar.
 */
#include "ui/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QThread>
#include <QVariant>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "core/logging.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "ui/native_window.h"
#include "ui/timers.h"

namespace kivo::ui {

namespace {

// Dynamic property keys shared by setters and readers in this file. Each string must match exactly
// wherever it is set or read, including the differently spelled kNoLinkFgProp.
constexpr const char* kThemeProp = "kivoTheme";
constexpr const char* kLinkProp = "kivoLink";
constexpr const char* kLinkFgProp = "kivoLinkFg";
constexpr const char* kNoLinkFgProp = "kivo_no_link_fg";
constexpr const char* kToneProp = "kivoTone";
constexpr const char* kAlertProp = "kivoAlert";
constexpr const char* kForcedFgProp = "kivoForcedFg";
constexpr const char* kBootstyleProp = "bootstyle";

// Consumes one string per slot, in the slot order listed below, so each theme entry must supply
// exactly fifteen colours in that order.
ThemeColors make(const char* name, bool dark, std::initializer_list<const char*> c) {
  auto it = c.begin();
  ThemeColors t;
  t.name = name;
  t.dark = dark;
  for (QColor* slot : {&t.primary, &t.secondary, &t.success, &t.info, &t.warning, &t.danger, &t.light,
                       &t.dark_color, &t.bg, &t.fg, &t.selectbg, &t.selectfg, &t.border, &t.inputbg, &t.inputfg})
    *slot = QColor(*it++);
  return t;
}

// Bootswatch colours: primary, secondary, success, info, warning, danger, light, dark, then body
// background and text, selection, input border, input background and text.
const std::vector<ThemeColors>& all_themes() {
  // Built once on first call. Its first entry, flatly, is the fallback used by effective_colors,
  // and theme_names repeats these four names separately.
  static const std::vector<ThemeColors> themes = {
      make("flatly", false,
           {"#2c3e50", "#95a5a6", "#18bc9c", "#3498db", "#f39c12", "#e74c3c", "#ecf0f1", "#7b8a8b",
            "#ffffff", "#212529", "#2c3e50", "#ffffff", "#ced4da", "#ffffff", "#212529"}),
      make("darkly", true,
           {"#375a7f", "#444444", "#00bc8c", "#3498db", "#f39c12", "#e74c3c", "#adb5bd", "#303030",
            "#222222", "#ffffff", "#375a7f", "#ffffff", "#555555", "#2f2f2f", "#ffffff"}),
      make("cyborg", true,
           {"#2a9fd6", "#555555", "#77b300", "#9933cc", "#ff8800", "#cc0000", "#222222", "#adafae",
            "#060606", "#adafae", "#2a9fd6", "#ffffff", "#444444", "#1c1c1c", "#ffffff"}),
      make("superhero", true,
           {"#4c9be8", "#4e5d6c", "#5cb85c", "#5bc0de", "#ffc107", "#d9534f", "#abb6c2", "#20374c",
            "#0f2537", "#ebebeb", "#4c9be8", "#ffffff", "#4e5d6c", "#20374c", "#ebebeb"}),
  };
  return themes;
}

// Interpolates each channel linearly and rounds it; alpha is not carried over. For example,
// mix(#000000, #ffffff, 0.12) gives a channel of 255*0.12 = 30.6, which rounds to 31.
QColor mix(const QColor& a, const QColor& b, double t) {
  // t = 0 gives a, t = 1 gives b.
  auto ch = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
  return QColor(ch(a.red(), b.red()), ch(a.green(), b.green()), ch(a.blue(), b.blue()));
}

// WCAG relative luminance: each sRGB channel is linearised, then weighted, giving 0 for black and
// 1 for white.
double luminance(const QColor& c) {
  auto lin = [](int v) {
    const double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.red()) + 0.7152 * lin(c.green()) + 0.0722 * lin(c.blue());
}

// Swapping the two luminances makes the ratio symmetric, ranging from 1 to 21. Black against white
// gives 1.05 / 0.05 = 21.
double contrast(const QColor& a, const QColor& b) {
  double la = luminance(a), lb = luminance(b);
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

// Moves `c` towards white (dark background) or black until it reaches `ratio` against `bg`.
QColor with_contrast(QColor c, const QColor& bg, double ratio) {
  // Pushes towards white on backgrounds whose luminance is below 0.5, otherwise towards black.
  const QColor target = luminance(bg) < 0.5 ? QColor(Qt::white) : QColor(Qt::black);
  // Each step closes 12% of the remaining gap. After the 20-step cap about 0.88^20 ≈ 8% of the
  // original gap remains, so the colour is returned even if the ratio is still short.
  for (int i = 0; i < 20 && contrast(c, bg) < ratio; ++i) c = mix(c, target, 0.12);
  return c;
}

// Produces "#rrggbb" and drops alpha, which is the form the style sheet strings below expect.
QString hex(const QColor& c) { return c.name(QColor::HexRgb); }

// Trims before lowercasing, so " Darkly " matches "darkly".
std::string lower(std::string_view s) { return to_lower_ascii(trim(s)); }

// Returns a pointer into the static table, valid for the program's lifetime. Unknown or blank
// names give nullptr.
const ThemeColors* find_theme(std::string_view name) {
  const std::string n = lower(name);
  for (const auto& t : all_themes())
    if (t.name == n) return &t;
  return nullptr;
}

// Unknown names silently fall back to the first table entry. theme_colors reports them as nullopt
// instead.
ThemeColors effective_colors(const std::string& name) {
  if (const ThemeColors* t = find_theme(name)) return *t;
  return all_themes().front();
}

// Replaces the widget's entire own style sheet with a single color rule. Skipping an identical
// sheet avoids a needless re-polish.
void set_widget_colour(QWidget* w, const QColor& c) {
  const QString sheet = QStringLiteral("color: %1;").arg(hex(c));
  if (w->styleSheet() != sheet) w->setStyleSheet(sheet);
}

// Fusion with check boxes and radio buttons drawn in the theme's colours: the style sheets leave
// the indicators to the style so they keep a crisp, scalable check mark.
class ThemedStyle : public QProxyStyle {
 public:
  // The proxy takes ownership of the base style passed in.
  explicit ThemedStyle(QStyle* base) : QProxyStyle(base) {}

  int pixelMetric(PixelMetric m, const QStyleOption* opt, const QWidget* w) const override {
    if (m == PM_IndicatorWidth || m == PM_IndicatorHeight || m == PM_ExclusiveIndicatorWidth ||
        m == PM_ExclusiveIndicatorHeight) {
      // Font height comes from the widget, else from the option, else a default of 16.
      const int fh = w ? w->fontMetrics().height() : (opt ? opt->fontMetrics.height() : 16);
      // Indicators are 80% of the font height with a floor of 13 px. A 20 px font gives 16; a 14
      // px font gives 11.2 → 11, raised to 13.
      return std::max(13, static_cast<int>(std::lround(fh * 0.8)));
    }
    if (m == PM_CheckBoxLabelSpacing || m == PM_RadioButtonLabelSpacing) return 6;
    return QProxyStyle::pixelMetric(m, opt, w);
  }

  void drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* p, const QWidget* w) const override {
    // Every other primitive, or a call without an option, is left to the base Fusion drawing.
    if ((pe != PE_IndicatorCheckBox && pe != PE_IndicatorRadioButton) || !opt) {
      QProxyStyle::drawPrimitive(pe, opt, p, w);
      return;
    }
    // The theme is resolved at every paint, so a window whose theme property changes repaints in
    // the new colours. A null widget falls back to the environment theme.
    const ThemeColors t = effective_colors(active_theme_name(w));
    // A partially checked box counts as on, so it also gets the primary fill.
    const bool on = opt->state & (State_On | State_NoChange);
    const bool enabled = opt->state & State_Enabled;
    const bool hover = opt->state & State_MouseOver;
    QColor fill = on ? t.primary : t.inputbg;
    QColor edge = on ? t.primary : (hover ? mix(t.primary, t.inputbg, 0.4) : (t.dark ? t.secondary : QColor("#adb5bd")));
    QColor mark = readable_foreground(t.primary);
    if (on) mark = QColor(Qt::white);
    // Disabled indicators blend halfway into the background. The mark then blends 40% into the
    // already dimmed fill.
    if (!enabled) {
      fill = mix(fill, t.bg, 0.5);
      edge = mix(edge, t.bg, 0.5);
      mark = mix(mark, fill, 0.4);
    }
    p->save();
    p->setRenderHint(QPainter::Antialiasing, true);
    // The half-pixel inset puts the 1 px antialiased outline on pixel centres so it is not clipped
    // at the rect edge.
    const QRectF r = QRectF(opt->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    p->setPen(QPen(edge, 1.0));
    p->setBrush(fill);
    if (pe == PE_IndicatorRadioButton) {
      p->drawEllipse(r);
      if (on) {
        p->setPen(Qt::NoPen);
        p->setBrush(mark);
        // The inner dot is 40% of the ring's width, centred.
        const double d = r.width() * 0.4;
        p->drawEllipse(QRectF(r.center().x() - d / 2, r.center().y() - d / 2, d, d));
      }
    } else {
      // Corner radius is 20% of the width with a minimum of 2. A 16 px indicator (15 after the
      // inset) gets a radius of 3.
      const double radius = std::max(2.0, r.width() * 0.2);
      p->drawRoundedRect(r, radius, radius);
      // Checked before `on`, because the partial state also sets `on` and must show a dash rather
      // than a tick.
      if (opt->state & State_NoChange) {
        p->setPen(QPen(mark, std::max(1.5, r.width() / 8.0), Qt::SolidLine, Qt::RoundCap));
        p->drawLine(QPointF(r.left() + r.width() * 0.25, r.center().y()),
                    QPointF(r.right() - r.width() * 0.25, r.center().y()));
      } else if (on) {
        QPainterPath path;
        // The tick's three points are fractions of the box, so it scales with the indicator metric
        // above.
        path.moveTo(r.left() + r.width() * 0.22, r.top() + r.height() * 0.52);
        path.lineTo(r.left() + r.width() * 0.42, r.top() + r.height() * 0.72);
        path.lineTo(r.left() + r.width() * 0.78, r.top() + r.height() * 0.30);
        p->setPen(QPen(mark, std::max(1.5, r.width() / 8.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p->setBrush(Qt::NoBrush);
        p->drawPath(path);
      }
    }
    // Restores pen, brush and antialiasing so the rest of the base style's painting is unaffected.
    p->restore();
  }
};

void ensure_app_style() {
  static bool done = false;
  // Without an application object this returns before marking itself done, so a later call can
  // still install the style.
  if (done || !qApp) return;
  // Marked done before the attempt, so a throwing install, or a platform without Fusion, is not
  // retried.
  done = true;
  try {
    // QApplication takes ownership of the style object.
    if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(new ThemedStyle(fusion));
  } catch (...) {
    log_swallowed_exception_once("ui.theme.style", "theme style could not be installed");
  }
}

// Hover colours and clicks of link labels.
class LinkFilter : public QObject {
 public:
  // Parented to the label, so the filter is deleted with it.
  LinkFilter(QLabel* label, std::function<void()> on_click) : QObject(label), on_click_(std::move(on_click)) {}

  bool eventFilter(QObject* obj, QEvent* ev) override {
    auto* label = qobject_cast<QLabel*>(obj);
    if (!label) return false;
    switch (ev->type()) {
      case QEvent::Enter:
      case QEvent::Leave: {
        // Labels marked to keep their own colour get no hover recolouring.
        if (label->property(kNoLinkFgProp).toBool()) break;
        const LinkColors lc = link_colors(active_theme_name(label));
        set_widget_colour(label, ev->type() == QEvent::Enter ? lc.hover : lc.base);
        break;
      }
      case QEvent::MouseButtonPress: {
        auto* me = static_cast<QMouseEvent*>(ev);
        // Stored in global coordinates so that dragging the whole window shows up as movement even
        // though the label-local position stays the same.
        if (me->button() == Qt::LeftButton) press_ = me->globalPos();
        break;
      }
      case QEvent::MouseButtonRelease: {
        auto* me = static_cast<QMouseEvent*>(ev);
        // A release without a recorded left press is ignored, and the recorded press is consumed
        // either way.
        if (me->button() != Qt::LeftButton || !press_) break;
        const QPoint d = me->globalPos() - *press_;
        press_.reset();
        // A press that moved the window is a drag, not a click.
        if (std::abs(d.x()) + std::abs(d.y()) < 3 && label->rect().contains(me->pos()) && on_click_) {
          // Runs a local copy of the callback, which stays alive even if the callback destroys the
          // label and, with it, this filter.
          auto fn = on_click_;
          run_guarded(fn);
        }
        break;
      }
      default:
        break;
    }
    // Never consumes events, so the label still handles them normally.
    return false;
  }

 private:
  std::function<void()> on_click_;
  std::optional<QPoint> press_;
};

// Re-applies the title bar each time the window is shown (mapped).
class TitlebarFilter : public QObject {
 public:
  // Parented to the window. apply_windows_titlebar_theme_best_effort looks for a direct child of
  // this type so it installs at most one.
  explicit TitlebarFilter(QWidget* w) : QObject(w) {}
  bool eventFilter(QObject* obj, QEvent* ev) override {
    if (ev->type() == QEvent::Show) {
      if (auto* w = qobject_cast<QWidget*>(obj)) apply_titlebar_now(w);
    }
    return false;
  }
  static void apply_titlebar_now(QWidget* w);
};

bool titlebar_debug() { return env_is_truthy("KIVO_DEBUG_TITLEBAR"); }

void TitlebarFilter::apply_titlebar_now(QWidget* w) {
  if (!w) return;
  // Reads the name stored by apply_windows_titlebar_theme_best_effort. If unset, the name is empty
  // and the title bar is treated as light.
  const std::string name = w->property("kivoTitlebarTheme").toString().toStdString();
  // Loose matching also treats names that merely contain cyborg or superhero as dark.
  const bool dark = is_dark_theme_name(name, /*loose=*/true);
  // internalWinId is 0 while the widget has no native window yet.
  const LogContext ctx = {{"hwnd", std::to_string(static_cast<unsigned long long>(w->internalWinId()))},
                          {"theme", name},
                          {"dark", dark ? "True" : "False"}};
  if (titlebar_debug()) log_info("DWM titlebar: start", ctx);
  // The result is only logged in debug mode; otherwise a failure passes silently.
  const bool ok = native_titlebar_theme(w->window(), dark, /*caption_colors=*/true);
  if (titlebar_debug()) {
    LogContext c = ctx;
    c.push_back({"result", ok ? "1" : "0"});
    log_info("DWM titlebar: set colors", c);
  }
}

}  // namespace

const std::vector<std::string>& theme_names() {
  // Lists the same names as the colour table, in the same order.
  static const std::vector<std::string> names = {"flatly", "darkly", "cyborg", "superhero"};
  return names;
}

std::optional<ThemeColors> theme_colors(std::string_view name) {
  // Strict lookup: unknown names give nullopt rather than the fallback theme.
  if (const ThemeColors* t = find_theme(name)) return *t;
  return std::nullopt;
}

bool is_dark_theme_name(std::string_view name, bool loose) {
  const std::string n = lower(name);
  // Includes names without colour entries, so darkness can be answered for more names than the
  // table can draw.
  static const std::set<std::string> dark = {"solar", "darkly", "vapor", "cyborg", "superhero"};
  // Any name containing "dark" counts, so "mydark" is dark even in strict mode.
  if (dark.count(n) || n.find("dark") != std::string::npos) return true;
  // Strict mode needs an exact "cyborg"; loose mode also accepts, for example, "cyborg2".
  return loose && (n.find("cyborg") != std::string::npos || n.find("superhero") != std::string::npos);
}

std::string env_theme_name() {
  const auto v = env_get("KIVO_TTK_THEME");
  // An unset or whitespace-only value gives flatly. The value is not lowercased here; lookups
  // lowercase it later.
  const std::string s = v ? trim(*v) : std::string();
  return s.empty() ? "flatly" : s;
}

// The first ancestor with a non-empty theme property wins. A null widget goes straight to the
// environment.
std::string active_theme_name(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    const QVariant v = w->property(kThemeProp);
    if (v.isValid() && !v.toString().isEmpty()) return v.toString().toStdString();
  }
  return env_theme_name();
}

LinkColors link_colors(std::string_view theme_name) {
  // Only flatly gets blue links; every other name, including unknown ones, gets orange. Each pair
  // is base colour, then hover colour.
  if (lower(theme_name) == "flatly") return {QColor("#0066cc"), QColor("#1a73e8")};
  return {QColor("#ff8c00"), QColor("#ffa733")};
}

QColor readable_foreground(const QColor& background) {
  // YIQ brightness from 0 to 255. Flatly's primary #2c3e50 gives (44*299 + 62*587 + 80*114)/1000 =
  // 58, which is below 150, so white text.
  const int yiq = (background.red() * 299 + background.green() * 587 + background.blue() * 114) / 1000;
  return yiq >= 150 ? QColor("#212529") : QColor("#ffffff");
}

QColor toned_colour(const QColor& light_theme_colour, const ThemeColors& theme) {
  // Light themes use the given colour unchanged.
  if (!theme.dark) return light_theme_colour;
  // The light theme's grey sits this far from white towards black; keep the same distance from
  // the dark background towards the text colour.
  const double t = 1.0 - light_theme_colour.lightness() / 255.0;
  // The 0.35 floor keeps very pale greys visibly apart from the background; the result is then
  // pushed to 3:1 contrast. A grey of lightness 153 gives t = 0.4.
  return with_contrast(mix(theme.bg, theme.fg, std::clamp(t, 0.35, 1.0)), theme.bg, 3.0);
}

QColor alert_colour(const ThemeColors& theme) {
  // Dark themes use their danger colour, lifted to 4.5:1 against the body background.
  if (!theme.dark) return QColor("#cc0000");
  return with_contrast(theme.danger, theme.bg, 4.5);
}

QString theme_style_sheet(const ThemeColors& t) {
  // Light themes soften the focus border towards the input background; dark themes use primary as
  // is.
  const QColor focus = t.dark ? t.primary : mix(t.primary, t.inputbg, 0.45);
  const QColor track = t.dark ? mix(t.bg, t.fg, 0.08) : QColor("#e9ecef");
  const QColor handle = t.dark ? mix(t.bg, t.fg, 0.35) : QColor("#adb5bd");
  QString s;
  // Each %n placeholder is filled from the arguments in order.
  s += QStringLiteral(
           "QWidget { background-color: %1; color: %2; }\n"
           "QLabel, QCheckBox, QRadioButton { background: transparent; }\n"
           "QCheckBox, QRadioButton { spacing: 6px; }\n"
           "QToolTip { background-color: %3; color: %4; border: 1px solid %5; padding: 3px 6px; }\n")
           .arg(hex(t.bg), hex(t.fg), hex(t.inputbg), hex(t.inputfg), hex(t.border));
  // Buttons: Bootstrap's flat solid buttons; hover 7.5% darker, pressed 10%, disabled at 65%.
  auto button_rules = [&](const QString& selector, const QColor& c) {
    // Text colour is chosen per button colour by brightness, so light warning buttons get dark
    // text.
    const QColor fg = readable_foreground(c);
    const QColor off_bg = mix(c, t.bg, 0.35);
    // Disabled text is the readable colour for the dimmed background, blended 25% back into that
    // background.
    const QColor off_fg = mix(readable_foreground(off_bg), off_bg, 0.25);
    return QStringLiteral(
               "%1 { background-color: %2; color: %3; border: 1px solid %2; border-radius: 4px;"
               " padding: 5px 14px; }\n"
               "%1:hover { background-color: %4; border-color: %4; }\n"
               "%1:pressed { background-color: %5; border-color: %5; }\n"
               "%1:focus { border-color: %6; }\n"
               "%1:disabled { background-color: %7; border-color: %7; color: %8; }\n")
        .arg(selector, hex(c), hex(fg), hex(c.darker(115)), hex(c.darker(125)),
             hex(t.dark ? mix(c, t.fg, 0.55) : mix(c, t.bg, 0.55)), hex(off_bg), hex(off_fg));
  };
  // Plain buttons get primary. The attribute selectors that follow are more specific and override
  // it for buttons given a bootstyle.
  s += button_rules("QPushButton", t.primary);
  const std::pair<const char*, QColor> styles[] = {{"primary", t.primary}, {"secondary", t.secondary},
                                                   {"success", t.success}, {"info", t.info},
                                                   {"warning", t.warning}, {"danger", t.danger}};
  // These selectors match the property written by set_button_style, which re-polishes the button
  // so they take effect.
  for (const auto& [name, colour] : styles)
    s += button_rules(QStringLiteral("QPushButton[bootstyle=\"%1\"]").arg(name), colour);
  // The titleEntry rules match by object name and by the kivoFocus property, so those exact names
  // must be set on the widgets.
  s += QStringLiteral(
           "QLineEdit, QPlainTextEdit, QTextEdit, QAbstractSpinBox, QComboBox {"
           " background-color: %1; color: %2; border: 1px solid %3; border-radius: 4px; padding: 4px 8px;"
           " selection-background-color: %4; selection-color: %5; }\n"
           "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QAbstractSpinBox:focus, QComboBox:focus {"
           " border-color: %6; }\n"
           "QLineEdit:disabled { background-color: %7; }\n"
           "QScrollArea#titleEntry { background-color: %1; border: 1px solid %3; border-radius: 4px; }\n"
           "QScrollArea#titleEntry[kivoFocus=\"true\"] { border-color: %6; }\n"
           "QScrollArea#titleEntry > QWidget#qt_scrollarea_viewport { background-color: %1; }\n"
           "QLineEdit#titleEntryEdit { border: none; border-radius: 0; background-color: %1; padding: 4px 7px; }\n")
           .arg(hex(t.inputbg), hex(t.inputfg), hex(t.border), hex(t.selectbg), hex(t.selectfg), hex(focus),
                hex(mix(t.inputbg, t.bg, 0.5)));
  // Zero-sized add-line and sub-line elements remove the scroll arrow buttons, leaving only track
  // and handle.
  s += QStringLiteral(
           "QScrollBar:horizontal { background: %1; height: 10px; margin: 0; border: none; border-radius: 5px; }\n"
           "QScrollBar:vertical { background: %1; width: 10px; margin: 0; border: none; border-radius: 5px; }\n"
           "QScrollBar::handle:horizontal { background: %2; min-width: 28px; border-radius: 3px; margin: 2px; }\n"
           "QScrollBar::handle:vertical { background: %2; min-height: 28px; border-radius: 3px; margin: 2px; }\n"
           "QScrollBar::handle:hover { background: %3; }\n"
           "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }\n"
           "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n")
           .arg(hex(track), hex(handle), hex(t.secondary));
  // The title entry's "invalid character" note: a small warning box.
  const QColor note_bg = t.dark ? mix(t.bg, t.warning, 0.22) : QColor("#fff3cd");
  // Light themes use fixed warning colours; dark ones derive them from the theme.
  const QColor note_fg = t.dark ? t.fg : QColor("#664d03");
  const QColor note_border = t.dark ? t.warning : QColor("#e0b84c");
  s += QStringLiteral("QLabel#invalidCharPopup { background-color: %1; color: %2; border: 1px solid %3;"
                      " padding: 4px 8px; }\n")
           .arg(hex(note_bg), hex(note_fg), hex(note_border));
  return s;
}

// Takes the palette by value and overwrites selected roles, keeping every role not set here.
// Active and Inactive get identical colours, so unfocused windows look the same.
QPalette theme_palette(const ThemeColors& t, QPalette p) {
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, t.bg);
    p.setColor(group, QPalette::WindowText, t.fg);
    p.setColor(group, QPalette::Base, t.inputbg);
    p.setColor(group, QPalette::AlternateBase, mix(t.inputbg, t.fg, 0.04));
    p.setColor(group, QPalette::Text, t.inputfg);
    p.setColor(group, QPalette::Button, t.primary);
    p.setColor(group, QPalette::ButtonText, readable_foreground(t.primary));
    p.setColor(group, QPalette::Highlight, t.selectbg);
    p.setColor(group, QPalette::HighlightedText, t.selectfg);
    p.setColor(group, QPalette::ToolTipBase, t.inputbg);
    p.setColor(group, QPalette::ToolTipText, t.inputfg);
    p.setColor(group, QPalette::PlaceholderText, mix(t.inputfg, t.inputbg, 0.45));
    p.setColor(group, QPalette::BrightText, t.danger);
    // Visited links reuse the base colour.
    const LinkColors lc = link_colors(t.name);
    p.setColor(group, QPalette::Link, lc.base);
    p.setColor(group, QPalette::LinkVisited, lc.base);
    p.setColor(group, QPalette::Light, mix(t.bg, Qt::white, 0.3));
    p.setColor(group, QPalette::Midlight, mix(t.bg, t.border, 0.5));
    p.setColor(group, QPalette::Mid, t.border);
    p.setColor(group, QPalette::Dark, mix(t.border, Qt::black, 0.3));
    p.setColor(group, QPalette::Shadow, mix(t.bg, Qt::black, 0.6));
  }
  // Only a few Disabled roles are set; the others keep the incoming palette's values.
  const QColor dim_fg = mix(t.fg, t.bg, 0.5);
  p.setColor(QPalette::Disabled, QPalette::Window, t.bg);
  p.setColor(QPalette::Disabled, QPalette::WindowText, dim_fg);
  p.setColor(QPalette::Disabled, QPalette::Text, mix(t.inputfg, t.inputbg, 0.5));
  p.setColor(QPalette::Disabled, QPalette::Base, mix(t.inputbg, t.bg, 0.5));
  p.setColor(QPalette::Disabled, QPalette::Button, mix(t.primary, t.bg, 0.35));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, dim_fg);
  return p;
}

// Returns false for a null window, an unknown name (there is no fallback here) or any exception.
bool apply_palette_best_effort(QWidget* window, const std::optional<std::string>& theme_name) {
  if (!window) return false;
  try {
    const std::string name = theme_name ? *theme_name : active_theme_name(window);
    const ThemeColors* t = find_theme(name);
    if (!t) return false;
    ensure_app_style();
    // Stores the canonical lowercase name so descendants resolve it through active_theme_name.
    window->setProperty(kThemeProp, QString::fromStdString(t->name));
    window->setPalette(theme_palette(*t, window->palette()));
    // Auto-fill makes the palette's Window colour actually paint the background.
    window->setAutoFillBackground(true);
    const QString sheet = theme_style_sheet(*t);
    if (window->styleSheet() != sheet) window->setStyleSheet(sheet);
    return true;
  } catch (...) {
    return false;
  }
}

// Visits the window and all of its descendants. Precedence is link, then forced, then alert, then
// tone; widgets with none of these are left alone. Unknown names fall back to flatly colours,
// while link_colors still sees the raw name and gives orange.
void fix_foregrounds_best_effort(QWidget* window, const std::optional<std::string>& theme_name) {
  if (!window) return;
  try {
    const std::string name = theme_name ? *theme_name : active_theme_name(window);
    const ThemeColors t = effective_colors(name);
    QList<QWidget*> widgets = window->findChildren<QWidget*>();
    // Prepending lets the window itself take part.
    widgets.prepend(window);
    for (QWidget* w : widgets) {
      if (w->property(kLinkProp).toBool()) {
        if (w->property(kNoLinkFgProp).toBool()) continue;
        const LinkColors lc = link_colors(name);
        w->setProperty(kLinkFgProp, lc.base);
        // Uses the hover colour if the pointer is already over the link when re-theming.
        set_widget_colour(w, w->underMouse() ? lc.hover : lc.base);
        continue;
      }
      const QVariant forced = w->property(kForcedFgProp);
      if (forced.isValid()) {
        set_widget_colour(w, forced.value<QColor>());
        continue;
      }
      if (w->property(kAlertProp).toBool()) {
        set_widget_colour(w, alert_colour(t));
        continue;
      }
      const QVariant tone = w->property(kToneProp);
      if (tone.isValid()) set_widget_colour(w, toned_colour(tone.value<QColor>(), t));
    }
  } catch (...) {
    // Cosmetic only.
  }
}

void apply_windows_titlebar_theme_best_effort(QWidget* window, const std::optional<std::string>& theme_name) {
  if (!window) return;
  try {
    // With no name given, this uses the environment theme, not the window's ancestor theme.
    window->setProperty("kivoTitlebarTheme", QString::fromStdString(theme_name ? *theme_name : env_theme_name()));
    // Repeated calls install at most one filter per window.
    if (!window->findChild<TitlebarFilter*>(QString(), Qt::FindDirectChildrenOnly)) {
      window->installEventFilter(new TitlebarFilter(window));
    }
    // The guard becomes null if the window is destroyed before the callback runs, and
    // apply_titlebar_now returns early on null.
    QPointer<QWidget> guard(window);
    // If the deferred call cannot be scheduled, the title bar is applied immediately instead.
    if (!schedule_after(window, 0, [guard] { TitlebarFilter::apply_titlebar_now(guard); }))
      TitlebarFilter::apply_titlebar_now(window);
  } catch (...) {
  }
}

void apply_dwm_titlebar(QWidget* window, const std::optional<std::string>& theme_name) {
  if (!window) return;
  try {
    if (is_test_mode()) {
      const QString title = window->windowTitle();
      // The test prefix is added only once, even across repeated calls.
      if (!title.startsWith("[TEST] ")) window->setWindowTitle("[TEST] " + title);
    }
    const std::string name = theme_name ? *theme_name : env_theme_name();
    // Unlike the filter, this uses the strict dark match and no caption colours.
    native_titlebar_theme(window->window(), is_dark_theme_name(name), /*caption_colors=*/false);
  } catch (...) {
  }
}

void apply_dialog_theme(QWidget* window) {
  if (!window) return;
  // Hook and style come first so a later theme switch or checkbox paint finds them in place.
  install_theme_switch_hook();
  ensure_app_style();
  const std::string name = env_theme_name();
  // Unknown names are logged once per name and leave the dialog entirely untouched.
  if (!find_theme(name)) {
    log_swallowed_exception_once("ui.theme.unknown." + lower(name), "unknown theme, dialog left unthemed",
                                 {{"theme", name}});
    return;
  }
  apply_palette_best_effort(window, name);
  fix_foregrounds_best_effort(window, name);
  QPointer<QWidget> guard(window);
  // Re-runs at 0, 250 and 1000 ms to colour children added after this call. These runs pass no
  // name, so they read the theme property that the palette step set.
  for (int ms : {0, 250, 1000}) {
    // Children of the window: they cannot outlive it.
    schedule_after(window, ms, [guard] {
      if (guard) fix_foregrounds_best_effort(guard);
    });
  }
  apply_windows_titlebar_theme_best_effort(window, name);
}

void apply_theme_to_all_windows_best_effort(QWidget* any_window, const std::string& theme_name) {
  if (!qApp) return;
  // The done set stops a window being themed twice when any_window is also a top-level window.
  std::set<QWidget*> done;
  QList<QWidget*> windows;
  if (any_window) windows.append(any_window->window());
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // Parented windows (message boxes, detail windows) follow their parent's style sheet.
    if (w->parentWidget() && !w->property(kThemeProp).isValid()) continue;
    windows.append(w);
  }
  for (QWidget* w : windows) {
    // Windows flagged kivoDestroyed are skipped.
    if (!w || done.count(w) || w->property("kivoDestroyed").toBool()) continue;
    done.insert(w);
    // With an unknown name the palette step returns false, but the foreground pass below still
    // runs using the fallback colours.
    apply_palette_best_effort(w, theme_name);
    apply_windows_titlebar_theme_best_effort(w, theme_name);
    fix_foregrounds_best_effort(w, theme_name);
  }
}

void install_theme_switch_hook() {
  // The once flag installs the hook exactly once, even when called from several threads.
  static std::once_flag once;
  std::call_once(once, [] {
    set_theme_switch_hook([](const std::string& name) {
      if (!qApp) return;
      auto run = [name] { apply_theme_to_all_windows_best_effort(nullptr, name); };
      // Widgets are only touched on the GUI thread; other threads queue the work, and the lambda
      // holds its own copy of the name.
      if (QThread::currentThread() == qApp->thread()) {
        run();
      } else {
        QMetaObject::invokeMethod(qApp, run, Qt::QueuedConnection);
      }
    });
  });
}

void make_link_label(QLabel* label, std::function<void()> on_click) {
  if (!label) return;
  label->setCursor(Qt::PointingHandCursor);
  label->setProperty(kLinkProp, true);
  // Hover tracking is enabled on the label so it receives hover updates.
  label->setAttribute(Qt::WA_Hover, true);
  label->installEventFilter(new LinkFilter(label, std::move(on_click)));
  // Gives the label its initial link colour immediately.
  fix_foregrounds_best_effort(label);
}

void set_no_link_fg(QWidget* widget, bool keep_own_colour) {
  if (widget) widget->setProperty(kNoLinkFgProp, keep_own_colour);
}

void set_text_tone(QWidget* widget, const QColor& light_theme_colour) {
  if (!widget) return;
  // Stored so that every later foreground pass re-derives the tone for the then-current theme.
  widget->setProperty(kToneProp, light_theme_colour);
  set_widget_colour(widget, toned_colour(light_theme_colour, effective_colors(active_theme_name(widget))));
}

void set_alert_tone(QWidget* widget) {
  if (!widget) return;
  widget->setProperty(kAlertProp, true);
  // Stored so that alert colouring is recomputed after a theme switch.
  set_widget_colour(widget, alert_colour(effective_colors(active_theme_name(widget))));
}

void set_button_style(QAbstractButton* button, const std::string& bootstyle) {
  if (!button) return;
  button->setProperty(kBootstyleProp, QString::fromStdString(bootstyle));
  // Unpolishing and polishing re-evaluate the style sheet's bootstyle attribute selectors for the
  // new property value.
  button->style()->unpolish(button);
  button->style()->polish(button);
}

void set_forced_foreground(QAbstractButton* button, const QColor& colour) {
  if (!button) return;
  // Stored so later foreground passes keep this colour, ahead of alert and tone colours.
  button->setProperty(kForcedFgProp, colour);
  set_widget_colour(button, colour);
}

}  // namespace kivo::ui

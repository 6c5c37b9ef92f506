// The four themes ("flatly" light; "darkly", "cyborg", "superhero" dark) as palettes plus style
// sheets in the Bootswatch colours, applied per dialog window, and the foreground fix that
// keeps link labels, toned texts and coloured buttons readable in every theme.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QAbstractButton;
class QLabel;
class QWidget;

namespace kivo::ui {

struct ThemeColors {
  std::string name;
  bool dark = false;
  QColor primary, secondary, success, info, warning, danger, light, dark_color;
  QColor bg, fg;              // window background and body text
  QColor selectbg, selectfg;  // text selection
  QColor border;              // input and frame borders
  QColor inputbg, inputfg;    // entries and text areas
};

// The names offered to the user, light first.
const std::vector<std::string>& theme_names();
// The colour set of a known theme (case-insensitive); nullopt for an unknown name.
std::optional<ThemeColors> theme_colors(std::string_view name);

// "solar", "darkly", "vapor", "cyborg", "superhero", or any name containing "dark". With
// `loose`, names merely containing "cyborg" or "superhero" count as well.
bool is_dark_theme_name(std::string_view name, bool loose = false);

// KIVO_TTK_THEME, trimmed; blank or unset means "flatly".
std::string env_theme_name();
// The theme a window was last themed with (its own or its nearest ancestor's), else the
// environment's. The applied theme wins because the settings dialog themes windows before the
// environment changes.
std::string active_theme_name(const QWidget* widget);

struct LinkColors {
  QColor base;
  QColor hover;
};
// "#0066cc"/"#1a73e8" for "flatly", "#ff8c00"/"#ffa733" for every other theme.
LinkColors link_colors(std::string_view theme_name);

// Dark text (#212529) or white for a background, by Bootstrap's YIQ rule (threshold 150).
QColor readable_foreground(const QColor& background);

QString theme_style_sheet(const ThemeColors& colors);
QPalette theme_palette(const ThemeColors& colors, QPalette base = QPalette());

// Prepares a new dialog window: theme from KIVO_TTK_THEME (style sheet and palette), the
// foreground fix now and again at 0, 250 and 1000 ms, and the title bar. An unknown theme
// leaves the window unthemed (logged once per name).
void apply_dialog_theme(QWidget* window);
// Palette and style sheet for `theme_name` (else the window's active theme, else the
// environment's). False when the theme is unknown.
bool apply_palette_best_effort(QWidget* window, const std::optional<std::string>& theme_name = std::nullopt);
// Walks the widget tree: link labels get the theme's link colours (hover included), toned
// labels the theme's version of their tone, coloured buttons a readable or forced foreground.
void fix_foregrounds_best_effort(QWidget* window, const std::optional<std::string>& theme_name = std::nullopt);
// Re-themes every open top-level window (used when the theme setting changes).
void apply_theme_to_all_windows_best_effort(QWidget* any_window, const std::string& theme_name);
// Title bar that follows the theme each time the window is shown (Windows only; see
// native_window.h).
void apply_windows_titlebar_theme_best_effort(QWidget* window,
                                              const std::optional<std::string>& theme_name = std::nullopt);
// Called once right after a dialog is shown: "[TEST] " title prefix in test mode, then the
// stateless title-bar theme.
void apply_dwm_titlebar(QWidget* window, const std::optional<std::string>& theme_name = std::nullopt);

// Installs the settings store's hook so a KIVO_TTK_THEME change re-themes open windows. Safe to
// call more than once; apply_dialog_theme calls it.
void install_theme_switch_hook();

// Marks a label as a link: hand cursor, theme link colours with hover, `on_click` on a left
// click (a click that does not turn into a window drag).
void make_link_label(QLabel* label, std::function<void()> on_click);
// A link that keeps its own colour through theme changes.
void set_no_link_fg(QWidget* widget, bool keep_own_colour = true);
// A text colour given for the light theme (grey #555555, say); dark themes get a colour that
// keeps the same emphasis against their background.
void set_text_tone(QWidget* widget, const QColor& light_theme_colour);
// A warning colour (red #cc0000 in the light theme), kept readable on dark backgrounds.
void set_alert_tone(QWidget* widget);
// Bootstrap button colour: "primary" (default), "secondary", "success", "info", "warning",
// "danger".
void set_button_style(QAbstractButton* button, const std::string& bootstyle);
// A foreground that wins over the theme's choice for this button (enabled or not).
void set_forced_foreground(QAbstractButton* button, const QColor& colour);

// The colour a toned widget shows in `theme` (exposed for tests).
QColor toned_colour(const QColor& light_theme_colour, const ThemeColors& theme);
QColor alert_colour(const ThemeColors& theme);

}  // namespace kivo::ui

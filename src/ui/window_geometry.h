// Remembered window places: geometry strings ("400x200+120+80") and window states per fixed
// window name, kept in the settings file under WINDOW_GEOMETRIES and WINDOW_STATES, and the
// screen measurements that decide whether a remembered place is still on a monitor.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QWidget;

namespace kivo::ui {

struct GeomXYWH {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool operator==(const GeomXYWH&) const = default;
};

// Left, top, right, bottom (right and bottom exclusive).
struct ScreenBounds {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const ScreenBounds&) const = default;
};

// Trimmed, with every "+-" read as "-" (an older way of writing a negative position).
std::string normalize_geometry(std::string_view geometry);
// True for "<digits>x<digits><sign><digits><sign><digits>" after normalising.
bool is_valid_geometry(std::string_view geometry);
// (x, y, w, h) of a valid geometry; nullopt otherwise.
std::optional<GeomXYWH> parse_geometry(std::string_view geometry);
std::string format_geometry(int w, int h, int x, int y);
// The window's client size at its frame position, as a geometry string.
std::string window_geometry_string(const QWidget* window);

// The stored geometry for `name`, normalised; nullopt when none is stored or it is not valid.
std::optional<std::string> get_window_geometry(const std::string& name);
// The stored string exactly as written (trimmed), valid or not.
std::optional<std::string> get_window_geometry_raw(const std::string& name);
// Stores the normalised geometry (not validated). Failures are ignored.
void set_window_geometry(const std::string& name, const std::string& geometry);
// "normal", "maximized", "zoomed" or nullopt.
std::optional<std::string> get_window_state(const std::string& name);
// Trimmed and lower-cased; anything but the three states is stored as "normal".
void set_window_state(const std::string& name, const std::string& state);

// Hides the window, applies the remembered geometry (or the default when there is none, it does
// not parse, or it lies off every monitor), applies it again 80 ms later because the window
// manager may still resize a window right after it appears, shows the window and returns the
// geometry used. GEOM_DEBUG=1 traces each step on the console.
std::string apply_saved_geometry(QWidget* window, const std::string& name, const std::string& default_geometry);

// Screen measurements. By default they come from QScreen; the platform layer (or a test) may
// supply its own. A provider returning nullopt means "unknown".
using ScreenBoundsProvider = std::function<std::optional<ScreenBounds>()>;
void set_screen_bounds_providers(ScreenBoundsProvider virtual_screen, ScreenBoundsProvider primary_work_area);
// The bounding rectangle of all monitors; nullopt unless width and height are positive.
std::optional<ScreenBounds> virtual_screen_bounds();
// The primary monitor's work area (without panels); nullopt when unknown.
std::optional<ScreenBounds> primary_work_area();
// The primary screen's full size (0 x 0 when there is none).
std::pair<int, int> primary_screen_size();

// At least a `margin`-pixel strip of the rectangle lies on the virtual screen; true when the
// virtual screen cannot be measured.
bool rect_visible(int x, int y, int w, int h, int margin = 20);

}  // namespace kivo::ui

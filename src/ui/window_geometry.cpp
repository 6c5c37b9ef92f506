/*
 * Stores and restores window places per name in the settings document: geometry strings under
 * WINDOW_GEOMETRIES and lower-cased states under WINDOW_STATES. Each write loads the whole
 * settings document, changes one entry and saves it again. apply_saved_geometry prefers a valid
 * stored geometry. It falls back to the default when the stored geometry is invalid or off every
 * monitor, and it places the window twice. Screen bounds come from replaceable provider functions,
 * with QScreen as the fallback.
 */
#include "ui/window_geometry.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <regex>

#include "core/settings.h"
#include "core/text_util.h"

namespace kivo::ui {

namespace {

// Function-local statics, so the providers exist on first use; an empty function means QScreen is
// asked instead.
ScreenBoundsProvider& virtual_screen_provider() {
  static ScreenBoundsProvider p;
  return p;
}
ScreenBoundsProvider& work_area_provider() {
  static ScreenBoundsProvider p;
  return p;
}

bool geom_debug_on() {
  const auto v = env_get("GEOM_DEBUG");
  if (!v) return false;
  const std::string s = to_lower_ascii(trim(*v));
  // Trimmed and case-insensitive, so " TRUE " turns tracing on.
  return s == "yes" || s == "true" || s == "1";
}

void geom_debug(const std::string& name, const std::string& what) {
  if (!geom_debug_on()) return;
  std::printf("[GEOMDBG %s] [%s] %s\n", format_local_time("%H:%M:%S").c_str(), name.c_str(), what.c_str());
  std::fflush(stdout);
}

// The object stored under `key`, or an empty object.
Json settings_object(const Json& settings, const char* key) {
  if (settings.is_object() && settings.contains(key) && settings[key].is_object()) return settings[key];
  return Json::object();
}

// Non-string entries are dropped. Because set_window_geometry writes this filtered object back,
// saving one name also removes malformed entries of other names.
Json kept_geometries(const Json& settings) {
  Json out = Json::object();
  const Json stored = settings_object(settings, "WINDOW_GEOMETRIES");
  for (auto& [k, v] : stored.items())
    if (v.is_string()) out[k] = v;
  return out;
}

// Keeps any non-empty string, not only the three known states; empty and non-string entries vanish
// on the next save.
Json kept_states(const Json& settings) {
  Json out = Json::object();
  const Json stored = settings_object(settings, "WINDOW_STATES");
  for (auto& [k, v] : stored.items()) {
    if (!v.is_string()) continue;
    const std::string s = to_lower_ascii(trim(v.get<std::string>()));
    if (!s.empty()) out[k] = s;
  }
  return out;
}

void place(QWidget* window, const GeomXYWH& g) {
  window->resize(g.w, g.h);
  window->move(g.x, g.y);
}

}  // namespace

std::string normalize_geometry(std::string_view geometry) {
  // For example, " 400x200+-10+80 " becomes "400x200-10+80".
  return trim(replace_all(geometry, "+-", "-"));
}

bool is_valid_geometry(std::string_view geometry) {
  return parse_geometry(geometry).has_value();
}

std::optional<GeomXYWH> parse_geometry(std::string_view geometry) {
  // Width and height take no sign, and both positions need an explicit sign. "400x200+120+80"
  // gives w 400, h 200, x 120, y 80, while "400x200" alone does not match.
  static const std::regex re(R"(^(\d+)x(\d+)([+-]\d+)([+-]\d+)$)");
  const std::string s = normalize_geometry(geometry);
  std::smatch m;
  if (!std::regex_match(s, m, re)) return std::nullopt;
  try {
    GeomXYWH g;
    // stoi throws for digit runs beyond int, such as "99999999999x1+0+0", which the catch turns
    // into nullopt.
    g.w = std::stoi(m[1].str());
    g.h = std::stoi(m[2].str());
    g.x = std::stoi(m[3].str());
    g.y = std::stoi(m[4].str());
    return g;
  } catch (...) {
    return std::nullopt;  // out of range
  }
}

std::string format_geometry(int w, int h, int x, int y) {
  char buf[96];
  // %+d always writes the sign, so the result parses back; (400, 200, -10, 80) gives
  // "400x200-10+80".
  std::snprintf(buf, sizeof buf, "%dx%d%+d%+d", w, h, x, y);
  return buf;
}

std::string window_geometry_string(const QWidget* window) {
  if (!window) return {};
  const QPoint pos = window->pos();
  return format_geometry(window->width(), window->height(), pos.x(), pos.y());
}

std::optional<std::string> get_window_geometry(const std::string& name) {
  auto raw = get_window_geometry_raw(name);
  if (!raw) return std::nullopt;
  const std::string g = normalize_geometry(*raw);
  if (!is_valid_geometry(g)) return std::nullopt;
  return g;
}

std::optional<std::string> get_window_geometry_raw(const std::string& name) {
  try {
    const Json geoms = kept_geometries(load_settings());
    if (!geoms.contains(name)) return std::nullopt;
    // get would throw for a non-string value, but kept_geometries has already removed those; a
    // failure to load also yields nullopt.
    return trim(geoms[name].get<std::string>());
  } catch (...) {
    return std::nullopt;
  }
}

void set_window_geometry(const std::string& name, const std::string& geometry) {
  try {
    Json settings = load_settings();
    Json geoms = kept_geometries(settings);
    geoms[name] = normalize_geometry(geometry);
    settings["WINDOW_GEOMETRIES"] = geoms;
    save_settings(settings);
  } catch (...) {
    // A place that cannot be stored is simply forgotten.
  }
}

std::optional<std::string> get_window_state(const std::string& name) {
  try {
    const Json states = kept_states(load_settings());
    if (!states.contains(name)) return std::nullopt;
    const std::string s = states[name].get<std::string>();
    // Any other stored string, such as "iconic", counts as no state.
    if (s == "normal" || s == "maximized" || s == "zoomed") return s;
  } catch (...) {
  }
  return std::nullopt;
}

void set_window_state(const std::string& name, const std::string& state) {
  try {
    std::string s = to_lower_ascii(trim(state));
    // For example, " Maximized " is stored as "maximized" and "fullscreen" as "normal".
    if (s != "normal" && s != "maximized" && s != "zoomed") s = "normal";
    Json settings = load_settings();
    Json states = kept_states(settings);
    states[name] = s;
    settings["WINDOW_STATES"] = states;
    save_settings(settings);
  } catch (...) {
  }
}

std::string apply_saved_geometry(QWidget* window, const std::string& name, const std::string& default_geometry) {
  if (!window) return default_geometry;
  std::string chosen = default_geometry;
  try {
    window->hide();
    if (auto stored = get_window_geometry(name)) {
      chosen = *stored;
    } else if (auto raw = get_window_geometry_raw(name)) {
      geom_debug(name, "invalid stored geometry '" + *raw + "', using default " + default_geometry);
    }
    auto g = parse_geometry(chosen);
    // g can be empty only when chosen is the default, since a stored value already passed the same
    // parse. The re-parse then fails too, and the window is shown where it is.
    if (!g) {
      chosen = default_geometry;
      g = parse_geometry(chosen);
    } else if (!rect_visible(g->x, g->y, g->w, g->h)) {
      geom_debug(name, "geometry " + chosen + " is off-screen, using default " + default_geometry);
      chosen = default_geometry;
      g = parse_geometry(chosen);
    }
    if (g) {
      place(window, *g);
      QCoreApplication::processEvents();
      const GeomXYWH again = *g;
      // The guard turns null if the window is deleted before the 80 ms timer fires.
      QPointer<QWidget> guard(window);
      // Parented to the window, so the timer dies with it.
      QTimer::singleShot(80, window, [guard, again] {
        if (guard) place(guard, again);
      });
    } else {
      geom_debug(name, "failed to apply geometry " + chosen);
    }
    window->show();
    geom_debug(name, "stored=" + get_window_geometry(name).value_or("-") + " used=" + chosen +
                         " actual=" + window_geometry_string(window));
  } catch (...) {
    geom_debug(name, "failed to apply geometry " + chosen);
  }
  // After an exception, the geometry chosen so far is returned, even if it was never applied.
  return chosen;
}

void set_screen_bounds_providers(ScreenBoundsProvider virtual_screen, ScreenBoundsProvider work_area) {
  virtual_screen_provider() = std::move(virtual_screen);
  work_area_provider() = std::move(work_area);
}

std::optional<ScreenBounds> virtual_screen_bounds() {
  std::optional<ScreenBounds> b;
  if (virtual_screen_provider()) {
    b = virtual_screen_provider()();
  } else if (QScreen* s = QGuiApplication::primaryScreen()) {
    const QRect r = s->virtualGeometry();
    // Right and bottom are exclusive: a 1920-wide screen starting at 0 gives right 1920.
    b = ScreenBounds{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  }
  // A provider's result gets the same size check as the QScreen one.
  if (!b || b->right - b->left <= 0 || b->bottom - b->top <= 0) return std::nullopt;
  return b;
}

std::optional<ScreenBounds> primary_work_area() {
  // Unlike virtual_screen_bounds, a provider's result is returned here without a size check.
  if (work_area_provider()) return work_area_provider()();
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    const QRect r = s->availableGeometry();
    if (r.width() > 0 && r.height() > 0)
      return ScreenBounds{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  }
  return std::nullopt;
}

std::pair<int, int> primary_screen_size() {
  if (QScreen* s = QGuiApplication::primaryScreen()) return {s->geometry().width(), s->geometry().height()};
  return {0, 0};
}

bool rect_visible(int x, int y, int w, int h, int margin) {
  const auto b = virtual_screen_bounds();
  // Unknown bounds count as visible, so a stored place is never rejected just because the screens
  // cannot be measured.
  if (!b) return true;
  // With bounds 0, 0, 1920, 1080 and margin 20, x = 1900 fails (1900 < 1900 is false) while x =
  // 1899 passes. Likewise, a window whose right edge x + w equals 20 fails.
  return x + w > b->left + margin && y + h > b->top + margin && x < b->right - margin && y < b->bottom - margin;
}

}  // namespace kivo::ui

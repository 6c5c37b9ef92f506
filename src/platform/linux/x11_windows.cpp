/*
 * Finds a window of the given browser processes through the X server and reports its position,
 * size and whether it is maximized. The active window wins when it belongs to those processes.
 * Otherwise the largest matching window from the client list is taken. A window matches when its
 * _NET_WM_PID is in the set and it is viewable with a Chrome, Chromium, Brave or Edge class.
 * Maximized comes from both EWMH maximized flags or, failing them, from the window lining up with
 * the work area within 6 pixels.
 */
#include "platform/linux/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kivo::platform {

namespace {

struct DisplayCloser {
  // Lets the unique_ptr close the display on every return path.
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};

// The values of a 32-bit (CARDINAL/WINDOW/ATOM) property; empty when absent.
std::vector<unsigned long> long_property(Display* d, Window w, const char* name, Atom type) {
  // True means only_if_exists, so an atom the server has never seen gives None instead of being
  // created, and an absent property yields an empty vector.
  Atom prop = XInternAtom(d, name, True);
  std::vector<unsigned long> out;
  if (prop == None) return out;
  Atom actual_type;
  int actual_format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Asks for up to 4096 items; Xlib returns format-32 data as an array of C longs, which is why
  // they are read as unsigned long.
  if (XGetWindowProperty(d, w, prop, 0, 4096, False, type, &actual_type, &actual_format, &count, &after, &data) ==
          Success &&
      data) {
    if (actual_format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.assign(values, values + count);
    }
    XFree(data);
  }
  return out;
}

bool is_browser_window(Display* d, Window w) {
  XWindowAttributes attrs{};
  // Unmapped and unviewable windows, for example minimised ones, are never chosen.
  if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) return false;
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  std::string klass = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  for (char& c : klass) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "chrom" covers both Chrome and Chromium classes.
  return klass.find("chrom") != std::string::npos || klass.find("brave") != std::string::npos ||
         klass.find("edge") != std::string::npos;
}

int window_pid(Display* d, Window w) {
  auto pid = long_property(d, w, "_NET_WM_PID", XA_CARDINAL);
  // Returns -1 when the window has no _NET_WM_PID property.
  return pid.empty() ? -1 : static_cast<int>(pid[0]);
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The origin is translated into root-window coordinates. If the attributes cannot be read they
// stay zero, and the zero size is rejected later.
Rect frame_rect(Display* d, Window w) {
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, w, &attrs);
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &rx, &ry, &child);
  return {rx, ry, attrs.width, attrs.height};
}

}  // namespace

bool fills_work_area(int x, int y, int w, int h, int area_x, int area_y, int area_w, int area_h) {
  // Tolerance of 6 pixels per edge: a window at (0,30) sized 1920x1050 against a work area
  // (0,27,1920,1053) has its top 3 px off and still counts.
  const auto near = [](int a, int b) { return std::abs(a - b) <= 6; };
  return near(x, area_x) && near(y, area_y) && near(x + w, area_x + area_w) && near(y + h, area_y + area_h);
}

std::optional<WindowPlacement> x11_browser_window_placement(const std::set<int>& pids) {
  // Without DISPLAY, no connection to an X server is attempted.
  if (pids.empty() || !std::getenv("DISPLAY")) return std::nullopt;
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);

  auto ours = [&](Window w) { return pids.count(window_pid(d, w)) && is_browser_window(d, w); };
  Window chosen = 0;
  if (auto active = long_property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW); !active.empty() && active[0] &&
      ours(static_cast<Window>(active[0]))) {
    chosen = static_cast<Window>(active[0]);
  } else {
    // Starting below zero lets even a zero-area window be chosen; that window is then rejected by
    // the size check.
    long best_area = -1;
    for (unsigned long id : long_property(d, root, "_NET_CLIENT_LIST", XA_WINDOW)) {
      const Window w = static_cast<Window>(id);
      if (!ours(w)) continue;
      const Rect r = frame_rect(d, w);
      const long area = static_cast<long>(r.w) * r.h;
      if (area > best_area) {
        best_area = area;
        chosen = w;
      }
    }
  }
  if (!chosen) return std::nullopt;

  const Rect r = frame_rect(d, chosen);
  if (r.w <= 0 || r.h <= 0) return std::nullopt;
  WindowPlacement p{r.x, r.y, r.w, r.h, "normal"};
  const Atom max_v = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", True);
  const Atom max_h = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", True);
  bool vert = false, horz = false;
  for (unsigned long a : long_property(d, chosen, "_NET_WM_STATE", XA_ATOM)) {
    vert = vert || a == max_v;
    horz = horz || a == max_h;
  }
  // Both maximized flags are needed; with only one, the work-area comparison decides.
  if (vert && horz) {
    p.state = "maximized";
  } else if (auto area = long_property(d, root, "_NET_WORKAREA", XA_CARDINAL); area.size() >= 4) {
    if (fills_work_area(r.x, r.y, r.w, r.h, static_cast<int>(area[0]), static_cast<int>(area[1]),
                        static_cast<int>(area[2]), static_cast<int>(area[3])))
      p.state = "maximized";
  }
  return p;
}

}  // namespace kivo::platform

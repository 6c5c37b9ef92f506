// Browser window placement read from the X server (EWMH); nullopt without a display.
#pragma once

#include <optional>
#include <set>

#include "platform/platform.h"

namespace kivo::platform {

std::optional<WindowPlacement> x11_browser_window_placement(const std::set<int>& pids);

// The maximised rule for a window rectangle against its work area: every edge within 6 pixels.
bool fills_work_area(int x, int y, int w, int h, int area_x, int area_y, int area_w, int area_h);

}  // namespace kivo::platform

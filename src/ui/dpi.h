// High-DPI set-up: Qt's attributes before the application object, and a per-window font scale
// check that mirrors what the Windows build does with its toolkit scaling.
#pragma once

#include <optional>
#include <string>

class QWidget;

namespace kivo::ui {

// Sets Qt's high-DPI attributes. Must run before the QApplication is created. Skipped when
// KIVO_DISABLE_DPI_AWARENESS is truthy.
void enable_dpi_awareness();

struct ScalingDecision {
  double desired = 0;  // pixels per point the display asks for (dpi / 72)
  bool apply = false;  // the current scaling is off by 0.15 or more
};
// nullopt when the dpi is not positive.
std::optional<ScalingDecision> decide_scaling(double dpi, double current);

struct ScalingProbe {
  double dpi = 0;
  double desired = 0;
  double current = 0;
  bool applied = false;
  std::string error;
};

// Checks a freshly created top-level window against its screen's DPI and scales its font when
// Qt's own scaling is off. Records the probe as the window's "kivoScalingProbe" property and logs
// it when KIVO_DEBUG_TK_SCALING is truthy. Skipped when KIVO_DISABLE_TK_SCALING is truthy.
std::optional<ScalingProbe> apply_tk_scaling(QWidget* root);

}  // namespace kivo::ui

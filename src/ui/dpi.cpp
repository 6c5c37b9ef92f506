/*
 * Sets up Qt's high-DPI attributes once at start-up and checks each new top-level window against
 * its screen's density. decide_scaling compares pixels per point, so apply_tk_scaling can scale
 * the window's font by desired over current when the gap is large enough. Each probe is stored on
 * the window as a property and can also be logged. Environment switches turn off either step.
 */
#include "ui/dpi.h"

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QScreen>
#include <QVariant>
#include <QWidget>
#include <QWindow>
#include <cmath>

#include "core/logging.h"
#include "core/text_util.h"

namespace kivo::ui {

// Qt reads these attributes only when the application object is built, so a call made after that
// has no effect.
void enable_dpi_awareness() {
  if (env_is_truthy("KIVO_DISABLE_DPI_AWARENESS")) return;
  try {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  } catch (...) {
    // Best effort: the toolkit's defaults still give a usable window.
  }
}

// The !(dpi > 0) form also rejects NaN. Example: dpi 144 and current 1.0 give desired 144/72 =
// 2.0, a gap of 1.0 ≥ 0.15, so apply is true; dpi 96 and current 1.25 give 1.333, a gap of 0.083,
// so nothing is applied.
std::optional<ScalingDecision> decide_scaling(double dpi, double current) {
  if (!(dpi > 0)) return std::nullopt;
  ScalingDecision d;
  d.desired = dpi / 72.0;
  d.apply = std::fabs(d.desired - current) >= 0.15;
  return d;
}

std::optional<ScalingProbe> apply_tk_scaling(QWidget* root) {
  if (!root || env_is_truthy("KIVO_DISABLE_TK_SCALING")) return std::nullopt;
  ScalingProbe probe;
  try {
    QScreen* screen = root->screen();
    // A window that has not been placed yet may report no screen; processing pending events once
    // gives it the chance to get one, and the primary screen is the last fallback.
    if (!screen) {
      QCoreApplication::processEvents();
      screen = root->screen() ? root->screen() : QGuiApplication::primaryScreen();
    }
    if (!screen) return std::nullopt;
    // The screen's density as the user configured it (logical DPI times the device pixel ratio),
    // against the density this window actually renders points at. Qt normally keeps the two
    // equal; they part when a window was built for another screen.
    probe.dpi = screen->logicalDotsPerInch() * screen->devicePixelRatio();
    // Dividing by 72 turns dots per inch into pixels per point, which is the unit decide_scaling
    // compares against.
    probe.current = root->logicalDpiX() * root->devicePixelRatioF() / 72.0;
    auto decision = decide_scaling(probe.dpi, probe.current);
    if (!decision) return std::nullopt;
    probe.desired = decision->desired;
    // pointSizeF is -1 for a font sized in pixels, so only point-sized fonts are rescaled.
    // Example: 9 pt with desired 2.0 and current 1.5 becomes 12 pt.
    if (decision->apply && probe.current > 0) {
      QFont font = root->font();
      if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * probe.desired / probe.current);
        root->setFont(font);
        probe.applied = true;
      }
    }
  } catch (const std::exception& e) {
    probe.error = e.what();
  }
  // The property is written even when nothing was applied, so the probe's values can be read back
  // from the window later.
  root->setProperty("kivoScalingProbe",
                    QVariantMap{{"dpi", probe.dpi}, {"desired", probe.desired}, {"current", probe.current},
                                {"applied", probe.applied}, {"error", QString::fromStdString(probe.error)}});
  if (env_is_truthy("KIVO_DEBUG_TK_SCALING")) {
    log_info("tk scaling probe", {{"hwnd", std::to_string(static_cast<unsigned long long>(root->winId()))},
                                  {"dpi", std::to_string(probe.dpi)},
                                  {"current", std::to_string(probe.current)},
                                  {"desired", std::to_string(probe.desired)},
                                  {"applied", probe.applied ? "True" : "False"},
                                  {"error", probe.error}});
  }
  return probe;
}

}  // namespace kivo::ui

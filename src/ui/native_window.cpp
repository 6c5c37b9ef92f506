#include "ui/native_window.h"

namespace kivo::ui {

bool native_titlebar_theme(QWidget* /*top_level*/, bool /*dark*/, bool /*caption_colors*/) {
  // Nothing to do off Windows: X11 window managers draw their own title bars.
  return false;
}

bool native_move_window(QWidget* /*top_level*/, int /*x*/, int /*y*/) {
  // Off Windows, QWidget::move already takes absolute (also negative) coordinates.
  return false;
}

}  // namespace kivo::ui

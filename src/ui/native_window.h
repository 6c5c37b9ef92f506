// Native window services that only the Windows build has. The platform layer (src/platform/)
// will take these over; on Linux the palette already carries the theme and Qt's own move is
// absolute, so each reports "not handled" and the caller carries on with Qt alone.
#pragma once

class QWidget;

namespace kivo::ui {

// Dark or light title bar through the window manager's attributes; `caption_colors` also sets
// the caption and caption-text colours (dark 0x202020/0xFFFFFF, light the system default).
// Returns true when the platform applied anything.
bool native_titlebar_theme(QWidget* top_level, bool dark, bool caption_colors);

// Moves a top-level window to exact screen coordinates through the system's window-position
// call, keeping size and z-order and not activating it. Returns false when there is no such
// call here.
bool native_move_window(QWidget* top_level, int x, int y);

}  // namespace kivo::ui

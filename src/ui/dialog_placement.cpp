// Window placement: remembered and default geometry, exact moves, content-fitted size, storing
// the geometry as the window moves, and drag-to-move.
#include "ui/dialog_foundation.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QChildEvent>
#include <QComboBox>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QWindow>
#include <algorithm>

#include "ui/native_window.h"

namespace kivo::ui {

namespace {

// Event filter that stores a window's geometry under a settings key while the window is shown;
// moves and resizes of a hidden window are not stored.
class ConfigureFilter : public QObject {
 public:
  ConfigureFilter(QWidget* w, std::string key) : QObject(w), window_(w), key_(std::move(key)) {}
  bool eventFilter(QObject*, QEvent* ev) override {
    if ((ev->type() == QEvent::Move || ev->type() == QEvent::Resize) && window_ && window_->isVisible() &&
        !pending_) {
      // Coalesced: one write per event-loop pass however many configure events arrived.
      pending_ = true;
      QPointer<QWidget> guard = window_;
      // The geometry is read when the scheduled call runs, so after a burst of events the final
      // position and size are stored.
      schedule_after(window_, 0, [this, guard] {
        pending_ = false;
        if (guard && guard->isVisible()) set_window_geometry(key_, window_geometry_string(guard));
      });
    }
    return false;
  }

 private:
  QPointer<QWidget> window_;
  std::string key_;
  bool pending_ = false;
};

class DragMoveFilter : public QObject {
 public:
  DragMoveFilter(QWidget* window, std::vector<std::string> extra)
      : QObject(window), window_(window), extra_(std::move(extra)) {
    setObjectName("kivoDragMove");
    // Filters the window and all its current descendants; the ChildAdded case extends this to
    // widgets added later.
    watch_tree(window);
  }

  bool eventFilter(QObject* obj, QEvent* ev) override {
    if (!window_) return false;
    switch (ev->type()) {
      case QEvent::ChildAdded: {
        // A child added later is watched together with all of its own descendants.
        if (auto* cw = qobject_cast<QWidget*>(static_cast<QChildEvent*>(ev)->child())) watch_tree(cw);
        break;
      }
      case QEvent::MouseButtonPress: {
        auto* me = static_cast<QMouseEvent*>(ev);
        if (me->button() != Qt::LeftButton) break;
        auto* w = qobject_cast<QWidget*>(obj);
        if (!w || w->window() != window_) break;
        // Judge the press by the widget actually under the pointer, once, not by the parents it
        // propagates to.
        QWidget* target = window_->childAt(window_->mapFromGlobal(me->globalPos()));
        if (!target) target = window_;
        // A press reaches the filter once for each widget it passes through; only the copy on the
        // widget under the pointer is judged, so the ancestors' copies do nothing.
        if (w != target) break;
        if (is_interactive(target)) {
          // Pressing an interactive widget cancels any drag, so its clicks and text selection work
          // normally.
          dragging_ = false;
          break;
        }
        dragging_ = true;
        press_global_ = me->globalPos();
        // The start positions are kept so that each move is computed from the press point rather
        // than added up step by step.
        press_window_ = window_->pos();
        break;
      }
      case QEvent::MouseMove: {
        if (!dragging_) break;
        auto* me = static_cast<QMouseEvent*>(ev);
        const QPoint d = me->globalPos() - press_global_;
        // Example: a move of dx=2, dy=0 is ignored, but dx=2, dy=1 moves the window by exactly
        // that offset from where it stood at the press.
        if (std::abs(d.x()) + std::abs(d.y()) < 3) break;
        set_window_pos_abs(window_, press_window_.x() + d.x(), press_window_.y() + d.y());
        break;
      }
      case QEvent::MouseButtonRelease:
        dragging_ = false;
        break;
      default:
        break;
    }
    // Events are never consumed, so widgets still receive their presses and moves.
    return false;
  }

 private:
  void watch_tree(QWidget* w) {
    w->installEventFilter(this);
    for (QWidget* c : w->findChildren<QWidget*>()) c->installEventFilter(this);
  }

  bool is_interactive(QWidget* w) const {
    // Walks from the pressed widget up to the window, excluding the window, so a label inside a
    // button counts as interactive.
    for (QWidget* p = w; p && p != window_; p = p->parentWidget()) {
      if (dynamic_cast<QAbstractButton*>(p) || dynamic_cast<QLineEdit*>(p) || dynamic_cast<QAbstractSpinBox*>(p) ||
          dynamic_cast<QAbstractSlider*>(p) || dynamic_cast<QAbstractItemView*>(p) || dynamic_cast<QTextEdit*>(p) ||
          dynamic_cast<QPlainTextEdit*>(p) || dynamic_cast<QTabBar*>(p) || dynamic_cast<QTabWidget*>(p) ||
          dynamic_cast<QComboBox*>(p))
        return true;
      for (const auto& name : extra_)
        if (p->inherits(name.c_str())) return true;
      // A widget with an explicitly set text cursor counts as a text input.
      if (p->testAttribute(Qt::WA_SetCursor) && p->cursor().shape() == Qt::IBeamCursor) return true;
    }
    return false;
  }

  QPointer<QWidget> window_;
  std::vector<std::string> extra_;
  bool dragging_ = false;
  QPoint press_global_;
  QPoint press_window_;
};

}  // namespace

// ---- Geometry --------------------------------------------------------------------------------

std::optional<GeomXYWH> parse_geom_xywh(const std::string& geometry) { return parse_geometry(geometry); }

bool is_off_primary_work_area(const std::string& geometry, int margin) {
  const auto b = virtual_screen_bounds();
  const auto g = parse_geometry(geometry);
  if (!b || !g) return false;
  // Off-screen means less than `margin` pixels inside on some side. Example: with left bound 0 and
  // margin 20, x=-300 and w=310 give a right edge of 10 <= 20, so the window counts as off.
  return g->x + g->w <= b->left + margin || g->x >= b->right - margin || g->y + g->h <= b->top + margin ||
         g->y >= b->bottom - margin;
}

std::string default_geom_primary_center(QWidget* window, int width, int height) {
  int x = 0, y = 0;
  if (const auto wa = primary_work_area()) {
    const int ww = wa->right - wa->left, wh = wa->bottom - wa->top;
    // Clamped at 0, so a window larger than the work area starts at its left or top edge; width
    // 2000 on a 1920-wide area gives x = left.
    x = wa->left + std::max(0, (ww - width) / 2);
    y = wa->top + std::max(0, (wh - height) / 2);
  } else {
    QScreen* screen = window && window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    const int sw = screen ? screen->geometry().width() : 0, sh = screen ? screen->geometry().height() : 0;
    // Without a work area, the window is centred on the screen's size with no clamping; with no
    // screen at all, x and y become minus half the width and height.
    x = sw / 2 - width / 2;
    y = sh / 2 - height / 2;
  }
  return format_geometry(width, height, x, y);
}

void sanitize_saved_geom_or_reset(const std::string& key, const std::string& default_geom) {
  try {
    const auto stored = get_window_geometry(key);
    // Only an off-screen stored value is replaced; a missing one stays missing, and errors are
    // ignored.
    if (stored && is_off_primary_work_area(*stored)) set_window_geometry(key, default_geom);
  } catch (...) {
  }
}

RememberedPlace remembered_place(QWidget* window, const std::string& key, int width, int height) {
  const std::string def = default_geom_primary_center(window, width, height);
  // The stored geometry is checked and reset first, so the read below sees the default whenever
  // the stored value was off-screen.
  sanitize_saved_geom_or_reset(key, def);
  RememberedPlace place;
  // Starts from the centred default; a stored geometry that parses overrides the position and is
  // also returned in `stored`.
  if (const auto g = parse_geometry(def)) {
    place.x = g->x;
    place.y = g->y;
  }
  if (const auto stored = get_window_geometry(key)) {
    if (const auto g = parse_geometry(*stored)) {
      place.x = g->x;
      place.y = g->y;
      place.stored = g;
    }
  }
  return place;
}

void set_window_pos_abs(QWidget* window, int x, int y) {
  if (!window) return;
  QWidget* top = window->window();
  try {
    // Tries the native move first and falls back to Qt's move when it reports failure; the
    // top-level window is moved even when a child is passed.
    if (!native_move_window(top, x, y)) top->move(x, y);
  } catch (...) {
  }
}

void remember_geometry_on_configure(QWidget* window, const std::string& key) {
  if (window) window->installEventFilter(new ConfigureFilter(window, key));
}

void apply_floor_geometry(QWidget* window, const std::string& key, int floor_w, int floor_h,
                          bool store_on_destroy) {
  if (!window) return;
  try {
    // Activating the layout makes the size hints reflect the content before they are read.
    if (QLayout* layout = window->layout()) layout->activate();
    QSize req = window->sizeHint().expandedTo(window->minimumSizeHint()).expandedTo(window->minimumSize());
    // The request is the largest of the size hint, the minimum size hint and the minimum size.
    // Only when it is empty do the floor values size the centred default, and the window is then
    // not resized.
    const bool has_size = req.width() >= 1 && req.height() >= 1;
    const int w = has_size ? req.width() : floor_w;
    const int h = has_size ? req.height() : floor_h;
    const std::string def = default_geom_primary_center(window, w, h);
    sanitize_saved_geom_or_reset(key, def);
    if (has_size) window->resize(req);
    const auto stored = get_window_geometry(key);
    // An on-screen stored position is applied both through Qt's move and through the exact native
    // move of set_window_pos_abs.
    if (stored && !is_off_primary_work_area(*stored)) {
      const auto g = parse_geometry(*stored);
      window->move(g->x, g->y);
      set_window_pos_abs(window, g->x, g->y);
    } else {
      const auto g = parse_geometry(def);
      window->move(g->x, g->y);
    }
    if (store_on_destroy) {
      QPointer<QWidget> guard(window);
      // The guard keeps the hook from reading a deleted window; it stores the position and size at
      // the moment the window is closed for good.
      on_window_destroy(window, [guard, key] {
        if (guard) set_window_geometry(key, window_geometry_string(guard));
      });
    }
  } catch (...) {
  }
}

void enable_drag_move(QWidget* window, const std::vector<std::string>& extra_exclude_classes) {
  // A second call on the same window does nothing, because the existing filter is found by its
  // object name among direct children.
  if (!window || window->findChild<DragMoveFilter*>("kivoDragMove", Qt::FindDirectChildrenOnly)) return;
  new DragMoveFilter(window, extra_exclude_classes);
}

}  // namespace kivo::ui

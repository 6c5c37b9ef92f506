#include "ui/dialog_foundation.h"

#include <QApplication>
#include <QDialog>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QChildEvent>
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QIcon>
#include <QKeyEvent>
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
#include <filesystem>

#include "core/localization.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "ui/dpi.h"
#include "ui/native_window.h"
#include "ui/theme.h"

namespace kivo::ui {

namespace {

constexpr const char* kDestroyedProp = "kivoDestroyed";

std::vector<QPointer<QWidget>>& registry() {
  static std::vector<QPointer<QWidget>> roots;
  return roots;
}

std::optional<WidgetPollContext>& poll_context() {
  static std::optional<WidgetPollContext> ctx;
  return ctx;
}

bool is_child_window(const QWidget* w) {
  if (w->parentWidget()) return true;
  const QWindow* handle = w->windowHandle();
  return handle && handle->transientParent();
}

void split_roots(std::vector<QWidget*>& parents, std::vector<QWidget*>& children) {
  for (QWidget* w : live_dialog_roots()) (is_child_window(w) ? children : parents).push_back(w);
}

void restore_topmost_later(QWidget* w, bool desired) {
  QPointer<QWidget> guard(w);
  schedule_after(w, 50, [guard, desired] {
    if (window_exists(guard)) set_window_topmost(guard, desired);
  });
}

// Pending layout and paint requests only: no timers or input, so nothing re-enters the caller.
void process_idle_work() { QCoreApplication::sendPostedEvents(); }

bool pref_truth(const std::string& text) {
  const std::string s = to_lower_ascii(trim(text));
  return s == "yes" || s == "on" || s == "true" || s == "1";
}

// Destroy hooks of a window, run by DialogRoot::destroy_window or on each close of any other
// window.
class DestroyHooks : public QObject {
 public:
  explicit DestroyHooks(QWidget* w) : QObject(w) {
    setObjectName("kivoDestroyHooks");
    if (!dynamic_cast<DialogRoot*>(w)) w->installEventFilter(this);
  }
  std::vector<std::function<void()>> hooks;
  void run() {
    const auto copy = hooks;
    for (const auto& fn : copy) run_guarded(fn);
  }
  bool eventFilter(QObject*, QEvent* ev) override {
    if (ev->type() == QEvent::Close) run();
    return false;
  }
};

DestroyHooks* destroy_hooks(QWidget* w, bool create) {
  auto* h = w->findChild<DestroyHooks*>("kivoDestroyHooks", Qt::FindDirectChildrenOnly);
  if (!h && create) h = new DestroyHooks(w);
  return h;
}

class ConfigureFilter : public QObject {
 public:
  ConfigureFilter(QWidget* w, std::string key) : QObject(w), window_(w), key_(std::move(key)) {}
  bool eventFilter(QObject*, QEvent* ev) override {
    if ((ev->type() == QEvent::Move || ev->type() == QEvent::Resize) && window_ && window_->isVisible() &&
        !pending_) {
      // Coalesced: one write per event-loop pass however many configure events arrived.
      pending_ = true;
      QPointer<QWidget> guard = window_;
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
    watch_tree(window);
  }

  bool eventFilter(QObject* obj, QEvent* ev) override {
    if (!window_) return false;
    switch (ev->type()) {
      case QEvent::ChildAdded: {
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
        if (w != target) break;
        if (is_interactive(target)) {
          dragging_ = false;
          break;
        }
        dragging_ = true;
        press_global_ = me->globalPos();
        press_window_ = window_->pos();
        break;
      }
      case QEvent::MouseMove: {
        if (!dragging_) break;
        auto* me = static_cast<QMouseEvent*>(ev);
        const QPoint d = me->globalPos() - press_global_;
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
    return false;
  }

 private:
  void watch_tree(QWidget* w) {
    w->installEventFilter(this);
    for (QWidget* c : w->findChildren<QWidget*>()) c->installEventFilter(this);
  }

  bool is_interactive(QWidget* w) const {
    for (QWidget* p = w; p && p != window_; p = p->parentWidget()) {
      if (dynamic_cast<QAbstractButton*>(p) || dynamic_cast<QLineEdit*>(p) || dynamic_cast<QAbstractSpinBox*>(p) ||
          dynamic_cast<QAbstractSlider*>(p) || dynamic_cast<QAbstractItemView*>(p) || dynamic_cast<QTextEdit*>(p) ||
          dynamic_cast<QPlainTextEdit*>(p) || dynamic_cast<QTabBar*>(p) || dynamic_cast<QTabWidget*>(p) ||
          dynamic_cast<QComboBox*>(p))
        return true;
      for (const auto& name : extra_)
        if (p->inherits(name.c_str())) return true;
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

// ---- Browser probe ---------------------------------------------------------------------------

bool browser_alive(const BrowserProbe& probe) {
  if (!probe.alive) return true;
  try {
    return probe.alive();
  } catch (...) {
    return true;  // cannot tell
  }
}

// ---- Keep-on-top and registry ----------------------------------------------------------------

bool get_dialog_topmost() {
  try {
    const Json s = load_settings();
    if (!s.contains("DIALOG_TOPMOST")) return true;
    const Json& v = s["DIALOG_TOPMOST"];
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) {
      const std::string t = to_lower_ascii(trim(v.get<std::string>()));
      if (t == "0" || t == "false" || t == "no" || t == "off") return false;
      return true;
    }
  } catch (...) {
  }
  return true;
}

void set_window_topmost(QWidget* window, bool on) {
  if (!window) return;
  try {
    const Qt::WindowFlags flags = window->windowFlags();
    const Qt::WindowFlags wanted = on ? (flags | Qt::WindowStaysOnTopHint) : (flags & ~Qt::WindowStaysOnTopHint);
    if (wanted == flags) return;
    if (QWindow* handle = window->windowHandle()) {
      // setWindowFlags would hide a shown window; change the native window in place instead.
      window->overrideWindowFlags(wanted);
      handle->setFlags(wanted);
    } else {
      window->setWindowFlags(wanted);
    }
  } catch (...) {
  }
}

bool is_window_topmost(const QWidget* window) {
  return window && (window->windowFlags() & Qt::WindowStaysOnTopHint);
}

bool window_exists(const QWidget* window) { return window && !window->property(kDestroyedProp).toBool(); }

void register_dialog_root(QWidget* window) {
  if (!window) return;
  auto& roots = registry();
  roots.erase(std::remove_if(roots.begin(), roots.end(), [](const QPointer<QWidget>& p) { return !p; }), roots.end());
  for (const auto& p : roots)
    if (p == window) return;
  roots.emplace_back(window);
}

void unregister_dialog_root(QWidget* window) {
  auto& roots = registry();
  roots.erase(std::remove_if(roots.begin(), roots.end(),
                             [window](const QPointer<QWidget>& p) { return !p || p == window; }),
              roots.end());
}

std::vector<QWidget*> live_dialog_roots() {
  std::vector<QWidget*> parents, children;
  for (const auto& p : registry()) {
    if (!window_exists(p)) continue;
    (is_child_window(p) ? children : parents).push_back(p);
  }
  parents.insert(parents.end(), children.begin(), children.end());
  return parents;
}

void apply_topmost_to_all(bool on) {
  std::vector<QWidget*> parents, children;
  split_roots(parents, children);
  for (QWidget* w : parents) set_window_topmost(w, on);
  for (QWidget* w : children) set_window_topmost(w, on);
  for (QWidget* w : children) {
    try {
      w->raise();
    } catch (...) {
    }
  }
}

void force_dialog_initial_front(QWidget* window) {
  const bool desired = get_dialog_topmost();
  if (!window_exists(window)) return;
  QPointer<QWidget> guard(window);
  set_window_topmost(window, true);
  process_idle_work();
  if (!guard) return;
  window->raise();
  window->activateWindow();
  window->setFocus(Qt::ActiveWindowFocusReason);
  restore_topmost_later(window, desired);
}

void lift_all_dialog_roots() {
  const bool desired = get_dialog_topmost();
  std::vector<QPointer<QWidget>> parents, children;
  {
    std::vector<QWidget*> p, c;
    split_roots(p, c);
    parents.assign(p.begin(), p.end());
    children.assign(c.begin(), c.end());
  }
  for (const auto& w : parents) {
    if (!window_exists(w)) continue;
    set_window_topmost(w, true);
    process_idle_work();
    if (!w) continue;
    w->raise();
    w->activateWindow();
    restore_topmost_later(w, desired);
  }
  for (const auto& w : children) {
    if (!window_exists(w)) continue;
    set_window_topmost(w, true);
    process_idle_work();
    if (!w) continue;
    w->raise();
    restore_topmost_later(w, desired);
  }
}

// ---- Widget poll -----------------------------------------------------------------------------

void set_widget_poll_context(WidgetPollContext context) { poll_context() = std::move(context); }
void clear_widget_poll_context() { poll_context().reset(); }

namespace {
void poll_cycle(const std::shared_ptr<WidgetPollHandle>& handle, int interval_ms);

void schedule_poll(const std::shared_ptr<WidgetPollHandle>& handle, int interval_ms) {
  std::weak_ptr<WidgetPollHandle> weak = handle;
  handle->after_id = window_exists(handle->root)
                         ? schedule_after(handle->root, interval_ms,
                                          [weak, interval_ms] {
                                            if (auto h = weak.lock()) poll_cycle(h, interval_ms);
                                          })
                         : std::nullopt;
  if (!handle->after_id) handle->alive = false;
}

void poll_cycle(const std::shared_ptr<WidgetPollHandle>& handle, int interval_ms) {
  handle->after_id.reset();
  if (!handle->alive) return;
  if (poll_context()) {
    std::vector<Json> actions;
    try {
      if (poll_context()->drain_widget_actions) actions = poll_context()->drain_widget_actions();
    } catch (...) {
      actions.clear();  // a failing drain counts as empty
    }
    for (const Json& action : actions) {
      run_guarded([&] { dispatch_widget_action_in_dialog(action); });
    }
    // Copied first: a queued call may open a window that replaces the context.
    if (auto run_calls = poll_context() ? poll_context()->run_main_thread_calls : nullptr)
      run_guarded(run_calls);
  }
  if (handle->alive) schedule_poll(handle, interval_ms);
}
}  // namespace

std::shared_ptr<WidgetPollHandle> start_dialog_widget_poll(QWidget* window, int interval_ms) {
  auto handle = std::make_shared<WidgetPollHandle>();
  handle->root = window;
  schedule_poll(handle, interval_ms);
  return handle;
}

void stop_dialog_widget_poll(const std::shared_ptr<WidgetPollHandle>& handle) {
  if (!handle) return;
  handle->alive = false;
  if (handle->root && handle->after_id) cancel_after(*handle->after_id);
  handle->after_id.reset();
}

void dispatch_widget_action_in_dialog(const Json& action) {
  std::string event;
  if (action.is_object() && action.contains("event") && action["event"].is_string())
    event = action["event"].get<std::string>();
  if (event == "widget_toggle_topmost") {
    const auto& ctx = poll_context();
    if (!ctx || !ctx->toggle_topmost) return;
    const LogFn noop = [](const std::string&, const LogContext&) {};
    ctx->toggle_topmost(action, ctx->log_info ? ctx->log_info : noop, ctx->log_warning ? ctx->log_warning : noop);
    return;
  }
  const auto& ctx = poll_context();
  if (ctx && ctx->log_info) ctx->log_info("Widget press answered busy: a window is open", {{"event", event}});
  if (ctx && ctx->report_busy) run_guarded([&] { ctx->report_busy(action); });
  try {
    lift_all_dialog_roots();
  } catch (...) {
  }
}

namespace {
bool g_shutting_down = false;
}  // namespace

bool shutting_down() { return g_shutting_down; }

void close_all_windows_for_shutdown() {
  g_shutting_down = true;
  for (QWidget* w : live_dialog_roots()) {
    if (window_exists(w)) run_guarded([w] { w->close(); });
  }
  // Message boxes and file pickers run their own loops; cancelling them lets those loops end.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) run_guarded([d] { d->reject(); });
  }
}

// ---- Geometry --------------------------------------------------------------------------------

std::optional<GeomXYWH> parse_geom_xywh(const std::string& geometry) { return parse_geometry(geometry); }

bool is_off_primary_work_area(const std::string& geometry, int margin) {
  const auto b = virtual_screen_bounds();
  const auto g = parse_geometry(geometry);
  if (!b || !g) return false;
  return g->x + g->w <= b->left + margin || g->x >= b->right - margin || g->y + g->h <= b->top + margin ||
         g->y >= b->bottom - margin;
}

std::string default_geom_primary_center(QWidget* window, int width, int height) {
  int x = 0, y = 0;
  if (const auto wa = primary_work_area()) {
    const int ww = wa->right - wa->left, wh = wa->bottom - wa->top;
    x = wa->left + std::max(0, (ww - width) / 2);
    y = wa->top + std::max(0, (wh - height) / 2);
  } else {
    QScreen* screen = window && window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    const int sw = screen ? screen->geometry().width() : 0, sh = screen ? screen->geometry().height() : 0;
    x = sw / 2 - width / 2;
    y = sh / 2 - height / 2;
  }
  return format_geometry(width, height, x, y);
}

void sanitize_saved_geom_or_reset(const std::string& key, const std::string& default_geom) {
  try {
    const auto stored = get_window_geometry(key);
    if (stored && is_off_primary_work_area(*stored)) set_window_geometry(key, default_geom);
  } catch (...) {
  }
}

void set_window_pos_abs(QWidget* window, int x, int y) {
  if (!window) return;
  QWidget* top = window->window();
  try {
    if (!native_move_window(top, x, y)) top->move(x, y);
  } catch (...) {
  }
}

void on_window_destroy(QWidget* window, std::function<void()> fn) {
  if (!window || !fn) return;
  destroy_hooks(window, true)->hooks.push_back(std::move(fn));
}

void remember_geometry_on_configure(QWidget* window, const std::string& key) {
  if (window) window->installEventFilter(new ConfigureFilter(window, key));
}

void apply_floor_geometry(QWidget* window, const std::string& key, int floor_w, int floor_h,
                          bool store_on_destroy) {
  if (!window) return;
  try {
    if (QLayout* layout = window->layout()) layout->activate();
    QSize req = window->sizeHint().expandedTo(window->minimumSizeHint()).expandedTo(window->minimumSize());
    const bool has_size = req.width() >= 1 && req.height() >= 1;
    const int w = has_size ? req.width() : floor_w;
    const int h = has_size ? req.height() : floor_h;
    const std::string def = default_geom_primary_center(window, w, h);
    sanitize_saved_geom_or_reset(key, def);
    if (has_size) window->resize(req);
    const auto stored = get_window_geometry(key);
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
      on_window_destroy(window, [guard, key] {
        if (guard) set_window_geometry(key, window_geometry_string(guard));
      });
    }
  } catch (...) {
  }
}

void enable_drag_move(QWidget* window, const std::vector<std::string>& extra_exclude_classes) {
  if (!window || window->findChild<DragMoveFilter*>("kivoDragMove", Qt::FindDirectChildrenOnly)) return;
  new DragMoveFilter(window, extra_exclude_classes);
}

// ---- Decoration and preferences --------------------------------------------------------------

void apply_dialog_scaling(QWidget* window) {
  try {
    apply_tk_scaling(window);
  } catch (...) {
  }
}

void set_window_icon_now(QWidget* window) {
  if (!window) return;
  try {
    const auto path = app_dir() / "Icon.ico";
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) window->setWindowIcon(QIcon(QString::fromStdString(path.string())));
  } catch (...) {
  }
}

void set_window_icon_delayed(QWidget* window, int delay_ms) {
  QPointer<QWidget> guard(window);
  if (!schedule_after(window, delay_ms, [guard] { set_window_icon_now(guard); })) set_window_icon_now(window);
}

bool get_bool_pref_settings(const std::string& name, bool default_value) {
  try {
    const Json s = load_settings();
    if (s.contains(name)) {
      const Json& v = s[name];
      if (v.is_boolean()) return v.get<bool>();
      if (v.is_string()) return pref_truth(v.get<std::string>());
    }
  } catch (...) {
    log_swallowed_exception("_get_bool_pref_settings: load_settings failed", {}, "error");
  }
  if (const auto env = env_get(name)) return pref_truth(*env);
  return default_value;
}

int text_width_chars(const QWidget* widget, int chars) {
  return widget ? widget->fontMetrics().horizontalAdvance(QString(chars, QLatin1Char('0'))) : chars * 8;
}

// ---- DialogRoot ------------------------------------------------------------------------------

DialogRoot::DialogRoot() : QWidget(nullptr, Qt::Window), jobs_(this) {
  setAttribute(Qt::WA_DeleteOnClose, false);
}

DialogRoot::~DialogRoot() {
  if (loop_) loop_->quit();
}

void DialogRoot::destroy_window() {
  if (destroyed_) return;
  destroyed_ = true;
  setProperty(kDestroyedProp, true);
  jobs_.cancel_all();
  if (DestroyHooks* h = destroy_hooks(this, false)) h->run();
  hide();
  if (loop_) loop_->quit();
}

void DialogRoot::wait_until_destroyed() {
  if (destroyed_) return;
  QEventLoop loop;
  loop_ = &loop;
  loop.exec();
  loop_ = nullptr;
}

void DialogRoot::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (destroyed_) return;
  if (close_handler_) {
    run_guarded(close_handler_);
  } else {
    destroy_window();
  }
}

void DialogRoot::keyPressEvent(QKeyEvent* event) {
  int key = event->key();
  if (key == Qt::Key_Enter) key = Qt::Key_Return;
  auto it = keys_.find(key);
  if (it != keys_.end() && it->second && !destroyed_) {
    auto fn = it->second;
    run_guarded(fn);
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void prepare_dialog_root(DialogRoot* root, const DialogSetup& setup) {
  if (!root) return;
  if (!setup.object_name.empty()) root->setObjectName(QString::fromStdString(setup.object_name));
  apply_dialog_scaling(root);
  apply_dialog_theme(root);
  if (setup.drag_move) enable_drag_move(root);
  root->setWindowTitle(QString::fromStdString(t(setup.title_key, setup.title_fallback)));
  set_window_topmost(root, get_dialog_topmost());
  register_dialog_root(root);
}

void show_dialog_root(DialogRoot* root, FrontMode front, int icon_delay_ms) {
  if (!root) return;
  if (icon_delay_ms < 0) set_window_icon_now(root);
  root->show();
  apply_dwm_titlebar(root);
  QPointer<QWidget> guard(root);
  root->jobs().after(0, [guard] {
    if (guard) fix_foregrounds_best_effort(guard);
  });
  switch (front) {
    case FrontMode::InitialFront:
      force_dialog_initial_front(root);
      break;
    case FrontMode::RaiseAndFocus:
      root->raise();
      root->activateWindow();
      break;
    case FrontMode::None:
      break;
  }
  if (icon_delay_ms >= 0) set_window_icon_delayed(root, icon_delay_ms);
}

void fit_dialog_root(DialogRoot* root, const std::string& key, int floor_w, int floor_h, bool store_on_destroy) {
  if (!root) return;
  fix_foregrounds_best_effort(root);
  process_idle_work();
  apply_floor_geometry(root, key, floor_w, floor_h, store_on_destroy);
}

}  // namespace kivo::ui

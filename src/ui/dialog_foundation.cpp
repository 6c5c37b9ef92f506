// The dialog window and its lifecycle steps (prepare, fit, show, wait, destroy with its hooks),
// decoration and the boolean preference reader. Keep-on-top and the window registry, the
// in-dialog widget poll and placement live in dialog_registry, dialog_widget_poll and
// dialog_placement.
#include "ui/dialog_foundation.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QIcon>
#include <QKeyEvent>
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

// Set on a window once destroy_window has run; window_exists reads it, so a DialogRoot that is
// hidden but not deleted counts as gone.
constexpr const char* kDestroyedProp = "kivoDestroyed";


// Case and surrounding spaces are ignored, so " Yes " is true; any other text, such as "no" or
// "2", is false.
bool pref_truth(const std::string& text) {
  const std::string s = to_lower_ascii(trim(text));
  return s == "yes" || s == "on" || s == "true" || s == "1";
}

// Destroy hooks of a window, run by DialogRoot::destroy_window or on each close of any other
// window.
class DestroyHooks : public QObject {
 public:
  // Parented to the window, so the hooks object is deleted with it. Only a non-DialogRoot window
  // gets the close filter: a DialogRoot's close may go to a handler that keeps it open, and
  // destroy_window runs the hooks itself.
  explicit DestroyHooks(QWidget* w) : QObject(w) {
    setObjectName("kivoDestroyHooks");
    if (!dynamic_cast<DialogRoot*>(w)) w->installEventFilter(this);
  }
  std::vector<std::function<void()>> hooks;
  void run() {
    // Iterating a copy keeps a hook that registers another hook from disturbing the loop; the new
    // hook first runs on the next run.
    const auto copy = hooks;
    for (const auto& fn : copy) run_guarded(fn);
  }
  bool eventFilter(QObject*, QEvent* ev) override {
    if (ev->type() == QEvent::Close) run();
    // The close is never consumed, so the window's own close handling still decides whether it
    // closes.
    return false;
  }
};

DestroyHooks* destroy_hooks(QWidget* w, bool create) {
  // Looked up by object name among direct children only, so repeated calls reuse one hooks object
  // per window.
  auto* h = w->findChild<DestroyHooks*>("kivoDestroyHooks", Qt::FindDirectChildrenOnly);
  if (!h && create) h = new DestroyHooks(w);
  return h;
}

}  // namespace

void process_idle_work() { QCoreApplication::sendPostedEvents(); }

bool window_exists(const QWidget* window) { return window && !window->property(kDestroyedProp).toBool(); }

void on_window_destroy(QWidget* window, std::function<void()> fn) {
  if (!window || !fn) return;
  destroy_hooks(window, true)->hooks.push_back(std::move(fn));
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
  // When no timer can be scheduled, the icon is set at once; the QPointer makes a window deleted
  // before the delay arrive as null, which set_window_icon_now skips.
  if (!schedule_after(window, delay_ms, [guard] { set_window_icon_now(guard); })) set_window_icon_now(window);
}

bool get_bool_pref_settings(const std::string& name, bool default_value) {
  try {
    // The settings value decides only when it is a boolean or text; a number, a missing entry or a
    // failed load falls through to the environment variable.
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
  // Without a widget it assumes 8 pixels per character, so 10 characters give 80.
  return widget ? widget->fontMetrics().horizontalAdvance(QString(chars, QLatin1Char('0'))) : chars * 8;
}

// ---- DialogRoot ------------------------------------------------------------------------------

DialogRoot::DialogRoot() : QWidget(nullptr, Qt::Window), jobs_(this) {
  // Closing must not delete the window; destroy_window only hides it.
  setAttribute(Qt::WA_DeleteOnClose, false);
}

DialogRoot::~DialogRoot() {
  // Ends a wait still in progress, so wait_until_destroyed does not keep a loop running for a
  // deleted window.
  if (loop_) loop_->quit();
}

void DialogRoot::destroy_window() {
  // A second call, or a close after destruction, does nothing.
  if (destroyed_) return;
  destroyed_ = true;
  setProperty(kDestroyedProp, true);
  // Timer jobs are cancelled before the hooks run, and the hooks run before hide, so a geometry
  // hook still reads the shown window; the wait is ended last.
  jobs_.cancel_all();
  if (DestroyHooks* h = destroy_hooks(this, false)) h->run();
  hide();
  if (loop_) loop_->quit();
}

void DialogRoot::wait_until_destroyed() {
  // Returns at once when already destroyed, since no later destroy_window would quit the loop.
  if (destroyed_) return;
  QEventLoop loop;
  loop_ = &loop;
  // A nested event loop: timers, input and other windows keep running while the caller is blocked
  // here.
  loop.exec();
  loop_ = nullptr;
}

void DialogRoot::closeEvent(QCloseEvent* event) {
  // The event is always ignored, so Qt never closes the window itself; closing for good happens
  // only through destroy_window.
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
  // Keypad Enter is folded into Return, so one binding serves both keys.
  if (key == Qt::Key_Enter) key = Qt::Key_Return;
  auto it = keys_.find(key);
  if (it != keys_.end() && it->second && !destroyed_) {
    auto fn = it->second;
    run_guarded(fn);
    // Bound keys are consumed; unbound ones, or any key after destruction, go to QWidget's default
    // handling.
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
  // A negative delay sets the icon before the window is shown; otherwise it is set after the delay
  // at the end.
  if (icon_delay_ms < 0) set_window_icon_now(root);
  root->show();
  apply_dwm_titlebar(root);
  QPointer<QWidget> guard(root);
  // Repeated on the next event-loop pass, after the show has been processed; the guard skips it
  // when the window was deleted meanwhile.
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
  // Flushing posted layout work first makes the size hints that apply_floor_geometry reads reflect
  // the content.
  process_idle_work();
  apply_floor_geometry(root, key, floor_w, floor_h, store_on_destroy);
}

}  // namespace kivo::ui

// What every dialog window shares. The program has no main window: each dialog is its own
// top-level window, shown while the caller waits in a local event loop until it is closed.
//
// - keep-on-top (DIALOG_TOPMOST) and the registry of live dialog windows;
// - the in-dialog widget poll, which keeps the browser widget's keep-on-top button working while
//   a dialog blocks the main loop and only uncovers the dialogs for any other button;
// - DialogRoot, the window every save-flow dialog is built on, and the common lifecycle steps;
// - window placement (content-fitted size at a remembered position), drag-to-move, icon;
// - the boolean preference reader.
#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/logging.h"
#include "ui/timers.h"
#include "ui/window_geometry.h"

class QEventLoop;

namespace kivo::ui {

// ---- Hooks from other subsystems -------------------------------------------------------------

// Whether the program's browser is still there; an empty function counts as "alive".
using BrowserAliveFn = std::function<bool()>;
// Whether the process is still in the start-up quiet period (dialogs poll less often then).
using StartupSilenceFn = std::function<bool()>;

struct BrowserProbe {
  BrowserAliveFn alive;
  StartupSilenceFn in_startup_silence;
};
bool browser_alive(const BrowserProbe& probe);

// Log sinks matching log_info / log_warning.
using LogFn = std::function<void(const std::string& message, const LogContext& context)>;

// What the in-dialog widget poll needs from the main loop. `drain_widget_actions` empties the
// receiver's widget-action queue (each action a JSON object with an "event" member);
// `toggle_topmost` is the main loop's keep-on-top handler, run for "widget_toggle_topmost";
// `run_main_thread_calls` is the main loop's idle hook for work other threads queued for the
// GUI thread (the import page's picker and settings), which would otherwise wait until every
// dialog is closed.
struct WidgetPollContext {
  std::function<std::vector<Json>()> drain_widget_actions;
  std::function<void(const Json& action, const LogFn& log_info, const LogFn& log_warning)> toggle_topmost;
  // Tells the browser widget that a press could not be taken because a window is open.
  std::function<void(const Json& action)> report_busy;
  std::function<void()> run_main_thread_calls;
  LogFn log_info;
  LogFn log_warning;
};

// ---- Keep-on-top and the registry of live dialog windows -------------------------------------

// DIALOG_TOPMOST from the settings file, read afresh; true when missing or unreadable.
bool get_dialog_topmost();
// Sets or clears the keep-on-top flag of a window, also while it is shown.
void set_window_topmost(QWidget* window, bool on);
bool is_window_topmost(const QWidget* window);

void register_dialog_root(QWidget* window);
void unregister_dialog_root(QWidget* window);
// Live registered windows, parents (no transient parent) first, then children.
std::vector<QWidget*> live_dialog_roots();
// A window that exists and has not been closed for good.
bool window_exists(const QWidget* window);

// Gives every live registered window the keep-on-top flag `on`, parents first, then children,
// and raises the children again so none ends up below its parent.
void apply_topmost_to_all(bool on);
// Makes a freshly shown dialog come up in front whatever DIALOG_TOPMOST says, then restores the
// setting's value 50 ms later.
void force_dialog_initial_front(QWidget* window);
// Brings every live registered window to the front (parents take the focus, children are
// raised after them), restoring DIALOG_TOPMOST's value 50 ms later.
void lift_all_dialog_roots();

// ---- In-dialog widget poll -------------------------------------------------------------------

void set_widget_poll_context(WidgetPollContext context);
void clear_widget_poll_context();

struct WidgetPollHandle {
  std::optional<int> after_id;
  bool alive = true;
  QPointer<QWidget> root;
};
// Drains the widget actions and runs the queued main-thread calls every `interval_ms` while the
// dialog waits. Before a context is set the poll keeps running and does nothing.
std::shared_ptr<WidgetPollHandle> start_dialog_widget_poll(QWidget* window, int interval_ms = 100);
void stop_dialog_widget_poll(const std::shared_ptr<WidgetPollHandle>& handle);
// One widget action that arrived while a dialog is open: the keep-on-top toggle runs; every other
// action lifts the dialogs and is answered "busy" (the widget says so), so a second save never
// starts on top of one and no press vanishes unanswered.
void dispatch_widget_action_in_dialog(const Json& action);

// ---- Shutdown --------------------------------------------------------------------------------

// Closes every open window the way its close button would (a realtime capture keeps its journal,
// the settings window discards its staged edits without asking), and every message box or file
// picker as cancelled; from then on `shutting_down()` is true. Used when the browser tab closed
// or the program was asked to stop while windows were open.
void close_all_windows_for_shutdown();
bool shutting_down();

// ---- Geometry --------------------------------------------------------------------------------

// (x, y, w, h) of a geometry string ("+-" read as "-").
std::optional<GeomXYWH> parse_geom_xywh(const std::string& geometry);
// Off the virtual screen (despite the name, all monitors count): less than `margin` pixels of
// it on any monitor. False when either side cannot be measured.
bool is_off_primary_work_area(const std::string& geometry, int margin = 20);
// Centred on the primary work area (or the screen when that is unknown).
std::string default_geom_primary_center(QWidget* window, int width, int height);
// Replaces a stored geometry that is off-screen by `default_geom`.
void sanitize_saved_geom_or_reset(const std::string& key, const std::string& default_geom);
// Where a window of `width` x `height` goes: the geometry remembered under `key` (reset first
// when it is off-screen), else centred on the primary work area.
struct RememberedPlace {
  int x = 0;
  int y = 0;
  std::optional<GeomXYWH> stored;  // the remembered geometry, when there is one
};
RememberedPlace remembered_place(QWidget* window, const std::string& key, int width, int height);
// Moves the top-level window to exact screen coordinates.
void set_window_pos_abs(QWidget* window, int x, int y);
// Positions a window whose content is laid out: at the position remembered under `key` when it
// is on-screen, else centred (the floor size only centres a window that has no size yet). The
// window keeps its content's size. Its geometry is stored under `key` when it is closed for good,
// unless `store_on_destroy` is false (the caller then stores it on the paths that should).
void apply_floor_geometry(QWidget* window, const std::string& key, int floor_w, int floor_h,
                          bool store_on_destroy = true);
// Dragging with the left button anywhere but on an interactive widget (buttons, entries, lists,
// scroll bars, ... and the class names in `extra_exclude_classes`, and anything with a text
// cursor) moves the window. Moves under 3 pixels (|dx| + |dy|) are ignored.
void enable_drag_move(QWidget* window, const std::vector<std::string>& extra_exclude_classes = {});

// Runs `fn` once when the window is closed for good: DialogRoot::destroy_window, or an accepted
// close of any other window.
void on_window_destroy(QWidget* window, std::function<void()> fn);
// Stores the window's geometry under `key` whenever it moves or is resized while shown.
void remember_geometry_on_configure(QWidget* window, const std::string& key);

// ---- Decoration and preferences --------------------------------------------------------------

// Applies the display scaling check (dpi.h); failures are ignored.
void apply_dialog_scaling(QWidget* window);
// The application icon ("Icon.ico" beside the executable, when present) `delay_ms` later;
// setting it late avoids a flicker while the window is being shown.
void set_window_icon_delayed(QWidget* window, int delay_ms = 50);
void set_window_icon_now(QWidget* window);

// The setting `name` when it is a boolean or a truthy/falsy text ("yes", "on", "true", "1"),
// else the environment variable of that name by the same rule, else `default_value`.
bool get_bool_pref_settings(const std::string& name, bool default_value = false);

// The width of `chars` digits in the widget's font: sizes given in characters.
int text_width_chars(const QWidget* widget, int chars);

// ---- The dialog window -----------------------------------------------------------------------

// A top-level dialog window. Closing it for good (destroy_window) first cancels its timer jobs
// and runs its destroy hooks (the geometry store among them), then hides it and ends the wait.
// The window's close button calls the close handler instead (default: destroy_window).
class DialogRoot : public QWidget {
 public:
  DialogRoot();
  ~DialogRoot() override;

  WindowAfterJobs& jobs() { return jobs_; }
  void set_close_handler(std::function<void()> fn) { close_handler_ = std::move(fn); }
  void bind_key(int key, std::function<void()> fn) { keys_[key] = std::move(fn); }
  void destroy_window();
  bool is_destroyed() const { return destroyed_; }
  // Blocks in a local event loop until destroy_window.
  void wait_until_destroyed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  WindowAfterJobs jobs_;
  std::function<void()> close_handler_;
  std::map<int, std::function<void()>> keys_;
  bool destroyed_ = false;
  QEventLoop* loop_ = nullptr;
};

struct DialogSetup {
  std::string object_name;  // for tests and style rules
  std::string title_key;
  std::optional<std::string> title_fallback;
  bool drag_move = true;
};
// Lifecycle steps 1 and 2: scaling, theme, drag-to-move, translated title, keep-on-top from
// DIALOG_TOPMOST, registration.
void prepare_dialog_root(DialogRoot* root, const DialogSetup& setup);

enum class FrontMode { InitialFront, RaiseAndFocus, None };
// Lifecycle step 5: show, stateless title bar, foreground fix again at 0 ms, front, icon
// (`icon_delay_ms` < 0 sets it at once).
void show_dialog_root(DialogRoot* root, FrontMode front = FrontMode::InitialFront, int icon_delay_ms = 50);

// Runs pending layout and paint requests only: no timers or input, so nothing re-enters the
// caller.
void process_idle_work();

// Foreground fix, idle work, then apply_floor_geometry (lifecycle step 3's placement).
void fit_dialog_root(DialogRoot* root, const std::string& key, int floor_w, int floor_h,
                     bool store_on_destroy = true);

}  // namespace kivo::ui

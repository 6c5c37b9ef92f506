// Timer jobs that belong to a window: each is a single-shot QTimer parented to the window, so
// nothing fires against a window that is gone, and each has an id so it can be cancelled.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QPointer>
#include <QWidget>

namespace kivo::ui {

// Runs `fn`, absorbing and logging (once per process) anything it throws, so a failing timer or
// event callback never reaches Qt's event loop.
void run_guarded(const std::function<void()>& fn);

// Schedules `fn` on `window` `ms` milliseconds from now (0: at the next event-loop pass).
// nullopt when the window is gone.
std::optional<int> schedule_after(QWidget* window, int ms, std::function<void()> fn);
// Cancels a pending job; unknown or finished ids are ignored.
void cancel_after(int id);
bool is_after_pending(int id);

// The timer jobs one dialog scheduled, so that closing the dialog can cancel them all.
class WindowAfterJobs {
 public:
  explicit WindowAfterJobs(QWidget* window);
  // The job's id, or nullopt when scheduling failed.
  std::optional<int> after(int ms, std::function<void()> fn);
  // Runs at the next pass; when scheduling fails `fn` runs at once (failures ignored) and
  // nullopt is returned.
  std::optional<int> after_idle(std::function<void()> fn);
  void cancel(std::optional<int> id);
  void cancel_all();
  // Ids scheduled and neither finished nor cancelled.
  std::set<int> pending() const;
  QWidget* window() const { return window_; }

 private:
  QPointer<QWidget> window_;
  std::shared_ptr<std::set<int>> ids_;
};

// Calls `on_tick` 250 ms from now and then every 700 ms while the window exists; failures of
// `on_tick` are ignored. Nothing is scheduled for an empty `on_tick` or a missing window.
void schedule_dialog_tick(QWidget* window, WindowAfterJobs& jobs, std::function<void()> on_tick);

// Re-entrancy guard for buttons whose work runs elsewhere: while an action is pending further
// presses are ignored; the flag clears when the action ends, whether or not it failed.
struct PendingUserAction {
  bool pending = false;
};
void run_guarded_user_action(const std::function<void(std::function<void()>)>& run_on_primary,
                             const std::shared_ptr<PendingUserAction>& pending, std::function<void()> action);

}  // namespace kivo::ui

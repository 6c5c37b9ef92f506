#include "ui/timers.h"

#include <QTimer>
#include <map>

#include "core/logging.h"

namespace kivo::ui {

namespace {

std::map<int, QPointer<QTimer>>& timer_table() {
  static std::map<int, QPointer<QTimer>> table;
  return table;
}
int next_timer_id() {
  static int id = 0;
  return ++id;
}

void log_callback_failure(const std::string& what) {
  log_swallowed_exception_once("ui.bgerror_unmatched", "bgerror not matched by swallow pattern",
                               {{"msg", what.substr(0, 500)}});
}

}  // namespace

void run_guarded(const std::function<void()>& fn) {
  if (!fn) return;
  try {
    fn();
  } catch (const std::exception& e) {
    log_callback_failure(e.what());
  } catch (...) {
    log_callback_failure("unknown exception");
  }
}

std::optional<int> schedule_after(QWidget* window, int ms, std::function<void()> fn) {
  if (!window) return std::nullopt;
  const int id = next_timer_id();
  auto* timer = new QTimer(window);
  timer->setSingleShot(true);
  timer->setInterval(ms < 0 ? 0 : ms);
  QObject::connect(timer, &QTimer::timeout, timer, [id, timer, fn = std::move(fn)] {
    timer_table().erase(id);
    timer->deleteLater();
    run_guarded(fn);
  });
  timer_table()[id] = timer;
  timer->start();
  return id;
}

void cancel_after(int id) {
  auto& table = timer_table();
  auto it = table.find(id);
  if (it == table.end()) return;
  if (QTimer* timer = it->second) {
    timer->stop();
    timer->deleteLater();
  }
  table.erase(it);
}

bool is_after_pending(int id) {
  auto& table = timer_table();
  auto it = table.find(id);
  if (it == table.end()) return false;
  if (!it->second) {
    table.erase(it);  // died with its window
    return false;
  }
  return it->second->isActive();
}

WindowAfterJobs::WindowAfterJobs(QWidget* window) : window_(window), ids_(std::make_shared<std::set<int>>()) {}

std::optional<int> WindowAfterJobs::after(int ms, std::function<void()> fn) {
  std::weak_ptr<std::set<int>> ids = ids_;
  auto holder = std::make_shared<int>(0);
  auto id = schedule_after(window_, ms, [ids, holder, fn = std::move(fn)] {
    if (auto set = ids.lock()) set->erase(*holder);
    fn();
  });
  if (!id) return std::nullopt;
  *holder = *id;
  ids_->insert(*id);
  return id;
}

std::optional<int> WindowAfterJobs::after_idle(std::function<void()> fn) {
  if (!window_) {
    run_guarded(fn);
    return std::nullopt;
  }
  return after(0, std::move(fn));
}

void WindowAfterJobs::cancel(std::optional<int> id) {
  if (!id) return;
  cancel_after(*id);
  ids_->erase(*id);
}

void WindowAfterJobs::cancel_all() {
  for (int id : *ids_) cancel_after(id);
  ids_->clear();
}

std::set<int> WindowAfterJobs::pending() const {
  std::set<int> out;
  for (int id : *ids_)
    if (is_after_pending(id)) out.insert(id);
  return out;
}

namespace {
void tick_again(QPointer<QWidget> window, WindowAfterJobs* jobs, std::shared_ptr<std::function<void()>> on_tick,
                int delay) {
  if (!window) return;
  jobs->after(delay, [window, jobs, on_tick] {
    if (!window) return;
    run_guarded(*on_tick);
    tick_again(window, jobs, on_tick, 700);
  });
}
}  // namespace

void schedule_dialog_tick(QWidget* window, WindowAfterJobs& jobs, std::function<void()> on_tick) {
  if (!on_tick || !window) return;
  // The jobs object lives as long as its dialog, and the timers die with the window.
  tick_again(window, &jobs, std::make_shared<std::function<void()>>(std::move(on_tick)), 250);
}

void run_guarded_user_action(const std::function<void(std::function<void()>)>& run_on_primary,
                             const std::shared_ptr<PendingUserAction>& pending, std::function<void()> action) {
  if (!pending || pending->pending || !run_on_primary) return;
  pending->pending = true;
  auto wrapper = [pending, action = std::move(action)] {
    struct Clear {
      std::shared_ptr<PendingUserAction> p;
      ~Clear() { p->pending = false; }
    } clear{pending};
    if (action) action();
  };
  try {
    run_on_primary(wrapper);
  } catch (...) {
    pending->pending = false;
    throw;
  }
}

}  // namespace kivo::ui

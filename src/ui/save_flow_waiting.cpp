// The waiting windows of the save flow: the progress window that appears only for slow steps,
// and the wait for a snapshot the widget announced.
#include "ui/save_flow_dialogs.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text_util.h"
#include "ui/theme.h"


namespace kivo::ui {

namespace {

// Returns an empty string for non-objects and for a missing or non-string "event", so such actions
// never match "widget_save_open" and are dispatched like any other.
std::string event_name(const Json& action) {
  if (action.is_object() && action.contains("event") && action["event"].is_string())
    return action["event"].get<std::string>();
  return {};
}

// An indeterminate progress bar: a block sliding back and forth one step every 12 ms, drawn in
// the window theme's primary colour on a light track.
class BusyBar : public QWidget {
 public:
  explicit BusyBar(QWidget* parent) : QWidget(parent) {
    setObjectName("busy_bar");
    setFixedSize(260, 12);
    timer_.setInterval(12);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      // Each tick moves the block 2 px. At width 260 the block is 65 px and span is 195, so one
      // sweep takes about 98 ticks, roughly 1.2 s, before the direction flips.
      pos_ += dir_ * 2;
      const int span = width() - block_width();
      if (pos_ >= span) {
        pos_ = span;
        dir_ = -1;
      } else if (pos_ <= 0) {
        pos_ = 0;
        dir_ = 1;
      }
      update();
    });
    timer_.start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // An unknown theme name falls back to the "flatly" colours.
    const ThemeColors t = theme_colors(active_theme_name(this)).value_or(*theme_colors("flatly"));
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    // Bootstrap's progress track: a light grey, or on dark themes a step lighter than the window.
    QColor track("#e9ecef");
    if (t.dark) {
      // The dark track mixes 80% background with 20% foreground; a channel with bg 0.2 and fg 1.0
      // gives 0.36.
      track = QColor::fromRgbF(t.bg.redF() * 0.8 + t.fg.redF() * 0.2, t.bg.greenF() * 0.8 + t.fg.greenF() * 0.2,
                               t.bg.blueF() * 0.8 + t.fg.blueF() * 0.2);
    }
    p.setBrush(track);
    p.drawRoundedRect(rect(), 4, 4);
    p.setBrush(t.primary);
    p.drawRoundedRect(QRect(pos_, 0, block_width(), height()), 4, 4);
  }

 private:
  int block_width() const { return width() / 4; }
  QTimer timer_;
  int pos_ = 0;
  int dir_ = 1;
};

// The progress and save-pending windows: a body text and a busy bar; not resizable; the close
// button does nothing; the icon is set at once.
std::unique_ptr<DialogRoot> build_progress_window(const std::string& object_name, const std::string& title_key,
                                                  const std::string& body_key, bool store_on_destroy) {
  auto root = std::make_unique<DialogRoot>();
  DialogRoot* w = root.get();
  prepare_dialog_root(w, {object_name, title_key, std::nullopt, true});
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(20, 14, 20, 14);
  layout->setSpacing(8);
  auto* body = new QLabel(qs(t(body_key)), w);
  body->setObjectName("body_label");
  body->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  body->setContentsMargins(16, 8, 16, 8);
  layout->addWidget(body);
  auto* bar = new BusyBar(w);
  layout->addWidget(bar, 0, Qt::AlignHCenter);
  // An empty close handler makes the close button do nothing; only code can end this window.
  w->set_close_handler([] {});
  set_window_icon_now(w);
  fit_dialog_root(w, kSaveFlowKey, 300, 140, store_on_destroy);
  w->setFixedSize(w->size());
  return root;
}

using Clock = std::chrono::steady_clock;
long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

// ---- Progress window -------------------------------------------------------------------------

void run_with_saving_dialog_impl(const std::function<void()>& work, const SavingDialogOptions& options) {
  // Windows released with deleteLater must go now, on this thread, not later on the worker.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // The state lives on the heap and is shared with the worker; done and error are written only
  // under m, and cv wakes the waiting main thread.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  // work is captured by reference; that holds because the worker is joined on every path before
  // this function returns.
  std::thread worker = start_thread("kivo-save", [shared, &work] {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      // The exception is kept as an exception_ptr and is rethrown on the calling thread after the
      // join.
      error = std::current_exception();
    }
    std::lock_guard lock(shared->m);
    shared->error = error;
    shared->done = true;
    shared->cv.notify_all();
  });
  auto is_done = [shared] {
    std::lock_guard lock(shared->m);
    return shared->done;
  };

  {
    std::unique_lock lock(shared->m);
    // The wait lasts up to delay_ms, with negative values taken as 0, and ends early when the work
    // finishes. Work that ends at 100 ms against the default 250 returns here, and no window
    // appears.
    shared->cv.wait_for(lock, std::chrono::milliseconds(std::max(0, options.delay_ms)), [&] { return shared->done; });
  }

  // Without a GUI, or when the work has already finished, no window is shown, but the join below
  // still waits for the worker.
  if (!is_done() && have_gui()) {
    try {
      auto root = build_progress_window("saving_dialog", options.title_key, options.body_key, true);
      DialogRoot* w = root.get();
      show_dialog_root(w, FrontMode::InitialFront, -1);
      const auto shown_at = Clock::now();
      std::function<void()> check;
      check = [&] {
        // The window closes only once the work is done and min_show_ms has passed. If it was shown
        // at t and the work ends at t+120 with the default 500, the window goes at the first poll
        // after t+500.
        if (is_done() && ms_since(shown_at) >= options.min_show_ms) {
          w->destroy_window();
          return;
        }
        // If no further job can be scheduled, the window is closed so that the wait cannot hang.
        if (!w->jobs().after(50, check)) w->destroy_window();
      };
      w->jobs().after(50, check);
      w->wait_until_destroyed();
    } catch (...) {
      log_swallowed_exception_once("ui.saving_dialog", "saving dialog failed");
    }
  }

  worker.join();
  if (shared->error) std::rethrow_exception(shared->error);
}

// ---- Save pending ----------------------------------------------------------------------------

Json snapshot_of_save_open_action(const Json& action) {
  // The result is null unless payload.snapshot is an object whose "messages" is a non-empty array.
  // For example {"payload":{"snapshot":{"messages":[]}}} gives null.
  if (!action.is_object() || !action.contains("payload") || !action["payload"].is_object()) return nullptr;
  const Json& payload = action["payload"];
  if (!payload.contains("snapshot") || !payload["snapshot"].is_object()) return nullptr;
  const Json& snap = payload["snapshot"];
  if (!snap.contains("messages") || !snap["messages"].is_array() || snap["messages"].empty()) return nullptr;
  return snap;
}

SavePendingResult show_save_pending_dialog(const std::function<std::vector<Json>()>& drain_actions,
                                           const SavePendingOptions& options) {
  // The status stays "error" with an empty reason unless some path sets another result.
  SavePendingResult result{"error", nullptr, {}};
  auto extract = [&options](const Json& a) {
    return options.extract_snapshot ? options.extract_snapshot(a) : snapshot_of_save_open_action(a);
  };
  // A save-open without a snapshot that says why: the page could not be collected. The reason
  // sits in the event's payload, inside the envelope the receiver keeps whole.
  auto failure = [&extract](const Json& a) -> std::string {
    // A usable snapshot wins over any error text, so this yields a reason only when extraction
    // gave no object.
    if (extract(a).is_object() || !a.is_object()) return "";
    // The error is looked for in "payload", or one level deeper when that holds its own "payload"
    // object. For example {"payload":{"payload":{"error":" no tab "}}} gives "no tab".
    const Json* body = a.contains("payload") ? &a["payload"] : nullptr;
    if (body && body->is_object() && body->contains("payload") && (*body)["payload"].is_object())
      body = &(*body)["payload"];
    if (!body || !body->is_object() || !body->contains("error") || !(*body)["error"].is_string()) return "";
    const std::string why = utf8_truncate(trim((*body)["error"].get<std::string>()), 600);
    // An error text that is only whitespace becomes "unknown error"; a save-open with neither
    // snapshot nor error is still treated as "open", with a null snapshot.
    return why.empty() ? std::string("unknown error") : why;
  };
  try {
    // Actions drained together with the announcement: the save-open may already be among them.
    for (const Json& a : options.initial_actions) {
      if (event_name(a) == "widget_save_open") {
        if (auto why = failure(a); !why.empty()) return {"failed", nullptr, why};
        return {"open", extract(a), {}};
      }
      // Actions ahead of the save-open are dispatched in order; anything after it in the list is
      // neither dispatched nor kept.
      run_guarded([&] { dispatch_widget_action_in_dialog(a); });
    }
    // The GUI check comes after the initial actions, so a save-open that was already queued is
    // returned without a GUI; otherwise this becomes "error" with the message "no GUI
    // application".
    if (!have_gui()) throw std::runtime_error("no GUI application");

    const auto start = Clock::now();
    // A negative timeout becomes 0, which times out on the first tick.
    const long long timeout = std::max(0, options.timeout_ms);
    bool shown = false;
    bool closing = false;
    Clock::time_point shown_at;

    // Because store_on_destroy is false, the hook below writes the position only when the window
    // was actually shown, so a wait that stayed hidden leaves the remembered position alone.
    auto root = build_progress_window("save_pending_dialog", "save_pending.title", "save_pending.body", false);
    DialogRoot* w = root.get();
    on_window_destroy(w, [&shown, w] {
      if (shown) set_window_geometry(kSaveFlowKey, window_geometry_string(w));
    });
    // Setting closing first makes the close handler and any pending tick ignore everything that
    // follows.
    auto close = [&] {
      closing = true;
      w->destroy_window();
    };
    // The user may give up waiting; the page's answer, if it still comes, is then ignored.
    w->set_close_handler([&] {
      // Once a result is being delivered, a user close no longer turns it into "cancelled".
      if (closing) return;
      result = {"cancelled", nullptr, {}};
      close();
    });
    auto end_with_snapshot = [&](Json snapshot) {
      closing = true;
      // The delay covers whatever is left of min_show_ms. If the window was shown at 300 ms and
      // the snapshot arrives at 450 ms with the default 300, the result waits another 150 ms; if
      // the window was never shown, there is no delay.
      const long long remaining = shown ? std::max<long long>(0, options.min_show_ms - ms_since(shown_at)) : 0;
      w->jobs().after(static_cast<int>(remaining), [&, snapshot] {
        result = {"open", snapshot, {}};
        w->destroy_window();
      });
    };
    std::function<void()> tick;
    tick = [&] {
      if (closing || w->is_destroyed()) return;
      // The timeout is measured from the start of the wait, not from when the window appeared.
      if (ms_since(start) >= timeout) {
        result = {"timeout", nullptr, {}};
        close();
        return;
      }
      std::vector<Json> actions;
      try {
        if (drain_actions) actions = drain_actions();
      } catch (const std::exception& e) {
        result = {"error", nullptr, utf8_truncate(e.what(), 600)};
        close();
        return;
      } catch (...) {
        result = {"error", nullptr, "unknown error"};
        close();
        return;
      }
      for (const Json& a : actions) {
        // The first save-open ends the tick for good; later actions in the same batch are dropped.
        if (event_name(a) == "widget_save_open") {
          if (auto why = failure(a); !why.empty()) {
            result = {"failed", nullptr, why};
            close();
          } else {
            end_with_snapshot(extract(a));
          }
          return;
        }
        run_guarded([&] { dispatch_widget_action_in_dialog(a); });
      }
      // The window can appear only on a tick, and ticks run every 50 ms, so it may show up to
      // about 50 ms after delay_ms.
      if (!shown && ms_since(start) >= options.delay_ms) {
        w->showNormal();
        apply_dwm_titlebar(w);
        force_dialog_initial_front(w);
        shown = true;
        shown_at = Clock::now();
      }
      w->jobs().after(50, tick);
    };
    // The first tick runs at once, so anything already queued is drained before any wait.
    w->jobs().after(0, tick);
    w->wait_until_destroyed();
    return result;
  } catch (const std::exception& e) {
    // Every thrown error, including the missing GUI, becomes "error", with its text cut to 600
    // characters.
    return {"error", nullptr, utf8_truncate(e.what(), 600)};
  } catch (...) {
    return {"error", nullptr, "unknown error"};
  }
}

}  // namespace kivo::ui

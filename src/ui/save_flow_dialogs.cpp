/*
 * Runs the modal windows of the save flow: a progress window over work running on a worker thread,
 * a wait for the page's save-open event, the realtime and scroll-snapshot capture windows, a
 * save-complete notice, continue questions and a PDF dependency warning. Each window builds a
 * DialogRoot, drives itself with jobs scheduled through w->jobs().after, and blocks in
 * wait_until_destroyed. It stays blocked until a button, the close handler, a timeout or a probe
 * destroys the window, and that blocking lets the scheduled lambdas capture locals by reference.
 * The save-flow windows share one stored geometry, and the continue questions keep their own. Most
 * failures are logged once and turned into a fallback return value.
 */
#include "ui/save_flow_dialogs.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text_util.h"
#include "ui/theme.h"

namespace kivo::ui {

namespace {

// Geometry key shared by the progress, save-pending, capture and notice windows, so each opens
// where the last one stood.
constexpr const char* kSaveFlowKey = "save_progress_popup";
// Separate geometry key used only by the continue questions.
constexpr const char* kContinueKey = "continue_popup";

// Returns an empty string when the action is not an object or has no string "event".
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
    // Each 12 ms tick moves the block 2 pixels and bounces it at either end. Example: a 260-pixel
    // bar has a 65-pixel block and a 195-pixel span, so one sweep takes about 98 ticks, roughly
    // 1.2 s.
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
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
    // Uses the "flatly" colours when the active theme name yields none.
    const ThemeColors t = theme_colors(active_theme_name(this)).value_or(*theme_colors("flatly"));
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    // Bootstrap's progress track: a light grey, or on dark themes a step lighter than the window.
    QColor track("#e9ecef");
    if (t.dark) {
      // On dark themes the track mixes 80% window background with 20% foreground. With a black
      // background and white text this gives a 20% grey.
      track = QColor::fromRgbF(t.bg.redF() * 0.8 + t.fg.redF() * 0.2, t.bg.greenF() * 0.8 + t.fg.greenF() * 0.2,
                               t.bg.blueF() * 0.8 + t.fg.blueF() * 0.2);
    }
    p.setBrush(track);
    p.drawRoundedRect(rect(), 4, 4);
    p.setBrush(t.primary);
    p.drawRoundedRect(QRect(pos_, 0, block_width(), height()), 4, 4);
  }

 private:
  // The sliding block is a quarter of the bar's width.
  int block_width() const { return width() / 4; }
  QTimer timer_;
  int pos_ = 0;
  int dir_ = 1;
};

// The progress and save-pending windows: a body text and a busy bar; not resizable; the close
// button does nothing; the icon is set at once.
std::unique_ptr<DialogRoot> build_progress_window(const std::string& object_name, const std::string& title_key,
                                                  const std::string& body_key, bool store_on_destroy) {
  // Returns an owning pointer and the caller shows the window. store_on_destroy is handed on to
  // fit_dialog_root.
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
  // An empty close handler makes the title bar's close button do nothing.
  w->set_close_handler([] {});
  set_window_icon_now(w);
  fit_dialog_root(w, kSaveFlowKey, 300, 140, store_on_destroy);
  w->setFixedSize(w->size());
  return root;
}

using Clock = std::chrono::steady_clock;
// Uses the steady clock, so changes to the wall clock neither shorten nor lengthen the waits.
long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The longest prefix of `text` that, followed by "…", fits `width` in `fm`.
QString elide_to_width(const QString& text, const QFontMetrics& fm, int width) {
  // When the whole text fits it is returned unchanged, with no ellipsis.
  if (fm.horizontalAdvance(text) <= width) return text;
  const QVector<uint> cps = text.toUcs4();
  // Binary search, on code points, for the largest prefix that fits with "…". Mid rounds up so the
  // loop always ends, and if nothing fits the result is "…" alone.
  int lo = 0, hi = cps.size();
  const QString ellipsis = QStringLiteral("…");
  auto prefix = [&cps](int n) { return QString::fromUcs4(cps.constData(), n); };
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (fm.horizontalAdvance(prefix(mid) + ellipsis) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return prefix(lo) + ellipsis;
}

// Each run of newline, carriage-return or tab characters becomes one space, then the ends are
// trimmed. Ordinary spaces are left as they are.
std::string one_line(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == '\t') {
      if (!space) out.push_back(' ');
      space = true;
    } else {
      out.push_back(c);
      space = false;
    }
  }
  return trim(out);
}

}  // namespace

// ---- Progress window -------------------------------------------------------------------------

void run_with_saving_dialog_impl(const std::function<void()>& work, const SavingDialogOptions& options) {
  // Windows released with deleteLater must go now, on this thread, not later on the worker.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // State shared with the worker and guarded by m. It is held in a shared_ptr that the worker
  // captures by value, so the worker's last write and notify always reach live memory.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  // `work` is captured by reference; the join below keeps it alive until the worker ends.
  std::thread worker = start_thread("kivo-save", [shared, &work] {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(shared->m);
    // The worker's exception is stored rather than thrown, so it can be rethrown on the calling
    // thread.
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
    // Waits up to delay_ms, with negative values treated as 0. Work that ends within this wait
    // never shows a window.
    shared->cv.wait_for(lock, std::chrono::milliseconds(std::max(0, options.delay_ms)), [&] { return shared->done; });
  }

  // Without a GUI the call simply waits in the join below.
  if (!is_done() && have_gui()) {
    try {
      auto root = build_progress_window("saving_dialog", options.title_key, options.body_key, true);
      DialogRoot* w = root.get();
      show_dialog_root(w, FrontMode::InitialFront, -1);
      const auto shown_at = Clock::now();
      std::function<void()> check;
      check = [&] {
        // The window closes only when the work is done and the window has been visible for
        // min_show_ms. Example: delay 300, min_show 500 and work of 400 ms. The window appears at
        // 300 ms and stays until about 800 ms.
        if (is_done() && ms_since(shown_at) >= options.min_show_ms) {
          w->destroy_window();
          return;
        }
        // If the next check cannot be scheduled, the window is destroyed so that
        // wait_until_destroyed cannot hang.
        if (!w->jobs().after(50, check)) w->destroy_window();
      };
      w->jobs().after(50, check);
      w->wait_until_destroyed();
    } catch (...) {
      // A window failure is logged, and the call still waits for the worker below.
      log_swallowed_exception_once("ui.saving_dialog", "saving dialog failed");
    }
  }

  worker.join();
  // The exception is rethrown only after the join, so the worker thread has finished before an
  // exception leaves.
  if (shared->error) std::rethrow_exception(shared->error);
}

// ---- Save pending ----------------------------------------------------------------------------

Json snapshot_of_save_open_action(const Json& action) {
  // Returns payload.snapshot only when it is an object with a non-empty messages array; otherwise
  // it returns a null Json.
  if (!action.is_object() || !action.contains("payload") || !action["payload"].is_object()) return nullptr;
  const Json& payload = action["payload"];
  if (!payload.contains("snapshot") || !payload["snapshot"].is_object()) return nullptr;
  const Json& snap = payload["snapshot"];
  if (!snap.contains("messages") || !snap["messages"].is_array() || snap["messages"].empty()) return nullptr;
  return snap;
}

SavePendingResult show_save_pending_dialog(const std::function<std::vector<Json>()>& drain_actions,
                                           const SavePendingOptions& options) {
  // The status is one of "open", "failed", "cancelled", "timeout" or "error", and starts as
  // "error".
  SavePendingResult result{"error", nullptr, {}};
  auto extract = [&options](const Json& a) {
    // A caller-supplied extractor replaces the default one when set.
    return options.extract_snapshot ? options.extract_snapshot(a) : snapshot_of_save_open_action(a);
  };
  // A save-open without a snapshot that says why: the page could not be collected. The reason
  // sits in the event's payload, inside the envelope the receiver keeps whole.
  auto failure = [&extract](const Json& a) -> std::string {
    // Only an action whose extracted snapshot is not an object can be a failure. An empty return
    // means no failure.
    if (extract(a).is_object() || !a.is_object()) return "";
    const Json* body = a.contains("payload") ? &a["payload"] : nullptr;
    if (body && body->is_object() && body->contains("payload") && (*body)["payload"].is_object())
      body = &(*body)["payload"];
    if (!body || !body->is_object() || !body->contains("error") || !(*body)["error"].is_string()) return "";
    // The reason is trimmed and cut to 600 by utf8_truncate; a blank reason becomes "unknown
    // error".
    const std::string why = utf8_truncate(trim((*body)["error"].get<std::string>()), 600);
    return why.empty() ? std::string("unknown error") : why;
  };
  try {
    // Actions drained together with the announcement: the save-open may already be among them.
    for (const Json& a : options.initial_actions) {
      // The first save-open ends the call at once, before the GUI check, so this case needs no
      // window. Actions after it are not dispatched.
      if (event_name(a) == "widget_save_open") {
        if (auto why = failure(a); !why.empty()) return {"failed", nullptr, why};
        return {"open", extract(a), {}};
      }
      run_guarded([&] { dispatch_widget_action_in_dialog(a); });
    }
    // Thrown here and turned into an "error" result by the catch at the end.
    if (!have_gui()) throw std::runtime_error("no GUI application");

    const auto start = Clock::now();
    // A negative timeout counts as 0, which ends the wait with "timeout" on the first tick.
    const long long timeout = std::max(0, options.timeout_ms);
    bool shown = false;
    bool closing = false;
    Clock::time_point shown_at;

    auto root = build_progress_window("save_pending_dialog", "save_pending.title", "save_pending.body", false);
    DialogRoot* w = root.get();
    // Geometry is stored only if the window was shown, so a wait that ended before it appeared
    // leaves the stored position unchanged.
    on_window_destroy(w, [&shown, w] {
      if (shown) set_window_geometry(kSaveFlowKey, window_geometry_string(w));
    });
    auto close = [&] {
      // Setting closing makes later ticks and the close handler do nothing.
      closing = true;
      w->destroy_window();
    };
    // The user may give up waiting; the page's answer, if it still comes, is then ignored.
    w->set_close_handler([&] {
      // The close button is ignored once an outcome is chosen. Closing during the minimum-show
      // wait therefore cannot turn "open" into "cancelled".
      if (closing) return;
      result = {"cancelled", nullptr, {}};
      close();
    });
    auto end_with_snapshot = [&](Json snapshot) {
      closing = true;
      // The result is held back until the window has been visible for min_show_ms; a window never
      // shown ends at once. Example: with min_show 600 and the window shown 200 ms ago, 400 ms
      // remain.
      const long long remaining = shown ? std::max<long long>(0, options.min_show_ms - ms_since(shown_at)) : 0;
      w->jobs().after(static_cast<int>(remaining), [&, snapshot] {
        result = {"open", snapshot, {}};
        w->destroy_window();
      });
    };
    std::function<void()> tick;
    tick = [&] {
      if (closing || w->is_destroyed()) return;
      // The timeout is measured from the start of the call, not from when the window appears.
      if (ms_since(start) >= timeout) {
        result = {"timeout", nullptr, {}};
        close();
        return;
      }
      std::vector<Json> actions;
      try {
        // If the drain throws, the wait ends with "error" and the exception's text.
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
        // A save-open ends this tick, and the later actions of the same batch are not dispatched.
        if (event_name(a) == "widget_save_open") {
          if (auto why = failure(a); !why.empty()) {
            result = {"failed", nullptr, why};
            close();
          } else {
            // With no failure reason the status is "open", with whatever extract returned.
            end_with_snapshot(extract(a));
          }
          return;
        }
        // Other actions are handled in the dialog, each one guarded so a failure does not stop the
        // rest.
        run_guarded([&] { dispatch_widget_action_in_dialog(a); });
      }
      // The window appears only after delay_ms, so a quick answer never flashes it on screen.
      if (!shown && ms_since(start) >= options.delay_ms) {
        w->showNormal();
        apply_dwm_titlebar(w);
        force_dialog_initial_front(w);
        shown = true;
        shown_at = Clock::now();
      }
      // Polls every 50 ms; the first tick is scheduled with a 0 ms delay.
      w->jobs().after(50, tick);
    };
    w->jobs().after(0, tick);
    w->wait_until_destroyed();
    return result;
  } catch (const std::exception& e) {
    // Exceptions, including the missing-GUI one, become "error" with their text cut to 600.
    return {"error", nullptr, utf8_truncate(e.what(), 600)};
  } catch (...) {
    return {"error", nullptr, "unknown error"};
  }
}

// ---- Realtime capture ------------------------------------------------------------------------

std::string realtime_preview_text(const std::string& tail_role, const std::string& tail_text,
                                  const std::string& lang) {
  std::string label;
  // Only "user" and "assistant" get a label; any other role shows the flattened text alone.
  if (tail_role == "user") label = t("realtime.role_user", "あなた", lang);
  if (tail_role == "assistant") label = t("realtime.role_ai", "AI", lang);
  // The waiting suffix marks a tail written by the user, which has no reply yet.
  const std::string suffix = tail_role == "user" ? t("realtime.waiting", " (応答待ち)", lang) : std::string();
  const std::string text = one_line(tail_text);
  return label.empty() ? text + suffix : label + ": " + text + suffix;
}

// Returns true on Save, and false on Cancel, without a GUI or on an exception. It returns an empty
// optional when the window is closed. The call blocks until the window is destroyed, so the
// handlers can capture locals by reference.
std::optional<bool> show_realtime_dialog(const RealtimeCollectFn& collect_count) {
  if (!have_gui()) return false;
  std::shared_ptr<WidgetPollHandle> poll;
  try {
    std::optional<bool> result = false;
    auto root = std::make_unique<DialogRoot>();
    DialogRoot* w = root.get();
    prepare_dialog_root(w, {"realtime_dialog", "realtime.title", "リアルタイムキャプチャ", true});

    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(16, 10, 16, 0);
    layout->setSpacing(6);
    auto* instructions = new QLabel(
        qs(t("realtime.instructions", "会話をキャプチャしています。\nこのまま会話を続け、終わったら保存ボタンを押してください。")),
        w);
    instructions->setObjectName("instructions_label");
    instructions->setAlignment(Qt::AlignLeft);
    layout->addWidget(instructions);
    const std::string captured_tpl = t("realtime.captured", "取得済み: {count} メッセージ");
    auto* count = new QLabel(qs(fill_placeholders(captured_tpl, {{"count", "0"}})), w);
    count->setObjectName("count_label");
    set_text_tone(count, QColor("#555555"));
    layout->addWidget(count);
    auto* preview_frame = new QWidget(w);
    preview_frame->setObjectName("preview_frame");
    auto* preview = new QLabel(preview_frame);
    preview->setObjectName("preview_label");
    QFont pf = w->font();
    // The preview font is one point smaller than the window font, but never below 6 points.
    pf.setPointSizeF(std::max(6.0, pf.pointSizeF() - 1));
    preview->setFont(pf);
    preview->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    set_text_tone(preview, QColor("#888888"));
    // The frame height is pinned to one line of the preview font, so a new preview never resizes
    // the window.
    preview_frame->setFixedHeight(preview->sizeHint().height());
    layout->addWidget(preview_frame);

    // Stretches on both sides centre the buttons. Save starts disabled and is enabled at the first
    // positive count.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 20, 0, 12);
    row->setSpacing(8);
    auto* save = make_button(w, "save_button", t("realtime.save", "保存"));
    auto* cancel = make_button(w, "cancel_button", t("realtime.cancel", "キャンセル"), "secondary");
    save->setEnabled(false);
    row->addStretch(1);
    row->addWidget(save);
    row->addWidget(cancel);
    row->addStretch(1);
    layout->addLayout(row);

    // White text on the coloured face, whatever the theme fixes do.
    auto white = [save] { set_forced_foreground(save, QColor(Qt::white)); };
    // The white foreground is applied now and again after 200 ms and 800 ms.
    white();
    w->jobs().after(200, white);
    w->jobs().after(800, white);

    fit_dialog_root(w, kSaveFlowKey, 440, 160);
    w->setFixedSize(w->width(), std::max(160, w->height()));
    // Example: a 440-pixel window gives 408 pixels inside the margins, and preview_room is then
    // 400.
    const int inner = w->width() - 2 * 16;
    preview_frame->setFixedWidth(inner);
    preview->setGeometry(0, 0, inner, preview_frame->height());
    const int preview_room = inner - 8;

    QObject::connect(save, &QPushButton::clicked, w, [&, w] {
      result = true;
      w->destroy_window();
    });
    // Enter saves, as the highlighted button promises, once there is something to save.
    w->bind_key(Qt::Key_Return, [save] {
      if (save->isEnabled()) save->click();
    });
    QObject::connect(cancel, &QPushButton::clicked, w, [&, w] {
      result = false;
      w->destroy_window();
    });
    // Closing the window is told apart from Cancel by an empty result.
    w->set_close_handler([&, w] {
      result = std::nullopt;
      w->destroy_window();
    });

    std::function<void()> update;
    update = [&] {
      try {
        // The callback may return a bare number or an object with count, tail_role and tail_text.
        // Any other value, or no callback, counts as 0.
        const Json v = collect_count ? collect_count() : Json(0);
        long long n = 0;
        std::string role, text;
        if (v.is_number()) {
          n = v.get<long long>();
        } else if (v.is_object()) {
          if (v.contains("count") && v["count"].is_number()) n = v["count"].get<long long>();
          if (v.contains("tail_role") && v["tail_role"].is_string()) role = v["tail_role"].get<std::string>();
          if (v.contains("tail_text") && v["tail_text"].is_string()) text = v["tail_text"].get<std::string>();
        }
        count->setText(qs(fill_placeholders(captured_tpl, {{"count", std::to_string(n)}})));
        // An empty tail leaves the previous preview on screen.
        if (!text.empty())
          preview->setText(elide_to_width(qs(realtime_preview_text(role, text, get_lang())), preview->fontMetrics(),
                                          preview_room));
        // Save is enabled once and never disabled again; the white foreground is applied again at
        // that moment.
        if (n > 0 && !save->isEnabled()) {
          save->setEnabled(true);
          white();
        }
      } catch (...) {
        // One failed update; the next one still runs.
      }
      // Runs 500 ms after setup, then once each second, even after a failed update.
      w->jobs().after(1000, update);
    };
    w->jobs().after(500, update);

    show_dialog_root(w, FrontMode::InitialFront, 50);
    // Polling runs only while the window is shown, and is stopped on both paths.
    poll = start_dialog_widget_poll(w);
    w->wait_until_destroyed();
    stop_dialog_widget_poll(poll);
    return result;
  } catch (...) {
    stop_dialog_widget_poll(poll);
    log_swallowed_exception_once("ui.realtime_dialog", "realtime dialog failed");
    return false;
  }
}

// ---- Scroll snapshot -------------------------------------------------------------------------

std::size_t count_distinct_messages(const std::vector<Json>& batches) {
  // Messages are keyed by role, text and occurrence index within their batch. A message repeated
  // in several batches counts once, while repeats within one batch count separately.
  std::set<std::tuple<std::string, std::string, int>> seen;
  for (auto it = batches.rbegin(); it != batches.rend(); ++it) {
    if (!it->is_array()) continue;
    std::map<std::pair<std::string, std::string>, int> occurrences;
    for (const Json& m : *it) {
      if (!m.is_object()) continue;
      // A missing or non-string role or text counts as the empty string.
      const std::string role = m.contains("role") && m["role"].is_string() ? m["role"].get<std::string>() : "";
      const std::string text = m.contains("text") && m["text"].is_string() ? m["text"].get<std::string>() : "";
      const int n = occurrences[{role, text}]++;
      seen.insert({role, text, n});
    }
  }
  return seen.size();
}

// Returns a default result without a GUI or on an exception. Otherwise ok is true only on Save,
// and batches keeps every non-empty array batch, even on cancel.
ScrollSnapResult show_scroll_snap_dialog(const std::function<void()>& enqueue,
                                         const std::function<std::optional<Json>()>& collect) {
  if (!have_gui()) return {};
  try {
    ScrollSnapResult result;
    auto root = std::make_unique<DialogRoot>();
    DialogRoot* w = root.get();
    prepare_dialog_root(w, {"scroll_snap_dialog", "scroll_snap.title", "スクロール&スナップ", false});

    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(16, 10, 16, 0);
    layout->setSpacing(6);
    auto* instructions = new QLabel(
        qs(t("scroll_snap.instructions",
             "保存準備中・・・会話の先頭まで画面をスクロールし、\n最後に保存ボタンを押してください")),
        w);
    instructions->setObjectName("instructions_label");
    layout->addWidget(instructions);
    const std::string captured_tpl = t("scroll_snap.captured", "取得済み: {count} メッセージ");
    auto* count = new QLabel(qs(fill_placeholders(captured_tpl, {{"count", "0"}})), w);
    count->setObjectName("count_label");
    set_text_tone(count, QColor("#555555"));
    layout->addWidget(count);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 12, 0, 12);
    row->setSpacing(8);
    auto* save = make_button(w, "save_button", t("scroll_snap.save", "保存"));
    auto* cancel = make_button(w, "cancel_button", t("scroll_snap.cancel", "キャンセル"), "secondary");
    save->setEnabled(false);
    row->addStretch(1);
    row->addWidget(save);
    row->addWidget(cancel);
    row->addStretch(1);
    layout->addLayout(row);

    fit_dialog_root(w, kSaveFlowKey, 440, 160);
    w->setFixedSize(w->size());

    QObject::connect(save, &QPushButton::clicked, w, [&, w] {
      result.ok = true;
      w->destroy_window();
    });
    w->bind_key(Qt::Key_Return, [save] {
      if (save->isEnabled()) save->click();
    });
    QObject::connect(cancel, &QPushButton::clicked, w, [&, w] {
      result.ok = false;
      w->destroy_window();
    });
    w->set_close_handler([&, w] {
      result.ok = false;
      w->destroy_window();
    });

    // The first capture request goes out 300 ms after setup.
    w->jobs().after(300, [&] {
      if (enqueue) enqueue();
    });
    std::function<void()> gather;
    // Collection starts at 2800 ms, then runs every 2500 ms. Each non-empty array batch is stored,
    // the distinct count is recomputed over all batches, and another request is enqueued.
    gather = [&] {
      run_guarded([&] {
        std::optional<Json> batch = collect ? collect() : std::nullopt;
        if (batch && batch->is_array() && !batch->empty()) {
          result.batches.push_back(*batch);
          const std::size_t n = count_distinct_messages(result.batches);
          count->setText(qs(fill_placeholders(captured_tpl, {{"count", std::to_string(n)}})));
          if (n > 0) save->setEnabled(true);
          if (enqueue) enqueue();
        }
      });
      w->jobs().after(2500, gather);
    };
    w->jobs().after(2800, gather);

    show_dialog_root(w, FrontMode::None, 50);
    w->wait_until_destroyed();
    return result;
  } catch (...) {
    log_swallowed_exception_once("ui.scroll_snap_dialog", "scroll snapshot dialog failed");
    return {};
  }
}

// ---- Notices and questions -------------------------------------------------------------------

void show_save_complete_notice(const BrowserProbe& browser) {
  // Shows a brief saved notice that closes after 2000 ms or from its close button, storing its
  // geometry either way. When browser_alive reports the browser gone, it closes at once without
  // storing.
  if (!have_gui()) return;
  try {
    auto root = std::make_unique<DialogRoot>();
    DialogRoot* w = root.get();
    prepare_dialog_root(w, {"save_complete_notice", "continue.title", std::nullopt, true});
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(48, 24, 48, 24);
    auto* label = new QLabel(qs(t("continue.saved_notice")), w);
    label->setObjectName("notice_label");
    label->setContentsMargins(24, 14, 24, 14);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    fit_dialog_root(w, kSaveFlowKey, 520, 120, false);
    w->setFixedSize(w->size());
    remember_geometry_on_configure(w, kSaveFlowKey);

    auto store_and_close = [w] {
      set_window_geometry(kSaveFlowKey, window_geometry_string(w));
      w->destroy_window();
    };
    w->set_close_handler(store_and_close);
    w->jobs().after(2000, store_and_close);
    std::function<void()> check;
    check = [&] {
      // The browser is checked every 500 ms, starting 500 ms after setup.
      if (!browser_alive(browser)) {
        w->destroy_window();
        return;
      }
      w->jobs().after(500, check);
    };
    w->jobs().after(500, check);

    show_dialog_root(w, FrontMode::RaiseAndFocus, 50);
    w->wait_until_destroyed();
  } catch (...) {
    log_swallowed_exception_once("ui.save_complete_notice", "save-complete notice failed");
  }
}

namespace {

// Returns true only from Continue. Finish, closing the window, the browser going away, no GUI or
// an exception all give false.
bool ask_continue(const std::string& message_key, const BrowserProbe& browser) {
  if (!have_gui()) return false;
  try {
    bool answer = false;
    auto root = std::make_unique<DialogRoot>();
    DialogRoot* w = root.get();
    prepare_dialog_root(w, {"continue_popup", "continue.title", std::nullopt, true});
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* message = new QLabel(qs(t(message_key)), w);
    message->setObjectName("message_label");
    message->setContentsMargins(16, 12, 16, 12);
    message->setAlignment(Qt::AlignCenter);
    layout->addWidget(message);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(16, 0, 16, 12);
    row->setSpacing(6);
    auto* cont = make_button(w, "continue_button", t("continue.continue"));
    auto* finish = make_button(w, "finish_button", t("continue.finish"), "secondary");
    row->addStretch(1);
    row->addWidget(cont);
    row->addWidget(finish);
    row->addStretch(1);
    layout->addLayout(row);
    fit_dialog_root(w, kContinueKey, 520, 120);
    w->setFixedSize(w->size());
    remember_geometry_on_configure(w, kContinueKey);

    auto answer_and_close = [&answer, w](bool value) {
      answer = value;
      w->destroy_window();  // the destroy hook stores the geometry on every path
    };
    QObject::connect(cont, &QPushButton::clicked, w, [=] { answer_and_close(true); });
    QObject::connect(finish, &QPushButton::clicked, w, [=] { answer_and_close(false); });
    // The title bar's close button counts as Finish.
    w->set_close_handler([=] { answer_and_close(false); });
    std::function<void()> check;
    check = [&] {
      if (!browser_alive(browser)) {
        answer_and_close(false);
        return;
      }
      w->jobs().after(500, check);
    };
    w->jobs().after(500, check);

    show_dialog_root(w, FrontMode::RaiseAndFocus, 50);
    w->wait_until_destroyed();
    return answer;
  } catch (...) {
    log_swallowed_exception_once("ui.ask_continue", "continue question failed");
    return false;
  }
}

}  // namespace

// The two questions differ only in their message key.
bool ask_continue_popup(const BrowserProbe& browser) { return ask_continue("continue.message", browser); }

bool ask_continue_after_cancel(const BrowserProbe& browser) {
  return ask_continue("cancel.continue.message", browser);
}

// Asks whether to install the PDF library. It installs only on Yes, and confirms only when the
// install reports success.
void show_pdf_dependency_warning(const std::function<bool()>& install_pdf_library) {
  if (!have_gui()) return;
  try {
    // A hidden, themed window to own the message boxes, so they follow the theme and stay on top.
    auto root = std::make_unique<DialogRoot>();
    DialogRoot* w = root.get();
    w->setObjectName("pdf_warning_root");
    apply_dialog_scaling(w);
    apply_dialog_theme(w);
    set_window_topmost(w, get_dialog_topmost());
    register_dialog_root(w);
    // A 1×1 hidden root at the centre of the primary work area, so the message boxes open centred
    // there.
    if (const auto wa = primary_work_area()) w->setGeometry((wa->left + wa->right) / 2, (wa->top + wa->bottom) / 2, 1, 1);

    const std::string lang = get_lang();
    bool yes = false;
    {
      QMessageBox box(QMessageBox::Question, qs(t("pdf.warn.title")), qs(t("pdf.warn.message")), QMessageBox::NoButton, w);
      box.setObjectName("pdf_warning_box");
      QPushButton* yes_button = box.addButton(qs(yes_text(lang)), QMessageBox::YesRole);
      QPushButton* no_button = box.addButton(qs(no_text(lang)), QMessageBox::NoRole);
      set_button_style(no_button, "secondary");
      // Enter picks Yes and Escape picks No.
      box.setDefaultButton(yes_button);
      box.setEscapeButton(no_button);
      set_window_topmost(&box, get_dialog_topmost());
      try {
        box.exec();
        // Anything other than a click on Yes, including closing the box or an exception, counts as
        // No.
        yes = box.clickedButton() == yes_button;
      } catch (...) {
        yes = false;
      }
    }
    if (yes) {
      bool installed = false;
      try {
        // No callback, or a callback that throws, counts as not installed.
        installed = install_pdf_library && install_pdf_library();
      } catch (...) {
        installed = false;
      }
      // A failed install shows nothing further.
      if (installed) {
        QMessageBox info(QMessageBox::Information, qs(t("pdf.warn.title")), qs(t("pdf.setup.done")), QMessageBox::Ok, w);
        info.setObjectName("pdf_setup_done_box");
        set_window_topmost(&info, get_dialog_topmost());
        info.exec();
      }
    }
    // The hidden root is destroyed whatever the answer was.
    w->destroy_window();
  } catch (...) {
    log_swallowed_exception_once("ui.pdf_dependency_warning", "PDF dependency warning failed");
  }
}

}  // namespace kivo::ui

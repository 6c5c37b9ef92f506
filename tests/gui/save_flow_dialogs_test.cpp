/*
 * Drives the save-flow dialogs as a user or the browser would. It covers the delayed saving window
 * around background work, the save-pending wait fed from a fake widget-action queue, and the
 * realtime and scroll-snap capture windows that poll a callback. It also covers self-closing
 * notices, continue questions and the PDF dependency warning. Each test runs the blocking show
 * call on the test thread while OnWindow or VisibilityWatch acts on or observes the window from
 * inside that call's event loop. Stored geometry under save_progress_popup or continue_popup shows
 * whether a window was really shown.
 */
#include "ui/save_flow_dialogs.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <chrono>
#include <thread>

#include "core/localization.h"
#include "core/logging.h"
#include "core/settings.h"
#include "gui_test_support.h"
#include "ui/theme.h"

namespace kivo::ui {
namespace {

using test::child;
using test::GuiTest;
using test::OnWindow;
using namespace std::chrono_literals;

class SavingProgress : public GuiTest {};

// Work of 100 ms finishes before the window's show delay, so the window is never seen. The work
// runs on a thread named kivo-save, not on the test thread.
TEST_F(SavingProgress, QuickWorkShowsNoWindow) {
  test::VisibilityWatch watch("saving_dialog");
  std::string thread_name;
  const int value = run_with_saving_dialog([&] {
    thread_name = current_thread_name();
    std::this_thread::sleep_for(100ms);
    return 42;
  });
  EXPECT_EQ(value, 42);
  EXPECT_EQ(thread_name, "kivo-save");
  // A short pump gives a late show a chance to appear, so seen() staying false means the window
  // never appeared.
  test::pump(50);
  EXPECT_FALSE(watch.seen());
}

TEST_F(SavingProgress, SlowWorkShowsTheWindowUntilItEnds) {
  test::VisibilityWatch watch("saving_dialog");
  QElapsedTimer clock;
  clock.start();
  std::atomic<long long> work_ended{-1};
  bool visible_during_work = false;
  // The action runs when the window first appears. work_ended still being -1 at that point proves
  // the work had not finished.
  OnWindow on("saving_dialog", [&](QWidget* w) {
    visible_during_work = work_ended < 0;
    EXPECT_EQ(w->windowTitle().toStdString(), "[TEST] Saving");
    EXPECT_EQ(child<QLabel>(w, "body_label")->text().toStdString(), "Creating the file. Please wait…");
  });
  run_with_saving_dialog([&] {
    std::this_thread::sleep_for(2s);
    work_ended = clock.elapsed();
  });
  EXPECT_TRUE(watch.seen());
  EXPECT_TRUE(visible_during_work);
  // With the default options the window appears no earlier than 200 ms and before the 2 s of work
  // return. It is gone once the call ends.
  EXPECT_GE(watch.first_seen_ms(), 200) << "not before the delay";
  EXPECT_LT(watch.first_seen_ms(), work_ended.load()) << "shown while the work ran";
  EXPECT_EQ(test::find_window("saving_dialog"), nullptr) << "closed when the work ended";
  // Showing the window stores its geometry under save_progress_popup.
  EXPECT_TRUE(get_window_geometry("save_progress_popup").has_value());
}

TEST_F(SavingProgress, AShownWindowStaysForItsMinimumTime) {
  test::VisibilityWatch watch("saving_dialog");
  QElapsedTimer clock;
  clock.start();
  run_with_saving_dialog([] { std::this_thread::sleep_for(300ms); },
                         SavingDialogOptions{250, 500, "save_pending.title", "save_pending.body"});
  // total is measured after the call returns, so it includes any time the window was held open
  // after the 300 ms of work ended.
  const long long total = clock.elapsed();
  ASSERT_TRUE(watch.seen());
  // Without the minimum the window would close about 50 ms after appearing.
  EXPECT_GE(total, watch.first_seen_ms() + 350) << "a window that appeared does not flash";
}

struct WorkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(SavingProgress, WorkErrorsReachTheCallerUnchanged) {
  // With 0 ms the work fails before the window could show; with 600 ms it fails while the window
  // is up. Either way the exception keeps its type and message, and no window is left.
  for (int delay_ms : {0, 600}) {
    try {
      run_with_saving_dialog([delay_ms]() -> int {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        throw WorkError("render failed");
      });
      ADD_FAILURE() << "no exception";
    } catch (const WorkError& e) {
      EXPECT_STREQ(e.what(), "render failed");
    }
    EXPECT_EQ(test::find_window("saving_dialog"), nullptr);
  }
}

// Routes widget_toggle_topmost presses to a counter through the poll context. drain() hands the
// dialog the fake queue as its action source.
class SavePending : public GuiTest {
 protected:
  test::FakeActionQueue queue_;
  int toggles_ = 0;
  void SetUp() override {
    GuiTest::SetUp();
    WidgetPollContext ctx;
    ctx.toggle_topmost = [this](const Json&, const LogFn&, const LogFn&) { ++toggles_; };
    set_widget_poll_context(ctx);
  }
  std::function<std::vector<Json>()> drain() {
    return [this] { return queue_.drain(); };
  }
};

// Initial actions are handled in order up to the save-open. The first toggle runs, the snapshot
// with 3 messages ends the wait, and the toggle after it never runs. No window appears.
TEST_F(SavePending, ASaveOpenAmongTheInitialActionsEndsAtOnce) {
  test::VisibilityWatch watch("save_pending_dialog");
  SavePendingOptions opts;
  opts.initial_actions = {test::widget_action("widget_toggle_topmost"), test::save_open_action(3),
                          test::widget_action("widget_toggle_topmost")};
  const auto r = show_save_pending_dialog(drain(), opts);
  EXPECT_EQ(r.status, "open");
  EXPECT_EQ(r.snapshot["messages"].size(), 3u);
  EXPECT_EQ(toggles_, 1) << "actions before the save-open are dispatched, the rest dropped";
  test::pump(30);
  EXPECT_FALSE(watch.seen());
}

TEST_F(SavePending, ALateSnapshotShowsTheWindowAndKeepsItBriefly) {
  test::VisibilityWatch watch("save_pending_dialog");
  QElapsedTimer clock;
  clock.start();
  // A toggle at 100 ms and a second save-pending announcement at 150 ms arrive before the window
  // shows. The wait drains both and dispatches the toggle.
  QTimer::singleShot(100, [&] { queue_.push(test::widget_action("widget_toggle_topmost")); });
  QTimer::singleShot(150, [&] { queue_.push(test::widget_action("widget_save_pending")); });
  // The snapshot arrives as soon as the window is up.
  OnWindow on("save_pending_dialog", [&](QWidget*) { queue_.push(test::save_open_action(2)); });
  const auto r = show_save_pending_dialog(drain());
  const long long total = clock.elapsed();
  EXPECT_EQ(r.status, "open");
  EXPECT_EQ(r.snapshot["messages"].size(), 2u);
  EXPECT_EQ(toggles_, 1) << "the keep-on-top press is executed";
  ASSERT_TRUE(watch.seen());
  // The window shows no earlier than 200 ms. It stays at least 250 ms after appearing, even though
  // the snapshot is pushed the moment it appears.
  EXPECT_GE(watch.first_seen_ms(), 200);
  EXPECT_GE(total, watch.first_seen_ms() + 250) << "visible at least its minimum time";
  EXPECT_EQ(queue_.size(), 0u) << "the second announcement was consumed, not left for the loop";
  EXPECT_TRUE(get_window_geometry("save_progress_popup").has_value());
}

TEST_F(SavePending, SaveOpenWithoutMessagesGivesNoSnapshot) {
  SavePendingOptions opts;
  // A save-open whose snapshot has no messages still ends the wait as open, but with a null
  // snapshot. snapshot_of_save_open_action also gives null for a missing payload and for a plain
  // string.
  opts.initial_actions = {test::widget_action("widget_save_open", {{"snapshot", {{"messages", Json::array()}}}})};
  const auto r = show_save_pending_dialog(drain(), opts);
  EXPECT_EQ(r.status, "open");
  EXPECT_TRUE(r.snapshot.is_null());
  EXPECT_TRUE(snapshot_of_save_open_action(test::widget_action("widget_save_open")).is_null());
  EXPECT_TRUE(snapshot_of_save_open_action(Json("x")).is_null());
}

TEST_F(SavePending, TimeoutAndDrainFailure) {
  SavePendingOptions opts;
  opts.timeout_ms = 150;
  test::VisibilityWatch quiet("save_pending_dialog");
  // With nothing ever queued, the 150 ms limit ends in timeout before the window shows, so no
  // geometry is written.
  EXPECT_EQ(show_save_pending_dialog(drain(), opts).status, "timeout");
  EXPECT_FALSE(get_window_geometry("save_progress_popup").has_value()) << "never shown: nothing stored";

  opts.timeout_ms = 300000;
  // A throwing drain becomes status error with the exception message as reason, cut from 700 to
  // 600 characters.
  const auto r = show_save_pending_dialog(
      []() -> std::vector<Json> { throw std::runtime_error(std::string(700, 'e')); }, opts);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.reason.size(), 600u);
}

TEST_F(SavePending, APageThatCouldNotBeCollectedEndsTheWaitAtOnce) {
  SavePendingOptions opts;
  // An error inside a save-open payload ends the wait as failed, with that error as reason. This
  // holds whether the action is among the initial ones or arrives while the window is up.
  opts.initial_actions = {test::widget_action("widget_save_open", {{"payload", {{"error", "the page reader failed"}}}})};
  auto r = show_save_pending_dialog(drain(), opts);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.reason, "the page reader failed");

  // Arriving while the window is up: it closes at once instead of waiting out its five minutes.
  QElapsedTimer clock;
  clock.start();
  OnWindow on("save_pending_dialog",
              [&](QWidget*) { queue_.push(test::widget_action("widget_save_open", {{"payload", {{"error", "timeout"}}}})); });
  r = show_save_pending_dialog(drain());
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.reason, "timeout");
  // Ending well inside 3 s shows the wait ended on the action rather than on its timeout.
  EXPECT_LT(clock.elapsed(), 3000);
  EXPECT_EQ(test::find_window("save_pending_dialog"), nullptr);
}

TEST_F(SavePending, ThePersonWaitingCanCloseTheWindow) {
  OnWindow on("save_pending_dialog", [](QWidget* w) { w->close(); });
  // Closing the window by hand is reported as cancelled, distinct from timeout and failed.
  EXPECT_EQ(show_save_pending_dialog(drain()).status, "cancelled");
}

class RealtimeCapture : public GuiTest {};

// Return saves only once the count has enabled the save button. The first press, made while the
// count is 0, leaves the dialog open.
TEST_F(RealtimeCapture, EnterSavesOnceThereIsSomethingToSave) {
  int count = 0;
  OnWindow on("realtime_dialog", [&](QWidget* w) {
    QTest::keyClick(w, Qt::Key_Return);  // nothing counted yet: no save
    test::pump(100);
    EXPECT_TRUE(w->isVisible());
    count = 3;
    EXPECT_TRUE(test::wait_until([&] { return child<QPushButton>(w, "save_button")->isEnabled(); }, 4000));
    QTest::keyClick(w, Qt::Key_Return);
  });
  EXPECT_EQ(show_realtime_dialog([&] { return Json(count); }), std::optional<bool>(true));
}

TEST_F(RealtimeCapture, ClosedForShutdownKeepsTheJournal) {
  // A shutdown close returns nullopt rather than false, even with 2 messages counted.
  QTimer::singleShot(300, [] { close_all_windows_for_shutdown(); });
  EXPECT_EQ(show_realtime_dialog([] { return Json(2); }), std::nullopt) << "the capture's journal is kept";
}

TEST_F(RealtimeCapture, ShowsTheCountAndACutPreviewWithoutGrowing) {
  int calls = 0;
  const std::string long_text(400, 'w');
  // The first poll returns a bare number 0; later polls return an object with the count and the
  // last message. The dialog accepts both shapes.
  auto collect = [&]() -> Json {
    ++calls;
    if (calls == 1) return 0;
    return Json{{"count", 7}, {"tail_role", "user"}, {"tail_text", "Hello there\n" + long_text}};
  };
  OnWindow on("realtime_dialog", [&](QWidget* w) {
    auto* save = child<QPushButton>(w, "save_button");
    auto* preview = child<QLabel>(w, "preview_label");
    const QSize size = w->size();
    EXPECT_FALSE(save->isEnabled());
    EXPECT_TRUE(test::wait_until([&] { return save->isEnabled(); }, 5000));
    EXPECT_EQ(child<QLabel>(w, "count_label")->text().toStdString(), "Captured: 7 messages");
    const QString text = preview->text();
    // The role user becomes "You:" and the newline becomes a space. The 400-character tail is cut
    // with an ellipsis so the text fits inside the width bound checked below.
    EXPECT_TRUE(text.startsWith("You: Hello there w")) << text.toStdString();
    EXPECT_TRUE(text.endsWith("…"));
    EXPECT_LE(preview->fontMetrics().horizontalAdvance(text), w->width() - 32 - 8);
    EXPECT_EQ(w->size(), size) << "the window does not grow";
    EXPECT_TRUE(save->styleSheet().contains("#ffffff")) << "white text on the enabled button";
    save->click();
  });
  EXPECT_EQ(show_realtime_dialog(collect), std::optional<bool>(true));
}

// Cancel gives false, while closing the window gives nullopt so the capture buffer is kept.
TEST_F(RealtimeCapture, CancelAndCloseButtonDiffer) {
  OnWindow cancel("realtime_dialog", [](QWidget* w) { child<QPushButton>(w, "cancel_button")->click(); });
  EXPECT_EQ(show_realtime_dialog([] { return Json(0); }), std::optional<bool>(false));
  OnWindow close("realtime_dialog", [](QWidget* w) { w->close(); });
  EXPECT_EQ(show_realtime_dialog([] { return Json(0); }), std::nullopt) << "closed: keep the buffer";
}

// The first count throws. The dialog keeps polling, and the second answer of 2 enables save.
TEST_F(RealtimeCapture, AFailingCountDoesNotStopTheUpdates) {
  int calls = 0;
  OnWindow on("realtime_dialog", [&](QWidget* w) {
    EXPECT_TRUE(test::wait_until([&] { return child<QPushButton>(w, "save_button")->isEnabled(); }, 6000));
    child<QPushButton>(w, "cancel_button")->click();
  });
  show_realtime_dialog([&]() -> Json {
    if (++calls == 1) throw std::runtime_error("poll failed");
    return 2;
  });
  EXPECT_GE(calls, 2);
}

// Actions drained during capture are dispatched: the toggle runs exactly once, and the scroll-snap
// action is consumed as well, leaving the queue empty.
TEST_F(RealtimeCapture, KeepOnTopPressDuringCaptureIsExecuted) {
  test::FakeActionQueue queue;
  int toggles = 0;
  WidgetPollContext ctx;
  ctx.drain_widget_actions = [&] { return queue.drain(); };
  ctx.toggle_topmost = [&](const Json&, const LogFn&, const LogFn&) { ++toggles; };
  set_widget_poll_context(ctx);
  OnWindow on("realtime_dialog", [&](QWidget* w) {
    queue.push(test::widget_action("widget_toggle_topmost"));
    queue.push(test::widget_action("widget_scroll_snap"));
    EXPECT_TRUE(test::wait_until([&] { return queue.size() == 0 && toggles == 1; }, 3000));
    w->close();
  });
  show_realtime_dialog([] { return Json(0); });
  EXPECT_EQ(toggles, 1);
}

class RealtimePreview : public GuiTest {};

TEST_F(RealtimePreview, LabelsAndSuffix) {
  // Assistant gets "AI:", user gets "You:" and an awaiting-response suffix, and other roles get no
  // label. Newlines become spaces.
  EXPECT_EQ(realtime_preview_text("user", "Hi", "en"), "You: Hi (awaiting response)");
  EXPECT_EQ(realtime_preview_text("assistant", "Hello\nagain", "en"), "AI: Hello again");
  EXPECT_EQ(realtime_preview_text("tool", "out", "en"), "out");
  EXPECT_EQ(realtime_preview_text("user", "質問", "ja"), "あなた: 質問 (応答待ち)");
}

// The same messages overlapping between consecutive batches count once: (a,b) then (b,c) gives 3.
// A message repeated within one batch counts each time: (a,a,b) gives 3, and (a,a) then (a) gives
// 2. A non-array batch adds nothing.
TEST(ScrollSnapCount, OverlapsOnceRepeatsWithinABatchTwice) {
  const Json a{{"role", "user"}, {"text", "a"}}, b{{"role", "assistant"}, {"text", "b"}},
      c{{"role", "user"}, {"text", "c"}};
  EXPECT_EQ(count_distinct_messages({}), 0u);
  EXPECT_EQ(count_distinct_messages({Json::array({a, b}), Json::array({b, c})}), 3u);
  EXPECT_EQ(count_distinct_messages({Json::array({a, a, b})}), 3u);
  EXPECT_EQ(count_distinct_messages({Json::array({a, a}), Json::array({a})}), 2u);
  EXPECT_EQ(count_distinct_messages({Json::array({a}), Json("junk")}), 1u);
}

class ScrollSnap : public GuiTest {};

TEST_F(ScrollSnap, CollectsBatchesUntilSave) {
  const Json a{{"role", "user"}, {"text", "a"}}, b{{"role", "assistant"}, {"text", "b"}},
      c{{"role", "user"}, {"text", "c"}};
  int enqueues = 0;
  // The two batches overlap in b, giving 3 distinct messages. The enqueue callback counts page
  // requests, and the test waits for at least three before saving.
  std::vector<Json> pending = {Json::array({b, c}), Json::array({a, b})};
  auto collect = [&]() -> std::optional<Json> {
    if (pending.empty()) return std::nullopt;
    Json next = pending.front();
    pending.erase(pending.begin());
    return next;
  };
  OnWindow on("scroll_snap_dialog", [&](QWidget* w) {
    auto* save = child<QPushButton>(w, "save_button");
    EXPECT_FALSE(save->isEnabled());
    EXPECT_TRUE(test::wait_until([&] { return enqueues >= 1; }, 3000)) << "asks for the page soon after opening";
    EXPECT_TRUE(test::wait_until([&] { return pending.empty() && enqueues >= 3; }, 12000));
    EXPECT_TRUE(save->isEnabled());
    EXPECT_EQ(child<QLabel>(w, "count_label")->text().toStdString(), "Captured: 3 messages");
    save->click();
  }, 20000);
  const auto r = show_scroll_snap_dialog([&] { ++enqueues; }, collect);
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(r.batches.size(), 2u);
  // Batches come back in the order they were collected, unmerged.
  EXPECT_EQ(r.batches[0], Json::array({b, c}));
}

TEST_F(ScrollSnap, CancelAndCloseReturnWhatWasCollected) {
  for (bool use_close : {false, true}) {
    OnWindow on("scroll_snap_dialog", [&](QWidget* w) {
      if (use_close) {
        w->close();
      } else {
        child<QPushButton>(w, "cancel_button")->click();
      }
    });
    // A null enqueue callback is accepted. With nothing collected, both cancel and close give ok
    // false and no batches.
    const auto r = show_scroll_snap_dialog(nullptr, [] { return std::optional<Json>(); });
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.batches.empty());
  }
}

class Notices : public GuiTest {};

// The notice has no buttons and stays up at least about 1.9 s before closing itself.
TEST_F(Notices, SavedNoticeClosesByItself) {
  QElapsedTimer clock;
  clock.start();
  OnWindow on("save_complete_notice", [](QWidget* w) {
    EXPECT_EQ(child<QLabel>(w, "notice_label")->text().toStdString(), "The conversation was saved successfully.");
    EXPECT_TRUE(w->findChildren<QPushButton*>().isEmpty());
  });
  show_save_complete_notice();
  EXPECT_TRUE(on.fired());
  EXPECT_GE(clock.elapsed(), 1900);
  EXPECT_TRUE(get_window_geometry("save_progress_popup").has_value());
}

TEST_F(Notices, SavedNoticeClosesWithTheBrowser) {
  bool alive = true;
  OnWindow on("save_complete_notice", [&](QWidget* w) {
    // Moving the notice remembers the place even before it closes.
    w->move(50, 60);
    test::pump(30);
    alive = false;
  });
  set_settings({{"WINDOW_GEOMETRIES", Json::object()}});
  // The probe turns false after the move, and the notice closes then. The stored x is still 50, so
  // that close does not overwrite the moved position.
  show_save_complete_notice(BrowserProbe{[&] { return alive; }, nullptr});
  EXPECT_TRUE(on.fired());
  const auto stored = get_window_geometry("save_progress_popup");
  ASSERT_TRUE(stored);
  EXPECT_EQ(parse_geometry(*stored)->x, 50) << "the browser closing does not store the place again";
}

// Continue returns true, finish returns false, and closing the after-cancel question returns
// false. Each stores continue_popup geometry and never save_progress_popup.
TEST_F(Notices, ContinueQuestionsAnswer) {
  struct Case {
    bool after_cancel;
    std::function<void(QWidget*)> act;
    bool answer;
    const char* message;
  } cases[] = {
      {false, [](QWidget* w) { child<QPushButton>(w, "continue_button")->click(); }, true,
       "Saving complete. Continue saving another chat?"},
      {false, [](QWidget* w) { child<QPushButton>(w, "finish_button")->click(); }, false,
       "Saving complete. Continue saving another chat?"},
      {true, [](QWidget* w) { w->close(); }, false, "Saving was canceled. Continue working?"},
  };
  for (const auto& c : cases) {
    set_settings({{"WINDOW_GEOMETRIES", Json::object()}});
    OnWindow on("continue_popup", [&](QWidget* w) {
      EXPECT_EQ(child<QLabel>(w, "message_label")->text().toStdString(), c.message);
      c.act(w);
    });
    EXPECT_EQ(c.after_cancel ? ask_continue_after_cancel() : ask_continue_popup(), c.answer);
    EXPECT_TRUE(get_window_geometry("continue_popup").has_value());
    EXPECT_FALSE(get_window_geometry("save_progress_popup").has_value());
  }
  // A browser probe that turns false while the question is up ends it with false.
  bool alive = true;
  OnWindow gone("continue_popup", [&](QWidget*) { alive = false; });
  EXPECT_FALSE(ask_continue_popup(BrowserProbe{[&] { return alive; }, nullptr}));
  EXPECT_TRUE(gone.fired());
}

class PdfWarning : public GuiTest {};

TEST_F(PdfWarning, YesRunsTheInstallerAndConfirmsSuccess) {
  struct Case {
    bool yes;
    bool install_result;
    bool throws;
    int installs;
    bool done_box;
  } cases[] = {{true, true, false, 1, true}, {true, false, false, 1, false}, {true, false, true, 1, false},
               {false, true, false, 0, false}};
  for (const auto& c : cases) {
    int installs = 0;
    bool done_seen = false;
    OnWindow ask("pdf_warning_box", [&](QWidget* w) {
      auto* box = dynamic_cast<QMessageBox*>(w);
      ASSERT_NE(box, nullptr);
      EXPECT_TRUE(box->text().startsWith("PDF export requires PDF support."));
      for (QAbstractButton* b : box->buttons())
        if (b->text() == (c.yes ? "Yes" : "No")) b->click();
    });
    // The 3 s limit stops this watch from polling on in the cases where no done box comes.
    OnWindow done("pdf_setup_done_box", [&](QWidget* w) {
      done_seen = true;
      EXPECT_EQ(dynamic_cast<QMessageBox*>(w)->text().toStdString(),
                "Setup complete. PDF output will be enabled from the next save.");
      dynamic_cast<QMessageBox*>(w)->accept();
    }, 3000);
    show_pdf_dependency_warning([&] {
      ++installs;
      if (c.throws) throw std::runtime_error("no network");
      return c.install_result;
    });
    EXPECT_TRUE(ask.fired());
    EXPECT_EQ(installs, c.installs);
    EXPECT_EQ(done_seen, c.done_box);
  }
}

// cairo is linked in; what can be missing are the fonts, so the remedy names their packages.
TEST_F(PdfWarning, TheQuestionNamesTheCommandThatInstallsTheFonts) {
  for (const char* lang : {"en", "ja"}) {
    SCOPED_TRACE(lang);
    set_lang_override(lang);
    std::string shown;
    OnWindow ask("pdf_warning_box", [&](QWidget* w) {
      auto* box = dynamic_cast<QMessageBox*>(w);
      ASSERT_NE(box, nullptr);
      shown = box->text().toStdString();
      // Any button ends the question. The installer returns false, so no done box follows.
      box->buttons().back()->click();
    });
    show_pdf_dependency_warning([] { return false; });
    ASSERT_TRUE(ask.fired());
    EXPECT_NE(shown.find("sudo apt install fonts-noto-cjk fonts-noto-color-emoji"),
              std::string::npos)
        << shown;
    // The text must name the font packages and must not mention the cairo library.
    EXPECT_EQ(shown.find("libcairo"), std::string::npos) << shown;
  }
  // Restores English, the language GuiTest::SetUp selects.
  set_lang_override("en");
}

}  // namespace
}  // namespace kivo::ui

/*
 * Tests the dialog foundation: keep-on-top settings and how they reach registered windows, and the
 * widget-action poll that drains a queue through an installed context. It also covers closing
 * windows and modal boxes at shutdown, per-window timer jobs, drag moving, DialogRoot's close, key
 * and destroy hooks, title marking, and boolean preferences. Every fixture derives from GuiTest
 * and writes settings through its helpers before reading them back. Tests that register windows
 * unregister them before returning.
 */
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include "core/settings.h"
#include "gui_test_support.h"
#include "ui/dialog_foundation.h"
#include "ui/theme.h"
#include "ui/timers.h"

namespace kivo::ui {
namespace {

using test::GuiTest;

class KeepOnTop : public GuiTest {};

// The cases pin the parsing. Booleans pass through, strings are trimmed and compared without case
// (" Off " is false), and the number 42 counts as on.
TEST_F(KeepOnTop, SettingIsReadAfreshAndUnreadableMeansOn) {
  struct Case {
    Json value;
    bool expected;
  } cases[] = {{true, true}, {false, false}, {"0", false}, {" Off ", false}, {"no", false},
               {"yes", true}, {"1", true},   {42, true}};
  for (const auto& c : cases) {
    set_settings({{"DIALOG_TOPMOST", c.value}});
    EXPECT_EQ(get_dialog_topmost(), c.expected) << c.value.dump();
  }
  // A settings file that is not valid JSON must give the default of on.
  test::write_text(profile_->settings_file(), "{not json");
  EXPECT_TRUE(get_dialog_topmost());
}

TEST_F(KeepOnTop, InitialFrontLiftsTheWindowThenRestoresTheSetting) {
  set_settings({{"DIALOG_TOPMOST", false}});
  QWidget w;
  w.show();
  // The window is made topmost at once even though the setting is false. The wait below shows it
  // reverting within three seconds.
  force_dialog_initial_front(&w);
  EXPECT_TRUE(is_window_topmost(&w)) << "in front at first, whatever the setting says";
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(test::wait_until([&] { return !is_window_topmost(&w); }, 3000)) << "50 ms later the setting wins";
}

TEST_F(KeepOnTop, ApplyToAllReachesLiveParentsAndChildren) {
  // The parent unique_ptr also owns the child window through Qt parenting, so the child has no
  // separate delete.
  auto parent = std::make_unique<QWidget>();
  auto* child_window = new QWidget(parent.get(), Qt::Window);  // a detail window tied to its parent
  auto gone = std::make_unique<QWidget>();
  for (QWidget* w : {parent.get(), child_window, gone.get()}) {
    w->show();
    register_dialog_root(w);
  }
  gone.reset();  // released: the registry forgets it by itself

  // Only live windows are listed, parents before children.
  const auto roots = live_dialog_roots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], parent.get()) << "parents first";
  EXPECT_EQ(roots[1], child_window);

  apply_topmost_to_all(true);
  EXPECT_TRUE(is_window_topmost(parent.get()));
  EXPECT_TRUE(is_window_topmost(child_window));
  EXPECT_TRUE(child_window->isVisible()) << "changing the flag must not hide a shown window";
  apply_topmost_to_all(false);
  EXPECT_FALSE(is_window_topmost(parent.get()));
  EXPECT_FALSE(is_window_topmost(child_window));
  // After both are unregistered the registry must be empty again.
  unregister_dialog_root(parent.get());
  unregister_dialog_root(child_window);
  EXPECT_TRUE(live_dialog_roots().empty());
}

// queue_ stands in for the source of widget presses. install_context routes draining to it and
// counts each keep-on-top toggle.
class WidgetPoll : public GuiTest {
 protected:
  test::FakeActionQueue queue_;
  int toggles_ = 0;
  void install_context() {
    WidgetPollContext ctx;
    ctx.drain_widget_actions = [this] { return queue_.drain(); };
    // Reads the current setting, stores its inverse, and pushes the new value to every registered
    // window at once.
    ctx.toggle_topmost = [this](const Json&, const LogFn& info, const LogFn&) {
      ++toggles_;
      const bool now = !get_dialog_topmost();
      apply_setting("DIALOG_TOPMOST", now);
      apply_topmost_to_all(now);
      info("widget_toggle_topmost", {{"new", now ? "True" : "False"}});
    };
    set_widget_poll_context(ctx);
  }
};

// Without a context the poll keeps rescheduling but leaves the queue alone. Once a context is
// installed, the next tick drains it.
TEST_F(WidgetPoll, RunsIdleUntilAContextExistsThenDispatches) {
  set_settings({{"DIALOG_TOPMOST", false}});
  DialogRoot w;
  w.show();
  register_dialog_root(&w);
  queue_.push(test::widget_action("widget_toggle_topmost"));
  // A 20 ms interval means the 150 ms pump below spans several ticks.
  auto handle = start_dialog_widget_poll(&w, 20);
  test::pump(150);
  EXPECT_TRUE(handle->alive);
  EXPECT_TRUE(handle->after_id.has_value()) << "keeps rescheduling without a context";
  EXPECT_EQ(queue_.size(), 1u) << "and touches nothing";

  install_context();
  EXPECT_TRUE(test::wait_until([&] { return toggles_ == 1; }, 3000));
  EXPECT_TRUE(get_dialog_topmost()) << "the setting flipped";
  EXPECT_TRUE(is_window_topmost(&w)) << "and the open dialog follows at once";

  // Any other press only uncovers the dialogs; it is taken out of the queue and dropped.
  queue_.push(test::widget_action("widget_save_pending"));
  queue_.push(test::widget_action("widget_save_open"));
  EXPECT_TRUE(test::wait_until([&] { return queue_.size() == 0; }, 3000));
  EXPECT_EQ(toggles_, 1);

  // Stopping clears both alive and the scheduled id, and later pushes stay in the queue.
  stop_dialog_widget_poll(handle);
  EXPECT_FALSE(handle->alive);
  EXPECT_FALSE(handle->after_id.has_value());
  queue_.push(test::widget_action("widget_toggle_topmost"));
  test::pump(100);
  EXPECT_EQ(queue_.size(), 1u) << "a stopped poll drains nothing";
  unregister_dialog_root(&w);
}

// Every drain throws. Reaching three calls shows the poll kept rescheduling after each exception.
TEST_F(WidgetPoll, AFailingDrainCountsAsEmpty) {
  DialogRoot w;
  int calls = 0;
  WidgetPollContext ctx;
  ctx.drain_widget_actions = [&]() -> std::vector<Json> {
    ++calls;
    throw std::runtime_error("receiver gone");
  };
  set_widget_poll_context(ctx);
  auto handle = start_dialog_widget_poll(&w, 10);
  EXPECT_TRUE(test::wait_until([&] { return calls >= 3; }, 3000));
  EXPECT_TRUE(handle->alive);
  stop_dialog_widget_poll(handle);
}

// Dispatches directly without a poll. A non-toggle press raises the window briefly, and then the
// false setting takes over again.
TEST_F(WidgetPoll, OtherPressesLiftTheDialogsForAMoment) {
  set_settings({{"DIALOG_TOPMOST", false}});
  install_context();
  DialogRoot w;
  w.show();
  register_dialog_root(&w);
  dispatch_widget_action_in_dialog(test::widget_action("widget_settings"));
  EXPECT_TRUE(is_window_topmost(&w)) << "raised above the browser";
  EXPECT_TRUE(test::wait_until([&] { return !is_window_topmost(&w); }, 3000));
  EXPECT_EQ(toggles_, 0);
  dispatch_widget_action_in_dialog(Json("not an object"));  // no event name: lifted, nothing else
  EXPECT_EQ(toggles_, 0);
  unregister_dialog_root(&w);
}

// With report_busy installed, presses other than the toggle are reported with their event name in
// queue order. The toggle still reaches toggle_topmost.
TEST_F(WidgetPoll, PressesThatCannotBeTakenAreAnsweredBusy) {
  std::vector<std::string> busy;
  WidgetPollContext ctx;
  ctx.drain_widget_actions = [this] { return queue_.drain(); };
  ctx.toggle_topmost = [this](const Json&, const LogFn&, const LogFn&) { ++toggles_; };
  ctx.report_busy = [&](const Json& action) { busy.push_back(action.value("event", "")); };
  set_widget_poll_context(ctx);
  DialogRoot w;
  w.show();
  register_dialog_root(&w);
  auto handle = start_dialog_widget_poll(&w, 20);
  for (const char* e : {"widget_save_open", "widget_toggle_topmost", "widget_scroll_snap"})
    queue_.push(test::widget_action(e));
  EXPECT_TRUE(test::wait_until([&] { return busy.size() == 2; }, 3000));
  EXPECT_EQ(busy, (std::vector<std::string>{"widget_save_open", "widget_scroll_snap"}));
  EXPECT_EQ(toggles_, 1) << "keep-on-top still runs";
  stop_dialog_widget_poll(handle);
  unregister_dialog_root(&w);
}

class Shutdown : public GuiTest {};

// The single-shot timer fires inside the nested event loop of box.exec(). Closing for shutdown
// ends that loop and runs the window's own close handler, which destroys it.
TEST_F(Shutdown, ClosingEverythingUsesEachWindowsCloseButtonAndCancelsBoxes) {
  bool closed_by_handler = false;
  DialogRoot w;
  w.set_close_handler([&] {
    closed_by_handler = true;
    w.destroy_window();
  });
  w.show();
  register_dialog_root(&w);
  bool box_closed = false;
  QTimer::singleShot(100, [&] {
    EXPECT_TRUE(QApplication::activeModalWidget() != nullptr);
    close_all_windows_for_shutdown();
  });
  QMessageBox box(QMessageBox::Information, "t", "a box waiting for a person");
  box.exec();  // returns only when closed for us
  box_closed = true;
  EXPECT_TRUE(box_closed);
  EXPECT_TRUE(closed_by_handler);
  EXPECT_TRUE(w.is_destroyed());
  EXPECT_TRUE(shutting_down());
  unregister_dialog_root(&w);
}

class Timers : public GuiTest {};

// a and b are timed jobs and c is an idle job. Cancelling b removes only b, and cancelling nullopt
// changes nothing, so exactly a and idle run.
TEST_F(Timers, JobsCanBeCancelledOneByOneOrAllAtOnce) {
  DialogRoot w;
  WindowAfterJobs jobs(&w);
  std::vector<std::string> ran;
  auto a = jobs.after(10, [&] { ran.push_back("a"); });
  auto b = jobs.after(10, [&] { ran.push_back("b"); });
  auto c = jobs.after_idle([&] { ran.push_back("idle"); });
  ASSERT_TRUE(a && b && c);
  jobs.cancel(b);
  jobs.cancel(std::nullopt);
  EXPECT_TRUE(test::wait_until([&] { return ran.size() == 2; }, 2000));
  EXPECT_EQ(std::set<std::string>(ran.begin(), ran.end()), (std::set<std::string>{"a", "idle"}));
  EXPECT_TRUE(jobs.pending().empty());

  jobs.after(10, [&] { ran.push_back("late"); });
  jobs.after(20, [] { throw std::runtime_error("absorbed"); });
  // Both pending jobs are dropped. The 80 ms pump outlasts their 20 ms delay, which shows neither
  // ran.
  jobs.cancel_all();
  test::pump(80);
  EXPECT_EQ(ran.size(), 2u);

  // A throwing job is absorbed and later jobs still run.
  jobs.after(5, [] { throw std::runtime_error("absorbed"); });
  jobs.after(15, [&] { ran.push_back("after"); });
  EXPECT_TRUE(test::wait_until([&] { return ran.size() == 3; }, 2000));
}

// Destroying the window drops its pending job. Later timed jobs return nullopt, and an idle job
// runs at once instead of being scheduled.
TEST_F(Timers, JobsOfAGoneWindowNeverRun) {
  bool ran = false;
  auto w = std::make_unique<QWidget>();
  WindowAfterJobs jobs(w.get());
  auto id = jobs.after(10, [&] { ran = true; });
  w.reset();
  test::pump(60);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(is_after_pending(*id));
  EXPECT_FALSE(jobs.after(1, [] {}).has_value());
  bool idle_ran = false;
  EXPECT_FALSE(jobs.after_idle([&] { idle_ran = true; }).has_value());
  EXPECT_TRUE(idle_ran) << "an idle job that cannot be scheduled runs at once";
}

// The first tick throws, yet ticking continues. After the window is reset, no tick runs during the
// 800 ms pump.
TEST_F(Timers, DialogTickRepeatsWhileTheWindowLives) {
  auto w = std::make_unique<DialogRoot>();
  int ticks = 0;
  schedule_dialog_tick(w.get(), w->jobs(), [&] {
    ++ticks;
    if (ticks == 1) throw std::runtime_error("ignored");
  });
  schedule_dialog_tick(w.get(), w->jobs(), nullptr);  // nothing to call: nothing scheduled
  EXPECT_TRUE(test::wait_until([&] { return ticks >= 2; }, 5000)) << "keeps ticking after a failure";
  w.reset();
  const int seen = ticks;
  test::pump(800);
  EXPECT_EQ(ticks, seen);
}

// The first call sets pending and queues the action. A second press while pending is ignored, so
// only one entry is queued. Running the entry clears the flag, and a throwing action still clears
// it while the exception propagates.
TEST_F(Timers, GuardedUserActionIgnoresPressesWhileOneIsPending) {
  auto pending = std::make_shared<PendingUserAction>();
  std::vector<std::function<void()>> queued;
  auto run_later = [&](std::function<void()> fn) { queued.push_back(std::move(fn)); };
  int runs = 0;
  run_guarded_user_action(run_later, pending, [&] { ++runs; });
  run_guarded_user_action(run_later, pending, [&] { ++runs; });
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(pending->pending);
  queued[0]();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(pending->pending);
  run_guarded_user_action(run_later, pending, [] { throw std::runtime_error("x"); });
  EXPECT_THROW(queued[1](), std::runtime_error);
  EXPECT_FALSE(pending->pending) << "cleared even when the action failed";
}

class WindowBehaviour : public GuiTest {};

// enable_drag_move runs before the last label is added, yet that label also drags the window. The
// window moves by the mouse delta, so a 30,20 drag from 100,100 lands at 130,120.
TEST_F(WindowBehaviour, DragMovesFromPlainAreasOnly) {
  DialogRoot w;
  auto* layout = new QVBoxLayout(&w);
  auto* label = new QLabel("drag me", &w);
  auto* button = new QPushButton("press me", &w);
  auto* entry = new QLineEdit(&w);
  layout->addWidget(label);
  layout->addWidget(button);
  layout->addWidget(entry);
  enable_drag_move(&w);
  auto* late = new QLabel("added later", &w);
  layout->addWidget(late);
  w.move(100, 100);
  w.show();
  test::pump(20);

  // Press, move and release are delivered synchronously through sendEvent, each with global
  // coordinates offset by delta.
  auto drag = [&](QWidget* target, QPoint delta) {
    const QPoint local = target->rect().center();
    const QPoint global = target->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QMouseEvent move(QEvent::MouseMove, local + delta, global + delta, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, local + delta, global + delta, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(target, &release);
  };

  drag(label, {1, 1});
  EXPECT_EQ(w.pos(), QPoint(100, 100)) << "moves under 3 pixels are ignored";
  drag(label, {30, 20});
  EXPECT_EQ(w.pos(), QPoint(130, 120));
  drag(late, {-10, 0});
  EXPECT_EQ(w.pos(), QPoint(120, 120)) << "widgets added later drag too";
  drag(button, {40, 40});
  drag(entry, {40, 40});
  EXPECT_EQ(w.pos(), QPoint(120, 120)) << "buttons and entries never start a drag";
}

// close() runs the handler and the window stays shown. A keypad Enter click reaches the Return
// binding. The second destroy does nothing, and the hook sees zero pending jobs.
TEST_F(WindowBehaviour, CloseButtonKeysAndDestroyHooks) {
  DialogRoot w;
  std::vector<std::string> events;
  w.set_close_handler([&] { events.push_back("close-button"); });
  w.bind_key(Qt::Key_Return, [&] { events.push_back("return"); });
  bool timer_ran = false;
  w.jobs().after(30, [&] { timer_ran = true; });
  on_window_destroy(&w, [&] { events.push_back("hook:" + std::to_string(w.jobs().pending().size())); });
  w.show();

  w.close();
  EXPECT_TRUE(w.isVisible()) << "the close button runs the handler instead";
  QTest::keyClick(&w, Qt::Key_Enter);
  w.destroy_window();
  w.destroy_window();  // once only
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(window_exists(&w));
  EXPECT_EQ(events, (std::vector<std::string>{"close-button", "return", "hook:0"}))
      << "timers are cancelled before the hooks run";
  test::pump(60);
  EXPECT_FALSE(timer_ran);
  w.wait_until_destroyed();  // returns at once once destroyed
}

// The title prefix is added only once, even when the call repeats.
TEST_F(WindowBehaviour, TestInstallationsMarkTheTitleOnce) {
  QWidget w;
  w.setWindowTitle("Saving");
  apply_dwm_titlebar(&w);
  apply_dwm_titlebar(&w);
  EXPECT_EQ(w.windowTitle(), "[TEST] Saving");
}

class Preferences : public GuiTest {};

// A stored value that parses as a boolean wins over the environment. With 5 stored the environment
// decides: "yes" gives true, and "nope" gives false even with a default of true. With no key, a
// trimmed " TRUE " environment value or the default decides.
TEST_F(Preferences, BooleanPreferenceReadsTheFileThenTheEnvironment) {
  struct Case {
    Json stored;  // null: key not in the file
    std::optional<std::string> env;
    bool def;
    bool expected;
  } cases[] = {
      {true, "0", false, true},           {false, "1", true, false},     {" On ", std::nullopt, false, true},
      {"0", "yes", true, false},          {5, "yes", false, true},       {5, "nope", true, false},
      {nullptr, std::nullopt, true, true}, {nullptr, " TRUE ", false, true},
  };
  for (const auto& c : cases) {
    // Loading before editing keeps the file's other keys when it is saved back.
    Json s = load_settings();
    if (c.stored.is_null()) {
      s.erase("MY_FLAG");
    } else {
      s["MY_FLAG"] = c.stored;
    }
    save_settings(s);
    profile_->env().set("MY_FLAG", c.env);
    EXPECT_EQ(get_bool_pref_settings("MY_FLAG", c.def), c.expected) << c.stored.dump() << " " << c.env.value_or("-");
  }
}

}  // namespace
}  // namespace kivo::ui

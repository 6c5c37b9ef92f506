/*
 * Implements the GUI test helpers. A gtest global environment creates one QApplication for the
 * whole executable, filters the offscreen platform's repeated warnings and fixes the application
 * font. The wait helpers spin the event loop in short passes with brief sleeps. OnWindow and
 * VisibilityWatch poll the visible top-level windows from a QTimer, so they act only while
 * something processes events, such as a blocked dialog's own loop. GuiTest gives each test an
 * isolated profile and resets the process-wide dialog state both before and after it.
 */
#include "gui_test_support.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QTimer>
#include <QWidget>
#include <thread>

#include "core/localization.h"
#include "core/settings.h"
#include "ui/dialog_foundation.h"
#include "ui/title_confirm.h"
#include "ui/window_geometry.h"

namespace kivo::test {

namespace {

// The offscreen platform cannot raise windows or pass size hints; it says so on every call.
QtMessageHandler g_default_handler = nullptr;
// Drops only messages that start with that prefix. Every other message goes to the handler that
// was installed before, if there was one.
void quiet_message_handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  if (msg.startsWith("This plugin does not support")) return;
  if (g_default_handler) g_default_handler(type, ctx, msg);
}

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The previous handler is kept in g_default_handler so that messages which are not filtered
    // still reach it.
    g_default_handler = qInstallMessageHandler(quiet_message_handler);
    // QApplication keeps references to argc and argv for its whole lifetime, so they are statics
    // rather than locals of SetUp.
    static int argc = 1;
    static char name[] = "kivo-gui-test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    // A fixed application font keeps text metrics the same from run to run, and with them the
    // saved screenshots and the width checks.
    QFont font("Noto Sans CJK JP");
    font.setPointSizeF(10);
    font.setStyleHint(QFont::SansSerif);
    QApplication::setFont(font);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};

// Registering during static initialisation makes gtest run this environment's SetUp before any
// test. gtest takes ownership of the pointer.
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

QWidget* find_window(const QString& object_name) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == object_name && w->isVisible()) return w;
  return nullptr;
}

// Each pass processes events for up to 10 ms, then sleeps 2 ms. After the deadline pred is checked
// once more, so a condition that became true during the last pass still counts.
bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > timeout_ms) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

QWidget* wait_for_window(const QString& object_name, int timeout_ms) {
  QWidget* found = nullptr;
  // The predicate stores each lookup in found, so the result is the window from the last check, or
  // nullptr on timeout.
  wait_until([&] { return (found = find_window(object_name)) != nullptr; }, timeout_ms);
  return found;
}

void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Held through a shared_ptr so the timer callback can keep only a weak_ptr and do nothing once the
// OnWindow is gone.
struct OnWindow::State {
  QString name;
  std::function<void(QWidget*)> action;
  bool fired = false;
  QTimer timer;
  QElapsedTimer age;
  int timeout_ms = 0;
};

OnWindow::OnWindow(const QString& object_name, std::function<void(QWidget*)> action, int timeout_ms)
    : state_(std::make_shared<State>()) {
  state_->name = object_name;
  state_->action = std::move(action);
  state_->timeout_ms = timeout_ms;
  state_->age.start();
  std::weak_ptr<State> weak = state_;
  state_->timer.setInterval(10);
  // Every 10 ms tick, while not fired and within timeout_ms of construction, looks for the window.
  // fired is set and the timer stopped before the action runs, so an action that blocks in a
  // nested event loop cannot trigger it a second time.
  QObject::connect(&state_->timer, &QTimer::timeout, [weak] {
    auto s = weak.lock();
    if (!s || s->fired) return;
    if (s->age.elapsed() > s->timeout_ms) {
      s->timer.stop();
      return;
    }
    if (QWidget* w = find_window(s->name)) {
      s->fired = true;
      s->timer.stop();
      s->action(w);
    }
  });
  state_->timer.start();
}

OnWindow::~OnWindow() { state_->timer.stop(); }
bool OnWindow::fired() const { return state_->fired; }

struct VisibilityWatch::State {
  QString name;
  QTimer timer;
  QElapsedTimer age;
  // -1 means the window has not been seen yet. Otherwise it holds the milliseconds from
  // construction to the first tick that found the window, accurate to about the 5 ms interval.
  long long first = -1;
};

VisibilityWatch::VisibilityWatch(const QString& object_name) : state_(std::make_shared<State>()) {
  state_->name = object_name;
  state_->age.start();
  std::weak_ptr<State> weak = state_;
  state_->timer.setInterval(5);
  QObject::connect(&state_->timer, &QTimer::timeout, [weak] {
    auto s = weak.lock();
    if (s && s->first < 0 && find_window(s->name)) s->first = s->age.elapsed();
  });
  state_->timer.start();
}

VisibilityWatch::~VisibilityWatch() { state_->timer.stop(); }
bool VisibilityWatch::seen() const { return state_->first >= 0; }
long long VisibilityWatch::first_seen_ms() const { return state_->first; }

std::string save_screenshot(QWidget* w, const std::string& name) {
  const QString dir = QString::fromUtf8(KIVO_ARTIFACT_DIR) + "/gui";
  QDir().mkpath(dir);
  const QString path = dir + "/" + QString::fromStdString(name) + ".png";
  // Processes pending events first so that layout and paint requests are applied before the grab.
  QCoreApplication::processEvents();
  EXPECT_TRUE(w && w->grab().save(path)) << path.toStdString();
  return path.toStdString();
}

// Clears the theme, topmost and title variables inside the isolated profile. It also resets the
// global poll context, the screen-bound providers and the last selected tags, so nothing an
// earlier test set leaks in.
void GuiTest::SetUp() {
  profile_ = std::make_unique<IsolatedProfile>();
  profile_->env().set("KIVO_TTK_THEME", std::nullopt);
  profile_->env().set("DIALOG_TOPMOST", std::nullopt);
  profile_->env().set("TITLE_CONFIRM", std::nullopt);
  profile_->env().set("TITLE_SEPARATOR", std::nullopt);
  profile_->env().set("TITLE_DEBUG", std::nullopt);
  set_lang_override("en");
  ui::clear_widget_poll_context();
  ui::set_screen_bounds_providers(nullptr, nullptr);
  ui::reset_last_selected_tags_for_tests();
}

void GuiTest::TearDown() {
  // Close whatever a failed test left open so the next test starts clean.
  for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
  ui::clear_widget_poll_context();
  ui::set_screen_bounds_providers(nullptr, nullptr);
  set_lang_override(std::nullopt);
  profile_.reset();
}

void GuiTest::set_settings(const Json& values) {
  Json s = load_settings();
  // A shallow merge: each top-level key in values replaces the whole stored entry, and keys not
  // mentioned stay as stored.
  for (auto& [k, v] : values.items()) s[k] = v;
  save_settings(s);
}

Json GuiTest::settings() const { return load_settings(); }

void FakeActionQueue::push(Json action) {
  std::lock_guard lock(m_);
  q_.push_back(std::move(action));
}

std::vector<Json> FakeActionQueue::drain() {
  std::lock_guard lock(m_);
  // Copies and clears under one lock, so an action pushed from another thread lands in either this
  // batch or the next, and is never lost.
  std::vector<Json> out(q_.begin(), q_.end());
  q_.clear();
  return out;
}

std::size_t FakeActionQueue::size() const {
  std::lock_guard lock(m_);
  return q_.size();
}

// The fixed receive time, client address and path keep every built action identical from run to
// run.
Json widget_action(const std::string& event, Json payload) {
  return Json{{"event", event}, {"payload", std::move(payload)}, {"received_at", "2024-01-01T00:00:00Z"},
              {"client_ip", "127.0.0.1"}, {"path", "/ingest"}};
}

Json save_open_action(int messages) {
  Json msgs = Json::array();
  // Roles alternate, starting with user at i = 0, then assistant at i = 1, and so on.
  for (int i = 0; i < messages; ++i)
    msgs.push_back({{"role", i % 2 ? "assistant" : "user"}, {"text", "message " + std::to_string(i)}});
  return widget_action("widget_save_open",
                       Json{{"snapshot", {{"title", "A chat"}, {"url", "https://chat.example/c/1"}, {"messages", msgs}}}});
}

}  // namespace kivo::test

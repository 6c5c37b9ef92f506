// Shared by the window tests: one QApplication per test executable (explicit font, so screenshots
// are reproducible), an isolated settings folder per test, a fake widget-action queue, helpers to
// act on a dialog while its caller blocks, and PNG captures under <build>/artifacts/gui/.
#pragma once

#include <QString>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/test_env.h"

namespace kivo::test {

// A visible top-level window with that object name, or nullptr.
QWidget* find_window(const QString& object_name);
// A visible top-level window of that name, waiting up to `timeout_ms` while processing events.
QWidget* wait_for_window(const QString& object_name, int timeout_ms = 5000);
// Processes events until `pred` holds or `timeout_ms` passed; returns pred().
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 5000);
// Processes events for `ms` milliseconds.
void pump(int ms);

// Runs `action` on the first visible top-level window named `object_name` while the caller is
// blocked in that dialog. Keeps watching until it fired or `timeout_ms` passed.
class OnWindow {
 public:
  OnWindow(const QString& object_name, std::function<void(QWidget*)> action, int timeout_ms = 10000);
  ~OnWindow();
  bool fired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Records whether a window of that name was ever visible, and when (ms since construction).
class VisibilityWatch {
 public:
  explicit VisibilityWatch(const QString& object_name);
  ~VisibilityWatch();
  bool seen() const;
  long long first_seen_ms() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Child widget by object name, failing the test when absent.
template <class T>
T* child(QWidget* w, const char* name) {
  T* c = w ? w->findChild<T*>(QString::fromLatin1(name)) : nullptr;
  EXPECT_NE(c, nullptr) << "no child named " << name;
  return c;
}

// Saves `w` as <build>/artifacts/gui/<name>.png and returns the path.
std::string save_screenshot(QWidget* w, const std::string& name);

// Settings isolated per test, the language and theme chosen, and the global dialog state reset.
class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes the keys into the settings file (merged with what is there).
  void set_settings(const Json& values);
  Json settings() const;
  std::unique_ptr<IsolatedProfile> profile_;
};

// The receiver's widget-action queue, as the dialogs see it.
class FakeActionQueue {
 public:
  void push(Json action);
  std::vector<Json> drain();
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::deque<Json> q_;
};

Json widget_action(const std::string& event, Json payload = Json::object());
Json save_open_action(int messages = 2);

}  // namespace kivo::test

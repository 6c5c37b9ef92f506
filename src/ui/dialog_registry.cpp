// Keep-on-top and the registry of live dialog windows: which windows exist, which are children,
// and bringing them all to the front in the right order.
#include "ui/dialog_foundation.h"

#include <QWindow>
#include <algorithm>

#include "core/settings.h"
#include "core/text_util.h"
#include "ui/native_window.h"

namespace kivo::ui {

namespace {

// Function-local static list of registered roots, kept as QPointers so a destroyed window reads as
// null instead of dangling. Dead entries are pruned by register and unregister.
std::vector<QPointer<QWidget>>& registry() {
  static std::vector<QPointer<QWidget>> roots;
  return roots;
}

// Before the native window exists, only the parent widget can mark a window as a child.
bool is_child_window(const QWidget* w) {
  if (w->parentWidget()) return true;
  const QWindow* handle = w->windowHandle();
  return handle && handle->transientParent();
}

void split_roots(std::vector<QWidget*>& parents, std::vector<QWidget*>& children) {
  for (QWidget* w : live_dialog_roots()) (is_child_window(w) ? children : parents).push_back(w);
}

// After 50 ms, puts the window back to the user's keep-on-top setting. The guard skips a window
// that was closed in the meantime.
void restore_topmost_later(QWidget* w, bool desired) {
  QPointer<QWidget> guard(w);
  schedule_after(w, 50, [guard, desired] {
    if (window_exists(guard)) set_window_topmost(guard, desired);
  });
}

}  // namespace

// ---- Browser probe ---------------------------------------------------------------------------

bool browser_alive(const BrowserProbe& probe) {
  // Only a probe that exists, runs and returns false reports the browser as gone.
  if (!probe.alive) return true;
  try {
    return probe.alive();
  } catch (...) {
    return true;  // cannot tell
  }
}

// ---- Keep-on-top and registry ----------------------------------------------------------------

bool get_dialog_topmost() {
  // Defaults to on. Example: the string " Off " trims and lowercases to "off" and gives false;
  // "maybe", a number or a failed settings load gives true.
  try {
    const Json s = load_settings();
    if (!s.contains("DIALOG_TOPMOST")) return true;
    const Json& v = s["DIALOG_TOPMOST"];
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) {
      const std::string t = to_lower_ascii(trim(v.get<std::string>()));
      if (t == "0" || t == "false" || t == "no" || t == "off") return false;
      return true;
    }
  } catch (...) {
  }
  return true;
}

void set_window_topmost(QWidget* window, bool on) {
  if (!window) return;
  try {
    const Qt::WindowFlags flags = window->windowFlags();
    const Qt::WindowFlags wanted = on ? (flags | Qt::WindowStaysOnTopHint) : (flags & ~Qt::WindowStaysOnTopHint);
    // Returning early when the flag already matches avoids touching the native window at all.
    if (wanted == flags) return;
    if (QWindow* handle = window->windowHandle()) {
      // setWindowFlags would hide a shown window; change the native window in place instead.
      window->overrideWindowFlags(wanted);
      handle->setFlags(wanted);
    } else {
      // With no native window yet, the flags are only stored and take effect when the window is
      // shown.
      window->setWindowFlags(wanted);
    }
  } catch (...) {
  }
}

bool is_window_topmost(const QWidget* window) {
  return window && (window->windowFlags() & Qt::WindowStaysOnTopHint);
}

void register_dialog_root(QWidget* window) {
  if (!window) return;
  auto& roots = registry();
  // Dead entries are pruned first and duplicates are skipped, so each live window appears at most
  // once.
  roots.erase(std::remove_if(roots.begin(), roots.end(), [](const QPointer<QWidget>& p) { return !p; }), roots.end());
  for (const auto& p : roots)
    if (p == window) return;
  roots.emplace_back(window);
}

void unregister_dialog_root(QWidget* window) {
  auto& roots = registry();
  roots.erase(std::remove_if(roots.begin(), roots.end(),
                             [window](const QPointer<QWidget>& p) { return !p || p == window; }),
              roots.end());
}

// Parents come first, then children, each group in registration order. Example: registered A
// (child), B, C (child) comes out as B, A, C.
std::vector<QWidget*> live_dialog_roots() {
  std::vector<QWidget*> parents, children;
  for (const auto& p : registry()) {
    if (!window_exists(p)) continue;
    (is_child_window(p) ? children : parents).push_back(p);
  }
  parents.insert(parents.end(), children.begin(), children.end());
  return parents;
}

// Children are raised last so they end up above their parents.
void apply_topmost_to_all(bool on) {
  std::vector<QWidget*> parents, children;
  split_roots(parents, children);
  for (QWidget* w : parents) set_window_topmost(w, on);
  for (QWidget* w : children) set_window_topmost(w, on);
  for (QWidget* w : children) {
    try {
      w->raise();
    } catch (...) {
    }
  }
}

// The window is made topmost for a moment so the raise and activation win. process_idle_work lets
// that take effect, and the later call restores the user's setting.
void force_dialog_initial_front(QWidget* window) {
  const bool desired = get_dialog_topmost();
  if (!window_exists(window)) return;
  QPointer<QWidget> guard(window);
  set_window_topmost(window, true);
  process_idle_work();
  // process_idle_work may run events that destroy the window, hence the check.
  if (!guard) return;
  window->raise();
  window->activateWindow();
  window->setFocus(Qt::ActiveWindowFocusReason);
  restore_topmost_later(window, desired);
}

void lift_all_dialog_roots() {
  const bool desired = get_dialog_topmost();
  // QPointers are used because process_idle_work between steps can destroy windows that are still
  // in the list.
  std::vector<QPointer<QWidget>> parents, children;
  {
    std::vector<QWidget*> p, c;
    split_roots(p, c);
    parents.assign(p.begin(), p.end());
    children.assign(c.begin(), c.end());
  }
  for (const auto& w : parents) {
    if (!window_exists(w)) continue;
    set_window_topmost(w, true);
    process_idle_work();
    if (!w) continue;
    w->raise();
    w->activateWindow();
    restore_topmost_later(w, desired);
  }
  // Children are raised but not activated, unlike the parents.
  for (const auto& w : children) {
    if (!window_exists(w)) continue;
    set_window_topmost(w, true);
    process_idle_work();
    if (!w) continue;
    w->raise();
    restore_topmost_later(w, desired);
  }
}

}  // namespace kivo::ui

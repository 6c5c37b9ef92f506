/*
 * Shows the program's message boxes and the export-archive file picker. Each visible box gets a
 * hidden owner window that is themed and kept on top. When there is no usable display, the text is
 * printed to stdout and a fixed answer comes back. show_tk_messagebox does the work for the plain
 * helpers, which add a console fallback when no GUI is present.
 */
#include "ui/message_boxes.h"

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <cstdio>
#include <stdexcept>

#include "core/localization.h"
#include "core/logging.h"
#include "core/text_util.h"
#include "ui/dialog_foundation.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace kivo::ui {

namespace {

void to_console(const std::string& title, const std::string& message) {
  std::fprintf(stdout, "[%s] %s\n", title.c_str(), message.c_str());
  std::fflush(stdout);
}

// Any kind starting with "ask" gets the question icon; showinfo and any other kind fall back to
// Information.
QMessageBox::Icon icon_of(const std::string& kind) {
  if (kind == "showwarning") return QMessageBox::Warning;
  if (kind == "showerror") return QMessageBox::Critical;
  if (kind.starts_with("ask")) return QMessageBox::Question;
  return QMessageBox::Information;
}

}  // namespace

// A GUI on the "offscreen" or "minimal" platform counts as headless too, because nothing drawn
// there can be seen.
bool headless_display() {
  if (!have_gui()) return true;
  const QString platform = QGuiApplication::platformName();
  return platform == "offscreen" || platform == "minimal";
}

std::optional<std::string> show_tk_messagebox(const std::string& kind, const std::string& title,
                                              const std::string& message) {
  static const std::vector<std::string> kinds = {"showinfo", "showwarning", "showerror", "askyesno",
                                                 "askokcancel", "askquestion", "askretrycancel"};
  // An unknown kind returns nullopt before any window is created or console output is written.
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) return std::nullopt;
  try {
    if (headless_display()) {
      to_console(title, message);
      // The headless answer is "no" for every ask kind, including askokcancel and askretrycancel,
      // and "ok" for the show kinds.
      return kind.starts_with("ask") ? "no" : "ok";
    }
    // A hidden, themed, always-on-top owner so the box follows the theme and comes to the front.
    DialogRoot owner;
    owner.setObjectName("messagebox_owner");
    apply_dialog_theme(&owner);
    set_window_topmost(&owner, true);
    QMessageBox box(icon_of(kind), qs(title), qs(message), QMessageBox::NoButton, &owner);
    box.setObjectName("tk_messagebox");
    const std::string lang = get_lang();
    QPushButton* yes = nullptr;
    QPushButton* no = nullptr;
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* retry = nullptr;
    // Only the buttons created for this kind stay non-null. The Retry button is Qt's standard
    // button and uses Qt's own label, while the others use localized text.
    if (kind == "askyesno" || kind == "askquestion") {
      yes = box.addButton(qs(yes_text(lang)), QMessageBox::YesRole);
      no = box.addButton(qs(no_text(lang)), QMessageBox::NoRole);
    } else if (kind == "askokcancel" || kind == "askretrycancel") {
      if (kind == "askretrycancel") {
        retry = box.addButton(QMessageBox::Retry);
      } else {
        ok = box.addButton(qs(t("common.ok")), QMessageBox::AcceptRole);
      }
      cancel = box.addButton(qs(t("common.cancel")), QMessageBox::RejectRole);
    } else {
      ok = box.addButton(qs(t("common.ok")), QMessageBox::AcceptRole);
    }
    set_window_topmost(&box, true);
    box.exec();
    // clicked is compared against each button pointer, and the non-null check keeps unused null
    // buttons from matching.
    QAbstractButton* clicked = box.clickedButton();
    if (clicked && clicked == yes) return "yes";
    if (clicked && clicked == no) return "no";
    if (clicked && clicked == retry) return "retry";
    if (clicked && clicked == cancel) return "cancel";
    if (clicked && clicked == ok) return "ok";
    // When the box closes without a recognised button, the answer is "cancel" for askokcancel and
    // askretrycancel, "no" for the other ask kinds, and "ok" for the show kinds.
    return kind.starts_with("ask") ? (kind == "askokcancel" || kind == "askretrycancel" ? "cancel" : "no") : "ok";
  } catch (...) {
    log_swallowed_exception_once("ui.messagebox", "Message box failed");
    return std::nullopt;
  }
}

// A cancelled picker returns an empty path. A headless display or any std::exception is logged as
// a warning and then rethrown to the caller.
std::string pick_export_zip() {
  log_info("import: pick zip dialog requested");
  try {
    if (headless_display())
      throw std::runtime_error("there is no display to show the file chooser on");
    DialogRoot owner;
    owner.setObjectName("pick_zip_owner");
    apply_dialog_theme(&owner);
    set_window_topmost(&owner, true);
    const QString path = QFileDialog::getOpenFileName(&owner, qs(t("import.pick_zip_title", "エクスポート ZIP を選ぶ")),
                                                      QString(), "Zip (*.zip);;All Files (*)");
    log_info("import: pick zip dialog closed", {{"chosen", path.isEmpty() ? "False" : "True"}});
    return path.toStdString();
  } catch (const std::exception& e) {
    log_warning("import: pick zip dialog failed", {{"error", utf8_truncate(e.what(), 300)}});
    throw;
  }
}

void show_native_message(const std::string& title, const std::string& message, BoxIcon icon) {
  // Plain and Information both map to "showinfo".
  const char* kind = icon == BoxIcon::Error ? "showerror" : icon == BoxIcon::Warning ? "showwarning" : "showinfo";
  if (!have_gui()) {
    to_console(title, message);
    return;
  }
  show_tk_messagebox(kind, title, message);
}

bool confirm_yes_no(const std::string& title, const std::string& message) {
  // Without a GUI the question is printed and treated as declined. A nullopt from a failed box
  // also counts as no.
  if (!have_gui()) {
    to_console(title, message);
    return false;
  }
  return show_tk_messagebox("askyesno", title, message) == std::optional<std::string>("yes");
}

}  // namespace kivo::ui

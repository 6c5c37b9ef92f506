// The notices and questions of the save flow: "saved", continue or finish, and the PDF-support
// question.
#include "ui/save_flow_dialogs.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text_util.h"
#include "ui/theme.h"


namespace kivo::ui {

namespace {

// The continue question remembers its own position under this key, apart from kSaveFlowKey, which
// the saved notice shares with the waiting windows.
constexpr const char* kContinueKey = "continue_popup";

}  // namespace

// ---- Notices and questions -------------------------------------------------------------------

void show_save_complete_notice(const BrowserProbe& browser) {
  // When have_gui() is false the notice is skipped and nothing is logged.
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
    // The last argument is the one build_progress_window calls store_on_destroy; with false here
    // the position is written only by store_and_close, so a close caused by the browser check does
    // not store it.
    fit_dialog_root(w, kSaveFlowKey, 520, 120, false);
    // Pinning the window to its fitted size keeps the user from resizing it.
    w->setFixedSize(w->size());
    remember_geometry_on_configure(w, kSaveFlowKey);

    // The close button and the 2-second timer both run this, so either way the position is stored
    // before the window goes.
    auto store_and_close = [w] {
      set_window_geometry(kSaveFlowKey, window_geometry_string(w));
      w->destroy_window();
    };
    w->set_close_handler(store_and_close);
    w->jobs().after(2000, store_and_close);
    // check refers to itself and to w by reference; that holds because this frame stays alive in
    // wait_until_destroyed until the window is gone, and the check then re-arms itself every 500
    // ms.
    std::function<void()> check;
    check = [&] {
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

// Both questions share this body and differ only in the message key; answer starts false, so every
// path except the Continue button yields false.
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

    // answer is captured by reference; the lambdas that use it run only while wait_until_destroyed
    // keeps this frame alive.
    auto answer_and_close = [&answer, w](bool value) {
      answer = value;
      w->destroy_window();  // the destroy hook stores the geometry on every path
    };
    // The [=] captures copy answer_and_close, and each copy still writes to the same answer.
    QObject::connect(cont, &QPushButton::clicked, w, [=] { answer_and_close(true); });
    QObject::connect(finish, &QPushButton::clicked, w, [=] { answer_and_close(false); });
    // Closing with the window's close button counts as Finish.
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
    // A failure here answers false, the same as Finish.
    log_swallowed_exception_once("ui.ask_continue", "continue question failed");
    return false;
  }
}

}  // namespace

bool ask_continue_popup(const BrowserProbe& browser) { return ask_continue("continue.message", browser); }

bool ask_continue_after_cancel(const BrowserProbe& browser) {
  return ask_continue("cancel.continue.message", browser);
}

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
    // The owner is a 1x1 window at the centre of the primary work area, so the boxes parented to
    // it open near the middle of the screen.
    if (const auto wa = primary_work_area()) w->setGeometry((wa->left + wa->right) / 2, (wa->top + wa->bottom) / 2, 1, 1);

    const std::string lang = get_lang();
    bool yes = false;
    {
      QMessageBox box(QMessageBox::Question, qs(t("pdf.warn.title")), qs(t("pdf.warn.message")), QMessageBox::NoButton, w);
      box.setObjectName("pdf_warning_box");
      QPushButton* yes_button = box.addButton(qs(yes_text(lang)), QMessageBox::YesRole);
      QPushButton* no_button = box.addButton(qs(no_text(lang)), QMessageBox::NoRole);
      set_button_style(no_button, "secondary");
      box.setDefaultButton(yes_button);
      box.setEscapeButton(no_button);
      set_window_topmost(&box, get_dialog_topmost());
      try {
        box.exec();
        // Only a click on Yes counts; Escape is mapped to the No button, so it gives false as
        // well.
        yes = box.clickedButton() == yes_button;
      } catch (...) {
        yes = false;
      }
    }
    if (yes) {
      bool installed = false;
      try {
        // An empty install function, or one that throws, counts as not installed.
        installed = install_pdf_library && install_pdf_library();
      } catch (...) {
        installed = false;
      }
      // Only a success is confirmed; a failed install shows nothing further here.
      if (installed) {
        QMessageBox info(QMessageBox::Information, qs(t("pdf.warn.title")), qs(t("pdf.setup.done")), QMessageBox::Ok, w);
        info.setObjectName("pdf_setup_done_box");
        set_window_topmost(&info, get_dialog_topmost());
        info.exec();
      }
    }
    w->destroy_window();
  } catch (...) {
    log_swallowed_exception_once("ui.pdf_dependency_warning", "PDF dependency warning failed");
  }
}

}  // namespace kivo::ui

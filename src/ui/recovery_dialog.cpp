/*
 * Shows the startup recovery dialog, which lists journal rows with checkboxes and turns the user's
 * choice into a RecoveryDecision. Save and Discard split the rows into the chosen list and later
 * by their checkbox state. Later, closing the window, and running without a GUI all put every row
 * into later. The function runs the dialog with a widget poll and blocks until the window is
 * destroyed. A small plain information box is also provided.
 */
#include "ui/recovery_dialog.h"

#include <QCheckBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/localization.h"
#include "ui/dialog_foundation.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace kivo::ui {

namespace {

constexpr const char* kGeometryKey = "recovery_dialog";

// Builds a plain-text, word-wrapped label with the given colour. A point_size of 0 keeps the
// inherited font size.
QLabel* tone_label(QWidget* parent, const std::string& text, const char* colour, int point_size = 0) {
  auto* label = new QLabel(qs(text), parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  if (point_size > 0) {
    QFont f = label->font();
    f.setPointSize(point_size);
    label->setFont(f);
  }
  set_text_tone(label, colour);
  return label;
}

}  // namespace

journal::RecoveryDecision show_recovery_dialog(const std::vector<journal::RecoveryRow>& rows, QWidget* parent) {
  journal::RecoveryDecision decision;
  if (rows.empty()) return decision;
  // later is filled in advance, so the no-GUI return and any exit other than Save or Discard
  // already hold every path.
  for (const auto& r : rows) decision.later.push_back(r.path);  // what every way out but Save/Discard gives
  if (!have_gui()) return decision;

  auto root = std::make_unique<DialogRoot>();
  DialogRoot* w = root.get();
  prepare_dialog_root(w, {"recovery_dialog", "recovery.title", std::nullopt, false});
  // With a parent, the dialog becomes a separate window that blocks only its parent window, not
  // the whole application.
  if (parent) {
    w->setParent(parent, Qt::Window);
    w->setWindowModality(Qt::WindowModal);
  }
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(12, 10, 12, 10);
  layout->setSpacing(8);
  auto* description = new QLabel(qs(t("recovery.description")), w);
  description->setWordWrap(true);
  description->setObjectName("description_label");
  layout->addWidget(description);

  auto* area = new QScrollArea(w);
  area->setObjectName("recovery_list");
  area->setWidgetResizable(true);
  // The fixed height and the scroll bar that is always shown keep the dialog the same size
  // whatever the number of rows.
  area->setFixedHeight(320);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* list = new QWidget(area);
  auto* list_layout = new QVBoxLayout(list);
  list_layout->setContentsMargins(4, 4, 4, 4);
  list_layout->setSpacing(0);
  // checks gets exactly one entry per row, in row order, so split_checked can pair checks[i] with
  // rows[i].
  std::vector<QCheckBox*> checks;
  for (const auto& row : rows) {
    auto* line = new QWidget(list);
    auto* h = new QHBoxLayout(line);
    h->setContentsMargins(0, 4, 0, 4);
    auto* check = new QCheckBox(line);
    // Every row starts checked, so pressing Save right away saves them all.
    check->setChecked(true);
    check->setObjectName("recovery_check");
    checks.push_back(check);
    h->addWidget(check, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* title = new QLabel(qs(row.title), line);
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSize(10);
    title->setFont(bold);
    texts->addWidget(title);
    // An empty excerpt shows the localized placeholder in a lighter grey instead of a blank line.
    QLabel* excerpt = row.excerpt.empty() ? tone_label(line, t("recovery.empty_preview"), "#888888")
                                          : tone_label(line, row.excerpt, "#444444");
    excerpt->setMaximumWidth(520);
    texts->addWidget(excerpt);
    texts->addWidget(tone_label(line, row.detail, "#777777", 8));
    h->addLayout(texts, 1);
    list_layout->addWidget(line);
  }
  list_layout->addStretch(1);
  area->setWidget(list);
  layout->addWidget(area);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 8, 0, 0);
  buttons->setSpacing(6);
  auto* select_all = make_button(w, "select_all_button", t("recovery.select_all"), "secondary");
  auto* clear_all = make_button(w, "clear_all_button", t("recovery.clear_all"), "secondary");
  auto* later = make_button(w, "later_button", t("recovery.later"), "secondary");
  auto* discard = make_button(w, "discard_button", t("recovery.discard_selected"), "danger");
  auto* save = make_button(w, "save_button", t("recovery.save_selected"));
  buttons->addWidget(select_all);
  buttons->addWidget(clear_all);
  buttons->addStretch(1);
  buttons->addWidget(later);
  buttons->addWidget(discard);
  buttons->addWidget(save);
  layout->addLayout(buttons);

  // Example: with three rows where rows 0 and 2 are checked, chosen gets paths 0 and 2 and later
  // gets path 1. The lambdas below capture locals by reference and so rely on this function not
  // returning before the window is gone.
  auto split_checked = [&](std::vector<fs::path>& chosen) {
    chosen.clear();
    decision.later.clear();
    for (std::size_t i = 0; i < rows.size(); ++i) (checks[i]->isChecked() ? chosen : decision.later).push_back(rows[i].path);
  };
  QObject::connect(select_all, &QPushButton::clicked, w, [&] {
    for (auto* c : checks) c->setChecked(true);
  });
  QObject::connect(clear_all, &QPushButton::clicked, w, [&] {
    for (auto* c : checks) c->setChecked(false);
  });
  QObject::connect(save, &QPushButton::clicked, w, [&] {
    split_checked(decision.save);
    w->destroy_window();
  });
  // With nothing checked, the button does nothing. No is both the default and the escape button,
  // so pressing Enter or Esc never discards.
  QObject::connect(discard, &QPushButton::clicked, w, [&] {
    int n = 0;
    for (auto* c : checks) n += c->isChecked() ? 1 : 0;
    if (n == 0) return;
    const std::string lang = get_lang();
    QMessageBox box(QMessageBox::Question, qs(t("recovery.discard_confirm_title")),
                    qs(fill_placeholders(t("recovery.discard_confirm_body"), {{"n", std::to_string(n)}})),
                    QMessageBox::NoButton, w);
    box.setObjectName("discard_confirm_box");
    QPushButton* yes = box.addButton(qs(yes_text(lang)), QMessageBox::YesRole);
    QPushButton* no = box.addButton(qs(no_text(lang)), QMessageBox::NoRole);
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    set_window_topmost(&box, get_dialog_topmost());
    box.exec();
    if (box.clickedButton() != yes) return;
    split_checked(decision.discard);
    w->destroy_window();
  });
  // Clears any earlier partial split and puts every row back into later. The same path is used for
  // the Later button and for closing the window.
  auto all_later = [&] {
    decision.save.clear();
    decision.discard.clear();
    decision.later.clear();
    for (const auto& r : rows) decision.later.push_back(r.path);
    w->destroy_window();
  };
  QObject::connect(later, &QPushButton::clicked, w, all_later);
  w->set_close_handler(all_later);

  fit_dialog_root(w, kGeometryKey, 640, 480);
  // The poll is stopped when the window is destroyed, so no scheduled tick runs against a dead
  // dialog.
  auto poll = start_dialog_widget_poll(w);
  on_window_destroy(w, [poll] { stop_dialog_widget_poll(poll); });
  show_dialog_root(w, FrontMode::InitialFront, 50);
  // Returns only after Save, Discard, Later or a close has destroyed the window, and decision
  // holds that choice.
  w->wait_until_destroyed();
  return decision;
}

// Without a GUI nothing is shown or printed. The box stays on top only when the DIALOG_TOPMOST
// setting allows it.
void show_info_box(const std::string& title, const std::string& text, QWidget* parent) {
  if (!have_gui()) return;
  QMessageBox box(QMessageBox::Information, qs(title), qs(text), QMessageBox::Ok, parent);
  box.setObjectName("info_box");
  apply_dialog_theme(&box);
  set_window_topmost(&box, get_dialog_topmost());
  box.exec();
}

}  // namespace kivo::ui

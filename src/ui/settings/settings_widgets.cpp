// Helpers shared by the settings sections: publishing and relabelling, rows, check boxes and the
// folder picker, child windows (opened once, Save and Close buttons, the question on closing),
// message boxes, the entries that show spaces as ␣, and the small rules the sections share.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFileDialog>
#include <QFocusEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <regex>

#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/runtime_config.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "ui/settings/settings_sections.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace kivo::ui::settings {

// ---- Publishing ------------------------------------------------------------------------------

void publish(SettingsContext& ctx, const std::string& name, QWidget* widget, const std::string& key) {
  // A null widget is ignored. Publishing an existing name replaces the earlier widget. Without a
  // key, any text key previously stored for that name is kept.
  if (!widget) return;
  widget->setObjectName(qs(name));
  ctx.tag_ui.widgets[name] = widget;
  if (!key.empty()) ctx.tag_ui.text_keys[name] = key;
}

void set_widget_text(QWidget* widget, const std::string& text) {
  if (!widget) return;
  // Only labels, buttons (push buttons and check boxes included) and group boxes get text; other
  // widget types are left unchanged.
  if (auto* l = qobject_cast<QLabel*>(widget)) {
    l->setText(qs(text));
  } else if (auto* b = qobject_cast<QAbstractButton*>(widget)) {
    b->setText(qs(text));
  } else if (auto* g = qobject_cast<QGroupBox*>(widget)) {
    g->setTitle(qs(text));
  }
}

// The label sits in a holder whose margins provide the `top` gap and a 6-pixel gap below. The
// holder spans both grid columns, and ctx.row is advanced by one.
QLabel* add_header(SettingsContext& ctx, const std::string& name, const std::string& key, int point_size, int top) {
  auto* holder = new QWidget(ctx.frm);
  auto* l = new QVBoxLayout(holder);
  l->setContentsMargins(0, top, 0, 6);
  auto* label = new QLabel(qs(t(key)), holder);
  QFont f = label->font();
  f.setBold(true);
  f.setPointSize(point_size);
  label->setFont(f);
  l->addWidget(label);
  publish(ctx, name, label, key);
  ctx.grid->addWidget(holder, ctx.row++, 0, 1, 2);
  return label;
}

QPushButton* make_sized_button(QWidget* parent, const std::string& name, const std::string& text, int chars,
                               const std::string& bootstyle) {
  auto* b = new QPushButton(qs(text), parent);
  b->setObjectName(qs(name));
  // Turning off auto-default stops Enter in a nearby entry from pressing this button.
  b->setAutoDefault(false);
  b->setMinimumWidth(text_width_chars(b, chars));
  // "primary" keeps the default look; any other bootstyle is handed to set_button_style.
  if (bootstyle != "primary") set_button_style(b, bootstyle);
  return b;
}

namespace {

// Paints the base combo box first, then draws the chevron on top; make_combo's style sheet hides
// the style's own arrow.
class ArrowCombo : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QComboBox::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    // The stroke uses the palette's text colour, taken from the Disabled group when the combo is
    // disabled, so the chevron greys out with it.
    QColor c = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text);
    QPen pen(c, 1.6);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    // The chevron is centred 14 px from the right edge and is 8 px wide and 4 px tall. For a combo
    // 30 px high, its points are (w-18,13), (w-14,17) and (w-10,13).
    const double cx = width() - 14.0, cy = height() / 2.0;
    const QPointF chevron[] = {{cx - 4, cy - 2}, {cx, cy + 2}, {cx + 4, cy - 2}};
    p.drawPolyline(chevron, 3);
  }
};

}  // namespace

QComboBox* make_combo(QWidget* parent) {
  auto* combo = new ArrowCombo(parent);
  // The 26 px right padding keeps the text clear of the 24 px transparent drop-down area where the
  // chevron is painted.
  combo->setStyleSheet(
      "QComboBox { padding-right: 26px; }"
      "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 24px;"
      " border: none; background: transparent; }"
      "QComboBox::down-arrow { image: none; width: 0; height: 0; }");
  return combo;
}

QLabel* make_hint(QWidget* parent, const std::string& name, const std::string& text, int colour) {
  auto* l = new QLabel(qs(text), parent);
  l->setObjectName(qs(name));
  l->setWordWrap(true);
  // Plain text format stops the hint from being read as rich text.
  l->setTextFormat(Qt::PlainText);
  set_text_tone(l, QColor(QRgb(colour)));
  return l;
}

QWidget* row_of(QWidget* parent, std::initializer_list<QWidget*> widgets, QMargins margins, int spacing) {
  auto* holder = new QWidget(parent);
  auto* l = new QHBoxLayout(holder);
  l->setContentsMargins(margins);
  if (spacing >= 0) l->setSpacing(spacing);
  for (QWidget* w : widgets) l->addWidget(w);
  // The trailing stretch keeps the widgets packed at the left.
  l->addStretch(1);
  return holder;
}

std::string pick_save_folder(SettingsContext& ctx, QWidget* parent, const std::string& start) {
  const std::string title = t("settings.select_save_dir");
  std::optional<std::string> chosen;
  // A configured pick_directory hook replaces Qt's dialog. A cancelled Qt dialog returns an empty
  // string, so both paths end as "" on cancel.
  if (ctx.config.pick_directory) {
    chosen = ctx.config.pick_directory(parent, title, start);
  } else {
    const QString dir = QFileDialog::getExistingDirectory(parent, qs(title), qs(start));
    if (!dir.isEmpty()) chosen = dir.toStdString();
  }
  return chosen.value_or("");
}

// ---- Child windows ---------------------------------------------------------------------------

DialogRoot* create_child_window(SettingsContext& ctx, const std::string& object_name, const std::string& title_key) {
  auto* w = new DialogRoot;
  // Reparenting with Qt::Window makes the child a top-level window that is still owned by the
  // settings root.
  w->setParent(ctx.root, Qt::Window);
  prepare_dialog_root(w, {object_name, title_key, std::nullopt, true});
  w->setProperty("_kivo_theme_ready", true);
  w->setFocusPolicy(Qt::ClickFocus);  // a click beside the entries takes the focus from them
  ctx.child_dialogs.emplace_back(w);
  SettingsContext* c = &ctx;
  // On destroy, the callback removes this window and any already-null entries from child_dialogs,
  // drops its apply function and unregisters it. The context is captured by address, so it must
  // outlive the window.
  on_window_destroy(w, [c, w] {
    auto& list = c->child_dialogs;
    list.erase(std::remove_if(list.begin(), list.end(), [w](const QPointer<QWidget>& p) { return !p || p == w; }),
               list.end());
    c->child_dialog_apply_fns.erase(w);
    unregister_dialog_root(w);
    w->deleteLater();
  });
  return w;
}

void register_child_apply(SettingsContext& ctx, QWidget* child, std::function<bool()> apply_fn) {
  // Registering again for the same child replaces the earlier apply function; the entry is erased
  // when the window is destroyed.
  ctx.child_dialog_apply_fns[child] = std::move(apply_fn);
}

void show_child_window(SettingsContext& ctx, DialogRoot* child) {
  (void)ctx;
  child->show();
  apply_dwm_titlebar(child);
  child->raise();
  child->activateWindow();
  child->setFocus(Qt::ActiveWindowFocusReason);
  // The guard becomes null if the window is deleted before the delayed jobs run, in which case
  // they do nothing.
  QPointer<DialogRoot> guard(child);
  child->jobs().after(0, [guard] {
    if (guard) fix_foregrounds_best_effort(guard);
  });
  // The icon, the registration and the topmost state are applied 50 ms after showing, whereas the
  // foreground fix is scheduled with a zero delay.
  child->jobs().after(50, [guard] {
    if (!guard) return;
    set_window_icon_now(guard);
    register_dialog_root(guard);
    set_window_topmost(guard, get_dialog_topmost());
  });
}

DetailsButtons make_details_buttons(QWidget* window) {
  // The row layout has no parent; the caller must add it to a layout, which then owns it.
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  // The Save button passes "primary" and so keeps the default style; both buttons are at least 10
  // characters wide.
  auto* save = make_sized_button(window, "details_save", t("settings.details.apply"), 10, "primary");
  auto* close = make_sized_button(window, "details_cancel", t("settings.details.close"), 10);
  row->addStretch(1);
  row->addWidget(save);
  row->addWidget(close);
  return {row, save, close};
}

bool raise_if_open(QWidget* window) {
  // A non-null pointer still counts as closed unless window_exists confirms the window.
  if (!window || !window_exists(window)) return false;
  window->raise();
  window->activateWindow();
  window->setFocus();
  return true;
}

void store_geometry_and_close(DialogRoot* window, const std::string& key) {
  if (!window) return;
  // The geometry is read and stored before the window is destroyed.
  set_window_geometry(key, window_geometry_string(window));
  window->destroy_window();
}

void ask_on_child_close(DialogRoot* window, const std::string& box_name, const std::string& title_key,
                        ChildCloseSteps steps) {
  QPointer<DialogRoot> guard(window);
  window->set_close_handler([guard, box_name, title_key, steps = std::move(steps)] {
    if (!guard) return;
    // With nothing changed, the window is discarded without asking.
    if (!steps.changed()) {
      steps.discard();
      return;
    }
    switch (ask(guard, box_name, t(title_key), t("settings.close.confirm.message"), AskButtons::YesNoCancel)) {
      case Answer::Yes:
        // A failed save skips close, so the window stays open with its edits.
        if (steps.save()) steps.close();
        break;
      case Answer::No:
        steps.discard();
        break;
      // Cancel, or a question box that failed or has no GUI, leaves the window open.
      default:
        break;
    }
  });
}

void set_window_title_key(QWidget* window, const std::string& key) {
  if (!window) return;
  // The test prefix is added only when the window is already visible; a title set before show has
  // no prefix.
  const std::string prefix = is_test_mode() && window->isVisible() ? "[TEST] " : "";
  window->setWindowTitle(qs(prefix + t(key)));
}

void listen_for_language(QWidget* window, std::function<void()> fn) {
  if (!window || !fn) return;
  QPointer<QWidget> guard(window);
  // The listener may fire on any thread. On the GUI thread the relabel runs at once; otherwise it
  // is queued to the application thread. Without a QApplication, nothing runs.
  add_lang_listener(window, [guard, fn](const std::string&) {
    auto run = [guard, fn] {
      // Existence is checked when the call runs, so a queued relabel arriving after the window is
      // gone does nothing.
      if (window_exists(guard)) run_guarded(fn);
    };
    if (qApp && QThread::currentThread() == qApp->thread()) {
      run();
    } else if (qApp) {
      QMetaObject::invokeMethod(qApp, run, Qt::QueuedConnection);
    }
  });
  // The raw address serves only as the listener's key. Removal is hooked both to the
  // window-destroy callback and to QObject::destroyed, covering either way the window ends.
  const void* owner = window;
  on_window_destroy(window, [owner] { remove_lang_listener(owner); });
  QObject::connect(window, &QObject::destroyed, [owner] { remove_lang_listener(owner); });
}

namespace {

// Closes the window as soon as it stops being the active one.
class CloseOnDeactivate : public QObject {
 public:
  // Parented to the window, the filter is deleted along with it.
  explicit CloseOnDeactivate(DialogRoot* w) : QObject(w), window_(w) { w->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* ev) override {
    // A deactivation closes the window only after it has been active once, so a deactivate that
    // arrives before it ever gained focus is ignored.
    if (ev->type() == QEvent::WindowActivate) seen_active_ = true;
    if (ev->type() == QEvent::WindowDeactivate && seen_active_ && window_) {
      QPointer<DialogRoot> w = window_;
      // The destroy is scheduled rather than done inside the filter that is still handling the
      // window's event.
      schedule_after(w, 0, [w] {
        if (w) w->destroy_window();
      });
    }
    // Returning false lets every event continue to the window as usual.
    return false;
  }

 private:
  QPointer<DialogRoot> window_;
  bool seen_active_ = false;
};

}  // namespace

void show_validation_warning(SettingsContext& ctx, const std::string& object_name, const std::string& geometry_key,
                             const std::string& text_key) {
  auto key = "warning:" + object_name;
  // While a warning with this object name is open, a repeated request returns without raising it;
  // a closed one's stale entry is overwritten below.
  if (QWidget* open = ctx.tag_ui.get(key); open && window_exists(open)) return;
  auto* w = new DialogRoot;
  w->setParent(ctx.root, Qt::Window);
  prepare_dialog_root(w, {object_name, "app.name", std::nullopt, true});
  set_window_topmost(w, true);
  // The window is stored directly in the map rather than through publish, so its object name stays
  // the one prepare_dialog_root set.
  ctx.tag_ui.widgets[key] = w;
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(20, 20, 20, 16);
  layout->setSpacing(14);
  auto* text = new QLabel(qs(t(text_key)), w);
  text->setObjectName("warning_text");
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  text->setFixedWidth(360);
  layout->addWidget(text);
  auto* ok = make_sized_button(w, "ok_button", t("common.ok"), 10, "primary");
  layout->addWidget(ok, 0, Qt::AlignHCenter);
  QObject::connect(ok, &QPushButton::clicked, w, [w] { w->destroy_window(); });
  w->bind_key(Qt::Key_Return, [w] { w->destroy_window(); });
  w->bind_key(Qt::Key_Escape, [w] { w->destroy_window(); });
  new CloseOnDeactivate(w);
  on_window_destroy(w, [w] {
    unregister_dialog_root(w);
    w->deleteLater();
  });
  // The window is fitted to its stored geometry with a default of 420 by 160, then frozen at that
  // size.
  fit_dialog_root(w, geometry_key, 420, 160);
  w->setFixedSize(w->size());
  show_dialog_root(w, FrontMode::RaiseAndFocus, 50);
  set_window_topmost(w, true);
}

// ---- Message boxes ---------------------------------------------------------------------------

Answer ask(QWidget* parent, const std::string& object_name, const std::string& title, const std::string& text,
           AskButtons buttons) {
  // The fallback answer is No for YesNo, which has no Cancel button, and Cancel otherwise. It is
  // returned when there is no GUI or the box throws.
  const Answer failed = buttons == AskButtons::YesNo ? Answer::No : Answer::Cancel;
  if (!have_gui()) return failed;
  try {
    const std::string lang = get_lang();
    QMessageBox box(QMessageBox::Question, qs(title), qs(text), QMessageBox::NoButton, parent);
    box.setObjectName(qs(object_name));
    apply_dialog_theme(&box);
    QPushButton* yes = nullptr;
    QPushButton* no = nullptr;
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
    // OkCancel yields OK and Cancel, YesNo yields Yes and No, and YesNoCancel yields all three of
    // Yes, No and Cancel.
    if (buttons == AskButtons::OkCancel) {
      ok = box.addButton(qs(t("common.ok")), QMessageBox::AcceptRole);
    } else {
      yes = box.addButton(qs(yes_text(lang)), QMessageBox::YesRole);
      no = box.addButton(qs(no_text(lang)), QMessageBox::NoRole);
      set_button_style(no, "secondary");
    }
    if (buttons != AskButtons::YesNo) {
      cancel = box.addButton(qs(t("common.cancel")), QMessageBox::RejectRole);
      set_button_style(cancel, "secondary");
    }
    // Fixed object names let tests find the buttons whatever their translated text.
    for (QPushButton* b : {yes, no, ok, cancel})
      if (b) b->setObjectName(b == yes ? "yes_button" : b == no ? "no_button" : b == ok ? "ok_button" : "cancel_button");
    // Enter selects Yes, or OK when there is no Yes. Escape selects Cancel, or No for YesNo.
    box.setDefaultButton(yes ? yes : ok);
    box.setEscapeButton(cancel ? cancel : no);
    set_window_topmost(&box, get_dialog_topmost());
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    if (clicked && clicked == yes) return Answer::Yes;
    if (clicked && clicked == no) return Answer::No;
    if (clicked && clicked == ok) return Answer::Ok;
    // A click on Cancel, or no recorded button, maps to No for YesNo and to Cancel otherwise.
    return buttons == AskButtons::YesNo ? Answer::No : Answer::Cancel;
  } catch (...) {
    log_swallowed_exception("settings: question box failed");
    return failed;
  }
}

void show_message(QWidget* parent, const std::string& object_name, QMessageBox::Icon icon, const std::string& title,
                  const std::string& text) {
  // Without a GUI, the message is silently dropped.
  if (!have_gui()) return;
  try {
    QMessageBox box(icon, qs(title), qs(text), QMessageBox::NoButton, parent);
    box.setObjectName(qs(object_name));
    apply_dialog_theme(&box);
    QPushButton* ok = box.addButton(qs(t("common.ok")), QMessageBox::AcceptRole);
    ok->setObjectName("ok_button");
    box.setDefaultButton(ok);
    set_window_topmost(&box, get_dialog_topmost());
    box.exec();
  } catch (...) {
    log_swallowed_exception("settings: message box failed");
  }
}

// ---- Entries ---------------------------------------------------------------------------------

std::string show_spaces(const std::string& value) { return replace_all(value, " ", kOpenBox); }
// Any ␣ in the text, even one typed by the user, reads back as a space.
std::string read_spaces(const std::string& shown) { return replace_all(shown, kOpenBox, " "); }

// True when any character of INVALID_CHARS appears anywhere in the text.
bool has_invalid_fs_chars(const std::string& text) { return text.find_first_of(INVALID_CHARS) != std::string::npos; }

SymbolEntry::SymbolEntry(QWidget* parent, int width_chars) : QLineEdit(parent) {
  // The theme pads entries by 8 pixels on each side.
  const int w = text_width_chars(this, width_chars) + 22;
  // Entries of up to 8 characters get a fixed width; wider ones get only a minimum width so they
  // can grow.
  if (width_chars <= 8) {
    setFixedWidth(w);
  } else {
    setMinimumWidth(w);
  }
}

void SymbolEntry::set_value(const std::string& value) {
  const QString shown = qs(show_spaces(value));
  // Identical text is left untouched. Otherwise the old cursor index is clamped to the new length,
  // so a cursor at 5 ends at 3 in a 3-character text.
  if (shown == text()) return;
  const int cursor = cursorPosition();
  setText(shown);
  setCursorPosition(std::min(cursor, static_cast<int>(shown.size())));
}

void SymbolEntry::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // The callbacks run after Qt's own focus handling, through run_guarded.
  if (on_focus_out) run_guarded(on_focus_out);
}

void SymbolEntry::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  if (on_focus_in) run_guarded(on_focus_in);
}

InvalidCharPopup::InvalidCharPopup(DialogRoot* window) : window_(window) {
  // A frameless tooltip-type label parented to the window floats above it and is deleted along
  // with it; it starts hidden.
  label_ = new QLabel(window, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  label_->setObjectName("invalidCharPopup");
  label_->setWordWrap(true);
  label_->hide();
}

void InvalidCharPopup::show_below(QWidget* entry) {
  if (!label_ || !window_ || !entry) return;
  const QString text = qs(t("settings.title_parts.separator.invalid_chars"));
  label_->setText(text);
  // One line when it fits 460 pixels; wrapped below that width otherwise.
  label_->setFixedWidth(std::min(460, label_->fontMetrics().horizontalAdvance(text) + 20));
  label_->adjustSize();
  // The popup is placed in global coordinates 2 px below the entry's bottom-left corner.
  label_->move(entry->mapToGlobal(QPoint(0, entry->height() + 2)));
  label_->show();
  label_->raise();
  // Cancelling the previous timer makes the 2-second hide restart from the latest show.
  window_->jobs().cancel(timer_);
  QPointer<QLabel> l = label_;
  timer_ = window_->jobs().after(2000, [l] {
    if (l) l->hide();
  });
}

void InvalidCharPopup::hide() {
  if (label_) label_->hide();
}

std::string normalize_separator(const std::string& value, std::size_t max_chars) {
  // The title-separator rule is applied first, and the result is then cut to max_chars by
  // utf8_truncate.
  return utf8_truncate(normalize_title_separator(Json(value)), max_chars);
}

SymbolEntry* make_separator_entry(QWidget* parent, const std::string& name, const std::string& value,
                                  const std::string& none_key, std::size_t max_chars, InvalidCharPopup* popup,
                                  std::function<void(const std::string&)> on_change) {
  // A width of 4 characters puts the entry in SymbolEntry's fixed-width branch.
  auto* e = new SymbolEntry(parent, 4);
  e->setObjectName(qs(name));
  e->setPlaceholderText(qs(t(none_key)));
  // Wide enough for the placeholder, which the entry would otherwise elide.
  e->setFixedWidth(std::max(e->width(), e->fontMetrics().horizontalAdvance(e->placeholderText()) + 32));
  e->set_value(normalize_separator(value, max_chars));
  // Qt emits textEdited only for user edits, not for setText, so the set_value call inside does
  // not trigger this handler again.
  QObject::connect(e, &QLineEdit::textEdited, e, [e, popup, max_chars, on_change](const QString&) {
    run_guarded([&] {
      const std::string typed = e->value();
      // The popup is judged on the raw typed text, before normalisation replaces the offending
      // characters.
      if (popup && has_invalid_fs_chars(typed)) popup->show_below(e);
      const std::string normalized = normalize_separator(typed, max_chars);
      e->set_value(normalized);
      if (on_change) on_change(normalized);
    });
  });
  // On focus loss, the value is normalised again and the popup hidden, but on_change is not
  // called.
  e->on_focus_out = [e, popup, max_chars] {
    e->set_value(normalize_separator(e->value(), max_chars));
    if (popup) popup->hide();
  };
  return e;
}

// ---- Rules -----------------------------------------------------------------------------------

FormatReading read_date_time_format(const std::string& format, bool time) {
  struct Found {
    std::size_t pos;
    std::size_t len;
    char comp;
  };
  std::vector<Found> found;
  // Only the first occurrence of each token counts, and every token is 2 characters long.
  auto find = [&](const char* token, char comp) -> std::optional<Found> {
    const auto p = format.find(token);
    if (p == std::string::npos) return std::nullopt;
    return Found{p, 2, comp};
  };
  if (time) {
    auto h = find("%H", 'H');
    auto i = find("%I", 'H');
    if (h && i) {
      found.push_back(h->pos < i->pos ? *h : *i);
    } else if (h || i) {
      found.push_back(h ? *h : *i);
    }
    for (auto [tok, c] : {std::pair{"%M", 'M'}, std::pair{"%S", 'S'}})
      if (auto f = find(tok, c)) found.push_back(*f);
  } else {
    for (auto [tok, c] : {std::pair{"%Y", 'Y'}, std::pair{"%m", 'm'}, std::pair{"%d", 'd'}})
      if (auto f = find(tok, c)) found.push_back(*f);
  }
  // Sorting by position puts components in the order they appear, so "%d/%m/%Y" gives d, m, Y with
  // separator "/".
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.pos < b.pos; });
  FormatReading r;
  for (const auto& f : found) r.order.push_back(f.comp);
  if (found.size() >= 2) {
    const std::size_t start = found[0].pos + found[0].len;
    // Only the text between the first two components is taken; adjacent components such as
    // "%Y%m%d" give an empty separator.
    r.separator = found[1].pos > start ? format.substr(start, found[1].pos - start) : std::string();
  }
  return r;
}

std::string rebuild_date_time_format(const std::vector<char>& order, const std::set<char>& checked,
                                     const std::string& separator, bool time) {
  std::vector<std::string> parts;
  // Unchecked components are skipped, so order Y, m, d with {Y, d} checked and "-" gives "%Y-%d".
  for (char c : order)
    if (checked.count(c)) parts.push_back(std::string("%") + c);
  if (parts.empty()) return time ? "%H%M%S" : "%Y_%m_%d";
  return join(parts, separator);
}

std::string compose_preview(const std::string& title, const std::vector<std::string>& tags, bool head, bool show_tags) {
  // With no tags, or tags hidden, the title is returned unchanged.
  if (tags.empty() || !show_tags) return title;
  const std::string joined = join(tags, " ");
  std::string out = head ? joined + " " + title : title + " " + joined;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool is_decimal_text(const std::string& text) {
  // The text is trimmed first. "1.", ".5" and "+2e3" are accepted, while "." and "1e" are
  // rejected.
  static const std::regex re(R"(^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$)");
  return std::regex_match(trim(text), re);
}

bool is_whole_number_text(const std::string& text) {
  static const std::regex re(R"(^[+-]?\d+$)");
  return std::regex_match(trim(text), re);
}

std::string clean_new_tag(const std::string& typed) {
  std::string s = trim(typed);
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == '[' || s[b] == ']')) ++b;
  while (e > b && (s[e - 1] == '[' || s[e - 1] == ']')) --e;
  s = s.substr(b, e - b);
  // Text that is blank after stripping means nothing to add; otherwise file-system characters are
  // translated.
  if (trim(s).empty()) return {};
  return translate_fs_chars(s);
}

// ---- Shared widget helpers -------------------------------------------------------------------

bool str_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  // Integers count as true only when exactly 1, so 2 is false. Floats are always false. Strings
  // are true only for trimmed, case-insensitive "1" or "true".
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() == 1;
  if (value.is_number_float()) return false;
  if (value.is_string()) {
    const std::string s = to_lower_ascii(trim(value.get<std::string>()));
    return s == "1" || s == "true";
  }
  return false;
}

std::string label_reset() {
  const std::string text = t("settings.details.reset");
  // When the lookup returns the key itself, a built-in label chosen by get_lang() is used instead.
  if (text != "settings.details.reset") return text;
  return get_lang() == "ja" ? "既定に戻す" : "Reset";
}

QCheckBox* create_checkbutton(QWidget* parent, const std::string& text, std::function<void(bool)> on_toggle) {
  auto* box = new QCheckBox(qs(text), parent);
  box->setProperty("bootstyle", "primary");
  if (on_toggle) {
    // Qt's toggled also fires on programmatic changes, and each call is wrapped in run_guarded.
    QObject::connect(box, &QCheckBox::toggled, box, [fn = std::move(on_toggle)](bool on) {
      run_guarded([&] { fn(on); });
    });
  }
  return box;
}

int add_separator(SettingsContext& ctx) {
  auto* line = new QFrame(ctx.frm);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  // Naming the line after the current row makes each separator's object name unique per row.
  line->setObjectName(QString("separator_%1").arg(ctx.row));
  set_text_tone(line, QColor("#dddddd"));
  auto* holder = new QWidget(ctx.frm);
  auto* l = new QVBoxLayout(holder);
  l->setContentsMargins(0, 8, 0, 12);
  l->addWidget(line);
  ctx.grid->addWidget(holder, ctx.row, 0, 1, 2);
  // Returns the next row without advancing ctx.row itself, unlike add_header; the caller must
  // store the result.
  return ctx.row + 1;
}

}  // namespace kivo::ui::settings

// Auto-recovery: the crash-buffer switch and its details window (how long journals are kept, how
// many unsaved ones exist now, and recovery on demand).
#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <charconv>

#include "core/localization.h"
#include "core/logging.h"
#include "core/text_util.h"
#include "journal/buffer_manager.h"
#include "ui/recovery_dialog.h"
#include "ui/settings/settings_sections.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace kivo::ui::settings {

namespace {

// Key under which the section's shared CrashBufferState is stored in ctx.section_state; state_of
// looks it up with the same key, so the checkbox handler and the details window always reach one
// state object.
constexpr const char* kStateKey = "crash_buffer";
// The same key is read by remembered_place when the window opens and written by
// store_geometry_and_close when it closes, so the window reopens where it was left.
constexpr const char* kGeometryKey = "crash_buffer_details_dialog";
// Used both as the fixed window size and as the size remembered_place centres on when no position
// is stored.
constexpr int kWidth = 520;
constexpr int kHeight = 280;

// Shared by the section row and the details window. limited and days hold the values last
// committed from the window, not the live widgets; days stays raw text until stage_current filters
// it. details is a QPointer, so it goes null when the window is destroyed and the window can be
// built again.
struct CrashBufferState {
  std::string platform;
  journal::RecoverySaveFn save_fn;
  journal::RecoveryLogFn log_fn;
  QPointer<QCheckBox> enabled;
  bool limited = false;
  // Shown in the days entry when the persisted setting holds no positive whole number.
  std::string days = "30";
  QPointer<DialogRoot> details;
};

// A click on the label selects the radio button it belongs to.
class ClickSelects : public QObject {
 public:
  // The filter is parented to the label, so it is deleted with the label; the radio is held as a
  // QPointer, so a destroyed radio turns the filter into a no-op.
  ClickSelects(QObject* parent, QRadioButton* radio) : QObject(parent), radio_(radio) {}
  bool eventFilter(QObject*, QEvent* ev) override {
    // click() checks the radio and emits its signals, so the days entry gets enabled as if the
    // radio itself were clicked. Returning false lets the label still receive the event.
    if (ev->type() == QEvent::MouseButtonRelease && radio_ && radio_->isEnabled()) radio_->click();
    return false;
  }

 private:
  QPointer<QRadioButton> radio_;
};

// Returns null before build_crash_buffer_section has run; the static cast relies on this key only
// ever holding a CrashBufferState.
std::shared_ptr<CrashBufferState> state_of(SettingsContext& ctx) {
  auto it = ctx.section_state.find(kStateKey);
  return it == ctx.section_state.end() ? nullptr : std::static_pointer_cast<CrashBufferState>(it->second);
}

// The whole trimmed text must be a base-10 number above zero: " 14 " gives 14, while "14d", "0",
// "-3", "+5", an empty string or a value too large for long long all give nullopt.
std::optional<long long> positive_days(const std::string& text) {
  const std::string s = trim(text);
  long long n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n <= 0) return std::nullopt;
  return n;
}

void stage_current(SettingsContext& ctx, const CrashBufferState& st) {
  // A checkbox that no longer exists stages false.
  stage_setting(ctx, "CRASH_BUFFER_ENABLED", st.enabled && st.enabled->isChecked());
  // A days value is staged only when the window chose a limit and its text parses; otherwise JSON
  // null is staged. For example, limited with "abc" stages null, the same as unlimited.
  const auto days = st.limited ? positive_days(st.days) : std::nullopt;
  stage_setting(ctx, "CRASH_BUFFER_AUTO_DELETE_DAYS", days ? Json(*days) : Json());
}

// Builds a BufferManager over the crash buffer directory for the lower-cased platform and counts
// what scan_orphans finds. Any exception gives an empty string, which leaves the count label
// blank.
std::string count_text(const CrashBufferState& st) {
  try {
    journal::BufferManager manager(to_lower_ascii(st.platform), journal::crash_buffer_dir(), true);
    const auto n = manager.scan_orphans().size();
    return fill_placeholders(t("settings.crash_buffer.unsaved_log_count"), {{"n", std::to_string(n)}});
  } catch (...) {
    return {};
  }
}

}  // namespace

int build_crash_buffer_section(SettingsContext& ctx, const std::string& platform,
                               journal::RecoverySaveFn recovery_save_fn, journal::RecoveryLogFn recovery_log_fn) {
  // The callbacks are moved into the shared state so the details window can run recovery long
  // after this function returns.
  auto st = std::make_shared<CrashBufferState>();
  st->platform = platform;
  st->save_fn = std::move(recovery_save_fn);
  st->log_fn = std::move(recovery_log_fn);
  const Json& s = ctx.persisted;
  // Only an integer JSON value above zero turns the limit on, e.g. 7 gives limited with "7".
  // Strings, floats, zero or a missing key leave unlimited with the default "30".
  const Json days = s.contains("CRASH_BUFFER_AUTO_DELETE_DAYS") ? s["CRASH_BUFFER_AUTO_DELETE_DAYS"] : Json();
  if ((days.is_number_integer() || days.is_number_unsigned()) && days.get<long long>() > 0) {
    st->limited = true;
    st->days = std::to_string(days.get<long long>());
  }

  auto* box = create_checkbutton(ctx.frm, t("settings.crash_buffer.enabled"));
  // A missing key counts as off.
  box->setChecked(str_bool(s.contains("CRASH_BUFFER_ENABLED") ? s["CRASH_BUFFER_ENABLED"] : Json(false)));
  publish(ctx, "cb_crash_buffer_enabled", box, "settings.crash_buffer.enabled");
  st->enabled = box;
  auto* details = make_sized_button(ctx.frm, "btn_crash_buffer_details", t("settings.crash_buffer.details_button"),
                                    kButtonChars);
  publish(ctx, "btn_crash_buffer_details", details, "settings.crash_buffer.details_button");
  // Both widgets sit on the same grid row; ctx.row advances once, after the second one.
  ctx.grid->addWidget(row_of(ctx.frm, {box}, QMargins(0, 2, 0, 2)), ctx.row, 0);
  ctx.grid->addWidget(row_of(ctx.frm, {details}), ctx.row++, 1);
  // Stored before the handlers are connected, so every handler can find it through state_of.
  ctx.section_state[kStateKey] = st;

  SettingsContext* c = &ctx;
  // Each toggle stages both the enabled flag and the committed days, so the staged pair always
  // matches the current state.
  QObject::connect(box, &QCheckBox::toggled, box, [c] {
    run_guarded([c] {
      if (auto current = state_of(*c)) stage_current(*c, *current);
    });
  });
  QObject::connect(details, &QPushButton::clicked, details, [c] { run_guarded([c] { open_crash_buffer_details(*c); }); });
  // The next free grid row, for the section that follows.
  return ctx.row;
}

void open_crash_buffer_details(SettingsContext& ctx) {
  auto st = state_of(ctx);
  if (!st) return;
  // Only one details window at a time; a second click brings the open one forward.
  if (raise_if_open(st->details)) return;
  try {
    DialogRoot* w = create_child_window(ctx, "crash_buffer_details_dialog", "settings.crash_buffer.details_title");
    // Recorded before the window is filled, so the catch block can destroy a partly built window.
    st->details = w;
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(14, 12, 14, 16);
    layout->setSpacing(0);

    auto* hint = make_hint(w, "hint_crash_buffer", t("settings.crash_buffer.hint"));
    hint->setMaximumWidth(440);
    layout->addWidget(hint);
    layout->addSpacing(8);
    auto* unlimited = new QRadioButton(qs(t("settings.crash_buffer.auto_delete.unlimited")), w);
    unlimited->setObjectName("radio_crash_buffer_unlimited");
    layout->addWidget(unlimited);
    layout->addSpacing(4);
    auto* limited_row = new QHBoxLayout;
    limited_row->setSpacing(8);
    auto* limited = new QRadioButton(w);
    limited->setObjectName("radio_crash_buffer_limited");
    // Starts from the committed text in the state rather than the persisted setting, so values
    // saved earlier in this session reappear.
    auto* days = new QLineEdit(qs(st->days), w);
    days->setObjectName("entry_crash_buffer_days");
    days->setFixedWidth(text_width_chars(days, 6) + 22);
    // "Delete after <n> days" / "<n> 日経過で削除": the unit (and in Japanese the whole phrase)
    // follows the number.
    auto* limited_after = new QLabel(w);
    limited_after->setObjectName("limited_text_after");
    // Makes the trailing phrase behave as part of the limited radio's label.
    limited_after->installEventFilter(new ClickSelects(limited_after, limited));
    limited_row->addWidget(limited);
    limited_row->addWidget(days);
    limited_row->addWidget(limited_after);
    limited_row->addStretch(1);
    // For Japanese the radio carries no text, so the row reads radio, number, whole phrase. Other
    // languages read radio with its label, number, unit. It runs again on every language change.
    auto arrange_limited = [limited, limited_after] {
      limited->setText(get_lang() == "ja" ? QString()
                                          : qs(t("settings.crash_buffer.auto_delete.limited")));
      limited_after->setText(qs(t("settings.crash_buffer.days_unit")));
    };
    arrange_limited();
    layout->addLayout(limited_row);
    layout->addSpacing(8);
    auto* count = make_hint(w, "lbl_crash_buffer_info", "");
    layout->addWidget(count);
    layout->addSpacing(4);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    auto* check = make_sized_button(w, "btn_crash_buffer_check", t("settings.crash_buffer.check_now"), 10);
    auto* save = make_sized_button(w, "btn_crash_buffer_save", t("settings.crash_buffer.details_save"), 10, "primary");
    auto* cancel =
        make_sized_button(w, "btn_crash_buffer_cancel", t("settings.crash_buffer.details_cancel"), 10);
    buttons->addWidget(check);
    buttons->addStretch(1);
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    // Registers the window's widgets by name in tag_ui.widgets; on_window_destroy below erases the
    // same names.
    for (auto [name, widget] : {std::pair<const char*, QWidget*>{"hint_crash_buffer", hint},
                                {"radio_crash_buffer_unlimited", unlimited},
                                {"radio_crash_buffer_limited", limited},
                                {"entry_crash_buffer_days", days},
                                {"lbl_crash_buffer_info", count},
                                {"btn_crash_buffer_check", check},
                                {"btn_crash_buffer_save", save},
                                {"btn_crash_buffer_cancel", cancel}})
      ctx.tag_ui.widgets[name] = widget;

    (st->limited ? limited : unlimited)->setChecked(true);
    // The days entry is editable only while the limited radio is selected. The check button works
    // only when a save callback was supplied.
    days->setEnabled(st->limited);
    check->setEnabled(static_cast<bool>(st->save_fn));
    // Snapshot taken when the window opens. Cancel restores it, and the change check compares
    // against it.
    const bool base_limited = st->limited;
    const std::string base_days = st->days;

    // Rescans the buffer directory on every call.
    auto refresh_count = [st, count] { count->setText(qs(count_text(*st))); };
    refresh_count();
    // toggled fires for both on and off, so the entry follows the radio either way.
    QObject::connect(limited, &QRadioButton::toggled, w, [days, refresh_count](bool on) {
      days->setEnabled(on);
      refresh_count();
    });
    QObject::connect(days, &QLineEdit::textChanged, w, [refresh_count] { refresh_count(); });

    SettingsContext* c = &ctx;
    // Goes null once the window is destroyed; the closures below test it before touching the
    // window.
    QPointer<DialogRoot> guard(w);
    auto close_window = [guard] { store_geometry_and_close(guard, kGeometryKey); };
    // Writes the window's values into the section and stages them; the window stays.
    auto save_values = [c, st, limited, days] {
      // Commits the widgets into the shared state and stages them; closing is left to the caller.
      // It returns true in every case.
      st->limited = limited->isChecked();
      st->days = days->text().toStdString();
      stage_current(*c, *st);
      return true;
    };
    // Puts the state back to the snapshot taken at open and closes. It stages nothing.
    auto do_cancel = [st, base_limited, base_days, close_window] {
      st->limited = base_limited;
      st->days = base_days;
      close_window();
    };
    QObject::connect(save, &QPushButton::clicked, w, [save_values, close_window] {
      save_values();
      close_window();
    });
    QObject::connect(cancel, &QPushButton::clicked, w, do_cancel);
    // Runs recovery at once, with its dialogs parented to this window. Exceptions are swallowed,
    // and the count is refreshed only if the window survived the recovery dialogs.
    QObject::connect(check, &QPushButton::clicked, w, [st, guard, refresh_count] {
      if (!st->save_fn || !guard) return;
      try {
        QPointer<DialogRoot> parent = guard;
        journal::run_recovery_now(
            st->platform, [parent](const auto& rows) { return show_recovery_dialog(rows, parent); },
            [parent](const std::string& title, const std::string& text) { show_info_box(title, text, parent); },
            st->save_fn, st->log_fn);
      } catch (...) {
        // Recovery logs its own failures.
      }
      if (guard) refresh_count();
    });
    auto changed = [limited, days, base_limited, base_days] {
      // Texts are compared raw, so " 30" against "30" counts as a change.
      return limited->isChecked() != base_limited || days->text().toStdString() != base_days;
    };
    ask_on_child_close(w, "crash_buffer_close_box", "settings.crash_buffer.details_title",
                       {changed, save_values, close_window, do_cancel});
    // Apply and Close of the settings dialog takes the window's values as they are.
    register_child_apply(ctx, w, save_values);

    // Every label is set again from the current language; nothing is done once the window is gone.
    listen_for_language(w, [guard, hint, unlimited, arrange_limited, check, save, cancel, refresh_count] {
      if (!guard) return;
      set_window_title_key(guard, "settings.crash_buffer.details_title");
      hint->setText(qs(t("settings.crash_buffer.hint")));
      unlimited->setText(qs(t("settings.crash_buffer.auto_delete.unlimited")));
      arrange_limited();
      check->setText(qs(t("settings.crash_buffer.check_now")));
      save->setText(qs(t("settings.crash_buffer.details_save")));
      cancel->setText(qs(t("settings.crash_buffer.details_cancel")));
      refresh_count();
    });
    // Erases the names registered above, so no widget pointer outlives its window.
    on_window_destroy(w, [c] {
      for (const char* name : {"hint_crash_buffer", "radio_crash_buffer_unlimited", "radio_crash_buffer_limited",
                               "entry_crash_buffer_days", "lbl_crash_buffer_info", "btn_crash_buffer_check",
                               "btn_crash_buffer_save", "btn_crash_buffer_cancel"})
        c->tag_ui.widgets.erase(name);
    });

    // Fixed size, at the remembered position or centred.
    const RememberedPlace place = remembered_place(w, kGeometryKey, kWidth, kHeight);
    // Moved before showing and placed again after show_child_window, so the remembered position
    // holds once the window is visible.
    w->setFixedSize(kWidth, kHeight);
    w->move(place.x, place.y);
    show_child_window(ctx, w);
    set_window_pos_abs(w, place.x, place.y);
  } catch (...) {
    log_swallowed_exception("settings: auto-recovery details window failed");
    // Destroys whatever was built, so a later click starts from scratch.
    if (st->details) st->details->destroy_window();
  }
}

}  // namespace kivo::ui::settings

// The tag editor: the tag list, which tags are applied by default and in which order, the
// pattern around "{tag}", the position and where tags are applied. Edits go into the tag draft,
// which Apply and Close stores.
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/localization.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "ui/settings/settings_sections.h"
#include "ui/settings/settings_state.h"
#include "ui/theme.h"
#include "ui/title_confirm.h"
#include "ui/widgets.h"

namespace kivo::ui::settings {

namespace {

// The grid is filled column by column, 10 rows by 5 columns, which gives exactly kMaxTags cells.
// Tag 23 lands in row 3, column 2.
constexpr const char* kStateKey = "tags";
constexpr std::size_t kMaxTags = 50;
constexpr int kRows = 10;
constexpr int kColumns = 5;

// UI handles for the section. delete_mode switches the cells from check boxes to remove buttons.
// cells holds the widgets of the current grid, so redraw can delete them. grid belongs to
// grid_area.
struct TagState {
  bool delete_mode = false;
  QPointer<QWidget> grid_area;
  QGridLayout* grid = nullptr;
  QPointer<QLabel> empty_label;
  QPointer<QWidget> link_row;
  QPointer<QPushButton> remove_button;
  QPointer<QLineEdit> new_tag;
  QPointer<SymbolEntry> pattern;
  std::shared_ptr<InvalidCharPopup> popup;
  std::vector<QPointer<QWidget>> cells;
};

std::shared_ptr<TagState> state_of(SettingsContext& ctx) {
  auto it = ctx.section_state.find(kStateKey);
  return it == ctx.section_state.end() ? nullptr : std::static_pointer_cast<TagState>(it->second);
}

// Linear search; erase_all removes every copy of s.
bool contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }
void erase_all(std::vector<std::string>& v, const std::string& s) { v.erase(std::remove(v.begin(), v.end(), s), v.end()); }

// Does nothing when no preview callback is set.
void preview(SettingsContext& ctx) {
  if (ctx.tag_ui.update_preview_fn) ctx.tag_ui.update_preview_fn();
}

// Builds the draft from persisted settings. enabled keeps only listed tags, without duplicates.
// selection_order keeps the persisted order of enabled tags first, then adds the rest of enabled.
// Example: list [a,b,c], enabled [c,a,x], order [a,z] gives enabled [c,a] and order [a,c].
void init_draft(SettingsContext& ctx) {
  TagDraft& d = ctx.tag_draft;
  const Json& s = ctx.persisted;
  d.list = setting_text_list(s.contains("TAG_LIST") ? s["TAG_LIST"] : Json());
  const Json enabled = s.contains("TAG_ENABLED") ? s["TAG_ENABLED"] : Json();
  // Any other JSON type means no tag is enabled.
  d.enabled = (enabled.is_array() || enabled.is_string()) ? setting_text_list(enabled) : std::vector<std::string>{};
  // Only enabled tags that are in the list count.
  std::vector<std::string> listed_enabled;
  for (const auto& t : d.enabled)
    if (contains(d.list, t) && !contains(listed_enabled, t)) listed_enabled.push_back(t);
  d.enabled = listed_enabled;
  if (s.contains("SELECTION_ORDER") && s["SELECTION_ORDER"].is_array()) {
    for (const auto& item : s["SELECTION_ORDER"]) {
      if (!item.is_string()) continue;
      const std::string t = trim(item.get<std::string>());
      if (contains(d.enabled, t) && !contains(d.selection_order, t)) d.selection_order.push_back(t);
    }
  }
  for (const auto& t : d.enabled)
    if (!contains(d.selection_order, t)) d.selection_order.push_back(t);
  // Kept as stored; an empty pattern or one without "{tag}" is only replaced for display in
  // build_tag_section.
  d.pattern = s.contains("TAG_PATTERN") && s["TAG_PATTERN"].is_string() ? s["TAG_PATTERN"].get<std::string>() : "";
  const std::string pos =
      s.contains("TAG_POSITION") && s["TAG_POSITION"].is_string() ? to_lower_ascii(trim(s["TAG_POSITION"].get<std::string>())) : "";
  // " HEAD " becomes "head"; any value other than head or tail falls back to tail.
  d.position = (pos == "head" || pos == "tail") ? pos : "tail";
  // A missing or null key gives the default; booleans are used as they are; other values go
  // through str_bool.
  auto flag = [&s](const char* key, bool def) {
    if (!s.contains(key) || s[key].is_null()) return def;
    return s[key].is_boolean() ? s[key].get<bool>() : str_bool(s[key]);
  };
  d.apply_to_filename = flag("TAG_APPLY_TO_FILENAME", true);
  d.apply_to_body_title = flag("TAG_APPLY_TO_BODY_TITLE", false);
  // Loading is not an edit.
  d.dirty = false;
}

// Declared here because remove_tag, defined before it, rebuilds the grid.
void redraw(SettingsContext& ctx);

// A tag switched on goes to the end of selection_order, so newer picks come last. Switching off
// removes it from both lists. The draft is marked dirty even when nothing changed.
void set_enabled(SettingsContext& ctx, const std::string& tag, bool on) {
  TagDraft& d = ctx.tag_draft;
  if (on) {
    if (!contains(d.enabled, tag)) d.enabled.push_back(tag);
    if (!contains(d.selection_order, tag)) d.selection_order.push_back(tag);
  } else {
    erase_all(d.enabled, tag);
    erase_all(d.selection_order, tag);
  }
  d.dirty = true;
}

// Removes the tag from the list and from both enabled lists, then rebuilds the grid and the
// preview.
void remove_tag(SettingsContext& ctx, const std::string& tag) {
  TagDraft& d = ctx.tag_draft;
  erase_all(d.list, tag);
  erase_all(d.enabled, tag);
  erase_all(d.selection_order, tag);
  d.dirty = true;
  redraw(ctx);
  preview(ctx);
}

// Rebuilds every cell from the draft. The QPointers skip cells that are already destroyed. Only
// the first kMaxTags tags are shown.
void redraw(SettingsContext& ctx) {
  auto st = state_of(ctx);
  if (!st || !st->grid_area) return;
  for (auto& cell : st->cells)
    if (cell) delete cell.data();
  st->cells.clear();
  const TagDraft& d = ctx.tag_draft;
  SettingsContext* c = &ctx;
  const std::size_t shown = std::min(d.list.size(), kMaxTags);
  for (std::size_t i = 0; i < shown; ++i) {
    // Copied by value because the click handlers keep it after the list changes.
    const std::string tag = d.list[i];
    QWidget* cell = nullptr;
    if (st->delete_mode) {
      cell = new QWidget(st->grid_area);
      auto* l = new QHBoxLayout(cell);
      l->setContentsMargins(0, 0, 0, 0);
      l->setSpacing(6);
      auto* x = new QPushButton(QString::fromUtf8("×"), cell);
      x->setObjectName(QString("tag_remove_%1").arg(i));
      x->setAutoDefault(false);
      set_button_style(x, "danger");
      x->setStyleSheet("QPushButton { padding: 0px; font-weight: bold; }");
      // Square button, one line of text high plus padding.
      const int side = x->fontMetrics().height() + 6;
      x->setFixedSize(side, side);
      x->setToolTip(qs(tag));
      auto* label = new QLabel(qs(tag_display_label(tag)), cell);
      label->setToolTip(qs(tag));
      l->addWidget(x);
      l->addWidget(label);
      l->addStretch(1);
      // The handler holds the tag text, not the index, so it removes the right tag even if
      // positions have shifted.
      QObject::connect(x, &QPushButton::clicked, cell, [c, tag] {
        // The grid is rebuilt from inside this click: do it once the click is over.
        if (c->root) c->root->jobs().after(0, [c, tag] { run_guarded([&] { remove_tag(*c, tag); }); });
      });
    } else {
      auto* box = create_checkbutton(st->grid_area, tag_display_label(tag));
      box->setObjectName(QString("tag_cb_%1").arg(i));
      box->setToolTip(qs(tag));
      box->setChecked(contains(d.enabled, tag));
      // clicked fires only on user clicks, so setChecked during redraw does not edit the draft.
      QObject::connect(box, &QCheckBox::clicked, box, [c, tag](bool on) {
        run_guarded([&] {
          set_enabled(*c, tag, on);
          preview(*c);
        });
      });
      cell = box;
    }
    // Column-major placement: index i goes to row i % kRows and column i / kRows.
    st->grid->addWidget(cell, static_cast<int>(i % kRows), static_cast<int>(i / kRows));
    // Cells added after the parent is visible need an explicit show.
    cell->show();
    st->cells.emplace_back(cell);
  }
  // The grid area is hidden when no tags exist, and the empty text appears in its place.
  st->grid_area->setVisible(shown > 0);
  if (st->empty_label) st->empty_label->setVisible(d.list.empty());
  // The links act on check boxes, which remove mode does not show.
  if (st->link_row) st->link_row->setVisible(!d.list.empty() && !st->delete_mode);
  if (ctx.tag_ui.focus_clear_fn) ctx.tag_ui.focus_clear_fn(st->grid_area);
}

// clean_new_tag may reduce the input to nothing, and then the entry keeps its text. A
// case-insensitive duplicate ("Draft" when "draft" exists) just clears the entry. At kMaxTags a
// warning is shown. Otherwise the tag is appended and enabled at once.
void add_tag(SettingsContext& ctx, const std::string& typed) {
  auto st = state_of(ctx);
  if (!st) return;
  TagDraft& d = ctx.tag_draft;
  const std::string tag = clean_new_tag(typed);
  if (tag.empty()) return;
  for (const auto& existing : d.list) {
    if (qs(existing).compare(qs(tag), Qt::CaseInsensitive) == 0) {
      if (st->new_tag) st->new_tag->clear();
      return;
    }
  }
  if (d.list.size() >= kMaxTags) {
    show_message(ctx.root, "tags_max_box", QMessageBox::Warning, t("app.name"), t("settings.tags.max_reached"));
    if (st->new_tag) st->new_tag->clear();
    return;
  }
  d.list.push_back(tag);
  set_enabled(ctx, tag, true);
  redraw(ctx);
  if (st->new_tag) st->new_tag->clear();
  preview(ctx);
}

// Pattern as typed, made valid: never empty, never without "{tag}", no invalid characters.
void handle_pattern(SettingsContext& ctx, bool show_popup) {
  auto st = state_of(ctx);
  if (!st || !st->pattern) return;
  std::string text = st->pattern->value();
  // An emptied field becomes "{tag}".
  if (text.empty()) text = "{tag}";
  if (has_invalid_fs_chars(text)) {
    if (show_popup && st->popup) st->popup->show_below(st->pattern);
    // Translated before the placeholder check, so the translated text is the one checked.
    text = translate_fs_chars(text);
  }
  // Any text without the placeholder is replaced whole: deleting "}" from "[{tag}]" leaves
  // "[{tag]", which becomes "{tag}".
  if (text.find("{tag}") == std::string::npos) text = "{tag}";
  ctx.tag_draft.pattern = text;
  ctx.tag_draft.dirty = true;
  // Writes the result back, so the entry always shows the value the draft holds.
  st->pattern->set_value(text);
  preview(ctx);
}

}  // namespace

int build_tag_section(SettingsContext& ctx) {
  // The draft must be filled before the widgets read it below.
  init_draft(ctx);
  auto st = std::make_shared<TagState>();
  st->popup = std::make_shared<InvalidCharPopup>(ctx.root);
  // Stored before any handler or redraw, since both look it up by key.
  ctx.section_state[kStateKey] = st;
  SettingsContext* c = &ctx;
  QWidget* frm = ctx.frm;
  TagDraft& d = ctx.tag_draft;

  add_header(ctx, "hdr_tags", "settings.tags.header", 10, 12);

  // Control row: new tag and the remove mode.
  auto* add_label = new QLabel(qs(t("settings.tags.add.label")), frm);
  publish(ctx, "add_label", add_label, "settings.tags.add.label");
  auto* entry = new QLineEdit(frm);
  entry->setMinimumWidth(text_width_chars(entry, 28));
  publish(ctx, "new_tag_entry", entry);
  st->new_tag = entry;
  auto* remove = make_sized_button(frm, "btn_remove", t("settings.tags.remove.button"), 8);
  ctx.tag_ui.widgets["btn_remove"] = remove;
  st->remove_button = remove;
  ctx.grid->addWidget(row_of(frm, {add_label, entry, remove}, {}, 8), ctx.row++, 0, 1, 2);

  // The grid, then either the empty text or the links.
  auto* area = new QWidget(frm);
  area->setObjectName("tag_grid");
  st->grid_area = area;
  st->grid = new QGridLayout(area);
  st->grid->setContentsMargins(0, 4, 0, 4);
  st->grid->setHorizontalSpacing(10);
  st->grid->setVerticalSpacing(2);
  // Equal stretch gives the five tag columns the same width.
  for (int col = 0; col < kColumns; ++col) st->grid->setColumnStretch(col, 1);
  ctx.grid->addWidget(area, ctx.row++, 0, 1, 2);
  auto* empty = make_hint(frm, "empty_label", t("settings.tags.empty"));
  publish(ctx, "empty_label", empty, "settings.tags.empty");
  st->empty_label = empty;
  auto* select_all = new QLabel(qs(t("title.confirm.tags.select_all")), frm);
  auto* clear_all = new QLabel(qs(t("title.confirm.tags.clear")), frm);
  publish(ctx, "select_all_link", select_all, "title.confirm.tags.select_all");
  publish(ctx, "clear_all_link", clear_all, "title.confirm.tags.clear");
  auto* links = row_of(frm, {select_all, clear_all}, {}, 16);
  st->link_row = links;
  // Holds the empty text and the link row in one grid row; redraw shows one of them at a time.
  auto* below = new QWidget(frm);
  auto* bl = new QVBoxLayout(below);
  bl->setContentsMargins(0, 0, 0, 4);
  bl->setSpacing(0);
  bl->addWidget(empty);
  bl->addWidget(links);
  ctx.grid->addWidget(below, ctx.row++, 0, 1, 2);

  // Pattern.
  auto* pattern_label = new QLabel(qs(t("settings.tags.pattern.label")), frm);
  publish(ctx, "pattern_label", pattern_label, "settings.tags.pattern.label");
  ctx.grid->addWidget(row_of(frm, {pattern_label}, QMargins(0, 8, 0, 0), 12), ctx.row++, 0, 1, 2);
  auto* pattern = new SymbolEntry(frm, 24);
  pattern->setObjectName("pattern_entry");
  pattern->setMaxLength(64);  // the stored pattern is limited to 64 characters
  // Only the display is normalised here; the draft pattern changes on the first edit.
  const std::string shown_pattern =
      (d.pattern.empty() || d.pattern.find("{tag}") == std::string::npos) ? "{tag}" : d.pattern;
  pattern->set_value(shown_pattern);
  ctx.tag_ui.widgets["pattern_entry"] = pattern;
  st->pattern = pattern;
  auto* reset_pattern = make_sized_button(frm, "btn_reset_pattern", t("settings.tags.reset_pattern"), 8);
  publish(ctx, "btn_reset_pattern", reset_pattern, "settings.tags.reset_pattern");
  ctx.grid->addWidget(row_of(frm, {pattern, reset_pattern}, {}, 10), ctx.row++, 0, 1, 2);
  auto* pattern_hint = make_hint(frm, "pattern_hint", t("settings.tags.pattern.hint"));
  publish(ctx, "pattern_hint", pattern_hint, "settings.tags.pattern.hint");
  ctx.grid->addWidget(pattern_hint, ctx.row++, 0, 1, 2);

  // Position.
  auto* pos_label = new QLabel(qs(t("settings.tags.position.label")), frm);
  publish(ctx, "pos_label", pos_label, "settings.tags.position.label");
  auto* pos_box = new QWidget(frm);
  auto* head = new QRadioButton(qs(t("settings.tags.position.head")), pos_box);
  auto* tail = new QRadioButton(qs(t("settings.tags.position.tail")), pos_box);
  publish(ctx, "rb_head", head, "settings.tags.position.head");
  publish(ctx, "rb_tail", tail, "settings.tags.position.tail");
  (d.position == "head" ? head : tail)->setChecked(true);
  auto* pl = new QHBoxLayout(pos_box);
  pl->setContentsMargins(0, 0, 0, 0);
  pl->setSpacing(16);
  pl->addWidget(head);
  pl->addWidget(tail);
  ctx.grid->addWidget(row_of(frm, {pos_label, pos_box}, QMargins(0, 6, 0, 0), 16), ctx.row++, 0, 1, 2);

  // Where tags are applied.
  auto* apply_label = new QLabel(qs(t("settings.tags.apply_locations.label")), frm);
  publish(ctx, "apply_label", apply_label, "settings.tags.apply_locations.label");
  auto* cb_file = create_checkbutton(frm, t("settings.tags.apply_locations.filename"));
  auto* cb_title = create_checkbutton(frm, t("settings.tags.apply_locations.body_title"));
  auto* cb_head = create_checkbutton(frm, t("settings.tags.apply_locations.body_head"));
  publish(ctx, "cb_apply_filename", cb_file, "settings.tags.apply_locations.filename");
  publish(ctx, "cb_apply_body_title", cb_title, "settings.tags.apply_locations.body_title");
  publish(ctx, "cb_apply_body_head", cb_head, "settings.tags.apply_locations.body_head");
  // The draft flags are optional; an unset value falls back to the same defaults as init_draft.
  cb_file->setChecked(d.apply_to_filename.value_or(true));
  cb_title->setChecked(d.apply_to_body_title.value_or(false));
  // Not part of the tag draft: it is read from the persisted settings and later staged directly.
  cb_head->setChecked(str_bool(ctx.persisted.value("BODY_INCLUDE_TAGS", Json(false))));
  ctx.grid->addWidget(row_of(frm, {apply_label, cb_file, cb_title, cb_head}, QMargins(0, 6, 0, 0), 16), ctx.row++, 0, 1, 2);

  auto* help = make_hint(frm, "help_label", t("settings.tags.help"), 0x555555);
  publish(ctx, "help_label", help, "settings.tags.help");
  auto* help_holder = new QWidget(frm);
  auto* hl = new QVBoxLayout(help_holder);
  hl->setContentsMargins(0, 4, 0, 8);
  hl->addWidget(help);
  ctx.grid->addWidget(help_holder, ctx.row++, 0, 1, 2);

  // ---- Behaviour ----
  QObject::connect(entry, &QLineEdit::textEdited, entry, [c, entry](const QString&) {
    run_guarded([&] {
      auto cur = state_of(*c);
      const std::string text = entry->text().toStdString();
      if (!has_invalid_fs_chars(text)) return;
      if (cur && cur->popup) cur->popup->show_below(entry);
      const int cursor = entry->cursorPosition();
      entry->setText(qs(translate_fs_chars(text)));
      entry->setCursorPosition(std::min(cursor, static_cast<int>(entry->text().size())));
    });
  });
  QObject::connect(entry, &QLineEdit::returnPressed, entry, [c, entry] {
    // A moment later, so an input method can finish composing first.
    const QString typed = entry->text();
    if (c->root)
      c->root->jobs().after(10, [c, entry, typed] {
        // The tag is added only if the text is unchanged after the delay and not blank.
        if (entry->text() == typed && !typed.trimmed().isEmpty()) run_guarded([&] { add_tag(*c, typed.toStdString()); });
      });
  });
  QObject::connect(remove, &QPushButton::clicked, remove, [c] {
    run_guarded([c] {
      auto cur = state_of(*c);
      if (!cur) return;
      // Relabels the button at once; the grid rebuild is queued through jobs().
      cur->delete_mode = !cur->delete_mode;
      if (cur->remove_button)
        cur->remove_button->setText(qs(t(cur->delete_mode ? "common.close" : "settings.tags.remove.button")));
      if (c->root) c->root->jobs().after(0, [c] { run_guarded([c] { redraw(*c); }); });
    });
  });
  make_link_label(select_all, [c] {
    run_guarded([c] {
      const auto& list = c->tag_draft.list;
      // Only the first kMaxTags tags, matching the cells redraw shows.
      for (std::size_t i = 0; i < list.size() && i < kMaxTags; ++i) set_enabled(*c, list[i], true);
      redraw(*c);
      preview(*c);
    });
  });
  make_link_label(clear_all, [c] {
    run_guarded([c] {
      // Iterates over a copy of the list.
      const auto list = c->tag_draft.list;
      for (std::size_t i = 0; i < list.size() && i < kMaxTags; ++i) set_enabled(*c, list[i], false);
      redraw(*c);
      preview(*c);
    });
  });
  // Live edits may show the invalid-character popup. Leaving the field normalises the text
  // silently and hides the popup.
  QObject::connect(pattern, &QLineEdit::textEdited, pattern, [c] { run_guarded([c] { handle_pattern(*c, true); }); });
  pattern->on_focus_out = [c] {
    handle_pattern(*c, false);
    if (auto cur = state_of(*c); cur && cur->popup) cur->popup->hide();
  };
  QObject::connect(reset_pattern, &QPushButton::clicked, reset_pattern, [c] {
    run_guarded([c] {
      auto cur = state_of(*c);
      // Resets both the entry and the draft, without running the handle_pattern checks.
      if (cur && cur->pattern) cur->pattern->set_value("{tag}");
      c->tag_draft.pattern = "{tag}";
      c->tag_draft.dirty = true;
      preview(*c);
    });
  });
  // Only head is connected: the radios are exclusive, so head toggles on every change of position.
  QObject::connect(head, &QRadioButton::toggled, head, [c](bool on) {
    run_guarded([&] {
      c->tag_draft.position = on ? "head" : "tail";
      c->tag_draft.dirty = true;
      preview(*c);
    });
  });
  QObject::connect(cb_file, &QCheckBox::toggled, cb_file, [c](bool on) {
    c->tag_draft.apply_to_filename = on;
    c->tag_draft.dirty = true;
    preview(*c);
  });
  QObject::connect(cb_title, &QCheckBox::toggled, cb_title, [c](bool on) {
    c->tag_draft.apply_to_body_title = on;
    c->tag_draft.dirty = true;
    preview(*c);
  });
  // Staged as a setting on its own, not kept in the tag draft.
  QObject::connect(cb_head, &QCheckBox::toggled, cb_head, [c](bool on) {
    run_guarded([&] {
      stage_setting(*c, "BODY_INCLUDE_TAGS", on);
      preview(*c);
    });
  });
  // Takes the language as an argument and picks the label from the current mode, so a remove-mode
  // button keeps its close wording.
  ctx.tag_ui.relabel_fns.push_back([c](const std::string& lang) {
    auto cur = state_of(*c);
    if (cur && cur->remove_button)
      cur->remove_button->setText(qs(t(cur->delete_mode ? "common.close" : "settings.tags.remove.button", std::nullopt, lang)));
  });

  // First fill of the grid and of the empty text or link row.
  redraw(ctx);
  return ctx.row;
}

}  // namespace kivo::ui::settings

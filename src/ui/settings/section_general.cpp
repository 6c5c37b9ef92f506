// Language, appearance, save location, quick toggles, body elements, the advanced part and the
// update check, and the relabelling of the whole window on a language change.
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "ui/settings/settings_sections.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace kivo::ui::settings {

namespace {

// Returns the persisted value, or a null Json when the key was never saved. Callers use null to
// tell "never stored" apart from a stored false or empty text; several rows below default to true
// only on null.
Json stored(const SettingsContext& ctx, const std::string& key) {
  return ctx.persisted.contains(key) ? ctx.persisted[key] : Json();
}

// Both language names are translated into `lang`, the language passed in, not the current one. The
// relabel hook can therefore pass the newly chosen language straight through and get, for example,
// "ja=<name> / en=<name>" in that language.
std::string lang_hint(const std::string& lang) {
  return "ja=" + t("settings.language.ja", std::nullopt, lang) + " / en=" + t("settings.language.en", std::nullopt, lang);
}

}  // namespace

// Builds one switch row. It creates the box and stages `key` on every toggle. It registers the box
// in bool_vars so relabel_settings_window can retranslate it from `label_key`. It places the box
// in a row spanning both grid columns and advances ctx.row by one. `indent` is the left margin of
// that row.
QCheckBox* add_bool_row(SettingsContext& ctx, const std::string& name, const std::string& key,
                        const std::string& label_key, bool initial, bool update_env, int indent) {
  // The handler keeps a pointer to the context and uses it on every later toggle, so the context
  // must live as long as the box.
  SettingsContext* c = &ctx;
  auto* box = create_checkbutton(ctx.frm, t(label_key));
  // The initial state is set before the toggled connection exists, so loading the stored value
  // does not stage it as a user change.
  box->setChecked(initial);
  QObject::connect(box, &QCheckBox::toggled, box, [c, key, update_env](bool on) {
    run_guarded([&] { stage_setting(*c, key, on, update_env); });
  });
  publish(ctx, name, box);
  // The entry lets relabel_settings_window retranslate the box text later from label_key.
  ctx.bool_vars.push_back({key, label_key, box});
  ctx.grid->addWidget(row_of(ctx.frm, {box}, QMargins(indent, 2, 0, 2)), ctx.row++, 0, 1, 2);
  return box;
}

// ---- Language --------------------------------------------------------------------------------

int build_language_section(SettingsContext& ctx) {
  add_header(ctx, "hdr_lang", "settings.language", 10, 0);
  auto* holder = new QWidget(ctx.frm);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 2, 0, 6);
  row->setSpacing(8);
  auto* combo = make_combo(holder);
  combo->addItems({"ja", "en"});
  combo->setMinimumWidth(text_width_chars(combo, kOptionChars));
  // Only the exact code "en" selects the second entry; anything else, including an empty value,
  // shows "ja".
  combo->setCurrentIndex(ctx.lang_val == "en" ? 1 : 0);
  publish(ctx, "lang_combo", combo);
  auto* hint = new QLabel(qs(lang_hint(get_lang())), holder);
  publish(ctx, "lang_hint", hint);
  set_text_tone(hint, QColor("#555555"));
  row->addWidget(combo);
  row->addWidget(hint);
  row->addStretch(1);
  ctx.grid->addWidget(holder, ctx.row++, 0, 1, 2);
  // The hint is rebuilt from the language handed to the relabel hook, so it follows a change
  // without reading global state.
  ctx.tag_ui.relabel_fns.push_back([hint](const std::string& lang) { hint->setText(qs(lang_hint(lang))); });

  SettingsContext* c = &ctx;
  // A language change marks the window dirty and stages LANGUAGE. It sets the override, relabels
  // every registered text, and finally lets the caller push widget state. relabel_settings_window
  // reads get_lang() itself, so the override is set before it runs.
  QObject::connect(combo, &QComboBox::currentTextChanged, combo, [c](const QString& text) {
    run_guarded([&] {
      const std::string code = text.toStdString();
      c->dirty = true;
      c->lang_val = code;
      stage_setting(*c, "LANGUAGE", code);
      set_lang_override(code);
      relabel_settings_window(*c);
      if (c->config.push_widget_state_fn) c->config.push_widget_state_fn();
    });
  });
  return ctx.row;
}

// ---- Appearance ------------------------------------------------------------------------------

int build_appearance_section(SettingsContext& ctx) {
  add_header(ctx, "hdr_appearance", "settings.appearance", 10, 8);
  auto* holder = new QWidget(ctx.frm);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 2, 0, 6);
  auto* combo = make_combo(holder);
  for (const auto& name : theme_names()) combo->addItem(qs(name));
  combo->setMinimumWidth(text_width_chars(combo, kOptionChars) + 24);
  std::string initial;
  // A stored theme wins only when it is a non-blank string; otherwise the name comes from
  // env_theme_name().
  if (const Json v = stored(ctx, "KIVO_TTK_THEME"); v.is_string() && !trim(v.get<std::string>()).empty()) {
    initial = trim(v.get<std::string>());
  } else {
    initial = env_theme_name();
  }
  // The lookup uses the lowercased name. A stored "Darkly" matches an entry "darkly". A name not
  // in theme_names() gives -1, and the first theme is shown instead.
  const int index = combo->findText(qs(to_lower_ascii(initial)));
  combo->setCurrentIndex(index >= 0 ? index : 0);
  publish(ctx, "theme_combo", combo);
  row->addWidget(combo);
  row->addStretch(1);
  ctx.grid->addWidget(holder, ctx.row++, 0, 1, 2);

  SettingsContext* c = &ctx;
  QObject::connect(combo, &QComboBox::currentTextChanged, combo, [c](const QString& text) {
    run_guarded([&] {
      std::string name = trim(text.toStdString());
      // An empty combo text falls back to "flatly", so a blank theme name is never staged.
      if (name.empty()) name = "flatly";
      stage_setting(*c, "KIVO_TTK_THEME", name);
      // The theme is applied to the open windows at once, not when the settings are saved.
      apply_palette_best_effort(c->root, name);
      apply_windows_titlebar_theme_best_effort(c->root, name);
      apply_theme_to_all_windows_best_effort(c->root, name);
      fix_foregrounds_best_effort(c->root, name);
    });
  });
  return ctx.row;
}

// ---- Save location ---------------------------------------------------------------------------

int build_save_location_section(SettingsContext& ctx) {
  // This builder opens the quick-settings block, so it adds that section header before its own
  // save-location header.
  add_header(ctx, "hdr_quick", "settings.section.quick", 11, 4);
  add_header(ctx, "hdr_save", "settings.save_location.header", 10, 4);
  auto* label = new QLabel(qs(t("settings.text.save_directory")), ctx.frm);
  label->setWordWrap(true);
  publish(ctx, "save_dir_label", label);
  ctx.grid->addWidget(label, ctx.row++, 0, 1, 2);

  const Json sub = stored(ctx, "USE_KIVO_LOG_SUBFOLDER");
  // The subfolder switch defaults to on when the key was never stored.
  add_bool_row(ctx, "cb_use_kivo_log_subfolder", "USE_KIVO_LOG_SUBFOLDER", "settings.flag.use_kivo_log_subfolder",
               sub.is_null() ? true : str_bool(sub));

  auto* entry = new QLineEdit(ctx.frm);
  entry->setObjectName("save_dir_entry");
  const Json dir = stored(ctx, "SAVE_DIRECTORY");
  // A stored value that is not a string shows as an empty field.
  entry->setText(qs(dir.is_string() ? dir.get<std::string>() : ""));
  publish(ctx, "save_dir_entry", entry);
  // The entry and its label are recorded so relabel_settings_window can retranslate the label.
  ctx.quick_text_entries.push_back({"SAVE_DIRECTORY", "settings.text.save_directory", entry, label});

  auto* buttons = new QWidget(ctx.frm);
  auto* bl = new QHBoxLayout(buttons);
  bl->setContentsMargins(0, 0, 0, 0);
  bl->setSpacing(10);
  auto* browse = make_sized_button(buttons, "btn_browse_save_dir", t("settings.browse"), kButtonChars);
  auto* reset = make_sized_button(buttons, "btn_reset_save_dir", label_reset(), 8);
  bl->addWidget(browse);
  bl->addWidget(reset);
  ctx.browse_btns.emplace_back(browse);
  ctx.reset_buttons.emplace_back(reset);
  // The entry sits in column 0 and the button pair in column 1 of the same row; the row advances
  // only after both are placed.
  ctx.grid->addWidget(entry, ctx.row, 0);
  ctx.grid->addWidget(buttons, ctx.row++, 1);

  SettingsContext* c = &ctx;
  // Typed text is staged trimmed, once editing finishes, not on every keystroke.
  QObject::connect(entry, &QLineEdit::editingFinished, entry, [c, entry] {
    run_guarded([&] { stage_setting(*c, "SAVE_DIRECTORY", trim(entry->text().toStdString())); });
  });
  QObject::connect(browse, &QPushButton::clicked, browse, [c, entry] {
    run_guarded([&] {
      // An empty result means the picker was cancelled, so the entry and the stored value stay as
      // they were.
      const std::string chosen = pick_save_folder(*c, c->root, trim(entry->text().toStdString()));
      if (chosen.empty()) return;
      entry->setText(qs(chosen));
      stage_setting(*c, "SAVE_DIRECTORY", chosen);
    });
  });
  // Reset stages an empty string for the key rather than leaving the old value in place.
  QObject::connect(reset, &QPushButton::clicked, reset, [c, entry] {
    run_guarded([&] {
      entry->clear();
      stage_setting(*c, "SAVE_DIRECTORY", "");
    });
  });
  return ctx.row;
}

// ---- Quick toggles ---------------------------------------------------------------------------

int build_quick_bool_section(SettingsContext& ctx, bool include_project_subfolder, bool include_group_chat_subfolder,
                             bool include_code_chat_subfolder) {
  struct Toggle {
    const char* key;
    const char* label;
    bool shown;
  };
  // Only rows with `shown` set get a widget. Each name is "cb_" plus the lowercased key, so
  // TITLE_CONFIRM becomes "cb_title_confirm".
  const Toggle toggles[] = {
      {"TITLE_CONFIRM", "settings.flag.title_confirm", true},
      {"USE_PROJECT_SUBFOLDER", "settings.flag.use_project_subfolder", include_project_subfolder},
      {"USE_TEMPORARY_CHAT_SUBFOLDER", "settings.flag.use_temporary_chat_subfolder", true},
      {"USE_GROUP_CHAT_SUBFOLDER", "settings.flag.use_group_chat_subfolder", include_group_chat_subfolder},
      {"USE_CODE_CHAT_SUBFOLDER", "settings.flag.use_code_chat_subfolder", include_code_chat_subfolder},
  };
  for (const auto& tg : toggles) {
    if (!tg.shown) continue;
    add_bool_row(ctx, "cb_" + to_lower_ascii(tg.key), tg.key, tg.label, str_bool(stored(ctx, tg.key)));
  }
  return ctx.row;
}

// ---- Body elements ---------------------------------------------------------------------------

int build_body_settings_section(SettingsContext& ctx) {
  add_header(ctx, "body_hdr", "settings.body.include.header", 10, 12);
  // Both body switches default to on when never stored, unlike the quick toggles, which pass the
  // stored value to str_bool as is.
  for (auto [name, key, label] : {std::tuple{"body_cb_ts", "BODY_INCLUDE_TIMESTAMP", "settings.body.include.timestamp"},
                                  std::tuple{"body_cb_url", "BODY_INCLUDE_URL", "settings.body.include.url"}}) {
    const Json v = stored(ctx, key);
    add_bool_row(ctx, name, key, label, v.is_null() ? true : str_bool(v));
  }
  return ctx.row;
}

// ---- Advanced --------------------------------------------------------------------------------

int build_advanced_settings_section(SettingsContext& ctx) {
  const auto& bools = ctx.config.advanced_bool_keys;
  const auto& texts = ctx.config.advanced_text_keys;
  // With no advanced keys, no header is added and ctx.row comes back unchanged.
  if (bools.empty() && texts.empty()) return ctx.row;
  add_header(ctx, "hdr_detailed", "settings.section.detailed", 11, 8);
  for (const auto& key : bools) {
    const std::string lower = to_lower_ascii(key);
    // Names and label keys come from the key itself: "FOO_BAR" gives "cb_foo_bar" and
    // "settings.flag.foo_bar". These rows stage with update_env false.
    add_bool_row(ctx, "cb_" + lower, key, "settings.flag." + lower, str_bool(stored(ctx, key)), /*update_env=*/false);
  }
  // The separator is added only when text fields follow the switches.
  if (!texts.empty()) ctx.row = add_separator(ctx);
  SettingsContext* c = &ctx;
  for (const auto& key : texts) {
    const std::string lower = to_lower_ascii(key);
    auto* label = new QLabel(qs(t("settings.text." + lower)), ctx.frm);
    publish(ctx, "label_" + lower, label);
    ctx.grid->addWidget(label, ctx.row++, 0, 1, 2);
    auto* entry = new QLineEdit(ctx.frm);
    const Json v = stored(ctx, key);
    // Non-string values are shown as their JSON text: a stored 5 shows "5" and true shows "true".
    // Null shows empty.
    entry->setText(qs(v.is_null() ? "" : v.is_string() ? v.get<std::string>() : v.dump()));
    publish(ctx, "entry_" + lower, entry);
    ctx.grid->addWidget(entry, ctx.row++, 0, 1, 2);
    ctx.text_vars.push_back({key, "settings.text." + lower, entry, label});
    auto stage = [c, key, entry] {
      run_guarded([&] { stage_setting(*c, key, trim(entry->text().toStdString()), /*update_env=*/false); });
    };
    // textEdited fires only for user typing, so each keystroke is staged; editingFinished stages
    // the trimmed text once more when editing ends.
    QObject::connect(entry, &QLineEdit::textEdited, entry, stage);
    QObject::connect(entry, &QLineEdit::editingFinished, entry, stage);
  }
  return ctx.row;
}

// ---- Update check ----------------------------------------------------------------------------

int build_update_check_section(SettingsContext& ctx) {
  add_header(ctx, "hdr_update_check", "settings.update_check.header", 10, 4);
  add_bool_row(ctx, "cb_update_check_enabled", "UPDATE_CHECK_ENABLED", "settings.flag.update_check_enabled",
               str_bool(stored(ctx, "UPDATE_CHECK_ENABLED")));
  std::string version;
  try {
    // Any exception from the version callback, or a blank answer, leaves the shown version as "-".
    if (ctx.config.installed_version_fn) version = trim(ctx.config.installed_version_fn());
  } catch (...) {
    version.clear();
  }
  if (version.empty()) version = "-";
  // The version is captured by value, so relabelling refills the same number into the sentence of
  // the new language.
  auto text = [version](const std::string& lang) {
    return fill_placeholders(t("settings.update_check.current_version", std::nullopt, lang), {{"version", version}});
  };
  auto* label = make_hint(ctx.frm, "version_label", text(get_lang()), kHintColour);
  auto* holder = new QWidget(ctx.frm);
  auto* l = new QHBoxLayout(holder);
  l->setContentsMargins(18, 0, 0, 8);
  l->addWidget(label);
  // The label goes straight into tag_ui.widgets rather than through publish.
  ctx.tag_ui.widgets["version_label"] = label;
  ctx.grid->addWidget(holder, ctx.row++, 0, 1, 2);
  ctx.tag_ui.relabel_fns.push_back([label, text](const std::string& lang) { label->setText(qs(text(lang))); });
  return ctx.row;
}

// ---- Relabelling -----------------------------------------------------------------------------

void relabel_settings_window(SettingsContext& ctx) {
  // Without a root window there is nothing to relabel, and the call returns at once.
  if (!ctx.root) return;
  const std::string lang = get_lang();
  set_window_title_key(ctx.root, "settings.title");
  // Published widgets that no longer resolve are skipped.
  for (const auto& [name, key] : ctx.tag_ui.text_keys)
    if (QWidget* w = ctx.tag_ui.get(name)) set_widget_text(w, t(key, std::nullopt, lang));
  for (const auto& b : ctx.bool_vars)
    if (b.box) b.box->setText(qs(t(b.label_key, std::nullopt, lang)));
  for (const auto& e : ctx.quick_text_entries)
    if (e.label) e.label->setText(qs(t(e.label_key, std::nullopt, lang)));
  for (const auto& e : ctx.text_vars)
    if (e.label) e.label->setText(qs(t(e.label_key, std::nullopt, lang)));
  for (const auto& b : ctx.browse_btns)
    if (b) b->setText(qs(t("settings.browse", std::nullopt, lang)));
  for (const auto& b : ctx.reset_buttons)
    if (b) b->setText(qs(label_reset()));
  // Each hook runs in its own guard, so one failing hook does not stop the remaining ones or the
  // preview update.
  for (const auto& fn : ctx.tag_ui.relabel_fns) run_guarded([&] { fn(lang); });
  if (ctx.tag_ui.update_preview_fn) run_guarded(ctx.tag_ui.update_preview_fn);
  fix_foregrounds_best_effort(ctx.root);
}

}  // namespace kivo::ui::settings

// Ending the dialog: Apply and Close (child windows first, then everything the dialog holds
// validated and written by the store), Cancel (the live edits undone) and the close button
// (asks when something changed).
#include <QCheckBox>
#include <QLineEdit>

#include "core/localization.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "ui/settings/settings_sections.h"
#include "ui/settings/settings_state.h"
#include "ui/theme.h"

namespace kivo::ui::settings {

std::vector<QWidget*> open_children(SettingsContext& ctx) {
  std::vector<QWidget*> out;
  for (const auto& c : ctx.child_dialogs)
    if (c && window_exists(c)) out.push_back(c);
  return out;
}

void apply_and_close(SettingsContext& ctx) {
  DialogRoot* root = ctx.root;
  if (!root || !window_exists(root)) return;

  // 1. Child windows still open: their edits are saved first, or nothing is.
  bool stop = false;
  try {
    const auto children = open_children(ctx);
    if (!children.empty()) {
      if (ask(root, "settings_children_open_box", t("settings.title"), t("settings.details.open.confirm"),
              AskButtons::OkCancel) != Answer::Ok) {
        return;
      }
      for (QWidget* child : children) {
        auto it = ctx.child_dialog_apply_fns.find(child);
        if (it == ctx.child_dialog_apply_fns.end() || !it->second) {
          stop = true;
          break;
        }
        bool ok = false;
        try {
          ok = it->second();
        } catch (...) {
          ok = false;
        }
        if (!ok) {
          stop = true;
          break;
        }
      }
    }
  } catch (...) {
    log_swallowed_exception("settings: saving the open child windows failed");
  }
  if (stop) return;

  // 2. Collect; later entries win, staged values last.
  Json values = Json::object();
  for (const auto& [k, v] : ctx.staged.items()) values[k] = v;
  // The language is stored once chosen: here or before.
  if (ctx.language_chosen || ctx.staged.contains("LANGUAGE")) {
    const std::string lang = to_lower_ascii(trim(ctx.lang_val));
    values["LANGUAGE"] = lang.empty() ? "ja" : lang;
  }
  for (const auto& e : ctx.quick_text_entries)
    if (e.entry) values[e.key] = trim(e.entry->text().toStdString());
  if (Json formats = checked_formats(ctx); !formats.empty()) values["OUTPUT_FORMAT"] = formats;
  for (const auto& b : ctx.bool_vars)
    if (b.box) values[b.key] = b.box->isChecked();
  for (const auto& e : ctx.text_vars)
    if (e.entry) values[e.key] = trim(e.entry->text().toStdString());
  // Output details the user left alone keep their stored form (numbers stay numbers).
  for (const auto& [k, v] : ctx.pdf_settings.items())
    if (!ctx.close_baseline.contains(k) || ctx.close_baseline[k] != v) values[k] = v;
  if (ctx.tag_draft.dirty) {
    const TagDraft& d = ctx.tag_draft;
    values["TAG_LIST"] = d.list;
    values["TAG_ENABLED"] = d.enabled;
    if (!trim(d.pattern).empty()) values["TAG_PATTERN"] = d.pattern.find("{tag}") == std::string::npos ? "{tag}" : d.pattern;
    values["TAG_POSITION"] = d.position.empty() ? "tail" : d.position;
    values["TAG_APPLY_TO_FILENAME"] = d.apply_to_filename.value_or(true);
    values["TAG_APPLY_TO_BODY_TITLE"] = d.apply_to_body_title.value_or(ctx.config.tag_apply_to_body_title_default);
    values["SELECTION_ORDER"] = d.selection_order;
  }
  for (const auto& [k, v] : ctx.staged.items()) values[k] = v;
  for (const auto& b : ctx.bool_vars)
    if (values.contains(b.key)) values[b.key] = loose_bool(values[b.key]);
  // The store keeps the format list as a list; a staged comma-joined text is converted here.
  if (values.contains("OUTPUT_FORMAT") && values["OUTPUT_FORMAT"].is_string()) {
    Json list = format_set(values["OUTPUT_FORMAT"]);
    if (list.empty()) {
      values.erase("OUTPUT_FORMAT");
    } else {
      values["OUTPUT_FORMAT"] = list;
    }
  }

  // 3-4. Validated and written by the store; a refusal or a write failure keeps the dialog open.
  const std::string lang_before = get_lang();
  try {
    update_settings(values);
  } catch (const std::exception& e) {
    log_warning("settings: apply failed", {{"error", e.what()}});
    show_message(root, "settings_save_failed_box", QMessageBox::Critical, t("settings.title"),
                 fill_placeholders(t("settings.save_failed.dialog"), {{"error", e.what()}}));
    return;
  }

  // 5.
  ctx.saved = true;
  if (get_lang() != lang_before || ctx.env_snapshot["LANGUAGE"] != std::optional<std::string>(ctx.lang_val))
    push_widget_state(ctx);
  root->destroy_window();
}

void cancel_and_close(SettingsContext& ctx) {
  DialogRoot* root = ctx.root;
  const std::string lang_before = get_lang();
  restore_environment(ctx);
  restore_language(ctx);
  try {
    const std::string theme = env_theme_name();
    if (root) apply_palette_best_effort(root, theme);
    apply_theme_to_all_windows_best_effort(root, theme);
  } catch (...) {
  }
  ctx.staged = Json::object();
  ctx.child_dialog_apply_fns.clear();
  if (root) root->destroy_window();
  // Handlers run while the windows went away may have changed them again.
  restore_environment(ctx);
  restore_language(ctx);
  if (get_lang() != lang_before) push_widget_state(ctx);
}

void request_close(SettingsContext& ctx) {
  DialogRoot* root = ctx.root;
  if (!root || !window_exists(root)) return;
  if (!open_children(ctx).empty()) {
    if (ask(root, "settings_children_open_box", t("settings.title"), t("settings.details.open.confirm"),
            AskButtons::OkCancel) != Answer::Ok) {
      return;
    }
  }
  if (!has_unsaved_changes(ctx)) {
    cancel_and_close(ctx);
    return;
  }
  switch (ask(root, "settings_close_confirm_box", t("settings.title"), t("settings.close.confirm.message"),
              AskButtons::YesNoCancel)) {
    case Answer::Yes:
      apply_and_close(ctx);
      break;
    case Answer::No:
      cancel_and_close(ctx);
      break;
    default:
      break;
  }
}

}  // namespace kivo::ui::settings

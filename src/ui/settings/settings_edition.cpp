// This edition's settings dialog: its fixed configuration plus the hooks the composition root
// installs at start-up.
#include "core/registration.h"
#include "ui/settings/settings_dialog.h"

namespace kivo::ui::settings {

namespace {

struct EditionState {
  EditionSettingsHooks hooks;
  journal::RecoverySaveFn recovery_save;
  journal::RecoveryLogFn recovery_log;
};
EditionState& edition_state() {
  static EditionState state;
  return state;
}

}  // namespace

// Builds a fresh configuration on every call, so it reflects whatever hooks have been installed by
// the time the dialog opens.
DialogConfig edition_dialog_config() {
  DialogConfig c;
  c.appdata_env_key = "LOCALAPPDATA";
  // When tool_id() is empty, a fixed folder name is used instead.
  c.app_dir_name = tool_id().empty() ? "ChatGPT_KIVO" : tool_id();
  c.include_project_subfolder = true;
  c.include_group_chat_subfolder = edition_state().hooks.group_chats;
  c.include_code_chat_subfolder = false;
  c.tag_apply_to_body_title_default = true;
  c.stage_format_as_list = false;
  c.include_project_title = true;
  const EditionState& st = edition_state();
  c.install_pdf_library_fn = st.hooks.install_pdf_library;
  c.has_pdf_library_fn = st.hooks.has_pdf_library;
  c.installed_version_fn = st.hooks.installed_version;
  c.push_widget_state_fn = st.hooks.push_widget_state;
  // The recovery callbacks are copied only when at least one of them is installed; otherwise the
  // configuration keeps its own defaults for both fields.
  if (st.recovery_save || st.recovery_log) {
    c.recovery_save_fn = st.recovery_save;
    c.recovery_log_fn = st.recovery_log;
  }
  return c;
}

void install_edition_settings_hooks(EditionSettingsHooks hooks) { edition_state().hooks = std::move(hooks); }

void install_recovery_callbacks(journal::RecoverySaveFn save_fn, journal::RecoveryLogFn log_fn) {
  edition_state().recovery_save = std::move(save_fn);
  edition_state().recovery_log = std::move(log_fn);
}

bool show_edition_settings_panel(QWidget* parent) {
  // The configuration lives on this stack frame, so the pointer passed on is valid only for the
  // duration of show_settings_panel.
  const DialogConfig config = edition_dialog_config();
  return show_settings_panel(parent, &config);
}

}  // namespace kivo::ui::settings

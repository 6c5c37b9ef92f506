// The settings dialog: the one place where the user edits the settings file interactively.
//
// Edits are staged in the dialog's context and, for most keys, written into the process
// environment at once so the rest of the program follows them live (language and theme switch
// live too). Only "Apply and Close" writes the settings file; Cancel, or closing without saving,
// puts the environment, the language and the theme back as they were when the dialog opened.
//
// Sections (language, appearance, save location, output formats, quick toggles, auto-recovery,
// title and tags, body elements, advanced, update check) are builders that add rows to the
// dialog's scrollable content grid; they are declared in settings_sections.h.
#pragma once

#include <QPointer>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "journal/recovery.h"
#include "ui/dialog_foundation.h"

class QCheckBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace kivo::ui::settings {

// ---- Configuration and hooks -----------------------------------------------------------------

// A font file offered for PDF output under a readable name.
struct FontChoice {
  std::string name;
  std::string path;
  bool operator==(const FontChoice&) const = default;
};

// Pickers; nullopt when the user cancelled. `filters` uses Qt's "Name (*.a *.b);;..." form.
using PickDirectoryFn =
    std::function<std::optional<std::string>(QWidget* parent, const std::string& title, const std::string& start)>;
using PickFileFn = std::function<std::optional<std::string>(QWidget* parent, const std::string& title,
                                                            const std::string& start, const std::string& filters)>;

// Per-edition configuration, with the hooks of other subsystems. Defaults are the shared ones;
// edition_dialog_config() gives this edition's values.
struct DialogConfig {
  // Where the main process's pid file lives: <$appdata_env_key or the app-data root>/<app_dir_name>.
  std::string appdata_env_key = "LOCALAPPDATA";
  std::string app_dir_name = "Claude_KIVO";
  bool include_project_subfolder = true;
  bool include_group_chat_subfolder = false;
  bool include_code_chat_subfolder = false;
  // TAG_APPLY_TO_BODY_TITLE when the tag draft has no value.
  bool tag_apply_to_body_title_default = true;
  // PDF support. The installer runs on a worker thread and must not touch any widget; it returns
  // whether PDF output works afterwards. Empty `has_pdf_library_fn`: support counts as missing.
  std::function<bool()> install_pdf_library_fn;
  std::function<bool()> has_pdf_library_fn;
  // Stage OUTPUT_FORMAT as a list instead of comma-joined text.
  bool stage_format_as_list = false;
  bool include_project_title = true;
  // Handed to the auto-recovery section; without a save function its check button is disabled.
  journal::RecoverySaveFn recovery_save_fn;
  journal::RecoveryLogFn recovery_log_fn;

  // The journals' platform name; empty: the tool id without "_KIVO".
  std::string platform_name;
  // The installed version shown under the update check; empty result or no hook: "-".
  std::function<std::string()> installed_version_fn;
  // Called after the display language changed (tried live, applied, or restored by Cancel), so
  // the browser widget can relabel itself.
  std::function<void()> push_widget_state_fn;
  // Settings of the advanced part (none in this edition): check boxes and text entries, labelled
  // by "settings.flag.<key lower-cased>" and "settings.text.<key lower-cased>".
  std::vector<std::string> advanced_bool_keys;
  std::vector<std::string> advanced_text_keys;
  // The main process's pid file; default <appdata>/<app_dir_name>/kivo_main.pid.
  std::optional<std::filesystem::path> main_pid_file;
  // Defaults: Qt's folder and file dialogs.
  PickDirectoryFn pick_directory;
  PickFileFn pick_file;
  // The PDF font list; default: pdf_font_catalogue().
  std::function<std::vector<FontChoice>()> pdf_fonts_fn;
};

// This edition's configuration, with the hooks installed below.
DialogConfig edition_dialog_config();

// Hooks the composition root installs once at start-up for the edition's entry point.
struct EditionSettingsHooks {
  std::function<bool()> has_pdf_library;
  std::function<bool()> install_pdf_library;
  std::function<std::string()> installed_version;
  std::function<void()> push_widget_state;
  bool group_chats = true;  // the service has group chats: offer their subfolder
};
void install_edition_settings_hooks(EditionSettingsHooks hooks);
void install_recovery_callbacks(journal::RecoverySaveFn save_fn, journal::RecoveryLogFn log_fn = nullptr);

// The edition's entry (widget settings button, the import page's settings request): its fixed
// configuration plus the installed hooks. Same result as show_settings_panel.
bool show_edition_settings_panel(QWidget* parent = nullptr);

// ---- Context ---------------------------------------------------------------------------------

// The tag settings being edited; stored by Apply and Close only when dirty.
struct TagDraft {
  std::vector<std::string> list;     // every tag, display order
  std::vector<std::string> enabled;  // checked tags
  std::string pattern;               // may be empty or lack "{tag}"; fixed on display and apply
  std::string position = "tail";     // "head" or "tail"
  std::optional<bool> apply_to_filename;
  std::optional<bool> apply_to_body_title;
  // Title part keys and tag names, each once, in the order the user checked them.
  std::vector<std::string> selection_order;
  bool has_selection_order = false;
  bool dirty = false;
};

// A check box editing a boolean setting.
struct BoolSetting {
  std::string key;
  std::string label_key;
  QPointer<QCheckBox> box;
};

// An entry editing a text setting, with its label.
struct TextSetting {
  std::string key;
  std::string label_key;
  QPointer<QLineEdit> entry;
  QPointer<QLabel> label;
};

// Widgets and callbacks the sections publish for one another and for relabelling.
struct TagUi {
  std::map<std::string, QPointer<QWidget>> widgets;
  // Published name -> translation key, relabelled on a language change.
  std::map<std::string, std::string> text_keys;
  // Texts that are not a plain key (hints, counts, mode-dependent buttons).
  std::vector<std::function<void(const std::string& lang)>> relabel_fns;
  std::function<void()> update_preview_fn;
  // Makes clicks on `widget` (and what it holds) take the keyboard focus away from entries.
  std::function<void(QWidget* widget)> focus_clear_fn;

  QWidget* get(const std::string& name) const;
};

struct SettingsContext {
  SettingsContext() = default;
  SettingsContext(const SettingsContext&) = delete;
  SettingsContext& operator=(const SettingsContext&) = delete;
  // Deletes the window (and its child windows) when it still exists.
  ~SettingsContext();

  DialogConfig config;
  QPointer<DialogRoot> root;
  QPointer<QWidget> frm;        // content; sections add rows to `grid`
  QGridLayout* grid = nullptr;  // column 0 stretches, column 1 does not
  QPointer<QScrollArea> canvas;
  Json persisted = Json::object();  // the settings as loaded at open
  bool dirty = false;
  bool saved = false;
  Json staged = Json::object();
  // Environment variable -> its value at open (nullopt: unset). Grows when a variable outside
  // the fixed list is first written, so Cancel restores everything the dialog touched.
  std::map<std::string, std::optional<std::string>> env_snapshot;
  int row = 0;
  TagUi tag_ui;
  std::vector<QPointer<QWidget>> child_dialogs;
  // Saves a child window's edits into the context; returns false (or throws) on failure.
  std::map<QWidget*, std::function<bool()>> child_dialog_apply_fns;
  std::string lang_val = "ja";
  // Whether the settings file holds a language; without one the language follows the desktop
  // until the user picks one here.
  bool language_chosen = false;
  QPointer<QCheckBox> fmt_html_var, fmt_txt_var, fmt_md_var, fmt_pdf_var;
  std::vector<TextSetting> quick_text_entries;  // the save directory
  std::vector<QPointer<QPushButton>> reset_buttons, browse_btns;
  std::vector<BoolSetting> bool_vars;
  std::vector<TextSetting> text_vars;  // advanced part
  TagDraft tag_draft;
  // Output details (folders, subfolder switches, HTML and PDF values), stored whole on apply.
  Json pdf_settings = Json::object();
  std::string last_geom;
  Json close_baseline = Json::object();
  // Set once the dialog is complete (after placing); the close button then asks.
  bool complete = false;
  // Internals of the open dialog (watcher, widget poll) and per-section state by name.
  std::shared_ptr<void> internals;
  std::map<std::string, std::shared_ptr<void>> section_state;
};

// ---- Entry points ----------------------------------------------------------------------------

// Opens the dialog and waits until it is closed. True when it closed by a successful Apply and
// Close; false otherwise, also when an open dialog was only brought forward. A null `config`
// means the shared defaults. Without a parent the dialog is a window of its own and, when the
// pid file names another process, closes when that process ends.
bool show_settings_panel(QWidget* parent = nullptr, const DialogConfig* config = nullptr);

// The window built but not shown (no sections yet); finalize_dialog places and shows it.
std::unique_ptr<SettingsContext> create_settings_dialog(QWidget* parent, const DialogConfig& config);
void finalize_dialog(SettingsContext& ctx);

// The open settings window, or nullptr.
QWidget* open_settings_window();

// ---- Staging ---------------------------------------------------------------------------------

// Records an edit: TITLE_SEPARATOR normalised; with `convert_output_format` a list value of
// OUTPUT_FORMAT becomes comma-joined text; then staged, the dialog marked dirty and, with
// `update_env`, the variable named like the key set (booleans "1"/"0", lists comma-joined, null
// removes it).
void stage_setting(SettingsContext& ctx, const std::string& key, const Json& value, bool update_env = true,
                   bool convert_output_format = false);

// Sets an environment variable, remembering its value at open first so Cancel restores it.
void set_env_tracked(SettingsContext& ctx, const std::string& name, const std::optional<std::string>& value);

// Writes one key straight into the settings file and the environment; failures are ignored.
void save_partial(const std::string& key, const Json& value);

// The text a value takes in the environment; nullopt for null.
std::optional<std::string> env_text(const std::string& key, const Json& value);

// ---- Lifecycle steps (the buttons and the close button call these) ---------------------------

void apply_and_close(SettingsContext& ctx);
void cancel_and_close(SettingsContext& ctx);
void request_close(SettingsContext& ctx);
bool has_unsaved_changes(SettingsContext& ctx);
// Records the state the unsaved-change check compares against.
void take_close_baseline(SettingsContext& ctx);

// ---- Shared widget helpers -------------------------------------------------------------------

// A stored flag for initialising a check box: booleans as they are, integers true only when 1,
// other values true only when the trimmed lower-cased text is "1" or "true".
bool str_bool(const Json& value);
// The reset button text of the current language.
std::string label_reset();
// A themed check box in the primary colour.
QCheckBox* create_checkbutton(QWidget* parent, const std::string& text, std::function<void(bool)> on_toggle = {});
// A horizontal rule across both grid columns; returns the next row.
int add_separator(SettingsContext& ctx);

}  // namespace kivo::ui::settings

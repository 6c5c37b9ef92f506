// The sections of the settings dialog and the helpers they share. Each builder adds its rows to
// the content grid at ctx.row, publishes its widgets in ctx.tag_ui (object names equal the
// published names, so tests and relabelling find them) and returns the next free row.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QMargins>
#include <QMessageBox>
#include <QPointer>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/settings/settings_dialog.h"

class QComboBox;
class QHBoxLayout;
class QPushButton;

namespace kivo::ui::settings {

// ---- Sections --------------------------------------------------------------------------------

int build_language_section(SettingsContext& ctx);
int build_appearance_section(SettingsContext& ctx);
int build_save_location_section(SettingsContext& ctx);
int build_output_formats_section(SettingsContext& ctx, const Json& persisted, bool stage_format_as_list,
                                 std::function<bool()> install_pdf_library_fn,
                                 std::function<bool()> has_pdf_library_fn);
int build_quick_bool_section(SettingsContext& ctx, bool include_project_subfolder, bool include_group_chat_subfolder,
                             bool include_code_chat_subfolder);
int build_crash_buffer_section(SettingsContext& ctx, const std::string& platform,
                               journal::RecoverySaveFn recovery_save_fn, journal::RecoveryLogFn recovery_log_fn);
int build_title_settings_section(SettingsContext& ctx, bool include_project = true);
int build_tag_section(SettingsContext& ctx);
int build_body_settings_section(SettingsContext& ctx);
int build_advanced_settings_section(SettingsContext& ctx);
int build_update_check_section(SettingsContext& ctx);

// Relabels the settings window in the current language and refreshes the preview.
void relabel_settings_window(SettingsContext& ctx);

// Child windows opened from the sections (each open at most once; a second request raises it).
void open_title_details_dialog(SettingsContext& ctx);
void open_output_details_dialog(SettingsContext& ctx);
void open_crash_buffer_details(SettingsContext& ctx);

// ---- Layout helpers --------------------------------------------------------------------------

inline constexpr int kButtonChars = 14;  // detail and browse buttons
inline constexpr int kOptionChars = 10;  // option menus
inline constexpr int kHintColour = 0x666666;

// Publishes a widget under `name` (also its object name); with a key it is relabelled by it.
void publish(SettingsContext& ctx, const std::string& name, QWidget* widget, const std::string& key = {});
// Sets the text of a label, button or group box.
void set_widget_text(QWidget* widget, const std::string& text);
// A bold header across both columns, `top` pixels below the previous row.
QLabel* add_header(SettingsContext& ctx, const std::string& name, const std::string& key, int point_size = 10,
                   int top = 12);
// A push button at least `chars` characters wide.
QPushButton* make_sized_button(QWidget* parent, const std::string& name, const std::string& text, int chars,
                               const std::string& bootstyle = "secondary");
// An option menu drawn flat, with a plain chevron instead of the style's framed button.
QComboBox* make_combo(QWidget* parent);
// A check box for a boolean setting across both columns, staged as a boolean on every change and
// relabelled with the window.
QCheckBox* add_bool_row(SettingsContext& ctx, const std::string& name, const std::string& key,
                        const std::string& label_key, bool initial, bool update_env = true, int indent = 0);
// The folder picker for a save folder (the configured one, else Qt's); empty when cancelled.
std::string pick_save_folder(SettingsContext& ctx, QWidget* parent, const std::string& start);
// A grey hint label, wrapped.
QLabel* make_hint(QWidget* parent, const std::string& name, const std::string& text, int colour = kHintColour);
// The widgets side by side at the left of a row of their own; `spacing` < 0 keeps the style's.
QWidget* row_of(QWidget* parent, std::initializer_list<QWidget*> widgets, QMargins margins = {}, int spacing = -1);

// ---- Child windows ---------------------------------------------------------------------------

// A themed, non-resizable window of the settings window, listed in ctx.child_dialogs until it is
// destroyed (its entries are removed then). Not shown yet.
DialogRoot* create_child_window(SettingsContext& ctx, const std::string& object_name, const std::string& title_key);
void register_child_apply(SettingsContext& ctx, QWidget* child, std::function<bool()> apply_fn);
// Shows a child window transient to the settings window, with the focus, then the icon,
// registration and keep-on-top 50 ms later.
void show_child_window(SettingsContext& ctx, DialogRoot* child);
// Raises and focuses `window` when it is open (a second request for a child window brings the
// first forward); false when it is not.
bool raise_if_open(QWidget* window);
// Stores the window's geometry under `key`, then closes it for good.
void store_geometry_and_close(DialogRoot* window, const std::string& key);
// What the close button of a child window with Save and Cancel buttons does: unchanged, it
// discards; otherwise it asks "save changes?" and saves then closes (Yes; a failed save keeps the
// window), discards (No) or stays (Cancel).
struct ChildCloseSteps {
  std::function<bool()> changed;
  std::function<bool()> save;
  std::function<void()> close;
  std::function<void()> discard;
};
void ask_on_child_close(DialogRoot* window, const std::string& box_name, const std::string& title_key,
                        ChildCloseSteps steps);
// The Save and Close buttons of a child window, at the right of a row the caller adds.
struct DetailsButtons {
  QHBoxLayout* row;
  QPushButton* save;
  QPushButton* close;
};
DetailsButtons make_details_buttons(QWidget* window);
// Sets a window title from a key ("[TEST] " in front in test mode once the window is shown).
void set_window_title_key(QWidget* window, const std::string& key);
// Relabels `fn` on every language change while `window` exists (on the GUI thread).
void listen_for_language(QWidget* window, std::function<void()> fn);

// The "you cannot remove them all" window: at most one per object name; closes when it loses the
// focus or on OK.
void show_validation_warning(SettingsContext& ctx, const std::string& object_name, const std::string& geometry_key,
                             const std::string& text_key);

// ---- Message boxes ---------------------------------------------------------------------------

enum class Answer { Yes, No, Cancel, Ok };
enum class AskButtons { OkCancel, YesNo, YesNoCancel };
// A themed question box owned by `parent`; Cancel (or No for YesNo) when it fails.
Answer ask(QWidget* parent, const std::string& object_name, const std::string& title, const std::string& text,
           AskButtons buttons);
void show_message(QWidget* parent, const std::string& object_name, QMessageBox::Icon icon, const std::string& title,
                  const std::string& text);

// ---- Entries ---------------------------------------------------------------------------------

inline constexpr const char* kOpenBox = "\u2423";  // ␣ shows a space

// Spaces shown as ␣, read back as spaces.
std::string show_spaces(const std::string& value);
std::string read_spaces(const std::string& shown);
bool has_invalid_fs_chars(const std::string& text);

// An entry whose value may contain spaces (shown as ␣). `set_value` keeps the cursor index.
class SymbolEntry : public QLineEdit {
 public:
  SymbolEntry(QWidget* parent, int width_chars);
  std::string value() const { return read_spaces(text().toStdString()); }
  void set_value(const std::string& value);
  std::function<void()> on_focus_out;
  std::function<void()> on_focus_in;

 protected:
  void focusOutEvent(QFocusEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
};

// The note below an entry that invalid file-name characters were replaced; hides itself after
// two seconds (restarting when shown again).
class InvalidCharPopup {
 public:
  explicit InvalidCharPopup(DialogRoot* window);
  void show_below(QWidget* entry);
  void hide();
  QLabel* label() const { return label_; }

 private:
  QPointer<DialogRoot> window_;
  QPointer<QLabel> label_;
  std::optional<int> timer_;
};

// A separator entry: placeholder `none_key` while empty, invalid characters replaced by their
// full-width forms (with the popup), at most `max_chars` characters. `on_change` gets the
// normalised value after every edit.
SymbolEntry* make_separator_entry(QWidget* parent, const std::string& name, const std::string& value,
                                  const std::string& none_key, std::size_t max_chars, InvalidCharPopup* popup,
                                  std::function<void(const std::string&)> on_change);
std::string normalize_separator(const std::string& value, std::size_t max_chars);

// ---- Rules shared with the tests -------------------------------------------------------------

// A date ("Y", "m", "d") or time ("H", "M", "S") format read as components in order of
// appearance and the text between the first two ("%I" counts as the hour).
struct FormatReading {
  std::vector<char> order;
  std::optional<std::string> separator;  // nullopt when fewer than two components were found
};
FormatReading read_date_time_format(const std::string& format, bool time);
// The checked components in `order` joined by the separator; the default when none is checked.
std::string rebuild_date_time_format(const std::vector<char>& order, const std::set<char>& checked,
                                     const std::string& separator, bool time);

// The preview line: tags (already written with their pattern) before or after the title,
// separated by single spaces, when `show_tags`.
std::string compose_preview(const std::string& title, const std::vector<std::string>& tags, bool head, bool show_tags);

// Output details numbers: decimal for margin and line spacing, whole for font sizes.
bool is_decimal_text(const std::string& text);
bool is_whole_number_text(const std::string& text);

// The tag to add for the text typed in the new-tag entry; empty: nothing to add.
std::string clean_new_tag(const std::string& typed);

// The PDF font list: the Windows font files of the catalogue that exist, then the fonts
// fontconfig lists with Japanese coverage (one per file).
std::vector<FontChoice> pdf_font_catalogue();
const std::vector<FontChoice>& windows_font_table();

}  // namespace kivo::ui::settings

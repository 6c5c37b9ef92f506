// The title builder: which parts make up a file base name and in which order, the separator
// between them, the date and time formats (details window) and the live preview.
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <ctime>

#include "core/localization.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "save/title_names.h"
#include "ui/settings/settings_sections.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace kivo::ui::settings {

namespace {

// Key under which this section's TitleState is kept in ctx.section_state; state_of looks it up
// again, and each handler fetches the state anew through it.
constexpr const char* kStateKey = "title";
// Key for the details child window, used both to create it and to store its geometry when it
// closes.
constexpr const char* kDetailsKey = "title_details_dialog";
// Length cap for the title separator, passed both to normalize_separator and to the separator
// entry.
constexpr std::size_t kTitleSepMax = 16;
// The stored date and time separators are limited to 8 characters.
constexpr std::size_t kDateTimeSepMax = 8;
// Only the first 50 entries of the tag draft's list count as shown, so a selected tag further down
// the list never reaches the preview.
constexpr std::size_t kMaxShownTags = 50;

// State shared by the section builder, its click handlers and update_preview; widgets are held as
// QPointer, so a deleted widget reads as null and is skipped rather than dereferenced.
struct TitleState {
  bool include_project = true;
  // Holds "project" only when the section was built with include_project; is_part_key and the
  // reset order both rely on this list.
  std::vector<std::string> part_keys;  // offered parts, in their fixed order
  // Keyed by part key; is_checked treats a missing or destroyed box as unchecked.
  std::map<std::string, QPointer<QCheckBox>> boxes;
  QPointer<SymbolEntry> separator;
  std::shared_ptr<InvalidCharPopup> popup;
  QPointer<QLabel> preview;
  QPointer<DialogRoot> details;
};

// Yields nullptr before the section is built, and the callers then return early; the cast assumes
// whatever is stored under kStateKey is a TitleState.
std::shared_ptr<TitleState> state_of(SettingsContext& ctx) {
  auto it = ctx.section_state.find(kStateKey);
  return it == ctx.section_state.end() ? nullptr : std::static_pointer_cast<TitleState>(it->second);
}

bool is_part_key(const TitleState& st, const std::string& key) {
  return std::find(st.part_keys.begin(), st.part_keys.end(), key) != st.part_keys.end();
}

bool is_checked(const TitleState& st, const std::string& key) {
  auto it = st.boxes.find(key);
  return it != st.boxes.end() && it->second && it->second->isChecked();
}

// The checked parts in the order the user checked them.
std::vector<std::string> checked_parts(SettingsContext& ctx, const TitleState& st) {
  // Checked parts come first in the tag draft's selection order, and any checked part missing from
  // that order follows in fixed order; for example, selection order [tagA, time, date] with date,
  // time and title checked gives [time, date, title].
  std::vector<std::string> out;
  for (const auto& k : ctx.tag_draft.selection_order)
    if (is_part_key(st, k) && is_checked(st, k) && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  for (const auto& k : st.part_keys)
    if (is_checked(st, k) && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  return out;
}

void rebuild_title_parts(SettingsContext& ctx, const TitleState& st) {
  // Stages the comma-joined list, for example "time,date,title".
  stage_setting(ctx, "TITLE_PARTS", join(checked_parts(ctx, st), ","));
}

// A format or separator as the rest of the program sees it now: staged, else the environment,
// else the stored setting.
std::string current_text(SettingsContext& ctx, const std::string& key) {
  // A staged value that is not a string falls through to the environment instead of being used.
  if (ctx.staged.contains(key) && ctx.staged[key].is_string()) return ctx.staged[key].get<std::string>();
  if (const auto env = env_get(key)) return *env;
  // A missing or non-string stored value gives an empty string, which callers replace with a
  // default through non_blank_or.
  const Json v = ctx.persisted.contains(key) ? ctx.persisted[key] : Json();
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string non_blank_or(const std::string& s, const std::string& fallback) {
  // Only the blank test trims; a non-blank value is returned with its spaces kept.
  return trim(s).empty() ? fallback : s;
}

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r is the reentrant POSIX form, so no shared static tm is involved.
  localtime_r(&now, &tm);
  return tm;
}

// Inserts break opportunities after separators so a long name can wrap in the preview.
QString wrappable(const std::string& text, const std::string& separator) {
  // Only the displayed text gets these zero-width spaces; the raw text is kept separately in the
  // previewText property.
  QString s = qs(text);
  const QString zwsp(QChar(0x200B));
  for (const QString& sep : {qs(separator), QString("_"), QString("-")}) {
    // An empty separator has nothing to mark, and a plain space is already a wrap point for a
    // word-wrapped label.
    if (sep.isEmpty() || sep == " ") continue;
    s.replace(sep, sep + zwsp);
  }
  return s;
}

void update_preview(SettingsContext& ctx) {
  auto st = state_of(ctx);
  // Returns quietly until the section has built its preview label, or after that label is
  // destroyed.
  if (!st || !st->preview) return;
  std::vector<std::string> parts = checked_parts(ctx, *st);
  // With nothing checked the preview still shows a name made of every offered part.
  if (parts.empty()) parts = st->part_keys;
  // Without an entry the separator falls back to an underscore; otherwise the entry text is capped
  // at 16 characters.
  const std::string separator = st->separator ? normalize_separator(st->separator->value(), kTitleSepMax) : "_";
  Json settings = {{"TITLE_PARTS", join(parts, ",")},
                   {"TITLE_SEPARATOR", separator},
                   {"DATE_FORMAT", non_blank_or(current_text(ctx, "DATE_FORMAT"), "%Y_%m_%d")},
                   {"TIME_FORMAT", non_blank_or(current_text(ctx, "TIME_FORMAT"), "%H%M%S")}};
  // Translated placeholder strings stand in for the real title and project, and the current local
  // time fills the date and time parts.
  const std::string title = save::build_basename(t("settings.title_parts.title"), t("settings.title_parts.project"),
                                                 local_now(), settings);

  const TagDraft& d = ctx.tag_draft;
  std::string pattern = d.pattern;
  // A pattern lacking {tag} would drop the tag name, so the bare tag is shown instead.
  if (pattern.find("{tag}") == std::string::npos) pattern = "{tag}";
  std::set<std::string> shown;
  for (std::size_t i = 0; i < d.list.size() && i < kMaxShownTags; ++i) shown.insert(d.list[i]);
  const std::set<std::string> enabled(d.enabled.begin(), d.enabled.end());
  std::vector<std::string> tags;
  // A tag appears only if it is not a title part, is among the shown entries and is enabled; tags
  // keep their selection order.
  for (const auto& name : d.selection_order)
    if (!is_part_key(*st, name) && shown.count(name) && enabled.count(name)) tags.push_back(replace_all(pattern, "{tag}", name));
  // Tags show unless both targets are off; when unset, the filename target counts as on and the
  // body title as off.
  const bool show_tags = d.apply_to_filename.value_or(true) || d.apply_to_body_title.value_or(false);
  // compose_preview gets the tags and a flag that is true only when the position is "head".
  const std::string text = compose_preview(title, tags, d.position == "head", show_tags);
  st->preview->setProperty("previewText", qs(text));
  st->preview->setText(wrappable(text, separator));
}

void show_parts_warning(SettingsContext& ctx) {
  SettingsContext* c = &ctx;
  // The warning is queued on the root's job list with a delay of 10 instead of shown inside the
  // click handler; the raw context pointer assumes the context outlives the queued job.
  ctx.root->jobs().after(10, [c] {
    show_validation_warning(*c, "title_parts_warning", "title_parts_warning",
                            "settings.title_parts.validation.cannot_remove_all");
  });
}

// ---- Details window: one block (date or time) ------------------------------------------------

struct FormatBlock {
  // Selects the time block (H, M, S) rather than the date block (Y, m, d) in every helper that
  // branches on it.
  bool time = false;
  std::string format_key, separator_key;
  // The checked components in the order the user chose; format() builds the format string from
  // this order.
  std::vector<char> order;
  std::map<char, QPointer<QCheckBox>> boxes;
  QPointer<SymbolEntry> separator;
  QPointer<QLabel> label;
  QPointer<QLabel> sep_label;
  QPointer<QPushButton> reset;
  // Values read when the window opened: Cancel restores the format from these, and changed()
  // compares against both.
  std::string initial_format;
  std::string initial_separator;
  // Set by refresh on any edit; changed() ignores a block that was never touched.
  bool touched = false;

  std::set<char> checked() const {
    std::set<char> out;
    // Destroyed boxes are skipped, so they count as unchecked.
    for (const auto& [c, b] : boxes)
      if (b && b->isChecked()) out.insert(c);
    return out;
  }
  std::string format() const {
    // The separator is read straight from the entry, so callers need not pass it along.
    return rebuild_date_time_format(order, checked(), separator ? separator->value() : "", time);
  }
};

// The fixed component order for the checkboxes and for the block's reset button.
const char* natural(bool time) { return time ? "HMS" : "Ymd"; }

std::string component_key(bool time, char c) {
  // Any letter other than the first two falls through to second for time and to day for date.
  if (time) return c == 'H' ? "settings.details.time.hour" : c == 'M' ? "settings.details.time.minute" : "settings.details.time.second";
  return c == 'Y' ? "settings.details.date.year" : c == 'm' ? "settings.details.date.month" : "settings.details.date.day";
}

// The initial value of a details setting: staged, else the settings file read afresh, else the
// values loaded at open.
std::string details_initial(SettingsContext& ctx, const std::string& key, const Json& fresh) {
  // Like current_text, but it skips the environment and puts the freshly loaded settings file
  // before the values loaded when the settings opened.
  if (ctx.staged.contains(key) && ctx.staged[key].is_string()) return ctx.staged[key].get<std::string>();
  if (fresh.contains(key) && fresh[key].is_string()) return fresh[key].get<std::string>();
  if (ctx.persisted.contains(key) && ctx.persisted[key].is_string()) return ctx.persisted[key].get<std::string>();
  return {};
}

}  // namespace

int build_title_settings_section(SettingsContext& ctx, bool include_project) {
  // Builds the title row, its Details and Reset buttons, the preview, the import-naming flag and
  // then the tag section, and returns the next free grid row.
  auto st = std::make_shared<TitleState>();
  st->include_project = include_project;
  st->part_keys = include_project ? std::vector<std::string>{"date", "time", "project", "title"}
                                  : std::vector<std::string>{"date", "time", "title"};
  st->popup = std::make_shared<InvalidCharPopup>(ctx.root);
  // Registered before any widget exists, so every handler created below can find the state.
  ctx.section_state[kStateKey] = st;
  SettingsContext* c = &ctx;

  // A non-string stored value parses as empty; each piece is trimmed, lowercased, and kept only if
  // it is an offered part and not already listed. For example, " Time ,DATE,time,foo" gives [time,
  // date], and "project" is dropped when the section has no project part.
  const Json parts_v = ctx.persisted.value("TITLE_PARTS", Json("date,time,project,title"));
  std::vector<std::string> parts;
  for (const auto& p : split(parts_v.is_string() ? parts_v.get<std::string>() : "", ',')) {
    const std::string k = to_lower_ascii(trim(p));
    if (!k.empty() && is_part_key(*st, k) && std::find(parts.begin(), parts.end(), k) == parts.end()) parts.push_back(k);
  }
  std::string separator;
  // An environment value wins over the stored one; only the stored one passes through
  // normalize_title_separator, and both are then capped at 16 characters.
  if (const auto env = env_get("TITLE_SEPARATOR")) {
    separator = *env;
  } else if (ctx.persisted.contains("TITLE_SEPARATOR")) {
    separator = normalize_title_separator(ctx.persisted["TITLE_SEPARATOR"]);
  }
  separator = normalize_separator(separator, kTitleSepMax);
  // The order is seeded only once, so an order already held in the tag draft survives a rebuild of
  // the section.
  if (!ctx.tag_draft.has_selection_order) {
    ctx.tag_draft.selection_order = parts;
    ctx.tag_draft.has_selection_order = true;
  }

  add_header(ctx, "hdr_title", "settings.title_parts.header", 10, 12);
  auto* holder = new QWidget(ctx.frm);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 2, 0, 6);
  row->setSpacing(10);
  for (const auto& key : st->part_keys) {
    auto* box = create_checkbutton(holder, t("settings.title_parts." + key));
    box->setChecked(std::find(parts.begin(), parts.end(), key) != parts.end());
    publish(ctx, "title_part_" + key, box, "settings.title_parts." + key);
    st->boxes[key] = box;
    row->addWidget(box);
    // Runs after Qt has already toggled the box, so on an uncheck an empty checked_parts means the
    // user just cleared the last part.
    QObject::connect(box, &QCheckBox::clicked, box, [c, key, box](bool checked) {
      run_guarded([&] {
        auto cur = state_of(*c);
        if (!cur) return;
        auto& order = c->tag_draft.selection_order;
        if (checked) {
          // A newly checked part goes to the end of the selection order, so it comes last in the
          // title.
          if (std::find(order.begin(), order.end(), key) == order.end()) order.push_back(key);
        } else {
          // The box is checked again and a warning is queued; nothing is staged, so TITLE_PARTS
          // never becomes empty through a click.
          if (checked_parts(*c, *cur).empty()) {
            box->setChecked(true);
            show_parts_warning(*c);
            return;
          }
          // Removes every copy of the key, in case it was listed more than once.
          order.erase(std::remove(order.begin(), order.end(), key), order.end());
        }
        c->tag_draft.dirty = true;
        rebuild_title_parts(*c, *cur);
        update_preview(*c);
      });
    });
  }
  row->addSpacing(4);
  auto* sep_label = new QLabel(qs(t("settings.title_parts.separator")), holder);
  publish(ctx, "title_sep_label", sep_label, "settings.title_parts.separator");
  row->addWidget(sep_label);
  st->separator = make_separator_entry(holder, "title_sep_entry", separator, "settings.title_parts.separator.none",
                                       kTitleSepMax, st->popup.get(), [c](const std::string& value) {
                                         auto cur = state_of(*c);
                                         if (!cur) return;
                                         stage_setting(*c, "TITLE_SEPARATOR", value);
                                         rebuild_title_parts(*c, *cur);
                                         update_preview(*c);
                                       });
  // Published so code working from tag_ui.widgets can reach the title separator entry.
  ctx.tag_ui.widgets["title_sep_var"] = st->separator;
  row->addWidget(st->separator);
  row->addStretch(1);
  // The parts row fills column 0 of the current grid row, and the buttons fill column 1 of that
  // same row before the row count advances.
  ctx.grid->addWidget(holder, ctx.row, 0);

  auto* buttons = new QWidget(ctx.frm);
  auto* bl = new QHBoxLayout(buttons);
  bl->setContentsMargins(0, 0, 0, 0);
  bl->setSpacing(10);
  auto* details = make_sized_button(buttons, "btn_title_details", t("settings.pdf.details"), kButtonChars);
  publish(ctx, "btn_title_details", details, "settings.pdf.details");
  auto* reset = make_sized_button(buttons, "btn_title_reset", label_reset(), 8);
  // Listed in ctx.reset_buttons together with the other sections' reset buttons.
  ctx.reset_buttons.emplace_back(reset);
  bl->addWidget(details);
  bl->addWidget(reset);
  ctx.grid->addWidget(buttons, ctx.row++, 1, Qt::AlignTop);

  QObject::connect(details, &QPushButton::clicked, details, [c] {
    run_guarded([c] {
      // Entries being edited stage their value before the window reads it.
      if (c->frm) c->frm->setFocus(Qt::OtherFocusReason);
      open_title_details_dialog(*c);
    });
  });
  QObject::connect(reset, &QPushButton::clicked, reset, [c] {
    run_guarded([c] {
      auto cur = state_of(*c);
      if (!cur) return;
      for (const auto& [k, b] : cur->boxes)
        if (b) b->setChecked(true);
      auto& order = c->tag_draft.selection_order;
      order.erase(std::remove_if(order.begin(), order.end(), [&](const std::string& k) { return is_part_key(*cur, k); }),
                  order.end());
      // Part keys move to the front in fixed order and tag names keep their place after them; for
      // example, [tagA, title] becomes [date, time, project, title, tagA].
      order.insert(order.begin(), cur->part_keys.begin(), cur->part_keys.end());
      if (cur->separator) cur->separator->set_value("_");
      // The underscore is staged directly as well as shown in the entry.
      stage_setting(*c, "TITLE_SEPARATOR", "_");
      c->tag_draft.dirty = true;
      rebuild_title_parts(*c, *cur);
      update_preview(*c);
    });
  });

  // The preview.
  auto* frame = new QGroupBox(qs(t("settings.title_preview.heading")), ctx.frm);
  publish(ctx, "preview_frame", frame, "settings.title_preview.heading");
  auto* fl = new QVBoxLayout(frame);
  fl->setContentsMargins(8, 8, 8, 8);
  auto* preview = new QLabel(frame);
  preview->setObjectName("preview_label");
  QFont pf = preview->font();
  pf.setPointSize(18);
  preview->setFont(pf);
  preview->setWordWrap(true);
  // Plain text, so characters in file names are never read as markup.
  preview->setTextFormat(Qt::PlainText);
  preview->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // With an ignored horizontal size policy, a long name wraps instead of widening the settings
  // window; the minimum width keeps the label from collapsing.
  preview->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  preview->setMinimumWidth(100);
  set_text_tone(preview, QColor("#222222"));
  fl->addWidget(preview);
  ctx.tag_ui.widgets["preview_label"] = preview;
  st->preview = preview;
  ctx.grid->addWidget(frame, ctx.row++, 0, 1, 2);
  // Lets other code refresh this preview without holding the title state.
  ctx.tag_ui.update_preview_fn = [c] { update_preview(*c); };
  // Holds st itself, so the state stays alive for as long as the relabel list keeps this function.
  ctx.tag_ui.relabel_fns.push_back([st](const std::string& lang) {
    if (st->separator) st->separator->setPlaceholderText(qs(t("settings.title_parts.separator.none", std::nullopt, lang)));
  });

  // Imports name their files by when each conversation began unless this is turned off.
  const Json by_conversation = ctx.persisted.contains("IMPORT_NAMES_USE_CONVERSATION_TIME")
                                   ? ctx.persisted["IMPORT_NAMES_USE_CONVERSATION_TIME"]
                                   : Json(true);
  // The flag counts as on when the key is missing from the stored settings.
  add_bool_row(ctx, "cb_import_names_use_conversation_time", "IMPORT_NAMES_USE_CONVERSATION_TIME",
               "settings.flag.import_names_use_conversation_time", str_bool(by_conversation));

  // The tag section builds below this one and returns the next row; the preview is computed
  // afterwards, so it already reflects the tag draft.
  ctx.row = build_tag_section(ctx);
  update_preview(ctx);
  return ctx.row;
}

void open_title_details_dialog(SettingsContext& ctx) {
  auto st = state_of(ctx);
  if (!st) return;
  // A second open raises the existing window instead of building another.
  if (raise_if_open(st->details)) return;
  SettingsContext* c = &ctx;
  // Any exception while building is logged, and a half-built window is destroyed.
  try {
    // Settings are reread from the file, so the window starts from values saved since the settings
    // opened.
    const Json fresh = load_settings();
    auto date = std::make_shared<FormatBlock>();
    auto time = std::make_shared<FormatBlock>();
    date->time = false;
    date->format_key = "DATE_FORMAT";
    date->separator_key = "DATE_SEPARATOR";
    time->time = true;
    time->format_key = "TIME_FORMAT";
    time->separator_key = "TIME_SEPARATOR";
    // Staged formats are recorded before any edit, so Cancel can restore them exactly or erase
    // keys that had no staged value.
    const std::optional<Json> staged_date =
        ctx.staged.contains("DATE_FORMAT") ? std::optional<Json>(ctx.staged["DATE_FORMAT"]) : std::nullopt;
    const std::optional<Json> staged_time =
        ctx.staged.contains("TIME_FORMAT") ? std::optional<Json>(ctx.staged["TIME_FORMAT"]) : std::nullopt;

    DialogRoot* w = create_child_window(ctx, kDetailsKey, "settings.details.title");
    // Recording the window here lets raise_if_open find it on the next open.
    st->details = w;
    auto popup = std::make_shared<InvalidCharPopup>(w);
    // The capture ties the popup's lifetime to the window.
    on_window_destroy(w, [popup] { popup->hide(); });  // also keeps the note alive with the window
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(6);
    // One grid for both blocks, so their separators and reset buttons line up.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(6);
    // Column 6 takes all extra width, keeping columns 0 through 5 packed to the left.
    grid->setColumnStretch(6, 1);
    layout->addLayout(grid);
    int grid_row = 0;

    // Each edit writes the new format to the environment and stages it with update_env false, so
    // current_text finds it through the staged value and the preview updates at once. Separators
    // are staged only when the window saves.
    auto refresh = [c](FormatBlock& b) {
      b.touched = true;
      const std::string format = b.format();
      set_env_tracked(*c, b.format_key, format);
      stage_setting(*c, b.format_key, format, /*update_env=*/false);
      c->dirty = true;
      update_preview(*c);
    };

    for (const auto& block : {date, time}) {
      FormatBlock& b = *block;
      // Blank stored formats fall back to the defaults the preview uses.
      b.initial_format = non_blank_or(details_initial(ctx, b.format_key, fresh), b.time ? "%H%M%S" : "%Y_%m_%d");
      const FormatReading reading = read_date_time_format(b.initial_format, b.time);
      // The separator in the format itself wins over the separate setting, so opening the window
      // never rewrites a format typed by hand.
      std::string sep = reading.separator ? *reading.separator : details_initial(ctx, b.separator_key, fresh);
      // Capped at 8 characters, the shorter limit used for date and time separators.
      sep = normalize_separator(sep, kDateTimeSepMax);
      b.initial_separator = sep;
      b.order = reading.order;

      // A small spacer row separates the time block from the date block.
      if (b.time) grid->setRowMinimumHeight(grid_row++, 4);
      b.label = new QLabel(qs(t(b.time ? "settings.text.time_format" : "settings.text.date_format")), w);
      b.label->setObjectName(b.time ? "time_format_label" : "date_format_label");
      QFont f = b.label->font();
      f.setBold(true);
      b.label->setFont(f);
      // The heading spans all 7 columns above its block.
      grid->addWidget(b.label, grid_row++, 0, 1, 7);
      int col = 0;
      for (const char* p = natural(b.time); *p; ++p) {
        const char comp = *p;
        auto* box = create_checkbutton(w, t(component_key(b.time, comp)));
        box->setObjectName(QString("%1_%2").arg(b.time ? "time" : "date").arg(QChar(comp)));
        // A component is checked when the parsed format contains it; the boxes are always laid out
        // in natural order, whatever the format's order.
        box->setChecked(std::find(b.order.begin(), b.order.end(), comp) != b.order.end());
        b.boxes[comp] = box;
        grid->addWidget(box, grid_row, col++);
        // A weak pointer, so the checkbox connection gives the block no ownership; once the block
        // is released the handler does nothing.
        std::weak_ptr<FormatBlock> weak = block;
        QObject::connect(box, &QCheckBox::clicked, box, [weak, comp, refresh](bool on) {
          auto bp = weak.lock();
          if (!bp) return;
          run_guarded([&] {
            auto& order = bp->order;
            order.erase(std::remove(order.begin(), order.end(), comp), order.end());
            // An unchecked component is removed and a checked one goes to the end; for example,
            // [Y, m, d] with m cleared becomes [Y, d], and checking m again gives [Y, d, m].
            if (on) order.push_back(comp);
            refresh(*bp);
          });
        });
      }
      b.sep_label = new QLabel(qs(t(b.time ? "settings.details.time.separator" : "settings.details.date.separator")), w);
      b.sep_label->setContentsMargins(8, 0, 0, 0);
      // The separator label, the entry and the reset button share the checkbox row in columns 3
      // through 5, lining both blocks up.
      grid->addWidget(b.sep_label, grid_row, 3);
      std::weak_ptr<FormatBlock> weak = block;
      b.separator = make_separator_entry(
          w, b.time ? "time_sep_entry" : "date_sep_entry", sep,
          b.time ? "settings.details.time.separator.none" : "settings.details.date.separator.none", kDateTimeSepMax,
          popup.get(), [weak, refresh](const std::string&) {
            if (auto bp = weak.lock()) refresh(*bp);
          });
      grid->addWidget(b.separator, grid_row, 4);
      b.reset = make_sized_button(w, b.time ? "time_reset" : "date_reset", label_reset(), 8);
      grid->addWidget(b.reset, grid_row++, 5);
      QObject::connect(b.reset, &QPushButton::clicked, b.reset, [weak, refresh] {
        auto bp = weak.lock();
        if (!bp) return;
        run_guarded([&] {
          // Reset restores the natural order with every component checked, an empty separator for
          // time and an underscore for date, and then stages the result like any other edit.
          bp->order.clear();
          for (const char* p = natural(bp->time); *p; ++p) {
            bp->order.push_back(*p);
            if (bp->boxes[*p]) bp->boxes[*p]->setChecked(true);
          }
          if (bp->separator) bp->separator->set_value(bp->time ? "" : "_");
          refresh(*bp);
        });
      });
    }

    layout->addSpacing(10);
    const DetailsButtons buttons = make_details_buttons(w);
    QPushButton* save = buttons.save;
    QPushButton* cancel = buttons.close;
    layout->addLayout(buttons.row);

    QPointer<DialogRoot> guard(w);
    // The format comes from the environment when set, and refresh keeps that in step with the
    // widgets; otherwise it is rebuilt from them. Both separator keys are staged only here.
    auto save_values = [c, date, time] {
      for (const auto& b : {date, time}) {
        const auto env = env_get(b->format_key);
        stage_setting(*c, b->format_key, env ? *env : b->format());
        stage_setting(*c, b->separator_key, b->separator ? b->separator->value() : "");
      }
      update_preview(*c);
      return true;
    };
    // Goes through the guard, so closing after the window is gone stores nothing.
    auto close_window = [guard] { store_geometry_and_close(guard, kDetailsKey); };
    auto do_cancel = [c, date, time, staged_date, staged_time, close_window] {
      for (const auto& [b, before] : {std::pair{date, staged_date}, std::pair{time, staged_time}}) {
        // The environment goes back to the format read at open, because refresh wrote edits there
        // as well as to the staged values.
        set_env_tracked(*c, b->format_key, b->initial_format);
        if (before) {
          c->staged[b->format_key] = *before;
        } else {
          c->staged.erase(b->format_key);
        }
      }
      update_preview(*c);
      close_window();
    };
    // Untouched blocks count as unchanged even when their format has parts the window cannot show.
    auto changed = [date, time] {
      for (const auto& b : {date, time}) {
        if (!b->touched) continue;
        if (b->format() != b->initial_format) return true;
        if ((b->separator ? b->separator->value() : "") != b->initial_separator) return true;
      }
      return false;
    };
    QObject::connect(save, &QPushButton::clicked, w, [save_values, close_window] {
      run_guarded([&] {
        save_values();
        close_window();
      });
    });
    QObject::connect(cancel, &QPushButton::clicked, w, [do_cancel] { run_guarded(do_cancel); });
    // The close box gets the change test together with the save, close and cancel actions.
    ask_on_child_close(w, "title_details_close_box", "settings.details.title",
                       {changed, save_values, close_window, do_cancel});
    // Registers save_values with the settings context for this window.
    register_child_apply(ctx, w, save_values);

    listen_for_language(w, [guard, date, time, save, cancel] {
      // A language change after the window is destroyed does nothing.
      if (!guard) return;
      set_window_title_key(guard, "settings.details.title");
      for (const auto& b : {date, time}) {
        if (b->label) b->label->setText(qs(t(b->time ? "settings.text.time_format" : "settings.text.date_format")));
        for (const auto& [comp, box] : b->boxes)
          if (box) box->setText(qs(t(component_key(b->time, comp))));
        if (b->sep_label)
          b->sep_label->setText(qs(t(b->time ? "settings.details.time.separator" : "settings.details.date.separator")));
        if (b->separator)
          b->separator->setPlaceholderText(
              qs(t(b->time ? "settings.details.time.separator.none" : "settings.details.date.separator.none")));
        if (b->reset) b->reset->setText(qs(label_reset()));
      }
      save->setText(qs(t("settings.details.apply")));
      cancel->setText(qs(t("settings.details.close")));
    });

    // Sized with 480 by 240 as its base; geometry is stored by close_window rather than on
    // destroy.
    fit_dialog_root(w, kDetailsKey, 480, 240, /*store_on_destroy=*/false);
    // The size is then fixed, at least 480 wide.
    w->setFixedSize(w->size().expandedTo(QSize(480, 0)));
    show_child_window(ctx, w);
  } catch (...) {
    log_swallowed_exception("settings: title details window failed");
    // Destroys the window only if it was created before the failure.
    if (st->details) st->details->destroy_window();
  }
}

}  // namespace kivo::ui::settings

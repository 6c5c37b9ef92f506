/*
 * Shows a dialog that lets the user edit a proposed title and tick tags, and returns whether to go
 * on plus the chosen title. read_tag_settings turns the settings into the tag list, the starting
 * selection, the pattern, the position and the separator. update_preview keeps the entry equal to
 * the typed base plus the built tag string: it strips the tag string it inserted last time, then
 * adds the current one. OK, cancel, closing the window and a failed browser check all record the
 * outcome in DialogState and destroy the window, which ends wait_until_destroyed. The tags last
 * used are kept process-wide for the get_last_selected_tags_* readers.
 */
#include "ui/title_confirm.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <regex>
#include <set>

#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/runtime_config.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "save/title_names.h"
#include "ui/low_line.h"
#include "ui/theme.h"

namespace kivo::ui {

namespace {

// Sizes and limits: kTagColumns × kTagRows caps the grid at 50 boxes, kLabelChars is the longest
// box caption in code points, kPopupMs is how long the invalid-character popup stays up.
constexpr int kMinWidth = 560;
constexpr int kTagColumns = 5;
constexpr int kTagRows = 10;
constexpr std::size_t kLabelChars = 14;
constexpr int kPopupMs = 2000;
constexpr const char* kGeometryKey = "save_progress_popup";

// Filled by update_preview and by OK; raw and formatted stay nullopt until the first dialog is
// built.
struct LastTags {
  std::optional<std::vector<std::string>> raw;
  std::optional<std::string> formatted;
};
LastTags& last_tags() {
  static LastTags tags;
  return tags;
}

// Booleans as they are; anything else is true unless it reads "0", "no", "false" or "off".
bool lenient_flag(const Json& settings, const char* key, bool def) {
  // Numbers, null, arrays and objects count as true; for example "Off " trims and lowers to "off"
  // and gives false.
  if (!settings.contains(key)) return def;
  const Json& v = settings[key];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    const std::string s = to_lower_ascii(trim(v.get<std::string>()));
    return !(s == "0" || s == "no" || s == "false" || s == "off");
  }
  return true;
}

// A string in the settings wins over the TITLE_SEPARATOR environment variable, and "_" is the
// fallback. A separator that trims to empty but is not "_", such as a tab, becomes a single space.
std::string resolve_separator(const Json& settings) {
  std::string sep;
  if (settings.contains("TITLE_SEPARATOR") && settings["TITLE_SEPARATOR"].is_string()) {
    sep = settings["TITLE_SEPARATOR"].get<std::string>();
  } else if (auto env = env_get("TITLE_SEPARATOR")) {
    sep = *env;
  } else {
    sep = "_";
  }
  sep = normalize_low_lines_full(sep);
  if (!sep.empty() && trim(sep).empty() && sep != "_") sep = " ";
  return sep;
}

// A TITLE_DEBUG setting that is not a string is ignored and the environment decides.
bool title_debug_on(const Json& settings) {
  if (settings.contains("TITLE_DEBUG") && settings["TITLE_DEBUG"].is_string())
    return is_truthy_text(settings["TITLE_DEBUG"].get<std::string>());
  const auto env = env_get("TITLE_DEBUG");
  return env && is_truthy_text(*env);
}

void title_debug_log(bool on, const std::string& label, const std::string& text) {
  if (!on) return;
  log_info("TITLE_DEBUG confirm_title_prompt",
           {{"label", label},
            {"repr", Json(text).dump(-1, ' ', false, Json::error_handler_t::replace)},
            {"len", std::to_string(utf8_length(text))},
            {"interesting", describe_interesting_code_points(text)}});
}

bool contains_invalid_chars(const std::string& text) {
  return text.find_first_of(INVALID_CHARS) != std::string::npos;
}

std::string rstrip(const std::string& s) {
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// Exists only to make the protected cursorRect reachable from TitleEntry.
class TitleEdit : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;
  QRect cursor_rect() const { return cursorRect(); }
};

// A one-line entry with a horizontal scroll bar below it that shows only while the text does not
// fit. The entry inside is as wide as its text, so the scroll area does the scrolling.
class TitleEntry : public QScrollArea {
 public:
  // Both bars start off, and refit turns the horizontal one on. The focus proxy passes focus given
  // to the scroll area on to the edit.
  TitleEntry(QWidget* parent, int width_chars) : QScrollArea(parent), width_chars_(width_chars) {
    setObjectName("titleEntry");
    edit_ = new TitleEdit;
    edit_->setObjectName("titleEntryEdit");
    edit_->setFrame(false);
    setWidget(edit_);
    setWidgetResizable(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusProxy(edit_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    edit_->installEventFilter(this);
    QObject::connect(edit_, &QLineEdit::textChanged, this, [this] { refit(); });
    QObject::connect(edit_, &QLineEdit::cursorPositionChanged, this, [this] { show_cursor(); });
  }

  QLineEdit* edit() const { return edit_; }
  bool bar_shown() const { return bar_shown_; }
  std::function<void(bool)> on_bar_toggled;
  std::function<void()> on_focus_out;

  QSize sizeHint() const override {
    // Wide enough for width_chars characters, plus the frame and 16 px of slack.
    const int w = text_width_chars(edit_, width_chars_) + 2 * frameWidth() + 16;
    return {w, fitted_height()};
  }
  QSize minimumSizeHint() const override { return {120, fitted_height()}; }

  // refitting_ blocks re-entry, because resizing the edit and setFixedHeight can send resize
  // events back here. Example: view 400 px and text 420 px give text_w 444, so the edit is 444 px
  // wide and the bar shows. on_bar_toggled fires only when the bar's visibility flips.
  void refit() {
    if (refitting_) return;
    refitting_ = true;
    const int view_w = std::max(1, width() - 2 * frameWidth());
    const int text_w = edit_->fontMetrics().horizontalAdvance(edit_->text()) + 24;
    const bool need = text_w > view_w;
    edit_->resize(std::max(view_w, text_w), edit_->sizeHint().height());
    const bool changed = need != bar_shown_;
    bar_shown_ = need;
    setHorizontalScrollBarPolicy(need ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    setFixedHeight(fitted_height());
    refitting_ = false;
    show_cursor();
    if (changed && on_bar_toggled) on_bar_toggled(need);
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QScrollArea::resizeEvent(e);
    refit();
  }
  bool eventFilter(QObject* obj, QEvent* ev) override {
    if (obj == edit_ && (ev->type() == QEvent::FocusIn || ev->type() == QEvent::FocusOut)) {
      // The property can drive style-sheet rules; unpolish and polish make the style read it again
      // on each focus change.
      setProperty("kivoFocus", ev->type() == QEvent::FocusIn);
      style()->unpolish(this);
      style()->polish(this);
      if (ev->type() == QEvent::FocusOut && on_focus_out) on_focus_out();
    }
    return QScrollArea::eventFilter(obj, ev);
  }

 private:
  // The entry's height grows by the scroll bar's height while the bar is shown.
  int fitted_height() const {
    int h = edit_->sizeHint().height() + 2 * frameWidth();
    if (bar_shown_) h += horizontalScrollBar()->sizeHint().height();
    return h;
  }
  void show_cursor() {
    // Scrolls just enough to keep the cursor in view, with a 24 px margin.
    ensureVisible(edit_->cursor_rect().center().x(), edit_->height() / 2, 24, 0);
  }

  TitleEdit* edit_ = nullptr;
  int width_chars_;
  bool bar_shown_ = false;
  bool refitting_ = false;
};

// One instance per dialog. The lambdas capture it by reference, so it must outlive the window, and
// it does because this frame waits for the window to be destroyed.
struct DialogState {
  // Result record.
  std::string title;
  bool ok = false;
  bool canceled = false;
  // Tags.
  TagSettings tags;
  // The first kTagColumns × kTagRows tags, one per checkbox, in list order.
  std::vector<std::string> shown;
  // The title without tags, which the user edits.
  std::string base;
  // The tag string last inserted into the entry; update_preview strips it before adding the new
  // one.
  std::string last_applied;
  bool debug = false;
  // Placement and refits.
  bool placed = false;
  std::optional<int> popup_timer;
  std::optional<int> browser_timer;
};

}  // namespace

// ---- Rules -----------------------------------------------------------------------------------

TagSettings read_tag_settings(const Json& settings) {
  // Anything that is not an object reads as an empty object, which gives no tags, position "head",
  // the filename flag on, and the separator from the environment or "_".
  TagSettings ts;
  const Json s = settings.is_object() ? settings : Json::object();
  ts.tags = s.contains("TAG_LIST") ? setting_text_list(s["TAG_LIST"]) : std::vector<std::string>{};
  std::set<std::string> enabled;
  bool all_enabled = true;
  // Without TAG_ENABLED (or with one that is neither an array nor a string), every listed tag
  // counts as enabled.
  if (s.contains("TAG_ENABLED") && (s["TAG_ENABLED"].is_array() || s["TAG_ENABLED"].is_string())) {
    all_enabled = false;
    for (const auto& t : setting_text_list(s["TAG_ENABLED"])) enabled.insert(t);
  }
  auto is_enabled = [&](const std::string& t) { return all_enabled || enabled.count(t) > 0; };
  const std::set<std::string> listed(ts.tags.begin(), ts.tags.end());
  std::set<std::string> taken;
  // SELECTION_ORDER comes first, with entries dropped when they are blank, not listed, disabled or
  // repeated. The other enabled tags follow in list order. Example: TAG_LIST [a,b,c], no
  // TAG_ENABLED and SELECTION_ORDER ["c","x","c"] give [c,a,b].
  if (s.contains("SELECTION_ORDER") && s["SELECTION_ORDER"].is_array()) {
    for (const auto& item : s["SELECTION_ORDER"]) {
      if (!item.is_string()) continue;
      const std::string t = trim(item.get<std::string>());
      if (t.empty() || !listed.count(t) || !is_enabled(t) || taken.count(t)) continue;
      ts.selected_order.push_back(t);
      taken.insert(t);
    }
  }
  for (const auto& t : ts.tags) {
    if (is_enabled(t) && !taken.count(t)) {
      ts.selected_order.push_back(t);
      taken.insert(t);
    }
  }
  if (s.contains("TAG_PATTERN") && s["TAG_PATTERN"].is_string()) ts.pattern = s["TAG_PATTERN"].get<std::string>();
  const std::string pos =
      s.contains("TAG_POSITION") && s["TAG_POSITION"].is_string() ? s["TAG_POSITION"].get<std::string>() : "head";
  // Any position other than "head" (case and spaces ignored) puts the tags at the end.
  ts.head = to_lower_ascii(trim(pos)) == "head";
  // The tags go into the title when either flag is set; the filename flag defaults on.
  ts.show_in_title =
      lenient_flag(s, "TAG_APPLY_TO_FILENAME", true) || lenient_flag(s, "TAG_APPLY_TO_BODY_TITLE", false);
  ts.separator = resolve_separator(s);
  return ts;
}

std::string tag_display_label(const std::string& tag) {
  // For example, a 16-code-point tag shows as its first 14 plus "…"; the tooltip keeps the full
  // name.
  if (utf8_length(tag) <= kLabelChars) return tag;
  return utf8_truncate(tag, kLabelChars) + "…";
}

std::string build_tag_string(const std::vector<std::string>& order, const std::string& pattern) {
  const std::string pat = normalize_low_lines_full(pattern);
  std::string out;
  // The pattern is repeated once per tag in order: pattern "[{tag}]" and order [a,b] give "[a][b]"
  // before the final normalization.
  for (const auto& tag : order) out += replace_all(pat, "{tag}", normalize_low_lines_full(tag));
  return normalize_low_lines_full(out);
}

std::optional<std::string> strip_applied_tags(const std::string& text, const std::string& applied,
                                              const std::string& separator, bool head) {
  // The separator is tried first, so with applied "[a]" and separator "_" at the head, "[a]_foo"
  // becomes "foo" and "[a]foo" also becomes "foo". When the applied string is not found, nullopt
  // leaves the caller's base unchanged.
  if (applied.empty()) return text;
  if (head) {
    if (!separator.empty() && text.starts_with(applied + separator)) return text.substr(applied.size() + separator.size());
    if (text.starts_with(applied)) return text.substr(applied.size());
  } else {
    if (!separator.empty() && text.ends_with(separator + applied))
      return text.substr(0, text.size() - separator.size() - applied.size());
    if (text.ends_with(applied)) return text.substr(0, text.size() - applied.size());
  }
  return std::nullopt;
}

// An empty recorded title, or one that cleans down to nothing, falls back to the preview.
std::string finalize_confirmed_title(const std::string& recorded, const std::string& preview) {
  std::string t = recorded.empty() ? preview : recorded;
  t = normalize_low_lines_full(translate_fs_chars(normalize_low_lines_full(t)));
  t = save::edge_trim(t);
  return t.empty() ? preview : t;
}

std::optional<std::string> get_last_selected_tags_formatted() { return last_tags().formatted; }

std::optional<std::vector<std::string>> get_last_selected_tags_raw() {
  const auto& raw = last_tags().raw;
  // An empty selection reads as nullopt here, while the formatted string can still be "".
  if (!raw || raw->empty()) return std::nullopt;
  return *raw;
}

void reset_last_selected_tags_for_tests() { last_tags() = LastTags{}; }

// ---- The dialog ------------------------------------------------------------------------------

std::pair<bool, std::optional<std::string>> confirm_title_prompt(const std::string& preview_full_title,
                                                                 const BrowserProbe& browser,
                                                                 std::optional<long long> message_count,
                                                                 std::optional<long long> image_captured,
                                                                 std::optional<long long> image_total) {
  // With confirmation off, or with no QApplication to show widgets, the preview is accepted
  // unchanged.
  if (!get_bool_pref_settings("TITLE_CONFIRM", false)) return {true, preview_full_title};
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return {true, preview_full_title};

  DialogState st;
  std::shared_ptr<WidgetPollHandle> poll;
  std::unique_ptr<DialogRoot> root;
  const void* listener_owner = nullptr;
  try {
    Json settings = Json::object();
    // Unreadable settings act like empty settings, so the dialog still opens with defaults.
    try {
      settings = load_settings();
    } catch (...) {
      settings = Json::object();
    }
    st.title = preview_full_title;
    st.tags = read_tag_settings(settings);
    st.debug = title_debug_on(settings);
    title_debug_log(st.debug, "title_sep", st.tags.separator);
    for (std::size_t i = 0; i < st.tags.tags.size() && i < std::size_t(kTagColumns * kTagRows); ++i)
      st.shown.push_back(st.tags.tags[i]);
    st.base = normalize_low_lines_full(preview_full_title);

    root = std::make_unique<DialogRoot>();
    DialogRoot* w = root.get();
    prepare_dialog_root(w, {"confirm_title", "title.confirm.title", std::nullopt, true});

    auto* outer = new QVBoxLayout(w);
    outer->setContentsMargins(16, 14, 16, 14);
    outer->setSpacing(8);

    // 1. Count line.
    QLabel* count_label = nullptr;
    QLabel* img_prefix = nullptr;
    QLabel* img_captured = nullptr;
    QLabel* img_suffix = nullptr;
    // The count row appears only for a known, non-negative message count. The image part also
    // needs a positive total and a captured count, which is shown in the alert tone when it falls
    // short of the total.
    if (message_count && *message_count >= 0) {
      auto* row = new QHBoxLayout;
      row->setSpacing(0);
      count_label = new QLabel(w);
      count_label->setObjectName("message_count_label");
      set_text_tone(count_label, QColor("#555555"));
      row->addWidget(count_label);
      if (image_total && *image_total > 0 && image_captured) {
        img_prefix = new QLabel(w);
        img_prefix->setObjectName("image_count_prefix");
        set_text_tone(img_prefix, QColor("#555555"));
        img_captured = new QLabel(QString::number(*image_captured), w);
        img_captured->setObjectName("image_captured_label");
        if (*image_captured < *image_total) set_alert_tone(img_captured);
        img_suffix = new QLabel(w);
        img_suffix->setObjectName("image_count_suffix");
        set_text_tone(img_suffix, QColor("#555555"));
        row->addWidget(img_prefix);
        row->addWidget(img_captured);
        row->addWidget(img_suffix);
      }
      row->addStretch(1);
      outer->addLayout(row);
    }

    // 2-3. Label and entry.
    auto* title_label = new QLabel(w);
    title_label->setObjectName("title_label");
    outer->addWidget(title_label);
    // The entry asks for about 60 characters of width and starts with the preview; update_preview
    // later adds the tags.
    auto* entry = new TitleEntry(w, 60);
    QLineEdit* edit = entry->edit();
    edit->setText(qs(preview_full_title));
    outer->addWidget(entry);

    // 4. Tag grid.
    auto* tag_area = new QWidget(w);
    tag_area->setObjectName("tag_area");
    auto* grid = new QGridLayout(tag_area);
    grid->setContentsMargins(0, 6, 0, 0);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(4);
    auto* tags_label = new QLabel(tag_area);
    tags_label->setObjectName("tags_label");
    grid->addWidget(tags_label, 0, 0, 1, kTagColumns);
    std::vector<QCheckBox*> boxes;
    // Tags beyond the first 50 get no box but stay selected if selected_order holds them.
    const std::set<std::string> initially(st.tags.selected_order.begin(), st.tags.selected_order.end());
    for (std::size_t i = 0; i < st.shown.size(); ++i) {
      auto* box = new QCheckBox(qs(tag_display_label(st.shown[i])), tag_area);
      box->setObjectName(QString("tag_%1").arg(i));
      box->setToolTip(qs(st.shown[i]));
      box->setChecked(initially.count(st.shown[i]) > 0);
      // The grid fills by columns, starting at row 1 under the label: tag 12 goes to row 3, column
      // 1.
      grid->addWidget(box, 1 + int(i % kTagRows), int(i / kTagRows));
      boxes.push_back(box);
    }
    if (st.shown.empty()) set_text_tone(tags_label, QColor("#666666"));
    for (int c = 0; c < kTagColumns; ++c) grid->setColumnStretch(c, 1);
    outer->addWidget(tag_area);

    // 5. Links.
    auto* links = new QHBoxLayout;
    links->setSpacing(16);
    auto* select_all = new QLabel(w);
    select_all->setObjectName("select_all_link");
    auto* clear_all = new QLabel(w);
    clear_all->setObjectName("clear_all_link");
    links->addWidget(select_all);
    links->addWidget(clear_all);
    links->addStretch(1);
    outer->addLayout(links);

    // 6. Buttons.
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 6, 0, 0);
    buttons->setSpacing(8);
    auto* ok_button = new QPushButton(w);
    ok_button->setObjectName("ok_button");
    auto* cancel_button = new QPushButton(w);
    cancel_button->setObjectName("cancel_button");
    set_button_style(cancel_button, "secondary");
    for (auto* b : {ok_button, cancel_button}) {
      b->setMinimumWidth(text_width_chars(b, 12));
      // Auto-default is off so that Return goes only through the key binding to ok.
      b->setAutoDefault(false);
      buttons->addWidget(b);
    }
    buttons->addStretch(1);
    outer->addLayout(buttons);

    // Sets every visible text for the current language. It runs once now and again from the
    // language listener. "[TEST] " is prefixed only when the window is already visible;
    // apply_dwm_titlebar adds it at show time.
    auto relabel = [=, &st] {
      const std::string lang = get_lang();
      w->setWindowTitle(qs((is_test_mode() && w->isVisible() ? "[TEST] " : "") + t("title.confirm.title", std::nullopt, lang)));
      if (count_label)
        count_label->setText(qs(fill_placeholders(t("title.confirm.message_count", std::nullopt, lang),
                                                  {{"count", std::to_string(*message_count)}})));
      if (img_prefix) img_prefix->setText(qs(t("title.confirm.image_count_prefix", std::nullopt, lang)));
      if (img_suffix)
        img_suffix->setText(qs(fill_placeholders(t("title.confirm.image_count_suffix", std::nullopt, lang),
                                                 {{"total", std::to_string(*image_total)}})));
      title_label->setText(qs(t("title.confirm.label", std::nullopt, lang)));
      tags_label->setText(qs(t(st.shown.empty() ? "title.confirm.tags.none" : "title.confirm.tags.select_label",
                               std::nullopt, lang)));
      select_all->setText(qs(t("title.confirm.tags.select_all", std::nullopt, lang)));
      clear_all->setText(qs(t("title.confirm.tags.clear", std::nullopt, lang)));
      ok_button->setText(qs(t("common.ok", std::nullopt, lang)));
      cancel_button->setText(qs(t("common.cancel", std::nullopt, lang)));
    };
    relabel();

    // ---- Behaviour ----
    auto update_preview = [=, &st] {
      // If the stored tag string is no longer at the expected edge, the base stays as it was, so
      // the user's edit of the tag part is not kept as base. With no tags applied yet, the whole
      // text becomes the base.
      const std::string text = normalize_low_lines_full(edit->text().toStdString());
      if (st.last_applied.empty()) {
        st.base = text;
      } else if (auto stripped = strip_applied_tags(text, st.last_applied, st.tags.separator, st.tags.head)) {
        st.base = *stripped;
      }
      const std::string tag_str = build_tag_string(st.tags.selected_order, st.tags.pattern);
      std::string combined = st.base;
      if (!tag_str.empty() && st.tags.show_in_title) combined = st.tags.head ? tag_str + st.base : st.base + tag_str;
      combined = normalize_low_lines_full(combined);
      title_debug_log(st.debug, "combined", combined);
      // The entry is rewritten only when it differs. A cursor that was at the end stays at the
      // end, and any other cursor is clamped to the new length.
      if (qs(combined) != edit->text()) {
        const int cursor = edit->cursorPosition();
        const bool at_end = cursor >= edit->text().size();
        edit->setText(qs(combined));
        edit->setCursorPosition(at_end ? int(edit->text().size()) : std::min(cursor, int(edit->text().size())));
      }
      // Every update also stores the selection process-wide, so the readers see it even when the
      // dialog is cancelled.
      st.last_applied = tag_str;
      last_tags().raw = st.tags.selected_order;
      last_tags().formatted = tag_str;
    };

    auto* popup = new QLabel(w, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    popup->setObjectName("invalidCharPopup");
    popup->hide();
    // Each new popup cancels the pending hide, so the popup stays up kPopupMs after the last
    // invalid keystroke.
    auto show_popup = [=, &st] {
      popup->setText(qs(t("settings.title_parts.separator.invalid_chars")));
      popup->adjustSize();
      popup->move(entry->mapToGlobal(QPoint(0, entry->height() + 2)));
      popup->show();
      popup->raise();
      w->jobs().cancel(st.popup_timer);
      st.popup_timer = w->jobs().after(kPopupMs, [popup] { popup->hide(); });
    };
    entry->on_focus_out = [popup] { popup->hide(); };

    // textEdited fires only for user edits, so the setText calls here and in update_preview do not
    // loop back. Characters that are not allowed are shown in the popup and then translated away.
    QObject::connect(edit, &QLineEdit::textEdited, w, [=](const QString&) {
      const std::string text = edit->text().toStdString();
      if (contains_invalid_chars(text)) show_popup();
      const std::string cleaned = normalize_low_lines_full(translate_fs_chars(text));
      if (cleaned != text) {
        const int cursor = edit->cursorPosition();
        edit->setText(qs(cleaned));
        edit->setCursorPosition(std::min(cursor, int(edit->text().size())));
      }
      update_preview();
    });

    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const std::string tag = st.shown[i];
      // Checking appends the tag to the end of the order, so ticking order decides the position in
      // the built string; duplicates are not added.
      QObject::connect(boxes[i], &QCheckBox::clicked, w, [=, &st](bool checked) {
        auto& order = st.tags.selected_order;
        auto it = std::find(order.begin(), order.end(), tag);
        if (checked && it == order.end()) order.push_back(tag);
        if (!checked && it != order.end()) order.erase(it);
        update_preview();
      });
    }
    // Select all rebuilds the order in grid order and drops any earlier ticking order and any
    // selected tags that have no box.
    make_link_label(select_all, [=, &st] {
      st.tags.selected_order.clear();
      for (std::size_t i = 0; i < boxes.size(); ++i) {
        boxes[i]->setChecked(true);
        st.tags.selected_order.push_back(st.shown[i]);
      }
      update_preview();
    });
    make_link_label(clear_all, [=, &st] {
      for (auto* b : boxes) b->setChecked(false);
      st.tags.selected_order.clear();
      update_preview();
    });

    auto store_geometry = [w] { set_window_geometry(kGeometryKey, window_geometry_string(w)); };
    // Escape, the Cancel button and the window's close all lead here; the geometry is saved before
    // the window goes away.
    auto cancel = [=, &st] {
      st.canceled = true;
      st.ok = false;
      store_geometry();
      w->destroy_window();
    };
    auto ok = [=, &st] {
      // Only trailing whitespace is cut here; the full cleanup happens in finalize_confirmed_title
      // after the window closes.
      const std::string text = rstrip(edit->text().toStdString());
      // A browser that is gone turns OK into a cancel without saving geometry or tags.
      if (!browser_alive(browser)) {
        st.canceled = true;
        w->destroy_window();
        return;
      }
      st.title = text;
      st.ok = true;
      last_tags().raw = st.tags.selected_order;
      last_tags().formatted = build_tag_string(st.tags.selected_order, st.tags.pattern);
      store_geometry();
      w->destroy_window();
    };
    QObject::connect(ok_button, &QPushButton::clicked, w, ok);
    QObject::connect(cancel_button, &QPushButton::clicked, w, cancel);
    w->bind_key(Qt::Key_Return, ok);
    w->bind_key(Qt::Key_Escape, cancel);
    w->set_close_handler(cancel);

    // Browser liveness: a vanished browser cancels the dialog.
    std::function<void()> check_browser;
    // Captures itself and st by reference, which relies on this frame outliving the dialog. It
    // re-arms only while the browser is alive, every 300 ms, or 800 ms during startup silence.
    check_browser = [=, &st, &check_browser] {
      if (!browser_alive(browser)) {
        st.canceled = true;
        st.ok = false;
        store_geometry();
        w->destroy_window();
        return;
      }
      const bool quiet = browser.in_startup_silence && browser.in_startup_silence();
      st.browser_timer = w->jobs().after(quiet ? 800 : 300, check_browser);
    };

    // Language changes relabel the open dialog (listeners may run on another thread).
    QPointer<QWidget> guard(w);
    listener_owner = w;
    // Listeners may be called off the GUI thread, so the relabel is queued to the application
    // thread, and guard skips it if the window has gone by then.
    add_lang_listener(listener_owner, [guard, relabel](const std::string&) {
      auto run = [guard, relabel] {
        if (window_exists(guard)) {
          relabel();
          fix_foregrounds_best_effort(guard);
        }
      };
      if (QThread::currentThread() == qApp->thread()) {
        run();
      } else {
        QMetaObject::invokeMethod(qApp, run, Qt::QueuedConnection);
      }
    });
    // The listener is removed both on destroy and after the wait, so it is removed on every exit
    // path.
    on_window_destroy(w, [listener_owner] { remove_lang_listener(listener_owner); });

    update_preview();
    fix_foregrounds_best_effort(w);
    // Posted events are delivered now so that the size measured next matches the finished layout.
    QCoreApplication::sendPostedEvents();

    // Placement: at least 560 wide, where the save-flow windows were last left, inside the
    // screens, resizable horizontally only.
    if (QLayout* l = w->layout()) l->activate();
    const QSize req = w->sizeHint();
    const int width = std::max(kMinWidth, req.width());
    const int height = std::max(1, req.height());
    w->setMinimumSize(kMinWidth, 1);
    const std::string def = default_geom_primary_center(w, width, height);
    // The fallback position is centred horizontally and a quarter of the way down the primary
    // screen, used when def does not parse.
    sanitize_saved_geom_or_reset("confirm_title", def);
    const auto [screen_w, screen_h] = primary_screen_size();
    int x = screen_w / 2 - width / 2, y = screen_h / 4;
    if (auto g = parse_geometry(def)) {
      x = g->x;
      y = g->y;
    }
    // Only the offsets of a saved "WxH+X+Y" string are used; the width comes from the content.
    // Example: "600x200+120-30" gives x 120 and y -30.
    static const std::regex position_re(R"(^\d+x\d+([+-]\d+)([+-]\d+)$)");
    if (auto raw = get_window_geometry_raw(kGeometryKey)) {
      std::smatch m;
      if (std::regex_match(*raw, m, position_re)) {
        try {
          x = std::stoi(m[1].str());
          y = std::stoi(m[2].str());
        } catch (...) {
        }
      }
    }
    ScreenBounds area{0, 0, screen_w, screen_h};
    if (auto vs = virtual_screen_bounds()) area = *vs;
    // Keeps the whole window inside the virtual screen. On a 1920-wide area, a 600-wide window
    // clamps x into 0..1320.
    if (area.right - area.left > 0 && area.bottom - area.top > 0) {
      x = std::clamp(x, area.left, area.left + std::max(0, (area.right - area.left) - std::max(1, width)));
      y = std::clamp(y, area.top, area.top + std::max(0, (area.bottom - area.top) - std::max(1, height)));
    }
    w->resize(width, height);
    // A fixed height with a minimum width of 560 leaves only horizontal resizing.
    w->setFixedHeight(height);
    w->move(x, y);
    st.placed = true;
    // When the entry's scroll bar appears or disappears, the fixed height is recomputed. The
    // placed check ignores toggles from before placement.
    entry->on_bar_toggled = [w, &st](bool) {
      if (!st.placed || !window_exists(w)) return;
      if (QLayout* l = w->layout()) l->activate();
      w->setFixedHeight(std::max(1, w->sizeHint().height()));
    };
    entry->refit();

    w->show();
    // The position is set again after show, since showing may move the window.
    set_window_pos_abs(w, x, y);
    apply_dwm_titlebar(w);
    w->jobs().after(0, [guard] {
      if (guard) fix_foregrounds_best_effort(guard);
    });
    force_dialog_initial_front(w);
    edit->setFocus(Qt::OtherFocusReason);
    set_window_icon_delayed(w, 50);

    const bool quiet = browser.in_startup_silence && browser.in_startup_silence();
    st.browser_timer = w->jobs().after(quiet ? 800 : 300, check_browser);

    poll = start_dialog_widget_poll(w);
    // Blocks here while the dialog runs; every path that closes it goes through destroy_window.
    w->wait_until_destroyed();
    stop_dialog_widget_poll(poll);
    remove_lang_listener(listener_owner);
    root.reset();

    if (st.ok) {
      const std::string final_title = finalize_confirmed_title(st.title, preview_full_title);
      title_debug_log(st.debug, "final_title", final_title);
      return {true, final_title};
    }
    return {false, std::nullopt};
  } catch (...) {
    log_swallowed_exception_once("ui.confirm_title_prompt", "confirm_title_prompt failed");
    stop_dialog_widget_poll(poll);
    if (listener_owner) remove_lang_listener(listener_owner);
    return {true, preview_full_title};
  }
}

}  // namespace kivo::ui

// The Output Details window: per-format folders and subfolder switches, HTML style and font, PDF
// page and font settings, written into the output detail record that Apply and Close stores.
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "core/localization.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "ui/settings/output_record.h"
#include "ui/settings/settings_sections.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace kivo::ui::settings {

namespace {

// The key under which the details window is created and its size and position are remembered.
constexpr const char* kDetailsKey = "output_details_dialog";
// The eight PDF keys whose text values are copied into the environment when the window's values
// are saved.
constexpr const char* kPdfKeys[] = {"PDF_PAGE_SIZE",        "PDF_LANDSCAPE",       "PDF_MARGIN_MM",
                                    "PDF_BODY_FONT_SIZE",   "PDF_TITLE_FONT_SIZE", "PDF_HEADER_FONT_SIZE",
                                    "PDF_LINE_SPACING_MM",  "PDF_TTF_PATH"};

// Per-window state shared by the handlers. font_path is the chosen PDF font file, empty meaning
// auto. last_font_index is the selection to return to after a cancelled browse. at_open is the
// snapshot that decides whether closing should ask about changes.
struct Details {
  std::map<std::string, QPointer<QLineEdit>> folders;
  std::map<std::string, QPointer<QCheckBox>> subfolders;
  QPointer<QComboBox> style;
  QPointer<QComboBox> html_font;
  QPointer<QComboBox> page_size;
  QPointer<QCheckBox> landscape;
  std::map<std::string, QPointer<QLineEdit>> numbers;
  QPointer<QComboBox> pdf_font;
  std::string font_path;
  int last_font_index = 0;
  std::vector<FontChoice> fonts;
  Json at_open;
};

// Sorted case-insensitively with duplicates removed, so the list and its completer show each
// family once in a stable order.
QStringList html_families() {
  QStringList list = QFontDatabase().families();
  list.removeDuplicates();
  std::sort(list.begin(), list.end(), [](const QString& a, const QString& b) {
    return QString::compare(a, b, Qt::CaseInsensitive) < 0;
  });
  return list;
}

std::string normal_slashes(const std::string& p) { return replace_all(p, "\\", "/"); }

// Compares paths case-insensitively and with backslashes as slashes:
// "c:\\windows\\fonts\\meiryo.ttc" matches "C:/Windows/Fonts/meiryo.ttc". Returns nullopt when no
// entry matches.
std::optional<FontChoice> catalogue_entry(const std::vector<FontChoice>& fonts, const std::string& path) {
  const std::string want = to_lower_ascii(normal_slashes(path));
  for (const auto& f : fonts)
    if (to_lower_ascii(normal_slashes(f.path)) == want) return f;
  return std::nullopt;
}

// Fills the PDF font list: auto, the catalogue, the current custom file, browse.
void fill_pdf_fonts(Details& d) {
  QComboBox* box = d.pdf_font;
  if (!box) return;
  // The blocker keeps clearing and refilling from emitting index-change signals.
  QSignalBlocker block(box);
  box->clear();
  // Each item carries [kind, path] as its data; the activated handler dispatches on the kind:
  // "auto", "file" or "browse".
  box->addItem(qs(t("settings.pdf.font.auto")), QStringList{"auto", ""});
  for (const auto& f : d.fonts) box->addItem(qs(f.name), QStringList{"file", qs(f.path)});
  const auto entry = catalogue_entry(d.fonts, d.font_path);
  // A custom file outside the catalogue gets its own entry showing the raw path, just before the
  // browse item.
  if (!trim(d.font_path).empty() && !entry) box->addItem(qs(d.font_path), QStringList{"file", qs(d.font_path)});
  box->addItem(qs(t("settings.pdf.font.custom")), QStringList{"browse", ""});
  int index = 0;
  // The selection is found by shown text: the catalogue name, else the raw path. When nothing
  // matches, findText gives -1 and auto is selected.
  if (!trim(d.font_path).empty()) {
    const std::string shown = entry ? entry->name : d.font_path;
    index = std::max(0, box->findText(qs(shown)));
  }
  box->setCurrentIndex(index);
  // Kept in step with the shown item, so a cancelled browse can return to it.
  d.last_font_index = index;
}

// Snapshots the window as a JSON object. Every value is text except the subfolder switches, which
// are booleans. It serves both saving and the change check on close.
Json details_state(const Details& d) {
  Json s = Json::object();
  for (const auto& [k, e] : d.folders) s[k] = e ? trim(e->text().toStdString()) : "";
  for (const auto& [k, b] : d.subfolders) s[k] = b && b->isChecked();
  s["HTML_STYLE"] = d.style ? d.style->currentData().toString().toStdString() : "modern";
  std::string family = d.html_font ? trim(d.html_font->currentText().toStdString()) : "";
  // Choosing the default entry, or typing its label, is stored as an empty family.
  if (family == t("settings.html.font_family.default")) family.clear();
  s["HTML_FONT_FAMILY"] = family;
  // The page size is uppercased, with blank becoming "A4", and landscape becomes "1" or "0".
  // Numbers are copied as trimmed text, unchecked here.
  std::string page = d.page_size ? upper_ascii(trim(d.page_size->currentText().toStdString())) : "A4";
  s["PDF_PAGE_SIZE"] = page.empty() ? "A4" : page;
  s["PDF_LANDSCAPE"] = d.landscape && d.landscape->isChecked() ? "1" : "0";
  for (const auto& [k, e] : d.numbers) s[k] = e ? trim(e->text().toStdString()) : "";
  s["PDF_TTF_PATH"] = trim(d.font_path);
  return s;
}

// Margin and line spacing decimal, font sizes whole; none negative, font sizes above zero.
bool numbers_valid(const Details& d) {
  for (const auto& [k, e] : d.numbers) {
    const std::string text = e ? trim(e->text().toStdString()) : "";
    const bool decimal = k == "PDF_MARGIN_MM" || k == "PDF_LINE_SPACING_MM";
    if (decimal ? !is_decimal_text(text) : !is_whole_number_text(text)) return false;
    // The text checks above run first; strtod then gives the value for the range tests.
    const double value = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(value) || value < 0 || (!decimal && value <= 0)) return false;
  }
  return true;
}

// The textKey property is what the language listener looks for to retranslate a widget.
QLabel* field_label(QWidget* parent, const std::string& name, const std::string& key) {
  auto* l = new QLabel(qs(t(key)), parent);
  l->setObjectName(qs(name));
  l->setProperty("textKey", qs(key));
  return l;
}

QLabel* section_header(QWidget* parent, const std::string& name, const std::string& key) {
  auto* l = field_label(parent, name, key);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

QFrame* hline(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  set_text_tone(line, QColor("#dddddd"));
  return line;
}

// Uses the configured picker when one is set, else a Qt open-file dialog. A cancel gives an empty
// string.
std::string pick_font_file(SettingsContext& ctx, QWidget* parent, const std::string& start) {
  const std::string title = t("settings.browse_font_ttf_title");
  const std::string filters = "Font (*.ttf *.ttc *.otf);;All Files (*)";
  std::optional<std::string> chosen;
  if (ctx.config.pick_file) {
    chosen = ctx.config.pick_file(parent, title, start, filters);
  } else {
    const QString f = QFileDialog::getOpenFileName(parent, qs(title), qs(start), qs(filters));
    if (!f.isEmpty()) chosen = f.toStdString();
  }
  return chosen.value_or("");
}

}  // namespace

void open_output_details_dialog(SettingsContext& ctx) {
  auto st = output_state(ctx);
  // Does nothing before the output section is built; when the window is already open it is raised
  // instead of creating a second one.
  if (!st) return;
  if (raise_if_open(st->details)) return;
  SettingsContext* c = &ctx;
  DialogRoot* w = nullptr;
  try {
    w = create_child_window(ctx, kDetailsKey, "settings.output.details.title");
    // The window stays hidden until it has been sized and positioned below.
    w->hide();
    st->details = w;
    // Shared so the save, change-check and language handlers can keep the state alive as long as
    // they exist.
    auto d = std::make_shared<Details>();
    const Json& r = ctx.pdf_settings;
    // Missing keys read as empty text.
    auto text_of = [&r](const std::string& key) { return r.contains(key) ? value_text(r[key]) : std::string(); };
    // A configured font source replaces the built-in catalogue.
    d->fonts = ctx.config.pdf_fonts_fn ? ctx.config.pdf_fonts_fn() : pdf_font_catalogue();
    d->font_path = text_of("PDF_TTF_PATH");

    auto* outer = new QVBoxLayout(w);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* area = new QScrollArea(w);
    area->setObjectName("details_scroll");
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content widget has no parent until setWidget hands it to the scroll area.
    auto* content = new QWidget;
    content->setObjectName("details_content");
    // ClickFocus lets a click on blank space take the focus, so the entry being edited loses it.
    content->setFocusPolicy(Qt::ClickFocus);
    auto* g = new QGridLayout(content);
    g->setContentsMargins(16, 14, 16, 8);
    g->setHorizontalSpacing(10);
    g->setVerticalSpacing(6);
    g->setColumnStretch(1, 1);
    area->setWidget(content);
    outer->addWidget(area, 1);
    std::vector<std::pair<QWidget*, std::string>> keyed;  // relabelled by key
    int row = 0;

    auto* hdr_individual = section_header(content, "hdr_individual", "settings.output.individual.header");
    g->addWidget(hdr_individual, row++, 0, 1, 4);
    std::vector<QPointer<QPushButton>> browse_buttons, reset_buttons;
    // Each format takes a label row, a row with the entry and its browse and reset buttons, and a
    // subfolder row. A 4-pixel spacer follows every format except pdf.
    for (const char* f : kOutputFormats) {
      const std::string up = upper_ascii(f);
      auto* label = field_label(content, std::string("label_path_") + f, std::string("settings.output.path.") + f);
      auto* entry = new QLineEdit(qs(text_of(up + "_SAVE_DIRECTORY")), content);
      entry->setObjectName(qs(std::string("folder_") + f));
      auto* browse = make_sized_button(content, std::string("browse_") + f, t("settings.browse"), kButtonChars);
      auto* reset = make_sized_button(content, std::string("reset_") + f, label_reset(), 8);
      auto* sub = create_checkbutton(content, t(std::string("settings.output.subfolder.") + f));
      sub->setObjectName(qs(std::string("subfolder_") + f));
      // A missing subfolder switch shows as on.
      sub->setChecked(truthy_switch(r.contains("USE_" + up + "_SUBFOLDER") ? r["USE_" + up + "_SUBFOLDER"] : Json(true)));
      sub->setProperty("textKey", qs(std::string("settings.output.subfolder.") + f));
      g->addWidget(label, row++, 0, 1, 4);
      g->addWidget(entry, row, 0, 1, 2);
      g->addWidget(browse, row, 2);
      g->addWidget(reset, row++, 3);
      g->addWidget(sub, row++, 0, 1, 4);
      d->folders[up + "_SAVE_DIRECTORY"] = entry;
      d->subfolders["USE_" + up + "_SUBFOLDER"] = sub;
      browse_buttons.emplace_back(browse);
      reset_buttons.emplace_back(reset);
      // The connections use the window as context, so they end with it. Browse and reset change
      // only the entry; nothing is stored until the values are saved.
      QObject::connect(browse, &QPushButton::clicked, w, [c, w, entry] {
        run_guarded([&] {
          const std::string chosen = pick_save_folder(*c, w, trim(entry->text().toStdString()));
          if (!chosen.empty()) entry->setText(qs(chosen));
        });
      });
      QObject::connect(reset, &QPushButton::clicked, w, [entry] { entry->clear(); });
      if (std::string(f) != "pdf") g->setRowMinimumHeight(row++, 4);
    }

    g->addWidget(hline(content), row++, 0, 1, 4);
    auto* hdr_html = section_header(content, "hdr_html", "settings.output.html.header");
    g->addWidget(hdr_html, row++, 0, 1, 4);
    auto* style_label = field_label(content, "label_style", "settings.html.style");
    d->style = make_combo(content);
    d->style->setObjectName("html_style");
    d->style->addItem(qs(t("settings.html_style.simple")), "simple");
    d->style->addItem(qs(t("settings.html_style.modern")), "modern");
    // Only the exact value "simple" selects the first item; anything else shows modern.
    d->style->setCurrentIndex(text_of("HTML_STYLE") == "simple" ? 0 : 1);
    d->style->setMinimumWidth(text_width_chars(d->style, kOptionChars) + 24);
    g->addWidget(style_label, row, 0);
    g->addWidget(d->style, row++, 1, Qt::AlignLeft);
    auto* font_label = field_label(content, "label_html_font", "settings.html.font_family");
    d->html_font = make_combo(content);
    d->html_font->setObjectName("html_font");
    // The field is editable for any family name, but typed names are never added to the list.
    d->html_font->setEditable(true);
    d->html_font->setInsertPolicy(QComboBox::NoInsert);
    d->html_font->setMinimumWidth(text_width_chars(d->html_font, 28));
    d->html_font->setMaxVisibleItems(16);
    const QStringList families = html_families();
    // Item 0 is the default label; the installed families follow it.
    d->html_font->addItem(qs(t("settings.html.font_family.default")));
    d->html_font->addItems(families);
    d->html_font->setEditText(qs(text_of("HTML_FONT_FAMILY")));
    d->html_font->lineEdit()->setPlaceholderText(qs(t("settings.html.font_family.placeholder")));
    // The completer covers only the installed families and matches prefixes case-insensitively.
    auto* completer = new QCompleter(families, d->html_font);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setFilterMode(Qt::MatchStartsWith);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    d->html_font->setCompleter(completer);
    g->addWidget(font_label, row, 0);
    g->addWidget(d->html_font, row++, 1, 1, 3, Qt::AlignLeft);
    {
      QComboBox* box = d->html_font;
      // Picking item 0 or typing its label leaves the field empty, which shows the placeholder and
      // stores no family.
      QObject::connect(box, qOverload<int>(&QComboBox::activated), w, [box](int index) {
        if (index == 0) box->setEditText(QString());
      });
      QObject::connect(box->lineEdit(), &QLineEdit::editingFinished, w, [box] {
        if (box->currentText() == qs(t("settings.html.font_family.default"))) box->setEditText(QString());
      });
    }

    g->addWidget(hline(content), row++, 0, 1, 4);
    auto* hdr_pdf = section_header(content, "hdr_pdf", "settings.output.pdf.header");
    g->addWidget(hdr_pdf, row++, 0, 1, 4);
    auto* page_label = field_label(content, "label_page_size", "settings.pdf.page_size");
    d->page_size = make_combo(content);
    d->page_size->setObjectName("page_size");
    d->page_size->addItems({"A4", "LETTER"});
    // LETTER is selected only for that exact value after uppercasing; any other value shows A4.
    d->page_size->setCurrentIndex(upper_ascii(trim(text_of("PDF_PAGE_SIZE"))) == "LETTER" ? 1 : 0);
    d->page_size->setMinimumWidth(text_width_chars(d->page_size, kOptionChars) + 24);
    d->landscape = create_checkbutton(content, t("settings.pdf.landscape"));
    d->landscape->setObjectName("landscape");
    d->landscape->setProperty("textKey", "settings.pdf.landscape");
    d->landscape->setChecked(truthy_switch(Json(text_of("PDF_LANDSCAPE"))));
    g->addWidget(page_label, row, 0);
    auto* page_row = new QHBoxLayout;
    page_row->setSpacing(20);
    page_row->addWidget(d->page_size);
    page_row->addWidget(d->landscape);
    page_row->addStretch(1);
    g->addLayout(page_row, row++, 1, 1, 3);
    // The five number fields hold raw text; numbers_valid checks them only when the values are
    // saved.
    const std::pair<const char*, const char*> numbers[] = {{"PDF_MARGIN_MM", "settings.pdf.margin_mm"},
                                                           {"PDF_BODY_FONT_SIZE", "settings.pdf.body_font_size"},
                                                           {"PDF_TITLE_FONT_SIZE", "settings.pdf.title_font_size"},
                                                           {"PDF_HEADER_FONT_SIZE", "settings.pdf.header_font_size"},
                                                           {"PDF_LINE_SPACING_MM", "settings.pdf.line_spacing_mm"}};
    for (const auto& [key, label_key] : numbers) {
      auto* label = field_label(content, "label_" + to_lower_ascii(key), label_key);
      auto* entry = new QLineEdit(qs(text_of(key)), content);
      entry->setObjectName(qs(to_lower_ascii(key)));
      entry->setFixedWidth(text_width_chars(entry, 10) + 22);
      d->numbers[key] = entry;
      g->addWidget(label, row, 0);
      g->addWidget(entry, row++, 1, Qt::AlignLeft);
    }
    auto* ttf_label = field_label(content, "label_ttf", "settings.pdf.ttf_label");
    d->pdf_font = make_combo(content);
    d->pdf_font->setObjectName("pdf_font");
    d->pdf_font->setMinimumWidth(text_width_chars(d->pdf_font, 28));
    d->pdf_font->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    fill_pdf_fonts(*d);
    g->addWidget(ttf_label, row, 0);
    g->addWidget(d->pdf_font, row++, 1, 1, 3, Qt::AlignLeft);
    {
      QComboBox* box = d->pdf_font;
      std::weak_ptr<Details> weak = d;
      // The handler holds only a weak pointer to the window state and returns once that state is
      // gone. Auto clears the font path, and a file entry sets it. Browse opens a picker: on
      // cancel the previous item comes back; on a choice the list is rebuilt, adding and selecting
      // the file when it is outside the catalogue.
      QObject::connect(box, qOverload<int>(&QComboBox::activated), w, [c, w, weak, box](int index) {
        auto dp = weak.lock();
        if (!dp) return;
        run_guarded([&] {
          const QStringList data = box->itemData(index).toStringList();
          const QString kind = data.value(0);
          if (kind == "auto") {
            dp->font_path.clear();
            dp->last_font_index = index;
          } else if (kind == "file") {
            dp->font_path = data.value(1).toStdString();
            dp->last_font_index = index;
          } else {
            const std::string chosen = pick_font_file(*c, w, dp->font_path);
            if (chosen.empty()) {
              box->setCurrentIndex(dp->last_font_index);
              return;
            }
            dp->font_path = chosen;
            fill_pdf_fonts(*dp);
          }
        });
      });
    }
    // The stretch after the last row keeps the content packed at the top.
    g->setRowStretch(row, 1);

    // Buttons below the scrolling content.
    const DetailsButtons details_buttons = make_details_buttons(w);
    QHBoxLayout* buttons = details_buttons.row;
    QPushButton* save = details_buttons.save;
    QPushButton* cancel = details_buttons.close;
    buttons->setContentsMargins(16, 8, 16, 16);
    outer->addLayout(buttons);

    // Taken after every field is filled, so an untouched window counts as unchanged.
    d->at_open = details_state(*d);
    QPointer<DialogRoot> guard(w);
    // Validates and writes the window's values into the output detail record; false (with the
    // warning) when a number is not one.
    auto save_values = [c, d, guard]() -> bool {
      if (!numbers_valid(*d)) {
        show_message(guard, "invalid_number_box", QMessageBox::Warning, t("app.name"), t("settings.invalid_number"));
        return false;
      }
      const Json s = details_state(*d);
      for (const auto& [k, v] : s.items()) c->pdf_settings[k] = v;
      c->dirty = true;
      set_env_tracked(*c, "HTML_STYLE", s["HTML_STYLE"].get<std::string>());
      set_env_tracked(*c, "HTML_FONT_FAMILY", s["HTML_FONT_FAMILY"].get<std::string>());
      for (const char* k : kPdfKeys) set_env_tracked(*c, k, s[k].get<std::string>());
      return true;
    };
    auto close_window = [guard] { store_geometry_and_close(guard, kDetailsKey); };
    // Apply closes the window only when the values were saved; invalid numbers leave it open
    // behind the warning.
    QObject::connect(save, &QPushButton::clicked, w, [save_values, close_window] {
      run_guarded([&] {
        if (save_values()) close_window();
      });
    });
    // The Close button closes directly, without comparing against at_open.
    QObject::connect(cancel, &QPushButton::clicked, w, close_window);
    // Closing the window itself compares the current snapshot with at_open, and is handed the save
    // and close functions.
    ask_on_child_close(w, "output_details_close_box", "settings.output.details.title",
                       {[d] { return details_state(*d) != d->at_open; }, save_values, close_window, close_window});
    register_child_apply(ctx, w, save_values);

    // Relabel in a new language: every label, switch, button and header, the placeholder and the
    // two special font choices.
    listen_for_language(w, [guard, d, content, save, cancel, browse_buttons, reset_buttons] {
      if (!guard) return;
      set_window_title_key(guard, "settings.output.details.title");
      for (QWidget* wd : content->findChildren<QWidget*>()) {
        const QVariant key = wd->property("textKey");
        if (key.isValid()) set_widget_text(wd, t(key.toString().toStdString()));
      }
      for (const auto& b : browse_buttons)
        if (b) b->setText(qs(t("settings.browse")));
      for (const auto& b : reset_buttons)
        if (b) b->setText(qs(label_reset()));
      save->setText(qs(t("settings.details.apply")));
      cancel->setText(qs(t("settings.details.close")));
      if (d->style) {
        d->style->setItemText(0, qs(t("settings.html_style.simple")));
        d->style->setItemText(1, qs(t("settings.html_style.modern")));
      }
      if (d->html_font) {
        // The edit text is saved and restored around renaming item 0, so a family the user typed
        // survives the relabel.
        const QString text = d->html_font->currentText();
        d->html_font->setItemText(0, qs(t("settings.html.font_family.default")));
        d->html_font->setEditText(text);
        d->html_font->lineEdit()->setPlaceholderText(qs(t("settings.html.font_family.placeholder")));
      }
      fill_pdf_fonts(*d);
    });

    // Size: 720 wide; at least min(600, 85% of the screen) high, more when the content needs it
    // and the screen has room; the content scrolls otherwise.
    const auto [sw, sh] = primary_screen_size();
    // The usable height comes from the work area when known, else the screen height, else 800.
    int avail_h = sh > 0 ? sh : 800;
    if (const auto wa = primary_work_area()) avail_h = wa->bottom - wa->top;
    // Activating the layout first makes the size hint reflect every row added above.
    if (QLayout* l = content->layout()) l->activate();
    const int need = content->sizeHint().height() + buttons->sizeHint().height() + 4;
    // With a 1040-pixel work area the base height is min(600, 884) = 600. Content needing 900 gets
    // 900, and content needing 1200 is capped at 1040 and scrolls.
    const int base_h = std::min(600, avail_h * 85 / 100);
    const int height = std::min(std::max(base_h, need), avail_h);
    // 720 wide, or the screen width when that is smaller.
    const int width = std::min(720, sw > 0 ? sw : 720);
    const RememberedPlace place = remembered_place(w, kDetailsKey, width, height);
    w->setFixedSize(width, height);
    w->move(place.x, place.y);
    show_child_window(ctx, w);
    // A remembered position is applied again after showing, as an absolute position.
    if (place.stored) set_window_pos_abs(w, place.x, place.y);
  } catch (...) {
    // On any failure the half-built window is destroyed and the error only logged.
    log_swallowed_exception("settings: output details window failed");
    if (w) w->destroy_window();
  }
}

}  // namespace kivo::ui::settings

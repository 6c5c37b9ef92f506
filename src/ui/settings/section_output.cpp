// Output formats (at least one) with the switches below them, and the PDF support link with its
// progress window. The Output Details window lives in section_output_details.cpp.
#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <charconv>
#include <cmath>
#include <thread>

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

// The key under which this section keeps its OutputState in ctx.section_state.
constexpr const char* kStateKey = "output";

}  // namespace

// Returns null until build_output_formats_section has stored the state. The cast assumes the entry
// under kStateKey is always an OutputState.
std::shared_ptr<OutputState> output_state(SettingsContext& ctx) {
  auto it = ctx.section_state.find(kStateKey);
  return it == ctx.section_state.end() ? nullptr : std::static_pointer_cast<OutputState>(it->second);
}

// The cast to unsigned char keeps std::toupper defined for bytes above 127; for example, "pdf"
// becomes "PDF".
std::string upper_ascii(const std::string& s) {
  std::string out = s;
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// Gives the text form of a stored value. Null gives "", true gives "1", and 42 gives "42". A whole
// float such as 3.0 gives "3". Other floats use the shortest to_chars form, so 2.5 gives "2.5".
// Arrays and objects give their JSON text.
std::string value_text(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The 1e15 bound keeps the cast to long long in range and the printed digits exact.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return ec == std::errc() ? std::string(buf, end) : v.dump();
  }
  return v.dump();
}

// Non-booleans go through value_text, trim and lowercasing. " Yes " and the number 1 are true; 2,
// "0" and null are false.
bool truthy_switch(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  const std::string s = to_lower_ascii(trim(value_text(v)));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

namespace {

// Fills ctx.pdf_settings from the persisted values. HTML_STYLE is lowercased, with blank becoming
// "modern". Each format gets its folder text and a subfolder switch that defaults to true. Each
// PDF key takes its default only when the stored text is blank. Non-blank text is kept untrimmed,
// so " 15 " stays " 15 ".
void init_record(SettingsContext& ctx, const Json& persisted) {
  Json& r = ctx.pdf_settings;
  auto get = [&persisted](const char* key) { return persisted.contains(key) ? persisted[key] : Json(); };
  const std::string style = to_lower_ascii(trim(value_text(get("HTML_STYLE"))));
  r["HTML_STYLE"] = style.empty() ? "modern" : style;
  for (const char* f : kOutputFormats) {
    const std::string up = upper_ascii(f);
    // Per-format keys are built from the uppercased name: "pdf" gives PDF_SAVE_DIRECTORY and
    // USE_PDF_SUBFOLDER.
    r[up + "_SAVE_DIRECTORY"] = value_text(get((up + "_SAVE_DIRECTORY").c_str()));
    const Json sub = get(("USE_" + up + "_SUBFOLDER").c_str());
    r["USE_" + up + "_SUBFOLDER"] = sub.is_null() ? Json(true) : sub;
  }
  r["HTML_FONT_FAMILY"] = value_text(get("HTML_FONT_FAMILY"));
  const std::pair<const char*, const char*> defaults[] = {
      {"PDF_PAGE_SIZE", "A4"},        {"PDF_LANDSCAPE", "0"},         {"PDF_MARGIN_MM", "20"},
      {"PDF_BODY_FONT_SIZE", "10"},   {"PDF_TITLE_FONT_SIZE", "14"},  {"PDF_HEADER_FONT_SIZE", "11"},
      {"PDF_LINE_SPACING_MM", "5"},   {"PDF_TTF_PATH", ""}};
  for (const auto& [key, def] : defaults) {
    const std::string text = value_text(get(key));
    r[key] = trim(text).empty() ? std::string(def) : text;
  }
}

// Collects the checked formats in kOutputFormats order. With html and pdf checked, OUTPUT_FORMAT
// is staged as ["html","pdf"] when as_list is set, else as "html,pdf". Both environment variables
// always receive the joined string.
void store_formats(SettingsContext& ctx, const OutputState& st) {
  std::vector<std::string> chosen;
  for (const char* f : kOutputFormats) {
    auto it = st.boxes.find(f);
    if (it != st.boxes.end() && it->second && it->second->isChecked()) chosen.push_back(f);
  }
  const std::string joined = join(chosen, ",");
  if (st.as_list) {
    stage_setting(ctx, "OUTPUT_FORMAT", Json(chosen), /*update_env=*/false);
  } else {
    stage_setting(ctx, "OUTPUT_FORMAT", joined, /*update_env=*/false);
  }
  set_env_tracked(ctx, "OUTPUT_FORMATS", joined);
  set_env_tracked(ctx, "OUTPUT_FORMAT", joined);
}

// Reports false when no check callback was given or when the callback throws.
bool pdf_present(const OutputState& st) {
  try {
    return st.has && st.has();
  } catch (...) {
    return false;
  }
}

// ---- PDF support installation ----------------------------------------------------------------

void run_install(SettingsContext& ctx) {
  // Does nothing before the section exists, while an install is already running, or when no
  // installer was supplied.
  auto st = output_state(ctx);
  if (!st || st->installing || !st->install) return;
  if (ask(ctx.root, "pdf_install_confirm_box", t("app.name"), t("settings.pdf.install.confirm"), AskButtons::YesNo) !=
      Answer::Yes)
    return;
  // The flag is raised only after the user confirms, so answering No leaves the link usable.
  st->installing = true;

  auto* w = new DialogRoot;
  w->setParent(ctx.root, Qt::Window);
  prepare_dialog_root(w, {"pdf_install_progress", "settings.pdf.installing.title", std::nullopt, true});
  set_window_topmost(w, true);
  w->setWindowModality(Qt::ApplicationModal);
  // The empty close handler keeps the user from closing the progress window; it is destroyed from
  // the completion callback below.
  w->set_close_handler([] {});  // the window goes when the installer returns
  st->progress = w;
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(16, 12, 16, 12);
  layout->setSpacing(10);
  auto* message = new QLabel(qs(t("settings.pdf.installing.message")), w);
  message->setObjectName("installing_message");
  message->setWordWrap(true);
  layout->addWidget(message);
  auto* bar = new QProgressBar(w);
  bar->setObjectName("install_bar");
  // A 0..0 range makes QProgressBar show a busy indicator instead of a percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(240, 12);
  layout->addWidget(bar, 0, Qt::AlignHCenter);
  const auto [sw, sh] = primary_screen_size();
  // The default is 360×120, centred horizontally at 35% of the screen height. On 1920×1080 it
  // lands at x 780, y 378; max(0, …) keeps it on screen for tiny sizes.
  const std::string def = format_geometry(360, 120, std::max(0, sw / 2 - 180), std::max(0, sh * 35 / 100));
  sanitize_saved_geom_or_reset("pdf_install_progress", def);
  const auto g = parse_geometry(get_window_geometry("pdf_install_progress").value_or(def));
  // Only the stored position is reused; the size is the layout's hint, but at least 360×120.
  w->resize(std::max(360, w->sizeHint().width()), std::max(120, w->sizeHint().height()));
  if (g) w->move(g->x, g->y);
  // On destruction the position is remembered and the window unregistered before it is deleted.
  on_window_destroy(w, [w] {
    set_window_geometry("pdf_install_progress", window_geometry_string(w));
    unregister_dialog_root(w);
    w->deleteLater();
  });
  show_child_window(ctx, w);

  // The installer runs on a worker; its answer comes back to the GUI thread.
  SettingsContext* c = &ctx;
  // The worker holds copies: guarded pointers that turn null when the windows go, and its own copy
  // of the install function. It therefore does not depend on the section state staying alive.
  QPointer<DialogRoot> guard(w);
  QPointer<QWidget> root(ctx.root.data());
  auto install = st->install;
  std::thread([install, c, guard, root] {
    bool ok = false;
    // An installer that throws counts as a failure.
    try {
      ok = install && install();
    } catch (...) {
      ok = false;
    }
    // Queued on qApp, the result handler runs on the GUI thread. The context pointer is used only
    // after the root window is confirmed to still exist.
    QMetaObject::invokeMethod(
        qApp,
        [ok, c, guard, root] {
          // The progress window is closed even when the settings window has already gone.
          if (guard) guard->destroy_window();
          if (!root || !window_exists(root)) return;
          auto cur = output_state(*c);
          if (cur) cur->installing = false;
          show_message(root, "pdf_install_result_box", ok ? QMessageBox::Information : QMessageBox::Warning,
                       t("app.name"), t(ok ? "settings.pdf.install.success" : "settings.pdf.install.fail"));
          // The install link is hidden only when the library now reports itself present; a failed
          // install leaves it visible.
          if (cur && cur->install_link && pdf_present(*cur)) cur->install_link->hide();
        },
        Qt::QueuedConnection);
  }).detach();
}

}  // namespace

int build_output_formats_section(SettingsContext& ctx, const Json& persisted, bool stage_format_as_list,
                                 std::function<bool()> install_pdf_library_fn,
                                 std::function<bool()> has_pdf_library_fn) {
  // The state is registered first, so output_state finds it from every handler wired up below.
  auto st = std::make_shared<OutputState>();
  st->as_list = stage_format_as_list;
  st->install = std::move(install_pdf_library_fn);
  st->has = std::move(has_pdf_library_fn);
  ctx.section_state[kStateKey] = st;
  init_record(ctx, persisted);
  SettingsContext* c = &ctx;

  // Stored formats may be an array or a comma list: "HTML, pdf,," gives {"html","pdf"}. Blanks are
  // dropped, and an empty result falls back to html. Names outside the four formats get no box, so
  // store_formats does not write them back.
  std::set<std::string> chosen;
  const Json stored = persisted.contains("OUTPUT_FORMAT") ? persisted["OUTPUT_FORMAT"] : Json();
  if (stored.is_array()) {
    for (const auto& f : stored)
      if (f.is_string()) chosen.insert(to_lower_ascii(trim(f.get<std::string>())));
  } else if (stored.is_string()) {
    for (const auto& f : split(stored.get<std::string>(), ',')) chosen.insert(to_lower_ascii(trim(f)));
  }
  chosen.erase("");
  if (chosen.empty()) chosen.insert("html");

  add_header(ctx, "hdr_formats", "settings.output_formats.title", 10, 12);
  const std::pair<const char*, const char*> labels[] = {{"html", "settings.output.format.html"},
                                                        {"txt", "settings.output.format.txt"},
                                                        {"md", "settings.output.format.md"},
                                                        {"pdf", "settings.output.format.pdf_note"}};
  for (const auto& [fmt, key] : labels) {
    auto* box = create_checkbutton(ctx.frm, t(key));
    box->setChecked(chosen.count(fmt) > 0);
    publish(ctx, std::string("cb_fmt_") + fmt, box, key);
    st->boxes[fmt] = box;
    ctx.grid->addWidget(row_of(ctx.frm, {box}, QMargins(0, 2, 0, 2)), ctx.row, 0);
    const std::string f = fmt;
    // clicked fires only for user clicks, so the setChecked calls here and in the build loop do
    // not re-enter this handler.
    QObject::connect(box, &QCheckBox::clicked, box, [c, f, box](bool on) {
      run_guarded([&] {
        auto cur = output_state(*c);
        if (!cur) return;
        if (!on) {
          bool any = false;
          // By the time this runs, the clicked box is already unchecked, so `any` is false only
          // when it was the last checked one.
          for (const auto& [name, b] : cur->boxes) any = any || (b && b->isChecked());
          if (!any) {
            // The last format cannot be removed: the box is re-checked, nothing is stored, and the
            // warning is scheduled 10 ms later instead of shown inside the click.
            box->setChecked(true);
            c->root->jobs().after(10, [c] {
              show_validation_warning(*c, "output_formats_warning", "output_formats_warning",
                                      "settings.output_formats.validation.cannot_remove_all");
            });
            return;
          }
        }
        store_formats(*c, *cur);
      });
    });
    // The pdf row also gets the details button in column 1, and, while the library is missing, the
    // install link one row lower in the same column.
    if (std::string(fmt) == "pdf") {
      auto* details = make_sized_button(ctx.frm, "btn_output_details", t("settings.output.details"), kButtonChars);
      publish(ctx, "btn_output_details", details, "settings.output.details");
      QObject::connect(details, &QPushButton::clicked, details, [c] {
        run_guarded([c] {
          if (c->frm) c->frm->setFocus(Qt::OtherFocusReason);
          open_output_details_dialog(*c);
        });
      });
      ctx.grid->addWidget(row_of(ctx.frm, {details}, {}, 12), ctx.row, 1);
      if (!pdf_present(*st)) {
        // Under the button, so the button column stays narrow enough for small screens.
        auto* link = new QLabel(qs(t("settings.pdf.install_link")), ctx.frm);
        QFont lf = link->font();
        lf.setUnderline(true);
        link->setFont(lf);
        publish(ctx, "link_pdf_install", link, "settings.pdf.install_link");
        st->install_link = link;
        make_link_label(link, [c] { run_install(*c); });
        ctx.grid->addWidget(row_of(ctx.frm, {link}, QMargins(0, 0, 0, 2)), ctx.row + 1, 1);
      }
    }
    ++ctx.row;
  }
  // pdf is the last format, so the link sits in the row right after the loop; this step keeps the
  // following switches below it.
  if (st->install_link) ++ctx.row;
  // KEEP_REASONING defaults to off and MARKDOWN_IMAGES_AS_FILES to on when never stored.
  const Json keep_reasoning = persisted.contains("KEEP_REASONING") ? persisted["KEEP_REASONING"] : Json(false);
  add_bool_row(ctx, "cb_keep_reasoning", "KEEP_REASONING", "settings.output.keep_reasoning",
               truthy_switch(keep_reasoning));
  const Json images_as_files =
      persisted.contains("MARKDOWN_IMAGES_AS_FILES") ? persisted["MARKDOWN_IMAGES_AS_FILES"] : Json(true);
  add_bool_row(ctx, "cb_markdown_images_as_files", "MARKDOWN_IMAGES_AS_FILES",
               "settings.output.markdown_images_as_files", truthy_switch(images_as_files));
  // All four boxes exist after the loop, so these lookups never insert empty entries.
  ctx.fmt_html_var = st->boxes["html"];
  ctx.fmt_txt_var = st->boxes["txt"];
  ctx.fmt_md_var = st->boxes["md"];
  ctx.fmt_pdf_var = st->boxes["pdf"];
  return ctx.row;
}

}  // namespace kivo::ui::settings

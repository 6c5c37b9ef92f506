#include "ui/settings/settings_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

#include "core/language_choice.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/registration.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "ui/settings/main_process_watcher.h"
#include "ui/settings/settings_sections.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace kivo::ui::settings {

namespace {

constexpr const char* kGeometryKey = "settings_ui";
constexpr int kDefaultWidth = 840;
constexpr int kDefaultHeight = 720;

// Variables put back by Cancel whatever the dialog did; others join when first written.
std::vector<std::string> snapshot_vars(const DialogConfig& config) {
  std::vector<std::string> vars = {"KIVO_TTK_THEME",  "LANGUAGE",       "OUTPUT_FORMAT",          "OUTPUT_FORMATS",
                                   "SAVE_DIRECTORY",  "TITLE_PARTS",    "TITLE_SEPARATOR",        "DATE_FORMAT",
                                   "TIME_FORMAT",     "DATE_SEPARATOR", "TIME_SEPARATOR",         "BODY_INCLUDE_TIMESTAMP",
                                   "BODY_INCLUDE_URL", "BODY_INCLUDE_TAGS", "TITLE_CONFIRM"};
  if (config.include_project_subfolder) vars.push_back("USE_PROJECT_SUBFOLDER");
  if (config.include_group_chat_subfolder) vars.push_back("USE_GROUP_CHAT_SUBFOLDER");
  if (config.include_code_chat_subfolder) vars.push_back("USE_CODE_CHAT_SUBFOLDER");
  return vars;
}

QPointer<DialogRoot>& open_root() {
  static QPointer<DialogRoot> root;
  return root;
}

struct EditionState {
  EditionSettingsHooks hooks;
  journal::RecoverySaveFn recovery_save;
  journal::RecoveryLogFn recovery_log;
};
EditionState& edition_state() {
  static EditionState state;
  return state;
}

// Booleans as they are; texts by the truth rule; numbers non-zero.
bool loose_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return is_truthy_text(v.get<std::string>());
  if (v.is_number()) return v.get<double>() != 0;
  return false;
}

std::vector<std::string> text_list(const Json& v) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& s) {
    const std::string item = trim(s);
    if (!item.empty()) out.push_back(item);
  };
  if (v.is_array()) {
    for (const auto& item : v)
      if (item.is_string()) add(item.get<std::string>());
  } else if (v.is_string()) {
    for (const auto& line : split(v.get<std::string>(), '\n'))
      for (const auto& piece : split(line, ',')) add(piece);
  }
  return out;
}

Json format_set(const Json& v) {
  std::set<std::string> chosen;
  for (const auto& f : text_list(v)) chosen.insert(to_lower_ascii(f));
  Json out = Json::array();
  for (const auto& f : OUTPUT_FORMAT_OPTIONS())
    if (chosen.count(f)) out.push_back(f);
  return out;
}

const std::set<std::string>& tag_list_keys() {
  static const std::set<std::string> keys = {"TAG_LIST", "TAG_ENABLED", "SELECTION_ORDER"};
  return keys;
}

// One value in the form both sides of the unsaved-change check use.
Json normalized(const std::string& key, const Json& v, bool as_bool) {
  if (key == "LANGUAGE") {
    const std::string s = v.is_string() ? to_lower_ascii(trim(v.get<std::string>())) : "";
    return s.empty() ? "ja" : s;
  }
  if (key == "OUTPUT_FORMAT") return format_set(v);
  if (tag_list_keys().count(key)) {
    Json out = Json::array();
    for (const auto& s : text_list(v)) out.push_back(s);
    return out;
  }
  if (key == "TAG_PATTERN") {
    if (!v.is_string() || trim(v.get<std::string>()).empty()) return nullptr;
    return v;
  }
  if (key == "TAG_POSITION") {
    const std::string s = v.is_string() ? to_lower_ascii(trim(v.get<std::string>())) : "";
    return s.empty() ? "tail" : s;
  }
  if (key == "TITLE_SEPARATOR") return normalize_title_separator(v);
  if (as_bool) return loose_bool(v);
  return v;
}

Json current_state(SettingsContext& ctx) {
  Json s = Json::object();
  s["LANGUAGE"] = normalized("LANGUAGE", ctx.lang_val, false);
  for (const auto& e : ctx.quick_text_entries)
    if (e.entry) s[e.key] = trim(e.entry->text().toStdString());
  if (ctx.fmt_html_var || ctx.fmt_txt_var || ctx.fmt_md_var || ctx.fmt_pdf_var) {
    Json formats = Json::array();
    const std::pair<const char*, QCheckBox*> boxes[] = {
        {"html", ctx.fmt_html_var}, {"txt", ctx.fmt_txt_var}, {"md", ctx.fmt_md_var}, {"pdf", ctx.fmt_pdf_var}};
    for (const auto& [name, box] : boxes)
      if (box && box->isChecked()) formats.push_back(name);
    s["OUTPUT_FORMAT"] = formats;
  }
  for (const auto& b : ctx.bool_vars)
    if (b.box) s[b.key] = b.box->isChecked();
  for (const auto& e : ctx.text_vars)
    if (e.entry) s[e.key] = trim(e.entry->text().toStdString());
  for (const auto& [k, v] : ctx.pdf_settings.items()) s[k] = v;
  for (const auto& [k, v] : ctx.staged.items())
    if (!s.contains(k)) s[k] = normalized(k, v, v.is_boolean());
  const TagDraft& d = ctx.tag_draft;
  s["TAG_LIST"] = normalized("TAG_LIST", d.list, false);
  s["TAG_ENABLED"] = normalized("TAG_ENABLED", d.enabled, false);
  s["SELECTION_ORDER"] = normalized("SELECTION_ORDER", d.selection_order, false);
  s["TAG_PATTERN"] = normalized("TAG_PATTERN", d.pattern, false);
  s["TAG_POSITION"] = normalized("TAG_POSITION", d.position, false);
  s["TAG_APPLY_TO_FILENAME"] = d.apply_to_filename.value_or(true);
  s["TAG_APPLY_TO_BODY_TITLE"] = d.apply_to_body_title.value_or(ctx.config.tag_apply_to_body_title_default);
  return s;
}

Json baseline_value(SettingsContext& ctx, const std::string& key, const Json& current) {
  if (ctx.close_baseline.contains(key)) return ctx.close_baseline[key];
  Json stored = ctx.persisted.contains(key) ? ctx.persisted[key] : Json();
  if (key == "OUTPUT_FORMAT" && stored.is_null() && ctx.persisted.contains("OUTPUT_FORMATS"))
    stored = ctx.persisted["OUTPUT_FORMATS"];
  if (key == "TAG_APPLY_TO_FILENAME" && stored.is_null()) return true;
  if (key == "TAG_APPLY_TO_BODY_TITLE" && stored.is_null()) return ctx.config.tag_apply_to_body_title_default;
  if (key == "LANGUAGE" && stored.is_null()) return "ja";
  return normalized(key, stored, current.is_boolean());
}

void restore_environment(SettingsContext& ctx) {
  for (const auto& [name, value] : ctx.env_snapshot) {
    try {
      if (value) {
        env_set(name, *value);
      } else {
        env_unset(name);
      }
    } catch (...) {
    }
  }
}

void restore_language(SettingsContext& ctx) {
  try {
    // Nothing was chosen before: the language follows the desktop again.
    if (!ctx.language_chosen) {
      set_lang_override(std::nullopt);
      return;
    }
    auto it = ctx.env_snapshot.find("LANGUAGE");
    if (it != ctx.env_snapshot.end() && it->second && !trim(*it->second).empty()) {
      set_lang_override(*it->second);
    } else {
      set_lang_override(std::nullopt);
    }
  } catch (...) {
  }
}

void push_widget_state(SettingsContext& ctx) {
  if (!ctx.config.push_widget_state_fn) return;
  try {
    ctx.config.push_widget_state_fn();
  } catch (...) {
    log_swallowed_exception("settings: widget state push failed");
  }
}

std::vector<QWidget*> open_children(SettingsContext& ctx) {
  std::vector<QWidget*> out;
  for (const auto& c : ctx.child_dialogs)
    if (c && window_exists(c)) out.push_back(c);
  return out;
}

// Remembers the geometry the window last reported while shown.
class GeometryTracker : public QObject {
 public:
  GeometryTracker(QWidget* window, SettingsContext* ctx) : QObject(window), window_(window), ctx_(ctx) {
    window->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* ev) override {
    if ((ev->type() == QEvent::Move || ev->type() == QEvent::Resize) && window_ && window_->isVisible())
      ctx_->last_geom = window_geometry_string(window_);
    return false;
  }

 private:
  QPointer<QWidget> window_;
  SettingsContext* ctx_;
};

// The wheel anywhere in the settings window scrolls the content, so a turn over a closed option
// menu never changes a setting by accident.
class WheelRouter : public QObject {
 public:
  WheelRouter(QWidget* window, QScrollArea* area) : QObject(window), window_(window), area_(area) {
    qApp->installEventFilter(this);
  }
  ~WheelRouter() override {
    if (qApp) qApp->removeEventFilter(this);
  }
  bool eventFilter(QObject* obj, QEvent* ev) override {
    if (ev->type() != QEvent::Wheel || !window_ || !area_) return false;
    auto* w = qobject_cast<QWidget*>(obj);
    if (!w || w->window() != window_) return false;
    auto* we = static_cast<QWheelEvent*>(ev);
    QScrollBar* bar = area_->verticalScrollBar();
    const int delta = we->angleDelta().y();
    int units = delta / 120;
    if (units == 0 && delta != 0) units = delta > 0 ? 1 : -1;
    bar->setValue(bar->value() - units * bar->singleStep() * 3);
    return true;
  }

 private:
  QPointer<QWidget> window_;
  QPointer<QScrollArea> area_;
};

struct Internals {
  std::unique_ptr<MainProcessWatcher> watcher;
  std::shared_ptr<WidgetPollHandle> poll;
};

std::filesystem::path default_pid_file(const DialogConfig& config) {
  std::optional<std::filesystem::path> root;
  if (const auto v = env_get(config.appdata_env_key); v && !trim(*v).empty()) root = std::filesystem::path(*v);
  if (!root) root = local_app_data_root();
  if (!root) root = home_dir().value_or(std::filesystem::temp_directory_path());
  return *root / config.app_dir_name / "kivo_main.pid";
}

void start_watcher(SettingsContext& ctx) {
  try {
    const auto pid_file = ctx.config.main_pid_file.value_or(default_pid_file(ctx.config));
    const auto pid = read_main_pid(pid_file);
    if (!pid) return;
    SettingsContext* c = &ctx;
    QPointer<DialogRoot> guard = ctx.root;
    auto watcher = watch_main_process(*pid, [c, guard] {
      if (!guard || !window_exists(guard)) return;
      log_info("settings: main process ended, closing the settings window");
      cancel_and_close(*c);
    });
    if (watcher) std::static_pointer_cast<Internals>(ctx.internals)->watcher = std::move(watcher);
  } catch (...) {
    // No watcher: the window simply stays until the user closes it.
  }
}

void add_button_row(SettingsContext& ctx, QVBoxLayout* outer) {
  auto* line = new QFrame(ctx.root);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setObjectName("button_separator");
  set_text_tone(line, QColor("#dddddd"));
  auto* line_box = new QHBoxLayout;
  line_box->setContentsMargins(16, 4, 16, 0);
  line_box->addWidget(line);
  outer->addLayout(line_box);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(16, 8, 16, 12);
  row->setSpacing(10);
  auto* apply = make_sized_button(ctx.root, "btn_apply", t("settings.apply_and_close"), 16, "primary");
  auto* cancel = make_sized_button(ctx.root, "btn_cancel", t("common.cancel"), 16, "secondary");
  publish(ctx, "btn_apply", apply, "settings.apply_and_close");
  publish(ctx, "btn_cancel", cancel, "common.cancel");
  row->addStretch(1);
  row->addWidget(apply);
  row->addWidget(cancel);
  row->addStretch(1);
  outer->addLayout(row);
  SettingsContext* c = &ctx;
  QObject::connect(apply, &QPushButton::clicked, ctx.root, [c] { run_guarded([c] { apply_and_close(*c); }); });
  QObject::connect(cancel, &QPushButton::clicked, ctx.root, [c] { run_guarded([c] { cancel_and_close(*c); }); });
}

void build_sections(SettingsContext& ctx) {
  const DialogConfig& cfg = ctx.config;
  ctx.row = build_language_section(ctx);
  ctx.row = build_appearance_section(ctx);
  ctx.row = add_separator(ctx);
  ctx.row = build_save_location_section(ctx);
  ctx.row = build_output_formats_section(ctx, ctx.persisted, cfg.stage_format_as_list, cfg.install_pdf_library_fn,
                                         cfg.has_pdf_library_fn);
  ctx.row = add_separator(ctx);
  ctx.row = build_quick_bool_section(ctx, cfg.include_project_subfolder, cfg.include_group_chat_subfolder,
                                     cfg.include_code_chat_subfolder);
  try {
    std::string platform = cfg.platform_name;
    if (platform.empty()) platform = replace_all(tool_id(), "_KIVO", "");
    ctx.row = build_crash_buffer_section(ctx, platform, cfg.recovery_save_fn, cfg.recovery_log_fn);
  } catch (...) {
    log_swallowed_exception("settings: auto-recovery section left out");
  }
  ctx.row = build_title_settings_section(ctx, cfg.include_project_title);
  ctx.row = build_body_settings_section(ctx);
  ctx.row = add_separator(ctx);
  ctx.row = build_advanced_settings_section(ctx);
  ctx.row = build_update_check_section(ctx);
  ctx.grid->setRowStretch(ctx.row, 1);
}

}  // namespace

// ---- Edition entry ---------------------------------------------------------------------------

DialogConfig edition_dialog_config() {
  DialogConfig c;
  c.appdata_env_key = "LOCALAPPDATA";
  c.app_dir_name = tool_id().empty() ? "ChatGPT_KIVO" : tool_id();
  c.include_project_subfolder = true;
  c.include_group_chat_subfolder = true;
  c.include_code_chat_subfolder = false;
  c.tag_apply_to_body_title_default = true;
  c.stage_format_as_list = false;
  c.include_project_title = true;
  const EditionState& st = edition_state();
  c.install_pdf_library_fn = st.hooks.install_pdf_library;
  c.has_pdf_library_fn = st.hooks.has_pdf_library;
  c.installed_version_fn = st.hooks.installed_version;
  c.push_widget_state_fn = st.hooks.push_widget_state;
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
  const DialogConfig config = edition_dialog_config();
  return show_settings_panel(parent, &config);
}

// ---- Context ---------------------------------------------------------------------------------

QWidget* TagUi::get(const std::string& name) const {
  auto it = widgets.find(name);
  return it == widgets.end() ? nullptr : it->second.data();
}

SettingsContext::~SettingsContext() {
  if (root) delete root.data();
}

// ---- Staging ---------------------------------------------------------------------------------

std::optional<std::string> env_text(const std::string& key, const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (key == "TITLE_SEPARATOR") return normalize_title_separator(value);
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_array()) {
    std::vector<std::string> items;
    for (const auto& item : value) items.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    return join(items, ",");
  }
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

void set_env_tracked(SettingsContext& ctx, const std::string& name, const std::optional<std::string>& value) {
  try {
    if (!ctx.env_snapshot.count(name)) ctx.env_snapshot[name] = env_get(name);
    if (value) {
      env_set(name, *value);
    } else {
      env_unset(name);
    }
  } catch (...) {
  }
}

void stage_setting(SettingsContext& ctx, const std::string& key, const Json& value, bool update_env,
                   bool convert_output_format) {
  Json v = value;
  if (key == "TITLE_SEPARATOR") v = normalize_title_separator(v);
  if (convert_output_format && key == "OUTPUT_FORMAT" && v.is_array()) {
    std::vector<std::string> items;
    for (const auto& item : v)
      if (item.is_string() && !item.get<std::string>().empty()) items.push_back(item.get<std::string>());
    v = join(items, ",");
  }
  ctx.staged[key] = v;
  ctx.dirty = true;
  if (update_env) set_env_tracked(ctx, key, env_text(key, v));
}

void save_partial(const std::string& key, const Json& value) {
  try {
    Json s = load_settings();
    const Json v = key == "TITLE_SEPARATOR" ? Json(normalize_title_separator(value)) : value;
    s[key] = v;
    save_settings(s);
    if (const auto text = env_text(key, v)) {
      env_set(key, *text);
    } else {
      env_unset(key);
    }
  } catch (...) {
  }
}

// ---- Building and placing --------------------------------------------------------------------

std::unique_ptr<SettingsContext> create_settings_dialog(QWidget* parent, const DialogConfig& config) {
  auto ctx = std::make_unique<SettingsContext>();
  ctx->config = config;
  ctx->internals = std::make_shared<Internals>();
  ctx->persisted = load_settings();
  const std::optional<std::string> stored_lang = chosen_language();
  ctx->language_chosen = stored_lang.has_value();

  // Bring the variables Cancel restores in line with the settings file first. An unchosen
  // language leaves the desktop's LANGUAGE alone.
  for (const auto& var : snapshot_vars(config)) {
    const bool from_file =
        ctx->persisted.contains(var) && (var != "LANGUAGE" || ctx->language_chosen);
    std::optional<std::string> value =
        from_file ? env_text(var, ctx->persisted[var]) : env_get(var);
    try {
      if (value) {
        env_set(var, *value);
      } else {
        env_unset(var);
      }
    } catch (...) {
    }
    ctx->env_snapshot[var] = value;
  }
  // Never chosen: the combo shows the language the windows are in now.
  ctx->lang_val = stored_lang.value_or(get_lang());

  auto* root = new DialogRoot;
  ctx->root = root;
  prepare_dialog_root(root, {"settings_dialog", "settings.title", std::nullopt, true});
  root->setProperty("_kivo_theme_ready", true);
  root->setMinimumSize(360, 240);
  new GeometryTracker(root, ctx.get());
  SettingsContext* c = ctx.get();
  on_window_destroy(root, [c] {
    // Child windows go first so they store their own geometry.
    for (QWidget* child : open_children(*c)) {
      if (auto* d = dynamic_cast<DialogRoot*>(child)) d->destroy_window();
    }
    if (c->root) {
      const std::string geom = c->last_geom.empty() ? window_geometry_string(c->root) : c->last_geom;
      set_window_geometry(kGeometryKey, geom);
    }
    if (open_root() == c->root) open_root() = nullptr;
  });

  auto* outer = new QVBoxLayout(root);
  outer->setContentsMargins(8, 8, 8, 0);
  outer->setSpacing(0);
  auto* area = new QScrollArea(root);
  area->setObjectName("settings_canvas");
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* frm = new QWidget;
  frm->setObjectName("settings_content");
  auto* grid = new QGridLayout(frm);
  grid->setContentsMargins(24, 4, 24, 4);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(4);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 0);
  area->setWidget(frm);
  outer->addWidget(area, 1);
  ctx->canvas = area;
  ctx->frm = frm;
  ctx->grid = grid;

  // A click on anything that does not take the focus itself (labels, empty space) gives it to
  // the content, so an entry being edited loses it and stages its value.
  ctx->tag_ui.focus_clear_fn = [](QWidget* w) {
    if (w && w->focusPolicy() == Qt::NoFocus) w->setFocusPolicy(Qt::ClickFocus);
  };
  ctx->tag_ui.focus_clear_fn(frm);
  ctx->tag_ui.focus_clear_fn(root);
  new WheelRouter(root, area);

  add_button_row(*ctx, outer);
  if (parent) {
    // Transient to the parent (set once shown) and closed with it; not a Qt child, so the parent
    // going away never deletes the window under its own wait.
    root->setProperty("kivoTransientFor", QVariant::fromValue(static_cast<QObject*>(parent->window())));
    QObject::connect(parent->window(), &QObject::destroyed, root, [c] {
      if (c->root && window_exists(c->root)) cancel_and_close(*c);
    });
  }
  root->set_close_handler([c] {
    if (c->complete && shutting_down()) {
      // The program is ending: staged edits are discarded, nobody is left to answer a question.
      cancel_and_close(*c);
    } else if (c->complete) {
      request_close(*c);
    } else if (c->root) {
      c->root->destroy_window();
    }
  });
  return ctx;
}

void finalize_dialog(SettingsContext& ctx) {
  DialogRoot* root = ctx.root;
  if (!root) return;
  auto [screen_w, screen_h] = primary_screen_size();
  if (screen_w <= 0 || screen_h <= 0) std::tie(screen_w, screen_h) = std::pair{1280, 800};
  // The default size shrinks to a smaller screen instead of hanging over its edge.
  const int def_w = std::min(kDefaultWidth, screen_w);
  const int def_h = std::min(kDefaultHeight, screen_h * 85 / 100);
  const std::string def = default_geom_primary_center(root, def_w, def_h);
  sanitize_saved_geom_or_reset(kGeometryKey, def);

  auto g = parse_geometry(def);
  int w = def_w, h = def_h, x = g ? g->x : 0, y = g ? g->y : 0;
  bool absolute = false;
  if (const auto stored = get_window_geometry(kGeometryKey)) {
    if (const auto s = parse_geometry(*stored)) {
      if (s->w <= screen_w && s->h <= screen_h) {
        w = s->w;
        h = s->h;
      }
      x = s->x;
      y = s->y;
      absolute = true;
    }
  }
  root->resize(w, h);
  root->move(x, y);
  root->show();
  if (auto* parent = qobject_cast<QWidget*>(root->property("kivoTransientFor").value<QObject*>())) {
    if (root->windowHandle() && parent->windowHandle()) root->windowHandle()->setTransientParent(parent->windowHandle());
  }
  if (absolute) set_window_pos_abs(root, x, y);
  apply_dwm_titlebar(root);
  QPointer<QWidget> guard(root);
  root->jobs().after(0, [guard] {
    if (guard) fix_foregrounds_best_effort(guard);
  });
  force_dialog_initial_front(root);
  set_window_icon_delayed(root, 50);
  ctx.last_geom = window_geometry_string(root);
}

QWidget* open_settings_window() {
  QPointer<DialogRoot>& r = open_root();
  return window_exists(r) ? r.data() : nullptr;
}

bool show_settings_panel(QWidget* parent, const DialogConfig* config) {
  if (QWidget* open = open_settings_window()) {
    try {
      if (open->isMinimized()) open->showNormal();
      open->show();
      force_dialog_initial_front(open);
    } catch (...) {
    }
    return false;
  }
  if (!have_gui()) return false;
  const DialogConfig cfg = config ? *config : DialogConfig{};
  std::unique_ptr<SettingsContext> ctx;
  std::shared_ptr<Internals> internals;
  auto cleanup = [&] {
    if (!internals) return;
    stop_dialog_widget_poll(internals->poll);
    if (internals->watcher) internals->watcher->stop();
  };
  try {
    ctx = create_settings_dialog(parent, cfg);
    internals = std::static_pointer_cast<Internals>(ctx->internals);
    open_root() = ctx->root;
    build_sections(*ctx);
    relabel_settings_window(*ctx);
    finalize_dialog(*ctx);

    // Values staged while the sections were built are dropped; their environment writes stay
    // and are undone by Cancel.
    ctx->dirty = false;
    ctx->staged = Json::object();
    ctx->tag_draft.dirty = false;
    // Every section initialises synchronously, so one baseline taken now is complete.
    take_close_baseline(*ctx);
    SettingsContext* c = ctx.get();
    ctx->complete = true;

    listen_for_language(ctx->root, [c] { relabel_settings_window(*c); });
    internals->poll = start_dialog_widget_poll(ctx->root);
    log_info("settings: window opened");
    if (!parent) start_watcher(*ctx);
    ctx->root->wait_until_destroyed();
  } catch (...) {
    cleanup();
    if (ctx && ctx->root && !ctx->saved) {
      restore_environment(*ctx);
      restore_language(*ctx);
      ctx->root->destroy_window();
    }
    if (ctx && open_root() == ctx->root) open_root() = nullptr;
    throw;
  }
  cleanup();
  // Gone without Apply or Cancel (deleted from outside): the live edits are undone all the same.
  if (!ctx->root && !ctx->saved) {
    restore_environment(*ctx);
    restore_language(*ctx);
  }
  const bool saved = ctx->saved;
  if (open_root() == ctx->root) open_root() = nullptr;
  ctx.reset();
  return saved;
}

// ---- Apply, cancel, close --------------------------------------------------------------------

void take_close_baseline(SettingsContext& ctx) {
  try {
    ctx.close_baseline = current_state(ctx);
  } catch (...) {
    ctx.close_baseline = Json::object();
  }
}

bool has_unsaved_changes(SettingsContext& ctx) {
  try {
    const Json now = current_state(ctx);
    for (const auto& [key, value] : now.items()) {
      const Json base = baseline_value(ctx, key, value);
      if (normalized(key, value, value.is_boolean()) != normalized(key, base, value.is_boolean())) return true;
    }
    return false;
  } catch (...) {
    return ctx.dirty || !ctx.staged.empty() || ctx.tag_draft.dirty;
  }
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
  {
    Json formats = Json::array();
    const std::pair<const char*, QCheckBox*> boxes[] = {
        {"html", ctx.fmt_html_var}, {"txt", ctx.fmt_txt_var}, {"md", ctx.fmt_md_var}, {"pdf", ctx.fmt_pdf_var}};
    for (const auto& [name, box] : boxes)
      if (box && box->isChecked()) formats.push_back(name);
    if (!formats.empty()) values["OUTPUT_FORMAT"] = formats;
  }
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

// ---- Shared widget helpers -------------------------------------------------------------------

bool str_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() == 1;
  if (value.is_number_float()) return false;
  if (value.is_string()) {
    const std::string s = to_lower_ascii(trim(value.get<std::string>()));
    return s == "1" || s == "true";
  }
  return false;
}

std::string label_reset() {
  const std::string text = t("settings.details.reset");
  if (text != "settings.details.reset") return text;
  return get_lang() == "ja" ? "既定に戻す" : "Reset";
}

QCheckBox* create_checkbutton(QWidget* parent, const std::string& text, std::function<void(bool)> on_toggle) {
  auto* box = new QCheckBox(qs(text), parent);
  box->setProperty("bootstyle", "primary");
  if (on_toggle) {
    QObject::connect(box, &QCheckBox::toggled, box, [fn = std::move(on_toggle)](bool on) {
      run_guarded([&] { fn(on); });
    });
  }
  return box;
}

int add_separator(SettingsContext& ctx) {
  auto* line = new QFrame(ctx.frm);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setObjectName(QString("separator_%1").arg(ctx.row));
  set_text_tone(line, QColor("#dddddd"));
  auto* holder = new QWidget(ctx.frm);
  auto* l = new QVBoxLayout(holder);
  l->setContentsMargins(0, 8, 0, 12);
  l->addWidget(line);
  ctx.grid->addWidget(holder, ctx.row, 0, 1, 2);
  return ctx.row + 1;
}

}  // namespace kivo::ui::settings

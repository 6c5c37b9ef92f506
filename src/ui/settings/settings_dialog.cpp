// The settings window itself: building the frame (scrolling content grid, button row, wheel
// routing, remembered geometry), filling it with the sections, placing and showing it, and the
// wait until it closes. Staging, the unsaved-change check and closing live beside it.
#include "ui/settings/settings_dialog.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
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
#include "ui/settings/settings_state.h"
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

// ---- Context ---------------------------------------------------------------------------------

QWidget* TagUi::get(const std::string& name) const {
  auto it = widgets.find(name);
  return it == widgets.end() ? nullptr : it->second.data();
}

SettingsContext::~SettingsContext() {
  if (root) delete root.data();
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
      put_env(var, value);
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
  const RememberedPlace place = remembered_place(root, kGeometryKey, def_w, def_h);
  const auto& s = place.stored;
  // A remembered size larger than the screen now is dropped; its position is kept.
  const bool fits = s && s->w <= screen_w && s->h <= screen_h;
  root->resize(fits ? s->w : def_w, fits ? s->h : def_h);
  root->move(place.x, place.y);
  root->show();
  if (auto* parent = qobject_cast<QWidget*>(root->property("kivoTransientFor").value<QObject*>())) {
    if (root->windowHandle() && parent->windowHandle()) root->windowHandle()->setTransientParent(parent->windowHandle());
  }
  if (s) set_window_pos_abs(root, place.x, place.y);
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

}  // namespace kivo::ui::settings

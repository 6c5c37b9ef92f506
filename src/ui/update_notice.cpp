/*
 * Builds and runs the update notice window from a downloaded JSON document, then blocks until the
 * window is destroyed. It keeps only store links with web addresses and picks a summary in the
 * interface language, falling back to Japanese, then English. The window shows a header, the
 * summary, the link buttons, a dismiss checkbox and a close button. The close button and the
 * window's close handler share one finish step that reads the checkbox before destroying the
 * window. Any exception while building or showing returns nullopt, the same as having no GUI.
 */
#include "ui/update_notice.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "core/localization.h"
#include "core/text_util.h"
#include "platform/platform.h"
#include "ui/dialog_foundation.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace kivo::ui {

std::optional<bool> show_update_notice_dialog(const Json& info, const std::string& current_version, QWidget* parent) {
  if (!have_gui()) return std::nullopt;
  try {
    auto text_of = [&](const char* key) {
      // A missing key and a non-string value both read as an empty string, so the rest of the
      // function never checks the document's shape.
      return info.contains(key) && info[key].is_string() ? trim(info[key].get<std::string>()) : std::string();
    };
    std::vector<std::pair<std::string, std::string>> links;
    // The buttons keep this fixed order, whatever order the document uses; a link with an empty or
    // non-web URL is dropped without a placeholder.
    for (const auto& [label, key] : std::vector<std::pair<const char*, const char*>>{
             {"update.notice.booth", "booth_url"}, {"update.notice.lemonsqueezy", "lemonsqueezy_url"}, {"update.notice.github", "github_url"}}) {
      const std::string url = text_of(key);
      // Only web addresses are opened from a downloaded document.
      if (!url.empty() && (url.starts_with("https://") || url.starts_with("http://"))) links.emplace_back(t(label), url);
    }
    // Only the part before the first "-" picks the summary key; for example "en-US" looks up
    // summary_en.
    const std::string lang = split(get_lang(), '-').front();
    std::string summary = text_of(("summary_" + lang).c_str());
    if (summary.empty()) summary = text_of("summary_ja");
    if (summary.empty()) summary = text_of("summary_en");

    auto root = std::make_unique<DialogRoot>();
    DialogRoot* w = root.get();
    prepare_dialog_root(w, {"update_notice_dialog", "update.notice.title", std::nullopt, true});
    // With a parent, the dialog is still a separate window, but the parent takes no input while it
    // is open.
    if (parent) {
      w->setParent(parent, Qt::Window);
      w->setWindowModality(Qt::WindowModal);
    }
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(14, 12, 14, 12);
    auto* header = new QLabel(qs(fill_placeholders(t("update.notice.header"),
                                                   {{"latest", text_of("latest_version")},
                                                    {"current", current_version.empty() ? "?" : current_version}})),
                              w);
    QFont bold = header->font();
    bold.setBold(true);
    bold.setPointSize(10);
    header->setFont(bold);
    header->setObjectName("header_label");
    layout->addWidget(header);
    if (!summary.empty()) {
      auto* s = new QLabel(qs(summary), w);
      s->setWordWrap(true);
      // Plain text, so any markup in the downloaded summary is shown literally.
      s->setTextFormat(Qt::PlainText);
      layout->addWidget(s);
    }
    if (!links.empty()) {
      auto* row = new QHBoxLayout;
      row->setSpacing(6);
      for (const auto& [label, url] : links) {
        auto* b = make_button(w, "store_button", label);
        // Each button captures its own copy of the URL, so the handler does not depend on the
        // links vector.
        QObject::connect(b, &QPushButton::clicked, w, [url = url] { platform::current().open_url(url); });
        row->addWidget(b, 1);
      }
      layout->addLayout(row);
      auto* hint = new QLabel(qs(t("update.notice.choose_store_hint")), w);
      set_text_tone(hint, QColor("#777777"));
      layout->addWidget(hint);
    }
    auto* dismiss = new QCheckBox(qs(t("update.notice.dismiss_checkbox")), w);
    dismiss->setObjectName("dismiss_check");
    layout->addWidget(dismiss);
    auto* close_row = new QHBoxLayout;
    close_row->addStretch(1);
    auto* close = make_button(w, "close_button", t("update.notice.close"), "secondary");
    close_row->addWidget(close);
    layout->addLayout(close_row);

    bool ticked = false;
    // The lambda captures locals by reference; this works because wait_until_destroyed below
    // returns only after the window is gone. The checkbox is read before destroy_window.
    auto finish = [&] {
      ticked = dismiss->isChecked();
      w->destroy_window();
    };
    QObject::connect(close, &QPushButton::clicked, w, finish);
    w->set_close_handler(finish);
    fit_dialog_root(w, "update_notice_dialog", 420, 200);
    // The size stays fixed at least 420 x 200; for example, a fitted 380 x 260 becomes 420 x 260.
    w->setFixedSize(w->size().expandedTo(QSize(420, 200)));
    show_dialog_root(w, FrontMode::InitialFront, 50);
    w->wait_until_destroyed();
    // Closing with the window's own close control also goes through finish, so an unticked box
    // gives false, not nullopt.
    return ticked;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kivo::ui

// The capture windows of the save flow: realtime capture (a live count and the newest message)
// and the scroll snapshot (batches collected while the user scrolls).
#include "ui/save_flow_dialogs.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <tuple>

#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text_util.h"
#include "ui/theme.h"


namespace kivo::ui {

namespace {

// The longest prefix of `text` that, followed by "…", fits `width` in `fm`.
QString elide_to_width(const QString& text, const QFontMetrics& fm, int width) {
  // When the whole text already fits it is returned unchanged, with no ellipsis.
  if (fm.horizontalAdvance(text) <= width) return text;
  // The search works on UCS-4 code points, so a cut never splits a surrogate pair.
  const QVector<uint> cps = text.toUcs4();
  // Binary search for the largest code-point count whose prefix plus "…" still fits. Because lo
  // starts at 0, a width too narrow even for "…" alone still returns "…".
  int lo = 0, hi = cps.size();
  const QString ellipsis = QStringLiteral("…");
  auto prefix = [&cps](int n) { return QString::fromUcs4(cps.constData(), n); };
  while (lo < hi) {
    // Rounding mid up means lo = mid always moves forward, so the loop ends. Example: 12 code
    // points of which 5 fit. Mid 6 fails and sets hi to 5, then 3, 4 and 5 fit, leaving lo = hi =
    // 5.
    const int mid = (lo + hi + 1) / 2;
    if (fm.horizontalAdvance(prefix(mid) + ellipsis) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return prefix(lo) + ellipsis;
}

// Flattens text to one line. Each run of newline, carriage-return or tab characters becomes one
// space, then trim removes the ends. Ordinary spaces are kept, so "a\r\nb" gives "a b" but "a \n
// b" gives "a   b".
std::string one_line(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  // True while the last character written stood for a run of line breaks or tabs, so the rest of
  // that run adds nothing.
  bool space = false;
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == '\t') {
      if (!space) out.push_back(' ');
      space = true;
    } else {
      out.push_back(c);
      space = false;
    }
  }
  return trim(out);
}


// Save and Cancel, centred below the content; Save stays disabled until there is something to
// save.
std::pair<QPushButton*, QPushButton*> add_save_cancel_row(QVBoxLayout* layout, QWidget* w, int top,
                                                          const std::string& save_text,
                                                          const std::string& cancel_text) {
  // A stretch on each side keeps the two buttons centred. `top` is the gap between the content and
  // the buttons.
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, top, 0, 12);
  row->setSpacing(8);
  auto* save = make_button(w, "save_button", save_text);
  auto* cancel = make_button(w, "cancel_button", cancel_text, "secondary");
  save->setEnabled(false);
  row->addStretch(1);
  row->addWidget(save);
  row->addWidget(cancel);
  row->addStretch(1);
  layout->addLayout(row);
  return {save, cancel};
}

}  // namespace

// ---- Realtime capture ------------------------------------------------------------------------

std::string realtime_preview_text(const std::string& tail_role, const std::string& tail_text,
                                  const std::string& lang) {
  // Only "user" and "assistant" get a label; any other role shows the flattened text alone.
  // Example with the fallback strings: role "user" and text "Hi\nthere" give "あなた: Hi there
  // (応答待ち)".
  std::string label;
  if (tail_role == "user") label = t("realtime.role_user", "あなた", lang);
  if (tail_role == "assistant") label = t("realtime.role_ai", "AI", lang);
  // The waiting suffix goes only on a tail written by the user, which has no reply yet.
  const std::string suffix = tail_role == "user" ? t("realtime.waiting", " (応答待ち)", lang) : std::string();
  const std::string text = one_line(tail_text);
  return label.empty() ? text + suffix : label + ": " + text + suffix;
}

// Returns true on Save, and false on Cancel, without a GUI or on any exception. It returns an
// empty optional when the window is closed. The call blocks until the window is destroyed, which
// is why the handlers below can capture locals by reference.
std::optional<bool> show_realtime_dialog(const RealtimeCollectFn& collect_count) {
  if (!have_gui()) return false;
  std::shared_ptr<WidgetPollHandle> poll;
  try {
    std::optional<bool> result = false;
    auto root = std::make_unique<DialogRoot>();
    DialogRoot* w = root.get();
    prepare_dialog_root(w, {"realtime_dialog", "realtime.title", "リアルタイムキャプチャ", true});

    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(16, 10, 16, 0);
    layout->setSpacing(6);
    auto* instructions = new QLabel(
        qs(t("realtime.instructions", "会話をキャプチャしています。\nこのまま会話を続け、終わったら保存ボタンを押してください。")),
        w);
    instructions->setObjectName("instructions_label");
    instructions->setAlignment(Qt::AlignLeft);
    layout->addWidget(instructions);
    const std::string captured_tpl = t("realtime.captured", "取得済み: {count} メッセージ");
    auto* count = new QLabel(qs(fill_placeholders(captured_tpl, {{"count", "0"}})), w);
    count->setObjectName("count_label");
    set_text_tone(count, QColor("#555555"));
    layout->addWidget(count);
    auto* preview_frame = new QWidget(w);
    preview_frame->setObjectName("preview_frame");
    auto* preview = new QLabel(preview_frame);
    preview->setObjectName("preview_label");
    QFont pf = w->font();
    // The preview font is one point smaller than the window font, but never below 6 points.
    pf.setPointSizeF(std::max(6.0, pf.pointSizeF() - 1));
    preview->setFont(pf);
    preview->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    set_text_tone(preview, QColor("#888888"));
    // The frame height is pinned to one line of the preview font, so a new preview text never
    // resizes the window.
    preview_frame->setFixedHeight(preview->sizeHint().height());
    layout->addWidget(preview_frame);

    const auto [save_button, cancel_button] =
        add_save_cancel_row(layout, w, 20, t("realtime.save", "保存"), t("realtime.cancel", "キャンセル"));
    QPushButton* save = save_button;
    QPushButton* cancel = cancel_button;

    // White text on the coloured face, whatever the theme fixes do.
    auto white = [save] { set_forced_foreground(save, QColor(Qt::white)); };
    white();
    w->jobs().after(200, white);
    w->jobs().after(800, white);

    fit_dialog_root(w, kSaveFlowKey, 440, 160);
    // The width comes from the fitted geometry; the height is kept at 160 or more.
    w->setFixedSize(w->width(), std::max(160, w->height()));
    // Example: a 440-pixel window leaves 408 pixels inside the two 16-pixel margins, and
    // preview_room is then 400.
    const int inner = w->width() - 2 * 16;
    preview_frame->setFixedWidth(inner);
    preview->setGeometry(0, 0, inner, preview_frame->height());
    const int preview_room = inner - 8;

    QObject::connect(save, &QPushButton::clicked, w, [&, w] {
      result = true;
      w->destroy_window();
    });
    // Enter saves, as the highlighted button promises, once there is something to save.
    w->bind_key(Qt::Key_Return, [save] {
      if (save->isEnabled()) save->click();
    });
    QObject::connect(cancel, &QPushButton::clicked, w, [&, w] {
      result = false;
      w->destroy_window();
    });
    // An empty result lets the caller tell closing the window apart from pressing Cancel.
    w->set_close_handler([&, w] {
      result = std::nullopt;
      w->destroy_window();
    });

    std::function<void()> update;
    update = [&] {
      try {
        // The callback may return a bare number, or an object with count, tail_role and tail_text.
        // Any other value, or no callback at all, counts as 0.
        const Json v = collect_count ? collect_count() : Json(0);
        long long n = 0;
        std::string role, text;
        if (v.is_number()) {
          n = v.get<long long>();
        } else if (v.is_object()) {
          if (v.contains("count") && v["count"].is_number()) n = v["count"].get<long long>();
          if (v.contains("tail_role") && v["tail_role"].is_string()) role = v["tail_role"].get<std::string>();
          if (v.contains("tail_text") && v["tail_text"].is_string()) text = v["tail_text"].get<std::string>();
        }
        count->setText(qs(fill_placeholders(captured_tpl, {{"count", std::to_string(n)}})));
        // An empty tail leaves the previous preview on screen.
        if (!text.empty())
          preview->setText(elide_to_width(qs(realtime_preview_text(role, text, get_lang())), preview->fontMetrics(),
                                          preview_room));
        // Save is enabled once, at the first positive count, and is never disabled again. The
        // white foreground is applied again at that moment.
        if (n > 0 && !save->isEnabled()) {
          save->setEnabled(true);
          white();
        }
      } catch (...) {
        // One failed update; the next one still runs.
      }
      // The update is rescheduled whether or not it failed. The first run is 500 ms after setup,
      // then one runs each second.
      w->jobs().after(1000, update);
    };
    w->jobs().after(500, update);

    show_dialog_root(w, FrontMode::InitialFront, 50);
    // Polling starts only after the window is shown. It is stopped on both the normal path and the
    // exception path.
    poll = start_dialog_widget_poll(w);
    w->wait_until_destroyed();
    stop_dialog_widget_poll(poll);
    return result;
  } catch (...) {
    stop_dialog_widget_poll(poll);
    log_swallowed_exception_once("ui.realtime_dialog", "realtime dialog failed");
    return false;
  }
}

// ---- Scroll snapshot -------------------------------------------------------------------------

std::size_t count_distinct_messages(const std::vector<Json>& batches) {
  // Each message is keyed by role, text and its occurrence index within its own batch. Repeats
  // inside one batch count separately, while the same message seen in several batches counts once.
  std::set<std::tuple<std::string, std::string, int>> seen;
  // Example: batches [user "hi", assistant "ok"] and [assistant "ok", user "hi", assistant "ok"]
  // give the keys (assistant, ok, 0), (user, hi, 0) and (assistant, ok, 1), so three messages.
  for (auto it = batches.rbegin(); it != batches.rend(); ++it) {
    if (!it->is_array()) continue;
    std::map<std::pair<std::string, std::string>, int> occurrences;
    for (const Json& m : *it) {
      if (!m.is_object()) continue;
      // A missing or non-string role or text counts as the empty string.
      const std::string role = m.contains("role") && m["role"].is_string() ? m["role"].get<std::string>() : "";
      const std::string text = m.contains("text") && m["text"].is_string() ? m["text"].get<std::string>() : "";
      const int n = occurrences[{role, text}]++;
      seen.insert({role, text, n});
    }
  }
  return seen.size();
}

// Without a GUI, or on an exception, it returns a default-constructed result. Otherwise ok tells
// Save apart from Cancel or close. batches holds every non-empty array batch collected, and is
// kept even on cancel.
ScrollSnapResult show_scroll_snap_dialog(const std::function<void()>& enqueue,
                                         const std::function<std::optional<Json>()>& collect) {
  if (!have_gui()) return {};
  try {
    ScrollSnapResult result;
    auto root = std::make_unique<DialogRoot>();
    DialogRoot* w = root.get();
    prepare_dialog_root(w, {"scroll_snap_dialog", "scroll_snap.title", "スクロール&スナップ", false});

    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(16, 10, 16, 0);
    layout->setSpacing(6);
    auto* instructions = new QLabel(
        qs(t("scroll_snap.instructions",
             "保存準備中・・・会話の先頭まで画面をスクロールし、\n最後に保存ボタンを押してください")),
        w);
    instructions->setObjectName("instructions_label");
    layout->addWidget(instructions);
    const std::string captured_tpl = t("scroll_snap.captured", "取得済み: {count} メッセージ");
    auto* count = new QLabel(qs(fill_placeholders(captured_tpl, {{"count", "0"}})), w);
    count->setObjectName("count_label");
    set_text_tone(count, QColor("#555555"));
    layout->addWidget(count);
    const auto [save_button, cancel_button] =
        add_save_cancel_row(layout, w, 12, t("scroll_snap.save", "保存"), t("scroll_snap.cancel", "キャンセル"));
    QPushButton* save = save_button;
    QPushButton* cancel = cancel_button;

    fit_dialog_root(w, kSaveFlowKey, 440, 160);
    w->setFixedSize(w->size());

    QObject::connect(save, &QPushButton::clicked, w, [&, w] {
      result.ok = true;
      w->destroy_window();
    });
    w->bind_key(Qt::Key_Return, [save] {
      if (save->isEnabled()) save->click();
    });
    QObject::connect(cancel, &QPushButton::clicked, w, [&, w] {
      result.ok = false;
      w->destroy_window();
    });
    w->set_close_handler([&, w] {
      result.ok = false;
      w->destroy_window();
    });

    // The first capture request goes out 300 ms after setup.
    w->jobs().after(300, [&] {
      if (enqueue) enqueue();
    });
    std::function<void()> gather;
    // Collection starts at 2800 ms and then runs every 2500 ms. Each non-empty array batch is
    // stored, the count is recomputed over all batches, and a further request is enqueued after
    // each batch received.
    gather = [&] {
      run_guarded([&] {
        std::optional<Json> batch = collect ? collect() : std::nullopt;
        if (batch && batch->is_array() && !batch->empty()) {
          result.batches.push_back(*batch);
          const std::size_t n = count_distinct_messages(result.batches);
          count->setText(qs(fill_placeholders(captured_tpl, {{"count", std::to_string(n)}})));
          // As in the realtime window, Save is never disabled again once enabled.
          if (n > 0) save->setEnabled(true);
          if (enqueue) enqueue();
        }
      });
      w->jobs().after(2500, gather);
    };
    w->jobs().after(2800, gather);

    show_dialog_root(w, FrontMode::None, 50);
    w->wait_until_destroyed();
    return result;
  } catch (...) {
    log_swallowed_exception_once("ui.scroll_snap_dialog", "scroll snapshot dialog failed");
    return {};
  }
}

}  // namespace kivo::ui

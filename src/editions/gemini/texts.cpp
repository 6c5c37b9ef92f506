// Texts this edition puts in place of the shared ones: the program's name and title, the edition's
// log folder and its notices, which name Gemini.

#include "editions/gemini/gemini.h"

namespace kivo::editions::gemini_edition {
namespace {

// Each entry gives a key, then its Japanese text, then its English text, and that order holds
// throughout the table. Only keys whose shared wording has to change for this edition are listed,
// mostly to name Gemini or the Gemini_KIVO_Log folder, and a key left out keeps the shared text.
// Several titles are simply "KIVO". Where a text holds "{path}", the placeholder sits in both
// languages, so one substitution serves either. Line breaks are written as "\n" inside the strings
// themselves.
constexpr TranslationEntry kOverrides[] = {
    {"app.name", "KIVO", "KIVO"},
    {"ok.title", "KIVO", "KIVO"},
    {"scroll_snap.no_response",
     "拡張機能から応答がありません。\n"
     "Gemini のページを再読み込みしてから、もう一度お試しください。",
     "No response from the extension.\n"
     "Reload the Gemini page, then try again."},
    {"continue.title", "KIVO", "KIVO"},
    {"wait.title", "Gemini を待っています", "Waiting for Gemini"},
    {"no_messages_found.body",
     "メッセージが見つかりません。Gemini のチャットを開いてから再試行してください。",
     "No messages found. Open a Gemini chat, then retry."},
    {"extension.snapshot_unavailable.body",
     "拡張機能から会話を取得できませんでした。\n\n"
     "Gemini の会話ページを再読み込みし、会話がすべて表示されてから、もう一度保存してください。",
     "Could not retrieve the conversation from the extension.\n\n"
     "Reload the Gemini conversation page, wait until the conversation is fully shown, then try "
     "saving again."},
    {"extension.bridge_disabled.body",
     "KIVO Bridge for Gemini から最新の情報を取得できませんでした。\n\n"
     "Chrome の拡張機能が無効になっているか、会話ページの再読み込みが必要な可能性があります。\n"
     "また、Chrome が最前面にない状態が続くと、情報を正しく取得できないことがあります。\n\n"
     "Chrome の拡張機能を確認し、必要なら会話ページを再読み込みして、Chrome "
     "を前面にした状態でもう一度保存してください。",
     "Could not retrieve the latest information from KIVO Bridge for Gemini.\n\n"
     "The Chrome extension may be disabled, or the conversation page may need to be reloaded.\n"
     "Also, if Chrome has not been in the foreground for a while, the information may not be "
     "retrieved correctly.\n\n"
     "Check the Chrome extension, reload the conversation page if needed, then bring Chrome to the "
     "foreground and try saving again."},
    {"layout_unrecognised.body",
     "ページのレイアウトを認識できませんでした。Gemini の画面の作りが変わった可能性があります。\n\n"
     "拡張機能 KIVO Bridge を最新版に更新してから、もう一度保存してください。",
     "The page layout was not recognised: Gemini may have changed how its page is built.\n\n"
     "Update the KIVO Bridge extension to its latest version, then try saving again."},
    {"pdf.warn.title", "KIVO", "KIVO"},
    {"profile.reset.busy.body",
     "KIVO（Gemini）用の Chrome プロファイルが使用中のため、リセットできません。\n"
     "Chrome を終了してから再実行してください。\n\n"
     "対象: {path}",
     "The Chrome profile of KIVO (Gemini) is in use and cannot be reset.\n"
     "Close Chrome, then run the reset again.\n\n"
     "Target: {path}"},
    {"profile.reset.confirm.body",
     "KIVO（Gemini）用の Chrome プロファイルをリセットしますか？\n"
     "現在のフォルダはバックアップとして残ります。\n\n"
     "対象: {path}",
     "Reset the Chrome profile used by KIVO (Gemini)?\n"
     "The current folder is kept as a backup.\n\n"
     "Target: {path}"},
    {"settings.title", "KIVO for Gemini 設定", "KIVO for Gemini Settings"},
    {"settings.flag.use_kivo_log_subfolder", "Gemini_KIVO_Log フォルダを作成してその中に保存",
     "Create a Gemini_KIVO_Log folder and save inside it"},
    {"settings.text.save_directory",
     "チャットログ保存先（空ならアプリと同じ階層の Gemini_KIVO_Log）",
     "Save directory (empty = Gemini_KIVO_Log next to the app folder)"},
    {"app.already_running.title", "KIVO（Gemini）", "KIVO（Gemini）"},
    {"app.already_running.message", "KIVO（Gemini）は既に起動中です。二重起動はできません。",
     "KIVO (Gemini) is already running. Another instance cannot be started."},
};

}  // namespace

// Returns a view of the constexpr array, which has static storage, so the span stays valid for the
// whole run and can be handed on without copying. Its size follows the table, so adding an entry
// above needs no change here.
std::span<const TranslationEntry> texts() {
  return kOverrides;
}

}  // namespace kivo::editions::gemini_edition

// Texts this edition puts in place of the shared ones: the program's name and
// title, the service's own words (temporary chat, group chat), the edition's
// log folder and its notices, which name ChatGPT.

#include "editions/chatgpt/chatgpt.h"

namespace kivo::editions::chatgpt_edition {
namespace {

// Each row gives a key, then its Japanese text, then its English text. According to edition.h,
// register_edition lays these rows over the shared table, so a row whose key matches a shared row
// replaces that row's text. Rows here name ChatGPT, its temporary and group chats and its
// ChatGPT_KIVO_Log folder. "\n" breaks lines within a message. The two profile-reset rows carry
// "{path}" in both languages, so an edit to either language should keep that marker the same in
// both.
constexpr TranslationEntry kOverrides[] = {
    {"app.name", "KIVO", "KIVO"},
    {"meta.url.temporary_chat", "一時チャットのため再オープン不可",
     "Temporary chat: cannot reopen"},
    {"title.temporary_chat", "一時チャット", "Temporary Chat"},
    {"title.group_chat", "グループチャット", "Group Chat"},
    {"ok.title", "KIVO", "KIVO"},
    {"scroll_snap.no_response",
     "拡張機能から応答がありません。\n"
     "ChatGPT のページを再読み込みしてから、もう一度お試しください。",
     "No response from the extension.\n"
     "Reload the ChatGPT page, then try again."},
    {"continue.title", "KIVO", "KIVO"},
    {"wait.title", "ChatGPT を待っています", "Waiting for ChatGPT"},
    {"no_messages_found.body",
     "メッセージが見つかりません。ChatGPT のチャットを開いてから再試行してください。",
     "No messages found. Open a ChatGPT chat, then retry."},
    {"extension.snapshot_unavailable.body",
     "拡張機能から会話を取得できませんでした。\n\n"
     "ChatGPT の会話ページを再読み込みし、会話がすべて表示されてから、もう一度保存してください。",
     "Could not retrieve the conversation from the extension.\n\n"
     "Reload the ChatGPT conversation page, wait until the conversation is fully shown, then try "
     "saving again."},
    {"extension.bridge_disabled.body",
     "KIVO Bridge for ChatGPT から最新の情報を取得できませんでした。\n\n"
     "Chrome の拡張機能が無効になっているか、会話ページの再読み込みが必要な可能性があります。\n"
     "また、Chrome が最前面にない状態が続くと、情報を正しく取得できないことがあります。\n\n"
     "Chrome の拡張機能を確認し、必要なら会話ページを再読み込みして、Chrome "
     "を前面にした状態でもう一度保存してください。",
     "Could not retrieve the latest information from KIVO Bridge for ChatGPT.\n\n"
     "The Chrome extension may be disabled, or the conversation page may need to be reloaded.\n"
     "Also, if Chrome has not been in the foreground for a while, the information may not be "
     "retrieved correctly.\n\n"
     "Check the Chrome extension, reload the conversation page if needed, then bring Chrome to the "
     "foreground and try saving again."},
    {"layout_unrecognised.body",
     "ページのレイアウトを認識できませんでした。ChatGPT "
     "の画面の作りが変わった可能性があります。\n\n"
     "拡張機能 KIVO Bridge を最新版に更新してから、もう一度保存してください。",
     "The page layout was not recognised: ChatGPT may have changed how its page is built.\n\n"
     "Update the KIVO Bridge extension to its latest version, then try saving again."},
    {"pdf.warn.title", "KIVO", "KIVO"},
    {"profile.reset.busy.body",
     "KIVO（ChatGPT）用の Chrome プロファイルが使用中のため、リセットできません。\n"
     "Chrome を終了してから再実行してください。\n\n"
     "対象: {path}",
     "The Chrome profile of KIVO (ChatGPT) is in use and cannot be reset.\n"
     "Close Chrome, then run the reset again.\n\n"
     "Target: {path}"},
    {"profile.reset.confirm.body",
     "KIVO（ChatGPT）用の Chrome プロファイルをリセットしますか？\n"
     "現在のフォルダはバックアップとして残ります。\n\n"
     "対象: {path}",
     "Reset the Chrome profile used by KIVO (ChatGPT)?\n"
     "The current folder is kept as a backup.\n\n"
     "Target: {path}"},
    {"settings.title", "KIVO 設定", "KIVO Settings"},
    {"settings.flag.use_temporary_chat_subfolder", "一時チャットのサブフォルダを作成して保存",
     "Save temporary chats in a subfolder"},
    {"settings.flag.use_group_chat_subfolder", "グループチャットのサブフォルダを作成して保存",
     "Save group chats in a subfolder"},
    {"settings.flag.use_project_subfolder", "プロジェクト名のサブフォルダを作成して保存",
     "Create a project-name subfolder under each format"},
    {"settings.flag.use_kivo_log_subfolder", "ChatGPT_KIVO_Log フォルダを作成してその中に保存",
     "Create a ChatGPT_KIVO_Log folder and save inside it"},
    {"settings.text.save_directory",
     "チャットログ保存先（空ならアプリと同じ階層の ChatGPT_KIVO_Log）",
     "Save directory (empty = ChatGPT_KIVO_Log next to the app folder)"},
    {"app.already_running.title", "KIVO（ChatGPT）", "KIVO（ChatGPT）"},
    {"app.already_running.message", "KIVO（ChatGPT）は既に起動中です。二重起動はできません。",
     "KIVO (ChatGPT) is already running. Another instance cannot be started."},
};

}  // namespace

// The array is constexpr with static storage, so the returned span stays valid for the whole run.
// chatgpt() relies on this when it stores the span in Edition::texts. The span takes its size from
// the array, so a new row needs no change here.
std::span<const TranslationEntry> texts() {
  return kOverrides;
}

}  // namespace kivo::editions::chatgpt_edition

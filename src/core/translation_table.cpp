// Built-in texts of the shared core: one row per key, Japanese then English.
//
// Placeholders in braces ({count}, {path}, {error}, ...) are left as they are;
// the caller substitutes named values. Line breaks are part of the texts.
// Both languages always carry the same placeholders.

#include "core/translation_table.h"

namespace kivo {
namespace {

// The whole table is one constexpr array in an unnamed namespace, so it is built at compile time,
// no other file can name it directly, and its length is the count of rows written here. Adjacent
// string literals inside a row join into a single text, so a long message spread over several
// source lines is still one field, and each "\n" stays part of it. Rows whose two columns match,
// such as the window titles and icons, are still written out in both languages. Repeated wording
// under different keys, such as several Cancel buttons, is kept as separate rows.
constexpr TranslationEntry kSharedEntries[] = {
    // Program name and the single-instance notice; the edition names itself here.
    {"app.name", "KIVO", "KIVO"},
    {"app.already_running.title", "KIVO", "KIVO"},
    {"app.already_running.message",
     "KIVOは既に起動中です。二重起動はできません。",
     "KIVO is already running. Another instance cannot be started."},

    // Buttons shared by every window.
    {"common.ok", "OK", "OK"},
    {"common.cancel", "キャンセル", "Cancel"},
    {"common.close", "削除終了", "Done"},

    // Header lines written into saved documents.
    {"meta.saved_at", "保存日時:", "Saved at:"},
    {"meta.url", "URL:", "URL:"},
    {"meta.tags", "タグ:", "Tags:"},
    {"meta.url.temporary_chat",
     "シークレットモードのため再オープン不可",
     "Secret Mode: cannot reopen"},

    // Advanced settings window (date and time formats).
    {"settings.details.title", "詳細設定", "Advanced Settings"},
    {"settings.details.apply", "保存", "Save"},
    {"settings.details.close", "キャンセル", "Cancel"},
    {"settings.details.reset", "既定に戻す", "Reset"},
    {"settings.details.date.year", "年", "Yr"},
    {"settings.details.date.month", "月", "Mo"},
    {"settings.details.date.day", "日", "Day"},
    {"settings.details.date.separator", "区切り:", "Separator:"},
    {"settings.details.date.separator.none", "none", "none"},
    {"settings.details.time.hour", "時", "Hr"},
    {"settings.details.time.minute", "分", "Min"},
    {"settings.details.time.second", "秒", "Sec"},
    {"settings.details.time.separator", "区切り:", "Separator:"},
    {"settings.details.time.separator.none", "none", "none"},
    {"settings.details.open.confirm",
     "詳細設定が開いたままです。変更を保存して『適用して閉じる』を実行しますか？",
     "Advanced Settings is still open. Save changes and run 'Save and close'?"},

    // Appearance: themes and the icon gallery.
    {"settings.appearance.theme", "テーマ", "Theme"},
    {"settings.appearance.theme.hint",
     "変更は開いているすべてのウィンドウにすぐ反映されます。",
     "Changes apply to all open windows at once."},
    {"settings.appearance.theme.flatly", "Flatly（ライト）", "Flatly (light)"},
    {"settings.appearance.theme.darkly", "Darkly（ダーク）", "Darkly (dark)"},
    {"settings.appearance.theme.cyborg", "Cyborg（ダーク）", "Cyborg (dark)"},
    {"settings.appearance.theme.superhero", "Superhero（ダークブルー）", "Superhero (dark blue)"},
    {"settings.appearance.icon_gallery", "アイコンギャラリー…", "Icon Gallery…"},
    {"settings.appearance.icon_gallery.missing",
     "アイコンギャラリーが見つかりません。",
     "The icon gallery is not available."},
    {"settings.appearance.icon_gallery.failed",
     "アイコンギャラリーを開けませんでした。\n"
     "{error}",
     "Could not open the icon gallery.\n"
     "{error}"},

    // Title parts of the file name.
    {"settings.title_parts.separator.invalid_chars",
     "ファイル名に使えない記号が含まれています。全角に置き換えます。",
     "Contains characters invalid in filenames. Converting to full-width."},
    {"settings.title_parts.header", "タイトル構成", "Title Configuration"},
    {"settings.title_parts.date", "日付", "Date"},
    {"settings.title_parts.time", "時刻", "Time"},
    {"settings.title_parts.project", "プロジェクト", "Project"},
    {"settings.title_parts.title", "タイトル", "Title"},
    {"settings.title_parts.separator", "区切り:", "Separator:"},
    {"settings.title_parts.separator.none", "none", "none"},
    {"settings.title_parts.validation.cannot_remove_all",
     "構成要素をすべて外すことは出来ません。",
     "Cannot remove all title elements."},

    // Output format choice.
    {"settings.output_formats.validation.cannot_remove_all",
     "出力形式をすべて外すことは出来ません。",
     "Cannot remove all output formats."},
    {"settings.output_formats.title", "出力形式", "Output formats"},
    {"settings.output.keep_reasoning", "AIの推論の要約も保存する（回答の前に折りたたんで表示）",
     "Keep the AI's reasoning summary (collapsed, before the answer)"},
    {"settings.output.markdown_images_as_files",
     "Markdown の画像をファイルとして保存する（文書の横の「名前_files」フォルダー）",
     "Save Markdown images as files (in a \"name_files\" folder beside the document)"},

    // Speaker labels in saved documents.
    {"role.user", "ユーザー", "User"},
    {"role.assistant", "アシスタント", "Assistant"},
    {"role.system", "システム", "System"},
    {"role.tool", "ツール", "Tool"},
    {"role.participant", "他のユーザー", "Other User"},
    // The collapsed block of the model's reasoning before an answer.
    {"doc.reasoning", "推論", "Reasoning"},
    // The label of a file the user attached (its text follows).
    {"doc.attached_file", "添付ファイル", "Attached file"},

    // Title confirmation dialog, and the chat-kind subfolder names.
    {"title.confirm.title", "タイトルの確認", "Confirm Title"},
    {"title.confirm.message_count",
     "取得済みメッセージ件数: {count}",
     "Captured messages: {count}"},
    // Both texts start with an ideographic space (U+3000).
    {"title.confirm.image_count_prefix", "　取得した画像 ", "　Captured images "},
    {"title.confirm.image_count_suffix", "/{total}枚", "/{total}"},
    {"title.confirm.label", "保存するタイトル:", "Saved title:"},
    {"title.confirm.tags.select_label", "付与するタグを選択", "Select tags to apply"},
    {"title.confirm.tags.none", "(タグなし)", "(No tags)"},
    {"title.confirm.tags.select_all", "全選択", "Select All"},
    {"title.confirm.tags.clear", "全解除", "Clear All"},
    {"title.temporary_chat", "シークレットモード", "Secret Mode"},
    {"title.group_chat", "グループチャット", "Group Chat"},
    {"title.code_chat", "コード", "Code"},

    // Save-complete notice and the continue-or-finish question.
    {"continue.title", "KIVO", "KIVO"},
    {"continue.message",
     "保存が完了しました。別のチャットも続けて保存しますか？",
     "Saving complete. Continue saving another chat?"},
    {"continue.continue", "続ける", "Continue"},
    {"continue.finish", "終了", "Finish"},
    {"continue.saved_notice",
     "正常に会話が保存されました。",
     "The conversation was saved successfully."},

    // Progress windows of a save.
    {"save_pending.title", "保存準備中", "Preparing to Save"},
    {"save_pending.body",
     "チャットを取得中です。しばらくお待ちください…",
     "Collecting conversation. Please wait…"},
    {"save.collect_failed.body",
     "ページから会話を読み取れなかったため、保存しませんでした。\n\n"
     "理由: {reason}\n\n"
     "会話ページを再読み込みしてから、もう一度保存してください。",
     "The conversation could not be read from the page, so nothing was saved.\n\n"
     "Reason: {reason}\n\n"
     "Reload the conversation page, then press Save again."},
    {"saving.title", "保存中", "Saving"},
    {"saving.body",
     "ファイルを作成中です。しばらくお待ちください…",
     "Creating the file. Please wait…"},

    // Cancelled saves.
    {"cancel.continue.message",
     "チャットの保存はキャンセルされました。続けて作業しますか？",
     "Saving was canceled. Continue working?"},
    {"cancel.user", "ユーザーによりキャンセルされました。", "Canceled by the user."},
    {"cancel.browser",
     "ブラウザが閉じられたためキャンセルしました。",
     "Canceled because the browser was closed."},

    // Waiting for the page.
    {"wait.title", "お待ちください", "Please Wait"},
    {"wait.message", "ページの準備ができるのを待っています…", "Waiting for the page to be ready…"},
    {"wait.cancel", "キャンセル", "Cancel"},
    {"wait.status", "経過時間: {seconds} 秒", "Elapsed: {seconds} s"},
    {"wait.canceled", "待機をキャンセルしました。", "Waiting was canceled."},
    {"wait.console.progress", "待機中… {seconds} 秒", "Waiting… {seconds} s"},

    // PDF support missing at save time.
    {"pdf.warn.title", "KIVO", "KIVO"},
    {"pdf.warn.message",
     "PDF形式での保存にはPDFサポートのセットアップが必要です。\n\n"
     "今すぐセットアップしますか？\n\n"
     "後から設定画面で行うことも、ターミナルで次のコマンドを実行して PDF 出力に必要なフォントをインストールすることもできます:\n"
     "sudo apt install fonts-noto-cjk fonts-noto-color-emoji",
     "PDF export requires PDF support.\n\n"
     "Set it up now?\n\n"
     "You can also do this later from the settings screen, or install the fonts PDF output needs from a terminal with:\n"
     "sudo apt install fonts-noto-cjk fonts-noto-color-emoji"},
    {"pdf.setup.done",
     "セットアップが完了しました。PDF 出力は次回の保存から有効になります。",
     "Setup complete. PDF output will be enabled from the next save."},

    // Browser connection set-up failure.
    {"driver.error.title", "ブラウザ接続エラー", "Browser Connection Error"},
    {"driver.error.body",
     "ブラウザとの接続を準備できませんでした。\n\n"
     "Chrome がインストールされていること、ネットワークやファイアウォールで遮断されていないことを確認してください。\n\n"
     "{error}",
     "Could not prepare the connection to the browser.\n\n"
     "Check that Chrome is installed and that no network or firewall setting blocks it.\n\n"
     "{error}"},

    // Maintenance switches: browser profile reset.
    {"profile.reset.busy.body",
     "Chrome がこのプロファイルを使用中のため、リセットできません。\n"
     "Chrome を終了してから再実行してください。\n\n"
     "対象: {path}",
     "The profile is in use by Chrome and cannot be reset.\n"
     "Close Chrome, then run the reset again.\n\n"
     "Target: {path}"},
    {"profile.reset.confirm.body",
     "KIVO が使う Chrome のプロファイルをリセットしますか？\n"
     "現在のフォルダはバックアップとして残ります。\n\n"
     "対象: {path}",
     "Reset the Chrome profile used by KIVO?\n"
     "The current folder is kept as a backup.\n\n"
     "Target: {path}"},
    {"profile.reset.done.body",
     "プロファイルのリセットが完了しました。\n\n"
     "バックアップ: {backup}",
     "Profile reset completed.\n\n"
     "Backup: {backup}"},
    {"profile.reset.fail.body",
     "プロファイルのリセットに失敗しました。\n\n"
     "対象: {path}\n\n"
     "{error}",
     "Failed to reset the profile.\n\n"
     "Target: {path}\n\n"
     "{error}"},

    // Maintenance switches: dialog position reset.
    {"dialog.reset.load_fail.body",
     "設定の読み込みに失敗しました。\n\n"
     "{error}",
     "Failed to load settings.\n\n"
     "{error}"},
    {"dialog.reset.done.body",
     "ダイアログの位置（WINDOW_GEOMETRIES）をリセットしました。",
     "Dialog position (WINDOW_GEOMETRIES) has been reset."},
    {"dialog.reset.fail.body",
     "ダイアログの位置のリセットに失敗しました。\n\n"
     "{error}",
     "Failed to reset dialog position.\n\n"
     "{error}"},

    // Language choice.
    {"settings.language.ja", "日本語", "Japanese"},
    {"settings.language.en", "English", "English"},

    // HTML style names.
    {"settings.html_style.simple", "シンプル", "Simple"},
    {"settings.html_style.modern", "モダン", "Modern"},

    // Settings section headers.
    {"settings.section.quick", "以下の変更は即時適用されます", "Applied immediately"},
    {"settings.section.detailed",
     "以下の変更の適用には再起動が必要です",
     "Require restart to take effect"},

    // Output formats and the output details window.
    {"settings.output.format.md", "Markdown（md）", "Markdown (md)"},
    {"settings.output.format.html", "HTML（html）", "HTML (html)"},
    {"settings.output.format.txt", "プレーンテキスト（txt）", "Plain text (txt)"},
    {"settings.output.format.pdf_note", "PDF（pdf）", "PDF (pdf)"},
    {"settings.output.details", "出力詳細…", "Output details…"},
    {"settings.output.details.title", "出力詳細", "Output Details"},
    {"settings.output.individual.header", "保存先の個別設定", "Individual Save Locations"},
    {"settings.output.html.header", "HTML設定", "HTML Settings"},
    {"settings.output.pdf.header", "PDF設定", "PDF Settings"},
    {"settings.output.path.html", "HTML（html）保存先", "HTML (html) save location"},
    {"settings.output.path.txt", "プレーンテキスト（txt）保存先", "Plain text (txt) save location"},
    {"settings.output.path.md", "Markdown（md）保存先", "Markdown (md) save location"},
    {"settings.output.path.pdf", "PDF（pdf）保存先", "PDF (pdf) save location"},
    {"settings.output.subfolder.html", "専用フォルダを作成", "Create dedicated folder"},
    {"settings.output.subfolder.txt", "専用フォルダを作成", "Create dedicated folder"},
    {"settings.output.subfolder.md", "専用フォルダを作成", "Create dedicated folder"},
    {"settings.output.subfolder.pdf", "専用フォルダを作成", "Create dedicated folder"},

    // PDF settings, and installing or removing PDF support.
    {"settings.pdf.details", "詳細設定…", "Details…"},
    {"settings.pdf.install_link", "PDFサポートをインストール", "Install PDF support"},
    {"settings.pdf.uninstall_link", "PDFサポートをアンインストール", "Uninstall PDF support"},
    {"settings.pdf.install.confirm", "PDFサポートをインストールしますか？", "Install PDF support?"},
    {"settings.pdf.page_size", "ページサイズ", "Page size"},
    {"settings.pdf.landscape", "横向き（ランドスケープ）", "Landscape"},
    {"settings.pdf.margin_mm", "余白（mm）", "Margin (mm)"},
    {"settings.pdf.body_font_size", "本文フォント（pt）", "Body font (pt)"},
    {"settings.pdf.title_font_size", "タイトル（pt）", "Title (pt)"},
    {"settings.pdf.header_font_size", "見出し（pt）", "Header (pt)"},
    {"settings.pdf.line_spacing_mm", "行間（mm）", "Line spacing (mm)"},
    {"settings.pdf.ttf_label", "フォント", "Font"},
    {"settings.pdf.font.auto", "規定（自動）", "Default (auto)"},
    {"settings.pdf.font.custom", "参照（ファイルを指定）…", "Browse for file…"},
    {"settings.pdf.uninstall.confirm",
     "PDFサポートをアンインストールしますか？",
     "Uninstall PDF support?"},
    {"settings.pdf.installing.title", "PDFサポートをセットアップ中", "Setting up PDF support"},
    {"settings.pdf.installing.message",
     "PDFサポートをインストールしています…\n"
     "数十秒かかる場合があります。",
     "Installing PDF support… This may take some time."},
    {"settings.pdf.install.success",
     "PDFサポートのセットアップが完了しました。",
     "PDF support setup completed."},
    {"settings.pdf.install.fail",
     "PDFサポートのセットアップに失敗しました。\n"
     "ターミナルで次のコマンドを実行して、PDF 出力に必要なフォントをインストールしてください:\n"
     "sudo apt install fonts-noto-cjk fonts-noto-color-emoji",
     "Setting up PDF support failed.\n"
     "Install the fonts PDF output needs by running this command in a terminal:\n"
     "sudo apt install fonts-noto-cjk fonts-noto-color-emoji"},
    {"settings.pdf.uninstalling.title",
     "PDFサポートをアンインストール中",
     "Uninstalling PDF support"},
    {"settings.pdf.uninstalling.message",
     "PDFサポートをアンインストールしています…\n"
     "数十秒かかる場合があります。",
     "Uninstalling PDF support… This may take some time."},
    {"settings.pdf.uninstall.success",
     "アンインストールが完了しました。PDF出力は無効化されます。",
     "Uninstall completed. PDF output will be disabled."},
    {"settings.pdf.uninstall.fail",
     "PDFサポートのアンインストールに失敗しました。\n"
     "ターミナルで次のコマンドを実行して、PDF 出力用のフォントを手動で削除してください:\n"
     "sudo apt remove fonts-noto-cjk fonts-noto-color-emoji",
     "Uninstalling PDF support failed.\n"
     "Remove the fonts PDF output uses by running this command in a terminal:\n"
     "sudo apt remove fonts-noto-cjk fonts-noto-color-emoji"},
    {"settings.pdf.uninstall.in_use",
     "PDFサポートは現在使用中のため、アンインストールできません。\n"
     "KIVO を再起動してから、もう一度お試しください。",
     "PDF support is in use and cannot be uninstalled now.\n"
     "Restart KIVO, then try again."},
    {"settings.pdf.install.frozen.fail",
     "インストール版では実行中にパッケージを追加できません。\n"
     "PDFサポートを含む版をご利用ください。",
     "The installed build cannot add packages while running.\n"
     "Use the build that includes PDF support."},
    {"settings.pdf.uninstall.frozen.fail",
     "EXE版では実行中にアンインストールできません。",
     "The EXE build cannot uninstall packages while running."},

    // On/off settings.
    {"settings.flag.title_confirm",
     "保存前にタイトル確認ダイアログを表示する",
     "Show title confirmation dialog before saving"},
    {"settings.flag.title_input_on_fail",
     "タイトルを取得できないときは入力を求める",
     "Ask for a title when none can be read"},
    {"settings.flag.title_debug",
     "タイトルの文字コードをログに記録する（デバッグ用）",
     "Log title code points (for debugging)"},
    {"settings.flag.auto_clean_chrome_cache",
     "Chrome のキャッシュを自動で削除する",
     "Clean the Chrome cache automatically"},
    {"settings.flag.clean_chrome_cache",
     "次回起動時に Chrome のキャッシュを削除する",
     "Clean the Chrome cache at next start"},
    {"settings.flag.use_project_subfolder",
     "プロジェクト名のサブフォルダを作成して保存",
     "Create a project-name subfolder under each format"},
    {"settings.flag.dialog_topmost", "ダイアログを常に最前面に表示する", "Keep dialogs on top"},
    {"settings.flag.use_temporary_chat_subfolder",
     "シークレットモードのサブフォルダを作成して保存",
     "Save Secret Mode chats in a subfolder"},
    {"settings.flag.use_group_chat_subfolder",
     "グループチャットのサブフォルダを作成して保存",
     "Save group chats in a subfolder"},
    {"settings.flag.use_code_chat_subfolder",
     "</> コードのサブフォルダを作成して保存",
     "Save </> Code mode in a subfolder"},
    {"settings.flag.update_check_enabled",
     "起動時に新しいバージョンがあれば通知する",
     "Notify me at startup if a new version is available"},
    {"settings.flag.import_names_use_conversation_time",
     "インポートしたチャットのファイル名の日時は、会話を始めた日時にする",
     "Name imported conversations by when they began, not by when they were imported"},
    {"settings.flag.use_kivo_log_subfolder",
     "KIVO_Log フォルダを作成してその中に保存",
     "Create a KIVO_Log folder and save inside it"},

    // Text settings.
    {"settings.text.save_directory",
     "チャットログ保存先（空ならアプリと同じ階層の KIVO_Log）",
     "Save directory (empty = KIVO_Log next to the app folder)"},
    {"settings.text.title_separator", "タイトルの区切り文字", "Title separator"},
    {"settings.text.date_format", "日付フォーマット", "Date format"},
    {"settings.text.time_format", "時間フォーマット", "Time format"},
    {"settings.text.chrome_user_data_dir",
     "Chrome ユーザーデータフォルダ",
     "Chrome user data folder"},
    {"settings.text.chrome_profile", "Chrome プロファイル名", "Chrome profile"},
    {"settings.text.output_retention_days",
     "保存ファイルの保持日数",
     "Keep saved files for (days)"},
    {"settings.text.output_max_gb",
     "保存ファイルの合計容量の上限（GB）",
     "Maximum total size of saved files (GB)"},
    {"settings.text.chrome_cache_warn_gb",
     "Chrome キャッシュの警告サイズ（GB）",
     "Warn when the Chrome cache exceeds (GB)"},

    // Hints beside the title separator.
    {"settings.title_separator.hint.space", "␣ は半角スペースを表します", "␣ stands for a space"},
    {"settings.title_separator.hint.empty",
     "空欄にすると区切りなしで連結します",
     "Leave empty to join the parts without a separator"},

    // Elements added to the top of the document body.
    {"settings.body.include.header",
     "その他 本文先頭に追加する要素",
     "Other elements to include at top of body"},
    {"settings.body.include.timestamp", "保存した日時", "Saved timestamp"},
    {"settings.body.include.url", "実際のチャットURL", "Actual chat URL"},
    {"settings.body.include.tags", "タグ", "Tags"},

    // Tag settings.
    {"settings.tags.header", "タグ管理", "Tags"},
    {"settings.tags.list.label", "登録済みのタグ", "Registered tags"},
    {"settings.tags.limit_note", "（最大50個）", "(up to 50)"},
    {"settings.tags.add.label", "追加タグ", "New Tag"},
    {"settings.tags.add.button", "追加", "Add"},
    {"settings.tags.remove.button", "削除", "Remove"},
    {"settings.tags.empty", "タグが未登録です。", "No tags registered."},
    {"settings.tags.help",
     "タグはタイトル確認ダイアログでも選択できます。",
     "Tags can also be selected in the title confirmation dialog."},
    {"settings.tags.position.label", "タイトルに対するタグの位置", "Tag Position"},
    {"settings.tags.position.head", "先頭", "Head"},
    {"settings.tags.position.tail", "末尾", "Tail"},
    {"settings.tags.pattern.label",
     "タグ表記パターン (例: 【{tag}】、♯{tag}、{tag}♡)",
     "Tag pattern (e.g. 【{tag}】, ♯{tag}, {tag}♡)"},
    {"settings.tags.pattern.hint",
     "{tag} はサンプルとして必須です。必要に応じて前後に記号を追加してください。",
     "{tag} is required as a placeholder. Add symbols before/after as needed."},
    {"settings.tags.apply_format", "タグの表記", "Tag format"},
    {"settings.tags.reset_pattern", "既定に戻す", "Reset"},
    {"settings.tags.max_reached", "上限の50個に達しています", "You have reached the 50-tag limit"},
    {"settings.tags.apply_locations.label", "タグの付与対象", "Apply tags to"},
    {"settings.tags.apply_locations.filename", "ファイル名", "Filename"},
    {"settings.tags.apply_locations.body_title", "本文見出し", "Body heading"},
    {"settings.tags.apply_locations.body_head", "本文先頭", "Body top"},

    // Icon gallery: choosing the widget's button icons.
    {"tool.icon_gallery.title", "アイコンギャラリー", "Icon Gallery"},
    {"tool.icon_gallery.preview", "プレビュー", "Preview"},
    {"tool.icon_gallery.topmost_on", "最前面固定（オン）", "Keep on top (on)"},
    {"tool.icon_gallery.topmost_off", "最前面固定（オフ）", "Keep on top (off)"},
    {"tool.icon_gallery.compact", "コンパクト表示", "Compact view"},
    {"tool.icon_gallery.settings", "設定", "Settings"},
    {"tool.icon_gallery.save.auto", "変更は自動で保存されます", "Changes are saved automatically"},
    {"tool.icon_gallery.topmost_slot", "最前面ボタンの状態", "Keep-on-top button state"},
    {"tool.icon_gallery.state_select", "状態を選択", "Choose state"},
    {"tool.icon_gallery.slot.on", "オン", "On"},
    {"tool.icon_gallery.slot.off", "オフ", "Off"},
    {"tool.icon_gallery.target", "適用先:", "Apply to:"},
    {"tool.icon_gallery.font", "フォント", "Font"},
    {"tool.icon_gallery.save_now", "今すぐ保存", "Save now"},
    {"tool.icon_gallery.close", "閉じる", "Close"},
    {"tool.icon_gallery.saved", "保存しました。", "Saved."},
    {"tool.icon_gallery.save_failed",
     "保存できませんでした。\n"
     "{error}",
     "Could not save.\n"
     "{error}"},
    {"tool.icon_gallery.copied", "コピーしました: {text}", "Copied: {text}"},
    {"tool.icon_gallery.group.topmost", "最前面", "Keep on top"},
    {"tool.icon_gallery.group.compact", "コンパクト", "Compact"},
    {"tool.icon_gallery.group.settings", "設定", "Settings"},
    {"tool.icon_gallery.custom.label", "カスタムアイコン", "Custom icon"},
    {"tool.icon_gallery.custom.target", "対象:", "Target:"},
    {"tool.icon_gallery.custom.apply", "適用", "Apply"},
    {"tool.icon_gallery.custom.empty", "アイコンを入力してください。", "Enter an icon first."},
    {"tool.icon_gallery.custom.emoji", "絵文字", "Emoji"},
    {"tool.icon_gallery.custom.emoji_hint",
     "絵文字または文字を1つ入力してください。",
     "Enter one emoji or character."},
    {"tool.icon_gallery.custom.emoji_hint_ok",
     "OK: {text}（{codepoints}）",
     "OK: {text} ({codepoints})"},
    {"tool.icon_gallery.custom.paste", "貼り付け", "Paste"},
    {"tool.icon_gallery.custom.paste_empty", "クリップボードが空です。", "The clipboard is empty."},
    {"tool.icon_gallery.emoji_picker.open", "絵文字を選ぶ…", "Pick emoji…"},
    {"tool.icon_gallery.emoji_picker.title", "絵文字の選択", "Emoji Picker"},
    {"tool.icon_gallery.emoji_picker.hint",
     "絵文字をクリックすると選択されます。",
     "Click an emoji to choose it."},
    {"tool.icon_gallery.emoji_picker.failed",
     "絵文字の選択画面を開けませんでした。",
     "Could not open the emoji picker."},
    {"tool.icon_gallery.emoji_picker.group.common", "よく使う", "Common"},
    {"tool.icon_gallery.emoji_picker.group.ui", "UI 記号", "Interface"},
    {"tool.icon_gallery.emoji_picker.group.arrows", "矢印", "Arrows"},
    {"tool.icon_gallery.emoji_picker.group.flags", "旗", "Flags"},

    // Scroll & Snap window.
    {"scroll_snap.icon", "📸", "📸"},
    {"scroll_snap.tooltip",
     "スクロール&スナップ: 会話の先頭までスクロールして保存",
     "Scroll & Snap: scroll to the top of the conversation, then save"},
    {"scroll_snap.title", "スクロール&スナップ", "Scroll & Snap"},
    {"scroll_snap.instructions",
     "保存準備中・・・会話の先頭まで画面をスクロールし、\n"
     "最後に保存ボタンを押してください",
     "Preparing to save… Scroll to the top of the conversation,\n"
     "then press the Save button."},
    {"scroll_snap.captured", "取得済み: {count} メッセージ", "Captured: {count} messages"},
    {"scroll_snap.save", "保存", "Save"},
    {"scroll_snap.cancel", "キャンセル", "Cancel"},
    {"scroll_snap.no_response",
     "拡張機能から応答がありません。\n"
     "ページを再読み込みしてから、もう一度お試しください。",
     "No response from the extension.\n"
     "Reload the page, then try again."},
    {"scroll_snap.external_only",
     "スクロール&スナップは拡張機能モードでのみ使用できます。",
     "Scroll & Snap is available only in extension mode."},

    // Notices about the browser extension.
    {"extension.snapshot_unavailable.body",
     "拡張機能から会話を取得できませんでした。\n\n"
     "会話ページを再読み込みし、会話がすべて表示されてから、もう一度保存してください。",
     "Could not retrieve the conversation from the extension.\n\n"
     "Reload the conversation page, wait until the conversation is fully shown, then try saving again."},
    {"layout_unrecognised.body",
     "ページのレイアウトを認識できませんでした。サービスの画面の作りが変わった可能性があります。\n\n"
     "拡張機能 KIVO Bridge を最新版に更新してから、もう一度保存してください。",
     "The page layout was not recognised: the service may have changed how its page is built.\n\n"
     "Update the KIVO Bridge extension to its latest version, then try saving again."},
    {"extension.bridge_disabled.body",
     "KIVO Bridge から最新の情報を取得できませんでした。\n\n"
     "Chrome の拡張機能が無効になっているか、会話ページの再読み込みが必要な可能性があります。\n"
     "また、Chrome が最前面にない状態が続くと、情報を正しく取得できないことがあります。\n\n"
     "Chrome の拡張機能を確認し、必要なら会話ページを再読み込みして、Chrome を前面にした状態でもう一度保存してください。",
     "Could not retrieve the latest information from KIVO Bridge.\n\n"
     "The Chrome extension may be disabled, or the conversation page may need to be reloaded.\n"
     "Also, if Chrome has not been in the foreground for a while, the information may not be retrieved correctly.\n\n"
     "Check the Chrome extension, reload the conversation page if needed, then bring Chrome to the foreground and try saving again."},

    // Realtime capture window.
    {"realtime.icon", "🔴", "🔴"},
    {"realtime.tooltip",
     "リアルタイムキャプチャ: 会話を続けながら記録し、終わったら保存",
     "Realtime Capture: keep chatting while it records, then save"},
    {"realtime.title", "リアルタイムキャプチャ", "Realtime Capture"},
    {"realtime.instructions",
     "会話をキャプチャしています。\n"
     "このまま会話を続け、終わったら保存ボタンを押してください。",
     "Capturing your conversation.\n"
     "Continue the conversation, then press Save when done."},
    {"realtime.captured", "取得済み: {count} メッセージ", "Captured: {count} messages"},
    {"realtime.role_user", "あなた", "You"},
    {"realtime.role_ai", "AI", "AI"},
    {"realtime.waiting", " (応答待ち)", " (awaiting response)"},
    {"realtime.save", "保存", "Save"},
    {"realtime.cancel", "キャンセル", "Cancel"},

    // Update check.
    {"settings.update_check.header", "通知", "Notifications"},
    {"settings.update_check.current_version",
     "現在のバージョン: {version}",
     "Current version: {version}"},
    {"update.notice.title", "KIVO", "KIVO"},
    {"update.notice.header",
     "新しいバージョン（{latest}）があります（現在: {current}）",
     "A new version ({latest}) is available (current: {current})"},
    {"update.notice.booth", "BOOTH", "BOOTH"},
    {"update.notice.lemonsqueezy", "Lemon Squeezy", "Lemon Squeezy"},
    {"update.notice.github", "GitHub", "GitHub"},
    {"update.notice.choose_store_hint",
     "入手したサイトを選んでください。\n"
     "最新版を確認しダウンロードしてください。",
     "Open where you got KIVO.\n"
     "Check for the latest version and download it there."},
    {"update.notice.dismiss_checkbox",
     "このバージョンについては次回から通知しない",
     "Don't notify me about this version again"},
    {"update.notice.close", "閉じる", "Close"},

    // Auto-recovery settings.
    {"settings.crash_buffer.header", "Auto Recovery（自動復旧）", "Auto Recovery"},
    {"settings.crash_buffer.enabled",
     "Auto Recoveryを有効化（キャプチャモード中のみ）",
     "Enable Auto Recovery (capture mode only)"},
    {"settings.crash_buffer.hint",
     "一時保存した情報をどの程度の期間保持するかを決めます",
     "Choose how long to retain temporarily saved data."},
    {"settings.crash_buffer.auto_delete.unlimited",
     "無期限で保持",
     "Keep recovery buffers indefinitely"},
    {"settings.crash_buffer.auto_delete.limited", "日経過で削除", "Delete after"},
    // Shown after the days entry; Japanese carries the whole phrase there.
    {"settings.crash_buffer.days_unit", "日経過で削除", "days"},
    {"settings.crash_buffer.unsaved_log_count", "未保存ログ: {n}件", "Unsaved logs: {n} log(s)"},
    {"settings.crash_buffer.check_now", "未保存ログの確認", "Check unsaved logs"},
    {"settings.crash_buffer.details_button", "詳細設定…", "Details…"},
    {"settings.crash_buffer.details_title", "Auto Recovery — 詳細設定", "Auto Recovery — Details"},
    {"settings.crash_buffer.details_save", "保存", "Save"},
    {"settings.crash_buffer.details_cancel", "キャンセル", "Cancel"},

    // Recovery dialog.
    {"recovery.title", "Auto Recovery（自動復旧）", "Auto Recovery"},
    {"recovery.description",
     "前回セッションの未保存ログが見つかりました。保存または破棄するものを選んでください。",
     "Unsaved logs were found from a previous session. Select the ones to save or discard."},
    {"recovery.no_orphans_title", "Auto Recovery（自動復旧）", "Auto Recovery"},
    {"recovery.no_orphans_body",
     "未保存のログは見つかりませんでした。",
     "No unsaved logs were found."},
    {"recovery.meta_template",
     "開始: {start}  /  最終更新: {mtime}  /  メッセージ件数: {count}",
     "Started: {start}  /  Last update: {mtime}  /  Messages: {count}"},
    {"recovery.empty_preview", "（プレビュー無し）", "(no preview available)"},
    {"recovery.untitled", "（無題）", "(untitled)"},
    {"recovery.select_all", "全選択", "Select all"},
    {"recovery.clear_all", "全解除", "Clear all"},
    {"recovery.save_selected", "選択を保存", "Save selected"},
    {"recovery.discard_selected", "選択を破棄", "Discard selected"},
    {"recovery.later", "後で", "Later"},
    {"recovery.discard_confirm_title", "破棄確認", "Confirm discard"},
    {"recovery.discard_confirm_body",
     "{n}件の会話ログを完全に削除します。元に戻せません。実行しますか？",
     "Permanently delete {n} log(s)? This cannot be undone."},
    {"recovery.save_success", "{n}件の会話ログを保存しました。", "Saved {n} log(s)."},
    {"recovery.save_failed",
     "保存できなかったログがあります。次回の起動時に再度表示されます。",
     "Some logs could not be saved. They will be offered again at the next start."},

    // Saves that wrote nothing or not every format.
    {"save.failed.title", "保存できませんでした", "Not saved"},
    {"save.failed.body",
     "ファイルを保存できませんでした。\n\n{reasons}\n\n空き容量を確保するか、設定で別の保存先を選んでから、もう一度保存してください。",
     "Nothing was saved.\n\n{reasons}\n\nFree some space, or choose another save folder in the settings, and save again."},
    {"save.partial.title", "一部だけ保存しました", "Partly saved"},
    {"save.partial.body",
     "保存したファイル:\n{saved}\n\n保存できなかった形式:\n{reasons}\n\n保存先に書き込めるようにしてから、もう一度保存してください。",
     "Saved:\n{saved}\n\nNot saved:\n{reasons}\n\nSave again once the folder can take the file."},
    {"save.unrecorded.title", "保存しました（記録できませんでした）", "Saved, but not recorded"},
    {"save.unrecorded.body", "保存したファイル:\n{saved}\n\n{note}", "Saved:\n{saved}\n\n{note}"},
    {"save.unrecorded.note",
     "この会話を保存済みとして {folder} に記録できませんでした（{reason}）。このままでは、エクスポートからこの会話を取り込んだときに、同じ会話が別のファイルとしてもう一度保存されます。そのフォルダーの空き容量を確保してください。",
     "KIVO could not note this conversation as saved in {folder} ({reason}). An import of it from an export would save it again as a separate file. Free some space in that folder."},
    {"save.reason.disk_full", "ディスクの空き容量がありません", "the disk is full"},
    {"save.reason.permission", "書き込む権限がありません", "no permission to write there"},
    {"save.reason.name_too_long", "名前が長すぎます", "the name is too long"},
    {"save.reason.not_a_folder", "フォルダーの場所にファイルがあります", "a file stands where the folder should be"},
    {"save.reason.outside_save_folder", "保存先の外になるため書き込みません", "the folder would lie outside the save folder"},
    {"save.reason.pdf_unavailable", "PDF 出力が利用できません", "PDF support is not installed"},
    {"save.reason.render_failed", "文書を作成できませんでした", "the document could not be made"},
    {"save.reason.io_error", "ディスクがエラーを返しました", "the disk reported an error"},

    // HTML output settings.
    {"settings.html.style", "スタイル", "Style"},
    {"settings.html.font_family", "フォント", "Font"},
    {"settings.html.font_family.default", "規定に戻す", "Restore default"},
    {"settings.html.font_family.placeholder", "フォント名を入力", "Font name"},

    // Import page. These texts are inserted as HTML, so they may carry <br> and <strong>.
    {"import.page.title", "Ferrowin — KIVO", "Ferrowin — KIVO"},
    {"import.page.h1", "Ferrowin", "Ferrowin"},
    {"import.page.lead",
     "ダウンロードしたエクスポート ZIP から選んだ会話を、KIVO の形式で保存します。<br>保存先・出力形式・タグ・ファイル名のルールは KIVO の設定に従います。<br>ここで変更した設定は、普段の保存にも引き継がれます。<br>選んでいるすべての出力形式のファイルが保存済みの会話は、取込済みと表示されます。足りない形式がある会話は未取込のままで、取り込むとその形式だけを保存します。<br>取込済みの会話にチェックを入れると、確認のうえで再度取り込みます。",
     "Conversations you pick from a downloaded export ZIP are saved in the KIVO layout.<br>Save location, output format, tags and file-name rules are taken from the KIVO settings.<br>A setting changed here carries over to everyday saves.<br>A conversation shows as imported once it has a saved file in every output format you chose. One that lacks a format stays not imported, and importing it saves only the missing formats.<br>Ticking an imported one imports it again after a confirmation."},
    {"import.page.drop",
     "ここにエクスポート ZIP を<strong>ドラッグ&amp;ドロップ</strong>（押すとファイルを選べます）",
     "Drop the export ZIP here (or click to pick a file)"},
    {"import.page.drop.busy",
     "取り込み中です。終わるまで待つか、先に中止してください。",
     "An import is running. Wait for it to finish, or stop it first."},
    {"import.page.drop.not_zip", "ZIP ファイルをドロップしてください", "Drop a ZIP file"},
    {"import.page.btn.clear", "クリア", "Clear"},
    {"import.page.btn.settings", "KIVO の設定を開く", "Open KIVO settings"},
    {"import.page.btn.all", "すべて選択", "Select all"},
    {"import.page.btn.none", "すべて解除", "Deselect all"},
    {"import.page.btn.unimported", "未取込のみ選択", "Select not-yet-imported"},
    {"import.page.btn.start", "取り込み開始", "Start import"},
    {"import.page.btn.cancel", "中止", "Stop"},
    {"import.page.zip.none", "ファイル未選択", "No file picked yet"},
    {"import.page.keepfiles",
     "どの会話にも属さないファイルも保存する",
     "Also save files that belong to no conversation"},
    {"import.page.th.title", "タイトル", "Title"},
    {"import.page.th.messages", "件数", "Msgs"},
    {"import.page.th.images", "画像", "Images"},
    {"import.page.th.updated", "更新日時", "Updated"},
    {"import.page.th.status", "状態", "Status"},
    {"import.page.rows.initial",
     "ZIP を読み込むと、ここに会話が表示されます。",
     "Conversations appear here once a ZIP is loaded."},
    {"import.page.rows.empty", "会話がありません。", "No conversations."},
    {"import.page.badge.empty", "中身なし", "empty"},
    {"import.page.badge.imported", "取込済み", "imported"},
    {"import.page.badge.new", "未", "new"},
    {"import.page.badge.saved", "保存済み", "saved"},
    {"import.page.badge.skipped", "スキップ", "skipped"},
    {"import.page.badge.partial", "一部保存", "partial"},
    {"import.page.badge.failed", "失敗", "failed"},
    {"import.page.badge.unrecorded", "保存済み・未記録", "saved, not recorded"},
    {"import.page.detail.unrecorded", "取込済みとして記録できず: {reason}", "not recorded as imported: {reason}"},
    {"import.page.vendor.unknown", "不明", "unknown"},
    {"import.page.edition", "{vendor} の会話", "{vendor} conversations"},
    {"import.page.status.idle", "待機中", "Idle"},
    {"import.page.status.loading", "読み込み中...", "Loading..."},
    {"import.page.status.picking", "選択中...", "Choosing..."},
    {"import.page.status.pick_cancelled",
     "ファイルの選択をキャンセルしました",
     "File selection cancelled"},
    {"import.page.status.cancelling", "中止しています...", "Stopping..."},
    {"import.page.status.progress",
     "{done} / {total} 件 完了 ・ 経過 {elapsed} ・ 残り 約{eta}",
     "{done} of {total} done · {elapsed} elapsed · about {eta} left"},
    {"import.page.count.selected",
     "{total} 件中 {n} 件を選択",
     "{n} of {total} conversations selected"},
    {"import.page.count.estimate", " / 約 {size}", " / approx. {size}"},
    {"import.page.count.formats", " ({formats})", " ({formats})"},
    {"import.page.count.unplaced", " (+{size})", " (+{size})"},
    {"import.page.format.txt", "テキスト", "Text"},
    {"import.page.error.read_failed",
     "読み込めませんでした（{error}）",
     "Could not read it ({error})"},
    {"import.page.error.export_manifest",
     "これはエクスポートの本体ではなく、ダウンロード先の一覧（manifest）です。このファイルをテキストエディターかブラウザーで開き、会話の ZIP（conversations-000.zip のような名前）をそのリンクからダウンロードして（サービスへのログインが必要です）、その ZIP をここにドロップしてください。",
     "This file is the export's list of download links (its manifest), not the export itself. Open it in a text editor or browser, download the conversations ZIP (named like conversations-000.zip) from its link while logged in to the service, and drop that ZIP here."},
    {"import.page.error.no_conversations",
     "この ZIP には会話（conversations.json）が入っていません（アカウント・プロジェクト・メモリーの情報だけです）。エクスポートの会話の ZIP（conversations-000.zip のような名前）をドロップしてください。",
     "This ZIP holds no conversations (no conversations.json; only account, project or memory data). Drop the export's conversations ZIP (named like conversations-000.zip) instead."},
    {"import.page.error.member_damaged",
     "エクスポートの中のファイルが壊れているか途中で切れているため、一覧を作れませんでした（{detail}）。エクスポートをもう一度ダウンロードして、新しい ZIP をドロップしてください。",
     "A file inside the export is damaged or cut off, so nothing was listed ({detail}). Download the export again and drop the new ZIP."},
    {"import.page.error.not_a_zip",
     "ZIP ファイルとして開けませんでした。エクスポートの ZIP ファイルを選んでください。",
     "This file could not be opened as a ZIP archive. Choose the export's ZIP file."},
    {"import.page.error.pdf_unavailable",
     "PDF を作成できませんでした",
     "PDF could not be produced"},
    {"import.page.error.pick_window",
     "ファイル選択画面を開けませんでした（{error}）",
     "Could not open the file chooser ({error})"},
    {"import.page.error.pick_failed",
     "ファイルの選択に失敗しました（{error}）",
     "File selection failed ({error})"},
    {"import.page.reason.unknown", "理由不明", "reason unknown"},
    {"import.page.handoff.progress",
     "この ZIP は {vendor} の会話です。KIVO for {vendor} に引き渡しています...",
     "This ZIP holds {vendor} conversations. Handing it over to KIVO for {vendor}..."},
    {"import.page.handoff.this_zip",
     "この ZIP は {vendor} の会話です。",
     "This ZIP holds {vendor} conversations."},
    {"import.page.handoff.not_installed",
     "取り込むには KIVO for {vendor} が必要です",
     "KIVO for {vendor} is needed to import it"},
    {"import.page.handoff.failed_reason",
     "KIVO for {vendor} に引き渡せませんでした（{reason}）",
     "Could not hand it to KIVO for {vendor} ({reason})"},
    {"import.page.handoff.failed", "引き渡しに失敗しました", "Handover failed"},
    {"import.page.upload.progress",
     "{name} を受信中... {percent}%",
     "Receiving {name}... {percent}%"},
    {"import.page.upload.begin_failed", "受信できませんでした", "Could not receive it"},
    {"import.page.upload.chunk_failed", "途中で失敗しました", "Failed partway through"},
    {"import.page.upload.end_failed",
     "最後まで受信できませんでした",
     "It was not received completely"},
    {"import.page.widget.labeled", "AI 生成: {title}", "AI-generated: {title}"},
    {"import.page.widget.generic", "AI 生成: ビジュアル", "AI-generated: visual"},
    {"import.page.confirm.reimport",
     "選んだ {total} 件のうち {again} 件は取り込み済みです。\n"
     "もう一度取り込みますか？\n\n"
     "（取り込み済みの印は、選んでいるすべての出力形式のファイルがある会話に付きます。取り込み直すと、上書きせずに別のファイルとして追加されます。）",
     "{again} of the {total} conversations you picked have already been imported.\n"
     "Import them again?\n\n"
     "(A conversation is marked imported when it has a saved file in every output format you chose. Importing it again adds separate files instead of overwriting.)"},
    {"import.page.result.saved", "保存した会話: {n}", "Conversations saved: {n}"},
    {"import.page.result.skipped",
     "取り込み済みのためスキップ: {n}",
     "already imported, skipped: {n}"},
    {"import.page.result.failed", "失敗: {n}", "failed: {n}"},
    {"import.page.result.partial", "一部の形式だけ保存: {n}", "partly saved: {n}"},
    {"import.page.result.why", "理由: {reasons}", "why: {reasons}"},
    {"import.page.result.unrecorded",
     "保存したが取込済みとして記録できなかった会話: {n}（{folder} の記録を書き込めませんでした: {reasons}。空き容量を確保しないと、次に取り込んだときに同じ会話が別のファイルとしてもう一度保存されます）",
     "saved but not recorded as imported: {n} (the record in {folder} could not be written: {reasons}. Free some space there, or the next import saves these conversations again as separate files)"},
    {"import.page.reason.disk_full", "ディスクの空き容量がない", "the disk is full"},
    {"import.page.reason.permission", "保存先に書き込む権限がない", "no permission to write to the save folder"},
    {"import.page.reason.name_too_long", "名前が長すぎる", "a name is too long"},
    {"import.page.reason.not_a_folder", "フォルダーの場所にファイルがある", "a file stands where a folder should be"},
    {"import.page.reason.outside_save_folder", "保存先の外になる", "the folder would lie outside the save folder"},
    {"import.page.reason.pdf_unavailable", "PDF 出力が利用できない", "PDF support is not installed"},
    {"import.page.reason.render_failed", "文書を作成できなかった", "the document could not be made"},
    {"import.page.reason.io_error", "ディスクがエラーを返した", "the disk reported an error"},
    {"import.page.result.cancelled", "（中止）", "(stopped)"},
    {"import.page.result.unplaced",
     "どの会話にも属さないファイル（「添付ファイル」に保存）: {n}",
     "files belonging to no conversation, written into \"Attachments\": {n}"},

    // Index page of the imported files folder.
    {"import.orphans.title", "取り込んだファイル一覧", "Imported files"},
    {"import.orphans.note",
     "{zip} から取り込んだファイルです（画像 {images} 件、その他 {others} 件）。会話中の「[ファイル: 名前]」の行は、この一覧の同じ名前のファイルを指します。",
     "Files taken from {zip} ({images} images, {others} other files). A conversation's \"[File: name]\" line (written as \"[ファイル: name]\") refers to the file of that name listed here."},
    {"import.orphans.h2.images", "画像", "Images"},
    {"import.orphans.h2.others", "その他", "Other files"},
    {"import.orphans.th.file", "ファイル", "File"},
    {"import.orphans.th.size", "大きさ", "Size"},
    {"import.orphans.bytes", "{n} バイト", "{n} bytes"},

    // Import launcher messages (shown outside any edition too).
    {"import.launcher.not_installed",
     "KIVO が見つかりません（本体をインストールしてください）",
     "KIVO was not found. Install the app first."},
    {"import.launcher.not_running", "KIVO が起動していません", "KIVO is not running."},
    {"import.launcher.start_failed",
     "KIVO を起動できませんでした: {error}",
     "Could not start KIVO: {error}"},
    {"import.launcher.start_failed_any", "KIVO を起動できませんでした", "Could not start KIVO."},
    {"import.launcher.no_response",
     "KIVO の起動を待ちましたが応答がありません",
     "Waited for KIVO to start, but it did not respond."},
    {"import.launcher.browser_failed",
     "ブラウザを開けませんでした: {error}",
     "Could not open the browser: {error}"},
    {"import.launcher.no_url_opener",
     "ウェブアドレスを開くプログラムを起動できませんでした（sudo apt install xdg-utils で入ります）。"
     "次のアドレスをブラウザで開いてください: {url}",
     "no program that opens web addresses could be started (sudo apt install xdg-utils provides one). "
     "Open this address in your browser: {url}"},
    {"import.launcher.open_failed",
     "取り込み画面を開けませんでした",
     "Could not open the import screen."},

    // Settings dialog frame and its common texts.
    {"settings.appearance", "外観", "Appearance"},
    {"settings.saved", "保存しました", "Saved"},
    {"settings.not_saved", "保存されていません", "Not saved"},
    {"settings.title", "KIVO 設定", "KIVO Settings"},
    {"settings.tooltip", "設定", "Settings"},
    {"settings.language", "言語 / Language", "Language"},
    {"settings.apply_and_close", "適用して閉じる", "Apply and Close"},
    {"settings.browse", "参照…", "Browse…"},
    {"settings.browse_font_ttf_title", "フォントファイルを選択", "Select font file"},
    {"settings.select_save_dir", "保存先フォルダを選択", "Select log save directory"},
    {"settings.select_chrome_user_dir",
     "Chrome のユーザーデータフォルダを選択",
     "Select Chrome user data folder"},
    {"settings.invalid_number",
     "数値項目の入力が正しくありません。",
     "One or more numeric fields are invalid."},
    {"settings.close.confirm.message",
     "設定の変更が未保存です。保存して閉じますか？",
     "You have unsaved changes. Save and close?"},
    {"settings.formats.warn_at_least_one",
     "出力形式を1つ以上選んでください。",
     "Choose at least one output format."},
    {"settings.saved.dialog", "設定を保存しました。", "Settings have been saved."},
    {"settings.save_failed.dialog",
     "設定の保存に失敗しました。\n"
     "{error}",
     "Failed to save settings.\n"
     "{error}"},
    {"settings.title_preview.heading", "タイトルプレビュー", "Title Preview"},
    {"settings.save_location.header", "保存場所", "Save Location"},
    {"settings.open.fail",
     "設定画面を開けませんでした。\n"
     "{error}",
     "Could not open the settings.\n"
     "{error}"},

    // Information boxes of the save flow.
    {"ok.title", "KIVO", "KIVO"},
    {"no_chat_selected", "チャットが選択されていません。", "No chat is selected."},
    {"no_messages_found.body",
     "メッセージが見つかりません。チャットを開いてから再試行してください。",
     "No messages found. Open a chat, then retry."},
    {"human_check.body",
     "人間による確認（ヒューマンチェック）が表示されています。\n\n"
     "ブラウザで手動で確認を完了してから、もう一度保存を実行してください。\n"
     "（このツールは確認を自動で回避しません。）",
     "A human verification challenge is being shown.\n\n"
     "Complete it manually in the browser, then run Save again.\n"
     "(This tool will not bypass the challenge automatically.)"},
};

}  // namespace

// The built-in array converts directly to a read-only span over all of its rows, in the order they
// are written above, with nothing copied. The array has static storage duration, so the returned
// view stays valid for the whole run of the program. Every call returns a view of the same rows.
// With N rows in the table, size() is N and element 0 is the "app.name" row. Adding or removing a
// row changes the length with no other edit here.
std::span<const TranslationEntry> shared_translation_entries() {
  return kSharedEntries;
}

}  // namespace kivo

/*
 * Builds the CSS embedded in the HTML document and loads brand logos as SVG data URIs. Logo
 * lookups share an optional asset folder override and a cache keyed by file name, both guarded by
 * one mutex; set_brand_asset_dir replaces the folder and empties the cache so later lookups read
 * from the new folder. modern_style_sheet writes a light scheme from theme values with defaults,
 * then a prefers-color-scheme dark block that overrides variables and a few fixed colours. Both
 * sheets add artifact and attached-file rules only when OptionalBlocks reports them and share the
 * formula and reasoning rules.
 */
#include "render/html_styles.h"

#include <map>
#include <mutex>

#include "core/fs_util.h"
#include "core/paths.h"
#include "core/text_util.h"
#include "render/highlight.h"
#include "render/text_support.h"

namespace kivo::render {

namespace {

// Guards both g_asset_dir and g_logo_cache; it is not recursive, so no function may take it twice.
std::mutex g_logo_mutex;
// When empty, logos come from the default folder under app_dir().
std::optional<std::filesystem::path> g_asset_dir;
// Failures are cached as nullopt too, so a missing or rejected file is not looked up again until
// the folder changes.
std::map<std::string, std::optional<std::string>> g_logo_cache;

// Formulas are MathML, or their TeX source in a tinted box; the reasoning block is quieter than the
// answer.
constexpr const char* kMathReasoningRules =
    ".math-tex{font-family:\"DejaVu Sans Mono\",Menlo,Consolas,monospace;font-size:.92em;"
    "background:rgba(26,115,232,.08);border:1px solid rgba(26,115,232,.25);border-radius:4px;"
    "padding:0 .3em;white-space:pre-wrap;word-break:break-word}\n"
    ".math-tex.display{display:block;text-align:center;margin:.6rem 0;padding:.4rem .6rem}\n"
    "math{font-size:1.1em}\n"
    "math[display=\"block\"]{margin:.6rem 0;overflow-x:auto;overflow-y:hidden}\n"
    "details.reasoning{margin:0 0 1rem;padding:.4rem .8rem;border-left:3px solid #9aa0a6;"
    "color:#5f6368;font-size:.92em}\n"
    "details.reasoning>summary{cursor:pointer;font-weight:600}\n";

// An artifact: a title bar above its code box. An attached file: a quiet collapsed block with the
// text as written. Colours come from the scheme's variables, so the dark scheme needs no rules of
// its own beyond the title's.
constexpr const char* kModernArtifactRules =
    ".prose .artifact{margin:1.2rem 0;border:1px solid var(--line);border-radius:12px;"
    "overflow:hidden;background:var(--code)}\n"
    ".prose .artifact-head{display:flex;flex-wrap:wrap;align-items:baseline;gap:.2rem .8rem;"
    "padding:.55em .95em;background:var(--panel-soft);border-bottom:1px solid var(--line)}\n"
    ".prose .artifact-title{font-weight:600;color:#202124;overflow-wrap:anywhere}\n"
    ".prose .artifact-file{font-family:Consolas,Menlo,monospace;font-size:.8rem;"
    "color:var(--muted);overflow-wrap:anywhere}\n"
    ".prose .artifact .codewrap,.prose .artifact pre{margin:0;border:0;border-radius:0}\n";
// Added only when some message has attached files. Its colours come from the scheme variables, so
// the dark block needs nothing for it.
constexpr const char* kModernAttachedFileRules =
    ".prose details.attached-file{margin:.8rem 0 0;border:1px solid var(--line);"
    "border-radius:12px;background:var(--panel);overflow:hidden;font-size:.92rem}\n"
    ".prose details.attached-file>summary{cursor:pointer;padding:.45rem .85rem}\n"
    ".prose .attached-name{font-weight:600;overflow-wrap:anywhere}\n"
    ".prose .attached-size{color:var(--muted);margin-left:.6em;font-size:.9em}\n"
    ".prose pre.attached-text{margin:0;padding:.7rem .85rem;border:0;border-top:1px solid "
    "var(--line);border-radius:0;background:var(--panel-soft);color:var(--text);"
    "white-space:pre-wrap;overflow-wrap:anywhere;max-height:32rem;font-size:.85rem}\n";
// Simple-style artifact rules with fixed colours, added only when some code block has a title.
constexpr const char* kSimpleArtifactRules =
    ".artifact{margin:1rem 0}\n"
    ".artifact-head{font-weight:600;margin:0 0 4px}\n"
    ".artifact-file{font-weight:400;color:#666;margin-left:.6em;font-family:Consolas,Menlo,"
    "monospace;font-size:.9em}\n"
    ".artifact pre{margin-top:0}\n";
// Simple-style attached-file rules with fixed light colours; the simple sheet has no dark scheme.
constexpr const char* kSimpleAttachedFileRules =
    "details.attached-file{margin:.8rem 0 0;border:1px solid #e5e7eb;border-radius:8px;"
    "padding:.4rem .8rem;background:#fafafa}\n"
    "details.attached-file>summary{cursor:pointer}\n"
    ".attached-name{font-weight:600}\n"
    ".attached-size{color:#666;margin-left:.5em;font-size:.9em}\n"
    "pre.attached-text{background:#f3f4f6;color:#111;white-space:pre-wrap;"
    "overflow-wrap:anywhere}\n";

// Returns a copy of the optional's string, or the fallback when it is empty.
std::string value_or(const std::optional<std::string>& v, const char* fallback) {
  return v ? *v : std::string(fallback);
}

// Column widths in `unit` (em, or ic where supported): the answer column, and the user's and a
// participant's bubble with their text column inside. Each rule is followed by `end`.
std::string assistant_column_rule(const char* unit) {
  // The answer column is 43.25 units wide and capped at 100% of its container, so a narrow screen
  // shrinks it. Example: "em" gives ".msg.assistant .content{width:43.25em;max-width:100%}".
  return std::string(".msg.assistant .content{width:43.25") + unit + ";max-width:100%}";
}

// For user and participant, the bubble is the text column plus 34px: under box-sizing:border-box
// that 34px holds the bubble's 16px left and right padding and its 1px border on each side
// (16+16+1+1). The mobile rule keeps the horizontal padding at 16px, so the sum still holds there.
// `end` is "\n" at the top level and "" inside @supports.
std::string bubble_column_rules(const char* unit, const char* end) {
  std::string css;
  for (const char* who : {"user", "participant"}) {
    css += std::string(".msg.") + who + " .bubble{width:calc(25.75" + unit +
           " + 34px);max-width:100%}" + end;
    css += std::string(".msg.") + who + " .content{width:25.75" + unit + ";max-width:100%}" + end;
  }
  return css;
}

// Product card rules, each selector under ".prose ".
constexpr const char* kProductRules =
    ".prose .kivo-prod-link{text-decoration:none;color:inherit}\n"
    ".prose .kivo-prod-link:hover .kivo-prod-name{text-decoration:underline}\n"
    ".prose .kivo-prod-row{display:flex;flex-wrap:wrap;gap:.6rem;margin:.6rem "
    "0;align-items:flex-start}\n"
    ".prose .kivo-prod-card{flex:0 0 "
    "auto;width:31.5%;max-width:220px;display:flex;flex-direction:column}\n"
    ".prose .kivo-prod-card img{width:100%;aspect-ratio:1/1;object-fit:cover;border-radius:12px;"
    "background:#f0f0f0;display:block;margin:0}\n"
    ".prose .kivo-prod-hero{display:flex;gap:1rem;align-items:center;margin:.6rem 0}\n"
    ".prose .kivo-prod-hero img{width:160px;flex:0 0 auto;aspect-ratio:1/1;object-fit:cover;"
    "border-radius:12px;background:#f0f0f0;display:block;margin:0}\n"
    ".prose .kivo-prod-block{display:flex;gap:.8rem;align-items:flex-start;margin:.5rem 0}\n"
    ".prose .kivo-prod-block img{width:84px;flex:0 0 auto;aspect-ratio:1/1;object-fit:cover;"
    "border-radius:10px;background:#f0f0f0;display:block;margin:0}\n"
    ".prose "
    ".kivo-prod-info{display:flex;flex-direction:column;justify-content:center;min-width:0}\n"
    ".prose .kivo-prod-name{font-weight:600;margin:.3rem 0 "
    ".1rem;font-size:.92rem;line-height:1.35}\n"
    ".prose .kivo-prod-price{color:#5f6368;font-size:.85rem;line-height:1.4}\n"
    ".prose .kivo-prod-desc{color:#3c4043;font-size:.82rem;line-height:1.4;margin:.15rem 0}\n"
    ".prose .kivo-prod-shop{color:#5f6368;font-size:.78rem;line-height:1.4}\n"
    ".prose .kivo-prod-rating{color:#5f6368;font-size:.85rem;line-height:1.4}\n";

// Bar chart rules, each selector under ".prose ".
constexpr const char* kChartRules =
    ".prose .kivo-chart{margin:.8rem 0;max-width:640px}\n"
    ".prose .kivo-chart-title{font-weight:600;font-size:.98rem;margin:.1rem 0 .15rem}\n"
    ".prose .kivo-chart-desc{color:#5f6368;font-size:.82rem;margin:0 0 .5rem}\n"
    ".prose .kivo-chart-grid{display:grid;grid-template-columns:max-content 1fr;gap:.22rem .55rem;"
    "align-items:center}\n"
    ".prose .kivo-chart-label{text-align:right;font-size:.84rem;color:#3c4043;max-width:16ch;"
    "overflow:hidden;text-overflow:ellipsis;white-space:nowrap}\n"
    ".prose .kivo-chart-bars{display:flex;flex-direction:column;gap:.2rem;min-width:0}\n"
    ".prose .kivo-chart-barline{display:flex;align-items:center;gap:.4rem;min-width:0}\n"
    ".prose .kivo-chart-bar{height:14px;border-radius:4px;min-width:2px;max-width:calc(100% - "
    "2.5em)}\n"
    ".prose .kivo-chart-val{font-size:.8rem;color:#5f6368;flex:0 0 auto}\n"
    ".prose .kivo-chart-legend{display:flex;flex-wrap:wrap;gap:.6rem;margin:.4rem 0 "
    "0;font-size:.78rem;"
    "color:#5f6368}\n"
    ".prose .kivo-chart-legend span{display:inline-flex;align-items:center;gap:.25rem}\n"
    ".prose .kivo-chart-swatch{width:10px;height:10px;border-radius:2px;display:inline-block}\n";

}  // namespace

// An override set by set_brand_asset_dir wins; otherwise the folder is app_dir()/assets/brand. The
// lock keeps a concurrent set from being read half-written.
std::filesystem::path brand_asset_dir() {
  std::lock_guard lock(g_logo_mutex);
  if (g_asset_dir) return *g_asset_dir;
  return app_dir() / "assets" / "brand";
}

// The cache must be cleared because its keys are bare file names, so the same name in a new folder
// would otherwise return the old folder's data. Passing nullopt goes back to the default folder.
void set_brand_asset_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(g_logo_mutex);
  g_asset_dir = std::move(dir);
  g_logo_cache.clear();
}

// A blank name returns nullopt before anything is cached. The folder is read before this function
// takes the lock because brand_asset_dir takes the same non-recursive mutex.
std::optional<std::string> brand_logo_data_uri(const std::string& file_name) {
  if (trim(file_name).empty()) return std::nullopt;
  const std::filesystem::path dir = brand_asset_dir();
  std::lock_guard lock(g_logo_mutex);
  if (auto it = g_logo_cache.find(file_name); it != g_logo_cache.end()) return it->second;
  std::optional<std::string> uri;
  // Only a plain file name inside the folder; the logo record never points elsewhere.
  if (std::filesystem::path(file_name).filename().string() == file_name) {
    // A file that cannot be read, or that is empty, leaves the result as nullopt. Any file that is
    // read is always labelled image/svg+xml.
    if (auto bytes = read_file(dir / file_name); bytes && !bytes->empty()) {
      uri = "data:image/svg+xml;base64," + base64_encode(*bytes);
    }
  }
  // Stores the result whether or not it loaded; emplace does not overwrite an existing key.
  g_logo_cache.emplace(file_name, uri);
  return uri;
}

// Removes every single and double quote from the setting and puts the rest in single quotes ahead
// of the base stack. A blank setting gives the base unchanged. Example: "Noto Sans" with base
// "serif" gives "'Noto Sans',serif".
std::string font_list(const std::string& font_family_setting, const std::string& base) {
  std::string family = trim(font_family_setting);
  if (family.empty()) return base;
  std::string clean;
  for (char c : family) {
    if (c != '\'' && c != '"') clean += c;
  }
  return "'" + clean + "'," + base;
}

std::string modern_style_sheet(const ModernStyleInputs& in) {
  // Null options fall back to a default-constructed HtmlOptions, so the theme, glyph and font
  // defaults still apply.
  static const HtmlOptions kDefaults;
  const HtmlOptions& o = in.options ? *in.options : kDefaults;
  const HtmlTheme& th = o.theme;
  const std::string fonts =
      font_list(in.font_family_setting, value_or(o.modern_font_stack, kDefaultModernFontStack));
  const std::string glyph = value_or(o.assistant_glyph_css, kDefaultGlyphCss);
  const bool logo = in.light_logo.has_value();
  // Without a logo configuration the box is 32px and the image scale is 64%.
  const int box = o.assistant_logo ? o.assistant_logo->box : 32;
  const int scale = o.assistant_logo ? o.assistant_logo->scale : 64;
  // The role label's line-height matches the mark beside it: the logo box when a logo loaded,
  // otherwise 14, the glyph's size. Example: box 32 gives ".assistant-head
  // .role{...line-height:32px...}".
  const int mark = logo ? box : 14;
  const std::string pyg_light = value_or(th.pyg_style, "monokai");
  const std::string pyg_dark = value_or(th.pyg_style_dark, "monokai");

  std::string css;
  css.reserve(16384);
  // Light-scheme variables. Only bg, the user bubble and its border, accent, code background and
  // code text take theme values; the rest are fixed.
  css +=
      ":root{--bg:" + value_or(th.bg, "#f7f7f8") +
      ";--panel:#ffffff;--panel-soft:#f3f4f6;--user-bubble:" + value_or(th.user_bubble, "#f1f3f4") +
      ";--user-bubble-border:" + value_or(th.user_bubble_border, "#e4e7ea") +
      ";--text:#202124;--muted:#5f6368;--line:#e0e3e7;--line-soft:#e5e7eb;--accent:" +
      value_or(th.accent, "#1a73e8") +
      ";--assistant-accent:#4c8bf5;--quote:#dadce0;--table-head:#f8f9fa;--code:" +
      value_or(th.code_bg, "#0d1117") + ";--code-text:" + value_or(th.code_text, "#e6edf3") + "}\n";
  css += "*{box-sizing:border-box}\n";
  css +=
      "html,body{margin:0;padding:0;background:var(--bg);color:var(--text);font-family:" + fonts +
      "}\n";
  css += "body{font-size:16px;line-height:1.75}\n";
  css += "a{color:var(--accent);text-decoration:none}\n";
  css += "a:hover{text-decoration:underline}\n";
  css += ".container{max-width:760px;margin:32px auto;padding:0 0 96px}\n";
  css += ".page-header{margin:0 0 28px;padding:8px 0 0;text-align:center}\n";
  css +=
      ".page-header "
      "h1{margin:0;font-size:1.9rem;line-height:1.35;font-weight:500;letter-spacing:.01em}\n";
  css +=
      ".meta{max-width:692px;margin:18px auto 0;padding-top:14px;border-top:1px solid "
      "var(--line-soft);"
      "color:var(--muted);font-size:.92rem}\n";
  css += ".conversation{display:flex;flex-direction:column;gap:28px;margin-top:22px}\n";
  css += ".msg{width:100%}\n";
  css += ".msg.assistant{padding:4px 0 0}\n";
  css +=
      ".assistant-head{display:flex;align-items:center;gap:12px;margin:0 0 18px;color:#202124}\n";
  css += ".assistant-head .role{margin:0;line-height:" + std::to_string(mark) +
         "px;position:relative;top:2px}\n";
  // The glyph is a 14px square rotated 45 degrees and filled with the assistant glyph CSS, either
  // the theme's or the default.
  css +=
      ".assistant-glyph{width:14px;height:14px;display:inline-block;transform:rotate(45deg);"
      "border-radius:3px;background:" +
      glyph + "}\n";
  // The logo rule is emitted only when the light logo loaded; modern_section uses the logo class
  // under the same condition.
  if (logo) {
    css += ".assistant-logo{width:" + std::to_string(box) + "px;height:" + std::to_string(box) +
           "px;display:inline-block;background-size:" + std::to_string(scale) +
           "%;background-repeat:no-repeat;background-position:center;background-image:url(\"" +
           *in.light_logo + "\")}\n";
  }
  css += assistant_column_rule("em") + "\n";
  // Every message class except assistant is a flex row; tool and participant align left, system
  // centres, and user stays at the right end.
  css +=
      ".msg.user,.msg.system,.msg.tool,.msg.participant{display:flex;justify-content:flex-end}\n";
  css += ".msg.tool,.msg.participant{justify-content:flex-start}\n";
  css += ".msg.system{justify-content:center}\n";
  css += ".msg.user{flex-direction:column;align-items:flex-end}\n";
  css += ".msg.user .user-label{margin:0 0 8px}\n";
  css += ".msg.participant{flex-direction:column;align-items:flex-start}\n";
  css += ".msg.participant .participant-label{margin:0 0 8px}\n";
  css +=
      ".bubble{max-width:100%;background:var(--panel);border:1px solid "
      "var(--line-soft);border-radius:28px;"
      "padding:14px 16px 16px;box-shadow:0 1px 2px rgba(0,0,0,.04)}\n";
  css +=
      ".msg.user .bubble{background:var(--user-bubble);border-color:var(--user-bubble-border)}\n";
  // Column widths in em for browsers without ic support.
  css += bubble_column_rules("em", "\n");
  // Where the browser knows the ideographic width, the same columns hold as many CJK characters.
  css += "@supports (width: 1ic){" + assistant_column_rule("ic") + bubble_column_rules("ic", "") +
         "}\n";
  css += ".msg.tool .bubble,.msg.participant .bubble{background:var(--panel-soft)}\n";
  css += ".msg.system .content{color:var(--muted);font-size:.92rem;text-align:center}\n";
  css += ".role{margin:0 0 10px;color:#202124;font-size:.98rem;font-weight:600}\n";
  css += ".prose{color:var(--text)}\n";
  css += ".prose>*:first-child{margin-top:0}\n";
  css += ".prose>*:last-child{margin-bottom:0}\n";
  css += ".prose p{margin:0 0 1rem;word-break:break-word}\n";
  css += ".prose img{max-width:100%;height:auto;border-radius:10px;vertical-align:middle}\n";
  // Images tagged by tag_generated_images take the full width of the column.
  css += ".prose img.kivo-gen-image{width:100%}\n";
  // Images whose source contains "productlogos/youtube" are drawn as a small inline 22px icon with
  // no rounding.
  css +=
      ".prose img[src*=\"productlogos/youtube\"]{width:22px;max-width:22px;border-radius:0;"
      "display:inline-block;margin-right:.35rem}\n";
  css += kProductRules;
  css += kChartRules;
  // Shopping tiles are squares about a third of the row wide, at most 240px; the image inside is
  // contained and multiplied onto the grey background.
  css +=
      ".prose "
      ".shop-tile{display:inline-block;width:31.5%;max-width:240px;aspect-ratio:1/"
      "1;background:#f0f0f0;"
      "border-radius:12px;margin:0 .4rem .4rem 0;vertical-align:top;overflow:hidden}\n";
  css +=
      ".prose .shop-tile "
      "img{width:100%;height:100%;object-fit:contain;mix-blend-mode:multiply;display:block;"
      "border-radius:0;background:transparent}\n";
  // The image grid from group_image_runs uses the same tile size as the shop tiles, so both kinds
  // of rows line up.
  css += ".prose .kivo-img-grid{display:flex;flex-wrap:wrap;gap:.4rem;margin:.6rem 0}\n";
  css +=
      ".prose .kivo-img-grid .kivo-img-tile{flex:0 0 "
      "auto;width:31.5%;max-width:240px;aspect-ratio:1/1;"
      "border-radius:12px;overflow:hidden;background:#f0f0f0}\n";
  css +=
      ".prose .kivo-img-grid .kivo-img-tile "
      "img{width:100%;height:100%;object-fit:contain;display:block;"
      "margin:0;border-radius:0}\n";
  css += ".prose .img-source{font-size:.8em;color:#5f6368;margin:-.4rem 0 1rem;line-height:1.5}\n";
  css += kMathReasoningRules;
  css +=
      ".prose h1,.prose h2,.prose h3,.prose h4{margin:2rem 0 .9rem;color:#202124;font-weight:700;"
      "letter-spacing:.005em}\n";
  css += ".prose h1{font-size:1.38rem;line-height:1.45}\n";
  css += ".prose h2{font-size:1.24rem;line-height:1.45}\n";
  css += ".prose h3,.prose h4{font-size:1rem;line-height:1.5}\n";
  css += ".prose hr{border:0;border-top:1px solid var(--line);margin:1.5rem 0}\n";
  css += ".prose ul,.prose ol{margin:.2rem 0 1.15rem;padding-left:1.45rem}\n";
  css += ".prose li{margin:.28rem 0}\n";
  css +=
      ".prose blockquote{margin:1.1rem 0;padding:0 0 0 1rem;border-left:3px solid var(--quote);"
      "color:var(--text)}\n";
  css += ".prose blockquote > :first-child{margin-top:0}\n";
  css += ".prose blockquote > :last-child{margin-bottom:0}\n";
  css += ".prose strong{font-weight:600;color:#202124}\n";
  css += ".prose em{font-style:italic}\n";
  css +=
      ".prose table{width:100%;border-collapse:collapse;margin:1.15rem 0 1.4rem;border-spacing:0;"
      "font-size:.98rem}\n";
  css += ".prose thead th{background:var(--table-head);color:#202124;font-weight:600}\n";
  css +=
      ".prose th,.prose td{padding:.82rem .9rem;border-bottom:1px solid "
      "var(--line);text-align:left;"
      "vertical-align:top}\n";
  css += ".prose tr:last-child td{border-bottom:1px solid var(--line)}\n";
  css +=
      ".prose "
      ".shared-link-url{margin-top:.4rem;margin-bottom:0;overflow-wrap:anywhere;word-break:break-"
      "all}\n";
  css += ".prose .shared-link-url a{display:inline-block;color:var(--accent)}\n";
  css +=
      ".prose code{font-family:Consolas,Menlo,monospace;font-size:.93em;background:#eef2f7;"
      "border:1px solid #d8dee8;border-radius:8px;padding:.14em .42em}\n";
  css +=
      ".prose pre{margin:1.2rem 0;padding:16px 18px;background:var(--code);color:var(--code-text);"
      "border:1px solid var(--line);border-radius:18px;overflow:auto}\n";
  css += ".prose pre code{background:transparent;border:0;padding:0;font-size:.92em}\n";
  css += ".prose pre.pyg{background:var(--code)}\n";
  css +=
      ".prose .codewrap{margin:1.2rem 0;border:1px solid "
      "var(--line);border-radius:12px;overflow:hidden;"
      "background:var(--code)}\n";
  css += ".prose .codewrap pre{margin:0;border:0;border-radius:0}\n";
  css +=
      ".prose .codelang{font-family:Consolas,Menlo,monospace;font-size:.74rem;font-weight:600;"
      "letter-spacing:.03em;padding:.45em .95em;color:#8a8f98}\n";
  // Artifact and attached-file rules are added only when the document has them, as reported by
  // render_html's scan.
  if (in.blocks.artifacts) css += kModernArtifactRules;
  if (in.blocks.attached_files) css += kModernAttachedFileRules;
  // Code-token colours for the light Pygments style, "monokai" unless the theme names one.
  css += token_css(pyg_light);
  // At 720px and narrower, margins, the title size, bubble padding and the gap between messages
  // shrink.
  css +=
      "@media (max-width:720px){"
      ".container{margin:28px auto;padding:0 16px 72px}"
      ".page-header h1{font-size:1.45rem}"
      ".bubble{padding:13px 16px 15px;border-radius:24px}"
      ".conversation{gap:24px}}\n";
  // Everything from here to the closing brace applies only when the reader's system prefers dark.
  // It mostly redefines the variables, so rules written with var() follow without changes.
  css += "@media (prefers-color-scheme: dark){\n";
  css +=
      ":root{--bg:#1b1c1d;--panel:#2a2b2d;--panel-soft:#242527;--user-bubble:#2a2b2d;--text:#"
      "e3e3e3;"
      "--muted:#9aa0a6;--line:#3c4043;--line-soft:#3c4043;--table-head:#2a2b2d;--quote:#5f6368;--"
      "code:" +
      value_or(th.code_bg_dark, "#0d1117") +
      ";--code-text:" + value_or(th.code_text_dark, "#e6edf3") + "}\n";
  css += "body{background:var(--bg);color:var(--text)}\n";
  css += ".prose code{background:#2a2b2d;border-color:#3c4043;color:#e3e3e3}\n";
  css += ".prose strong,.prose h1,.prose h2,.prose h3,.prose h4,.prose thead th{color:#e8eaed}\n";
  css += ".assistant-head{color:#e3e3e3}\n";
  css += ".role{color:#e8eaed}\n";
  // Only the image is swapped; the size and position come from the light rule, which exists only
  // when the light logo loaded.
  if (in.dark_logo) css += ".assistant-logo{background-image:url(\"" + *in.dark_logo + "\")}\n";
  css += ".msg.user .bubble{border-color:#3c4043}\n";
  // The light scheme's #3c4043 for these texts is the dark scheme's line colour: unreadable.
  css += ".prose .kivo-prod-desc,.prose .kivo-chart-label{color:#bdc1c6}\n";
  // The artifact title's light colour is fixed rather than a variable, so it needs its own dark
  // override.
  if (in.blocks.artifacts) css += ".prose .artifact-title{color:#e8eaed}\n";
  // Dark token colours are emitted only when the two styles resolve to different themes. With both
  // left at "monokai", the light token rules serve both schemes.
  if (resolve_theme_name(pyg_dark) != resolve_theme_name(pyg_light)) css += token_css(pyg_dark);
  css += "}\n";
  return css;
}

std::string simple_style_sheet(const std::string& font_family_setting,
                               const OptionalBlocks& blocks) {
  std::string css;
  css.reserve(1500);
  // A font shorthand sets the size and line height as 16px/1.6, with the optional user font ahead
  // of the simple stack.
  css += "body{background:#f7f7f8;margin:0;font:16px/1.6 " +
         font_list(font_family_setting, kSimpleFontStack) + "}\n";
  css += ".container{max-width:920px;margin:32px auto;padding:0 16px}\n";
  css += "h1{margin:0 0 8px}\n";
  css += ".meta{color:#666;margin-bottom:24px}\n";
  css +=
      ".msg{background:#fff;border:1px solid #e5e7eb;border-radius:12px;padding:16px "
      "18px;margin:14px 0}\n";
  // Assistant messages are told apart by a grey card; the other roles share the white one.
  css += ".msg.assistant{background:#f3f4f6}\n";
  css += ".role{font-weight:600;color:#111;margin-bottom:8px}\n";
  css +=
      "pre{background:#0b1021;color:#eaeefb;padding:12px 14px;border-radius:8px;overflow:auto}\n";
  css += "code{font-family:Consolas,Menlo,monospace;font-size:0.95em}\n";
  css += "table{border-collapse:collapse;margin:1rem 0}\n";
  css +=
      "th,td{padding:.5rem .75rem;border-bottom:1px solid "
      "#e5e7eb;text-align:left;vertical-align:top}\n";
  css += "th{font-weight:600}\n";
  css += "a{color:#2563eb;text-decoration:none}\n";
  css += "a:hover{text-decoration:underline}\n";
  css += "img{max-width:100%;height:auto}\n";
  css += "img.kivo-gen-image{width:100%}\n";
  css += "img[src*=\"productlogos/youtube\"]{width:22px;max-width:22px}\n";
  // The formula and reasoning rules are shared unchanged with the modern sheet.
  css += kMathReasoningRules;
  // Optional rules follow the same OptionalBlocks flags as in the modern sheet.
  if (blocks.artifacts) css += kSimpleArtifactRules;
  if (blocks.attached_files) css += kSimpleAttachedFileRules;
  return css;
}

}  // namespace kivo::render

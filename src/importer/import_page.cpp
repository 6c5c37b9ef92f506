/*
 * Builds the import page as one HTML string. Five values are substituted into the script asset as
 * JSON literals, and each "{{key}}" of the markup is filled with its translated text. A
 * Content-Security-Policy admits the inline script and style only by their SHA-256 hashes. Those
 * hashes are taken after substitution, and the script is appended unchanged afterwards. Any edit
 * to the script text between hashing and output would make the browser refuse to run it.
 */
#include "importer/import_page.h"

#include <set>
#include <string_view>

#include "core/encoding.h"
#include "core/localization.h"
#include "core/text_util.h"
#include "importer/launcher.h"
#include "importer/page_assets.h"
#include "importer/text_codec.h"

namespace kivo::importer {

namespace {

std::string page_text(const std::string& key, const std::string& lang) {
  return t("import.page." + key, std::nullopt, lang);
}

// "sha256-<base64 digest>" for a Content-Security-Policy source list.
std::string csp_hash(std::string_view content) {
  // The CSP source needs the base64 of the digest bytes, not of the hex text. The 64 hex
  // characters become 32 bytes and then 44 base64 characters.
  const std::string hex = sha256_hex(content);
  std::string raw;
  raw.reserve(hex.size() / 2);
  // Each pair of hex characters becomes one byte.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  // CSP syntax requires the single quotes around the hash source.
  return "'sha256-" + base64_encode(raw) + "'";
}

// Replaces each "{{key}}" of the markup by that key's text (texts may hold markup themselves).
std::string fill_body(std::string_view body, const std::string& lang) {
  std::string out;
  out.reserve(body.size() + 4096);
  std::size_t pos = 0;
  // Replaced texts are never rescanned because pos moves past the closing braces in the body. An
  // unmatched "{{" or "}}" stops the filling, and the rest of the body is copied as it stands.
  while (pos < body.size()) {
    const std::size_t open = body.find("{{", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = body.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(body.substr(pos, open - pos));
    out += page_text(std::string(body.substr(open + 2, close - open - 2)), lang);
    pos = close + 2;
  }
  out.append(body.substr(pos));
  return out;
}

// Only the first occurrence is replaced. A missing placeholder leaves the string unchanged.
void replace_once(std::string& s, std::string_view placeholder, const std::string& value) {
  const std::size_t at = s.find(placeholder);
  if (at != std::string::npos) s.replace(at, placeholder.size(), value);
}

}  // namespace

const std::vector<std::string>& page_body_text_keys() {
  static const std::vector<std::string> keys = {
      "title", "h1", "lead", "btn.clear", "btn.settings", "btn.all", "btn.none", "btn.unimported", "btn.start",
      "btn.cancel", "keepfiles", "th.title", "th.messages", "th.images", "th.updated", "th.status"};
  return keys;
}

const std::vector<std::string>& page_script_text_keys() {
  static const std::vector<std::string> keys = {
      "drop", "drop.busy", "drop.not_zip", "zip.none", "rows.initial", "rows.empty", "badge.empty",
      "badge.imported", "badge.new", "badge.saved", "badge.skipped", "badge.partial", "badge.failed", "badge.unrecorded", "detail.unrecorded", "vendor.unknown", "edition", "format.txt", "status.idle", "status.loading",
      "status.picking", "status.pick_cancelled", "status.cancelling", "status.progress", "count.selected",
      "count.estimate", "count.formats", "count.unplaced", "error.read_failed", "error.export_manifest",
      "error.no_conversations", "error.not_a_zip", "error.member_damaged", "error.pdf_unavailable",
      "error.pick_window", "error.pick_failed", "reason.unknown", "handoff.progress", "handoff.this_zip",
      "handoff.not_installed", "handoff.failed_reason", "handoff.failed", "upload.progress", "upload.begin_failed",
      "upload.chunk_failed", "upload.end_failed", "widget.labeled", "widget.generic", "confirm.reimport",
      "result.saved", "result.skipped", "result.failed", "result.cancelled", "result.unplaced",
      "result.partial", "result.why", "result.unrecorded", "reason.disk_full", "reason.permission", "reason.name_too_long",
      "reason.not_a_folder", "reason.outside_save_folder", "reason.pdf_unavailable", "reason.render_failed",
      "reason.io_error"};
  return keys;
}

Json page_texts(const std::optional<std::string>& lang) {
  const std::string language = lang ? *lang : get_lang();
  // The set drops keys that appear in both lists and sorts them.
  std::set<std::string> keys(page_body_text_keys().begin(), page_body_text_keys().end());
  keys.insert(page_script_text_keys().begin(), page_script_text_keys().end());
  Json out = Json::object();
  for (const auto& key : keys) out[key] = page_text(key, language);
  return out;
}

std::string json_for_script(const Json& value) {
  return replace_all(value.dump(-1, ' ', false, Json::error_handler_t::replace), "<", "\\u003c");
}

std::string build_import_page(const std::string& token, const std::string& vendor, const std::string& parser_global,
                              const std::string& parser_entry, const std::optional<std::string>& lang) {
  const std::string language = lang ? *lang : get_lang();

  // Every substitution must happen before csp_hash(script) below.
  std::string script(page_assets::script_js());
  replace_once(script, "__TOKEN__", json_for_script(token));
  replace_once(script, "__VENDOR__", json_for_script(vendor));
  replace_once(script, "__I18N__", json_for_script(page_texts(language)));
  replace_once(script, "__PARSER_GLOBAL__", json_for_script(parser_global));
  replace_once(script, "__PARSER_ENTRY__", json_for_script(parser_entry));
  const std::string_view style = page_assets::style_css();

  // Only this document's own script and style run, and the page talks to nobody but the program:
  // a title from an archive can never become code, and the token in the address never leaves.
  const std::string csp = "default-src 'none'; script-src 'self' " + csp_hash(script) + "; style-src " +
                          csp_hash(style) + "; img-src 'self' data: blob:; connect-src 'self'; base-uri 'none'; "
                          "form-action 'none'";

  std::string page;
  page.reserve(script.size() + style.size() + page_assets::body_html().size() + 8192);
  // The language lands in an attribute, so it is escaped like the other inserted values.
  page += "<!DOCTYPE html>\n<html lang=\"" + html_escape(language) + "\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  // The policy contains single quotes, so it is escaped for the attribute.
  page += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + html_escape(csp) + "\">\n";
  page += "<title>" + html_escape(page_text("title", language)) + "</title>\n<style>";
  page += style;
  page += "</style>\n</head>\n<body>\n";
  page += fill_body(page_assets::body_html(), language);
  // KaTeX first: the parser looks for it when it loads a conversation.
  page += "<script src=\"/import/katex.js?token=" + html_escape(launcher::percent_encode(token)) + "\"></script>\n";
  // The token is percent-encoded for the query string, then HTML-escaped for the attribute. These
  // are two separate layers. Both files load under the policy's 'self' script source.
  page += "<script src=\"/import/parser.js?token=" + html_escape(launcher::percent_encode(token)) + "\"></script>\n<script>";
  // The exact text that was hashed. Changing even one byte breaks the match with the policy.
  page += script;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace kivo::importer

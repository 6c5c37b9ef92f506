/*
 * Serves every /import route of the local receiver: the import page and its scripts, listings and
 * stored conversations from an export zip, saves of conversations the page has parsed, chunked
 * uploads, the file picker, hand-over to another edition and the settings window. ImportServer
 * holds the shared state behind these routes: the token, a vendor reader built once, one cached
 * archive, cumulative progress counters, a per-run cancel flag, the upload store and the liveness
 * timestamps. install_import_routes makes one server and puts its router on the receiver. The main
 * loop's run_pending_main_thread_calls then runs queued main-thread work (picker, settings) and
 * lets the server close an app that was started only for import once its page is gone or idle.
 * Every save, single or batch, goes through save_items, which lets only one save request run at a
 * time.
 */
#include "importer/import_routes.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "bridge/bridge_util.h"
#include "bridge/json_body.h"
#include "bridge/message.h"
#include "bridge/token.h"
#include "core/fs_util.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/registration.h"
#include "core/runtime_config.h"
#include "core/text_util.h"
#include "importer/claude_archive.h"
#include "importer/import_batch.h"
#include "importer/import_page.h"
#include "importer/ledger.h"
#include "importer/main_thread_queue.h"
#include "importer/page_assets.h"
#include "importer/size_estimate.h"
#include "importer/unattended_save.h"
#include "importer/uploads.h"
#include "importer/vendors.h"
#include "save/output_writer.h"

namespace kivo::importer {

namespace {

using bridge::QueryMap;
using bridge::RouterResponse;
using Clock = std::chrono::steady_clock;

// How long pick() waits for the main thread to show the picker and return; after that the page
// gets reason "no_response".
constexpr std::chrono::seconds kPickWait{300};
// Title given to list rows whose conversation has an empty title.
constexpr const char* kUntitled = "(無題)";
// A batch is answered within the receiver's connection deadline even with PDF on.
constexpr std::size_t kMaxBatch = 64;

// Compact output (indent -1). Invalid UTF-8 is replaced rather than thrown on, so a damaged title
// in an export cannot make an answer fail.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

RouterResponse json_answer(int status, const Json& body) {
  return {status, "application/json; charset=utf-8", dump(body)};
}

// Every error answer has the same shape, {"ok":false,"error":code}, and the page branches on the
// code string.
RouterResponse error_answer(int status, const std::string& code) {
  return json_answer(status, Json{{"ok", false}, {"error", code}});
}

RouterResponse ok_answer() { return json_answer(200, Json{{"ok", true}}); }

// Only the first of repeated values is used. An absent name or one with no values gives "", so
// callers test empty() for "missing".
std::string first_value(const QueryMap& query, const std::string& name) {
  auto it = query.find(name);
  return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

// Steady-clock seconds, not wall time; they are only compared with each other (last_seen_,
// closed_at_) to measure idle and grace periods.
double now_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Trimmed and case-insensitive: "yes", "on", "true" and "1" are true; anything else, or an unset
// variable, is false. Consulted only when the context leaves started_for_import unset.
bool env_started_for_import() {
  auto v = env_get("KIVO_STARTED_FOR_IMPORT");
  if (!v) return false;
  const std::string s = to_lower_ascii(trim(*v));
  return s == "yes" || s == "on" || s == "true" || s == "1";
}

// `imported`: the ledger has a file of every chosen format, so an import would skip it. `url`:
// the conversation's address on the service, "" when it has none.
Json summary_row(const ConversationSummary& s, const VendorReader& reader, const ImportLedger& ledger,
                 const std::string& vendor, const std::set<std::string>& formats) {
  // An absent update or create time becomes JSON null rather than 0, so the page can tell
  // "unknown" from a real time.
  return Json{{"id", s.conv_id},
              {"title", s.title.empty() ? std::string(kUntitled) : s.title},
              {"url", reader.conversation_url(s.conv_id)},
              {"messages", s.message_count},
              {"images", s.image_count},
              {"branches", s.has_branches},
              {"updated", s.update_time ? Json(*s.update_time) : Json(nullptr)},
              {"created", s.create_time ? Json(*s.create_time) : Json(nullptr)},
              {"imported", import_already_saved(&ledger, vendor, s.conv_id, formats)}};
}

}  // namespace

// One instance answers all /import requests, which may arrive on several receiver threads at once,
// so each piece of shared state below has its own mutex or is atomic.
class ImportServer {
 public:
  // A value set in the context wins over the environment. last_seen_ starts at construction, so
  // the idle timer runs from install even if the page never calls in.
  ImportServer(std::string token, ImportContext ctx) : token_(std::move(token)), ctx_(std::move(ctx)) {
    started_for_import_ = ctx_.started_for_import.value_or(env_started_for_import());
    last_seen_.store(now_seconds());
  }

  // Answers nullopt for requests that are not its own, so the receiver can handle them elsewhere.
  std::optional<RouterResponse> route(const std::string& method, const std::string& route, const QueryMap& query,
                                      const std::string& body);
  void check_idle_exit();

 private:
  // Running totals over every save this server has done; nothing here resets them. current is the
  // title of the item most recently started.
  struct Progress {
    int done = 0, saved = 0, partial = 0, unrecorded = 0, skipped = 0, failed = 0;
    bool pdf_unavailable = false;
    std::string current;
  };

  bool token_ok(const QueryMap& query) const { return bridge::token_equals(first_value(query, "token"), token_); }
  // Any activity also clears page_closed_, so a page that reported "closed" and then talks again
  // keeps the app alive.
  void sign_of_life() {
    last_seen_.store(now_seconds());
    page_closed_.store(false);
  }
  // The context's callback, when set, decides the save folder; otherwise it comes from the saved
  // setting.
  fs::path save_root() const {
    return ctx_.save_ctx.current_save_dir ? ctx_.save_ctx.current_save_dir() : save::current_save_dir(SAVE_DIRECTORY());
  }
  // Built on the first call, at most once even under concurrent requests. An empty optional means
  // this vendor has no reader, which the routes answer with 501.
  const std::optional<VendorReader>& reader() {
    std::call_once(reader_once_, [&] { reader_ = reader_for(ctx_.expected_kind); });
    return reader_;
  }

  RouterResponse page();
  RouterResponse parser_script();
  RouterResponse katex_script();
  RouterResponse worker_script();
  RouterResponse list(const QueryMap& q);
  RouterResponse conversation(const QueryMap& q);
  RouterResponse sizes(const QueryMap& q);
  RouterResponse formats();
  RouterResponse texts();
  RouterResponse progress();
  RouterResponse conversations(const std::string& body);
  RouterResponse save(const std::string& body);
  RouterResponse save_batch(const std::string& body);
  std::optional<RouterResponse> begin_run(const Json& request);
  std::vector<ImportItemResult> save_items(const std::string& zip_path, const std::vector<ImportItem>& items,
                                           bool force);
  void count(const ImportItemResult& done);
  std::shared_ptr<const ImportArchive> archive_for(const std::string& zip_path);
  bool cancelled() {
    std::lock_guard lock(cancel_mutex_);
    return cancel_flag_;
  }
  RouterResponse unplaced(const QueryMap& q);
  RouterResponse cancel(const QueryMap& q);
  RouterResponse upload_begin(const std::string& body);
  RouterResponse upload_chunk(const QueryMap& q, const std::string& body);
  RouterResponse upload_end(const QueryMap& q);
  RouterResponse pick();
  RouterResponse handoff(const QueryMap& q);
  RouterResponse settings();

  const std::string token_;
  const ImportContext ctx_;
  // Fixed at construction; only check_idle_exit reads it.
  bool started_for_import_ = false;

  std::once_flag reader_once_;
  std::optional<VendorReader> reader_;

  std::mutex progress_mutex_;
  Progress progress_;

  // The cancel flag belongs to one run: the page names its run in every save and in its cancel,
  // and the first save of another run clears the flag.
  std::mutex cancel_mutex_;
  bool cancel_flag_ = false;
  // cancel() also sets this, so a cancel that names a run before that run's first save still stops
  // it.
  std::string current_run_;

  std::mutex archive_mutex_;  // one archive build at a time
  // The one cached archive; asking for a different zip replaces it. Being shared, a request still
  // holding the old one keeps it alive until it finishes.
  std::shared_ptr<const ImportArchive> archive_;
  std::mutex save_mutex_;     // one save request at a time; a batch spreads over the workers itself
  std::mutex handoff_mutex_;  // one edition start at a time
  // Partial uploads, keyed by the id upload_begin hands out.
  UploadStore uploads_;

  // Written on request threads and read by check_idle_exit on the main loop, hence atomics and not
  // the mutexes.
  std::atomic<double> last_seen_{0.0};
  std::atomic<bool> page_closed_{false};
  // When the page last reported itself closed; closed_grace is counted from here.
  std::atomic<double> closed_at_{0.0};
  // Makes sure request_stop is called only once.
  std::atomic<bool> exit_requested_{false};
};

std::optional<RouterResponse> ImportServer::route(const std::string& method, const std::string& route,
                                                  const QueryMap& query, const std::string& body) {
  // A prefix test: "/import" and "/import/x" are ours, but "/importer" is not, because the prefix
  // must include the slash.
  if (route != "/import" && route.rfind("/import/", 0) != 0) return std::nullopt;
  if (method == "GET") {
    // Every GET under /import, known or not, needs the token.
    if (!token_ok(query)) return error_answer(403, "forbidden");
    if (route == "/import") return page();
    if (route == "/import/parser.js") return parser_script();
    if (route == "/import/katex.js") return katex_script();
    if (route == "/import/worker.js") return worker_script();
    if (route == "/import/api/list") return list(query);
    if (route == "/import/api/conversation") return conversation(query);
    if (route == "/import/api/sizes") return sizes(query);
    if (route == "/import/api/formats") return formats();
    if (route == "/import/api/texts") return texts();
    if (route == "/import/api/progress") return progress();
    // A known token on an unknown GET falls through to the receiver; a bad token gets 403 before
    // any route name is checked.
    return std::nullopt;
  }
  if (method != "POST") return std::nullopt;
  // Unlike GET, unknown POST routes go back to the receiver before the token is checked, so only
  // these routes can answer 403.
  const bool known = route == "/import/api/save" || route == "/import/api/save_batch" ||
                     route == "/import/api/conversations" || route == "/import/api/ping" || route == "/import/api/closed" ||
                     route == "/import/api/unplaced" || route == "/import/api/cancel" ||
                     route == "/import/api/upload/begin" || route == "/import/api/upload/chunk" ||
                     route == "/import/api/upload/end" || route == "/import/api/pick" ||
                     route == "/import/api/handoff" || route == "/import/api/settings";
  if (!known) return std::nullopt;
  if (!token_ok(query)) return error_answer(403, "forbidden");
  if (route == "/import/api/save") return save(body);
  if (route == "/import/api/save_batch") return save_batch(body);
  if (route == "/import/api/conversations") return conversations(body);
  if (route == "/import/api/ping") {
    sign_of_life();
    return ok_answer();
  }
  // Only records the time. check_idle_exit waits for closed_grace after this, and any later
  // request clears the flag through sign_of_life.
  if (route == "/import/api/closed") {
    closed_at_.store(now_seconds());
    page_closed_.store(true);
    return ok_answer();
  }
  if (route == "/import/api/unplaced") return unplaced(query);
  if (route == "/import/api/cancel") return cancel(query);
  if (route == "/import/api/upload/begin") return upload_begin(body);
  if (route == "/import/api/upload/chunk") return upload_chunk(query, body);
  if (route == "/import/api/upload/end") return upload_end(query);
  if (route == "/import/api/pick") return pick();
  if (route == "/import/api/handoff") return handoff(query);
  // Only settings is left once the known-route check has passed.
  return settings();
}

// Without a reader there is no parser to name on the page, so the page itself is refused.
RouterResponse ImportServer::page() {
  const auto& r = reader();
  if (!r) return error_answer(501, "vendor_unsupported");
  sign_of_life();
  return {200, "text/html; charset=utf-8",
          build_import_page(token_, ctx_.vendor_spec.vendor_name, r->parser_global, r->parser_entry)};
}

// The parser with the helpers every edition's parser shares in front of it: parse_common.js
// beside the parser (an assembled extension folder), else in the source tree's extension/shared.
// Without it a parser that needs it says so when it loads.
RouterResponse ImportServer::parser_script() {
  // The context's parser path wins; otherwise the default search in the app folder is used.
  const std::optional<fs::path> file = ctx_.parser_file ? ctx_.parser_file : default_parser_file();
  if (!file) return error_answer(404, "parser_missing");
  std::optional<std::string> parser = read_file(*file);
  if (!parser) return error_answer(404, "parser_missing");
  // The folder beside the program may be a link to the source tree's edition folder.
  std::error_code ec;
  // Resolving links lets dir.parent_path() reach the source tree's shared folder. If resolving
  // fails, the unresolved folder is used.
  fs::path dir = fs::weakly_canonical(file->parent_path(), ec);
  if (ec) dir = file->parent_path();
  // The first helper file that can be read wins. It goes in front of the parser with a newline
  // between them so both load as one script.
  for (const fs::path& common :
       {dir / "parse_common.js", dir.parent_path() / "shared" / "parse_common.js"}) {
    if (auto bytes = read_file(common))
      return {200, "text/javascript; charset=utf-8", *bytes + "\n" + *parser};
  }
  // No helper was found: the parser goes out alone.
  return {200, "text/javascript; charset=utf-8", std::move(*parser)};
}

// The page's worker, which loads KaTeX and the parser from the two routes above itself; it comes
// from the page's own origin, which the page's policy lets start a worker.
RouterResponse ImportServer::worker_script() {
  // Built into the program, so this route never fails.
  return {200, "text/javascript; charset=utf-8", std::string(page_assets::worker_js())};
}

// KaTeX, which the parser uses to give each formula its MathML: it ships in the extension folder
// beside the parser. Without it the parser still runs and formulas stay TeX.
RouterResponse ImportServer::katex_script() {
  // KaTeX is looked for under vendor/katex beside whichever parser file is in use.
  const std::optional<fs::path> parser = ctx_.parser_file ? ctx_.parser_file : default_parser_file();
  if (parser) {
    if (auto bytes = read_file(parser->parent_path() / "vendor" / "katex" / "katex.min.js"))
      return {200, "text/javascript; charset=utf-8", std::move(*bytes)};
  }
  return error_answer(404, "katex_missing");
}

RouterResponse ImportServer::list(const QueryMap& q) {
  const std::string zip_path = first_value(q, "zip");
  if (zip_path.empty()) return error_answer(400, "zip_required");
  std::error_code ec;
  // The error_code form does not throw, so an unreadable path is answered as not found.
  if (!fs::exists(zip_path, ec)) return error_answer(404, "zip_not_found");
  sign_of_life();
  std::optional<ExportZip> opened;
  // Only not_a_zip is handled here; every other open failure propagates to the receiver. A loose
  // file that is not a zip is checked further, so a split export's manifest gets its own error
  // code.
  try {
    opened.emplace(zip_path);
  } catch (const ExportZipError& e) {
    if (e.code() != ExportZipError::Code::not_a_zip) throw;
    return claude::file_contents(zip_path) == claude::Contents::manifest
               ? error_answer(400, "export_manifest")
               : error_answer(400, "not_a_zip");
  }
  ExportZip& zip = *opened;
  // Pieces of a split export are answered in every edition: handing them over would only bring
  // the same answer from another program.
  switch (claude::archive_contents(zip)) {
    case claude::Contents::manifest:
      return error_answer(400, "export_manifest");
    case claude::Contents::no_conversations:
      return error_answer(400, "no_conversations");
    case claude::Contents::not_an_archive:
    case claude::Contents::listable:
      break;
  }
  const ExportKind kind = zip.kind();
  // Both names go back, so the page can show which edition the zip belongs to.
  if (kind != ctx_.expected_kind) {
    return json_answer(400, Json{{"ok", false},
                                 {"error", "wrong_vendor"},
                                 {"detected", export_kind_name(kind)},
                                 {"expected", export_kind_name(ctx_.expected_kind)}});
  }
  const auto& r = reader();
  if (!r) return error_answer(501, "vendor_unsupported");
  std::vector<ConversationSummary> rows;
  try {
    // Listing reads zip members, which can throw while being read even after the open succeeded.
    rows = r->list_conversations(zip);
  } catch (const ExportZipError& e) {
    // A member the list is read from is damaged: nothing is listed rather than a part.
    return json_answer(400, Json{{"ok", false}, {"error", "member_damaged"}, {"detail", e.what()}});
  }
  // The ledger is loaded again on each listing, so "imported" reflects saves made since the last
  // listing.
  const ImportLedger ledger = load_ledger(save_root());
  const std::set<std::string> formats = save::current_output_set();
  Json out = Json::array();
  for (const auto& s : rows) out.push_back(summary_row(s, *r, ledger, ctx_.vendor_spec.vendor_name, formats));
  return json_answer(200, Json{{"ok", true}, {"conversations", std::move(out)}});
}

// Looks the id up through the cached archive and the open zip together; the answer is spliced as
// text, so the stored JSON is never parsed again.
RouterResponse ImportServer::conversation(const QueryMap& q) {
  const auto& r = reader();
  if (!r) return error_answer(501, "vendor_unsupported");
  const std::string zip_path = first_value(q, "zip");
  const auto archive = archive_for(zip_path);
  ExportZip zip(zip_path);
  const std::optional<std::string> raw = stored_conversation(archive.get(), *r, zip, first_value(q, "id"));
  if (!raw) return error_answer(404, "conversation_not_found");
  // The stored bytes go out unchanged inside the answer.
  return {200, "application/json; charset=utf-8", "{\"ok\":true,\"conversation\":" + *raw + "}"};
}

// Reuses the cached archive only while it still matches this path (current()). Throws when there
// is no reader, which save_items catches and logs.
std::shared_ptr<const ImportArchive> ImportServer::archive_for(const std::string& zip_path) {
  std::lock_guard lock(archive_mutex_);
  if (archive_ && archive_->current(zip_path)) return archive_;
  archive_.reset();  // the old spool goes before the new one is written
  const auto& r = reader();
  if (!r) throw std::runtime_error("no reader for this archive");
  archive_ = open_import_archive(*r, zip_path);
  return archive_;
}

// The answer is built as text so each stored conversation is inserted byte for byte. For ids
// ["a",""], "a" gets its conversation or conversation_not_found, while "" is never looked up and
// always gets conversation_not_found.
RouterResponse ImportServer::conversations(const std::string& body) {
  std::optional<Json> request = bridge::parse_json_body(body);
  if (!request || !request->is_object()) return error_answer(400, "invalid_json");
  const Json& ids = bridge::member(*request, "ids");
  if (!ids.is_array()) return error_answer(400, "ids_required");
  if (ids.size() > kMaxBatch) return error_answer(400, "batch_too_large");
  const auto& r = reader();
  if (!r) return error_answer(501, "vendor_unsupported");
  const std::string zip_path = bridge::json_to_text(bridge::member(*request, "zip"));
  std::error_code ec;
  if (zip_path.empty() || !fs::exists(zip_path, ec)) return error_answer(404, "zip_not_found");
  const bool force = bridge::json_truthy(bridge::member(*request, "force"));
  sign_of_life();
  const auto archive = archive_for(zip_path);
  ExportZip zip(zip_path);
  // What the ledger has in every format is answered "skipped" without being read.
  std::optional<ImportLedger> ledger;
  // force leaves the ledger unloaded, so nothing is answered "skipped" and every id is read.
  if (!force) ledger = load_ledger(save_root());
  const std::set<std::string> formats = save::current_output_set();
  std::string out = "{\"ok\":true,\"conversations\":[";
  bool first = true;
  for (const Json& id_json : ids) {
    const std::string id = trim(bridge::json_to_text(id_json));
    if (!first) out += ',';
    first = false;
    // The id goes through dump so quotes or control characters in it are escaped.
    const std::string id_field = "{\"id\":" + dump(Json(id));
    if (ledger && import_already_saved(&*ledger, ctx_.vendor_spec.vendor_name, id, formats)) {
      out += id_field + ",\"skipped\":true}";
      continue;
    }
    const std::optional<std::string> raw = id.empty() ? std::nullopt : stored_conversation(archive.get(), *r, zip, id);
    out += raw ? id_field + ",\"conversation\":" + *raw + "}" : id_field + ",\"error\":\"conversation_not_found\"}";
  }
  out += "]}";
  // Reading many conversations can take a while, so liveness is refreshed again at the end.
  sign_of_life();
  return {200, "application/json; charset=utf-8", std::move(out)};
}

// An estimate that throws is logged once and answered as empty figures with ok still true, so the
// page carries on without sizes.
RouterResponse ImportServer::sizes(const QueryMap& q) {
  const std::string zip_path = first_value(q, "zip");
  if (zip_path.empty()) return error_answer(400, "zip_required");
  std::error_code ec;
  if (!fs::exists(zip_path, ec)) return error_answer(404, "zip_not_found");
  Json figures;
  try {
    ExportZip zip(zip_path);
    figures = to_json(estimate_sizes(zip, zip.kind()));
  } catch (const std::exception& e) {
    log_swallowed_exception_once("import.sizes", "Size estimate failed", {{"reason", utf8_truncate(e.what(), 300)}});
    figures = to_json(SizeEstimate{});
  }
  Json out{{"ok", true}};
  // Only the conversations and unplaced figures are passed to the page.
  out["conversations"] = std::move(figures["conversations"]);
  out["unplaced"] = figures["unplaced"];
  return json_answer(200, out);
}

// A failure reading the output setting gives an empty list rather than an error answer.
RouterResponse ImportServer::formats() {
  Json list = Json::array();
  try {
    for (const auto& f : save::current_output_set()) list.push_back(f);
  } catch (...) {
    list = Json::array();
  }
  return json_answer(200, Json{{"ok", true}, {"formats", std::move(list)}});
}

RouterResponse ImportServer::texts() {
  const std::string lang = get_lang();
  return json_answer(200, Json{{"ok", true}, {"lang", lang}, {"texts", page_texts(lang)}});
}

// Each part is copied under its own lock, so the lock is not held while the answer is built. total
// is always 0 and finished always false in this answer.
RouterResponse ImportServer::progress() {
  Progress p;
  {
    std::lock_guard lock(progress_mutex_);
    p = progress_;
  }
  bool cancelled;
  {
    std::lock_guard lock(cancel_mutex_);
    cancelled = cancel_flag_;
  }
  return json_answer(200, Json{{"ok", true},
                               {"progress", Json{{"total", 0},
                                                 {"done", p.done},
                                                 {"saved", p.saved},
                                                 {"skipped", p.skipped},
                                                 {"partial", p.partial},
                                                 {"unrecorded", p.unrecorded},
                                                 {"failed", p.failed},
                                                 {"current", p.current},
                                                 {"cancelled", cancelled},
                                                 {"finished", false},
                                                 {"pdf_unavailable", p.pdf_unavailable}}}});
}

// Starts or continues the page's run; an answer when the run was cancelled.
std::optional<RouterResponse> ImportServer::begin_run(const Json& request) {
  // An empty run id neither switches runs nor clears the flag. Example: cancel(run=A), then a save
  // for A is answered cancelled; the first save for B clears the flag and proceeds.
  const std::string run = bridge::json_to_text(bridge::member(request, "run"));
  std::lock_guard lock(cancel_mutex_);
  if (!run.empty() && run != current_run_) {
    current_run_ = run;
    cancel_flag_ = false;
  }
  if (cancel_flag_) return json_answer(200, Json{{"ok", true}, {"cancelled", true}});
  return std::nullopt;
}

namespace {

// Strings, nulls and missing members all give none; only JSON numbers count.
std::optional<double> number_or_none(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

}  // namespace

// The item's messages pointer points into request, which lives until save_items has returned.
RouterResponse ImportServer::save(const std::string& body) {
  std::optional<Json> request = bridge::parse_json_body(body);
  if (!request || !request->is_object()) return error_answer(400, "invalid_json");
  const Json& messages_json = bridge::member(*request, "messages");
  if (!messages_json.is_array()) return error_answer(400, "messages_required");
  // Checked after the body is validated, so a malformed request never starts a run or clears a
  // cancel.
  if (auto stop = begin_run(*request)) return *stop;
  std::vector<ImportItem> items(1);
  items[0].id = bridge::json_to_text(bridge::member(*request, "id"));
  items[0].title = bridge::json_to_text(bridge::member(*request, "title"));
  items[0].url = bridge::json_to_text(bridge::member(*request, "url"));
  items[0].updated = number_or_none(bridge::member(*request, "updated"));
  items[0].created = number_or_none(bridge::member(*request, "created"));
  items[0].messages = &messages_json;
  const bool force = bridge::json_truthy(bridge::member(*request, "force"));
  sign_of_life();
  // An empty zip means no archive is opened, and the item is saved without the archive.
  std::vector<ImportItemResult> done = save_items(bridge::json_to_text(bridge::member(*request, "zip")), items, force);
  sign_of_life();
  if (done.front().cancelled) return json_answer(200, Json{{"ok", true}, {"cancelled", true}});
  Json answer = import_answer(done.front());
  answer["ok"] = true;
  return json_answer(200, answer);
}

// Every item is validated before begin_run, so one bad item rejects the whole batch without
// touching run or cancel state. Results come back in item order, each carrying its id.
RouterResponse ImportServer::save_batch(const std::string& body) {
  std::optional<Json> request = bridge::parse_json_body(body);
  if (!request || !request->is_object()) return error_answer(400, "invalid_json");
  const Json& items_json = bridge::member(*request, "items");
  if (!items_json.is_array()) return error_answer(400, "items_required");
  if (items_json.size() > kMaxBatch) return error_answer(400, "batch_too_large");
  std::vector<ImportItem> items;
  for (const Json& it : items_json) {
    if (!it.is_object() || !bridge::member(it, "messages").is_array()) return error_answer(400, "messages_required");
    ImportItem item;
    item.id = bridge::json_to_text(bridge::member(it, "id"));
    item.title = bridge::json_to_text(bridge::member(it, "title"));
    item.url = bridge::json_to_text(bridge::member(it, "url"));
    item.updated = number_or_none(bridge::member(it, "updated"));
    item.created = number_or_none(bridge::member(it, "created"));
    item.messages = &bridge::member(it, "messages");
    items.push_back(std::move(item));
  }
  if (auto stop = begin_run(*request)) return *stop;
  const bool force = bridge::json_truthy(bridge::member(*request, "force"));
  sign_of_life();
  std::vector<ImportItemResult> done = save_items(bridge::json_to_text(bridge::member(*request, "zip")), items, force);
  sign_of_life();
  Json results = Json::array();
  bool any_cancelled = false;
  for (std::size_t i = 0; i < done.size(); ++i) {
    Json one = done[i].cancelled ? Json{{"cancelled", true}} : import_answer(done[i]);
    one["id"] = items[i].id;
    any_cancelled = any_cancelled || done[i].cancelled;
    results.push_back(std::move(one));
  }
  return json_answer(200, Json{{"ok", true}, {"cancelled", any_cancelled}, {"results", std::move(results)}});
}

// save_mutex_ makes a second save request wait until the first finishes. An archive that cannot be
// opened is only logged, and the items are saved without it.
std::vector<ImportItemResult> ImportServer::save_items(const std::string& zip_path,
                                                      const std::vector<ImportItem>& items, bool force) {
  std::lock_guard one_at_a_time(save_mutex_);
  std::shared_ptr<const ImportArchive> archive;
  try {
    if (!zip_path.empty()) archive = archive_for(zip_path);
  } catch (const std::exception& e) {
    log_warning("import: archive not readable for attachments",
                {{"zip", zip_path}, {"error", utf8_truncate(e.what(), 300)}});
  }
  ImportBatchContext batch;
  batch.save_ctx = ctx_.save_ctx;
  batch.vendor = ctx_.vendor_spec;
  batch.reader = reader() ? &*reader() : nullptr;
  batch.archive = archive.get();
  batch.save_root = save_root();
  batch.force = force;
  // hardware_concurrency may report 0: max(1, min(2, 0)) gives 1 worker; on 8 cores min(2, 8)
  // gives 2.
  batch.workers = std::max(1u, std::min(2u, std::thread::hardware_concurrency()));
  // The batch polls this between items, so a cancel takes effect at the next item, not mid-write.
  batch.stop_requested = [this] { return cancelled(); };
  batch.starting = [this](const ImportItem& item) {
    std::lock_guard lock(progress_mutex_);
    progress_.current = item.title;
  };
  std::vector<ImportItemResult> done = save_import_batch(batch, items);
  // Items cut off by a cancel are left out of the totals.
  for (const auto& d : done)
    if (!d.cancelled) count(d);
  return done;
}

// An item counts as failed only when it was neither saved nor skipped and lists failures. A saved,
// partial, unrecorded item raises done, saved, partial and unrecorded; a skip raises done and
// skipped. pdf_unavailable, once set, stays set.
void ImportServer::count(const ImportItemResult& d) {
  const ImportSaveResult& result = d.result;
  const bool failed = !result.saved && !result.skipped_existing && !result.failed.empty();
  std::lock_guard lock(progress_mutex_);
  ++progress_.done;
  if (result.saved) ++progress_.saved;
  if (result.saved && result.partial) ++progress_.partial;
  if (result.saved && !d.recorded) ++progress_.unrecorded;
  if (failed) ++progress_.failed;
  if (result.skipped_existing) ++progress_.skipped;
  if (result.pdf_unavailable) progress_.pdf_unavailable = true;
}

RouterResponse ImportServer::unplaced(const QueryMap& q) {
  const std::string zip_path = first_value(q, "zip");
  if (zip_path.empty()) return error_answer(400, "zip_required");
  const auto& r = reader();
  // A reader without write_unplaced is answered as zero files, not as an error.
  if (!r || !r->write_unplaced) return json_answer(200, Json{{"ok", true}, {"files", 0}});
  sign_of_life();
  ExportZip zip(zip_path);
  const UnplacedResult result = r->write_unplaced(zip, save_root());
  return json_answer(200, Json{{"ok", true}, {"files", result.files}, {"images", result.images}, {"folder", result.folder}});
}

// With no run named, the flag applies to whatever run is current.
RouterResponse ImportServer::cancel(const QueryMap& q) {
  const std::string run = first_value(q, "run");
  std::lock_guard lock(cancel_mutex_);
  if (!run.empty()) current_run_ = run;
  cancel_flag_ = true;
  return ok_answer();
}

RouterResponse ImportServer::upload_begin(const std::string& body) {
  std::optional<Json> request = bridge::parse_json_body(body);
  if (!request || !request->is_object()) return error_answer(400, "invalid_json");
  const std::string name = bridge::json_to_text(bridge::member(*request, "name"));
  const Json& size_json = bridge::member(*request, "size");
  std::uint64_t size = 0;
  // Any positive JSON number is accepted; a float is truncated (1.5e6 becomes 1500000). Zero,
  // negatives and non-numbers give size 0.
  if (size_json.is_number_unsigned() || (size_json.is_number_integer() && size_json.get<long long>() > 0)) {
    size = size_json.get<std::uint64_t>();
  } else if (size_json.is_number_float() && size_json.get<double>() > 0) {
    size = static_cast<std::uint64_t>(size_json.get<double>());
  }
  sign_of_life();
  const std::string id = uploads_.begin(name, size);
  // The page is told the chunk size to send.
  return json_answer(200, Json{{"ok", true}, {"upload_id", id}, {"chunk_size", kUploadChunkBytes}});
}

RouterResponse ImportServer::upload_chunk(const QueryMap& q, const std::string& body) {
  std::uint64_t received = 0;
  // received is filled in by append with the running byte count for the answer.
  switch (uploads_.append(first_value(q, "id"), body, received)) {
    case UploadStore::AppendStatus::ok:
      sign_of_life();
      return json_answer(200, Json{{"ok", true}, {"received", received}});
    case UploadStore::AppendStatus::not_found: return error_answer(404, "upload_not_found");
    case UploadStore::AppendStatus::too_large: return error_answer(413, "upload_too_large");
    // A write failure is thrown so the receiver reports it, instead of answering it like a client
    // error.
    case UploadStore::AppendStatus::write_failed: break;
  }
  throw std::runtime_error("upload chunk could not be written");
}

RouterResponse ImportServer::upload_end(const QueryMap& q) {
  // finish gives no path when the upload id is unknown or the upload is not complete.
  const auto path = uploads_.finish(first_value(q, "id"));
  if (!path) return error_answer(400, "upload_incomplete");
  return json_answer(200, Json{{"ok", true}, {"path", path->string()}});
}

RouterResponse ImportServer::pick() {
  if (!ctx_.pick_zip) return error_answer(503, "picker_unavailable");
  sign_of_life();
  // The picker runs on the main thread through the queue; this request thread waits up to
  // kPickWait for it.
  auto picker = ctx_.pick_zip;
  // A picker that cannot be shown says why; the page shows that instead of "cancelled".
  const std::optional<Json> chosen = main_thread_queue().submit(
      [picker] {
        try {
          return Json(picker());
        } catch (const std::exception& e) {
          return Json{{"error", utf8_truncate(e.what(), 300)}};
        }
      },
      kPickWait);
  sign_of_life();
  // A timeout or any non-string result counts as no_response. A picker that threw adds its error
  // text; an empty path means the user cancelled.
  if (!chosen || !chosen->is_string()) {
    Json answer{{"ok", true}, {"path", ""}, {"reason", "no_response"}};
    if (chosen && chosen->is_object() && chosen->contains("error"))
      answer["error"] = (*chosen)["error"];
    return json_answer(200, answer);
  }
  const std::string path = chosen->get<std::string>();
  if (path.empty()) return json_answer(200, Json{{"ok", true}, {"path", ""}, {"reason", "cancelled"}});
  return json_answer(200, Json{{"ok", true}, {"path", path}, {"reason", ""}});
}

RouterResponse ImportServer::handoff(const QueryMap& q) {
  const std::string kind_name = first_value(q, "kind");
  const ExportKind kind = export_kind_from_name(kind_name);
  // The name must come back unchanged from name to kind to name; any other name is rejected before
  // anything is started.
  if (export_kind_name(kind) != kind_name) return error_answer(400, "bad_kind");
  sign_of_life();
  // Starting another edition waits up to 40 seconds; that wait stays on this request thread so
  // the main loop keeps serving the extension meanwhile.
  std::lock_guard lock(handoff_mutex_);
  launcher::HandoffResult result;
  try {
    result = ctx_.handoff ? ctx_.handoff(kind, first_value(q, "zip")) : launcher::handoff(kind, first_value(q, "zip"));
  } catch (const std::exception& e) {
    log_warning("import: hand-over failed", {{"kind", kind_name}, {"error", utf8_truncate(e.what(), 300)}});
    // A throwing hand-over is answered like one that got no response, with ok false.
    result = {false, "no_response", ""};
  }
  return json_answer(200, Json{{"ok", result.ok}, {"reason", result.reason}, {"url", result.url}});
}

RouterResponse ImportServer::settings() {
  // Queued with no wait, so the page is answered at once and the window opens whenever the main
  // loop pumps the queue.
  if (!ctx_.open_settings) return error_answer(503, "settings_unavailable");
  auto opener = ctx_.open_settings;
  main_thread_queue().submit(
      [opener] {
        opener();
        return Json();
      },
      std::chrono::seconds(0));
  return ok_answer();
}

// Acts only in an app started for import, only once, and not while a stop is already under way. It
// exits when the page has been closed longer than closed_grace or when nothing was heard for more
// than idle_limit. With an idle_limit of 600 s and the last ping 601 s ago, it exits.
void ImportServer::check_idle_exit() {
  if (!started_for_import_ || exit_requested_.load()) return;
  if (ctx_.stop_requested && ctx_.stop_requested()) return;
  const double now = now_seconds();
  const double idle = now - last_seen_.load();
  const bool closed = page_closed_.load() && now - closed_at_.load() > ctx_.closed_grace.count();
  if (!closed && idle <= ctx_.idle_limit.count()) return;
  // One decimal place for the log: 601.25 s becomes "601.2" or "601.3", depending on the printf
  // rounding of that binary value.
  char idle_text[32];
  std::snprintf(idle_text, sizeof idle_text, "%.1f", idle);
  log_info("import: closing app started for import",
           {{"page_closed", closed ? "True" : "False"}, {"idle_s", idle_text}});
  exit_requested_.store(true);
  if (ctx_.request_stop) ctx_.request_stop();
}

namespace {

// The installed server, read on the main loop by run_pending_main_thread_calls; a later install
// replaces it.
std::mutex g_installed_mutex;
std::shared_ptr<ImportServer> g_installed;

}  // namespace

std::shared_ptr<ImportServer> make_import_server(const std::string& token, ImportContext ctx) {
  return std::make_shared<ImportServer>(token, std::move(ctx));
}

// The router holds its own shared_ptr, so the server lives as long as the receiver keeps the
// router.
bridge::ExtraRouter router_of(const std::shared_ptr<ImportServer>& server) {
  return [server](const std::string& method, const std::string& route, const QueryMap& query, const std::string& body) {
    return server->route(method, route, query, body);
  };
}

// Stale leftovers are cleaned first. Any exception during setup is logged and reported as false,
// leaving the receiver without import routes.
bool install_import_routes(bridge::LocalReceiver& receiver, ImportContext ctx) {
  try {
    cleanup_stale();
    auto server = make_import_server(receiver.token(), std::move(ctx));
    receiver.set_extra_router(router_of(server));
    std::lock_guard lock(g_installed_mutex);
    g_installed = std::move(server);
    return true;
  } catch (const std::exception& e) {
    log_warning("import addon setup failed", {{"error", utf8_truncate(e.what(), 300)}});
    return false;
  }
}

// The queue is pumped first so picker and settings calls run. The server pointer is copied under
// the lock and used outside it, so the idle check does not hold the lock.
void run_pending_main_thread_calls() {
  main_thread_queue().pump();
  std::shared_ptr<ImportServer> server;
  {
    std::lock_guard lock(g_installed_mutex);
    server = g_installed;
  }
  if (server) server->check_idle_exit();
}

std::optional<fs::path> default_parser_file() {
  std::string tool = "ChatGPT_KIVO";
  if (tool_registered()) tool = tool_id();
  // A trailing "_KIVO" is removed only when it ends the id: "X_KIVO" gives folder "x_extension",
  // while "X_KIVO_Y" keeps its whole name and gives "x_kivo_y_extension".
  if (const auto at = tool.rfind("_KIVO"); at != std::string::npos && at + 5 == tool.size()) tool.resize(at);
  const std::string folder = to_lower_ascii(tool) + "_extension";
  const fs::path app = app_dir();
  // The folder beside the program is tried before the one under _internal; only a regular file
  // counts.
  for (const fs::path& candidate :
       {app / folder / "conversation_parse.js", app / "_internal" / folder / "conversation_parse.js"}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace kivo::importer

// The import routes on a real receiver over real sockets: token rule, listing, raw conversations,
// the unattended save with its ledger records, uploads in chunks, cancel, window hooks run on the
// "main loop", and the idle exit of a run started for an import.
#include <httplib.h>

#include <atomic>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/local_receiver.h"
#include "core/json.h"
#include "importer/chatgpt_reader.h"
#include "importer/import_page.h"
#include "importer/import_routes.h"
#include "importer/ledger.h"
#include "import_test_context.h"
#include "support/process.h"
#include "zip_builder.h"
#include "support/test_env.h"

namespace kivo::importer {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Folder of the importer fixtures; each archive there has a sibling "<archive name>.expect.json"
// that expect_of reads. The tests take row order from its list_order, per-conversation facts from
// its conversations array, and archive-wide counts from its totals.
const fs::path kData = fs::path(KIVO_TEST_DATA_DIR) / "importer";
// Parser script in the source tree. PageAndParserAreServed expects /import/parser.js to answer
// with shared/parse_common.js, found two folders up from this file, then a newline, then this
// file.
const fs::path kParser = fs::path(KIVO_SOURCE_DIR) / "extension" / "chatgpt_extension" / "conversation_parse.js";

// Example: expect_of("chatgpt_single.zip") reads and parses kData/chatgpt_single.zip.expect.json.
// A missing or malformed file makes the calling test fail when the read or the parse fails.
Json expect_of(const std::string& zip_name) {
  return Json::parse(test::read_text(kData / (zip_name + ".expect.json")));
}

// Every query value the tests send goes through here: paths passed as zip, the receiver token, and
// run or upload ids are used as they are. "/" is passed as the second argument of
// launcher::percent_encode.
std::string enc(const std::string& s) { return launcher::percent_encode(s, "/"); }

// Runs the idle hook the way the program's main loop does, on a thread of its own.
class MainLoop {
 public:
  // The thread starts as soon as the object is built and polls run_pending_main_thread_calls every
  // 10 ms. Hooks that the routes queue for the main loop, such as the file picker and the settings
  // dialog, therefore run on this thread, and tests compare their thread ids with id().
  MainLoop() : thread_([this] {
      while (!stop_) {
        run_pending_main_thread_calls();
        std::this_thread::sleep_for(10ms);
      }
    }) {}
  // stop_ must be set before join. Without it the loop never ends and join blocks forever. The
  // thread leaves after at most one more 10 ms sleep.
  ~MainLoop() {
    stop_ = true;
    thread_.join();
  }
  // Lets PickerAndSettingsRunOnTheMainLoop check that the hooks ran on this thread and not on the
  // receiver's request thread.
  std::thread::id id() const { return thread_.get_id(); }

 private:
  // Declared before thread_. Members are built in declaration order, so the flag already holds
  // false when the thread starts reading it. Atomic because the loop thread reads it while the
  // destructor writes it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each test gets an isolated environment, two temporary folders, a save context rooted in one of
// them, and a receiver started fresh in SetUp. Routes are installed only when a test calls
// install.
class ImportRoutes : public ::testing::Test {
 protected:
  // The variables are set before start_local_receiver, so the receiver sees port "0" and picks its
  // own port, which client() reads back. TMPDIR decides where uploads land
  // (tmp/KIVO_import_dropped). OUTPUT_FORMATS "html,md" is the format choice that several tests
  // rely on and change for a while.
  void SetUp() override {
    profile.env().set("KIVO_LOCAL_RECEIVER_PORT", "0");
    profile.env().set("TMPDIR", tmp.path().string());
    profile.env().set("XDG_RUNTIME_DIR", tmp.path().string());
    profile.env().set("OUTPUT_FORMATS", "html,md");
    receiver = bridge::start_local_receiver();
    // Copied once. Every request except those in TokenRuleGuardsEveryRoute carries it through
    // with_token.
    token = receiver->token();
  }
  // Stops the receiver before the fixture's folders and profile are destroyed.
  void TearDown() override { receiver->stop(); }

  // Builds the context from the fixture's save context, vendor and parser, then lets the test
  // change any field before the routes go in. Tests call this more than once.
  // PageAndParserAreServed shows that the parser named by the latest call is the one served.
  void install(std::function<void(ImportContext&)> adjust = {}) {
    ImportContext ctx;
    ctx.save_ctx = t.save_ctx;
    ctx.vendor_spec = t.vendor;
    ctx.parser_file = kParser;
    // False by default, so fixture runs never ask to stop. ImportIdleExit turns it on with short
    // time limits.
    ctx.started_for_import = false;
    if (adjust) adjust(ctx);
    ASSERT_TRUE(install_import_routes(*receiver, ctx));
  }

  // A new client for each request, with a 2 s connect timeout and a 30 s read timeout. Saves and
  // batch saves answer only after their files are written.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", receiver->port());
    c.set_connection_timeout(2);
    c.set_read_timeout(30);
    return c;
  }

  // params must start with "&" because the token always comes first. Example:
  // with_token("/import/api/list", "&zip=...") gives "/import/api/list?token=<encoded
  // token>&zip=...".
  std::string with_token(const std::string& path, const std::string& params = "") const {
    return path + "?token=" + enc(token) + params;
  }

  // (status, JSON body)
  std::pair<int, Json> get(const std::string& path, const std::string& params = "") {
    // A request with no response at all gives status 0 and a null Json, so the test's comparison
    // fails rather than dereferencing an empty result. The false argument makes a body that is not
    // JSON come back as a value, not as a thrown exception.
    auto res = client().Get(with_token(path, params));
    if (!res) return {0, Json()};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }
  // Same shape as get. The body defaults to empty and the type to JSON; chunk uploads pass
  // application/octet-stream.
  std::pair<int, Json> post(const std::string& path, const std::string& params = "", const std::string& body = "",
                            const std::string& type = "application/json") {
    auto res = client().Post(with_token(path, params), body, type);
    if (!res) return {0, Json()};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }

  // Folder the save context writes into. The html, md and attachments folders the tests inspect
  // are created under it.
  fs::path save_root() const { return save.path(); }

  // Isolates environment changes made through env(). Tests set OUTPUT_FORMATS and
  // KIVO_STARTED_FOR_IMPORT through it.
  test::IsolatedProfile profile;
  test::TempDir tmp;
  // Declared before t because t is initialized from save.path(), and members are initialized in
  // declaration order.
  test::TempDir save;
  test::ImportTestContext t = test::make_import_test_context(save.path());
  // Started in SetUp and stopped in TearDown. Its port and token are read in SetUp and client().
  std::unique_ptr<bridge::LocalReceiver> receiver;
  std::string token;
};

// Body of a plain refusal. Some refusals add fields: wrong_vendor adds detected and expected,
// member_damaged adds detail.
Json error(const std::string& code) { return Json{{"ok", false}, {"error", code}}; }

// The token is checked before routing. A wrong token on an unknown path is refused with 403 rather
// than 404, and only a good token reaches not_found. Paths outside /import also get the JSON
// not_found body.
TEST_F(ImportRoutes, TokenRuleGuardsEveryRoute) {
  install();
  struct Case {
    const char* method;
    std::string target;
    int status;
    const char* code;
  };
  // Encoded like every other token sent. The save case appends "x" to the raw token, so a token
  // that only begins right is still refused.
  const std::string good = "token=" + enc(token);
  const std::vector<Case> cases = {
      {"GET", "/import", 403, "forbidden"},
      {"GET", "/import?token=wrong", 403, "forbidden"},
      {"GET", "/import/parser.js", 403, "forbidden"},
      {"GET", "/import/api/progress?token=wrong", 403, "forbidden"},
      {"GET", "/import/api/nonexistent?token=wrong", 403, "forbidden"},
      {"GET", "/import/api/nonexistent?" + good, 404, "not_found"},
      {"GET", "/elsewhere?" + good, 404, "not_found"},
      {"POST", "/import/api/ping", 403, "forbidden"},
      {"POST", "/import/api/save?token=" + token + "x", 403, "forbidden"},
      {"POST", "/import/api/nonexistent?" + good, 404, "not_found"},
  };
  for (const auto& c : cases) {
    // POSTs carry "{}" so a refusal comes from the token and not from an empty body.
    auto res = std::string(c.method) == "GET" ? client().Get(c.target) : client().Post(c.target, "{}", "application/json");
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(Json::parse(res->body), error(c.code)) << c.method << " " << c.target;
  }
}

// Both answers are checked for their exact Content-Type with a utf-8 charset.
TEST_F(ImportRoutes, PageAndParserAreServed) {
  install();
  auto page = client().Get(with_token("/import"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The page loads the parser through a URL that carries the token, since parser.js is guarded
  // like every other route.
  EXPECT_THAT(page->body, HasSubstr("<script src=\"/import/parser.js?token="));
  EXPECT_THAT(page->body, HasSubstr("\"KIVO_CHATGPT_PARSE\""));

  // The fixture parser sits in the source tree, so its helpers come from the sibling shared
  // folder.
  auto parser = client().Get(with_token("/import/parser.js"));
  ASSERT_TRUE(parser);
  EXPECT_EQ(parser->status, 200);
  EXPECT_EQ(parser->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // The helpers the parsers share come first, from the source tree's extension/shared.
  EXPECT_EQ(parser->body,
            test::read_text(kParser.parent_path().parent_path() / "shared" / "parse_common.js") +
                "\n" + test::read_text(kParser));

  // An assembled extension folder holds them beside the parser; a parser without them goes alone.
  const fs::path assembled = tmp.path() / "claude_extension";
  // An assembled folder: parse_common.js sits beside the parser and is served first, giving "var
  // common;\nvar parser;".
  test::write_text(assembled / "conversation_parse.js", "var parser;");
  test::write_text(assembled / "parse_common.js", "var common;");
  // No parse_common.js beside this parser, so only its own text is served.
  test::write_text(tmp.path() / "alone" / "conversation_parse.js", "var alone;");
  install([&](ImportContext& c) { c.parser_file = assembled / "conversation_parse.js"; });
  EXPECT_EQ(client().Get(with_token("/import/parser.js"))->body, "var common;\nvar parser;");
  install([&](ImportContext& c) { c.parser_file = tmp.path() / "alone" / "conversation_parse.js"; });
  EXPECT_EQ(client().Get(with_token("/import/parser.js"))->body, "var alone;");

  // A parser file that does not exist is answered with 404 parser_missing, not with an empty
  // script.
  install([&](ImportContext& c) { c.parser_file = tmp.path() / "missing.js"; });
  EXPECT_EQ(get("/import/parser.js"), std::make_pair(404, error("parser_missing")));
}

// Rows come in list_order. Each row's facts are compared with the expected conversation of the
// same id, not with the one at the same position.
TEST_F(ImportRoutes, ListingRowsFollowTheArchiveAndTheLedger) {
  install();
  const Json expect = expect_of("chatgpt_single.zip");
  auto [status, body] = get("/import/api/list", "&zip=" + enc((kData / "chatgpt_single.zip").string()));
  ASSERT_EQ(status, 200) << body.dump();
  ASSERT_TRUE(body["ok"]);
  const Json& rows = body["conversations"];
  ASSERT_EQ(rows.size(), expect["list_order"].size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    EXPECT_EQ(row["id"], expect["list_order"][i]);
    const Json& want = *std::find_if(expect["conversations"].begin(), expect["conversations"].end(),
                                     [&](const Json& c) { return c["id"] == row["id"]; });
    // An empty title is listed as the fixed placeholder shown here. Any other title is passed
    // through.
    EXPECT_EQ(row["title"], want["title"] == "" ? Json("(無題)") : want["title"]);
    EXPECT_EQ(row["messages"], want["message_count"]);
    EXPECT_EQ(row["images"], want["image_count"]);
    EXPECT_EQ(row["branches"], want["has_branches"]);
    EXPECT_EQ(row["updated"], want["update_time"]);
    EXPECT_EQ(row["imported"], false);
  }

  // A conversation saved normally counts as imported in the same save folder once it has a file
  // of every chosen format (HTML and Markdown here).
  const std::string id = expect["list_order"][3];
  // Lists again on every call, so the answer reflects the ledger and OUTPUT_FORMATS as they are at
  // that moment.
  auto imported = [&](std::size_t row) {
    return get("/import/api/list", "&zip=" + enc((kData / "chatgpt_single.zip").string())).second["conversations"][row]["imported"];
  };
  // Recorded with only an HTML file. With the formats "html,md" it is not yet imported; with
  // "html" alone it is. Row 2 stays false because it was never recorded.
  test::write_text(save_root() / "html" / "saved.html", "x");
  record_saved_conversation(save_root(), "chatgpt", id, "saved", {(save_root() / "html" / "saved.html").string()});
  EXPECT_EQ(imported(3), false) << "the Markdown file is missing";
  profile.env().set("OUTPUT_FORMATS", "html");
  EXPECT_EQ(imported(3), true);
  EXPECT_EQ(imported(2), false);
  // Restores the fixture's format choice before the save below.
  profile.env().set("OUTPUT_FORMATS", "html,md");

  // Importing it writes only the missing format; then it counts as imported.
  const Json save_body{{"zip", (kData / "chatgpt_single.zip").string()},
                       {"id", id},
                       {"title", "Saved before"},
                       {"messages", Json::array({Json{{"role", "user"}, {"text", "Hello"}},
                                                 Json{{"role", "assistant"}, {"text", "Hi."}}})}};
  // The save writes only "md" and keeps the existing HTML. partial stays false because every
  // chosen format now has a file.
  const Json answer = post("/import/api/save", "", save_body.dump()).second;
  EXPECT_EQ(answer["saved"], true) << answer.dump();
  EXPECT_EQ(answer["partial"], false);
  EXPECT_EQ(answer["written"], Json::array({"md"}));
  EXPECT_EQ(imported(3), true);
}

// Inputs that are missing, malformed or unknown, one route at a time, each with the status and
// code the page relies on.
TEST_F(ImportRoutes, RefusalsAnswerTheirErrorCodes) {
  install();
  // A text file named .zip and the first half of a real archive are both answered not_a_zip.
  test::write_text(tmp.path() / "notes.zip", "this is a text file, not an archive");
  const std::string whole = test::read_text(kData / "chatgpt_single.zip");
  test::write_text(tmp.path() / "cut.zip", whole.substr(0, whole.size() / 2));
  const std::string missing = "&zip=" + enc((tmp.path() / "gone.zip").string());
  const std::string text_zip = "&zip=" + enc((tmp.path() / "notes.zip").string());
  const std::string cut_zip = "&zip=" + enc((tmp.path() / "cut.zip").string());

  EXPECT_EQ(get("/import/api/list"), std::make_pair(400, error("zip_required")));
  EXPECT_EQ(get("/import/api/list", missing), std::make_pair(404, error("zip_not_found")));
  EXPECT_EQ(get("/import/api/list", "&zip=" + enc((kData / "claude.zip").string())),
            std::make_pair(400, Json{{"ok", false}, {"error", "wrong_vendor"}, {"detected", "claude"}, {"expected", "chatgpt"}}));
  // Files that do not open as archives are refused as such, never half listed.
  EXPECT_EQ(get("/import/api/list", text_zip), std::make_pair(400, error("not_a_zip")));
  EXPECT_EQ(get("/import/api/list", cut_zip), std::make_pair(400, error("not_a_zip")));
  EXPECT_EQ(get("/import/api/conversation", missing + "&id=x"), std::make_pair(500, error("handler_failed")));
  EXPECT_EQ(get("/import/api/conversation", "&zip=" + enc((kData / "chatgpt_single.zip").string()) + "&id=nope"),
            std::make_pair(404, error("conversation_not_found")));
  // sizes answers zip_required and zip_not_found like list, but on the cut archive it answers 200
  // with an empty map and 0 unplaced bytes.
  EXPECT_EQ(get("/import/api/sizes"), std::make_pair(400, error("zip_required")));
  EXPECT_EQ(get("/import/api/sizes", missing), std::make_pair(404, error("zip_not_found")));
  EXPECT_EQ(get("/import/api/sizes", cut_zip),
            std::make_pair(200, Json{{"ok", true}, {"conversations", Json::object()}, {"unplaced", 0}}));

  // A body that parses but is not an object, such as "[1,2]", is refused as invalid_json too.
  EXPECT_EQ(post("/import/api/save", "", "{not json"), std::make_pair(400, error("invalid_json")));
  EXPECT_EQ(post("/import/api/save", "", "[1,2]"), std::make_pair(400, error("invalid_json")));
  // messages present but not an array is refused as messages_required.
  EXPECT_EQ(post("/import/api/save", "", R"({"messages": "none"})"), std::make_pair(400, error("messages_required")));
  EXPECT_EQ(post("/import/api/unplaced"), std::make_pair(400, error("zip_required")));
  EXPECT_EQ(post("/import/api/upload/begin", "", "nope"), std::make_pair(400, error("invalid_json")));
  // An unknown upload id is 404 upload_not_found for a chunk, but 400 upload_incomplete for end.
  EXPECT_EQ(post("/import/api/upload/chunk", "&id=nope", "x", "application/octet-stream"),
            std::make_pair(404, error("upload_not_found")));
  EXPECT_EQ(post("/import/api/upload/end", "&id=nope"), std::make_pair(400, error("upload_incomplete")));
  // "bard" is not one of the kinds the handoff route knows.
  EXPECT_EQ(post("/import/api/handoff", "&kind=bard&zip=x"), std::make_pair(400, error("bad_kind")));
  // install() leaves pick_zip and open_settings unset, so both routes answer 503 instead of
  // waiting on a hook.
  EXPECT_EQ(post("/import/api/pick"), std::make_pair(503, error("picker_unavailable")));
  EXPECT_EQ(post("/import/api/settings"), std::make_pair(503, error("settings_unavailable")));
}

// Files that belong to a split export but hold no conversations get their own codes, so the page
// can point to the archive that does.
TEST_F(ImportRoutes, PiecesOfASplitClaudeExportAreAnsweredWithAdvice) {
  install();
  const std::string manifest =
      R"({"files": [{"name": "conversations-000.zip", "url": "https://e.example/c.zip?sig=1"}]})";
  // A manifest given as a JSON file, or zipped on its own (see manifest.zip below), is recognised
  // as export_manifest.
  test::write_text(tmp.path() / "manifest-9d86139e-2026-09-10.json", manifest);
  // An unrelated JSON file is not mistaken for a manifest and falls through to not_a_zip.
  test::write_text(tmp.path() / "other.json", R"({"name": "not an export"})");
  test::write_zip(tmp.path() / "manifest.zip",
                  test::members_of({{"manifest-9d86139e.json", manifest}}));
  // Archives without conversations.json are answered no_conversations, whatever else they hold.
  test::write_zip(tmp.path() / "users-000.zip", test::members_of({{"users.json", "[]"}}));
  test::write_zip(tmp.path() / "memories-000.zip", test::members_of({{"memories.json", "{}"}}));
  const auto list = [&](const std::string& name) {
    return get("/import/api/list", "&zip=" + enc((tmp.path() / name).string()));
  };
  EXPECT_EQ(list("manifest-9d86139e-2026-09-10.json"),
            std::make_pair(400, error("export_manifest")));
  EXPECT_EQ(list("manifest.zip"), std::make_pair(400, error("export_manifest")));
  EXPECT_EQ(list("users-000.zip"), std::make_pair(400, error("no_conversations")));
  EXPECT_EQ(list("memories-000.zip"), std::make_pair(400, error("no_conversations")));
  EXPECT_EQ(list("other.json"), std::make_pair(400, error("not_a_zip")));

  // The page has a text for each answer, in both languages.
  for (const char* lang : {"ja", "en"}) {
    // For both languages the page has a text for each of these codes. The not_a_zip text names
    // ZIP, and the other two name conversations-000.zip.
    const Json texts = page_texts(std::string(lang));
    for (const char* key : {"error.export_manifest", "error.no_conversations", "error.not_a_zip"}) {
      ASSERT_TRUE(texts.contains(key)) << key;
      EXPECT_THAT(
          texts[key].get<std::string>(),
          HasSubstr(std::string(key) == "error.not_a_zip" ? "ZIP" : "conversations-000.zip"))
          << lang << " " << key;
    }
  }
}

// With the claude kind expected, an archive holding only conversations.json is listed, and project
// documents are the unplaced files.
TEST_F(ImportRoutes, ClaudeEditionReadsTheLoneConversationsArchiveAndKeepsProjectDocuments) {
  // Both fields change: expected_kind decides which export is accepted, and vendor_name decides
  // the ledger's vendor.
  install([](ImportContext& ctx) {
    ctx.expected_kind = ExportKind::claude;
    ctx.vendor_spec.vendor_name = "claude";
  });
  // The 2026 conversations archive: conversations.json alone, no users.json.
  {
    // The reader exists only inside this block. Only conversations.json is copied into a new
    // archive, so users.json is absent.
    ExportZip fixture(kData / "claude.zip");
    test::write_zip(
        tmp.path() / "conversations-000.zip",
        test::members_of({{"conversations.json", fixture.read_text("conversations.json")}}));
  }
  const Json expect = expect_of("claude.zip");
  const std::string zip = "&zip=" + enc((tmp.path() / "conversations-000.zip").string());
  auto [status, body] = get("/import/api/list", zip);
  ASSERT_EQ(status, 200) << body.dump();
  const Json& rows = body["conversations"];
  ASSERT_EQ(rows.size(), expect["list_order"].size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& want = *std::find_if(expect["conversations"].begin(), expect["conversations"].end(),
                                     [&](const Json& c) { return c["id"] == rows[i]["id"]; });
    EXPECT_EQ(rows[i]["id"], expect["list_order"][i]);
    // Claude rows are compared with list_title, not with title.
    EXPECT_EQ(rows[i]["title"], want["list_title"]);
    EXPECT_EQ(rows[i]["messages"], want["message_count"]);
    EXPECT_EQ(rows[i]["branches"], want["has_branches"]);
  }

  // Handed out with the leaf chosen here, several at once from the spool.
  const Json& first = expect["conversations"][1];
  const Json& second = expect["conversations"][5];
  auto [batch_status, batch] = post("/import/api/conversations", "",
                                    Json{{"zip", (tmp.path() / "conversations-000.zip").string()},
                                         {"ids", {first["id"], second["id"]}}}
                                        .dump());
  ASSERT_EQ(batch_status, 200) << batch.dump();
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& want = i == 0 ? first : second;
    const Json& conv = batch["conversations"][i]["conversation"];
    EXPECT_EQ(conv["uuid"], want["id"]);
    // The leaf is chosen by the route, not taken from the request, and the handed-out message
    // count matches messages_total.
    EXPECT_EQ(conv["current_leaf_message_uuid"], want["leaf_uuid"]);
    EXPECT_EQ(conv["chat_messages"].size(), want["messages_total"].get<std::size_t>());
  }

  // Project documents are what "belongs to no conversation" in a Claude export.
  const std::string full = "&zip=" + enc((kData / "claude.zip").string());
  EXPECT_EQ(get("/import/api/sizes", full).second["unplaced"], 421);
  auto [unplaced_status, unplaced] = post("/import/api/unplaced", full);
  ASSERT_EQ(unplaced_status, 200) << unplaced.dump();
  EXPECT_EQ(unplaced["files"], 1);
  EXPECT_EQ(fs::file_size(save_root() / "添付ファイル" / "社内ツール移行 - requirements.md"), 421u);
}

// Takeout activity has no conversation ids of its own. Records are grouped by time, and such
// groups get an empty url.
TEST_F(ImportRoutes, GeminiEditionListsTakeoutActivityWithoutInventedAddresses) {
  install([](ImportContext& ctx) {
    ctx.expected_kind = ExportKind::gemini;
    ctx.vendor_spec.vendor_name = "gemini";
  });
  const std::string member = "Takeout/My Activity/Gemini Apps/MyActivity.json";
  // The records are listed newest first. The id and title below come from the earlier one, not
  // from the first in the file.
  const Json records = Json::parse(R"([
    {"header": "Gemini Apps", "title": "Prompted Second", "time": "2025-01-02T19:20:00.000Z",
     "safeHtmlItem": [{"html": "<p>b</p>"}]},
    {"header": "Gemini Apps", "title": "Prompted First", "time": "2025-01-02T19:04:05.000Z",
     "safeHtmlItem": [{"html": "<p>a</p>"}]}
  ])");
  test::write_zip(tmp.path() / "takeout.zip", test::members_of({{member, records.dump()}}));
  const std::string zip = "&zip=" + enc((tmp.path() / "takeout.zip").string());
  auto [status, body] = get("/import/api/list", zip);
  ASSERT_EQ(status, 200) << body.dump();
  ASSERT_EQ(body["conversations"].size(), 1u);
  const Json& row = body["conversations"][0];
  // The id is built from the earlier record's time, not from the later one listed first.
  EXPECT_EQ(row["id"], "takeout-20250102T190405Z");
  // The title drops the "Prompted " prefix of the record's title.
  EXPECT_EQ(row["title"], "First");
  // Two records count as four messages, two per record.
  EXPECT_EQ(row["messages"], 4);
  EXPECT_EQ(row["url"], "") << "a conversation grouped by time has no address on the service";
  auto [batch_status, batch] = post("/import/api/conversations", "",
                                    Json{{"zip", (tmp.path() / "takeout.zip").string()},
                                         {"ids", {"takeout-20250102T190405Z"}}}
                                        .dump());
  ASSERT_EQ(batch_status, 200) << batch.dump();
  // The batch hands out the grouped conversation with both of its records.
  EXPECT_EQ(batch["conversations"][0]["conversation"]["records"].size(), 2u);

  // The Japanese sample's conversations keep the addresses their records name.
  const Json sample = get("/import/api/list", "&zip=" + enc((kData / "gemini_takeout.zip").string())).second;
  // In the sample every conversation except "unplaced" gets the service's app address ending in
  // its id; "unplaced" gets an empty one.
  for (const Json& r : sample["conversations"]) {
    const std::string id = r["id"];
    EXPECT_EQ(r["url"], id == "unplaced" ? "" : "https://gemini.google.com/app/" + id) << id;
  }

  // A cut-off activity file lists nothing and says which file is damaged.
  const std::string text = records.dump();
  test::write_zip(tmp.path() / "cut.zip", test::members_of({{member, text.substr(0, text.size() / 2)}}));
  auto [cut_status, cut] = get("/import/api/list", "&zip=" + enc((tmp.path() / "cut.zip").string()));
  EXPECT_EQ(cut_status, 400);
  EXPECT_EQ(cut["error"], "member_damaged");
  EXPECT_THAT(cut["detail"].get<std::string>(), HasSubstr(member));
  EXPECT_FALSE(cut.contains("conversations"));
}

// The default chatgpt edition recognises the lone claude archive and refuses it as wrong_vendor,
// naming both kinds.
TEST_F(ImportRoutes, ChatgptEditionHandsTheLoneClaudeConversationsArchiveOver) {
  install();
  {
    ExportZip fixture(kData / "claude.zip");
    test::write_zip(
        tmp.path() / "conversations-000.zip",
        test::members_of({{"conversations.json", fixture.read_text("conversations.json")}}));
  }
  EXPECT_EQ(get("/import/api/list", "&zip=" + enc((tmp.path() / "conversations-000.zip").string())),
            std::make_pair(400, Json{{"ok", false},
                                     {"error", "wrong_vendor"},
                                     {"detected", "claude"},
                                     {"expected", "chatgpt"}}));
}

// Compared as text, not as parsed JSON. The route wraps the exact string returned by
// chatgpt::load_conversation in {"ok":true,"conversation":...}.
TEST_F(ImportRoutes, ConversationIsHandedOutAsStored) {
  install();
  const fs::path zip_path = kData / "chatgpt_single.zip";
  const std::string id = expect_of("chatgpt_single.zip")["list_order"][0];
  auto res = client().Get(with_token("/import/api/conversation", "&zip=" + enc(zip_path.string()) + "&id=" + id));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  ExportZip zip(zip_path);
  EXPECT_EQ(res->body, "{\"ok\":true,\"conversation\":" + *chatgpt::load_conversation(zip, id) + "}");
}

TEST_F(ImportRoutes, SaveWritesFilesFillsImagesAndRecordsTheLedger) {
  install();
  const fs::path zip_path = kData / "chatgpt_single.zip";
  // Only one of the conversation's image references is sent in image_blocks, so the answer counts
  // total 1, filled 1.
  const std::string id = "69ee6ca0-3579-8c67-9e4d-ed5faa9ae0e1";  // refers to two images
  Json body{{"zip", zip_path.string()},
            {"id", id},
            {"title", "志望動機の添削"},
            {"updated", 1777233818.14192},
            {"url", "https://chatgpt.com/c/" + id},
            {"force", false},
            {"messages", Json::array({Json{{"role", "user"},
                                           {"text", "Please check [[KIVO_IMAGE_0]]"},
                                           {"image_blocks", Json::array({Json{{"img_ref", "file-service://file-0MJOkoam5Hzv0v4OLTx176"}}})}},
                                      Json{{"role", "assistant"}, {"text", "Looks good."}}})}};
  auto [status, answer] = post("/import/api/save", "", body.dump());
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["saved"], true);
  EXPECT_EQ(answer["skipped"], false);
  EXPECT_EQ(answer["images"], Json({{"total", 1}, {"filled", 1}, {"missing", 0}}));
  // files counts generated files copied out. This conversation has none.
  EXPECT_EQ(answer["files"], 0);
  // The base file name contains the title. Both the HTML and the Markdown are named from it.
  const std::string base = answer["base"];
  EXPECT_THAT(base, HasSubstr("志望動機の添削"));
  const fs::path html = save_root() / "html" / (base + ".html");
  ASSERT_TRUE(fs::exists(html));
  // The filled image is embedded in the HTML as a data URL.
  EXPECT_THAT(test::read_text(html), HasSubstr("data:image/"));
  EXPECT_TRUE(fs::exists(save_root() / "md" / (base + ".md")));

  // Written back to the ledger file, so the list and the next save see it.
  const ImportLedger ledger = load_ledger(save_root());
  EXPECT_TRUE(ledger_has(&ledger, "chatgpt", id));
  auto list = get("/import/api/list", "&zip=" + enc(zip_path.string())).second;
  EXPECT_EQ(list["conversations"][0]["imported"], true);

  // The same save again is skipped because both formats already exist. With force set it is saved
  // anyway.
  auto [again_status, again] = post("/import/api/save", "", body.dump());
  EXPECT_EQ(again["saved"], false);
  EXPECT_EQ(again["skipped"], true);
  body["force"] = true;
  EXPECT_EQ(post("/import/api/save", "", body.dump()).second["saved"], true);

  // done counts every save answered in this run: 2 saved + 1 skipped = 3. current is the title of
  // the last save.
  const Json progress = get("/import/api/progress").second["progress"];
  EXPECT_EQ(progress, Json({{"total", 0}, {"done", 3}, {"saved", 2}, {"skipped", 1}, {"partial", 0}, {"unrecorded", 0}, {"failed", 0},
                            {"current", "志望動機の添削"}, {"cancelled", false}, {"finished", false},
                            {"pdf_unavailable", false}}));
}

// Batch reads and batch saves, skipping what is saved, stopping for a cancelled run, and size
// limits.
TEST_F(ImportRoutes, BatchesHandOutAndSaveSeveralConversationsSkippingWhatIsSaved) {
  install();
  const fs::path zip_path = kData / "chatgpt_single.zip";
  const Json expect = expect_of("chatgpt_single.zip");
  const std::vector<std::string> ids = {expect["list_order"][0], expect["list_order"][1], expect["list_order"][2]};
  // force is always sent, false unless asked for.
  auto fetch = [&](const Json& wanted, bool force = false) {
    return post("/import/api/conversations", "", Json{{"zip", zip_path.string()}, {"ids", wanted}, {"force", force}}.dump());
  };

  // Stored bytes by id, in the order asked, an unknown id named as such.
  auto [status, fetched] = fetch(Json::array({ids[1], "nope", ids[0]}));
  ASSERT_EQ(status, 200) << fetched.dump();
  ExportZip zip(zip_path);
  EXPECT_EQ(fetched["conversations"][0]["id"], ids[1]);
  EXPECT_EQ(fetched["conversations"][0]["conversation"], Json::parse(*chatgpt::load_conversation(zip, ids[1])));
  EXPECT_EQ(fetched["conversations"][1], Json({{"id", "nope"}, {"error", "conversation_not_found"}}));
  EXPECT_EQ(fetched["conversations"][2]["conversation"], Json::parse(*chatgpt::load_conversation(zip, ids[0])));

  Json items = Json::array();
  for (const auto& id : ids)
    items.push_back({{"id", id},
                     {"title", "Batch " + id.substr(0, 8)},
                     {"url", "https://chatgpt.com/c/" + id},
                     {"created", 1600000000},
                     {"messages", Json::array({Json{{"role", "user"}, {"text", "Where to go?"}},
                                               Json{{"role", "assistant"}, {"text", "Kyoto."}}})}});
  // The run id ties this batch to cancellation. The cancel of "run-2" below stops only batches
  // naming that run.
  const Json batch{{"zip", zip_path.string()}, {"run", "run-1"}, {"items", items}};
  auto [saved_status, saved] = post("/import/api/save_batch", "", batch.dump());
  ASSERT_EQ(saved_status, 200) << saved.dump();
  ASSERT_EQ(saved["results"].size(), 3u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Json& one = saved["results"][i];
    EXPECT_EQ(one["id"], ids[i]);
    EXPECT_EQ(one["saved"], true) << one.dump();
    EXPECT_EQ(one["recorded"], true);
    // Two paths, one per chosen format (html and md), and each file exists.
    ASSERT_EQ(one["paths"].size(), 2u);
    for (const auto& p : one["paths"]) EXPECT_TRUE(fs::exists(p.get<std::string>())) << p;
  }
  // The ledger document keys records by save root (root_key) and then by "<vendor>:<id>". Each
  // record keeps both paths.
  const Json records = read_ledger_document()["roots"][root_key(save_root())];
  for (const auto& id : ids) EXPECT_EQ(records["chatgpt:" + id]["paths"].size(), 2u) << id;

  // Saved in every format: handed out as skipped without being read, and skipped by a save;
  // with force both happen again.
  EXPECT_EQ(fetch(Json::array({ids[0]})).second["conversations"][0], Json({{"id", ids[0]}, {"skipped", true}}));
  EXPECT_TRUE(fetch(Json::array({ids[0]}), true).second["conversations"][0].contains("conversation"));
  auto again = post("/import/api/save_batch", "", batch.dump()).second;
  for (const auto& one : again["results"]) EXPECT_EQ(one["skipped"], true) << one.dump();
  // After both batches progress holds 3 saved and 3 skipped; the three skips are the second batch.
  const Json progress = get("/import/api/progress").second["progress"];
  EXPECT_EQ(progress["saved"], 3);
  EXPECT_EQ(progress["skipped"], 3);

  // A stopped run saves nothing more; malformed and oversized batches are refused.
  EXPECT_EQ(post("/import/api/cancel", "&run=run-2").first, 200);
  Json stopped = batch;
  stopped["run"] = "run-2";
  EXPECT_EQ(post("/import/api/save_batch", "", stopped.dump()).second, Json({{"ok", true}, {"cancelled", true}}));
  // items must be an array, and each item needs messages.
  EXPECT_EQ(post("/import/api/save_batch", "", R"({"items": {}})"), std::make_pair(400, error("items_required")));
  EXPECT_EQ(post("/import/api/save_batch", "", R"({"items": [{"id": "x"}]})"),
            std::make_pair(400, error("messages_required")));
  Json many = batch;
  many["items"] = Json::array();
  // A batch of 65 items is refused as a whole with batch_too_large.
  for (int i = 0; i < 65; ++i) many["items"].push_back(items[0]);
  EXPECT_EQ(post("/import/api/save_batch", "", many.dump()), std::make_pair(400, error("batch_too_large")));
  // ids must be an array.
  EXPECT_EQ(post("/import/api/conversations", "", R"({"ids": "x"})"), std::make_pair(400, error("ids_required")));
}

// Failure, partial success and a missing ledger record are counted separately, and each answer
// names its reason.
TEST_F(ImportRoutes, FailedAndPartialSavesAreCountedApartWithTheirReason) {
  install();
  auto body = [](const std::string& id) {
    return Json{{"zip", (kData / "chatgpt_single.zip").string()},
                {"id", id},
                {"title", "Trip " + id},
                {"messages", Json::array({Json{{"role", "user"}, {"text", "Where to go?"}},
                                          Json{{"role", "assistant"}, {"text", "Kyoto."}}})}}
        .dump();
  };
  // The save folder cannot take anything: a failure, with the reason, and nothing recorded.
  fs::create_directories(save_root());
  test::write_text(save_root() / "html", "a file where the folder should be");
  test::write_text(save_root() / "md", "a file where the folder should be");
  auto [s1, none] = post("/import/api/save", "", body("c-none"));
  ASSERT_EQ(s1, 200) << none.dump();
  EXPECT_EQ(none["saved"], false);
  EXPECT_EQ(none["failed"], true);
  EXPECT_EQ(none["reason"], "not_a_folder");
  EXPECT_EQ(none["paths"], Json::array());
  const ImportLedger after_failure = load_ledger(save_root());
  EXPECT_FALSE(ledger_has(&after_failure, "chatgpt", "c-none"));

  // One format of two written: partial, named.
  fs::remove(save_root() / "html");
  auto [s2, some] = post("/import/api/save", "", body("c-some"));
  EXPECT_EQ(some["saved"], true);
  EXPECT_EQ(some["partial"], true);
  EXPECT_EQ(some["failed"], false);
  EXPECT_EQ(some["written"], Json::array({"html"}));
  ASSERT_EQ(some["failed_formats"].size(), 1u);
  EXPECT_EQ(some["failed_formats"][0]["format"], "md");
  EXPECT_EQ(some["failed_formats"][0]["reason"], "not_a_folder");
  EXPECT_EQ(some["paths"].size(), 1u);
  EXPECT_EQ(some["recorded"], true);
  EXPECT_FALSE(some.contains("record_error"));

  // The data folder is full: the files are there, the record is not, and the answer says so.
  fs::remove(save_root() / "md");
  for (int i = 0; i < 40; ++i)
    record_saved_conversation(save_root(), "chatgpt", "filler-" + std::to_string(i), std::string(100, 'f'));
  profile.env().set("OUTPUT_FORMATS", "md");  // a document smaller than the ledger
  {
    // The size limit is the journal's current size plus 64 bytes. It is lifted when this block
    // ends.
    test::FileSizeLimit full(fs::file_size(journal_path()) + 64);
    auto [s3, unrecorded] = post("/import/api/save", "", body("c-full"));
    EXPECT_EQ(unrecorded["saved"], true);
    EXPECT_EQ(unrecorded["partial"], false) << "every chosen format was written";
    EXPECT_EQ(unrecorded["written"], Json::array({"md"}));
    EXPECT_EQ(unrecorded["recorded"], false);
    EXPECT_EQ(unrecorded["record_error"],
              Json({{"reason", "disk_full"}, {"folder", store_path().parent_path().string()}}));
  }
  // The failed ledger write leaves no .tmp file behind in the store folder.
  for (const auto& e : fs::directory_iterator(store_path().parent_path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  // saved 2 is c-some and c-full; partial 1 is c-some; unrecorded 1 is c-full; failed 1 is c-none.
  const Json progress = get("/import/api/progress").second["progress"];
  EXPECT_EQ(progress["saved"], 2);
  EXPECT_EQ(progress["partial"], 1);
  EXPECT_EQ(progress["unrecorded"], 1);
  EXPECT_EQ(progress["failed"], 1);

  // A later import of the failed one writes it.
  profile.env().set("OUTPUT_FORMATS", "html,md");
  auto [s4, later] = post("/import/api/save", "", body("c-none"));
  EXPECT_EQ(later["saved"], true);
  EXPECT_EQ(later["partial"], false);
}

// The msg_id ties the assistant message to a file the export generated for it. The save copies
// that file out and mentions it in the text.
TEST_F(ImportRoutes, GeneratedFilesBecomeLinesAndCopies) {
  install();
  const fs::path zip_path = kData / "chatgpt_split_edge.zip";
  const Json body{{"zip", zip_path.string()},
                  {"id", "681c459f-0117-8218-863d-9e9bf567efc7"},
                  {"title", "Integration by parts example"},
                  {"updated", nullptr},
                  {"url", "https://chatgpt.com/c/681c459f-0117-8218-863d-9e9bf567efc7"},
                  {"messages", Json::array({Json{{"role", "user"}, {"text", "Make a report"}},
                                            Json{{"role", "assistant"},
                                                 {"text", "Here it is."},
                                                 {"msg_id", "a4b25f49-9792-424f-bbeb-e4e1ed34e0ff"}}})}};
  auto [status, answer] = post("/import/api/save", "", body.dump());
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["files"], 1);
  // The copy keeps its name and its 813 bytes under the save root's attachments folder. The
  // Markdown names it in a bracketed line.
  EXPECT_EQ(fs::file_size(save_root() / "添付ファイル" / "report.xlsx"), 813u);
  EXPECT_THAT(test::read_text(save_root() / "md" / (answer["base"].get<std::string>() + ".md")),
              HasSubstr("[ファイル: report.xlsx]"));
}

// A cancel stops saves that name its run. A save naming a different run starts afresh.
TEST_F(ImportRoutes, CancelStopsSavesUntilTheNextRunStarts) {
  install();
  Json body{{"zip", (kData / "chatgpt_single.zip").string()},
            {"id", "69c7e53c-ce92-844c-8b61-53af71cb6915"},
            {"title", "Osaka"},
            {"run", "run-1"},
            {"messages", Json::array({Json{{"role", "user"}, {"text", "Where to eat?"}}})}};
  // The cancel comes before any save of run-1. Progress shows cancelled, and the save is answered
  // without writing anything.
  EXPECT_EQ(post("/import/api/cancel", "&run=run-1"), std::make_pair(200, Json{{"ok", true}}));
  EXPECT_EQ(get("/import/api/progress").second["progress"]["cancelled"], true);
  EXPECT_EQ(post("/import/api/save", "", body.dump()), std::make_pair(200, Json{{"ok", true}, {"cancelled", true}}));
  EXPECT_FALSE(fs::exists(save_root() / "html"));

  // A stop that arrives late from an earlier run does not stop the new one either.
  body["run"] = "run-2";
  EXPECT_EQ(post("/import/api/save", "", body.dump()).second["saved"], true);
  // A late cancel for run-1 does not affect run-2. force is needed only because the conversation
  // is already saved.
  post("/import/api/cancel", "&run=run-1");
  body["force"] = true;
  EXPECT_EQ(post("/import/api/save", "", body.dump()).second["saved"], true);
}

// Upload in chunks, then list the stored archive and build its unplaced index.
TEST_F(ImportRoutes, ArchiveUploadedInChunksCanBeListed) {
  install();
  const std::string bytes = test::read_text(kData / "chatgpt_single.zip");
  // The dropped name has folder parts and characters that are cleaned out of the stored name.
  auto [s1, begin] =
      post("/import/api/upload/begin", "",
           Json{{"name", "..\\evil\\<My export>.zip"}, {"size", bytes.size()}}.dump());
  ASSERT_EQ(s1, 200);
  // 8388608 bytes is 8 × 1024 × 1024.
  EXPECT_EQ(begin["chunk_size"], 8388608);
  const std::string id = begin["upload_id"];
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  // One more than a third, so three chunks cover the file. Example: 100 bytes gives 34, with
  // chunks at 0, 34 and 68 of 34, 34 and 32 bytes.
  const std::size_t third = bytes.size() / 3 + 1;
  std::uint64_t received = 0;
  for (std::size_t at = 0; at < bytes.size(); at += third) {
    auto [s, chunk] = post("/import/api/upload/chunk", "&id=" + id, bytes.substr(at, third), "application/octet-stream");
    ASSERT_EQ(s, 200) << chunk.dump();
    // received is the running total. After the last chunk it equals the file size.
    received = chunk["received"];
  }
  EXPECT_EQ(received, bytes.size());
  auto [s2, end] = post("/import/api/upload/end", "&id=" + id);
  ASSERT_EQ(s2, 200) << end.dump();
  const fs::path stored = end["path"].get<std::string>();
  // Folder parts and forbidden characters of the dropped name are gone.
  EXPECT_EQ(stored, tmp.path() / "KIVO_import_dropped" / id / "My export.zip");
  EXPECT_EQ(test::read_text(stored), bytes);
  auto [s3, list] = get("/import/api/list", "&zip=" + enc(stored.string()));
  EXPECT_EQ(s3, 200);
  EXPECT_EQ(list["conversations"].size(), 12u);
  // The index of unplaced files names the archive the user dropped, not the upload.
  auto [s4, unplaced] = post("/import/api/unplaced", "&zip=" + enc(stored.string()));
  ASSERT_EQ(s4, 200) << unplaced.dump();
  ASSERT_GT(unplaced["files"].get<int>(), 0);
  const std::string index =
      test::read_text(fs::path(unplaced["folder"].get<std::string>()) / "index.html");
  EXPECT_NE(index.find("My export.zip"), std::string::npos) << index;
  EXPECT_EQ(index.find(id), std::string::npos) << index;
}

// Nine bytes of an announced ten end as upload_incomplete, and the upload's folder is removed.
// With size 0 no length was announced, so any length ends with 200.
TEST_F(ImportRoutes, UploadShorterThanAnnouncedIsRefusedAndRemoved) {
  install();
  const std::string id = post("/import/api/upload/begin", "", R"({"name": "x.zip", "size": 10})").second["upload_id"];
  post("/import/api/upload/chunk", "&id=" + id, "123456789", "application/octet-stream");
  EXPECT_EQ(post("/import/api/upload/end", "&id=" + id), std::make_pair(400, error("upload_incomplete")));
  EXPECT_FALSE(fs::exists(tmp.path() / "KIVO_import_dropped" / id));

  const std::string open_ended = post("/import/api/upload/begin", "", R"({"name": "y.zip", "size": 0})").second["upload_id"];
  post("/import/api/upload/chunk", "&id=" + open_ended, "12345", "application/octet-stream");
  EXPECT_EQ(post("/import/api/upload/end", "&id=" + open_ended).first, 200);
}

// Unplaced-file extraction, per-conversation sizes, the chosen formats and the page texts.
TEST_F(ImportRoutes, UnplacedFilesSizesFormatsAndTexts) {
  install();
  const Json expect = expect_of("chatgpt_single.zip");
  const std::string zip = "&zip=" + enc((kData / "chatgpt_single.zip").string());
  auto [status, unplaced] = post("/import/api/unplaced", zip);
  ASSERT_EQ(status, 200) << unplaced.dump();
  EXPECT_EQ(unplaced["files"], expect["totals"]["unplaced_files"]);
  EXPECT_EQ(unplaced["images"], expect["totals"]["unplaced_images"]);
  // Unplaced files go to the save root's attachments folder, with an index.html beside them.
  EXPECT_EQ(unplaced["folder"], (save_root() / "添付ファイル").string());
  EXPECT_TRUE(fs::exists(save_root() / "添付ファイル" / "index.html"));

  const Json sizes = get("/import/api/sizes", zip).second;
  EXPECT_EQ(sizes["unplaced"], expect["totals"]["unplaced_bytes"]);
  EXPECT_EQ(sizes["conversations"].size(), 12u);
  // Each conversation's sizes split into embed, copy and text bytes.
  EXPECT_EQ(sizes["conversations"]["69ee6ca0-3579-8c67-9e4d-ed5faa9ae0e1"],
            Json({{"embed", 486}, {"copy", 0}, {"text", 3955}}));

  // The formats come back in a fixed order, html, md, pdf, whatever order the variable lists them
  // in.
  profile.env().set("OUTPUT_FORMATS", "pdf,md,html");
  EXPECT_EQ(get("/import/api/formats").second, Json({{"ok", true}, {"formats", {"html", "md", "pdf"}}}));
  const Json texts = get("/import/api/texts").second;
  // The texts default to "ja" here, and btn.start is the start button's label.
  EXPECT_EQ(texts["lang"], "ja");
  EXPECT_EQ(texts["texts"]["btn.start"], "取り込み開始");
}

// The picker and settings hooks run on the main-loop thread, and the picker's outcome reaches the
// page.
TEST_F(ImportRoutes, PickerAndSettingsRunOnTheMainLoop) {
  std::atomic<int> picks{0};
  std::thread::id picker_thread, settings_thread;
  std::string next_pick = "/home/me/export.zip";
  std::atomic<bool> settings_opened{false};
  install([&](ImportContext& c) {
    // Counts calls, records the thread it ran on, and throws when asked to, to stand for a picker
    // that cannot be shown.
    c.pick_zip = [&] {
      ++picks;
      picker_thread = std::this_thread::get_id();
      if (next_pick == "throw")
        throw std::runtime_error("there is no display to show the file chooser on");
      return next_pick;
    };
    c.open_settings = [&] {
      settings_thread = std::this_thread::get_id();
      settings_opened = true;
    };
  });
  // Started before the first pick. The pick answer carries the hook's result, and the hook runs on
  // this thread.
  MainLoop loop;
  // A chosen path has an empty reason. An empty path is reported as cancelled.
  EXPECT_EQ(post("/import/api/pick").second, Json({{"ok", true}, {"path", "/home/me/export.zip"}, {"reason", ""}}));
  next_pick = "";
  EXPECT_EQ(post("/import/api/pick").second, Json({{"ok", true}, {"path", ""}, {"reason", "cancelled"}}));
  // A picker that could not be shown is no cancellation: the page hears why.
  next_pick = "throw";
  // A thrown hook becomes reason no_response with the exception's message, still answered with ok
  // true.
  EXPECT_EQ(post("/import/api/pick").second,
            Json({{"ok", true},
                  {"path", ""},
                  {"reason", "no_response"},
                  {"error", "there is no display to show the file chooser on"}}));
  EXPECT_EQ(picks, 3);
  EXPECT_EQ(picker_thread, loop.id());

  // Settings answers at once. The hook runs later on the loop, so the test waits up to 10 s for
  // it.
  EXPECT_EQ(post("/import/api/settings"), std::make_pair(200, Json{{"ok", true}}));
  EXPECT_TRUE(test::wait_for([&] { return settings_opened.load(); }, 10s));
  EXPECT_EQ(settings_thread, loop.id());
}

// The handoff hook receives the parsed kind and the decoded zip path. Its url is passed back to
// the page unchanged.
TEST_F(ImportRoutes, HandOverAnswersTheOtherEditionsAddress) {
  std::string asked;
  install([&](ImportContext& c) {
    c.handoff = [&](ExportKind kind, const std::string& zip) {
      asked = std::string(export_kind_name(kind)) + " " + zip;
      return launcher::HandoffResult{true, "", "http://127.0.0.1:1/import?token=t&zip=" + zip};
    };
  });
  EXPECT_EQ(post("/import/api/handoff", "&kind=claude&zip=" + enc("/d/c.zip")).second,
            Json({{"ok", true}, {"reason", ""}, {"url", "http://127.0.0.1:1/import?token=t&zip=/d/c.zip"}}));
  EXPECT_EQ(asked, "claude /d/c.zip");
}

// Short limits keep these tests fast: 400 ms of silence, or 300 ms after the page says it closed.
// request_stop counts requests and sets the flag that stop_requested reports back.
class ImportIdleExit : public ImportRoutes {
 protected:
  void install_started(bool started) {
    install([&](ImportContext& c) {
      c.started_for_import = started;
      c.idle_limit = 400ms;
      c.closed_grace = 300ms;
      c.stop_requested = [this] { return stop_requested.load(); };
      c.request_stop = [this] { ++stops; stop_requested = true; };
    });
  }
  std::atomic<bool> stop_requested{false};
  std::atomic<int> stops{0};
};

// Pings every 100 ms for about 600 ms stay under the 400 ms limit. No MainLoop runs here, so the
// test thread runs the queued calls itself.
TEST_F(ImportIdleExit, ARunStartedForImportEndsWhenThePageFallsSilent) {
  install_started(true);
  for (int i = 0; i < 6; ++i) {
    post("/import/api/ping");
    std::this_thread::sleep_for(100ms);
    run_pending_main_thread_calls();
  }
  EXPECT_EQ(stops, 0) << "pings keep it alive";
  // Once the pings stop, the silence leads to a stop within 10 s. A further run of queued calls
  // does not ask again.
  EXPECT_TRUE(test::wait_for(
      [&] {
        run_pending_main_thread_calls();
        return stops > 0;
      },
      10s))
      << "the silence ended it";
  run_pending_main_thread_calls();
  EXPECT_EQ(stops, 1) << "asked once";
}

// A closed page waits out the grace period. A page load within it (350 ms later, past the 300 ms
// grace) keeps the run alive. The next close ends it, once.
TEST_F(ImportIdleExit, AClosedPageEndsItUnlessItComesBack) {
  install_started(true);
  post("/import/api/closed", "", "{}");
  run_pending_main_thread_calls();
  EXPECT_EQ(stops, 0) << "a reload gets a moment to come back";
  // The page came back (a reload): nothing ends.
  client().Get(with_token("/import"));
  std::this_thread::sleep_for(350ms);
  run_pending_main_thread_calls();
  EXPECT_EQ(stops, 0);
  post("/import/api/closed", "", "{}");
  EXPECT_TRUE(test::wait_for(
      [&] {
        run_pending_main_thread_calls();
        return stops > 0;
      },
      10s));
  EXPECT_EQ(stops, 1);
}

// With started_for_import false, neither a close nor 500 ms of silence asks for a stop.
TEST_F(ImportIdleExit, AProgramTheUserStartedNeverEndsByItself) {
  install_started(false);
  post("/import/api/closed", "", "{}");
  std::this_thread::sleep_for(500ms);
  run_pending_main_thread_calls();
  EXPECT_EQ(stops, 0);
}

// The value has spaces around "yes" and is still taken as set. reset() leaves started_for_import
// empty, so the variable decides.
TEST_F(ImportIdleExit, TheVariableMarksARunStartedForImport) {
  profile.env().set("KIVO_STARTED_FOR_IMPORT", " yes ");
  // No ping is sent and idle_limit is 100 ms, so after 200 ms exactly one stop has been asked for.
  // request_stop here only counts.
  install([&](ImportContext& c) {
    c.started_for_import.reset();
    c.idle_limit = 100ms;
    c.request_stop = [this] { ++stops; };
  });
  std::this_thread::sleep_for(200ms);
  run_pending_main_thread_calls();
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace kivo::importer

// The receiver over real sockets: httplib's client for ordinary requests, raw sockets for the
// malformed and hostile ones.
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/bridge_state.h"
#include "bridge/local_receiver.h"
#include "core/text_util.h"
#include "raw_http.h"
#include "support/test_env.h"

namespace kivo::bridge {
namespace {

using namespace std::chrono_literals;
using test::build_request;
using test::raw_exchange;
using test::RawConnection;

// Directory of the bridge fixtures, resolved from the build-defined test data root; only the
// fixture snapshot test reads from it.
const test::fs::path kData = test::fs::path(KIVO_TEST_DATA_DIR) / "bridge";

// Keeps only the permission bits, so results compare directly with 0600 or 0700; a failed stat
// yields 0, so a missing path fails such a comparison instead of throwing.
unsigned mode_of(const test::fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Yields 0 when the path cannot be stat'ed. Two equal non-zero results for the same path show the
// file was not replaced in between, which is how the empty-poll case shows the connection file was
// left alone.
ino_t inode_of(const test::fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

Json read_json(const test::fs::path& p) { return Json::parse(test::read_text(p)); }

// The connection file once every change so far has been written.
Json connection_file(LocalReceiver& r) {
  // Flushing first puts every pending in-memory change on disk before the read. A failed flush is
  // recorded as a test failure, but the file is still read and returned.
  EXPECT_TRUE(r.flush_connection_file());
  return read_json(r.info_path());
}

// A receiver started the way the program starts it, on a free port, in a private profile.
class ReceiverTest : public ::testing::Test {
 protected:
  // Port "0" in the environment asks start_local_receiver for a free port. The real port and token
  // are cached here because build_request, envelope and the expected bodies all need them.
  void SetUp() override {
    profile.env().set("KIVO_LOCAL_RECEIVER_PORT", "0");
    receiver = start_local_receiver();
    port = receiver->port();
    token = receiver->token();
  }

  // All three paths sit under the isolated profile's root, so each test sees its own connection
  // and token files. The file-lifecycle test checks their permission bits.
  test::fs::path files_dir() const { return profile.root() / "appdata" / "ChatGPT_KIVO"; }
  test::fs::path info_file() const { return files_dir() / "extension_bridge.json"; }
  test::fs::path token_file() const { return files_dir() / "extension_bridge_token.json"; }

  // Short timeouts (2 s to connect, 5 s to read) make a hung receiver fail the test instead of
  // blocking it.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2);
    c.set_read_timeout(5);
    return c;
  }

  // Builds {"token", "event"} and then copies each member of extra over it. For example,
  // envelope("status", {"client":1}) gives token, event "status" and client 1. A member of extra
  // named token or event replaces the built one.
  std::string envelope(const std::string& event, Json extra = Json::object()) const {
    Json body{{"token", token}, {"event", event}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    return body.dump();
  }

  // Goes through httplib, so the request is well formed and carries a correct Content-Length; the
  // raw helpers are used where it must not.
  httplib::Result post_event(const std::string& body) {
    auto c = client();
    return c.Post("/event", body, "application/json");
  }

  // Declared before receiver, so it is built first and destroyed last; the receiver's teardown
  // therefore runs while the private profile still exists.
  test::IsolatedProfile profile;
  std::unique_ptr<LocalReceiver> receiver;
  int port = 0;
  std::string token;
};

// Each case opens a fresh connection because every answer closes its connection. The token is
// checked before the event name: a right token without an event gives 400 event_required, and a
// wrong one gives 403. With two token query values only the first counts, so "x" then the real
// token is refused.
TEST_F(ReceiverTest, AnswersEveryRouteWithItsStatusAndError) {
  const std::string good = envelope("status");
  // A null error means the answer must be a success body with ok true; otherwise the body must be
  // exactly {ok:false, error}.
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* error;  // nullptr for a success answer
  } cases[] = {
      {"health", build_request("GET", "/health", port), 200, nullptr},
      {"health, trailing slashes and query", build_request("GET", "/health//?x=1", port), 200, nullptr},
      {"bridge info", build_request("GET", "/bridge-info", port), 200, nullptr},
      {"next command, wrong token", build_request("GET", "/command/next?token=nope", port), 403, "forbidden"},
      {"next command, no token", build_request("GET", "/command/next", port), 403, "forbidden"},
      {"next command, first token value counts", build_request("GET", "/command/next?token=x&token=" + token, port), 403, "forbidden"},
      {"unknown GET", build_request("GET", "/nothing", port), 404, "not_found"},
      {"root GET", build_request("GET", "/", port), 404, "not_found"},
      {"encoded route is not decoded", build_request("GET", "/heal%74h", port), 404, "not_found"},
      {"empty body", build_request("POST", "/event", port, ""), 400, "invalid_json"},
      {"no length", build_request("POST", "/event", port, "", {}, false), 411, "length_required"},
      {"length not a number", build_request("POST", "/event", port, "", {"Content-Length: 12abc"}, false), 411, "length_required"},
      {"negative length", build_request("POST", "/event", port, "", {"Content-Length: -5"}, false), 411, "length_required"},
      {"conflicting lengths", build_request("POST", "/event", port, good, {"Content-Length: 3"}), 411, "length_required"},
      {"chunked", build_request("POST", "/event", port, "", {"Transfer-Encoding: chunked"}, false), 411, "length_required"},
      {"too large", build_request("POST", "/event", port, "", {"Content-Length: 16777217"}, false), 413, "payload_too_large"},
      {"huge length", build_request("POST", "/", port, "", {"Content-Length: 99999999999999999999999"}, false), 413, "payload_too_large"},
      {"not JSON", build_request("POST", "/event", port, "{nope"), 400, "invalid_json"},
      {"invalid UTF-8", build_request("POST", "/event", port, "{\"token\":\"" + token + "\",\"event\":\"a\xff\"}"), 400, "invalid_json"},
      {"deep nesting", build_request("POST", "/event", port, std::string(100000, '[') + std::string(100000, ']')), 400, "invalid_json"},
      {"array", build_request("POST", "/event", port, "[1,2]"), 400, "invalid_payload"},
      {"string", build_request("POST", "/event", port, "\"x\""), 400, "invalid_payload"},
      {"token right, event missing", build_request("POST", "/event", port, Json{{"token", token}}.dump()), 400, "event_required"},
      {"token right, event empty", build_request("POST", "/event", port, envelope("")), 400, "event_required"},
      {"token wrong, event missing", build_request("POST", "/event", port, R"({"token":"nope"})"), 403, "forbidden"},
      {"token missing", build_request("POST", "/event", port, R"({"event":"status"})"), 403, "forbidden"},
      {"token as number", build_request("POST", "/event", port, R"({"token":1,"event":"status"})"), 403, "forbidden"},
      {"accepted on /event", build_request("POST", "/event", port, good), 202, nullptr},
      {"accepted on /", build_request("POST", "/", port, good), 202, nullptr},
      {"accepted on /event/", build_request("POST", "/event/?q=1", port, good), 202, nullptr},
      {"unknown POST", build_request("POST", "/nothing", port, "x"), 404, "not_found"},
      {"unknown POST, no length", build_request("POST", "/nothing", port, "", {}, false), 404, "not_found"},
      {"unknown POST, too large", build_request("POST", "/nothing", port, "", {"Content-Length: 16777217"}, false), 413, "payload_too_large"},
      {"unknown POST, negative", build_request("POST", "/nothing", port, "", {"Content-Length: -1"}, false), 413, "payload_too_large"},
      {"compressed body", build_request("POST", "/event", port, good, {"Content-Encoding: gzip"}), 415, "unsupported_encoding"},
      {"other method", build_request("PUT", "/event", port, good), 405, "method_not_allowed"},
      {"HEAD", build_request("HEAD", "/health", port), 405, nullptr},
      {"garbage request line", "BLAH\r\n\r\n", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    // The default 5 s timeout bounds each case, including the deep-nesting body of 200000 bytes.
    const auto r = raw_exchange(port, c.request);
    // ASSERT rather than EXPECT: a case that gets no status line at all stops the test, since none
    // of the later checks would mean anything.
    ASSERT_TRUE(r.received) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.body;
    // For the HEAD case only the status is checked; its body is not parsed and its headers are not
    // compared.
    if (std::string(c.name) == "HEAD") continue;
    const Json body = r.json();
    ASSERT_TRUE(body.is_object()) << c.name << ": " << r.body;
    if (c.error) {
      // Whole-object equality, so an error answer carrying any extra member fails.
      EXPECT_EQ(body, (Json{{"ok", false}, {"error", c.error}})) << c.name;
    } else {
      EXPECT_EQ(body["ok"], true) << c.name;
    }
    // Content type and Server header are checked on errors as well as successes, so every JSON
    // answer must carry them.
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(r.header("server"), "ChatGPTKIVOReceiver/1.0") << c.name;
  }
  // The three accepted posts, nothing else, reached the queue.
  EXPECT_EQ(receiver->drain_events().size(), 3u);
}

// Both bodies are compared as whole objects, so adding or dropping a member breaks this test.
// pending_commands counts the single command enqueued just before the bridge-info request.
TEST_F(ReceiverTest, SuccessBodiesCarryTheDocumentedMembers) {
  auto c = client();
  auto health = c.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(Json::parse(health->body), (Json{{"ok", true}, {"tool", "chatgpt_kivo"}, {"version", 1}}));

  receiver->enqueue_command("capture_snapshot");
  auto info = c.Get("/bridge-info");
  ASSERT_TRUE(info);
  EXPECT_EQ(Json::parse(info->body), (Json{{"ok", true}, {"tool", "chatgpt_kivo"}, {"version", 1}, {"host", "127.0.0.1"},
                                           {"port", port}, {"token", token}, {"pending_commands", 1}}));
}

TEST_F(ReceiverTest, EveryAnswerClosesItsConnectionAndHasAnExactLength) {
  // Two requests in one write: only the first is answered, then the connection closes.
  const std::string two = build_request("GET", "/health", port) + build_request("GET", "/bridge-info", port);
  // A RawConnection is used directly so that both requests go out in a single send, which
  // raw_exchange would not show.
  RawConnection conn(port);
  ASSERT_TRUE(conn.send(two));
  // read_all returns everything up to the server's close. An empty trailing part shows the second
  // request got no answer, and an exact Content-Length shows the body was not cut or padded.
  const auto r = test::parse_response(conn.read_all());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.trailing, "");
  EXPECT_EQ(r.json()["tool"], "chatgpt_kivo");
  EXPECT_EQ(r.body.find('\n'), std::string::npos);  // single-line JSON

  // Non-ASCII text goes out as UTF-8, not as escapes.
  receiver->set_widget_state(Json{{"lang", "\u65e5\u672c\u8a9e"}});
  const auto ack = raw_exchange(port, build_request("POST", "/event", port, envelope("status")));
  EXPECT_NE(ack.body.find("\u65e5\u672c\u8a9e"), std::string::npos) << ack.body;
}

TEST_F(ReceiverTest, EventsAreStampedAndRoutedByTheExactWidgetPrefix) {
  // The first event arrives before any widget state is set, so the expected acknowledgement has no
  // widget_state member.
  auto r = post_event(envelope("widget_save_open", Json{{"payload", {{"snapshot", Json::object()}}}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  // Before the main loop pushed any widget state, the member is absent.
  EXPECT_EQ(Json::parse(r->body), (Json{{"ok", true}, {"accepted", "widget_save_open"}}));

  // Widget state merges by member: the second call changes only dialog_topmost and keeps lang. The
  // non-object third call is dropped, so the merged state is lang "en" with dialog_topmost true.
  receiver->set_widget_state(Json{{"lang", "en"}, {"dialog_topmost", false}});
  receiver->set_widget_state(Json{{"dialog_topmost", true}});
  receiver->set_widget_state(Json::array({1}));  // ignored
  auto c = client();
  // The capitalised name does not match the widget prefix exactly, so it goes to the ordinary
  // event queue. Its path keeps the query string.
  auto r2 = c.Post("/event?src=test", envelope("Widget_save_open"), "application/json");
  ASSERT_TRUE(r2);
  EXPECT_EQ(Json::parse(r2->body),
            (Json{{"ok", true}, {"accepted", "Widget_save_open"}, {"widget_state", {{"lang", "en"}, {"dialog_topmost", true}}}}));
  // An event name padded with spaces is accepted and queued as sent.
  ASSERT_TRUE(post_event(envelope(" snapshot ")));

  // Only the lower-case widget event becomes a widget action; it is not also counted among the
  // events.
  const auto actions = receiver->drain_widget_actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].event, "widget_save_open");
  EXPECT_EQ(actions[0].payload["payload"], (Json{{"snapshot", Json::object()}}));
  // The action keeps the whole request envelope, including the token, not just the payload member.
  EXPECT_EQ(actions[0].payload["token"], token);  // the whole envelope is kept
  EXPECT_EQ(actions[0].client_ip, "127.0.0.1");
  EXPECT_EQ(actions[0].path, "/event");
  // The received_at stamp is UTC with an explicit +00:00 offset and whole seconds.
  EXPECT_TRUE(std::regex_match(actions[0].received_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")));

  // Two ordinary events remain, in arrival order.
  const auto events = receiver->drain_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "Widget_save_open");
  EXPECT_EQ(events[0].path, "/event?src=test");
  EXPECT_EQ(events[1].event, " snapshot ");  // not trimmed here
  // Each drain empties its queue, so a second drain right after comes back empty.
  EXPECT_TRUE(receiver->drain_events().empty());
  EXPECT_TRUE(receiver->drain_widget_actions().empty());
}

TEST_F(ReceiverTest, BrowserAnnouncementsAndTabCloseAreReadableAtAnyTime) {
  // The native host announces its parent process, the browser; garbage is ignored.
  for (const Json& payload : {Json{{"pid", 4242}}, Json{{"pid", "4243"}}, Json{{"pid", -5}}, Json{{"pid", 1}},
                              Json{{"pid", 4242}}, Json{{"pid", 5151}}}) {
    // Every announcement gets 202, even those whose pid is dropped. Only 4242 and 5151 are kept:
    // the string "4243", -5 and 1 are not, and the second 4242 is not added twice. The kept ids
    // stay in first-arrival order.
    auto r = post_event(envelope("browser_process", Json{{"payload", payload}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
  }
  EXPECT_EQ(receiver->browser_process_ids(), (std::vector<int>{4242, 5151}));
  // browser_process announcements are recorded apart from the main-loop queue; none of the six is
  // queued as an event.
  EXPECT_TRUE(receiver->drain_events().empty()) << "announcements are not events for the main loop";
  // A wrong token gets 403 and leaves the recorded browser ids unchanged.
  auto forged = client().Post("/event", Json{{"token", "wrong"}, {"event", "browser_process"}, {"payload", {{"pid", 77}}}}.dump(),
                              "application/json");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
  EXPECT_EQ(receiver->browser_process_ids().size(), 2u) << "only a holder of the token is heard";

  // tab_closed both sets the announced flag and stays queued as an ordinary event, as the next
  // checks require.
  EXPECT_FALSE(receiver->tab_closed_announced());
  ASSERT_TRUE(post_event(envelope("tab_closed")));
  EXPECT_TRUE(receiver->tab_closed_announced());
  EXPECT_EQ(receiver->drain_events().size(), 1u) << "and the event is still queued";
}

TEST_F(ReceiverTest, CommandsAreServedInOrderOnePerPoll) {
  // The command name is trimmed, so it is served as "capture_snapshot".
  receiver->enqueue_command("  capture_snapshot ", Json{{"reason", "save_once"}});
  // A payload that is not an object is served as an empty object.
  receiver->enqueue_command("get_dom_messages", Json::array({1}));
  // The connection file's pending_commands follows the queue after each flush: 2, then 1, then 0
  // as polls take commands.
  EXPECT_EQ(connection_file(*receiver)["pending_commands"], 2);

  auto c = client();
  const std::string next = "/command/next?token=" + token;
  // Each poll takes exactly one command, oldest first.
  auto first = c.Get(next);
  ASSERT_TRUE(first);
  const Json one = Json::parse(first->body);
  EXPECT_EQ(one["ok"], true);
  EXPECT_EQ(one["command"]["command"], "capture_snapshot");
  EXPECT_EQ(one["command"]["payload"], (Json{{"reason", "save_once"}}));
  EXPECT_TRUE(one["command"]["queued_at"].is_string());
  EXPECT_EQ(connection_file(*receiver)["pending_commands"], 1);
  // Polling for commands is not an event, so last_event stays absent.
  EXPECT_FALSE(connection_file(*receiver).contains("last_event"));

  // Extra query parameters next to the token do not stop the command from being served.
  const Json two = Json::parse(c.Get(next + "&x=1")->body);
  EXPECT_EQ(two["command"]["command"], "get_dom_messages");
  EXPECT_EQ(two["command"]["payload"], Json::object());
  EXPECT_EQ(connection_file(*receiver)["pending_commands"], 0);

  // An empty queue answers null and leaves the connection file alone.
  const ino_t before = inode_of(info_file());
  EXPECT_EQ(Json::parse(c.Get(next)->body), (Json{{"ok", true}, {"command", nullptr}}));
  EXPECT_TRUE(receiver->flush_connection_file());
  EXPECT_EQ(inode_of(info_file()), before);
  EXPECT_EQ(receiver->pending_command_count(), 0u);
}

TEST_F(ReceiverTest, ConnectionAndTokenFilesFollowTheReceiversLife) {
  // Read without a flush: the connection file must already be on disk right after start.
  const Json info = read_json(info_file());
  std::vector<std::string> keys;
  // The expectation requires Json to keep members in the order they were written, and the receiver
  // to write them in exactly this order.
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tool", "version", "pid", "host", "port", "token", "max_body_bytes",
                                            "pending_commands", "updated_at"}));
  EXPECT_EQ(info["tool"], "chatgpt_kivo");
  EXPECT_EQ(info["version"], 1);
  EXPECT_EQ(info["pid"], ::getpid());
  EXPECT_EQ(info["host"], "127.0.0.1");
  EXPECT_EQ(info["port"], port);
  EXPECT_EQ(info["token"], token);
  // One byte more than this limit, 16777217, is what the route table sends to get 413.
  EXPECT_EQ(info["max_body_bytes"], 16777216);
  EXPECT_EQ(info["pending_commands"], 0);
  // The connection file is pretty-printed with a two-space indent, unlike the compact token file.
  EXPECT_NE(test::read_text(info_file()).find("\n  \"tool\": \"chatgpt_kivo\""), std::string::npos);  // two-space indent
  EXPECT_EQ(mode_of(info_file()), 0600u);
  EXPECT_EQ(mode_of(files_dir()), 0700u);
  EXPECT_EQ(receiver->info_path(), info_file().string());
  // While the receiver runs, no token file exists; it appears only once the receiver stops.
  EXPECT_FALSE(test::fs::exists(token_file()));

  ASSERT_TRUE(post_event(envelope("tab_closed")));
  EXPECT_EQ(connection_file(*receiver)["last_event"], "tab_closed");

  // Stopping removes the connection file and writes the token file as compact JSON with only tool
  // and token, mode 0600. After that the port no longer answers.
  receiver->stop();
  EXPECT_FALSE(test::fs::exists(info_file()));
  EXPECT_EQ(test::read_text(token_file()), Json({{"tool", "chatgpt_kivo"}, {"token", token}}).dump());
  EXPECT_EQ(mode_of(token_file()), 0600u);
  // A refused connection gives an empty httplib result, which tests false.
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/health"));

  // A second stop does nothing, and the queued events survive for a last drain.
  test::write_text(info_file(), "{}");
  receiver->stop();
  EXPECT_TRUE(test::fs::exists(info_file()));
  // Events queued before the stop can still be drained afterwards.
  EXPECT_EQ(receiver->drain_events().size(), 1u);
  // The old receiver is destroyed before the next start in the same profile.
  receiver.reset();

  // The next run reuses the token...
  auto next = start_local_receiver();
  EXPECT_EQ(next->token(), token);
  next->stop();
  next.reset();

  // ...unless the file belongs to another edition or is broken.
  for (const std::string& stored : {Json({{"tool", "claude_kivo"}, {"token", token}}).dump(),
                                    Json({{"tool", "chatgpt_kivo"}, {"token", ""}}).dump(), std::string("{broken")}) {
    test::write_text(token_file(), stored);
    auto fresh = start_local_receiver();
    EXPECT_NE(fresh->token(), token) << stored;
    EXPECT_EQ(fresh->token().size(), 32u);
  }
}

TEST_F(ReceiverTest, RefusesForeignHostsAndWebPageOrigins) {
  const std::string p = std::to_string(port);
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{"Host: localhost:" + p}, 200},
      {{"Host: LOCALHOST:" + p}, 200},
      {{"Host: attacker.example:" + p}, 421},
      {{"Host: 127.0.0.1"}, 421},
      {{"Host: 127.0.0.1:1"}, 421},
      {{"-Host"}, 421},
      {{"Host: 127.0.0.1:" + p, "Host: evil:" + p}, 421},
      {{"Origin: chrome-extension://abcdefghijklmnop"}, 200},
      {{"Origin: moz-extension://1234"}, 200},
      {{"Origin: http://127.0.0.1:" + p}, 200},
      {{"Origin: http://localhost:" + p}, 200},
      {{"Origin: https://chatgpt.com"}, 403},
      {{"Origin: http://127.0.0.1:" + std::to_string(port + 1)}, 403},
      {{"Origin: null"}, 403},
      {{"Origin: chrome-extension://"}, 403},
  };
  for (const auto& c : cases) {
    // /health goes through the same Host and Origin checks as /bridge-info.
    for (const std::string& target : {std::string("/bridge-info"), std::string("/health")}) {
      const auto r = raw_exchange(port, build_request("GET", target, port, "", c.headers));
      EXPECT_EQ(r.status, c.status) << c.headers[0] << " " << target;
      if (c.status != 200) {
        // No refused answer may contain the token.
        EXPECT_EQ(r.body.find(token), std::string::npos);
      }
    }
    // Posts are refused before the body is looked at.
    const auto post = raw_exchange(port, build_request("POST", "/event", port, envelope("status"), c.headers));
    // Allowed headers turn the post into 202; refused ones answer with the same status as the
    // GETs.
    EXPECT_EQ(post.status, c.status == 200 ? 202 : c.status) << c.headers[0];
  }
  // The two refusals are told apart by their error names: invalid_host for the Host header,
  // forbidden for the Origin.
  const auto r = raw_exchange(port, build_request("GET", "/bridge-info", port, "", {"Host: rebind.example:" + p}));
  EXPECT_EQ(r.json(), (Json{{"ok", false}, {"error", "invalid_host"}}));
  const auto o = raw_exchange(port, build_request("GET", "/bridge-info", port, "", {"Origin: https://evil.example"}));
  EXPECT_EQ(o.json(), (Json{{"ok", false}, {"error", "forbidden"}}));
  // Six cases answer 200 (two Host spellings and four origins), and each of them posted one event.
  EXPECT_EQ(receiver->drain_events().size(), 6u);  // the posts with an allowed Host and Origin
}

TEST_F(ReceiverTest, ExtraRouterServesOtherRoutesUnchanged) {
  struct Call {
    std::string method, route, body;
    QueryMap query;
  };
  // The router runs on the receiver's connection threads while the test thread later reads calls,
  // so every access takes this mutex.
  std::mutex m;
  std::vector<Call> calls;
  receiver->set_extra_router([&](const std::string& method, const std::string& route, const QueryMap& query,
                                 const std::string& body) -> std::optional<RouterResponse> {
    {
      std::lock_guard lock(m);
      calls.push_back({method, route, body, query});
    }
    // Answers from the router pass through with their own status, type and body, even an empty
    // 404.
    if (route == "/import") return RouterResponse{200, "text/html; charset=utf-8", "<p>\u65e5\u672c</p>"};
    // An exception from the router becomes 500 with handler_failed.
    if (route == "/import/raise") throw std::runtime_error("boom");
    if (route == "/import/empty404") return RouterResponse{404, "text/plain", ""};
    if (route == "/import/upload") return RouterResponse{201, "application/octet-stream", std::to_string(body.size())};
    // nullopt hands the route back to the built-in table, which answers not_found.
    return std::nullopt;
  });
  // extra_router() tests true while a router is set and false after it is cleared with nullptr.
  EXPECT_TRUE(receiver->extra_router());

  // The route reaches the router without its trailing slash or query. %20 and + both decode to a
  // space, and repeated keys keep their order. A bare key maps to one empty value, and "=v" maps
  // to the empty key.
  auto page = raw_exchange(port, build_request("GET", "/import/?token=a%20b&token=c+d&x&=v", port,
                                               "", {"Accept-Encoding: gzip, br"}));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  // The client accepts gzip, yet the router's body arrives byte for byte.
  EXPECT_EQ(page.body, "<p>\u65e5\u672c</p>");  // never compressed
  EXPECT_EQ(page.header("content-length"), std::to_string(page.body.size()));
  // header() returns an empty string for an absent header, so this checks that no router-answer
  // header is added.
  EXPECT_EQ(page.header("x-kivo-router-answer"), "");

  EXPECT_EQ(raw_exchange(port, build_request("GET", "/import/raise", port)).json(),
            (Json{{"ok", false}, {"error", "handler_failed"}}));
  EXPECT_EQ(raw_exchange(port, build_request("GET", "/import/raise", port)).status, 500);
  const auto empty = raw_exchange(port, build_request("GET", "/import/empty404", port));
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(raw_exchange(port, build_request("GET", "/elsewhere", port)).json()["error"], "not_found");

  // A 100000-byte body reaches the router whole; the router echoes its size.
  const std::string upload(100000, 'z');
  auto up = raw_exchange(port, build_request("POST", "/import/upload?id=1", port, upload));
  EXPECT_EQ(up.status, 201);
  EXPECT_EQ(up.body, "100000");
  // Unlike /event, a router route with no length or a non-numeric length is handed an empty body
  // instead of getting 411.
  EXPECT_EQ(raw_exchange(port, build_request("POST", "/import/upload", port, "", {}, false)).body, "0");
  EXPECT_EQ(raw_exchange(port, build_request("POST", "/import/upload", port, "", {"Content-Length: abc"}, false)).body, "0");

  std::lock_guard lock(m);
  // calls[0] is the page request, the first exchange made here.
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].route, "/import");
  EXPECT_EQ(calls[0].query.at("token"), (std::vector<std::string>{"a b", "c d"}));
  EXPECT_EQ(calls[0].query.at("x"), (std::vector<std::string>{""}));
  EXPECT_EQ(calls[0].query.at(""), (std::vector<std::string>{"v"}));
  // The first POST recorded is the upload with id=1, sent before the two empty-body posts.
  const auto post_call = std::find_if(calls.begin(), calls.end(), [](const Call& c) { return c.method == "POST"; });
  ASSERT_NE(post_call, calls.end());
  EXPECT_EQ(post_call->body, upload);
  EXPECT_EQ(post_call->query.at("id"), (std::vector<std::string>{"1"}));

  // Clearing the router makes /import fall back to the built-in 404.
  receiver->set_extra_router(nullptr);
  EXPECT_FALSE(receiver->extra_router());
  EXPECT_EQ(raw_exchange(port, build_request("GET", "/import", port)).status, 404);
}

TEST_F(ReceiverTest, ARequestWaitsForRoutesOnTheirWayAndStopReleasesIt) {
  const auto get_import = [&] { return raw_exchange(port, build_request("GET", "/import", port)); };
  // While routes are expected, a request for a route nobody serves waits for them, for up to 20 s.
  // The request sent 300 ms before the router is set gets the router's page instead of 404.
  receiver->expect_extra_router(std::chrono::seconds(20));
  const auto started = std::chrono::steady_clock::now();
  auto early = std::async(std::launch::async, get_import);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  receiver->set_extra_router([](const std::string&, const std::string& route, const QueryMap&,
                                const std::string&) -> std::optional<RouterResponse> {
    if (route == "/import") return RouterResponse{200, "text/html; charset=utf-8", "<p>page</p>"};
    return std::nullopt;
  });
  const auto answer = early.get();
  EXPECT_EQ(answer.status, 200);  // served by the routes that came, not refused before they did
  EXPECT_EQ(answer.body, "<p>page</p>");
  // 250 ms rather than 300 ms leaves slack for the sleep while still showing the request waited.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));

  // Routes that never come: stopping answers the waiting request at once.
  receiver->set_extra_router(nullptr);
  // This time no router comes, so the request is held until stop. Stop must release it well within
  // 5 s, far below the 20 s wait; only the timing is checked, not the answer.
  receiver->expect_extra_router(std::chrono::seconds(20));
  auto waiting = std::async(std::launch::async, get_import);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto stopping = std::chrono::steady_clock::now();
  receiver->stop();
  waiting.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
}

TEST_F(ReceiverTest, ABodyOfExactlyTheLimitIsAccepted) {
  // Builds a body of exactly max_body_bytes. The dumped envelope ends with the empty pad string's
  // closing quote and the brace, so inserting at size-2 puts the padding inside that string. This
  // relies on pad being the last member written.
  const std::size_t limit = receiver->max_body_bytes();
  std::string body = envelope("snapshot", Json{{"pad", ""}});
  body.insert(body.size() - 2, std::string(limit - body.size(), 'x'));
  ASSERT_EQ(body.size(), limit);
  auto r = post_event(body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  const auto events = receiver->drain_events();
  ASSERT_EQ(events.size(), 1u);
  // The pad length equals the limit minus the size of the envelope with an empty pad, so no byte
  // was lost or added.
  EXPECT_EQ(events[0].payload["pad"].get_ref<const std::string&>().size(), limit - envelope("snapshot", Json{{"pad", ""}}).size());
}

TEST_F(ReceiverTest, ManyClientsAtOnceLoseNothingAndKeepTheirOrder) {
  // 4 clients posting 50 events each must give exactly 200 queued events.
  constexpr int kClients = 4, kPosts = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int cl = 0; cl < kClients; ++cl) {
    threads.emplace_back([&, cl] {
      for (int i = 0; i < kPosts; ++i) {
        auto r = post_event(envelope("status", Json{{"client", cl}, {"seq", i}}));
        if (!r || r->status != 202) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto events = receiver->drain_events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kClients * kPosts));
  // The clients' events may interleave, but each client's seq values must come out as 0, 1, 2 and
  // so on, in order.
  std::vector<int> next(kClients, 0);
  for (const auto& e : events) {
    const int cl = e.payload["client"];
    EXPECT_EQ(e.payload["seq"], next[cl]++);
  }
}

TEST_F(ReceiverTest, FixtureSnapshotAndImagesTravelIntoTheBridgeState) {
  Json snap = Json::parse(test::read_text(kData / "snapshot.json"));
  // The fixture snapshot is posted with this receiver's token added, followed by each non-empty
  // line of the images file as its own event.
  snap["token"] = token;
  ASSERT_EQ(post_event(snap.dump())->status, 202);
  std::istringstream lines(test::read_text(kData / "snapshot.json.images.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    Json img = Json::parse(line);
    img["token"] = token;
    ASSERT_EQ(post_event(img.dump())->status, 202);
  }
  ExtensionBridgeState state;
  // The drained events go straight into a fresh ExtensionBridgeState, and the result is compared
  // with the counts in the expect file.
  state.ingest(receiver->drain_events());
  const auto latest = state.latest_snapshot(8.5);
  ASSERT_TRUE(latest);
  const Json expect = Json::parse(test::read_text(kData / "snapshot.json.expect.json"));
  EXPECT_EQ(latest->messages.size(), expect["valid_messages"].get<std::size_t>());
  const auto counts = count_snapshot_images(latest->messages);
  EXPECT_EQ(Json::array({counts.first, counts.second}), expect["count_snapshot_images_after_image_events"]);
}

TEST(ReceiverStart, PortComesFromTheVariableOrTheRegistration) {
  test::IsolatedProfile profile;
  struct Case {
    std::optional<std::string> env;
    bool test_mode;
    long long port;
  } cases[] = {
      {std::nullopt, false, 32111}, {std::nullopt, true, 32211}, {"  ", true, 32211},
      {" 4321 ", true, 4321},       {"abc", true, 32111},        {"70000", false, 70000},
  };
  for (const auto& c : cases) {
    profile.env().set("KIVO_LOCAL_RECEIVER_PORT", c.env);
    profile.env().set("KIVO_TEST_MODE", c.test_mode ? "1" : "0");
    EXPECT_EQ(resolve_receiver_port(), c.port) << c.env.value_or("(unset)");
  }
  profile.env().set("KIVO_LOCAL_RECEIVER_PORT", "70000");
  EXPECT_THROW(start_local_receiver(), ReceiverStartError);
}

TEST(ReceiverStart, ABindFailureReachesTheCallerAndLeavesNoFiles) {
  test::IsolatedProfile profile;
  profile.env().set("KIVO_LOCAL_RECEIVER_PORT", "0");
  auto first = start_local_receiver();
  // The first receiver's connection file is removed first, so its absence after the failed start
  // shows the second start wrote none.
  profile.env().set("KIVO_LOCAL_RECEIVER_PORT", std::to_string(first->port()));
  const auto info = test::fs::path(first->info_path());
  test::fs::remove(info);
  try {
    start_local_receiver();
    FAIL() << "a second receiver bound the same port";
  } catch (const ReceiverStartError& e) {
    // The error message must name the port that could not be bound.
    EXPECT_NE(std::string(e.what()).find(std::to_string(first->port())), std::string::npos) << e.what();
  }
  EXPECT_FALSE(test::fs::exists(info));
  // The first one still answers.
  EXPECT_EQ(httplib::Client("127.0.0.1", first->port()).Get("/health")->status, 200);
}

TEST(ReceiverStart, EnvironmentPublicationNamesTheRunningReceiver) {
  test::IsolatedProfile profile;
  profile.env().set("KIVO_LOCAL_RECEIVER_PORT", "0");
  for (const char* name : {"KIVO_LOCAL_RECEIVER_HOST", "KIVO_LOCAL_RECEIVER_TOKEN", "KIVO_LOCAL_RECEIVER_INFO_PATH"}) {
    // The three variables are cleared first, so their values must come from
    // publish_receiver_environment. The port variable, set to "0" here, must be overwritten with
    // the real port.
    profile.env().set(name, std::nullopt);
  }
  auto r = start_local_receiver();
  publish_receiver_environment(*r);
  EXPECT_EQ(env_get("KIVO_LOCAL_RECEIVER_HOST"), "127.0.0.1");
  EXPECT_EQ(env_get("KIVO_LOCAL_RECEIVER_PORT"), std::to_string(r->port()));
  EXPECT_EQ(env_get("KIVO_LOCAL_RECEIVER_TOKEN"), r->token());
  EXPECT_EQ(env_get("KIVO_LOCAL_RECEIVER_INFO_PATH"), r->info_path());
}

// Receivers with short timeouts, for clients that stall.
class StallingClientTest : public ::testing::Test {
 protected:
  // The receiver is built directly from options so its timeouts are short: 1.5 s idle, 400 ms per
  // read, 3 s per connection. dir is declared before receiver and so outlives it.
  void SetUp() override {
    test::ensure_edition_registered();
    ReceiverOptions opt;
    opt.token = "stall-token";
    opt.tool_slug = "chatgpt_kivo";
    opt.server_header = "ChatGPTKIVOReceiver/1.0";
    opt.info_path = dir / "extension_bridge.json";
    opt.token_path = dir / "extension_bridge_token.json";
    opt.idle_timeout = 1500ms;
    opt.read_timeout = 400ms;
    opt.connection_deadline = 3s;
    receiver = std::make_unique<LocalReceiver>(opt);
    receiver->start();
    port = receiver->port();
  }
  std::string event_body() const { return R"({"token":"stall-token","event":"status"})"; }
  // An answer-less exchange returns -1, so a blocked server shows up as a failed check instead of
  // a hang.
  int health_status() const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1);
    c.set_read_timeout(2);
    auto r = c.Get("/health");
    return r ? r->status : -1;
  }

  test::TempDir dir;
  std::unique_ptr<LocalReceiver> receiver;
  int port = 0;
};

TEST_F(StallingClientTest, ALyingLengthIsAnsweredReadFailed) {
  const std::string body = event_body();
  // More announced than sent, connection kept open: answered once the read times out.
  RawConnection held(port);
  // The body falls 50 bytes short of the announced length while the connection stays open. Another
  // client must still be served, and this one gets 400 read_failed after the 400 ms read timeout.
  held.send(build_request("POST", "/event", port, "", {"Content-Length: " + std::to_string(body.size() + 50)}, false) + body);
  // Meanwhile others are served.
  EXPECT_EQ(health_status(), 200);
  const auto r = test::parse_response(held.read_all(3s));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), (Json{{"ok", false}, {"error", "read_failed"}}));

  // The client gives up half way: answered at once.
  RawConnection truncated(port);
  // 10 of 1000 announced bytes, then a write shutdown: the EOF gets an answer within 300 ms,
  // sooner than the 400 ms read timeout would.
  truncated.send(build_request("POST", "/event", port, "", {"Content-Length: 1000"}, false) + body.substr(0, 10));
  truncated.shutdown_write();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(test::parse_response(truncated.read_all(3s)).json()["error"], "read_failed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
  // Neither short body is queued as an event.
  EXPECT_TRUE(receiver->drain_events().empty());
}

TEST_F(StallingClientTest, SlowAndSilentClientsHoldOnlyTheirOwnConnection) {
  std::vector<std::unique_ptr<RawConnection>> silent;
  // Forty idle connections and one client trickling a byte every 100 ms, under the 400 ms read
  // timeout, must not stop 20 posts from each being answered within 2 s.
  for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<RawConnection>(port));
  // A client that trickles its headers one byte at a time, never pausing long enough to time out.
  std::atomic<bool> trickling{true};
  std::thread slowloris([&] {
    RawConnection c(port);
    const std::string req = build_request("GET", "/health", port) + std::string(100000, ' ');
    for (std::size_t i = 0; i < req.size() && trickling; ++i) {
      if (!c.send(req.substr(i, 1))) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 20; ++i) {
    const auto r = raw_exchange(port, build_request("POST", "/event", port, event_body()), 2s);
    EXPECT_EQ(r.status, 202) << i;
  }
  EXPECT_EQ(receiver->drain_events().size(), 20u);
  // Silent connections are dropped after the idle timeout.
  EXPECT_TRUE(silent.front()->closed_by_peer(3s));
  trickling = false;
  slowloris.join();
}

TEST_F(StallingClientTest, ConnectionsThatNeverFinishAreCutAtTheDeadline) {
  RawConnection c(port);
  // A huge announced body kept alive by one byte about every 200 ms never trips the 400 ms read
  // timeout. Only the 3 s connection deadline closes it, and the 4.5 s bound leaves slack above
  // that deadline.
  const std::string req = build_request("POST", "/event", port, "", {"Content-Length: 1000000"}, false);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.send(req));
  bool closed = false;
  while (std::chrono::steady_clock::now() - t0 < 6s && !closed) {
    c.send("x");  // just often enough to beat the read timeout
    closed = c.closed_by_peer(200ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4500ms);
}

TEST_F(StallingClientTest, StopReturnsWithinHalfASecondWhileConnectionsAreOpen) {
  std::vector<std::unique_ptr<RawConnection>> open;
  // Idle, half-header and half-body connections are all open when stop is called. The health check
  // first shows the receiver still serves while they are open.
  for (int i = 0; i < 10; ++i) open.push_back(std::make_unique<RawConnection>(port));
  auto half_header = std::make_unique<RawConnection>(port);
  half_header->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:");
  auto half_body = std::make_unique<RawConnection>(port);
  half_body->send(build_request("POST", "/event", port, "", {"Content-Length: 500"}, false) + "{\"tok");
  EXPECT_EQ(health_status(), 200);

  const auto t0 = std::chrono::steady_clock::now();
  // Stop must return within 500 ms, close every kind of open connection and remove the connection
  // file.
  receiver->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_TRUE(half_header->closed_by_peer(500ms));
  EXPECT_TRUE(half_body->closed_by_peer(500ms));
  EXPECT_TRUE(open.back()->closed_by_peer(500ms));
  EXPECT_FALSE(test::fs::exists(dir / "extension_bridge.json"));

  const auto t1 = std::chrono::steady_clock::now();
  // Destroying the receiver after stop must finish its connection threads within a second.
  receiver.reset();  // waits for the connection threads
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);
}

}  // namespace
}  // namespace kivo::bridge

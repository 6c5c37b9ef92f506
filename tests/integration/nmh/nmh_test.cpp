// kivo-nmh: its framing on real pipes, its answers, its errors and its registration.
#include <httplib.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "editions/edition.h"
#include "nmh/host.h"
#include "nmh/manifest_installer.h"
#include "nmh/native_messaging.h"
#include "support/process.h"
#include "support/test_env.h"

namespace kivo::nmh {
namespace {

// Builds one native-messaging frame: a 4-byte length in the host's own byte order, then the body.
// For example, a 26-byte body on a little-endian machine gets the prefix bytes 1A 00 00 00.
std::string frame(const std::string& body) {
  const auto len = static_cast<std::uint32_t>(body.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &len, 4);
  return out + body;
}

// Splits standard output into frames; fails the test on anything that is not a whole frame.
std::vector<Json> frames_of(const std::string& out) {
  std::vector<Json> frames;
  std::size_t pos = 0;
  // Each length check is an EXPECT followed by a break. A stray or truncated tail therefore
  // records a failure, and the frames parsed so far are still returned without reading past the
  // end of the buffer.
  while (pos < out.size()) {
    EXPECT_LE(pos + 4, out.size()) << "stray bytes on standard output";
    if (pos + 4 > out.size()) break;
    std::uint32_t len = 0;
    std::memcpy(&len, out.data() + pos, 4);
    EXPECT_LE(pos + 4 + len, out.size()) << "truncated frame";
    if (pos + 4 + len > out.size()) break;
    frames.push_back(Json::parse(out.substr(pos + 4, len)));
    pos += 4 + len;
  }
  return frames;
}

// Builds the caller origin that the tests pass as the host's first argument; the host uses it to
// pick the edition.
std::string origin_of(const editions::Edition& e) { return "chrome-extension://" + e.extension_id + "/"; }

// Runs the built host binary with LOCALAPPDATA, XDG_CONFIG_HOME and HOME all pointing inside a
// fresh temporary directory. Connection files and installed manifests land there, not in the real
// profile.
class NmhProcess : public ::testing::Test {
 protected:
  // The input is fed to the child's standard input, and the child is given a 20-second limit.
  test::ProcessResult run(const std::string& input, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {KIVO_NMH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv,
                             {{"LOCALAPPDATA", (dir / "appdata").string()},
                              {"XDG_CONFIG_HOME", (dir / "config").string()},
                              {"HOME", (dir / "home").string()}},
                             std::chrono::seconds(20), input);
  }
  // The default tool_id is the ChatGPT edition's folder; the Claude edition reads from Claude_KIVO
  // instead.
  fs::path connection_file(const std::string& tool_id = "ChatGPT_KIVO") const {
    return dir / "appdata" / tool_id / "extension_bridge.json";
  }
  // The tool value is the slug the host compares against its own. A mismatched slug is enough to
  // make the file unusable.
  void write_connection(int port, const std::string& tool = "chatgpt_kivo", const std::string& tool_id = "ChatGPT_KIVO") {
    test::write_text(connection_file(tool_id), Json{{"tool", tool}, {"version", 1}, {"pid", 1}, {"host", "127.0.0.1"},
                                             {"port", port}, {"token", "tok-123"}}
                                            .dump(2));
  }
  test::TempDir dir;
};

TEST_F(NmhProcess, AnswersEachRequestAndKeepsGoingAfterGarbage) {
  // Three frames in one input: a valid request with launch false and no receiver, unparseable
  // JSON, and an unknown type. The host must answer all three in order and exit 0 at end of input.
  const std::string input = frame(R"({"type":"get_connection","launch":false})") + frame("{not json") +
                            frame(R"({"type":"something_else"})");
  auto r = run(input, {origin_of(editions::chatgpt())});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto answers = frames_of(r.out);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], Json({{"ok", false}, {"error", "KIVO is not running"}}));
  EXPECT_EQ(answers[1]["error"], "malformed request");
  EXPECT_EQ(answers[2]["error"], "unknown request");
}

TEST_F(NmhProcess, HandsOutTheRunningReceiverOnlyWhenItAnswersAsOurs) {
  httplib::Server server;
  std::string tool = "chatgpt_kivo";
  // The handler captures tool by reference, so each /health call reports the value tool holds at
  // that moment. The reassignment below changes what later requests see.
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(Json{{"ok", true}, {"tool", tool}, {"version", 1}}.dump(), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread th([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  write_connection(port);
  // No origin argument is passed here, and the host still answers from the ChatGPT_KIVO file
  // written just above.
  auto r = run(frame(R"({"type":"get_connection"})"));
  auto answers = frames_of(r.out);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], Json({{"ok", true}, {"host", "127.0.0.1"}, {"port", port}, {"token", "tok-123"}}));

  tool = "claude_kivo";  // another edition answers on that port
  answers = frames_of(run(frame(R"({"type":"get_connection"})")).out);
  // The file and port are unchanged, but /health now names another tool, so the host refuses to
  // hand out the connection.
  EXPECT_EQ(answers.at(0)["ok"], false);

  // The Claude extension is told about the Claude edition's receiver only, from its own folder.
  answers = frames_of(run(frame(R"({"type":"get_connection"})"), {origin_of(editions::claude())}).out);
  EXPECT_EQ(answers.at(0)["error"], "KIVO is not running") << "the ChatGPT edition's file is not the Claude one's";
  // The health endpoint still reports claude_kivo, so once the Claude folder has its own file, the
  // Claude origin gets the connection.
  write_connection(port, "claude_kivo", "Claude_KIVO");
  answers = frames_of(run(frame(R"({"type":"get_connection"})"), {origin_of(editions::claude())}).out);
  EXPECT_EQ(answers.at(0), Json({{"ok", true}, {"host", "127.0.0.1"}, {"port", port}, {"token", "tok-123"}}));

  // The connection file stays on disk after the server stops, so the host finds a file but gets no
  // health answer.
  server.stop();
  th.join();
  // A connection file left behind by a crash: nobody answers.
  answers = frames_of(run(frame(R"({"type":"get_connection"})")).out);
  EXPECT_EQ(answers.at(0)["error"], "KIVO is not running");
}

TEST_F(NmhProcess, OversizedTruncatedAndForeignCallersAreRefused) {
  // The header claims 5 MiB (5,242,880 bytes) but only 100 bytes follow. The host must still
  // answer with an error frame, exit 1 and mention "refused" on standard error.
  std::string huge(4, '\0');
  const std::uint32_t len = 5u * 1024 * 1024;
  std::memcpy(huge.data(), &len, 4);
  auto r = run(huge + std::string(100, 'x'));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(frames_of(r.out).at(0)["error"], "message too large");
  EXPECT_NE(r.err.find("refused"), std::string::npos);

  // Two bytes are shorter than a 4-byte header, which gives exit code 1 and nothing on standard
  // output.
  r = run(std::string("\x10\x00", 2));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.empty());

  // A well-formed origin whose id matches no edition.
  r = run(frame(R"({"type":"get_connection"})"), {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(frames_of(r.out).at(0)["error"], "unknown extension");

  r = run("", {"--bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.out.empty());
}

TEST_F(NmhProcess, InstallRegistersEveryEditionWithEveryBrowserForItsOwnExtensionOnly) {
  // Manifests go below XDG_CONFIG_HOME for four browser folders. The path is compared after
  // canonicalizing the binary's path on both sides.
  auto r = run("", {"--install"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const editions::Edition* edition : editions::all()) {
    for (const char* browser : {"google-chrome", "chromium", "microsoft-edge", "BraveSoftware/Brave-Browser"}) {
      const fs::path manifest = dir / "config" / browser / "NativeMessagingHosts" / (edition->nmh_host + ".json");
      ASSERT_TRUE(fs::exists(manifest)) << manifest;
      const Json j = Json::parse(test::read_text(manifest));
      EXPECT_EQ(j["name"], edition->nmh_host);
      EXPECT_EQ(j["type"], "stdio");
      EXPECT_EQ(fs::path(j["path"].get<std::string>()), fs::canonical(KIVO_NMH_BIN));
      EXPECT_EQ(j["allowed_origins"], Json::array({origin_of(*edition)}));
    }
  }
  // Removal is only checked in the chromium folder, for the three edition host names.
  r = run("", {"--uninstall"});
  EXPECT_EQ(r.exit_code, 0);
  for (const char* host : {"com.kivo.chatgpt_nmh.json", "com.kivo.claude_nmh.json", "com.kivo.gemini_nmh.json"})
    EXPECT_FALSE(fs::exists(dir / "config" / "chromium" / "NativeMessagingHosts" / host));
}

// Calls handle_request in-process with an injected environment. Health is always reported true,
// and the host polls every 10 ms for up to 5 s.
TEST(NmhHost, LaunchesKivoOnRequestAndWaitsForItsReceiver) {
  test::TempDir dir;
  HostEnvironment env;
  env.connection_file = dir / "extension_bridge.json";
  env.tool_slug = "chatgpt_kivo";
  env.receiver_healthy = [](const Connection&) { return true; };
  env.poll_interval = std::chrono::milliseconds(10);
  env.launch_wait = std::chrono::seconds(5);
  int launches = 0;
  std::thread starter;
  // The fake launcher writes the connection file 100 ms later from another thread, so
  // handle_request has to keep polling (about ten polls) rather than look once.
  env.launch_kivo = [&] {
    ++launches;
    starter = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      test::write_text(env.connection_file,
                       R"({"tool":"chatgpt_kivo","host":"127.0.0.1","port":32211,"token":"t"})");
    });
    return true;
  };
  EXPECT_EQ(handle_request({{"type", "get_connection"}, {"launch", false}}, env)["ok"], false);
  EXPECT_EQ(launches, 0) << "no start without a button press";
  const Json answer = handle_request({{"type", "get_connection"}, {"launch", true}}, env);
  // starter is only assigned inside launch_kivo, so it is joined after the launching call and
  // before the answer is checked.
  starter.join();
  EXPECT_EQ(answer, Json({{"ok", true}, {"host", "127.0.0.1"}, {"port", 32211}, {"token", "t"}}));
  EXPECT_EQ(launches, 1);

  fs::remove(env.connection_file);
  // The file is gone and launching now fails, so the answer reports that KIVO could not be
  // started.
  env.launch_kivo = [] { return false; };
  EXPECT_EQ(handle_request({{"type", "get_connection"}, {"launch", true}}, env)["error"], "KIVO could not be started");
}

TEST(NmhHost, ConnectionFilesThatAreNotOursOrNotLoopbackAreIgnored) {
  test::TempDir dir;
  HostEnvironment env;
  env.connection_file = dir / "c.json";
  env.tool_slug = "chatgpt_kivo";
  // Each entry fails exactly one check: wrong tool, a non-loopback host, a port given as a string,
  // an empty token, a JSON array, or unparseable text.
  const std::vector<std::string> bad = {
      R"({"tool":"claude_kivo","host":"127.0.0.1","port":1,"token":"t"})",
      R"({"tool":"chatgpt_kivo","host":"10.0.0.5","port":1,"token":"t"})",
      R"({"tool":"chatgpt_kivo","host":"127.0.0.1","port":"1","token":"t"})",
      R"({"tool":"chatgpt_kivo","host":"127.0.0.1","port":1,"token":""})",
      R"([1,2])",
      "garbage",
  };
  for (const auto& text : bad) {
    test::write_text(env.connection_file, text);
    EXPECT_FALSE(running_receiver(env).has_value()) << text;
  }
}

}  // namespace
}  // namespace kivo::nmh

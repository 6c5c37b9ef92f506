// Finding editions, their connection files and page addresses, and the environment of a started
// edition.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.h"
#include "importer/launcher.h"
#include "support/test_env.h"

namespace kivo::importer::launcher {
namespace {

using ::testing::HasSubstr;

// Tests the launcher's pure helpers and its file lookups inside an isolated profile. page_url
// percent-encodes the token and the archive path. read_bridge_info accepts only a loopback host,
// an integer port in range and a non-blank token. child_env strips the receiver variables and
// marks the child as started for import. find_edition_program and find_target search the
// installation layouts, native messaging manifests and running instances' connection files.
// handoff reports not_installed when no target answers. make_executable writes a script and
// replaces its permissions with owner_all, so the lookups see a file they can run.
void make_executable(const fs::path& p, const std::string& content = "#!/bin/sh\n") {
  test::write_text(p, content);
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
}

TEST(ImporterLauncher, PageAddressEncodesTokenAndArchivePath) {
  const BridgeInfo info{"127.0.0.1", 32211, "a+b/c=d"};
  // Reserved characters in the token are percent-encoded: '+' becomes %2B, '/' becomes %2F and '='
  // becomes %3D, so 'a+b/c=d' gives 'a%2Bb%2Fc%3Dd'.
  EXPECT_EQ(page_url(info), "http://127.0.0.1:32211/import?token=a%2Bb%2Fc%3Dd");
  // In the archive path, slashes are kept, the space becomes %20 and '&' becomes %26. Each
  // non-ASCII character is encoded as its UTF-8 bytes.
  EXPECT_EQ(page_url(info, "/home/me/My Exports/データ&1.zip"),
            "http://127.0.0.1:32211/import?token=a%2Bb%2Fc%3Dd&zip=/home/me/My%20Exports/"
            "%E3%83%87%E3%83%BC%E3%82%BF%261.zip");
}

class ImporterLauncherFiles : public ::testing::Test {
 protected:
  // Writes the document where read_bridge_info looks for a tool:
  // appdata/<tool>/extension_bridge.json under the profile root.
  void write_connection(const std::string& tool, const Json& doc) {
    test::write_text(profile.root() / "appdata" / tool / "extension_bridge.json", doc.dump());
  }
  test::IsolatedProfile profile;
};

TEST_F(ImporterLauncherFiles, ConnectionFileMustNameALoopbackReceiver) {
  const Json good{{"tool", "claude_kivo"}, {"host", "127.0.0.1"}, {"port", 32111}, {"token", "tok"}};
  write_connection("Claude_KIVO", good);
  const auto info = read_bridge_info("Claude_KIVO");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->host, "127.0.0.1");
  EXPECT_EQ(info->port, 32111);
  EXPECT_EQ(info->token, "tok");

  struct Case {
    const char* what;
    Json patch;
  };
  // Each case changes one field of the good document, and any one of them makes read_bridge_info
  // return nothing. The cases are a non-loopback or blank host, a port that is zero, text or
  // 70000, and a blank or null token.
  for (const Case& c : {Case{"remote host", {{"host", "10.0.0.5"}}}, Case{"blank host", {{"host", "  "}}},
                        Case{"port 0", {{"port", 0}}}, Case{"port as text", {{"port", "32111"}}},
                        Case{"port too large", {{"port", 70000}}}, Case{"blank token", {{"token", " "}}},
                        Case{"no token", {{"token", nullptr}}}}) {
    Json doc = good;
    doc.update(c.patch);
    write_connection("Claude_KIVO", doc);
    EXPECT_FALSE(read_bridge_info("Claude_KIVO")) << c.what;
  }
  // Unparsable content, and a tool with no connection file at all, both read as no info rather
  // than an error.
  test::write_text(profile.root() / "appdata" / "Claude_KIVO" / "extension_bridge.json", "not json");
  EXPECT_FALSE(read_bridge_info("Claude_KIVO"));
  EXPECT_FALSE(read_bridge_info("Gemini_KIVO"));
}

TEST_F(ImporterLauncherFiles, NothingAnswersOnADeadPort) {
  // A port nobody listens on: refused at once.
  EXPECT_FALSE(is_alive(BridgeInfo{"127.0.0.1", 1, "tok"}, std::string("Claude_KIVO")));
  // A non-loopback host is refused as well. The message records that no connection leaves this
  // machine.
  EXPECT_FALSE(is_alive(BridgeInfo{"192.0.2.1", 80, "tok"})) << "never leaves this machine";
}

TEST_F(ImporterLauncherFiles, StartedEditionLosesTheReceiverVariablesAndKnowsWhyItRuns) {
  profile.env().set("KIVO_LOCAL_RECEIVER_PORT", "32111");
  profile.env().set("KIVO_LOCAL_RECEIVER_TOKEN", "secret");
  profile.env().set("KIVO_LOCAL_RECEIVER_HOST", "127.0.0.1");
  profile.env().set("KIVO_OTHER_SWITCH", "kept");
  const auto env = child_env();
  // rfind(prefix, 0) is 0 only when the name begins with the prefix, so any receiver variable left
  // in the child's environment fails here.
  for (const auto& [name, value] : env) EXPECT_NE(name.rfind("KIVO_LOCAL_RECEIVER_", 0), 0u) << name;
  EXPECT_EQ(env.at("KIVO_STARTED_FOR_IMPORT"), "1");
  EXPECT_EQ(env.at("KIVO_OTHER_SWITCH"), "kept");
  // LOCALAPPDATA points at the profile's appdata folder, the same folder write_connection writes
  // under.
  EXPECT_EQ(env.at("LOCALAPPDATA"), (profile.root() / "appdata").string());
}

TEST_F(ImporterLauncherFiles, ProgramIsFoundInTheInstallationLayoutsAroundTheHelper) {
  const fs::path root = profile.root() / "install";
  const fs::path helper = root / "bin" / "kivo-nmh";
  make_executable(helper);
  const auto chatgpt = *edition_for(ExportKind::chatgpt);
  const auto claude = *edition_for(ExportKind::claude);

  // Only the helper exists so far, so no program is found for the edition.
  EXPECT_FALSE(find_edition_program(helper, chatgpt));
  make_executable(root / "bin" / "kivo");
  EXPECT_EQ(find_edition_program(helper, chatgpt), root / "bin" / "kivo");
  // "kivo" is this edition's program; a sibling edition's helper beside it does not start it.
  EXPECT_FALSE(find_edition_program(helper, claude));
  // A file that cannot be run is not a program.
  test::write_text(root / "bin" / "Claude_KIVO", "data");
  EXPECT_FALSE(find_edition_program(helper, claude));
  // The build-output layout root/<tool>/build_exe/dist/<tool>/<tool> is searched for the edition's
  // program.
  make_executable(root / "Claude_KIVO" / "build_exe" / "dist" / "Claude_KIVO" / "Claude_KIVO");
  EXPECT_EQ(find_edition_program(helper, claude), root / "Claude_KIVO" / "build_exe" / "dist" / "Claude_KIVO" / "Claude_KIVO");
  // Once both layouts exist, the program directly under root/<tool>/ is returned instead of the
  // build-output one.
  make_executable(root / "Claude_KIVO" / "Claude_KIVO");
  EXPECT_EQ(find_edition_program(helper, claude), root / "Claude_KIVO" / "Claude_KIVO");

  // An installation of this project: every edition's program beside the one helper.
  const fs::path here = profile.root() / "here" / "bin";
  make_executable(here / "kivo-nmh");
  make_executable(here / "kivo-claude");
  // In this layout the edition's program beside the helper is found by its kivo- name. The edition
  // whose program would be the plain kivo finds nothing, since no such file is here.
  EXPECT_EQ(find_edition_program(here / "kivo-nmh", claude), here / "kivo-claude");
  EXPECT_FALSE(find_edition_program(here / "kivo-nmh", chatgpt));
}

TEST_F(ImporterLauncherFiles, TargetsComeFromHostManifestsOrARunningInstance) {
  // Points manifest lookup at the profile's config folder, which starts empty. So no target is
  // found, and handoff gives not_installed, even for the unknown kind.
  profile.env().set("XDG_CONFIG_HOME", (profile.root() / "config").string());
  EXPECT_FALSE(find_target(ExportKind::claude));
  EXPECT_FALSE(find_target(ExportKind::unknown));
  EXPECT_EQ(handoff(ExportKind::claude, "/x.zip").reason, "not_installed");
  EXPECT_EQ(handoff(ExportKind::unknown, "/x.zip").reason, "not_installed");

  const fs::path helper = profile.root() / "claude" / "bin" / "claude-nmh";
  make_executable(helper);
  make_executable(profile.root() / "claude" / "bin" / "Claude_KIVO");
  // The manifest's path names the helper, and the edition's program is then found beside that
  // helper in the same bin folder.
  test::write_text(profile.root() / "config" / "chromium" / "NativeMessagingHosts" / "com.kivo.claude_nmh.json",
                   Json{{"name", "com.kivo.claude_nmh"}, {"path", helper.string()}}.dump());
  auto target = find_target(ExportKind::claude);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->tool_id, "Claude_KIVO");
  EXPECT_EQ(target->app_exe, profile.root() / "claude" / "bin" / "Claude_KIVO");

  // A running instance without an installation still counts, without a program to start.
  write_connection("Gemini_KIVO", Json{{"host", "127.0.0.1"}, {"port", 1}, {"token", "t"}});
  target = find_target(ExportKind::gemini);
  ASSERT_TRUE(target);
  EXPECT_FALSE(target->app_exe);
  // ... but when it does not answer there is nothing to hand over to.
  EXPECT_EQ(handoff(ExportKind::gemini, "/x.zip").reason, "not_installed");
}

TEST_F(ImporterLauncherFiles, MessagesFillTheirValues) {
  // message fills placeholders from the given values, so the error text appears in the result.
  EXPECT_THAT(message("start_failed", std::nullopt, {{"error", "boom"}}), HasSubstr("boom"));
}

}  // namespace
}  // namespace kivo::importer::launcher

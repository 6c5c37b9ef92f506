/*
 * These tests cover the save pipeline: choosing output formats from the environment and settings,
 * resolving folders, writing each format under a unique name through a temporary file, reporting
 * failures, removing leftover ".kivo-part-" temporaries, cutting long names and keeping paths
 * inside the save folder. The OutputTest fixture clears the environment and builds a context whose
 * fake renderers write their arguments into the document. The failing_format and pdf_failure
 * fields make chosen renderers throw, and counters record PDF warnings and policy calls. The fork
 * and pipe helpers keep a save open in another process so cleanup can be tested against a live,
 * and then a killed, owner.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/localization.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "save/output_writer.h"
#include "support/test_env.h"

namespace kivo::save {
namespace {

using test::files_below;
using test::read_text;

class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"OUTPUT_FORMATS", "OUTPUT_FORMAT", "SAVE_DIRECTORY", "USE_PROJECT_SUBFOLDER",
                          "USE_TEMPORARY_CHAT_SUBFOLDER", "USE_CODE_CHAT_SUBFOLDER"})
      profile.env().set(v, std::nullopt);
    set_lang_override("en");
  }
  void TearDown() override { set_lang_override(std::nullopt); }

  // Keys are merged into the stored settings one by one, so earlier keys survive and only the
  // given ones change.
  void settings(const Json& partial) {
    Json s = load_settings();
    for (auto it = partial.begin(); it != partial.end(); ++it) s[it.key()] = it.value();
    save_settings(s);
  }

  SaveContext context() {
    SaveContext ctx;
    // A fake renderer writes one line: format, title, url, message count, tags or "-", and "temp"
    // or "normal". For example, the html save of request() writes "html|Title|<url>|1|-|normal".
    auto fake = [this](const std::string& fmt) {
      return [this, fmt](const std::string& title, const std::string& url, const std::string&,
                         const std::vector<ChatMessage>& msgs, const std::optional<std::string>& tags, bool temp) {
        // An empty failing_format matches no format, so by default nothing throws.
        if (fmt == failing_format) throw std::runtime_error("renderer fault");
        return fmt + "|" + title + "|" + url + "|" + std::to_string(msgs.size()) + "|" + tags.value_or("-") +
               "|" + (temp ? "temp" : "normal") + "\n";
      };
    };
    ctx.render_markdown = fake("md");
    ctx.render_html = fake("html");
    ctx.render_text = fake("txt");
    // The PDF renderer writes to the path it is handed. pdf_failure "missing" throws
    // PdfSupportMissing, "other" a generic error, and anything else succeeds.
    ctx.render_pdf = [this](const std::string&, const std::string&, const std::string&,
                            const std::vector<ChatMessage>&, const fs::path& out, const std::optional<std::string>&,
                            bool) {
      if (pdf_failure == "missing") throw PdfSupportMissing();
      if (pdf_failure == "other") throw std::runtime_error("font exploded");
      test::write_text(out, "%PDF-1.4 fake");
    };
    ctx.have_pdf = true;
    ctx.show_pdf_dependency_warning = [this] { ++pdf_warnings; };
    // The policy marks every message and counts its calls, so a test can see how often it ran per
    // save.
    ctx.apply_image_embed_policy = [this](std::vector<ChatMessage>& msgs) {
      ++policy_calls;
      for (auto& m : msgs) m.text += " [policy]";
    };
    ctx.current_save_dir = [this] { return save_root(); };
    return ctx;
  }

  SaveRequest request() {
    SaveRequest r;
    r.render_title = "Title";
    r.url = "https://chatgpt.com/c/abc";
    r.ts = "2025-01-31 09:15:02";
    r.messages = {ChatMessage{"user", "hello", {}, {}, {}, {}, false, {}, {}}};
    r.base = "2025_01_31_Title";
    return r;
  }

  fs::path save_root() const { return profile.root() / "saves"; }

  test::IsolatedProfile profile;
  VendorSpec vendor{"chatgpt", "ChatGPT_Conversation", {"chatgpt_conversation", "new chat", "chatgpt"}, "", "", ""};
  std::string failing_format;
  std::string pdf_failure;
  int pdf_warnings = 0;
  int policy_calls = 0;
};

// A non-empty OUTPUT_FORMATS wins. It is comma-split, trimmed and case-folded, and unknown names
// are dropped. An empty value falls through to OUTPUT_FORMAT. If only unknown names remain, the
// stored setting is used. A stored string is split the same way. Non-string array items are
// ignored, and an empty or non-list value means html.
TEST_F(OutputTest, FormatSetFromEnvironmentThenSettings) {
  struct Case {
    std::optional<std::string> formats_env, format_env;
    Json stored;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"PDF, md ,xyz", std::nullopt, Json::array({"html"}), {"pdf", "md"}},
      {"", "txt", Json::array({"html"}), {"txt"}},
      {"xyz", std::nullopt, Json::array({"md"}), {"md"}},
      {std::nullopt, std::nullopt, Json::array(), {"html"}},
      {std::nullopt, std::nullopt, "MD, Txt", {"md", "txt"}},
      {std::nullopt, std::nullopt, Json::array({" PDF ", 3}), {"pdf"}},
      {std::nullopt, std::nullopt, 17, {"html"}},
  };
  for (const auto& c : cases) {
    profile.env().set("OUTPUT_FORMATS", c.formats_env);
    profile.env().set("OUTPUT_FORMAT", c.format_env);
    // Each case sets both variables, so nothing from the previous case leaks into the next.
    EXPECT_EQ(current_output_set(Json{{"OUTPUT_FORMAT", c.stored}}), c.expected) << c.stored.dump();
  }
}

// With USE_KIVO_LOG_SUBFOLDER off, the default's last component is dropped. SAVE_DIRECTORY is
// trimmed and gets the default's last folder name appended. The environment variable beats the
// stored value.
TEST_F(OutputTest, SaveFolderResolution) {
  const fs::path def = profile.root() / "app" / "ChatGPT_KIVO_Log";
  EXPECT_EQ(current_save_dir(def, Json::object()), def);
  EXPECT_EQ(current_save_dir(def, Json{{"USE_KIVO_LOG_SUBFOLDER", false}}), profile.root() / "app");
  EXPECT_EQ(current_save_dir(def, Json{{"SAVE_DIRECTORY", " /data/chats "}}), fs::path("/data/chats/ChatGPT_KIVO_Log"));
  EXPECT_EQ(current_save_dir(def, Json{{"SAVE_DIRECTORY", "/data/chats"}, {"USE_KIVO_LOG_SUBFOLDER", false}}),
            fs::path("/data/chats"));
  profile.env().set("SAVE_DIRECTORY", "/env/chats");
  EXPECT_EQ(current_save_dir(def, Json{{"SAVE_DIRECTORY", "/data/chats"}}), fs::path("/env/chats/ChatGPT_KIVO_Log"));
}

// Subfolders nest in a fixed order after the format folder: Temporary Chat, Group Chat, Code, then
// the project. Each appears only when its setting is on.
TEST_F(OutputTest, FolderOfEachFormat) {
  const fs::path root = "/s";
  Json all_on = {{"USE_TEMPORARY_CHAT_SUBFOLDER", true}, {"USE_GROUP_CHAT_SUBFOLDER", true},
                 {"USE_CODE_CHAT_SUBFOLDER", true}, {"USE_PROJECT_SUBFOLDER", true}};
  ChatPlacement temp_in_project{true, "Work", false, false};
  EXPECT_EQ(output_dir_for("html", root, temp_in_project, all_on), fs::path("/s/html/Temporary Chat/Work"));
  ChatPlacement everything{true, "Work", true, true};
  EXPECT_EQ(output_dir_for("md", root, everything, all_on), fs::path("/s/md/Temporary Chat/Group Chat/Code/Work"));
  EXPECT_EQ(output_dir_for("md", root, everything, Json::object()), fs::path("/s/md"));

  // A format's own directory still gets the format subfolder. Turning off a format's subfolder
  // puts its files at the root, and other formats are unaffected.
  Json own = {{"HTML_SAVE_DIRECTORY", "/own"}, {"USE_TXT_SUBFOLDER", false}};
  EXPECT_EQ(output_dir_for("html", root, {}, own), fs::path("/own/html"));
  EXPECT_EQ(output_dir_for("txt", root, {}, own), fs::path("/s"));
  EXPECT_EQ(output_dir_for("pdf", root, {}, own), fs::path("/s/pdf"));
}

// Formats are written in a fixed order, md, html, txt, pdf, whatever order the settings list. A
// repeated save gets " (1)" instead of overwriting.
TEST_F(OutputTest, WritesEachFormatInOrderWithoutOverwriting) {
  settings({{"OUTPUT_FORMAT", {"pdf", "html", "md", "txt"}}});
  testing::internal::CaptureStdout();
  auto first = render_save_outputs_impl(context(), request(), vendor).written;
  auto second = render_save_outputs_impl(context(), request(), vendor).written;
  const std::string console = testing::internal::GetCapturedStdout();

  const fs::path root = save_root();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], root / "md" / "2025_01_31_Title.md");
  EXPECT_EQ(first[1], root / "html" / "2025_01_31_Title.html");
  EXPECT_EQ(first[2], root / "txt" / "2025_01_31_Title.txt");
  EXPECT_EQ(first[3], root / "pdf" / "2025_01_31_Title.pdf");
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[1], root / "html" / "2025_01_31_Title (1).html");
  EXPECT_EQ(second[3], root / "pdf" / "2025_01_31_Title (1).pdf");
  EXPECT_EQ(read_text(first[1]), "html|Title|https://chatgpt.com/c/abc|1|-|normal\n");
  EXPECT_EQ(read_text(first[3]), "%PDF-1.4 fake");
  // The image policy runs once per save, not once per format.
  EXPECT_EQ(policy_calls, 2);  // once per save
  EXPECT_NE(console.find("Saved: " + first[0].string() + "\n"), std::string::npos);
}

TEST_F(OutputTest, FailingFormatIsSkippedAndLeavesNoFile) {
  settings({{"OUTPUT_FORMAT", {"md", "html"}}});
  failing_format = "md";
  const SaveOutcome outcome = render_save_outputs_impl(context(), request(), vendor);
  const auto& written = outcome.written;
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].extension(), ".html");
  EXPECT_FALSE(fs::exists(save_root() / "md" / "2025_01_31_Title.md"));
  // A save with some formats written and some failed reports partial().
  EXPECT_TRUE(outcome.partial());
  ASSERT_EQ(outcome.failed.size(), 1u);
  EXPECT_EQ(outcome.failed[0].fmt, "md");
  EXPECT_EQ(outcome.failed[0].reason, "render_failed");
}

// A missing PDF backend is announced through the dependency warning both when have_pdf is false
// and when PdfSupportMissing is thrown. Any other PDF error is only printed as a "[WARN]" line.
TEST_F(OutputTest, PdfUnavailableOrFailingNeverStopsTheOtherFormats) {
  settings({{"OUTPUT_FORMAT", {"html", "pdf"}}});
  SaveContext no_pdf = context();
  no_pdf.have_pdf = false;
  auto written = render_save_outputs_impl(no_pdf, request(), vendor).written;
  EXPECT_EQ(written.size(), 1u);
  EXPECT_EQ(pdf_warnings, 1);

  pdf_failure = "missing";
  written = render_save_outputs_impl(context(), request(), vendor).written;
  EXPECT_EQ(written.size(), 1u);
  EXPECT_EQ(pdf_warnings, 2);

  pdf_failure = "other";
  testing::internal::CaptureStdout();
  written = render_save_outputs_impl(context(), request(), vendor).written;
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[WARN] PDF save failed: font exploded"), std::string::npos);
  EXPECT_EQ(written.size(), 1u);
  EXPECT_EQ(pdf_warnings, 2);
  EXPECT_FALSE(fs::exists(save_root() / "pdf") && !fs::is_empty(save_root() / "pdf"))
      << "no empty or partial PDF stays behind";
}

// base_dir replaces the save folder. A base that sanitises to nothing falls back to the vendor's
// default name, the VendorSpec's second field.
TEST_F(OutputTest, PrecomputedFolderAndEmptyBaseName) {
  settings({{"OUTPUT_FORMAT", {"txt"}}});
  SaveRequest r = request();
  r.base_dir = profile.root() / "import";
  r.base = " ._ ";
  auto written = render_save_outputs_impl(context(), r, vendor).written;
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], profile.root() / "import" / "txt" / "ChatGPT_Conversation.txt");
}

TEST_F(OutputTest, UniqueNamesWhenEveryNumberIsTakenAndUnderRaces) {
  const fs::path dir = profile.root() / "names";
  fs::create_directories(dir);
  test::write_text(dir / "a.md", "old");
  // With "a.md" and "a (1)" to "a (999)" all taken, the writer must still find a fresh name
  // without touching any of them.
  for (int i = 1; i <= 999; ++i) test::write_text(dir / ("a (" + std::to_string(i) + ").md"), "old");
  // The writer receives a temporary path and fills it. write_new_document then gives that file its
  // final name.
  auto text = [](const std::string& body) { return [body](const fs::path& tmp) { write_document_file(tmp, body); }; };
  const fs::path extra = write_new_document(dir, "a", "md", text("new"));
  EXPECT_FALSE(extra.filename().string().starts_with("a.md"));
  EXPECT_EQ(read_text(extra), "new");
  EXPECT_EQ(read_text(dir / "a (999).md"), "old");

  // Eight threads racing for the same name all get a file of their own, none overwritten.
  std::vector<fs::path> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { got[i] = write_new_document(dir, "race", "html", text(std::to_string(i))); });
  for (auto& th : threads) th.join();
  std::set<fs::path> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(read_text(got[i]), std::to_string(i));

  // A target folder that does not exist is an error, not something the writer creates.
  EXPECT_THROW(write_new_document(dir / "missing", "x", "md", text("x")), std::runtime_error);
}

TEST_F(OutputTest, AFolderThatCannotTakeTheFileIsAFailureWithItsReason) {
  settings({{"OUTPUT_FORMAT", {"md", "html"}}});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
    bool needs_non_root;
  };
  const fs::path root = save_root();
  // The first case puts files where the format folders should be. The second makes both folders
  // read-only, which root ignores, so that case is skipped when running as root.
  const std::vector<Case> cases = {
      // A file stands where the save folder's format folder should be.
      {"file instead of folder", [&] { fs::create_directories(root); test::write_text(root / "md", "x"); test::write_text(root / "html", "x"); },
       "not_a_folder", false},
      // The save folder cannot be written.
      {"read-only folder",
       [&] {
         fs::create_directories(root / "md");
         fs::create_directories(root / "html");
         fs::permissions(root / "md", fs::perms::owner_read | fs::perms::owner_exec);
         fs::permissions(root / "html", fs::perms::owner_read | fs::perms::owner_exec);
       },
       "permission", true},
  };
  for (const auto& c : cases) {
    if (c.needs_non_root && ::geteuid() == 0) {
      std::printf("[  SKIPPED ] %s: root writes into read-only folders\n", c.name);
      continue;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    c.arrange();
    testing::internal::CaptureStdout();
    const SaveOutcome outcome = render_save_outputs_impl(context(), request(), vendor);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(outcome.any_written()) << c.name;
    ASSERT_EQ(outcome.failed.size(), 2u) << c.name;
    for (const auto& f : outcome.failed) {
      EXPECT_EQ(f.reason, c.reason) << c.name << " " << f.fmt << ": " << f.detail;
      // Each failure's folder field is the format folder it tried, so the message can name it.
      EXPECT_EQ(f.folder, root / f.fmt) << c.name;
    }
    EXPECT_NE(describe_failures(outcome.failed).find((root / "md").string()), std::string::npos);
    // Write permission is restored before listing, so files_below and the next iteration's
    // remove_all can enter the folder.
    fs::permissions(root / "md", fs::perms::owner_all, ec);
    fs::permissions(root / "html", fs::perms::owner_all, ec);
    // Only the format entries themselves may remain, with no temporaries.
    for (const auto& f : files_below(root)) EXPECT_TRUE(f == "md" || f == "html") << c.name << ": left " << f;
  }
}

TEST_F(OutputTest, NothingPartialEverStandsUnderAFinalName) {
  settings({{"OUTPUT_FORMAT", {"pdf", "md"}}});
  SaveContext ctx = context();
  const fs::path pdf_dir = save_root() / "pdf";
  std::vector<std::string> seen_during_render;
  // The renderer writes a little and dies: neither a 0-byte nor a partial PDF may stay.
  ctx.render_pdf = [&](const std::string&, const std::string&, const std::string&, const std::vector<ChatMessage>&,
                       const fs::path& out, const std::optional<std::string>&, bool) {
    // During rendering the only file in the folder is the temporary the renderer was handed, named
    // ".kivo-part-".
    seen_during_render = files_below(pdf_dir);
    EXPECT_EQ(out.parent_path(), pdf_dir);
    EXPECT_TRUE(out.filename().string().starts_with(".kivo-part-")) << out;
    test::write_text(out, "%PDF-1.4 half");
    throw std::runtime_error("cairo gave up");
  };
  testing::internal::CaptureStdout();
  const SaveOutcome outcome = render_save_outputs_impl(ctx, request(), vendor);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(seen_during_render.size(), 1u);
  EXPECT_TRUE(seen_during_render[0].starts_with(".kivo-part-")) << "only the temporary exists while rendering";
  EXPECT_EQ(outcome.written_formats, std::vector<std::string>{"md"});
  // The renderer wrote half a PDF and threw, yet the temporary is removed and md is still written.
  EXPECT_TRUE(files_below(pdf_dir).empty()) << "the failed PDF's temporary is gone";

  // A renderer that writes nothing at all is a failure too, not an empty document.
  ctx.render_pdf = [](const std::string&, const std::string&, const std::string&, const std::vector<ChatMessage>&,
                      const fs::path&, const std::optional<std::string>&, bool) {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(render_save_outputs_impl(ctx, request(), vendor).failed.size(), 1u);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(files_below(pdf_dir).empty());
}

// A pid no process has: a child that has ended and been reaped.
pid_t ended_pid() {
  // The child exits at once. Once waitpid reaps it, its pid names no live process, unless the
  // system hands it out again.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Temporaries named ".kivo-part-<pid>-<12 hex>" go at once if the pid has ended, and go if old
// even with a live pid. The bare "<12 hex>" form goes only when old. A different pattern,
// extension or upper-case hex is never removed, nor is a document. The return value counts the
// files removed.
TEST_F(OutputTest, LeftoverTemporariesGoWhenNoRunningSaveOwnsThem) {
  const fs::path dir = save_root() / "html" / "Project";
  fs::create_directories(dir);
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // The parent of the test process stays alive for the whole test, so its pid is taken as live.
  const std::string dead = std::to_string(ended_pid()), alive = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool old;
    bool goes;
    const char* why;
  };
  const std::vector<Case> cases = {
      {".kivo-part-" + dead + "-0123456789ab.pdf", false, true, "its program ended: gone at once"},
      {".kivo-part-" + dead + "-0123456789ac.part", false, true, "an attachment copy of an ended program"},
      {".kivo-part-" + alive + "-0123456789ad.md", false, false, "a live pid, unlocked for a moment: being created"},
      {".kivo-part-" + alive + "-0123456789ae.html", true, true, "a live pid unlocked for long: the pid was reused"},
      {".kivo-part-0123456789ab.html", true, true, "an earlier version's, old"},
      {".kivo-part-ffffffffffff.part", true, true, "an earlier version's attachment copy, old"},
      {".kivo-part-bbbbbbbbbbbb.md", false, false, "an earlier version's, fresh"},
      {".kivo-part-notours.html", true, false, "not our pattern"},
      {".kivo-part-0123456789ab.docx", true, false, "not one of our extensions"},
      {".kivo-part-0123456789AB.html", true, false, "upper-case hex is not ours"},
      {"2025 chat.html", true, false, "a document"},
  };
  for (const auto& c : cases) {
    test::write_text(dir / c.name, "x");
    // The file is backdated by two hours, past whatever age the cleanup treats as old.
    if (c.old) fs::last_write_time(dir / c.name, old_time);
  }
  // A link to a folder elsewhere is not followed.
  const fs::path elsewhere = profile.root() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string outside = ".kivo-part-" + dead + "-cccccccccccc.html";
  test::write_text(elsewhere / outside, "x");
  // The symlinked folder holds a dead pid's temporary, which must survive because links are not
  // followed.
  fs::create_directory_symlink(elsewhere, save_root() / "link");

  const std::size_t gone = std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.goes; });
  EXPECT_EQ(remove_orphaned_part_files(save_root()), gone);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.goes) << c.name << ": " << c.why;
  EXPECT_TRUE(fs::exists(elsewhere / outside));
}

// Runs write_new_document in a child process whose renderer waits until the parent closes the
// pipe (or the child is killed); returns the child's pid once its temporary exists.
pid_t save_in_other_process(const fs::path& dir, int& release_fd) {
  // "ready" tells the parent the temporary exists. "release" blocks the child's renderer until the
  // parent closes its write end or kills the child.
  int ready[2], release[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    try {
      write_new_document(dir, "slow", "pdf", [&](const fs::path& tmp) {
        char c = 0;
        (void)!::write(ready[1], "r", 1);
        (void)!::read(release[0], &c, 1);
        test::write_text(tmp, "%PDF-1.4 slow");
      });
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  // The read gets 1 byte only if the child's renderer started. If the child died first, the read
  // sees end of file and the function returns -1.
  const bool started = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  release_fd = release[1];
  return started ? child : -1;
}

TEST_F(OutputTest, ARunningSaveKeepsItsTemporaryAndAKilledOnesGoesAtTheNextCleanUp) {
  const fs::path dir = save_root() / "pdf";
  fs::create_directories(dir);
  auto temporaries = [&] {
    std::vector<std::string> out;
    for (const auto& f : files_below(dir))
      if (f.starts_with(".kivo-part-")) out.push_back(f);
    return out;
  };

  // A save in this process, on another thread.
  std::promise<void> rendering, release;
  std::thread saving([&] {
    write_new_document(dir, "here", "pdf", [&](const fs::path& tmp) {
      rendering.set_value();
      release.get_future().wait();
      test::write_text(tmp, "%PDF-1.4 here");
    });
  });
  rendering.get_future().wait();
  ASSERT_EQ(temporaries().size(), 1u);
  // The temporary is backdated an hour to show that age alone does not remove a temporary whose
  // save holds it.
  fs::last_write_time(dir / temporaries()[0], fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(remove_orphaned_part_files(save_root()), 0u) << "however old, a locked temporary stays";
  release.set_value();
  saving.join();
  EXPECT_TRUE(fs::exists(dir / "here.pdf"));

  // A save in another program: kept while it runs, gone once it was killed.
  int release_fd = -1;
  const pid_t child = save_in_other_process(dir, release_fd);
  ASSERT_GT(child, 0);
  ASSERT_EQ(temporaries().size(), 1u);
  EXPECT_EQ(remove_orphaned_part_files(save_root()), 0u);
  EXPECT_EQ(temporaries().size(), 1u);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(release_fd);
  EXPECT_EQ(remove_orphaned_part_files(save_root()), 1u) << "the killed save's temporary goes, however fresh";
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(OutputTest, TheFoldersToCleanAreTheSaveFolderAndEachFormatsOwnFolderOncePerRun) {
  const fs::path root = save_root();
  const fs::path own = profile.root() / "pdfs";
  // A format's own directory is cleaned as its format subfolder. It is left out when it already
  // lies inside the save root, whose walk covers it.
  EXPECT_EQ(part_file_roots(root, Json::object()), std::vector<fs::path>{root});
  EXPECT_EQ(part_file_roots(root, Json{{"PDF_SAVE_DIRECTORY", own.string()}}),
            (std::vector<fs::path>{root, own / "pdf"}));
  EXPECT_EQ(part_file_roots(root, Json{{"MD_SAVE_DIRECTORY", (root / "inside").string()}}),
            std::vector<fs::path>{root});

  // Walked once per run: a leftover appearing after the first walk waits for the next run.
  const fs::path dir = profile.root() / "once" / "html";
  fs::create_directories(dir);
  const std::string dead = std::to_string(ended_pid());
  test::write_text(dir / (".kivo-part-" + dead + "-000000000001.html"), "");
  // Starting a run walks the root and its format folders once, recording each folder as done.
  clear_part_files_at_start(profile.root() / "once", Json::object());
  EXPECT_FALSE(fs::exists(dir / (".kivo-part-" + dead + "-000000000001.html")));
  test::write_text(dir / (".kivo-part-" + dead + "-000000000002.html"), "");
  // A folder already walked in this run is skipped, so the second leftover stays until the next
  // run.
  clear_part_files_once(dir);
  EXPECT_TRUE(fs::exists(dir / (".kivo-part-" + dead + "-000000000002.html"))) << "a folder already walked";
}

TEST_F(OutputTest, LongNamesAreCutByBytesAtACharacterBoundaryKeepingTheirStart) {
  settings({{"OUTPUT_FORMAT", {"html"}}});
  std::string jp;
  // "日本語" is 9 bytes in UTF-8, so 120 repeats give 1080 bytes.
  for (int i = 0; i < 120; ++i) jp += "日本語";  // 1080 bytes
  SaveRequest r = request();
  r.base = "2025_01_31_093000_" + jp;
  const auto first = render_save_outputs_impl(context(), r, vendor);
  const auto second = render_save_outputs_impl(context(), r, vendor);
  ASSERT_EQ(first.written.size(), 1u) << describe_failures(first.failed);
  ASSERT_EQ(second.written.size(), 1u) << describe_failures(second.failed);
  for (const fs::path& p : {first.written[0], second.written[0]}) {
    const std::string name = p.filename().string();
    // The 255-byte limit covers the whole name, including the " (1)" suffix and the extension, and
    // the start of the name is kept.
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_TRUE(name.starts_with("2025_01_31_093000_日本語")) << name;
    EXPECT_EQ(utf8_decode(name).find(U'\uFFFD'), std::u32string::npos) << "cut inside a character: " << name;
    EXPECT_TRUE(name.ends_with(".html"));
  }
  EXPECT_TRUE(second.written[0].filename().string().ends_with(" (1).html"));
}

TEST_F(OutputTest, ProjectsAndNamesFromThePageStayInsideTheSaveFolder) {
  settings({{"OUTPUT_FORMAT", {"md"}}, {"USE_PROJECT_SUBFOLDER", true}});
  const fs::path root = save_root();
  struct Case {
    std::string project, base;
  };
  // The project and base come from the page. Traversal, absolute paths, separators and bidi
  // overrides must all be reduced to at most one project folder inside md/.
  const std::vector<Case> cases = {
      {"../../../../tmp/x", "plain"},
      {"..", "plain"},
      {"/etc", "plain"},
      {"a/../../b", "plain"},
      {"Work", "../../../escape"},
      {"Work", "a/b\\c"},
      {"\u202Egnp.exe", "evil\u202Egnp.exe"},
  };
  for (const auto& c : cases) {
    SaveRequest r = request();
    r.chat.project = c.project;
    r.base = c.base;
    const SaveOutcome outcome = render_save_outputs_impl(context(), r, vendor);
    ASSERT_EQ(outcome.written.size(), 1u) << c.project << " | " << c.base << ": " << describe_failures(outcome.failed);
    const fs::path p = outcome.written[0];
    EXPECT_TRUE(path_is_within(root / "md", p)) << p;
    EXPECT_TRUE(p.parent_path() == root / "md" || p.parent_path().parent_path() == root / "md")
        << "one project folder at most: " << p;
    EXPECT_EQ(p.string().find("\u202E"), std::string::npos) << p;
  }
  EXPECT_FALSE(fs::exists(profile.root() / "tmp"));

  // A project folder that is a link out of the save folder is refused, not followed.
  const fs::path outside = profile.root() / "outside";
  fs::create_directories(outside);
  // A project folder that is a link pointing out of the save folder is refused with
  // outside_save_folder, and nothing is written through it.
  fs::create_directory_symlink(outside, root / "md" / "Linked");
  SaveRequest r = request();
  r.chat.project = "Linked";
  const SaveOutcome refused = render_save_outputs_impl(context(), r, vendor);
  EXPECT_FALSE(refused.any_written());
  ASSERT_EQ(refused.failed.size(), 1u);
  EXPECT_EQ(refused.failed[0].reason, "outside_save_folder");
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(OutputTest, TitleHelpers) {
  auto msg = [](const std::string& role, const std::string& text) { return ChatMessage{role, text, {}, {}, {}, {}, false, {}, {}}; };
  // Only user messages can supply a title. Without one, the default is returned, or nullopt if
  // there is none.
  EXPECT_EQ(choose_title_from_messages({msg("assistant", "hi")}, true), std::nullopt);
  EXPECT_EQ(choose_title_from_messages({msg("assistant", "hi")}, true, "Default"), "Default");
  // Blank messages and leading blank lines are skipped. With sanitising on, ":" and "/" become "_"
  // and the "?" is dropped. With it off, the first line is only trimmed, and titles are cut to 120
  // characters.
  EXPECT_EQ(choose_title_from_messages({msg("user", "   \n  "), msg("user", "\n  How to: a/b?\nmore")}, true),
            "How to_ a_b");
  EXPECT_EQ(choose_title_from_messages({msg("user", "  How to: a/b?\nmore")}, false), "How to: a/b?");
  EXPECT_EQ(choose_title_from_messages({msg("user", std::string(300, 'q'))}, false)->size(), 120u);

  // Generic titles are matched after trimming and case folding, against the vendor's list and its
  // default name. An empty VendorSpec treats nothing as generic.
  EXPECT_TRUE(is_generic_chat_title("  New Chat ", vendor));
  EXPECT_TRUE(is_generic_chat_title("ChatGPT_Conversation", vendor));
  EXPECT_FALSE(is_generic_chat_title("Plans", vendor));
  EXPECT_FALSE(is_generic_chat_title("new chat", VendorSpec{}));
}

}  // namespace
}  // namespace kivo::save

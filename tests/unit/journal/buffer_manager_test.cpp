/*
 * Tests BufferManager, which keeps a journal per conversation: a JSONL file under a buffer folder
 * whose first line holds metadata and whose later lines are message records. The fixture builds a
 * manager for the chatgpt platform that logs into a vector. Tests drive it through open,
 * write_message or write_batch, update_meta, rename_to_real and the close calls, then read the
 * file back line by line. Restore, orphan scanning and purging are checked on journals written by
 * hand.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/text_util.h"
#include "journal/buffer_manager.h"
#include "support/test_env.h"

namespace kivo::journal {
namespace {

using test::read_text;
using test::write_text;

// Builds a data URI whose decoded payload is `bytes` copies of 0x89, so a test can predict the
// vault's content hash from the same bytes.
std::string png_data_uri(std::size_t bytes) {
  return "data:image/png;base64," + base64_encode(std::string(bytes, '\x89'));
}

class BufferTest : public ::testing::Test {
 protected:
  // The logger appends one line per call: the level, the message, then each context pair as
  // key=value. RestoreRules searches these lines for skipped counts.
  BufferManager manager(bool enabled = true, std::optional<int> days = std::nullopt) {
    return BufferManager("chatgpt", dir / "buffer", enabled, days,
                         [this](const std::string& level, const std::string& message, const LogContext& ctx) {
                           logged.push_back(level + ": " + message);
                           for (const auto& [k, v] : ctx) logged.back() += " " + k + "=" + v;
                         });
  }
  // Parses each non-empty line of a journal as JSON, so the metadata line is the first element.
  std::vector<Json> lines(const fs::path& p) {
    std::vector<Json> out;
    for (const auto& l : split(read_text(p), '\n'))
      if (!l.empty()) out.push_back(Json::parse(l));
    return out;
  }
  test::TempDir dir;
  std::vector<std::string> logged;
};

TEST_F(BufferTest, DisabledManagerTouchesNothing) {
  // A disabled manager returns a null handle from open. Every call on that null handle reports
  // false, and the buffer folder is never created.
  auto m = manager(false);
  auto h = m.open("abc", "Title", "https://x/c/abc");
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(m.update_meta(h.get(), "a", "b"));
  EXPECT_FALSE(m.write_message(h.get(), "1", "user", "hi"));
  EXPECT_FALSE(m.rename_to_real(h.get(), "real"));
  EXPECT_FALSE(m.close_only(h.get()));
  EXPECT_FALSE(fs::exists(dir / "buffer"));
}

TEST_F(BufferTest, OpenWritesAPrivateJournalWithMetadata) {
  auto m = manager();
  // An empty id gives a pending handle with a pending- id, and the title is stored trimmed.
  auto h = m.open("", "  Plan ", "https://chatgpt.com/");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->pending);
  EXPECT_TRUE(h->conversation_id.starts_with("pending-"));
  auto name = parse_journal_name(h->path.filename().string());
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->platform, "chatgpt");
  // The journal must be readable only by its owner (0600), and so must the folder (0700). If stat
  // failed, st stays zeroed and the checks fail.
  struct stat st{};
  ::stat(h->path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat((dir / "buffer").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto recs = lines(h->path);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["title"], "Plan");
  EXPECT_FALSE(m.update_meta(h.get(), "Plan", "https://chatgpt.com/")) << "unchanged metadata";
  EXPECT_TRUE(m.update_meta(h.get(), "Plan 2", "https://chatgpt.com/c/x"));
}

TEST_F(BufferTest, PlainRecordsDeduplicateBatchRecordsDoNot) {
  // The five records trace as follows. The first call writes with role lowered to user. The second
  // differs only in role case and is refused as a duplicate. New text under the same id is
  // written, and blank text is refused. Both batch records are written though identical. The empty
  // id and role get role message and a synth-message-1- id, at seq 5.
  auto m = manager();
  auto h = m.open("abc", "", "");
  EXPECT_TRUE(m.write_message(h.get(), "m1", "User", "hello"));
  EXPECT_FALSE(m.write_message(h.get(), "m1", "user", "hello"));
  EXPECT_TRUE(m.write_message(h.get(), "m1", "user", "hello again"));
  EXPECT_FALSE(m.write_message(h.get(), "m2", "user", "   "));
  EXPECT_TRUE(m.write_message(h.get(), "m1", "user", "hello", {}, {}, "b1", 0, 1));
  EXPECT_TRUE(m.write_message(h.get(), "m1", "user", "hello", {}, {}, "b2", 0, 1));
  EXPECT_TRUE(m.write_message(h.get(), "", "", "no id"));
  auto recs = lines(h->path);
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0]["role"], "user");
  EXPECT_EQ(recs[0]["content_hash"], "sha256:" + sha256_hex("hello"));
  EXPECT_EQ(recs[4]["seq"], 5);
  EXPECT_EQ(recs[4]["role"], "message");
  EXPECT_TRUE(recs[4]["msg_id"].get<std::string>().starts_with("synth-message-1-"));
}

TEST_F(BufferTest, WholeBatchIsAppendedInOneGo) {
  auto m = manager();
  auto h = m.open("abc", "", "");
  std::vector<ChatMessage> msgs(3);
  msgs[0] = {"user", "q", "id-1", {}, {}, {}, false, {}, {}};
  msgs[1] = {"assistant", "  ", std::nullopt, {}, {}, {}, false, {}, {}};  // blank: skipped
  msgs[2] = {"assistant", "a", std::nullopt, {{"x = 1", " py "}}, {}, {}, false, {}, {}};
  msgs[2].reasoning = "thought first";
  msgs[2].math = {{"x^2", true, "<math><msup><mi>x</mi><mn>2</mn></msup></math>"}};
  // Two of three messages are written. batch_index keeps the position in the input (2) and
  // batch_size the input count (3), while seq counts only written records. The code-block lang is
  // trimmed, and a blank batch id writes nothing.
  EXPECT_EQ(m.write_batch(h.get(), msgs, "1:t:3"), 2);
  EXPECT_EQ(m.write_batch(h.get(), msgs, "  "), 0);
  auto recs = lines(h->path);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["seq"], 1);
  EXPECT_EQ(recs[1]["seq"], 2);
  EXPECT_EQ(recs[1]["batch_index"], 2);
  EXPECT_EQ(recs[1]["batch_size"], 3);
  EXPECT_EQ(recs[1]["code_blocks"][0]["lang"], "py");
  EXPECT_EQ(h->seq, 2);
  // The reasoning survives a crash with the answer it belongs to.
  const auto restored = restored_messages(recs);
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0].reasoning, "");
  EXPECT_EQ(restored[1].reasoning, "thought first");
  // So do the formulas the page typeset.
  EXPECT_TRUE(restored[0].math.empty());
  ASSERT_EQ(restored[1].math.size(), 1u);
  EXPECT_EQ(restored[1].math[0].tex, "x^2");
  EXPECT_TRUE(restored[1].math[0].display);
  EXPECT_EQ(restored[1].math[0].mathml, "<math><msup><mi>x</mi><mn>2</mn></msup></math>");
}

// Artifact names and attached files come back from the journal as they went in; a message
// without them gains nothing.
TEST_F(BufferTest, ArtifactsAndAttachedFilesSurviveACrash) {
  auto m = manager();
  auto h = m.open("abc", "", "");
  std::vector<ChatMessage> msgs(2);
  msgs[0].role = "user";
  msgs[0].text = "summarise";
  // The second file has an empty name and mime and no size, to check that the missing size
  // survives as nullopt.
  msgs[0].attached_files = {{"notes.txt", "a <b> & c\n\nline 3", "text/plain", 42},
                            {"", "pasted", "", std::nullopt}};
  msgs[1].role = "assistant";
  msgs[1].text = "[[KIVO_CODE_BLOCK_0]] [[KIVO_CODE_BLOCK_1]]";
  msgs[1].code_blocks = {{"const x = 1;", "jsx", "Todo app", "todo_app.jsx"}, {"ls", "sh"}};
  ASSERT_EQ(m.write_batch(h.get(), msgs, "1:t:2"), 2);

  const auto recs = lines(h->path);
  ASSERT_EQ(recs.size(), 2u);
  // Empty fields are left out: the untitled code block has no title key, and the assistant record
  // has no attached_files key.
  EXPECT_FALSE(recs[1]["code_blocks"][1].contains("title"));
  EXPECT_FALSE(recs[1].contains("attached_files"));
  const auto restored = restored_messages(recs);
  ASSERT_EQ(restored.size(), 2u);
  ASSERT_EQ(restored[0].attached_files.size(), 2u);
  EXPECT_EQ(restored[0].attached_files[0].name, "notes.txt");
  EXPECT_EQ(restored[0].attached_files[0].text, "a <b> & c\n\nline 3");
  EXPECT_EQ(restored[0].attached_files[0].mime, "text/plain");
  EXPECT_EQ(restored[0].attached_files[0].size, 42u);
  EXPECT_EQ(restored[0].attached_files[1].text, "pasted");
  EXPECT_EQ(restored[0].attached_files[1].size, std::nullopt);
  ASSERT_EQ(restored[1].code_blocks.size(), 2u);
  EXPECT_EQ(restored[1].code_blocks[0].title, "Todo app");
  EXPECT_EQ(restored[1].code_blocks[0].file_name, "todo_app.jsx");
  EXPECT_EQ(restored[1].code_blocks[0].body, "const x = 1;");
  EXPECT_EQ(restored[1].code_blocks[1].title, "");
  EXPECT_TRUE(restored[1].attached_files.empty());
}

TEST_F(BufferTest, CloseOnlyDropsEmptyJournalsAndKeepsOthers) {
  // close_only removes a journal holding no message records and keeps one that has any, and a
  // closed handle refuses further writes. close_and_delete removes the file even when it has
  // content.
  auto m = manager();
  auto empty = m.open("e", "t", "");
  EXPECT_TRUE(m.close_only(empty.get()));
  EXPECT_FALSE(fs::exists(empty->path));
  auto full = m.open("f", "t", "");
  m.write_message(full.get(), "1", "user", "x");
  EXPECT_TRUE(m.close_only(full.get()));
  EXPECT_TRUE(fs::exists(full->path));
  EXPECT_FALSE(m.write_message(full.get(), "2", "user", "after close"));
  auto gone = m.open("g", "t", "");
  m.write_message(gone.get(), "1", "user", "x");
  EXPECT_TRUE(m.close_and_delete(gone.get()));
  EXPECT_FALSE(fs::exists(gone->path));
}

TEST_F(BufferTest, ImagesGoToTheVaultOnceAndComeBackOnRestore) {
  auto m = manager();
  auto h = m.open("", "t", "");
  // The 100-byte image goes to the vault; the 9 MiB one is over the 8 MiB limit and stays out of
  // it.
  const Json small = Json::array({{{"alt", "a"}, {"data_uri", png_data_uri(100)}}});
  const Json huge = Json::array({{{"alt", "big"}, {"data_uri", png_data_uri(9 * 1024 * 1024)}}});
  // Records land as 0 metadata, 1 and 2 batch b, 3 and 4 batch c. The vault file is named by the
  // SHA-256 of the decoded bytes plus .png. The repeat in batch c adds nothing, so
  // image_vault_bytes stays 100.
  m.write_message(h.get(), "1", "user", "pic", {}, small, "b", 0, 2);
  m.write_message(h.get(), "2", "user", "big pic", {}, huge, "b", 1, 2);
  m.write_message(h.get(), "1", "user", "pic", {}, small, "c", 0, 2);  // the same picture again
  m.write_message(h.get(), "2", "user", "big pic", {}, huge, "c", 1, 2);
  auto recs = lines(h->path);
  const std::string ref = recs[1]["image_blocks"][0]["img_ref"];
  EXPECT_EQ(ref, sha256_hex(std::string(100, '\x89')) + ".png");
  EXPECT_EQ(recs[2]["image_blocks"][0]["img_ref"], "") << "over 8 MiB";
  EXPECT_FALSE(recs[1]["image_blocks"][0].contains("data_uri")) << "no image data in the journal";
  EXPECT_EQ(h->image_vault_bytes, 100u);

  // The vault follows the journal when the real id arrives.
  ASSERT_TRUE(m.rename_to_real(h.get(), "real-id-1"));
  EXPECT_TRUE(h->path.filename().string().find("_real-id-1_") != std::string::npos);
  EXPECT_FALSE(m.rename_to_real(h.get(), "../../evil")) << "ids become file names";
  // Both batches are complete with size 2, so the later batch c is restored after the metadata,
  // three entries in all. The small image regains its data URI from the vault, and the oversized
  // one stays without one.
  auto restored = m.restore(h->path);
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(restored[1]["image_blocks"][0]["data_uri"], png_data_uri(100));
  EXPECT_FALSE(restored[2]["image_blocks"][0].contains("data_uri"));
}

// Journals written by hand: each case is a list of lines and the expected contents restored.
TEST_F(BufferTest, RestoreRules) {
  // Builds one record line in which seq is always 1 and msg_id defaults to the content, so only
  // the batch fields and line order tell records apart.
  auto rec = [](const std::string& content, std::optional<std::string> batch = {}, int index = 0, int size = 0,
                const std::string& id = "") {
    Json r = {{"seq", 1}, {"msg_id", id.empty() ? content : id}, {"role", "user"}, {"content", content}};
    if (batch) {
      r["batch_id"] = *batch;
      r["batch_index"] = index;
      r["batch_size"] = size;
    }
    return r.dump();
  };
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> expected;
    int skipped = 0;
  };
  // expected lists the contents restored after the metadata, and skipped is how many lines the
  // restore must report dropping. The truncated object and the bare array count 2, and the plain
  // record without msg_id counts 1. With no complete batch, the batch with most records wins: A
  // has 2 of 3, B has 1 of 5.
  std::vector<Case> cases = {
      {"complete beats a longer partial",
       {rec("a0", "A", 0, 5), rec("a1", "A", 1, 5), rec("a2", "A", 2, 5), rec("a3", "A", 3, 5), rec("a4", "A", 4, 5),
        rec("b0", "B", 0, 6), rec("b1", "B", 1, 6), rec("b2", "B", 2, 6)},
       {"a0", "a1", "a2", "a3", "a4"}},
      {"equal complete batches: the later one", {rec("a0", "A", 0, 1), rec("b0", "B", 0, 1)}, {"b0"}},
      {"larger complete batch wins", {rec("b0", "B", 0, 2), rec("b1", "B", 1, 2), rec("a0", "A", 0, 1)}, {"b0", "b1"}},
      {"no complete batch: most records", {rec("a0", "A", 0, 3), rec("a1", "A", 1, 3), rec("b2", "B", 2, 5)},
       {"a0", "a1"}},
      {"a repeated index keeps the later record", {rec("x", "A", 0, 1), rec("y", "A", 0, 1)}, {"y"}},
      {"damaged lines are skipped and counted",
       {rec("a0", "A", 0, 2), "{\"seq\": 2, \"content\": \"tor", "[1,2]", rec("a1", "A", 1, 2)},
       {"a0", "a1"},
       2},
      {"plain records: last per id in first-seen order",
       {rec("v1", {}, 0, 0, "m1"), rec("w", {}, 0, 0, "m2"), rec("v2", {}, 0, 0, "m1"), R"({"content": "no id"})"},
       {"v2", "w"},
       1},
      {"batches win over plain records", {rec("plain"), rec("a0", "A", 0, 1)}, {"a0"}},
  };
  auto m = manager();
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file named in the journal pattern, starting with a metadata line like
    // the one open writes.
    const fs::path p = dir / "buffer" / ("buffer_chatgpt_case" + std::to_string(++n) + "_2025-01-31T101500Z.jsonl");
    std::string text = Json{{"_meta", true}, {"title", "T"}, {"url", ""}}.dump() + "\n";
    for (const auto& l : c.lines) text += l + "\n";
    write_text(p, text);
    // Cleared so only this restore's log is matched. Its last line must name the skipped count
    // exactly when that count is above zero.
    logged.clear();
    auto restored = m.restore(p);
    ASSERT_FALSE(restored.empty()) << c.name;
    EXPECT_TRUE(restored[0].contains("_meta")) << c.name;
    std::vector<std::string> contents;
    for (std::size_t i = 1; i < restored.size(); ++i) contents.push_back(restored[i]["content"]);
    EXPECT_EQ(contents, c.expected) << c.name;
    const bool reported = !logged.empty() && logged.back().find("skipped=" + std::to_string(c.skipped)) != std::string::npos;
    EXPECT_EQ(reported, c.skipped > 0) << c.name;
  }
}

TEST_F(BufferTest, OrphansAreThisPlatformsJournalsOldestFirstAndAgeOut) {
  auto m = manager(true, 7);
  const fs::path b = dir / "buffer";
  // Writes a one-line journal and backdates its modification time by whole days to set the file's
  // age.
  auto touch = [&](const std::string& name, int days_old) {
    write_text(b / name, "{}\n");
    fs::last_write_time(b / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * days_old));
  };
  touch("buffer_chatgpt_aaa_2025-01-31T101500Z.jsonl", 8);
  touch("buffer_chatgpt_bbb_2025-01-31T101501Z.jsonl", 6);
  touch("buffer_claude_ccc_2025-01-31T101500Z.jsonl", 9);
  touch("buffer_chatgpt_bad name_2025.jsonl", 9);
  touch("notes.jsonl", 9);
  // Only this platform's files with well-formed journal names count, so the claude file, the name
  // with a space and notes.jsonl are left out. aaa, the older of the two, comes first.
  auto orphans = m.scan_orphans();
  ASSERT_EQ(orphans.size(), 2u);
  EXPECT_EQ(orphans[0].conversation_id, "aaa");
  // With a 7-day period, only aaa (8 days) is deleted. bbb at 6 days stays, and the 9-day claude
  // file is left alone because it belongs to another platform.
  EXPECT_EQ(m.auto_purge(), 1);
  EXPECT_FALSE(fs::exists(b / "buffer_chatgpt_aaa_2025-01-31T101500Z.jsonl"));
  EXPECT_TRUE(fs::exists(b / "buffer_chatgpt_bbb_2025-01-31T101501Z.jsonl"));
  EXPECT_TRUE(fs::exists(b / "buffer_claude_ccc_2025-01-31T101500Z.jsonl"));
  EXPECT_EQ(BufferManager("chatgpt", b, true).auto_purge(), 0) << "no keeping period, nothing deleted";
}

}  // namespace
}  // namespace kivo::journal

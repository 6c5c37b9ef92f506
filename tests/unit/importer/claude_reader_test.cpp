// Claude export reader on archives generated here.
#include "importer/claude_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "core/json.h"
#include "importer/claude_archive.h"
#include "importer/unplaced.h"
#include "support/test_env.h"
#include "zip_builder.h"

namespace kivo::importer::claude {
namespace {

using kivo::test::TempDir;
using ::testing::ElementsAre;

// Builds one exported message in the shape the reader consumes; created fills both created_at and
// updated_at. An empty text gives an empty content array rather than a text block, so a test can
// decide whether the message counts through content, attachments or files alone.
Json message(const std::string& uuid, const std::string& parent, const std::string& sender, const std::string& text,
             const std::string& created) {
  return {{"uuid", uuid},
          {"text", text},
          {"content", text.empty() ? Json::array() : Json::array({{{"type", "text"}, {"text", text}}})},
          {"sender", sender},
          {"created_at", created},
          {"updated_at", created},
          {"attachments", Json::array()},
          {"files", Json::array()},
          {"parent_message_uuid", parent}};
}

// Builds a conversation object. updated_at is written only when a non-empty value is given, so a
// test can leave it out and exercise the fallback from update time to creation time.
Json conversation(const std::string& uuid, const std::string& name, Json messages, const std::string& created,
                  const std::string& updated) {
  Json c = {{"uuid", uuid}, {"name", name}, {"created_at", created}, {"chat_messages", std::move(messages)}};
  if (!updated.empty()) c["updated_at"] = updated;
  return c;
}

// Held as a std::string so it can be passed as the parent argument of message(); a message whose
// parent is this marker starts a tree.
const std::string kRoot(kRootParent);
// Zero-pads the second so every timestamp has the same width and a larger argument is always the
// newer message: t(5) ends in ":05.000000Z" and t(12) in ":12.000000Z".
std::string t(int second) { return "2025-07-07T07:07:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + ".000000Z"; }

// Each test writes its archive into its own temporary directory; rows keeps the last listing so
// row() can find an entry by id.
class ImporterClaudeArchive : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<ConversationSummary> rows;

  // Writes a ZIP with top-level users.json and conversations.json. A non-empty extra_member adds a
  // second member, more/conversations.json, holding that raw text unchanged, which lets a test put
  // a single object there instead of an array. Every call rewrites the same claude.zip path.
  ExportZip make(const Json& conversations, const std::string& extra_member = "") {
    std::vector<std::pair<std::string, std::string>> files = {{"users.json", "[]"},
                                                              {"conversations.json", conversations.dump()}};
    if (!extra_member.empty()) files.emplace_back("more/conversations.json", extra_member);
    kivo::test::write_zip(dir / "claude.zip", kivo::test::members_of(files));
    return ExportZip(dir / "claude.zip");
  }
  // Linear search by conv_id that throws instead of returning a dangling value, so a missing row
  // fails the test where it is looked up.
  const ConversationSummary& row(const std::string& id) {
    for (const auto& r : rows) {
      if (r.conv_id == id) return r;
    }
    throw std::runtime_error("no row " + id);
  }
};

// q has two assistant replies, a1 (t2) and a2 (t3), and each gets a human follow-up. f1 (t5) is
// newer than f2 (t4), so the newest message picks q→a1→f1 even though a2 is newer than a1. The
// count is 3 of the 5 messages.
TEST_F(ImporterClaudeArchive, NewestBranchIsCountedAndHandedOut) {
  const Json branched = conversation(
      "b1", " Branches ",
      Json::array({message("q", kRoot, "human", "Question", t(1)), message("a1", "q", "assistant", "First", t(2)),
                   message("a2", "q", "assistant", "Second", t(3)), message("f1", "a1", "human", "On first", t(5)),
                   message("f2", "a2", "human", "On second", t(4))}),
      t(1), t(9));
  ExportZip zip = make(Json::array({branched}));
  ASSERT_EQ(zip.kind(), ExportKind::claude);
  rows = list_conversations(zip);
  ASSERT_EQ(rows.size(), 1u);
  // The listed title is trimmed, while the loaded object below keeps the name exactly as exported.
  EXPECT_EQ(rows[0].title, "Branches");
  EXPECT_EQ(rows[0].message_count, 3);  // q, a1, f1: the branch ending in the newest message
  EXPECT_TRUE(rows[0].has_branches);
  EXPECT_EQ(rows[0].image_count, 0);
  // A conversation read from the top-level conversations.json reports an empty source_member.
  EXPECT_EQ(rows[0].source_member, "");

  // The requested id has spaces around it and still finds b1.
  const auto loaded = load_conversation(zip, " b1 ");
  ASSERT_TRUE(loaded);
  // The loaded object names the chosen leaf of the branched tree, and its messages are compared
  // unchanged with the exported ones.
  EXPECT_EQ((*loaded)["current_leaf_message_uuid"], "f1");
  EXPECT_EQ((*loaded)["uuid"], "b1");
  EXPECT_EQ((*loaded)["name"], " Branches ");
  EXPECT_EQ((*loaded)["chat_messages"], branched["chat_messages"]);
  // The exported object had five keys, including created_at and updated_at. A size of 4 means only
  // the asserted uuid, name, chat_messages and the added leaf key are handed out.
  EXPECT_EQ(loaded->size(), 4u);
}

// Goes message by message through what counts. m1 has no text and only an attachment with a null
// name, so it does not count. m2 has blank text and empty content but a file with a title, so it
// counts. m3 counts through its tool_use block. m4 has blank text and a non-object content entry,
// so it does not count. The system message m5 does not count. m6 counts even though its sender is
// spelled "Human".
TEST_F(ImporterClaudeArchive, BodiesDecideWhatCounts) {
  Json nameless = message("m1", kRoot, "human", "", t(1));
  nameless["attachments"] = Json::array({{{"file_name", nullptr}, {"file_size", 0}}});
  Json named = message("m2", "m1", "assistant", "   ", t(2));
  named["content"] = Json::array();
  named["files"] = Json::array({{{"file_name", ""}, {"title", "notes.txt"}}});
  Json tool = message("m3", "m2", "assistant", "", t(3));
  tool["content"] = Json::array({{{"type", "tool_use"}, {"name", "search"}}});
  Json blank = message("m4", "m3", "human", " \n ", t(4));
  blank["content"] = Json::array({"not an object"});
  Json system = message("m5", "m4", "system", "Hidden instructions", t(5));
  Json upper = message("m6", "m5", "Human", "Shouting sender", t(6));
  ExportZip zip = make(Json::array({conversation("c", "Bodies", Json::array({nameless, named, tool, blank, system, upper}),
                                                 t(1), t(6))}));
  rows = list_conversations(zip);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message_count, 3);  // the named attachment, the tool use, the upper-case sender
}

TEST_F(ImporterClaudeArchive, ThinkingBlocksCountOnlyWhenTheyShowSomething) {
  // 2026 assistant messages open with a thinking block; hidden thinking keeps its summaries.
  const auto with = [](Json m, Json content) {
    m["content"] = std::move(content);
    return m;
  };
  // Hidden thinking with empty text, followed only by a token_budget block: nothing shows, so it
  // does not count.
  Json hidden = with(message("m1", kRoot, "assistant", "", t(1)),
                     Json::array({{{"type", "thinking"}, {"thinking", ""}, {"thinking_hidden", true}},
                                  {{"type", "token_budget"}}}));
  // The thinking is hidden but has a non-blank summary, so the summary makes it count.
  Json summarised = with(message("m2", "m1", "assistant", "", t(2)),
                         Json::array({{{"type", "thinking"}, {"thinking", "secret"}, {"thinking_hidden", true},
                                       {"summaries", Json::array({{{"summary", "Weighing two options"}}})}}}));
  Json shown = with(message("m3", "m2", "assistant", "", t(3)),
                    Json::array({{{"type", "thinking"}, {"thinking", "Let me check"}, {"thinking_hidden", false}}}));
  Json answer = with(message("m4", "m3", "assistant", "", t(4)),
                     Json::array({{{"type", "thinking"}, {"thinking", ""}, {"thinking_hidden", true}, {"summaries", Json::array()}},
                                  {{"type", "text"}, {"text", "The answer"}}}));
  // Its summaries are all blank, one as an object and one as a bare string, so this message does
  // not count.
  Json empty_summaries = with(message("m5", "m4", "assistant", "", t(5)),
                              Json::array({{{"type", "thinking"}, {"thinking_hidden", true}, {"summaries", Json::array({{{"summary", " "}}, "  "})}}}));
  ExportZip zip = make(Json::array({conversation("c", "Thinking", Json::array({hidden, summarised, shown, answer, empty_summaries}),
                                                 t(1), t(5))}));
  rows = list_conversations(zip);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message_count, 3);  // the summary, the visible thinking, the answer
}

// Listing sorts newest first by update time, falling back to creation time. single (created hour
// 9, no update) comes before newer (updated hour 8), then no-upd (created 07:10:27, no update),
// then older (updated 07:05). empty has no messages, no_uuid has an empty id and no_list has a
// null list, so none of the three is listed.
TEST_F(ImporterClaudeArchive, OrderSkipsAndSingleObjectMembers) {
  const Json no_updated = conversation("no-upd", "No update", Json::array({message("x", kRoot, "human", "hi", t(1))}),
                                       "2025-07-07T07:10:27Z", "");
  const Json newer = conversation("newer", "Newer", Json::array({message("y", kRoot, "human", "hi", t(1))}),
                                  "2025-07-07T07:00:00Z", "2025-07-07T08:00:00Z");
  const Json older = conversation("older", "Older", Json::array({message("z", kRoot, "human", "hi", t(1))}),
                                  "2025-07-07T07:00:00Z", "2025-07-07T07:05:00Z");
  const Json empty = conversation("empty", "Empty", Json::array(), t(1), t(1));
  Json no_uuid = conversation("", "No id", Json::array({message("w", kRoot, "human", "hi", t(1))}), t(1), t(1));
  Json no_list = conversation("no-list", "No list", Json::array(), t(1), t(1));
  no_list["chat_messages"] = nullptr;
  const Json single = conversation("single", "Single", Json::array({message("s", kRoot, "human", "hi", t(1))}),
                                   "2025-07-07T09:00:00Z", "");
  // The extra member holds one conversation object rather than an array, and its conversation is
  // still listed.
  ExportZip zip = make(Json::array({older, no_updated, empty, no_uuid, no_list, newer}), single.dump());
  rows = list_conversations(zip);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.conv_id);
  EXPECT_THAT(ids, ElementsAre("single", "newer", "no-upd", "older"));
  // With no updated_at, update_time is filled with create_time instead of being left empty.
  EXPECT_EQ(row("no-upd").update_time, row("no-upd").create_time);
  // Equals newer's updated_at string as seconds since the epoch, so the trailing Z is read as UTC.
  EXPECT_DOUBLE_EQ(*row("newer").update_time, 1751875200.0);

  int seen = 0;
  // The callback receives each conversation's raw JSON text, and returning false would stop the
  // walk. The limit of 100 is never reached here, so every object is visited.
  iter_conversations(zip, [&](std::string_view raw) {
    EXPECT_EQ(raw.front(), '{');
    return ++seen < 100;
  });
  EXPECT_EQ(seen, 7);  // every object of both members, listable or not
  EXPECT_TRUE(load_conversation(zip, "single"));
  // An empty id finds nothing, even though no_uuid's own uuid is empty.
  EXPECT_FALSE(load_conversation(zip, ""));
  EXPECT_FALSE(load_conversation(zip, "absent"));
  // A conversation whose chat_messages is null is not handed out.
  EXPECT_FALSE(load_conversation(zip, "no-list"));
  const auto empty_loaded = load_conversation(zip, "empty");  // a list, even an empty one, is handed out
  ASSERT_TRUE(empty_loaded);
  // With no messages there is no leaf to name, so the key holds an empty string.
  EXPECT_EQ((*empty_loaded)["current_leaf_message_uuid"], "");
}

TEST_F(ImporterClaudeArchive, ConversationsArchiveOf2026ListsAndLoadsEveryMessageShape) {
  // The archive holds conversations.json alone; older messages carry no parent links at all.
  Json opened = message("m1", "", "human", "Hi", t(1));
  // Without a parent_message_uuid key the messages form no tree; they are read in list order, as
  // asserted below.
  opened.erase("parent_message_uuid");
  // A null creation time does not stop the message from counting.
  opened["created_at"] = nullptr;
  Json thought = message("m2", "", "assistant", "", t(2));
  thought.erase("parent_message_uuid");
  thought["content"] =
      Json::array({{{"type", "thinking"}, {"thinking", "Plan"}, {"summaries", Json::array()}},
                   {{"type", "text"}, {"text", "Hello"}, {"citations", Json::array()}}});
  Json injected = message("m3", "", "human", "", t(3));
  injected.erase("parent_message_uuid");
  injected["content"] =
      Json::array({{{"type", "injected_prompt_block"}, {"text", "Project instructions"}},
                   {{"type", "text"}, {"text", "More"}}});
  injected["attachments"] =
      Json::array({{{"file_name", "notes.md"}, {"file_size", 5}, {"extracted_content", "notes"}}});
  injected["files"] = Json::array({{{"file_name", "photo.png"}}});
  Json reply = message("m4", "", "assistant", "Done", t(4));
  reply.erase("parent_message_uuid");
  const Json linear =
      conversation("linear", "Linear", Json::array({opened, thought, injected, reply}), t(1), t(4));

  // A tree whose newest message has no time of its own: the leaf falls to the newest timed one.
  Json untimed = message("u2", "u1", "assistant", "Untimed", t(5));
  // With both times null, u2 ranks below u3 even though it was built with a later t(5), as the
  // leaf check below shows.
  untimed["created_at"] = nullptr;
  untimed["updated_at"] = nullptr;
  const Json tree = conversation("tree", "Tree",
                                 Json::array({message("u1", kRoot, "human", "Q", t(1)), untimed,
                                              message("u3", "u1", "assistant", "Timed", t(3))}),
                                 t(1), t(5));
  // Different file name, and no users.json beside conversations.json; kind() and archive_contents
  // still recognise the archive.
  kivo::test::write_zip(
      dir / "conversations-000.zip",
      kivo::test::members_of({{"conversations.json", Json::array({linear, tree}).dump()}}));
  ExportZip zip(dir / "conversations-000.zip");
  ASSERT_EQ(zip.kind(), ExportKind::claude);
  EXPECT_EQ(archive_contents(zip), Contents::listable);
  rows = list_conversations(zip);
  ASSERT_EQ(rows.size(), 2u);
  // All four linear messages count, including the one that only has thinking plus text and the one
  // with an injected block, an attachment and a file.
  EXPECT_EQ(row("linear").message_count, 4);
  EXPECT_FALSE(row("linear").has_branches);
  // u1 has two children, so only u1 and the chosen u3 are counted.
  EXPECT_EQ(row("tree").message_count, 2);
  EXPECT_TRUE(row("tree").has_branches);

  const auto loaded = load_conversation(zip, "linear");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["chat_messages"],
            linear["chat_messages"]);  // blocks, attachments, files as exported
  EXPECT_FALSE(
      loaded->contains("current_leaf_message_uuid"));  // no branch to choose: read in order
  // u3 is the newest timed message, so it becomes the leaf in place of the untimed u2.
  EXPECT_EQ((*load_conversation(zip, "tree"))["current_leaf_message_uuid"], "u3");

  // The spool gets exactly what a single load hands out.
  std::map<std::string, std::string> spooled;
  std::vector<bool> members;
  // The first callback gets each conversation's id and raw text. The second is called once per
  // member with whether that member was read; this archive has one member, so one true.
  index_conversations(
      zip, [&](std::string_view id, std::string_view raw) { spooled.emplace(id, raw); },
      [&](bool ok) { members.push_back(ok); });
  EXPECT_THAT(members, ElementsAre(true));
  ASSERT_EQ(spooled.size(), 2u);
  // Each spooled text must parse to exactly what load_conversation returns, leaf key included for
  // tree and absent for linear.
  for (const auto& [id, raw] : spooled)
    EXPECT_EQ(Json::parse(raw), *load_conversation(zip, id)) << id;
}

// Shows that the contents are judged by what the members hold, not just by their names. A member
// of unknown kind, or none known at all, stays listable. users.json or memories.json alone means
// no conversations. A uuid-named member counts as a project only when its body has a project's
// shape.
TEST(ImporterClaudeContents, EachPieceOfASplitExportIsNamed) {
  TempDir dir;
  const std::string manifest =
      R"({"exports": [{"category": "conversations", "url": "https://e.example/conversations-000.zip?sig=1"}]})";
  const std::string project = R"({"uuid": "p", "name": "P", "prompt_template": "", "docs": []})";
  const std::string claude_conversations =
      Json::array({conversation("c", "C", Json::array({message("m", kRoot, "human", "hi", t(1))}),
                                t(1), t(1))})
          .dump();
  // One archive layout with the classification archive_contents must give for it.
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;
    Contents contents;
  };
  const std::vector<Case> cases = {
      {"conversations", {{"conversations.json", claude_conversations}}, Contents::listable},
      {"chatgpt", {{"conversations-000.json", "[]"}, {"user.json", "{}"}}, Contents::listable},
      {"nothing known", {{"readme.txt", "hi"}}, Contents::listable},
      {"manifest", {{"manifest-9d86139e-2026-09-10-21-25-17.json", manifest}}, Contents::manifest},
      {"users", {{"users.json", "[]"}}, Contents::no_conversations},
      {"memories", {{"memories.json", R"({"memory": "x"})"}}, Contents::no_conversations},
      {"projects archive",
       {{"470ad03f-0c43-43e6-a2e0-89ac4385bfcf.json", project}},
       Contents::no_conversations},
      {"uuid-named json of something else",
       {{"470ad03f-0c43-43e6-a2e0-89ac4385bfcf.json", "{}"}},
       Contents::listable},
  };
  // The same piece.zip path is rewritten for each case, so every case is judged on its own members
  // alone.
  for (const auto& c : cases) {
    kivo::test::write_zip(dir / "piece.zip", kivo::test::members_of(c.files));
    ExportZip zip(dir / "piece.zip");
    EXPECT_EQ(archive_contents(zip), c.contents) << c.label;
  }

  // Dropped without a ZIP around it.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"manifest-9d86139e.json", manifest},
      {"links.json", manifest},  // renamed, still names a conversations archive
      {"manifest.json", R"({"manifest_version": 3, "name": "x"})"},  // an extension's
      {"notes.json", R"({"url": "https://example.com/a.zip"})"},
      {"text.zip", "not an archive"},
  };
  // Paired with files by index. links.json is a manifest by content despite its name.
  // manifest.json has the right name but not the shape, and notes.json names a ZIP but not a
  // conversations export. text.zip is not a real archive.
  const std::vector<Contents> want = {Contents::manifest, Contents::manifest,
                                      Contents::not_an_archive, Contents::not_an_archive,
                                      Contents::not_an_archive};
  // file_contents classifies a loose file by its path without opening it as a ZIP first.
  for (std::size_t i = 0; i < files.size(); ++i) {
    kivo::test::write_bytes(dir / files[i].first, files[i].second);
    EXPECT_EQ(file_contents(dir / files[i].first), want[i]) << files[i].first;
  }
}

// Expected documents come in member order: projects.json first, then projects/1 and projects/2.
// The whitespace-only empty.md is dropped. own lists its docs before its name and still gets
// "Notes". The two Notes projects both keep their same-named a/b.md. A document without a filename
// is named from its uuid plus ".txt". The truncated broken.json is skipped without stopping the
// rest.
TEST(ImporterClaudeProjects, DocumentsOfBothProjectShapesAreWrittenOnce) {
  kivo::test::IsolatedProfile profile;
  TempDir dir, save;
  const Json listed = Json::array(
      {{{"uuid", "p1"},
        {"name", "社内ツール"},
        {"prompt_template", "Be brief"},
        {"docs",
         Json::array(
             {{{"uuid", "d1"}, {"filename", "requirements.md"}, {"content", "# Requirements"}},
              {{"uuid", "d2"}, {"filename", "empty.md"}, {"content", "  "}}})}}});
  // The name after the documents, and two projects whose names and documents repeat.
  const Json own = {{"docs", Json::array({{{"filename", "a/b.md"}, {"content", "one"}}})},
                    {"name", "Notes"}};
  const Json twin = {{"name", "Notes"},
                     {"docs", Json::array({{{"filename", "a/b.md"}, {"content", "two"}},
                                           {{"uuid", "d9"}, {"content", "nameless"}}})}};
  kivo::test::write_zip(dir / "claude.zip",
                        kivo::test::members_of({{"conversations.json", "[]"},
                                                {"users.json", "[]"},
                                                {"projects.json", listed.dump()},
                                                {"projects/1.json", own.dump()},
                                                {"projects/2.json", twin.dump()},
                                                {"projects/broken.json", "{\"name\": "}}));
  ExportZip zip(dir / "claude.zip");
  std::vector<std::string> seen;
  for (const auto& d : project_docs(zip))
    seen.push_back(d.project + "|" + d.file_name + "|" + d.content);
  EXPECT_THAT(seen, ElementsAre("社内ツール|requirements.md|# Requirements", "Notes|a/b.md|one",
                                "Notes|a/b.md|two", "Notes|d9.txt|nameless"));

  const fs::path folder = save.path() / "添付ファイル";
  for (int run = 0; run < 2; ++run) {  // a second run finds every file in place and adds none
    const UnplacedResult r = write_unplaced_claude(zip, save.path());
    // files stays 4 on the second run as well, so it counts documents already in place and not
    // only new writes.
    EXPECT_EQ(r.files, 4);
    EXPECT_EQ(r.folder, folder.string());
  }
  EXPECT_EQ(kivo::test::read_bytes(folder / "社内ツール - requirements.md"), "# Requirements");
  // The slash in "a/b.md" becomes an underscore, so the file lands directly in the folder.
  EXPECT_EQ(kivo::test::read_bytes(folder / "Notes - a_b.md"), "one");
  // The second document with the same project and file name gets " (2)" before its extension
  // instead of overwriting the first.
  EXPECT_EQ(kivo::test::read_bytes(folder / "Notes - a_b (2).md"), "two");
  EXPECT_EQ(kivo::test::read_bytes(folder / "Notes - d9.txt"), "nameless");
  EXPECT_TRUE(fs::exists(folder / "index.html"));
  // Four documents plus index.html: the second run left no duplicates.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 5);
}

TEST(ImporterClaudeLeaf, EqualTimesLoopsAndMissingTimes) {
  // Builds a MessageInfo with only the fields the leaf search reads; the update time defaults to
  // none.
  const auto info = [](std::string uuid, std::string parent, std::optional<double> created,
                       std::optional<double> updated = std::nullopt) {
    MessageInfo m;
    m.uuid = std::move(uuid);
    m.parent = std::move(parent);
    m.created = created;
    m.updated = updated;
    return m;
  };
  // Equal times: the later message in the list wins.
  std::vector<MessageInfo> tie = {info("a", "", 10), info("b", "a", 20), info("c", "a", 20)};
  // b and c tie at 20, and c wins only because it comes later in the list.
  EXPECT_EQ(find_leaf_uuid(tie), "c");
  // Missing creation time falls back to the update time, then to 0.
  std::vector<MessageInfo> fallback = {info("a", "", 10), info("b", "a", std::nullopt, 30), info("c", "a", std::nullopt)};
  // b falls back to its update time 30, c to 0 and a keeps 10, so b is newest.
  EXPECT_EQ(find_leaf_uuid(fallback), "b");
  // A single message with an empty uuid gives an empty leaf rather than a match.
  EXPECT_EQ(find_leaf_uuid({info("", "", 5)}), "");

  // A loop ends the walk without repeating a message.
  std::vector<MessageInfo> loop = {info("x", "z", 1), info("y", "x", 2), info("z", "y", 3)};
  std::vector<std::string> chain;
  for (const MessageInfo* m : leaf_chain(loop, "z")) chain.push_back(m->uuid);
  EXPECT_THAT(chain, ElementsAre("x", "y", "z"));
  // Unknown parents and the root marker end it too.
  std::vector<MessageInfo> rooted = {info("r", std::string(kRootParent), 1), info("s", "r", 2), info("o", "gone", 3)};
  chain.clear();
  for (const MessageInfo* m : leaf_chain(rooted, "s")) chain.push_back(m->uuid);
  EXPECT_THAT(chain, ElementsAre("r", "s"));
  // o's parent "gone" is not in the list, so the chain stops at o itself.
  EXPECT_EQ(leaf_chain(rooted, "o").size(), 1u);
  // A leaf id that is not in the list gives an empty chain.
  EXPECT_TRUE(leaf_chain(rooted, "nope").empty());
}

TEST(ImporterClaudeTime, IsoTimes) {
  // TZ is set to UTC so the zone-less string below has a fixed result; tzset makes the C library
  // reread TZ after the change.
  kivo::test::ScopedEnv tz("TZ", "UTC");
  tzset();
  EXPECT_DOUBLE_EQ(*parse_iso_time("2026-04-19T12:22:10.417314Z"), 1776601330.417314);
  // The +09:00 offset is subtracted, giving the same instant as the first string without its
  // fraction.
  EXPECT_DOUBLE_EQ(*parse_iso_time("2026-04-19T21:22:10+09:00"), 1776601330.0);
  EXPECT_DOUBLE_EQ(*parse_iso_time("2026-04-19 12:22:10"), 1776601330.0);  // no zone: local time
  EXPECT_DOUBLE_EQ(*parse_iso_time("1970-01-01T00:00:00Z"), 0.0);
  // A bare date parses as midnight of that day.
  EXPECT_DOUBLE_EQ(*parse_iso_time("2026-04-19"), 1776556800.0);
  // Rejected in turn: empty text, a word, month 13, trailing junk after the zone, and hour 25.
  for (const char* bad : {"", "yesterday", "2026-13-01T00:00:00Z", "2026-04-19T12:22:10Zjunk", "2026-04-19T25:00"}) {
    EXPECT_FALSE(parse_iso_time(bad)) << bad;
  }
  // tzset runs again after TZ changes so the library stops using the UTC setting for later tests.
  tz.set("TZ", std::nullopt);
  tzset();
}

}  // namespace
}  // namespace kivo::importer::claude

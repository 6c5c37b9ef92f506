// Claude export reader on archives generated here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "core/json.h"
#include "importer/claude_reader.h"
#include "support/test_env.h"
#include "zip_builder.h"

namespace kivo::importer::claude {
namespace {

using kivo::test::TempDir;
using ::testing::ElementsAre;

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

Json conversation(const std::string& uuid, const std::string& name, Json messages, const std::string& created,
                  const std::string& updated) {
  Json c = {{"uuid", uuid}, {"name", name}, {"created_at", created}, {"chat_messages", std::move(messages)}};
  if (!updated.empty()) c["updated_at"] = updated;
  return c;
}

const std::string kRoot(kRootParent);
std::string t(int second) { return "2025-07-07T07:07:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + ".000000Z"; }

class ImporterClaudeArchive : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<ConversationSummary> rows;

  ExportZip make(const Json& conversations, const std::string& extra_member = "") {
    std::vector<std::pair<std::string, std::string>> files = {{"users.json", "[]"},
                                                              {"conversations.json", conversations.dump()}};
    if (!extra_member.empty()) files.emplace_back("more/conversations.json", extra_member);
    kivo::test::write_zip(dir / "claude.zip", kivo::test::members_of(files));
    return ExportZip(dir / "claude.zip");
  }
  const ConversationSummary& row(const std::string& id) {
    for (const auto& r : rows) {
      if (r.conv_id == id) return r;
    }
    throw std::runtime_error("no row " + id);
  }
};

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
  EXPECT_EQ(rows[0].title, "Branches");
  EXPECT_EQ(rows[0].message_count, 3);  // q, a1, f1: the branch ending in the newest message
  EXPECT_TRUE(rows[0].has_branches);
  EXPECT_EQ(rows[0].image_count, 0);
  EXPECT_EQ(rows[0].source_member, "");

  const auto loaded = load_conversation(zip, " b1 ");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["current_leaf_message_uuid"], "f1");
  EXPECT_EQ((*loaded)["uuid"], "b1");
  EXPECT_EQ((*loaded)["name"], " Branches ");
  EXPECT_EQ((*loaded)["chat_messages"], branched["chat_messages"]);
  EXPECT_EQ(loaded->size(), 4u);
}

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
  Json hidden = with(message("m1", kRoot, "assistant", "", t(1)),
                     Json::array({{{"type", "thinking"}, {"thinking", ""}, {"thinking_hidden", true}},
                                  {{"type", "token_budget"}}}));
  Json summarised = with(message("m2", "m1", "assistant", "", t(2)),
                         Json::array({{{"type", "thinking"}, {"thinking", "secret"}, {"thinking_hidden", true},
                                       {"summaries", Json::array({{{"summary", "Weighing two options"}}})}}}));
  Json shown = with(message("m3", "m2", "assistant", "", t(3)),
                    Json::array({{{"type", "thinking"}, {"thinking", "Let me check"}, {"thinking_hidden", false}}}));
  Json answer = with(message("m4", "m3", "assistant", "", t(4)),
                     Json::array({{{"type", "thinking"}, {"thinking", ""}, {"thinking_hidden", true}, {"summaries", Json::array()}},
                                  {{"type", "text"}, {"text", "The answer"}}}));
  Json empty_summaries = with(message("m5", "m4", "assistant", "", t(5)),
                              Json::array({{{"type", "thinking"}, {"thinking_hidden", true}, {"summaries", Json::array({{{"summary", " "}}, "  "})}}}));
  ExportZip zip = make(Json::array({conversation("c", "Thinking", Json::array({hidden, summarised, shown, answer, empty_summaries}),
                                                 t(1), t(5))}));
  rows = list_conversations(zip);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message_count, 3);  // the summary, the visible thinking, the answer
}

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
  ExportZip zip = make(Json::array({older, no_updated, empty, no_uuid, no_list, newer}), single.dump());
  rows = list_conversations(zip);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.conv_id);
  EXPECT_THAT(ids, ElementsAre("single", "newer", "no-upd", "older"));
  EXPECT_EQ(row("no-upd").update_time, row("no-upd").create_time);
  EXPECT_DOUBLE_EQ(*row("newer").update_time, 1751875200.0);

  int seen = 0;
  iter_conversations(zip, [&](std::string_view raw) {
    EXPECT_EQ(raw.front(), '{');
    return ++seen < 100;
  });
  EXPECT_EQ(seen, 7);  // every object of both members, listable or not
  EXPECT_TRUE(load_conversation(zip, "single"));
  EXPECT_FALSE(load_conversation(zip, ""));
  EXPECT_FALSE(load_conversation(zip, "absent"));
  EXPECT_FALSE(load_conversation(zip, "no-list"));
  const auto empty_loaded = load_conversation(zip, "empty");  // a list, even an empty one, is handed out
  ASSERT_TRUE(empty_loaded);
  EXPECT_EQ((*empty_loaded)["current_leaf_message_uuid"], "");
}

TEST(ImporterClaudeLeaf, EqualTimesLoopsAndMissingTimes) {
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
  EXPECT_EQ(find_leaf_uuid(tie), "c");
  // Missing creation time falls back to the update time, then to 0.
  std::vector<MessageInfo> fallback = {info("a", "", 10), info("b", "a", std::nullopt, 30), info("c", "a", std::nullopt)};
  EXPECT_EQ(find_leaf_uuid(fallback), "b");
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
  EXPECT_EQ(leaf_chain(rooted, "o").size(), 1u);
  EXPECT_TRUE(leaf_chain(rooted, "nope").empty());
}

TEST(ImporterClaudeTime, IsoTimes) {
  kivo::test::ScopedEnv tz("TZ", "UTC");
  tzset();
  EXPECT_DOUBLE_EQ(*parse_iso_time("2026-04-19T12:22:10.417314Z"), 1776601330.417314);
  EXPECT_DOUBLE_EQ(*parse_iso_time("2026-04-19T21:22:10+09:00"), 1776601330.0);
  EXPECT_DOUBLE_EQ(*parse_iso_time("2026-04-19 12:22:10"), 1776601330.0);  // no zone: local time
  EXPECT_DOUBLE_EQ(*parse_iso_time("1970-01-01T00:00:00Z"), 0.0);
  EXPECT_DOUBLE_EQ(*parse_iso_time("2026-04-19"), 1776556800.0);
  for (const char* bad : {"", "yesterday", "2026-13-01T00:00:00Z", "2026-04-19T12:22:10Zjunk", "2026-04-19T25:00"}) {
    EXPECT_FALSE(parse_iso_time(bad)) << bad;
  }
  tz.set("TZ", std::nullopt);
  tzset();
}

}  // namespace
}  // namespace kivo::importer::claude

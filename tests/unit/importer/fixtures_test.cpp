// The readers against the sample exports and the figures recorded beside them (*.expect.json).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "core/json.h"
#include "importer/chatgpt_reader.h"
#include "importer/claude_reader.h"
#include "importer/file_types.h"
#include "importer/gemini_reader.h"
#include "support/test_env.h"

namespace kivo::importer {
namespace {

// Every sample archive and its recorded figures are read from the importer folder of the test data
// directory, which is fixed at build time through KIVO_TEST_DATA_DIR.
const fs::path kData = fs::path(KIVO_TEST_DATA_DIR) / "importer";

// The recorded figures sit beside the archive under its full name plus ".expect.json", so
// "claude.zip" maps to "claude.zip.expect.json".
Json expect_of(const std::string& zip_name) {
  return Json::parse(kivo::test::read_text(kData / (zip_name + ".expect.json")));
}

// A recorded null means the reader must report no time at all. Any other value must be present and
// equal as a double, so a missing time never passes against a recorded zero.
void expect_time(const std::optional<double>& got, const Json& want, const std::string& what) {
  if (want.is_null()) {
    EXPECT_FALSE(got) << what;
  } else {
    // ASSERT stops here so the empty optional is never dereferenced on the next line.
    ASSERT_TRUE(got) << what;
    EXPECT_DOUBLE_EQ(*got, want.get<double>()) << what;
  }
}

// Keeps the ids in the order the reader returned them, so comparing with list_order checks both
// which rows exist and how they are sorted.
std::vector<std::string> ids_of(const std::vector<ConversationSummary>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.conv_id);
  return out;
}

// Each parameter is an archive file name under kData, so every check below runs on both sample
// exports listed in the instantiation.
class ImporterChatGptFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(ImporterChatGptFixture, ListingMatchesTheRecordedFigures) {
  const Json expect = expect_of(GetParam());
  ExportZip zip(kData / GetParam());
  EXPECT_EQ(zip.kind(), ExportKind::chatgpt);
  std::vector<std::string> members;
  // Basenames are kept in the order conversation_members yields them, so the recorded list pins
  // that order as well as the set.
  for (auto* m : chatgpt::conversation_members(zip)) members.push_back(m->basename());
  EXPECT_EQ(members, expect["conversation_members"].get<std::vector<std::string>>());

  const auto rows = chatgpt::list_conversations(zip);
  EXPECT_EQ(ids_of(rows), expect["list_order"].get<std::vector<std::string>>());
  // Checked beside list_order so that the recorded count and the recorded order agree with each
  // other as well as with the reader.
  EXPECT_EQ(rows.size(), expect["conversations_listed"].get<std::size_t>());
  // Only conversations described in detail are looked up here; any other listed rows are covered
  // by list_order alone.
  for (const Json& want : expect["conversations"]) {
    const std::string id = want["id"];
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.conv_id == id; });
    ASSERT_NE(it, rows.end()) << id;
    EXPECT_EQ(it->title, want["title"]) << id;
    expect_time(it->create_time, want["create_time"], id + " create_time");
    expect_time(it->update_time, want["update_time"], id + " update_time");
    EXPECT_EQ(it->message_count, want["message_count"]) << id;
    EXPECT_EQ(it->image_count, want["image_count"]) << id;
    EXPECT_EQ(it->has_branches, want["has_branches"]) << id;
    EXPECT_EQ(it->is_archived, want["is_archived"]) << id;
    EXPECT_EQ(it->is_starred, want["is_starred"]) << id;
    EXPECT_EQ(it->source_member, want["source_member"]) << id;
  }
}

TEST_P(ImporterChatGptFixture, ConversationsAreHandedOutAsStoredWithTheirReferences) {
  const Json expect = expect_of(GetParam());
  ExportZip zip(kData / GetParam());
  std::map<std::string, std::string> member_text;
  // Whole members are read and keyed by basename so each loaded conversation can be searched for
  // inside the member named by its source_member.
  for (auto* m : chatgpt::conversation_members(zip)) member_text[m->basename()] = zip.read(*m);

  for (const Json& want : expect["conversations"]) {
    const std::string id = want["id"];
    const auto raw = chatgpt::load_conversation(zip, id);
    ASSERT_TRUE(raw) << id;
    // The exact bytes of the member, not a re-serialisation.
    EXPECT_NE(member_text.at(want["source_member"]).find(*raw), std::string::npos) << id;
    const Json parsed = Json::parse(*raw);
    // A record may carry its id as "conversation_id" or only as "id"; whichever is present must
    // equal the requested id.
    EXPECT_EQ(parsed.value("conversation_id", parsed.value("id", "")), id);

    const auto scan = chatgpt::scan_conversation(*raw, {.with_refs = true, .with_text_bytes = true});
    ASSERT_TRUE(scan) << id;
    // The scan's ids are copied without sorting and compared with the sorted recorded list, so
    // this check requires referenced_ids to iterate in ascending order.
    std::vector<std::string> refs(scan->referenced_ids.begin(), scan->referenced_ids.end());
    std::vector<std::string> want_refs = want["referenced_ids"];
    std::sort(want_refs.begin(), want_refs.end());
    EXPECT_EQ(refs, want_refs) << id;
    EXPECT_EQ(scan->text_bytes, want["sizes"]["text"].get<std::uint64_t>()) << id;

    // Both sides become (message id, file id, name) triples and are sorted, so only the set of
    // generated file references counts, not their order within a message.
    std::vector<std::tuple<std::string, std::string, std::string>> got_files, want_files;
    for (const auto& [msg_id, files] : chatgpt::collect_file_refs(*raw)) {
      for (const auto& f : files) got_files.emplace_back(msg_id, f.file_id, f.name);
    }
    for (const Json& f : want["generated_file_refs"]) want_files.emplace_back(f["message_id"], f["file_id"], f["name"]);
    std::sort(got_files.begin(), got_files.end());
    std::sort(want_files.begin(), want_files.end());
    EXPECT_EQ(got_files, want_files) << id;
  }
  // Each record is either listed or named in the optional not_listed array; for example 5 records
  // with 1 not listed must give 4 listed, and a missing not_listed counts as zero.
  EXPECT_EQ(expect["records_total"].get<std::size_t>() - expect.value("not_listed", Json::array()).size(),
            expect["conversations_listed"].get<std::size_t>());
}

// The name generator cuts each file name at its first dot, giving instance names chatgpt_single
// and chatgpt_split_edge.
INSTANTIATE_TEST_SUITE_P(Exports, ImporterChatGptFixture, ::testing::Values("chatgpt_single.zip", "chatgpt_split_edge.zip"),
                         [](const auto& p) { return p.param.substr(0, p.param.find('.')); });

TEST(ImporterChatGptFixtureImages, EdgeImagesAndUnreferencedFiles) {
  ExportZip zip(kData / "chatgpt_split_edge.zip");
  const AssetIndex assets = chatgpt::build_asset_index(zip);
  const auto block = [](const std::string& ref) {
    ImageBlock b;
    b.img_ref = ref;
    return b;
  };
  // One message carrying all four image references is enough, because attach_images_from_zip
  // counts each block on its own.
  std::vector<ChatMessage> messages(1);
  messages[0].image_blocks = {block("sediment://file_00000000a6e164b27ecaac4b4f3e5285"),  // exactly 8 MiB
                              block("sediment://file_00000000ac84a38d03113c278c761a4e"),  // 8 MiB + 1
                              block("file-service://file-2hFYz7pEsreWOZDlO5IqG0"),        // a PDF
                              block("file-service://file-bdvqBVNaM7navb9ohNb2YC")};       // two members, one id
  const auto r = chatgpt::attach_images_from_zip(messages, zip, assets);
  // The four blocks split into two filled, one too big and one missing; the 8 MiB + 1 block is the
  // one left without data, so exactly 8 MiB still passes the size limit.
  EXPECT_EQ(r.total, 4);
  EXPECT_EQ(r.filled, 2);
  EXPECT_EQ(r.too_big, 1);
  EXPECT_EQ(r.missing, 1);
  const auto& b = messages[0].image_blocks;
  EXPECT_EQ(b[0].title, "huge_8388608.png");
  EXPECT_FALSE(b[0].data_uri.empty());
  EXPECT_TRUE(b[1].data_uri.empty());
  EXPECT_EQ(b[2].title, "scan_as_image.pdf");
  EXPECT_EQ(b[3].title, "dup_second.jpg");  // the later member took the id

  // The files no conversation refers to are exactly the recorded unplaced ones.
  const auto referenced = chatgpt::referenced_file_ids(zip);
  std::vector<std::string> unplaced;
  for (const auto& [id, entry] : assets.items()) {
    if (!referenced.count(id)) unplaced.push_back(entry.name);
  }
  const Json expect = expect_of("chatgpt_split_edge.zip");
  std::vector<std::string> want;
  for (const Json& u : expect["unplaced"]) want.push_back(u["member"]);
  std::sort(unplaced.begin(), unplaced.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(unplaced, want);
  // And their first bytes name them as recorded.
  for (const Json& u : expect["unplaced"]) {
    const ExportEntry* e = assets.find(u["asset_id"].get<std::string>());
    ASSERT_NE(e, nullptr);
    // Only the first 512 bytes are read; each unplaced entry must be classified from that head
    // alone the same way the figures record it.
    const std::string head = zip.read_head(*e, 512);
    const auto mime = sniff_image_mime(head);
    EXPECT_EQ(mime.has_value(), u["is_image"].get<bool>()) << e->name;
    // An image takes its extension from the sniffed MIME type; anything else falls back to
    // sniff_other_extension on the same head.
    EXPECT_EQ(mime ? image_extension_for_mime(*mime) : sniff_other_extension(head), u["ext"]) << e->name;
  }
}

TEST(ImporterChatGptFixtureFiles, SameNameFromTwoFilesIsWrittenOnce) {
  ExportZip zip(kData / "chatgpt_split_edge.zip");
  const AssetIndex assets = chatgpt::build_asset_index(zip);
  const auto raw = chatgpt::load_conversation(zip, "69f8c849-39c8-88a7-a7be-c8a8f4794de7");
  ASSERT_TRUE(raw);
  ChatMessage m;
  m.role = "assistant";
  m.text = "Here it is.";
  m.msg_id = "942fb4b8-8770-4a8f-a5c4-0870fec800ce";
  std::vector<ChatMessage> messages = {m};
  kivo::test::IsolatedProfile profile;
  kivo::test::TempDir save;
  const auto r = chatgpt::attach_generated_files(messages, *raw, zip, assets, save.path());
  // Two references with the same shown name give two markers appended to the text but one written
  // file, so marked counts references while written counts distinct output files.
  EXPECT_EQ(r.marked, 2);
  EXPECT_EQ(r.written, 1);
  EXPECT_EQ(messages[0].text, "Here it is.\n\n[ファイル: output: final.txt]\n[ファイル: output: final.txt]");
  // The colon in the shown name becomes an underscore in the file name, and the written size must
  // equal the .dat member's size.
  EXPECT_EQ(fs::file_size(save.path() / "添付ファイル" / "output_ final.txt"),
            zip.find("file-bstdbSa9buJ2mo9QhUhBQr.dat").at(0)->size);
}

TEST(ImporterClaudeFixture, ListingLeavesAndChains) {
  const Json expect = expect_of("claude.zip");
  ExportZip zip(kData / "claude.zip");
  EXPECT_EQ(zip.kind(), ExportKind::claude);
  const auto rows = claude::list_conversations(zip);
  EXPECT_EQ(ids_of(rows), expect["list_order"].get<std::vector<std::string>>());
  for (const Json& want : expect["conversations"]) {
    const std::string id = want["id"];
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.conv_id == id; });
    ASSERT_NE(it, rows.end()) << id;
    EXPECT_EQ(it->title, want["title"]) << id;
    expect_time(it->create_time, want["create_time"], id);
    expect_time(it->update_time, want["update_time"], id);
    EXPECT_EQ(it->message_count, want["message_count"]) << id;
    EXPECT_EQ(it->has_branches, want["has_branches"]) << id;
    EXPECT_EQ(it->source_member, want["source_member"]) << id;

    const auto loaded = claude::load_conversation(zip, id);
    ASSERT_TRUE(loaded) << id;
    // The loaded record is the stored Claude JSON, so the leaf uuid and the message count are
    // checked on its raw fields.
    EXPECT_EQ((*loaded)["current_leaf_message_uuid"], want["leaf_uuid"]) << id;
    EXPECT_EQ((*loaded)["chat_messages"].size(), want["messages_total"].get<std::size_t>()) << id;
    // Only uuid and parent are filled in; a missing key becomes an empty string, which leaf_chain
    // receives as is.
    std::vector<claude::MessageInfo> infos;
    for (const Json& m : (*loaded)["chat_messages"]) {
      claude::MessageInfo info;
      info.uuid = m.value("uuid", "");
      info.parent = m.value("parent_message_uuid", "");
      infos.push_back(info);
    }
    // chain_length counts only the messages leaf_chain reaches from the recorded leaf, whereas
    // messages_total above counts every stored message.
    EXPECT_EQ(claude::leaf_chain(infos, want["leaf_uuid"]).size(), want["chain_length"].get<std::size_t>()) << id;
  }
}

class ImporterGeminiFixture : public ::testing::Test {
 protected:
  // The page's times are Japanese wall-clock times; read as local time they match the recorded
  // figures when the local zone is Japan's.
  kivo::test::ScopedEnv tz{"TZ", "Asia/Tokyo"};
  // tzset makes the C library reread TZ after the ScopedEnv member has set it, so local-time
  // conversions in the reader use Tokyo time.
  void SetUp() override { tzset(); }
  void TearDown() override {
    // TZ is cleared and reread so later tests go back to the process's default zone.
    tz.set("TZ", std::nullopt);
    tzset();
  }
};

TEST_F(ImporterGeminiFixture, ListingTitlesFilesAndUnplacedFiles) {
  const Json expect = expect_of("gemini_takeout.zip");
  ExportZip zip(kData / "gemini_takeout.zip");
  EXPECT_EQ(zip.kind(), ExportKind::gemini);
  const gemini::ActivityFiles activity = gemini::activity_files(zip);
  // This sample holds its activity as exactly one HTML page.
  ASSERT_EQ(activity.members.size(), 1u);
  EXPECT_EQ(activity.form, gemini::ActivityForm::html);
  EXPECT_EQ(activity.members[0]->name, expect["activity_member"]);

  const auto rows = gemini::list_conversations(zip);
  EXPECT_EQ(ids_of(rows), expect["list_order"].get<std::vector<std::string>>());
  for (const Json& want : expect["conversations"]) {
    const std::string id = want["conv_id"];
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.conv_id == id; });
    ASSERT_NE(it, rows.end()) << id;
    // The "unplaced" row shows a separately recorded list title, while its loaded record keeps the
    // stored title; other conversations show the same title in both places.
    EXPECT_EQ(it->title, id == "unplaced" ? want["list_title"] : want["title"]) << id;
    EXPECT_EQ(it->message_count, want["message_count"]) << id;
    EXPECT_EQ(it->image_count, want["image_count"]) << id;
    EXPECT_FALSE(it->has_branches);
    expect_time(it->create_time, want["create_time_if_jst"], id);
    expect_time(it->update_time, want["update_time_if_jst"], id);

    const auto loaded = gemini::load_conversation(zip, id);
    ASSERT_TRUE(loaded) << id;
    EXPECT_EQ((*loaded)["title"], want["title"]) << id;
    Json files = Json::array();
    for (const Json& rec : (*loaded)["records"]) {
      for (const Json& f : rec["files"]) files.push_back(f);
    }
    // Files are gathered across all records in order and compared element for element with the
    // recorded array, including the layout of each file entry.
    EXPECT_EQ(files, want["files"]) << id;
  }

  const AssetIndex assets = gemini::build_asset_index(zip);
  const auto referenced = gemini::collect_referenced_names(zip, assets);
  const AssetIndex candidates = gemini::unplaced_candidates(zip);
  // Every file in the Gemini folder is a candidate; removing the names referenced by any record
  // leaves the unplaced ones.
  EXPECT_EQ(candidates.size(), expect["totals"]["gemini_folder_files"].get<std::size_t>());
  std::vector<std::string> unplaced, want;
  for (const auto& [name, entry] : candidates.items()) {
    if (!referenced.count(name)) unplaced.push_back(entry.name);
  }
  for (const Json& u : expect["unplaced"]) want.push_back(u["member"]);
  std::sort(unplaced.begin(), unplaced.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(unplaced, want);
}

TEST_F(ImporterGeminiFixture, AttachedFilesAreCopiedByTheirShownNames) {
  const Json expect = expect_of("gemini_takeout.zip");
  ExportZip zip(kData / "gemini_takeout.zip");
  const AssetIndex assets = gemini::build_asset_index(zip);
  kivo::test::IsolatedProfile profile;
  for (const Json& want : expect["conversations"]) {
    // Conversations without files are skipped, so only those with files get their own save folder.
    if (want["files"].empty()) continue;
    const auto conv = gemini::load_conversation(zip, want["conv_id"].get<std::string>());
    ASSERT_TRUE(conv);
    kivo::test::TempDir save;
    // No messages are passed, so only the written files and the counts are checked, not any
    // message text.
    const auto r = gemini::write_attached_files({}, *conv, zip, assets, save.path());
    EXPECT_EQ(r.marked, static_cast<int>(want["files"].size()));
    EXPECT_EQ(r.written, r.marked);
    std::uintmax_t copied = 0;
    // Element 1 of each recorded file entry is the shown name, which is the name the copy receives
    // in the save folder.
    for (const Json& f : want["files"]) copied += fs::file_size(save.path() / "添付ファイル" / f[1].get<std::string>());
    EXPECT_EQ(copied, want["sizes"]["copy"].get<std::uintmax_t>()) << want["conv_id"];
  }
}

}  // namespace
}  // namespace kivo::importer

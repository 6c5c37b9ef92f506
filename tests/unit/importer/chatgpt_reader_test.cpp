// ChatGPT export reader on archives generated here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "importer/chatgpt_reader.h"
#include "importer/conversation_spool.h"
#include "importer/file_types.h"
#include "support/test_env.h"
#include "zip_builder.h"

namespace kivo::importer::chatgpt {
namespace {

using kivo::test::TempDir;
using kivo::test::ZipMember;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A small conversation tree: nodes are added in order, each under the given parent.
class Conv {
 public:
  // conversation_id and id are both set to the id, and the title is "t-" plus the id; a root node
  // without a message is added first.
  explicit Conv(std::string id) : json_(Json::object()) {
    json_["conversation_id"] = id;
    json_["id"] = id;
    json_["title"] = "t-" + id;
    json_["mapping"] = Json::object();
    add_root();
  }
  // Returns the builder so several keys can be set in one chained statement.
  Conv& set(const std::string& key, Json value) {
    json_[key] = std::move(value);
    return *this;
  }
  // Adds a message node; returns its node id.
  std::string add(const std::string& parent, const std::string& role, Json parts = Json::array({"text"}),
                  Json metadata = Json::object(), const std::string& content_type = "text") {
    // Node ids count the root, so the first add gives "n1" and the second "n2"; the message id is
    // "m-" plus the node id, as later tests expect in "m-n2".
    const std::string id = "n" + std::to_string(json_["mapping"].size());
    Json message = {{"id", "m-" + id},
                    {"author", {{"role", role}}},
                    {"content", {{"content_type", content_type}, {"parts", std::move(parts)}}},
                    {"metadata", std::move(metadata)}};
    // children stays empty and only parent is filled, so the reader has to rebuild the tree from
    // parent links.
    json_["mapping"][id] = {{"id", id}, {"message", message}, {"parent", parent}, {"children", Json::array()}};
    return id;
  }
  // Mutable access for tests that erase keys or edit nodes directly.
  Json& json() { return json_; }

 private:
  // The root has a null message and a null parent and no children key.
  void add_root() { json_["mapping"]["root"] = {{"id", "root"}, {"message", nullptr}, {"parent", nullptr}}; }
  Json json_;
};

// The JSON array text of a conversations member.
std::string member(const std::vector<Json>& convs) {
  Json arr = Json::array();
  for (const auto& c : convs) arr.push_back(c);
  return arr.dump();
}

// A multimodal part that points at an asset; an empty pointer is used below for a part with no
// image.
Json image_part(const std::string& pointer) {
  return {{"content_type", "image_asset_pointer"}, {"asset_pointer", pointer}, {"width", 10}};
}

std::vector<std::string> ids(const std::vector<ConversationSummary>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.conv_id);
  return out;
}

// Throws instead of returning a dangling reference when the id is missing, so the test fails
// plainly.
const ConversationSummary& row(const std::vector<ConversationSummary>& rows, const std::string& id) {
  for (const auto& r : rows) {
    if (r.conv_id == id) return r;
  }
  throw std::runtime_error("no row " + id);
}

// Each conversation gets one user node, n1; the time and id settings below decide order and
// skipping.
TEST(ImporterChatGptListing, SplitMembersSingleObjectsAndSkippedRecords) {
  Conv a("a"), b("b"), c("c"), d("d"), e("e"), single("single");
  for (Conv* cv : {&a, &b, &c, &d, &e, &single}) cv->add("root", "user");
  a.set("update_time", 300).set("create_time", 100);
  b.set("update_time", "200.5");        // numeric string
  c.set("create_time", 250);            // no update time: falls back to creation
  // b and d end up equal, and in the expected order b comes first because its member,
  // conversations-000, sorts before conversations-001.
  d.set("update_time", 200.5);          // ties with b, which comes first in archive order
  e.set("update_time", "not a time");   // unreadable: sorts last
  single.set("update_time", 150).set("title", "  spaced title  ");

  Conv empty_mapping("empty");
  empty_mapping.set("mapping", Json::object());
  Conv no_id("x");
  no_id.set("conversation_id", "").set("id", "   ");
  Conv fallback("ignored");
  fallback.set("conversation_id", "").set("id", "  from-id  ").set("update_time", 1);
  Conv no_mapping("nomap");
  // Along with the empty mapping, the empty and blank ids, the array mapping and the string member
  // 003, this record is expected to be skipped.
  no_mapping.json().erase("mapping");
  Conv bad_mapping("badmap");
  bad_mapping.set("mapping", Json::array({1, 2}));

  TempDir dir;
  const auto path = dir / "split.zip";
  kivo::test::write_zip(path, kivo::test::members_of({
      {"conversations-001.json", member({d.json(), e.json(), fallback.json()})},
      {"conversations-000.json", member({a.json(), b.json(), empty_mapping.json(), no_id.json(), c.json()})},
      {"conversation_asset_file_names.json", R"({"file-x.dat": "x.png"})"},
      {"conversations-002.json", single.json().dump()},
      {"conversations-003.json", R"("just a string")"},
      {"conversations-004.json", member({no_mapping.json(), bad_mapping.json()}) },
      {"user.json", "{}"},
  }));
  ExportZip zip(path);
  std::vector<std::string> members;
  // Only the conversations-NNN members are listed, in name order, although 001 was written before
  // 000.
  for (auto* m : conversation_members(zip)) members.push_back(m->name);
  EXPECT_THAT(members, ElementsAre("conversations-000.json", "conversations-001.json", "conversations-002.json",
                                   "conversations-003.json", "conversations-004.json"));

  const auto rows = list_conversations(zip);
  // Rows sort by update time, else creation time, newest first: a 300, c 250, b and d 200.5,
  // single 150, from-id 1, then e with no readable time last.
  EXPECT_THAT(ids(rows), ElementsAre("a", "c", "b", "d", "single", "from-id", "e"));
  EXPECT_EQ(row(rows, "b").update_time, 200.5);
  EXPECT_EQ(row(rows, "b").source_member, "conversations-000.json");
  // c has no update time of its own; the 250 it sorted by is its creation time.
  EXPECT_FALSE(row(rows, "c").update_time);
  EXPECT_EQ(row(rows, "c").create_time, 250);
  EXPECT_FALSE(row(rows, "e").update_time);
  // The title is trimmed, and the lone object in member 002 is read like a one-element array.
  EXPECT_EQ(row(rows, "single").title, "spaced title");
  EXPECT_EQ(row(rows, "single").source_member, "conversations-002.json");
  // With conversation_id empty, the id falls back to the trimmed "id".
  EXPECT_EQ(row(rows, "from-id").source_member, "conversations-001.json");
}

TEST(ImporterChatGptListing, CountsVisibleMessagesImagesBranchesAndFlags) {
  // The nodes are u1 n1, the answers n2 and n3 (both children of u1, hence the branch), then n4 to
  // n9 under n3: tool, system, code, hidden user, visible user and bare.
  Conv cv("c1");
  const std::string u1 = cv.add("root", "user", Json::array({"question", image_part("sediment://file_1")}), {},
                                "multimodal_text");
  cv.add(u1, "assistant", Json::array({"first answer"}));
  const std::string regen = cv.add(u1, "Assistant", Json::array({"second answer"}));  // branch, role case
  cv.add(regen, "tool", Json::array({"tool output"}));
  cv.add(regen, "system", Json::array({""}));
  cv.add(regen, "assistant", Json::array({"print(1)"}), {}, "code");
  cv.add(regen, "user", Json::array({image_part("file-service://file-2")}), {{"is_visually_hidden_from_conversation", true}},
         "multimodal_text");
  cv.add(regen, "user", Json::array({"custom", image_part("")}), {{"is_visually_hidden_from_conversation", false}},
         "multimodal_text");
  // A message whose content has no content_type counts as text.
  const std::string bare = cv.add(regen, "assistant");
  cv.json()["mapping"][bare]["message"]["content"].erase("content_type");
  // A numeric 1 and the text "yes" both read as true.
  cv.set("is_archived", 1).set("is_starred", "yes");

  Conv straight("c2");
  straight.add(straight.add("root", "user"), "assistant");
  // false and null both read as false.
  straight.set("is_archived", false).set("is_starred", nullptr);

  TempDir dir;
  kivo::test::write_zip(dir / "c.zip", kivo::test::members_of({{"conversations.json", member({cv.json(), straight.json()})}}));
  ExportZip zip(dir / "c.zip");
  const auto rows = list_conversations(zip);
  const auto& r = row(rows, "c1");
  EXPECT_EQ(r.message_count, 5);  // u1, both answers, the visible custom user message, the bare one
  EXPECT_EQ(r.image_count, 1);    // only the visible message's non-empty pointer
  EXPECT_TRUE(r.has_branches);
  EXPECT_TRUE(r.is_archived);
  EXPECT_TRUE(r.is_starred);
  const auto& s = row(rows, "c2");
  EXPECT_EQ(s.message_count, 2);
  EXPECT_FALSE(s.has_branches);
  EXPECT_FALSE(s.is_archived);
  EXPECT_FALSE(s.is_starred);
}

// The archive's conversations spooled once, as the import does before handing them out.
std::unique_ptr<ConversationSpool> spool_of(ExportZip& zip) {
  // Builds the spool by letting index_conversations pass each conversation and each member's end
  // to the handlers the spool supplies.
  return ConversationSpool::build([&](const ConversationSpool::Keep& keep, const ConversationSpool::MemberEnd& end) {
    index_conversations(zip, keep, end);
  });
}

TEST(ImporterChatGptListing, MemberThatBreaksOffIsSkippedWhole) {
  Conv a("a"), b("b");
  a.add("root", "user");
  b.add("root", "user");
  // Cutting the last 40 bytes leaves member 000 unparsable; a is dropped with it although a's
  // object is complete, and b comes only from member 001.
  const std::string whole = member({a.json(), b.json()});
  TempDir dir;
  kivo::test::write_zip(dir / "d.zip", kivo::test::members_of({
      {"conversations-000.json", whole.substr(0, whole.size() - 40)},
      {"conversations-001.json", member({b.json()})},
  }));
  ExportZip zip(dir / "d.zip");
  EXPECT_THAT(ids(list_conversations(zip)), ElementsAre("b"));
  const auto loaded = load_conversation(zip, "b");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Json::parse(*loaded)["conversation_id"], "b");
  EXPECT_FALSE(load_conversation(zip, "a"));
  const auto spool = spool_of(zip);
  EXPECT_EQ(spool->get("b"), loaded);
  EXPECT_FALSE(spool->get("a")) << "what a broken member gave is dropped";
  // The spool holds only b.
  EXPECT_EQ(spool->size(), 1u);
}

TEST(ImporterChatGptListing, MangledJsonIsSkippedNeverFatal) {
  Conv cv("m");
  const std::string u = cv.add("root", "user", Json::array({"q", image_part("sediment://file_1")}),
                               {{"attachments", Json::array({{{"id", "file-2"}}})}}, "multimodal_text");
  cv.add(u, "assistant", Json::array({"a"}), {{"content_references", Json::array({{{"type", "file"}, {"id", "f"}, {"name", "n"}}})}});
  const std::string good = member({cv.json()});
  // Substitutes are JSON punctuation, digits, an escape and a lone UTF-8 lead byte; sizeof minus
  // one leaves out the terminating NUL.
  static constexpr char kBytes[] = "{}[]\":,0n\\ \xC3";
  std::uint32_t x = 7;
  TempDir dir;
  for (int round = 0; round < 150; ++round) {
    std::string bad = good;
    for (int k = 0; k < 1 + round % 3; ++k) {
      x = x * 1664525u + 1013904223u;
      bad[x % bad.size()] = kBytes[(x >> 16) % (sizeof kBytes - 1)];
    }
    // Every fifth round also truncates the mangled text.
    if (round % 5 == 0) bad.resize(x % bad.size());
    kivo::test::write_zip(dir / "m.zip", kivo::test::members_of({{"conversations.json", bad}}));
    ExportZip zip(dir / "m.zip");
    const auto rows = list_conversations(zip);
    // At most the one conversation can be listed, and the spool must agree with a direct load
    // whether or not it survived.
    EXPECT_LE(rows.size(), 1u);
    EXPECT_EQ(spool_of(zip)->get("m"), load_conversation(zip, "m"));
    // These calls assert nothing; any exception they throw fails the test.
    referenced_file_ids(zip);
    scan_conversation(bad, {.with_refs = true, .with_text_bytes = true});
  }
}

TEST(ImporterChatGptLoad, HandsOutTheObjectByteForByte) {
  // Odd spacing, escapes, key order and number spellings must survive untouched.
  const std::string first =
      "{ \"title\" : \"caf\\u00e9 \\/ \\\"quoted\\\"\",\n  \"mapping\": {\"root\": {\"parent\": null}},\n"
      "  \"update_time\": 1.50e3, \"big\": 123456789012345678901234567890,\n  \"conversation_id\" : \"  id-1 \" }";
  // id-2 appears in members 000 and 002.
  const std::string second = "{\"id\":\"id-2\",\"mapping\":{}}";
  // A bare object with whitespace around it, read from member 001 without an enclosing array.
  const std::string single = "\n\t{\"conversation_id\": \"id-3\", \"emoji\": \"\xF0\x9F\x98\x80\"}  \r\n";
  TempDir dir;
  kivo::test::write_zip(dir / "raw.zip", kivo::test::members_of({
      {"conversations-000.json", "[\n  " + first + " ,\n  " + second + "\n]\n"},
      {"conversations-001.json", single},
      {"conversations-002.json", "[" + second + "]"},
  }));
  ExportZip zip(dir / "raw.zip");
  // The stored id "  id-1 " is trimmed before matching, and the object comes back without the
  // surrounding array punctuation or whitespace.
  EXPECT_EQ(load_conversation(zip, "id-1"), first);
  EXPECT_EQ(load_conversation(zip, " id-2 "), second);  // found in the first member that has it
  EXPECT_EQ(load_conversation(zip, "id-3"), "{\"conversation_id\": \"id-3\", \"emoji\": \"\xF0\x9F\x98\x80\"}");
  EXPECT_FALSE(load_conversation(zip, "id-4"));
  // A blank id finds nothing.
  EXPECT_FALSE(load_conversation(zip, "   "));
  // Slices of the spool are the same bytes, whichever member and position they came from.
  const auto spool = spool_of(zip);
  for (const char* id : {"id-1", " id-2 ", "id-3", "id-4", "   "}) EXPECT_EQ(spool->get(id), load_conversation(zip, id)) << id;

  std::vector<std::pair<std::string, std::string>> seen;
  // Each object comes with its member name; returning true carries on, so all four objects are
  // seen, id-2 twice.
  iter_conversations(zip, [&](std::string_view raw, const std::string& m) {
    seen.emplace_back(std::string(raw), m);
    return true;
  });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(first, std::string("conversations-000.json")));
  EXPECT_EQ(seen[3].second, "conversations-002.json");
}

// Nodes are u n1, the assistant n2 (message id "m-n2") and the tool n3.
TEST(ImporterChatGptRefs, FileReferencesAttachmentsAndPointersOverAllNodes) {
  Conv cv("r");
  const std::string u = cv.add("root", "user", Json::array({"see", image_part("sediment://file_img1")}),
                               {{"attachments", Json::array({{{"id", "file-doc1"}, {"name", "doc.pdf"}}, {{"name", "no id"}}})}},
                               "multimodal_text");
  cv.add(u, "assistant", Json::array({"made it"}),
         {{"content_references", Json::array({
               {{"type", "file"}, {"id", "file-gen1"}, {"name", "chart.png"}},
               {{"type", "webpage"}, {"id", "ignored"}, {"url", "https://example.com"}},
               {{"type", "file"}, {"id", "file_gen2"}, {"name", "data.csv"}},
           })}});
  // Hidden and tool messages still refer to files.
  cv.add(u, "tool", Json::array({image_part("file-service://file-tool1")}), {{"is_visually_hidden_from_conversation", true}},
         "multimodal_text");
  const std::string json = cv.json().dump();

  // Image pointers, attachments with an id and content references of type file count from every
  // node, hidden and tool ones included; the attachment without an id and the webpage reference
  // are left out, and every id is normalised.
  EXPECT_THAT(referenced_file_ids(json),
              UnorderedElementsAre("file_img1", "file_doc1", "file_gen1", "file_gen2", "file_tool1"));
  const auto refs = collect_file_refs(json);
  ASSERT_EQ(refs.size(), 1u);
  // collect_file_refs keys by message id and keeps each file reference's raw id and name in order;
  // only the assistant message has any.
  EXPECT_THAT(refs.at("m-n2"), ElementsAre(FileRef{"file-gen1", "chart.png"}, FileRef{"file_gen2", "data.csv"}));
  EXPECT_TRUE(referenced_file_ids("[1, 2]").empty());
  // JSON that is not a conversation object gives empty results rather than an error.
  EXPECT_TRUE(collect_file_refs("{broken").empty());

  Conv other("o");
  other.add("root", "user", Json::array({image_part("sediment://file_other")}), {}, "multimodal_text");
  TempDir dir;
  kivo::test::write_zip(dir / "r.zip", kivo::test::members_of({{"conversations.json", member({cv.json(), other.json()})}}));
  ExportZip zip(dir / "r.zip");
  // Over the whole archive the five ids of cv and the one of other make six.
  EXPECT_EQ(referenced_file_ids(zip).size(), 6u);
}

TEST(ImporterChatGptAssets, IndexByNormalisedIdWithOriginalNames) {
  TempDir dir;
  kivo::test::write_zip(dir / "a.zip", kivo::test::members_of({
      {"file-ABC.dat", "first"},
      {"file_00ff.dat", "x"},
      {"sub/file_ABC.dat", "second"},
      {"notes.txt", "n"},
      {"conversation_asset_file_names.json", R"({"file-ABC.dat": "photo.png", "file_00ff.dat": "", "x.dat": 5})"},
  }));
  ExportZip zip(dir / "a.zip");
  const AssetIndex index = build_asset_index(zip);
  // notes.txt and the names file are not indexed; file-ABC.dat and sub/file_ABC.dat share the id
  // file_ABC, and the later member wins, so two ids remain.
  ASSERT_EQ(index.size(), 2u);
  // file_ABC is first although "file_00ff" sorts before it bytewise, so items() keeps the order
  // ids were first put.
  EXPECT_EQ(index.items()[0].first, "file_ABC");
  EXPECT_EQ(zip.read(*index.find("file_ABC")), "second");
  // The empty name and the number 5 are dropped, leaving one original name.
  EXPECT_EQ(index.original_names.size(), 1u);
  EXPECT_EQ(index.original_names.at("file-ABC.dat"), "photo.png");

  kivo::test::write_zip(dir / "b.zip", kivo::test::members_of({
      {"file-A.dat", "a"}, {"conversation_asset_file_names.json", "{not json"}}));
  ExportZip broken(dir / "b.zip");
  const AssetIndex partial = build_asset_index(broken);
  EXPECT_EQ(partial.size(), 1u);
  // An unparsable names file still leaves the index built from the members.
  EXPECT_TRUE(partial.original_names.empty());
}

// A PNG signature followed by pseudo-random bytes up to the requested size.
std::string png_of_size(std::size_t size) {
  std::string data("\x89PNG\r\n\x1a\n", 8);
  data.reserve(size);
  std::uint32_t x = 12345;
  while (data.size() < size) {
    x = x * 1103515245u + 12345u;
    data += static_cast<char>(x >> 24);
  }
  return data;
}

ImageBlock block(const std::string& ref, const std::string& title = "") {
  ImageBlock b;
  b.img_ref = ref;
  b.title = title;
  return b;
}

// The total of 8 leaves out the blank reference; 5 filled, 1 too big and 2 missing account for all
// 8, and the PDF is missing because it is not an image although its name is known.
TEST(ImporterChatGptImages, FillsFromTheArchiveWithinTheSizeLimit) {
  const std::string exact = png_of_size(kMaxImageBytes);
  const std::string over = png_of_size(kMaxImageBytes + 1);
  TempDir dir;
  std::vector<ZipMember> files = {
      {"file_exact.dat", exact, ZipMember::Name::utf8_flag, true},
      {"file_over.dat", over, ZipMember::Name::utf8_flag, true},
      {"file-pdf.dat", "%PDF-1.4 not an image"},
      {"file_gif.dat", "GIF89a...."},
      {"conversation_asset_file_names.json",
       R"({"file-pdf.dat": "report.pdf", "file_gif.dat": "anim.gif", "file_exact.dat": "big.png"})"},
  };
  kivo::test::write_zip(dir / "img.zip", files);
  ExportZip zip(dir / "img.zip");
  const AssetIndex assets = build_asset_index(zip);

  std::vector<ChatMessage> messages(2);
  messages[0].image_blocks = {block("sediment://file_exact"), block("file-service://file-over"),
                              block("file-service://file-pdf"), block("  "), block("sediment://file_none")};
  // A block that already has a data URI keeps it and is counted as filled.
  ImageBlock prefilled = block("file_gif", "kept title");
  prefilled.data_uri = "data:image/png;base64,AAAA";
  messages[1].image_blocks = {block("sediment://file_gif", "own title"), block("sediment://file_gif"), prefilled,
                              block("file-gif")};

  const ImageAttachResult r = attach_images_from_zip(messages, zip, assets);
  EXPECT_EQ(r.total, 8);
  EXPECT_EQ(r.filled, 5);   // exact, both gif blocks, the prefilled one, and "file-gif" via the same member
  EXPECT_EQ(r.too_big, 1);
  EXPECT_EQ(r.missing, 2);  // the PDF and the unknown id

  const auto& b0 = messages[0].image_blocks;
  // Base64 turns every started group of 3 bytes into 4 characters, so the size is the prefix plus
  // (n + 2) / 3 * 4.
  EXPECT_EQ(b0[0].data_uri.size(), std::string("data:image/png;base64,").size() + (kMaxImageBytes + 2) / 3 * 4);
  EXPECT_EQ(b0[0].data_uri.substr(0, 30), "data:image/png;base64,iVBORw0K");
  // An empty block title takes the member's original name.
  EXPECT_EQ(b0[0].title, "big.png");
  EXPECT_TRUE(b0[1].data_uri.empty());
  EXPECT_TRUE(b0[2].data_uri.empty());
  // A block left without data still takes the original name as its title.
  EXPECT_EQ(b0[2].title, "report.pdf");
  const auto& b1 = messages[1].image_blocks;
  EXPECT_EQ(b1[0].data_uri, "data:image/gif;base64,R0lGODlhLi4uLg==");
  // A block's own title is not replaced.
  EXPECT_EQ(b1[0].title, "own title");
  EXPECT_EQ(b1[1].data_uri, b1[0].data_uri);  // reused for the same reference
  // "file-gif" normalises to file_gif and resolves to the same member.
  EXPECT_EQ(b1[3].title, "anim.gif");
  EXPECT_EQ(b1[2].data_uri, "data:image/png;base64,AAAA");
  EXPECT_EQ(b1[3].data_uri, b1[0].data_uri);
}

ChatMessage msg(const std::string& id, const std::string& text) {
  ChatMessage m;
  m.role = "assistant";
  m.text = text;
  m.msg_id = id;
  return m;
}

TEST(ImporterChatGptGeneratedFiles, MarksEveryReferenceAndWritesEachFileOnce) {
  Conv cv("g");
  const std::string u = cv.add("root", "user");
  const std::string a1 = cv.add(u, "assistant", Json::array({"one"}),
                                {{"content_references", Json::array({
                                      {{"type", "file"}, {"id", "file-out1"}, {"name", "output: final.txt"}},
                                      {{"type", "file"}, {"id", "file-gone"}, {"name", "lost.csv"}},
                                  })}});
  const std::string a2 = cv.add(a1, "assistant", Json::array({"two"}),
                                {{"content_references", Json::array({
                                      {{"type", "file"}, {"id", "sediment://file_out1"}, {"name", "output: final.txt"}},
                                      {{"type", "file"}, {"id", "file-evil"}, {"name", "../../escape.sh"}},
                                  })}});
  const std::string json = cv.json().dump();
  TempDir dir;
  kivo::test::write_zip(dir / "g.zip", kivo::test::members_of({{"file-out1.dat", "final contents"},
                                                               {"file-evil.dat", "#!/bin/sh"}}));
  ExportZip zip(dir / "g.zip");
  const AssetIndex assets = build_asset_index(zip);
  const fs::path save_root = dir / "save";
  kivo::test::IsolatedProfile profile;
  const fs::path folder = save_root / "添付ファイル";

  std::vector<ChatMessage> messages = {msg("m-" + u, "question"), msg("m-" + a1, "one\n"), msg("m-" + a2, "two")};
  const FilesResult r = attach_generated_files(messages, json, zip, assets, save_root);
  // Every reference adds a line, two on each answer, making 4.
  EXPECT_EQ(r.marked, 4);
  EXPECT_EQ(r.written, 2);  // the same name the second time is not handled again
  EXPECT_EQ(r.folder, folder.string());
  EXPECT_EQ(messages[0].text, "question");
  // The block is appended after a blank line whatever the text already ends with, so "one\n" gains
  // two more newlines; each line shows the name as the export gives it.
  EXPECT_EQ(messages[1].text, "one\n\n\n[ファイル: output: final.txt]\n[ファイル: lost.csv]");
  EXPECT_EQ(messages[2].text, "two\n\n[ファイル: output: final.txt]\n[ファイル: ../../escape.sh]");
  // On disk the names are cleaned: ':' becomes '_', and "../../escape.sh" trims to "escape.sh"
  // inside the folder.
  EXPECT_EQ(kivo::test::read_text(folder / "output_ final.txt"), "final contents");
  EXPECT_EQ(kivo::test::read_text(folder / "escape.sh"), "#!/bin/sh");
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(save_root)) files += entry.is_regular_file();
  EXPECT_EQ(files, 2u);  // nothing outside the folder, no temporary leftovers

  // A second run keeps the existing files and still counts them.
  kivo::test::write_text(folder / "escape.sh", "user edited");
  std::vector<ChatMessage> again = {msg("m-" + a2, "two")};
  // Only a2 is passed, with its two references.
  const FilesResult r2 = attach_generated_files(again, json, zip, assets, save_root);
  EXPECT_EQ(r2.written, 2);
  // An existing file is not overwritten.
  EXPECT_EQ(kivo::test::read_text(folder / "escape.sh"), "user edited");

  std::vector<ChatMessage> none = {msg("m-" + u, "q")};
  Conv plain("p");
  plain.add("root", "user");
  const FilesResult r3 = attach_generated_files(none, plain.json().dump(), zip, assets, dir / "other");
  // With no file references nothing is marked, the folder is reported empty and no directory is
  // created.
  EXPECT_EQ(r3.marked, 0);
  EXPECT_EQ(r3.folder, "");
  EXPECT_FALSE(fs::exists(dir / "other"));
}

// The reduced export of 2026: shards with one missing, nodes {id, message,
// parent} only, the hidden nodes removed (so the first prompt names a parent that is not there), a
// user turn that only uploads a file, citations of that file, a shared-conversation pointer.
TEST(ImporterChatGptReduced2026, ListsCountsAndReferencesLikeAnyExport) {
  // Nodes carry only id, parent and message, with no children arrays.
  Json mapping = Json::object();
  const auto node = [&](const std::string& id, const std::string& parent, const std::string& role, Json parts,
                        Json metadata = Json::object(), const std::string& type = "text") {
    mapping[id] = {{"id", id},
                   {"parent", parent},
                   {"message", {{"author", {{"name", nullptr}, {"role", role}}},
                                {"content", {{"content_type", type}, {"parts", std::move(parts)}}},
                                {"create_time", 1760000000},
                                {"id", id},
                                {"metadata", std::move(metadata)}}}};
  };
  // u1's parent names a node that is not in the mapping, and its only text part is empty; the
  // attachment is what it holds.
  node("u1", "removed-system", "user", Json::array({""}),
       {{"attachments", Json::array({{{"id", "file-Pdf1"}, {"name", "report.pdf"}, {"size", 1200}}})}});
  node("a1", "u1", "assistant", Json::array({"I see that you've uploaded a PDF.\ue200filecite\ue202turn0file0\ue202L3-L8\ue201"}),
       {{"content_references",
         Json::array({{{"type", "file"}, {"id", "file-Pdf1"}, {"name", "report.pdf"}, {"source", "my_files"},
                       {"input_pointer", {{"file_index", 0}, {"line_range_start", 3}, {"line_range_end", 8}}}}})}});
  // The pointer carries a query string after the asset id.
  node("u2", "a1", "user", Json::array({image_part("sediment://file_00000000ab?shared_conversation_id=6a0b0c0d-1111-8222-9333-444455556666"), "what is this?"}),
       Json::object(), "multimodal_text");
  Json conv = {{"conversation_id", "red-1"}, {"id", "red-1"}, {"title", "Reduced"}, {"current_node", "u2"},
               {"create_time", 1760000000}, {"update_time", 1760000100}, {"mapping", mapping}};
  TempDir dir;
  // Only members 001 and 003 exist, and 003 is an empty array; the conversation member is
  // pretty-printed.
  kivo::test::write_zip(dir / "reduced.zip",
                        kivo::test::members_of({{"conversations-001.json", Json::array({conv}).dump(2)},
                                                {"conversations-003.json", "[]"},
                                                {"file-Pdf1.dat", "%PDF-1.7"},
                                                {"file_00000000ab.dat", "\x89PNG\r\n\x1a\n"}}));
  ExportZip zip(dir / "reduced.zip");
  const auto rows = list_conversations(zip);
  ASSERT_EQ(rows.size(), 1u);
  // The image in u2 is the one image counted.
  EXPECT_EQ(rows[0].message_count, 3) << "the file-only prompt counts";
  EXPECT_EQ(rows[0].image_count, 1);
  EXPECT_EQ(rows[0].source_member, "conversations-001.json");
  const std::string json = conv.dump();
  // The pointer's query string is no part of the id; the cited file is referenced but is no file
  // the assistant produced, so it gets no "[ファイル: …]" line of its own.
  EXPECT_THAT(referenced_file_ids(json), UnorderedElementsAre("file_Pdf1", "file_00000000ab"));
  // collect_file_refs finds nothing here although a content reference of type file is present.
  EXPECT_TRUE(collect_file_refs(json).empty());
  // The query string is removed before the directories, so "x/y" inside it does not become the
  // basename.
  EXPECT_EQ(normalize_asset_id("sediment://file_00000000ab?shared_conversation_id=x/y"), "file_00000000ab");
  const AssetIndex assets = build_asset_index(zip);
  // A different query string on the same pointer resolves to the same indexed member.
  EXPECT_NE(resolve_asset(assets, "sediment://file_00000000ab?shared_conversation_id=z").entry, nullptr);
}

}  // namespace
}  // namespace kivo::importer::chatgpt

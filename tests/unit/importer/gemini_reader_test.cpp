// Gemini activity reader on Takeout archives generated here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "importer/gemini_reader.h"
#include "support/test_env.h"
#include "zip_builder.h"

namespace kivo::importer::gemini {
namespace {

using kivo::test::TempDir;
using kivo::test::ZipMember;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One record of the activity page as Takeout writes it.
std::string record(const std::string& body, const std::string& conv_id = "") {
  // Every record carries this service caption; the conversation link is added after it only when
  // an id is given.
  std::string caption = "<b>サービス:</b><br>&emsp;Gemini アプリ<br>";
  // Without this link a record has no conversation id, and the reader files it under "unplaced",
  // as records[3] shows below.
  if (!conv_id.empty()) caption += "<a href=\"https://gemini.google.com/app/" + conv_id + "\">会話を表示</a>";
  return "<div class=\"outer-cell mdl-cell mdl-cell--12-col mdl-shadow--2dp\"><div class=\"mdl-grid\">"
         "<div class=\"header-cell mdl-cell mdl-cell--12-col\"><p class=\"mdl-typography--title\">Gemini アプリ<br></p></div>"
         "<div class=\"content-cell mdl-cell mdl-cell--6-col mdl-typography--body-1\">" +
         body +
         "</div><div class=\"content-cell mdl-cell mdl-cell--12-col mdl-typography--caption\">" + caption +
         "</div></div></div>\n";
}

std::string prompt_record(const std::string& prompt, const std::string& ts, const std::string& answer,
                          const std::string& conv_id) {
  // Builds a prompt card. The body is the "送信したメッセージ: " prefix with the prompt, then the time with
  // " JST", then the answer HTML, each separated by <br>. The reader cuts prompt, ts and html back
  // out along these breaks.
  return record("送信したメッセージ: " + prompt + "<br>" + ts + " JST<br>" + answer, conv_id);
}

// Wraps the records in one activity page in the order given. The tests pass them newest first, as
// Takeout lists them.
std::string page(const std::vector<std::string>& records) {
  std::string out = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></head><body><div class=\"mdl-grid\">\n";
  for (const auto& r : records) out += r;
  return out + "</div></body></html>";
}

// Begins with the 8-byte PNG file signature, so content checks see an image whatever the member's
// extension.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
// The Gemini activity folder inside the archive. Assets are looked up relative to it, and the
// activity page is written here by make().
const std::string kFolder = "Takeout/マイ アクティビティ/Gemini アプリ/";

class ImporterGeminiArchive : public ::testing::Test {
 protected:
  TempDir dir;
  // The JST timestamps become epoch seconds. Pinning TZ to UTC keeps the expected numbers
  // independent of the machine's zone.
  kivo::test::ScopedEnv tz{"TZ", "UTC"};
  // tzset makes the C library re-read TZ after the ScopedEnv has changed it.
  void SetUp() override { tzset(); }
  void TearDown() override {
    // Clears TZ and calls tzset again, so later tests do not keep the UTC rule cached.
    tz.set("TZ", std::nullopt);
    tzset();
  }
  // Each call overwrites takeout.zip with the activity page plus any extra members, then opens it
  // fresh.
  ExportZip make(const std::string& activity_html, std::vector<ZipMember> extra = {}) {
    std::vector<ZipMember> members = {{kFolder + "マイアクティビティ.html", activity_html}};
    for (auto& m : extra) members.push_back(std::move(m));
    kivo::test::write_zip(dir / "takeout.zip", members);
    return ExportZip(dir / "takeout.zip");
  }
};

// Eight cards go in. The last has no body cell, so only seven records come out.
TEST_F(ImporterGeminiArchive, RecordsAreCutGroupedAndCounted) {
  const std::string long_prompt = "This prompt has several lines\nand it keeps going well past forty characters";
  const std::string html = page({
      // Newest first, as the page lists them.
      prompt_record("Second question", "2025/08/09 19:05:00", "<p>Second answer <img src=\"chart.png\"></p>", "abc123"),
      record("アシスタント機能を使用<br>2025/08/09 19:03:00 JST<br>", "abc123"),
      prompt_record(long_prompt, "2025/08/09 19:00:00", "<p>First answer</p><img src=\"https://x.example/a.png\">",
                    "abc123"),
      record("Gemini からの通知<br>2025/01/31 04:48:48 JST<br><ul><li>A notice with a list</li></ul>"),
      record("アシスタント機能を使用<br>2025/01/30 04:48:48 JST<br>"),
      record("アシスタント機能を使用<br>2025/02/01 10:00:00 JST<br>", "beef"),
      record("送信したメッセージ: 時刻のない記録です<br><p>No time here</p>", "def456"),
      "<div class=\"outer-cell\">a record without a body</div>",
  });
  ExportZip zip = make(html);
  ASSERT_EQ(zip.kind(), ExportKind::gemini);

  // Records come out in page order, so the indices below match the cards listed above.
  const auto records = iter_records(html);
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0].conv_id, "abc123");
  EXPECT_EQ(records[0].prompt, "Second question");
  EXPECT_EQ(records[0].ts, "2025/08/09 19:05:00");
  // A relative image src is rewritten onto the asset URL prefix, while an absolute URL such as
  // records[2]'s stays as it is.
  EXPECT_EQ(records[0].html, "<p>Second answer <img src=\"https://kivo-asset.invalid/asset/chart.png\"></p>");
  EXPECT_EQ(records[2].html, "<p>First answer</p><img src=\"https://x.example/a.png\">");
  EXPECT_THAT(archive_image_sources(records[0].html), ElementsAre("chart.png"));
  // Only prefixed asset sources are counted, so the external image yields nothing.
  EXPECT_TRUE(archive_image_sources(records[2].html).empty());
  // The notification card had no conversation link and falls into the "unplaced" group.
  EXPECT_EQ(records[3].conv_id, "unplaced");
  // The card without a time line gets an empty ts, and its answer starts right after the prompt.
  EXPECT_EQ(records[6].ts, "");
  EXPECT_EQ(records[6].html, "<p>No time here</p>");
  EXPECT_TRUE(is_activity_note(records[1]));
  // The notification has a list, so it is not a bare note. It counts as one message in the
  // unplaced group (rows[2] below).
  EXPECT_FALSE(is_activity_note(records[3]));

  const auto rows = list_conversations(zip);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.conv_id);
  // Here groups run from the latest timestamp to the oldest: abc123 (Aug), beef (Feb 1), unplaced
  // (Jan 31). def456 has no time at all and comes last.
  EXPECT_THAT(ids, ElementsAre("abc123", "beef", "unplaced", "def456"));
  const auto& conv = rows[0];
  // The title comes from the oldest prompt. Its newline becomes a space and the result is cut to
  // 40 characters: "This prompt has several lines and it kee".
  EXPECT_EQ(conv.title, "This prompt has several lines and it kee");
  EXPECT_EQ(conv.message_count, 4);  // two prompts, two answers; the note counts nothing
  EXPECT_EQ(conv.image_count, 1);
  // 19:00 and 19:05 JST turn into epoch seconds 300 apart: create is the oldest record, update the
  // newest.
  EXPECT_DOUBLE_EQ(*conv.create_time, 1754766000.0);
  EXPECT_DOUBLE_EQ(*conv.update_time, 1754766300.0);
  EXPECT_FALSE(conv.has_branches);
  // beef holds only an assistant-feature note, so it has no messages and no title.
  EXPECT_EQ(rows[1].message_count, 0);
  EXPECT_EQ(rows[1].title, "");
  EXPECT_EQ(rows[2].title, "未分類の記録");
  EXPECT_EQ(rows[2].message_count, 1);
  // def456's only record lacks a time, so the group has no update_time.
  EXPECT_FALSE(rows[3].update_time);

  const auto loaded = load_conversation(zip, "abc123");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["title"], "This prompt has several lines and it kee");
  ASSERT_EQ((*loaded)["records"].size(), 2u);  // the note is left out, oldest first
  EXPECT_EQ((*loaded)["records"][0]["prompt"], long_prompt);
  EXPECT_EQ((*loaded)["records"][1]["ts"], "2025/08/09 19:05:00");
  // The id is trimmed before lookup, so " beef " finds beef.
  const auto notes = load_conversation(zip, " beef ");
  ASSERT_TRUE(notes);
  EXPECT_EQ((*notes)["records"].size(), 1u);  // only notes: handed out all the same
  EXPECT_FALSE(load_conversation(zip, "missing"));
  EXPECT_FALSE(load_conversation(zip, ""));
}

TEST_F(ImporterGeminiArchive, NotesAreRecognisedByShape) {
  const auto note = [](const std::string& html, const std::string& prompt = "") {
    Record r;
    r.prompt = prompt;
    r.html = html;
    return is_activity_note(r);
  };
  // Empty HTML counts as a note.
  EXPECT_TRUE(note(""));
  // This passes although the full text is longer than 30 characters, so the date, time and JST are
  // not counted toward that length.
  EXPECT_TRUE(note("<p>Used an assistant feature 2025/1/2 3:04:05 JST</p>"));
  // Thirty characters of text is still a note; the next case, with 31, is not.
  EXPECT_TRUE(note("<b>123456789012345678901234567890</b>"));
  EXPECT_FALSE(note("<b>1234567890123456789012345678901</b>"));
  // A record with a prompt is never a note, however short its answer.
  EXPECT_FALSE(note("<p>short</p>", "a prompt"));
  EXPECT_FALSE(note("<a href=\"x\">x</a>"));
  // The tag check ignores case: <H2> counts as a heading.
  EXPECT_FALSE(note("<H2>Heading</H2>"));
  EXPECT_FALSE(note("<pre>x</pre>"));
  EXPECT_TRUE(note("<p>abbr and <b>bold</b></p>"));  // "<abbr" or "<b" are not list or link tags
}

TEST_F(ImporterGeminiArchive, AttachmentLinksBecomeFileLinesOrImages) {
  const std::string answer =
      "添付ファイル 2 件 - <a href=\"report.pdf\">Report</a>, <a href=\"photo%20(1).PNG\"><b></b></a> and "
      "<a href=\"https://example.com/doc.pdf\">web</a> <a href=\"#top\">top</a> "
      "<a href=\"notes&amp;more.txt\" class=\"x\">A &lt;note&gt;</a>";
  const auto records = iter_records(page({prompt_record("see files", "2025/08/09 19:05:00", answer, "f00d")}));
  ASSERT_EQ(records.size(), 1u);
  const Record& r = records[0];
  // Links to archive files become "[ファイル: shown text]". A file link with no visible text becomes
  // an image when its name has an image extension; the uppercase .PNG still matches. Absolute and
  // "#" links are kept as they were.
  EXPECT_EQ(r.html,
            "添付ファイル 2 件 - [ファイル: Report], <img alt=\"photo%20(1).PNG\" "
            "src=\"https://kivo-asset.invalid/asset/photo%20(1).PNG\"> and "
            "<a href=\"https://example.com/doc.pdf\">web</a> <a href=\"#top\">top</a> [ファイル: A &lt;note&gt;]");
  ASSERT_EQ(r.files.size(), 2u);
  // Each file keeps its href and its shown text. The entities are decoded here, though the HTML
  // above keeps them escaped.
  EXPECT_EQ(r.files[0], std::make_pair(std::string("report.pdf"), std::string("Report")));
  EXPECT_EQ(r.files[1], std::make_pair(std::string("notes&more.txt"), std::string("A <note>")));
}

TEST_F(ImporterGeminiArchive, AssetsResolveThroughDecodingAndOtherExtensions) {
  ExportZip zip = make(page({}), {
      {kFolder + "photo.jpg", kPng},
      {kFolder + "R(U).txt", "text"},
      {kFolder + "exact.png", kPng},
      {"Takeout/Google フォト/photo.jpg", kPng},
      {kFolder + "gems.json", "{}"},
      {"Takeout/Other/unrelated.txt", "x"},
  });
  const AssetIndex assets = build_asset_index(zip);
  // Returns the member name for a reference, or "-" when it resolves to nothing.
  const auto name_of = [&](const std::string& ref) {
    const ExportEntry* e = asset_entry(zip, assets, ref);
    return e ? e->name : std::string("-");
  };
  EXPECT_EQ(name_of("exact.png"), kFolder + "exact.png");
  // References are percent-decoded before lookup, so %28 and %29 match the parentheses in the
  // member name.
  EXPECT_EQ(name_of("R%28U%29.txt"), kFolder + "R(U).txt");
  // photo.png is not in the archive. The lookup falls back to the stem "photo" and takes the first
  // member with it: the one in the Gemini folder.
  EXPECT_EQ(name_of("photo.png"), kFolder + "photo.jpg");  // first member with that stem
  EXPECT_EQ(name_of("photo.jpg"), "Takeout/Google フォト/photo.jpg");  // later members replace earlier ones
  EXPECT_EQ(name_of("nothing.png"), "-");
  EXPECT_EQ(name_of("exact"), "-");  // no extension, no stem search

  // Candidates are only the files in the Gemini folder that are not the activity page or
  // gems.json. They are listed in archive order and keyed by name.
  const AssetIndex candidates = unplaced_candidates(zip);
  std::vector<std::string> names;
  for (const auto& [id, entry] : candidates.items()) names.push_back(id);
  EXPECT_THAT(names, ElementsAre("photo.jpg", "R(U).txt", "exact.png"));
  EXPECT_EQ(candidates.original_names.at("R(U).txt"), "R(U).txt");
}

TEST_F(ImporterGeminiArchive, ReferencedNamesCoverImagesAndAttachments) {
  const std::string html = page({
      prompt_record("q", "2025/08/09 19:05:00", "<img src=\"pic.png\"><a href=\"R%28U%29.txt\">R(U).txt</a>", "aa"),
      prompt_record("q2", "2025/08/09 19:06:00", "<a href=\"shot.png\">shot</a><a href=\"gone.pdf\">gone</a>", "bb"),
  });
  ExportZip zip = make(html, {{kFolder + "pic.png", kPng}, {kFolder + "R(U).txt", "t"}, {kFolder + "shot.webp", kPng},
                              {kFolder + "unused.pdf", "%PDF"}});
  const AssetIndex assets = build_asset_index(zip);
  // pic.png comes from an img, R(U).txt from a decoded link, and shot.png resolves through its
  // stem to shot.webp. gone.pdf is missing and unused.pdf is never referenced. The result is in
  // byte order, not archive order.
  EXPECT_THAT(collect_referenced_names(zip, assets), ElementsAre("R(U).txt", "pic.png", "shot.webp"));
}

TEST_F(ImporterGeminiArchive, ImagesFromMarkersAndArchiveFiles) {
  ExportZip zip = make(page({}), {{kFolder + "pic.png", kPng}, {kFolder + "doc.pdf", "%PDF-1.4"}});
  const AssetIndex assets = build_asset_index(zip);
  const std::string prefix(kAssetUrlPrefix);
  // The second message already owns one image block, so new blocks there are numbered from 1.
  std::vector<ChatMessage> messages(2);
  messages[0].text = "Look [[KIVO_GEMIMG: https://lh3.example/gg/abc ]] and [[KIVO_GEMIMG:ftp://nope]] then ![chart](" +
                     prefix + "pic.png) ![  ](" + prefix + "doc.pdf) ![lost one](" + prefix + "gone.png)";
  messages[1].text = "[[KIVO_IMAGE_0]] again ![again](" + prefix + "pic.png \"title\")";
  messages[1].image_blocks.push_back(ImageBlock{});

  const auto r = attach_images_from_activity(messages, zip, assets);
  // Four asset links are counted: two to pic.png are filled, while doc.pdf (not an image) and
  // gone.png (absent) are missing. The remote marker is not part of these counts.
  EXPECT_EQ(r.total, 4);
  EXPECT_EQ(r.filled, 2);
  EXPECT_EQ(r.missing, 2);
  EXPECT_EQ(messages[0].text,
            "Look [[KIVO_IMAGE_0]] and [[KIVO_GEMIMG:ftp://nope]] then [[KIVO_IMAGE_1]] [画像] [画像: lost one]");
  ASSERT_EQ(messages[0].image_blocks.size(), 2u);
  EXPECT_EQ(messages[0].image_blocks[0].src, "https://lh3.example/gg/abc");
  EXPECT_TRUE(messages[0].image_blocks[0].gen);
  EXPECT_TRUE(messages[0].image_blocks[0].data_uri.empty());
  const ImageBlock& pic = messages[0].image_blocks[1];
  EXPECT_EQ(pic.alt, "chart");
  // The block's title is the file name, not the markdown title; message 1's "title" is dropped the
  // same way.
  EXPECT_EQ(pic.title, "pic.png");
  EXPECT_EQ(pic.img_ref, "pic.png");
  EXPECT_TRUE(pic.gen);
  // The archive bytes are inlined as a base64 PNG data URI.
  EXPECT_EQ(pic.data_uri, "data:image/png;base64,iVBORw0KGgpwaXhlbHM=");
  EXPECT_EQ(messages[1].text, "[[KIVO_IMAGE_0]] again [[KIVO_IMAGE_1]]");
  ASSERT_EQ(messages[1].image_blocks.size(), 2u);
  EXPECT_EQ(messages[1].image_blocks[1].data_uri, pic.data_uri);
}

TEST_F(ImporterGeminiArchive, AttachedFilesAreWrittenOnceUnderTheirShownName) {
  const std::string html = page({
      prompt_record("files", "2025/08/09 19:05:00",
                    "<a href=\"report.pdf\">Report</a> <a href=\"report.pdf\">Report</a> <a href=\"x.bin\">Missing</a> "
                    "<a href=\"evil.txt\">../../evil: name</a>",
                    "c0de"),
  });
  ExportZip zip = make(html, {{kFolder + "report.pdf", "%PDF-1.4 report"}, {kFolder + "evil.txt", "payload"}});
  const AssetIndex assets = build_asset_index(zip);
  const auto conv = load_conversation(zip, "c0de");
  ASSERT_TRUE(conv);
  kivo::test::IsolatedProfile profile;
  const fs::path save_root = dir / "save";
  // Four file links are marked. The duplicate report.pdf is written only once and x.bin is absent,
  // which leaves two files.
  const auto r = write_attached_files({}, *conv, zip, assets, save_root);
  EXPECT_EQ(r.marked, 4);
  EXPECT_EQ(r.written, 2);
  const fs::path folder = save_root / "添付ファイル";
  EXPECT_EQ(r.folder, folder.string());
  // Files are saved under their shown text, not their archive name.
  EXPECT_EQ(kivo::test::read_text(folder / "Report"), "%PDF-1.4 report");
  // The shown text loses its folder parts and its colon becomes an underscore, so the file stays
  // inside the attachment folder.
  EXPECT_EQ(kivo::test::read_text(folder / "evil_ name"), "payload");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

  const auto none = write_attached_files({}, Json{{"records", Json::array()}}, zip, assets, dir / "elsewhere");
  EXPECT_EQ(none.marked, 0);
  // With nothing marked, no folder is reported.
  EXPECT_EQ(none.folder, "");
}

// A card with a product header: the Gemini page's own, or another product's.
std::string card(const std::string& product, const std::string& body, const std::string& conv_id) {
  // The product name goes in both the header and the caption. The reader decides on it whether a
  // card belongs to Gemini.
  return "<div class=\"outer-cell mdl-cell mdl-cell--12-col mdl-shadow--2dp\"><div class=\"mdl-grid\">"
         "<div class=\"header-cell mdl-cell mdl-cell--12-col\"><p class=\"mdl-typography--title\">" + product +
         "<br></p></div><div class=\"content-cell mdl-cell mdl-cell--6-col mdl-typography--body-1\">" + body +
         "</div><div class=\"content-cell mdl-cell mdl-cell--12-col mdl-typography--caption\"><b>サービス:</b><br>&emsp;" +
         product + (conv_id.empty() ? "" : "<br><a href=\"https://gemini.google.com/app/" + conv_id + "\">詳細</a>") +
         "</div></div></div>\n";
}

TEST_F(ImporterGeminiArchive, CardsAndPagesOfOtherProductsAreNotGeminiConversations) {
  const std::string html = page({
      card("Gemini アプリ", "送信したメッセージ: 紅葉の名所は？<br>2026/11/02 10:00:00 JST<br><p>東福寺です。</p>", "c0ffee"),
      card("AI モード", "送信したメッセージ: 京都 紅葉 見頃<br>2026/11/02 09:00:00 JST<br><p>11月下旬です。</p>", ""),
      card("Search", "Searched for kyoto<br>2026/11/02 08:00:00 JST<br>", ""),
      card("Gemini Apps", "送信したメッセージ: 見頃は？<br>2026/11/01 08:00:00 JST<br><p>11月下旬から12月上旬です。</p>", "c0ffee"),
      card("Bard", "送信したメッセージ: 古い質問<br>2024/01/01 08:00:00 JST<br><p>古い答え</p>", "ba5eba11"),
  });
  const auto records = iter_records(html);
  // Only the Gemini アプリ, Gemini Apps and Bard cards are kept; the AI Mode and Search cards are
  // dropped.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].prompt, "紅葉の名所は？");
  EXPECT_EQ(records[2].conv_id, "ba5eba11");
  // The Search page is larger than the Gemini page, and both are activity pages.
  const std::string search = page({card("検索", std::string(4000, 'x') + "<br>2026/11/02 08:00:00 JST<br>", "")});
  ExportZip zip = make(html, {{"Takeout/マイ アクティビティ/検索/マイアクティビティ.html", search}});
  // Only the page in the Gemini folder is read, although the Search page is larger.
  ASSERT_EQ(activity_files(zip).members.size(), 1u);
  EXPECT_EQ(activity_files(zip).members[0]->name, kFolder + "マイアクティビティ.html");
  const auto rows = list_conversations(zip);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.conv_id);
  EXPECT_THAT(ids, ElementsAre("c0ffee", "ba5eba11")) << "no \"unplaced\" group made of the AI Mode card";
  // Both c0ffee cards land in one conversation: two prompts and two answers.
  EXPECT_EQ(rows[0].message_count, 4);  // the two Gemini cards' prompts and answers
}

TEST_F(ImporterGeminiArchive, LargerActivityPageWinsAndCp932NamesAreRead) {
  const std::string small = page({prompt_record("from the small page", "2025/08/09 19:05:00", "<p>a</p>", "aa")});
  const std::string large = page({prompt_record("from the large page", "2025/08/09 19:05:00",
                                                "<p>" + std::string(2000, 'x') + "</p>", "bb")});
  // "Takeout/マイ アクティビティ/検索/マイアクティビティ.html" and the Gemini one, both in CP932
  // without the UTF-8 flag, as Google Takeout writes them.
  const std::string cp932_activity = "\x83\x7d\x83\x43\x20\x83\x41\x83\x4e\x83\x65\x83\x42\x83\x72\x83\x65\x83\x42";
  const std::string cp932_page = "\x83\x7d\x83\x43\x83\x41\x83\x4e\x83\x65\x83\x42\x83\x72\x83\x65\x83\x42.html";
  // archive_browser.html is larger than either page but is not an activity page, so it is never
  // chosen.
  kivo::test::write_zip(dir / "two.zip", {
      {"Takeout/" + cp932_activity + "/\x8c\x9f\x8d\xf5/" + cp932_page, small, ZipMember::Name::no_flag},
      {"Takeout/" + cp932_activity + "/Gemini \x83\x41\x83\x76\x83\x8a/" + cp932_page, large, ZipMember::Name::no_flag},
      {"Takeout/archive_browser.html", std::string(100, ' ') + large + large, ZipMember::Name::utf8_flag},
  });
  ExportZip zip(dir / "two.zip");
  ASSERT_EQ(activity_files(zip).members.size(), 1u);
  // The CP932 member name is reported in UTF-8.
  EXPECT_EQ(activity_files(zip).members[0]->name, "Takeout/マイ アクティビティ/Gemini アプリ/マイアクティビティ.html");
  const auto rows = list_conversations(zip);
  ASSERT_EQ(rows.size(), 1u);
  // The rows come from the Gemini folder's page only.
  EXPECT_EQ(rows[0].title, "from the large page");
}

}  // namespace
}  // namespace kivo::importer::gemini

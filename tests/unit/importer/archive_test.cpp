// Archive access: member names, kinds, bounded reads, hostile and damaged archives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text_util.h"
#include "importer/export_zip.h"
#include "importer/file_types.h"
#include "support/test_env.h"
#include "zip_builder.h"

namespace kivo::importer {
namespace {

using kivo::test::TempDir;
using kivo::test::ZipMember;
using ::testing::ElementsAre;

// "Takeout/マイ アクティビティ/Gemini アプリ/マイアクティビティ.html" in CP932.
const std::string kCp932Page =
    "Takeout/\x83\x7d\x83\x43\x20\x83\x41\x83\x4e\x83\x65\x83\x42\x83\x72\x83\x65\x83\x42/Gemini "
    "\x83\x41\x83\x76\x83\x8a/\x83\x7d\x83\x43\x83\x41\x83\x4e\x83\x65\x83\x42\x83\x72\x83\x65\x83\x42.html";
// The name ExportZip::entries() should report for kCp932Page once it is decoded.
const std::string kCp932PageDecoded = "Takeout/マイ アクティビティ/Gemini アプリ/マイアクティビティ.html";

// Collects the decoded member names in archive order, for comparison with ElementsAre.
std::vector<std::string> names(const ExportZip& zip) {
  std::vector<std::string> out;
  for (const auto& e : zip.entries()) out.push_back(e.name);
  return out;
}

// Five members go in and four names come out: the "Takeout/" directory entry is dropped, and the
// last name, valid in neither UTF-8 nor CP932, comes out through the CP437 fallback.
TEST(ImporterMemberNames, DecodesFlagUtf8Cp932AndCp437AndSkipsDirectories) {
  TempDir dir;
  const auto path = dir / "names.zip";
  kivo::test::write_zip(path, {
      {"Takeout/", "", ZipMember::Name::no_flag, false, true},
      {kCp932Page, "<html></html>", ZipMember::Name::no_flag},
      {"会話/履歴.json", "[]", ZipMember::Name::utf8_flag},
      {"unflagged-ü.txt", "x", ZipMember::Name::no_flag},  // valid UTF-8 without the flag
      {"\x81\x20x.bin", "y", ZipMember::Name::no_flag},      // neither UTF-8 nor CP932
  });
  // The builder really stored the names as intended: only the UTF-8 member carries bit 11.
  const auto flags = kivo::test::central_flags(path);
  // central_flags reads every central-directory record, including the directory entry at index 0,
  // so flags[1] to flags[3] belong to the CP932, flagged and unflagged members; 0x800 is
  // general-purpose bit 11.
  ASSERT_EQ(flags.size(), 5u);
  EXPECT_EQ(flags[1] & 0x800, 0);
  EXPECT_NE(flags[2] & 0x800, 0);
  EXPECT_EQ(flags[3] & 0x800, 0);

  ExportZip zip(path);
  EXPECT_THAT(names(zip), ElementsAre(kCp932PageDecoded, "会話/履歴.json", "unflagged-ü.txt", "ü x.bin"));
  // Index 0 is the CP932 page because the directory entry is not an entry; raw_name keeps the
  // undecoded bytes for lookups in the archive.
  EXPECT_EQ(zip.entries()[0].raw_name, kCp932Page);
  // basename() is taken from the decoded name, after its last slash.
  EXPECT_EQ(zip.entries()[0].basename(), "マイアクティビティ.html");
  // Members are addressed by index, so the CP932 raw name reads although libzip cannot look it up.
  EXPECT_EQ(zip.read(kCp932Page), "<html></html>");
  // The kind is detected from the decoded Takeout path.
  EXPECT_EQ(zip.kind(), ExportKind::gemini);
}

TEST(ImporterMemberNames, DecodeTable) {
  // The second argument is the member's UTF-8 flag.
  EXPECT_EQ(decode_member_name("plain/ascii.json", false), "plain/ascii.json");
  EXPECT_EQ(decode_member_name("\x83\x7d\x83\x43", false), "マイ");
  // With the flag set, the bytes are decoded as UTF-8 only: the invalid lead bytes each become
  // U+FFFD while the ASCII bytes between them stay as they are.
  EXPECT_EQ(decode_member_name("\x83\x7d\x83\x43", true), "\xEF\xBF\xBD}\xEF\xBF\xBD" "C");  // flag wins
  // Valid UTF-8 without the flag is kept as UTF-8 rather than decoded another way.
  EXPECT_EQ(decode_member_name("caf\xc3\xa9", false), "café");
  EXPECT_EQ(decode_member_name("\xff", false), "\xC2\xA0");  // CP437 0xFF is a no-break space
}

// One row of the detection table: a label for failures, member names only (each member gets "[]"
// as content), and the expected kind.
struct KindCase {
  const char* label;
  std::vector<std::string> members;
  ExportKind kind;
};

// Several rows match more than one rule, which fixes the precedence: split conversations-NNN names
// beat a Takeout folder, users.json with conversations.json gives claude, and activity files count
// as ExportKind::gemini only under an app folder of that product, so other products' activity and
// gems settings alone stay unknown.
TEST(ImporterKindDetection, RulesInOrder) {
  const std::vector<KindCase> cases = {
      {"split chatgpt beats takeout", {"Takeout/x.html", "conversations-000.json"}, ExportKind::chatgpt},
      {"takeout", {"Takeout/My Activity/a.html"}, ExportKind::gemini},
      {"claude", {"users.json", "conversations.json", "projects.json"}, ExportKind::claude},
      {"single chatgpt", {"conversations.json", "user.json"}, ExportKind::chatgpt},
      {"activity page without takeout", {"マイ アクティビティ/Gemini/マイアクティビティ.html"}, ExportKind::gemini},
      {"activity json without takeout", {"My Activity/Gemini Apps/MyActivity.json"}, ExportKind::gemini},
      {"german activity without takeout", {"Meine Aktivität/Gemini-Apps/MeineAktivitäten.html"}, ExportKind::gemini},
      {"bard activity without takeout", {"My Activity/Bard/My Activity.json"}, ExportKind::gemini},
      {"another product's activity", {"My Activity/YouTube/MyActivity.json"}, ExportKind::unknown},
      {"gems settings alone", {"Gemini/gems.json"}, ExportKind::unknown},
      {"claude beside a gemini-named folder", {"users.json", "conversations.json", "gemini/notes.json"},
       ExportKind::claude},
      {"chatgpt with a gemini-named activity file elsewhere", {"conversations.json", "gemini/MyActivity.json"},
       ExportKind::chatgpt},
      {"in a folder", {"export/conversations.json"}, ExportKind::chatgpt},
      {"nothing known", {"readme.txt"}, ExportKind::unknown},
      {"empty", {}, ExportKind::unknown},
  };
  TempDir dir;
  // Every row rewrites the same kind.zip, so detection sees only that row's members.
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& m : c.members) files.emplace_back(m, "[]");
    const auto path = dir / "kind.zip";
    // Because every member holds "[]", which the content sniff cannot place, the rows with a lone
    // conversations.json are decided by name and give chatgpt.
    kivo::test::write_zip(path, kivo::test::members_of(files));
    EXPECT_EQ(detect_export_kind(path), c.kind) << c.label;
  }
}

// A text file, a zero-byte file and an absent path all give unknown instead of throwing.
TEST(ImporterKindDetection, UnreadableInputsAreUnknown) {
  TempDir dir;
  kivo::test::write_bytes(dir / "text.zip", "this is not an archive\n");
  kivo::test::write_bytes(dir / "empty.zip", "");
  EXPECT_EQ(detect_export_kind(dir / "text.zip"), ExportKind::unknown);
  EXPECT_EQ(detect_export_kind(dir / "empty.zip"), ExportKind::unknown);
  EXPECT_EQ(detect_export_kind(dir / "missing.zip"), ExportKind::unknown);
  EXPECT_EQ(export_kind_from_name("gemini"), ExportKind::gemini);
  // export_kind_from_name matches only the exact lower-case name.
  EXPECT_EQ(export_kind_from_name("GEMINI"), ExportKind::unknown);
  EXPECT_EQ(export_kind_name(ExportKind::claude), "claude");
}

// Claude's and ChatGPT's conversations as their exports write them (first keys only matter).
const std::string kClaudeConversations =
    R"([{"uuid": "c1", "name": "Plan", "summary": "", "created_at": "2026-08-01T00:00:00Z",)"
    R"( "account": {"uuid": "a"}, "chat_messages": [{"uuid": "m1", "sender": "human", "text": "hi"}]}])";
// Only the keys of the first object matter to the sniff, and these are title, create_time and
// mapping.
const std::string kChatgptConversations =
    R"([{"title": "Plan", "create_time": 1.0, "mapping": {"n": {"id": "n"}}, "current_node": "n"}])";

// A lone conversations.json gets its kind from the first keys of its content, since both exports
// can produce one with no other member to tell them apart.
TEST(ImporterKindDetection, ContentTellsALoneConversationsMember) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;
    ExportKind kind;
  };
  // Claude's 2026 conversations archive holds nothing but conversations.json; so may a ChatGPT one.
  const std::string long_summary = R"([{"uuid": "c1", "name": "Long", "summary": ")" +
                                   std::string(80 * 1024, 'x') + R"(", "chat_messages": []}])";
  // Name rules come before content: conversations-NNN names give chatgpt even with claude-shaped
  // content, and content the sniff cannot place (" [ ] ", "garbage") falls back to chatgpt by
  // name; users.json, memories.json, a projects/ member or a manifest-*.json alone give claude,
  // while a plain manifest.json is unknown.
  const std::vector<Case> cases = {
      {"claude without users.json",
       {{"conversations.json", kClaudeConversations}},
       ExportKind::claude},
      {"claude in a folder",
       {{"data-batch-0000/conversations.json", kClaudeConversations}},
       ExportKind::claude},
      {"claude, summary longer than the sniff",
       {{"conversations.json", long_summary}},
       ExportKind::claude},
      {"claude with users.json",
       {{"conversations.json", "[]"}, {"users.json", "[]"}},
       ExportKind::claude},
      {"chatgpt single member",
       {{"conversations.json", kChatgptConversations}, {"user.json", "{}"}},
       ExportKind::chatgpt},
      {"chatgpt split members",
       {{"conversations-000.json", kChatgptConversations},
        {"conversations-001.json", "[]"},
        {"export_manifest.json", "{}"}},
       ExportKind::chatgpt},
      {"split names win over content",
       {{"conversations-000.json", kClaudeConversations}},
       ExportKind::chatgpt},
      {"empty list stays by name", {{"conversations.json", " [ ] "}}, ExportKind::chatgpt},
      {"not json stays by name", {{"conversations.json", "garbage"}}, ExportKind::chatgpt},
      {"manifest in a zip",
       {{"manifest-9d86-2026-09-10.json", R"({"files": ["https://x/conversations-000.zip"]})"}},
       ExportKind::claude},
      {"users only", {{"users.json", "[]"}}, ExportKind::claude},
      {"memories only", {{"memories.json", "{}"}}, ExportKind::claude},
      {"projects only",
       {{"projects/470ad03f-0c43-43e6-a2e0-89ac4385bfcf.json", "{}"}},
       ExportKind::claude},
      {"an extension's manifest is nobody's", {{"manifest.json", "{}"}}, ExportKind::unknown},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Each case overwrites the same kind.zip.
    const auto path = dir / "kind.zip";
    kivo::test::write_zip(path, kivo::test::members_of(c.files));
    EXPECT_EQ(detect_export_kind(path), c.kind) << c.label;
  }
}

// The table shows the sniff's rules: a leading byte-order mark is skipped; a bare object counts
// like an array's first object; keys inside strings or nested objects are ignored; chat_messages,
// or uuid with name, gives claude; title gives chatgpt even when the head ends inside its value; a
// key cut off before its end, uuid alone, a wrapping object, an empty array, empty text or an
// array of numbers give unknown.
TEST(ImporterKindDetection, SniffReadsOnlyTheFirstConversationsKeys) {
  const std::vector<std::pair<std::string, ExportKind>> table = {
      {kClaudeConversations, ExportKind::claude},
      {kChatgptConversations, ExportKind::chatgpt},
      {"\xEF\xBB\xBF" + kClaudeConversations, ExportKind::claude},  // byte-order mark
      {R"({"uuid": "c", "name": "n", "chat_messages": []})", ExportKind::claude},  // one object
      {R"([{"name": "a \"mapping\": {", "uuid": "u", "chat_messages": [)",
       ExportKind::claude},  // keys in strings
      {R"([{"settings": {"mapping": 1}, "chat_messages": [)", ExportKind::claude},  // nested keys
      {R"([{"uuid": "c", "name": "cut off in the summ)", ExportKind::claude},
      {R"([{"title": "cut off in the title)", ExportKind::chatgpt},
      {R"([{"tit)", ExportKind::unknown},
      {R"([{"title": "t", "create_time": 1)", ExportKind::chatgpt},
      {R"([{"uuid": "c"}])", ExportKind::unknown},
      {R"({"conversations": [{"uuid": "c", "name": "n", "chat_messages": []}]})",
       ExportKind::unknown},
      {"[]", ExportKind::unknown},
      {"", ExportKind::unknown},
      {"[1, 2]", ExportKind::unknown},
  };
  // Each head is streamed on failure so the failing row can be seen.
  for (const auto& [head, kind] : table) EXPECT_EQ(sniff_conversations_kind(head), kind) << head;
}

// find() takes an exact basename, then a prefix and a suffix of the basename; results keep archive
// order, so a/conversations-001.json comes before conversations-000.json.
TEST(ImporterExportZipFind, FiltersByBasenamePrefixSuffixInArchiveOrder) {
  TempDir dir;
  const auto path = dir / "find.zip";
  kivo::test::write_zip(path, kivo::test::members_of({{"a/conversations-001.json", "1"},
                                                      {"conversations-000.json", "0"},
                                                      {"b/file-x.dat", "x"},
                                                      {"user.json", "u"}}));
  ExportZip zip(path);
  std::vector<std::string> got;
  // std::nullopt leaves the basename unmatched, so only the prefix and the suffix filter.
  for (auto* e : zip.find(std::nullopt, "conversations-", ".json")) got.push_back(e->name);
  EXPECT_THAT(got, ElementsAre("a/conversations-001.json", "conversations-000.json"));
  ASSERT_EQ(zip.find("file-x.dat").size(), 1u);
  EXPECT_EQ(zip.find("file-x.dat")[0]->name, "b/file-x.dat");
  // The first argument must be the whole basename; "x.dat" is only its tail.
  EXPECT_TRUE(zip.find("x.dat").empty());
  EXPECT_EQ(zip.basenames().count("user.json"), 1u);
  EXPECT_EQ(zip.read_text("user.json"), "u");
  // Reading a name that no member has throws ExportZipError rather than returning empty data.
  EXPECT_THROW(zip.read("nope.json"), ExportZipError);
}

// read_text turns the invalid byte 0xFF into U+FFFD and decodes by a named encoding on request;
// read_head returns at most the given byte count, raw and undecoded.
TEST(ImporterExportZipRead, TextReplacesInvalidBytesAndHeadStopsEarly) {
  TempDir dir;
  const auto path = dir / "text.zip";
  kivo::test::write_zip(path, kivo::test::members_of({{"a.txt", "ok \xff end"}, {"sjis.txt", "\x83\x7d"}}));
  ExportZip zip(path);
  EXPECT_EQ(zip.read_text(zip.entries()[0]), "ok \xEF\xBF\xBD end");
  EXPECT_EQ(zip.read_text(zip.entries()[1], "CP932"), "マ");
  EXPECT_EQ(zip.read_head(zip.entries()[0], 2), "ok");
  // A limit above the member's size returns the whole member, here its two raw bytes.
  EXPECT_EQ(zip.read_head(zip.entries()[1], 100), "\x83\x7d");
}

TEST(ImporterAssetIds, NormaliseAndResolve) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"", ""},
      {"abc.dat", "abc"},
      {"file-x", "file_x"},
      {"file-service://file-ABC", "file_ABC"},
      {"file-ABC.dat", "file_ABC"},
      {"sediment://file_ABC", "file_ABC"},
      {"dir/sub/file_00ab.dat", "file_00ab"},
      {"file_keep-hyphen", "file_keep-hyphen"},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(normalize_asset_id(in), out) << in;

  ExportEntry a{0, "file-ABC.dat", "file-ABC.dat", 3, 3};
  ExportEntry b{1, "x/file_ABC.dat", "x/file_ABC.dat", 4, 4};
  AssetIndex index;
  // Both entries have basenames that normalise to "file_ABC", so they share one key.
  index.put(normalize_asset_id(a.basename()), a);
  index.put(normalize_asset_id(b.basename()), b);  // same id: the later member replaces it
  // original_names is keyed by member basename, and the hit below finds "photo.png" through entry
  // b's basename "file_ABC.dat".
  index.original_names["file_ABC.dat"] = "photo.png";
  // One key remains because the second put replaced the first.
  ASSERT_EQ(index.size(), 1u);
  // The reference normalises to "file_ABC" and finds entry b, whose index is 1.
  const ResolvedAsset hit = resolve_asset(index, "sediment://file_ABC");
  ASSERT_NE(hit.entry, nullptr);
  EXPECT_EQ(hit.entry->index, 1u);
  EXPECT_EQ(hit.original_name, "photo.png");
  const ResolvedAsset miss = resolve_asset(index, "file-service://file-ZZZ");
  EXPECT_EQ(miss.entry, nullptr);
  // A miss gives a null entry and an empty original_name.
  EXPECT_FALSE(miss.original_name);
}

// Each expectation fits one rule: separators, ':' and control characters become '_', then spaces,
// dots and underscores are trimmed from both ends; "../../etc/passwd" becomes ".._.._etc_passwd"
// and then loses its leading dots and underscores.
TEST(ImporterFileNames, CleaningAndTheAttachmentsFolder) {
  EXPECT_EQ(clean_file_name("会議メモ: 2026/05/12.txt"), "会議メモ_ 2026_05_12.txt");
  EXPECT_EQ(clean_file_name("../../etc/passwd"), "etc_passwd");
  EXPECT_EQ(clean_file_name(" ._report.pdf_. "), "report.pdf");
  EXPECT_EQ(clean_file_name("a\tb\x7f" "c"), "a_b_c");
  // A name made only of dots trims to empty.
  EXPECT_EQ(clean_file_name("..."), "");
  // Disguises and over-long names from an archive never reach the file system as they are.
  EXPECT_EQ(clean_file_name("invoice\u202Efdp.exe"), "invoicefdp.exe");
  // A hundred repeats of a two-character word make 200 three-byte characters, 600 bytes, so the
  // name with its extension must be cut to 255 bytes or fewer.
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "資料";
  const std::string cut = clean_file_name(long_name + ".xlsx");
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(cut.starts_with("資料資料") && cut.ends_with(".xlsx")) << "the extension stays: " << cut;
  // Decoding finds no U+FFFD, so the cut fell between characters.
  EXPECT_EQ(utf8_decode(cut).find(U'\uFFFD'), std::u32string::npos) << "cut inside a character: " << cut;
  // The folder name is checked inside an IsolatedProfile; the generated-files test expects the
  // same folder name under the save root.
  kivo::test::IsolatedProfile profile;
  EXPECT_EQ(files_folder_name(), "添付ファイル");
}

TEST(ImporterSniffing, ImageSignaturesAndOtherTypes) {
  // Here and for WebP the explicit lengths keep every byte, since the RIFF literals hold NUL bytes
  // that a plain C string would stop at.
  EXPECT_EQ(sniff_image_mime(std::string("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  EXPECT_EQ(sniff_image_mime("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(sniff_image_mime("GIF87a"), "image/gif");
  EXPECT_EQ(sniff_image_mime("GIF89a"), "image/gif");
  EXPECT_EQ(sniff_image_mime("BMxxxx"), "image/bmp");
  EXPECT_EQ(sniff_image_mime(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  // A RIFF container is an image only when "WEBP" follows the size field; WAVE gives no type.
  EXPECT_EQ(sniff_image_mime(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), std::nullopt);
  EXPECT_EQ(sniff_image_mime("%PDF-1.7"), std::nullopt);
  EXPECT_EQ(sniff_image_mime(""), std::nullopt);

  // Binary signatures come first, then text forms: leading whitespace before '{' still gives JSON,
  // a '#' or "##" heading followed by a space gives Markdown, "#hashtag" and non-ASCII UTF-8 text
  // give .txt, and control bytes or empty input give .dat.
  const std::vector<std::pair<std::string, std::string>> others = {
      {"%PDF-1.4", ".pdf"},
      {std::string("PK\x03\x04", 4), ".zip"},
      {std::string("\x00\x00\x01\x00", 4), ".ico"},
      {"\x1F\x8B\x08", ".gz"},
      {"OggS", ".ogg"},
      {"ID3\x04", ".mp3"},
      {"<!DOCTYPE html><p>", ".html"},
      {"  \n{\"a\": 1}", ".json"},
      {"[1, 2]", ".json"},
      {"# Title\ntext", ".md"},
      {"## Part", ".md"},
      {"#hashtag", ".txt"},
      {"日本語のメモ", ".txt"},
      {std::string("\x01\x02\x03\x04noise", 9), ".dat"},
      {"", ".dat"},
  };
  for (const auto& [head, ext] : others) EXPECT_EQ(sniff_other_extension(head), ext) << head;
  // A character cut at the 512-byte boundary does not make text look binary.
  std::string cut(511, 'a');
  cut += "\xE3\x81";
  EXPECT_TRUE(looks_like_text(cut));
}

// Hostile and damaged archives: refused with a clear error, never read without bound.
class ImporterHostileArchive : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory, so the archives it writes are its own.
  TempDir dir;
};

// patch_declared_size rewrites the member's declared uncompressed size to just under 4 GiB;
// entries() reports that declared value, and the refusal names the member in what().
TEST_F(ImporterHostileArchive, DeclaredSizeAboveTheCapIsRefusedBeforeReading) {
  const auto path = dir / "big.zip";
  kivo::test::write_zip(path, kivo::test::members_of({{"conversations.json", std::string(4000, 'a')}}));
  kivo::test::patch_declared_size(path, "conversations.json", 0xFFFFFF00u);
  ExportZip zip(path);
  EXPECT_EQ(zip.entries()[0].size, 0xFFFFFF00u);
  try {
    zip.read(zip.entries()[0]);
    FAIL() << "read should refuse";
  } catch (const ExportZipError& e) {
    EXPECT_EQ(e.code(), ExportZipError::Code::member_too_large);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("conversations.json"));
  }
}

// The real data compresses to a few dozen bytes while the header claims 64 MiB, and the error code
// is suspicious_compression, not member_too_large.
TEST_F(ImporterHostileArchive, AbsurdCompressionRatioIsRefused) {
  const auto path = dir / "ratio.zip";
  kivo::test::write_zip(path, kivo::test::members_of({{"a.json", std::string(3000, 'a')}}));
  kivo::test::patch_declared_size(path, "a.json", 64u << 20);  // 64 MiB from a few dozen bytes
  ExportZip zip(path);
  try {
    zip.read(zip.entries()[0]);
    FAIL() << "read should refuse";
  } catch (const ExportZipError& e) {
    EXPECT_EQ(e.code(), ExportZipError::Code::suspicious_compression);
  }
}

// The header claims 1000 bytes while the data inflates to 200000; streaming must stop with
// damaged_member once output passes the declared size, so the callback never receives more than
// 1000 bytes in all.
TEST_F(ImporterHostileArchive, MemberInflatingBeyondItsHeaderIsStoppedWhileReading) {
  const auto path = dir / "liar.zip";
  kivo::test::write_zip(path, kivo::test::members_of({{"a.json", std::string(200000, 'a')}}));
  kivo::test::patch_declared_size(path, "a.json", 1000);
  ExportZip zip(path);
  std::size_t delivered = 0;
  try {
    zip.read_chunks(zip.entries()[0], [&](std::string_view chunk) { delivered += chunk.size(); });
    FAIL() << "read should refuse";
  } catch (const ExportZipError& e) {
    EXPECT_EQ(e.code(), ExportZipError::Code::damaged_member);
  }
  EXPECT_LE(delivered, 1000u);
  // A plain read of the same entry fails as well.
  EXPECT_THROW(zip.read(zip.entries()[0]), ExportZipError);
}

// ZipLimits caps every read of an archive, and read's second argument caps a single call; 4999
// fails and 5000 succeeds, so a member exactly at the limit is accepted.
TEST_F(ImporterHostileArchive, ActualSizeIsHeldToTheCallersLimit) {
  const auto path = dir / "cap.zip";
  kivo::test::write_zip(path, kivo::test::members_of({{"img.dat", std::string(5000, 'x')}}));
  ExportZip zip(path, ZipLimits{.max_member_bytes = 4096});
  EXPECT_THROW(zip.read(zip.entries()[0]), ExportZipError);
  ExportZip relaxed(path);
  EXPECT_THROW(relaxed.read(relaxed.entries()[0], 4999), ExportZipError);
  EXPECT_EQ(relaxed.read(relaxed.entries()[0], 5000).size(), 5000u);
}

TEST_F(ImporterHostileArchive, DamagedArchivesGiveClearErrors) {
  const auto good = dir / "good.zip";
  std::string payload;
  // The numbers in the lines vary with i, which keeps the member's compressed data long enough for
  // the corrupted bytes below to fall inside it.
  for (int i = 0; i < 4000; ++i) payload += "line " + std::to_string(i * 7919 % 1000) + "\n";
  kivo::test::write_zip(good, kivo::test::members_of({{"conversations.json", payload}}));
  const std::string bytes = kivo::test::read_bytes(good);

  // Cut before the central directory: not a ZIP any more.
  kivo::test::write_bytes(dir / "truncated.zip", bytes.substr(0, bytes.size() / 2));
  try {
    ExportZip zip(dir / "truncated.zip");
    FAIL() << "opening should fail";
  } catch (const ExportZipError& e) {
    EXPECT_EQ(e.code(), ExportZipError::Code::not_a_zip);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("not a readable ZIP archive"));
  }
  try {
    ExportZip zip(dir / "absent.zip");
    FAIL() << "opening should fail";
  } catch (const ExportZipError& e) {
    EXPECT_EQ(e.code(), ExportZipError::Code::not_found);
  }

  // Garbage in the middle of the compressed data: the directory opens, the member fails to read.
  std::string broken = bytes;
  // Bytes 200 to 259 are flipped by XOR with 0x5A, leaving the directory at the end intact, so
  // opening succeeds and only inflating fails.
  for (std::size_t i = 200; i < 260; ++i) broken[i] = static_cast<char>(broken[i] ^ 0x5A);
  kivo::test::write_bytes(dir / "broken.zip", broken);
  ExportZip zip(dir / "broken.zip");
  ASSERT_EQ(zip.entries().size(), 1u);
  try {
    zip.read(zip.entries()[0]);
    FAIL() << "reading should fail";
  } catch (const ExportZipError& e) {
    EXPECT_EQ(e.code(), ExportZipError::Code::damaged_member);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("conversations.json"));
  }
}

// Three hundred rounds each overwrite one to four bytes, chosen by a fixed-seed linear
// congruential sequence so every run mangles the same bytes; any exception other than
// ExportZipError ends the test as a failure.
TEST_F(ImporterHostileArchive, MangledArchivesFailCleanly) {
  const auto good = dir / "good.zip";
  kivo::test::write_zip(good, kivo::test::members_of({{"conversations.json", "[{\"id\": \"a\", \"mapping\": {}}]"},
                                                      {"file-1.dat", std::string(3000, 'z')},
                                                      {"users.json", "[]"}}));
  const std::string bytes = kivo::test::read_bytes(good);
  std::uint32_t x = 99;
  int opened = 0;
  for (int round = 0; round < 300; ++round) {
    std::string bad = bytes;
    for (int k = 0; k < 1 + round % 4; ++k) {
      x = x * 1664525u + 1013904223u;
      // The position comes from the whole value and the new byte from its top eight bits.
      bad[x % bad.size()] = static_cast<char>(x >> 24);
    }
    kivo::test::write_bytes(dir / "bad.zip", bad);
    try {
      ExportZip zip(dir / "bad.zip");
      ++opened;
      // Detection, full reads and head reads all run on every archive that still opens.
      zip.kind();
      for (const auto& e : zip.entries()) {
        try {
          zip.read(e);
          zip.read_head(e, 16);
        } catch (const ExportZipError&) {
        }
      }
    } catch (const ExportZipError& e) {
      // Every refusal while opening must say "ZIP" in its message.
      EXPECT_THAT(e.what(), ::testing::HasSubstr("ZIP"));
    }
  }
  // At least one mangled archive must open, so the reading paths above are reached at all.
  EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace kivo::importer

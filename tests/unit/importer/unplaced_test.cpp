// Files no conversation refers to: their names, their copies and the folder's index page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/json.h"
#include "core/localization.h"
#include "importer/unplaced.h"
#include "support/test_env.h"
#include "zip_builder.h"

namespace kivo::importer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixture archives and their expectation JSON come from the importer folder under the directory
// named by KIVO_TEST_DATA_DIR.
const fs::path kData = fs::path(KIVO_TEST_DATA_DIR) / "importer";

// Returns the bare names of a folder's entries, sorted, so comparisons do not depend on listing
// order. It does not recurse.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets an isolated profile and a fresh temporary save directory. folder() is where the
// writers put their output, as the folder field of the result confirms.
class ImporterUnplaced : public ::testing::Test {
 protected:
  kivo::test::IsolatedProfile profile;
  kivo::test::TempDir save;
  fs::path folder() const { return save.path() / "添付ファイル"; }
};

TEST_F(ImporterUnplaced, NamesComeFromOriginalNamesOrFirstBytes) {
  struct Case {
    const char* id;
    std::optional<std::string> original;
    std::string head;
    const char* name;
    bool image;
  };
  // Each case gives an id, the name supplied with the file if any, its first bytes, the expected
  // name (null means checked separately) and whether it counts as an image. A supplied name wins
  // over the bytes: photo.png keeps its name although its bytes are not PNG, and image stays
  // false. ':' and '/' become '_', and a name of only dots falls back to the id. The 134-character
  // name of file_h must come back as its first 120 x's, with .txt gone.
  const std::vector<Case> cases = {
      {"file_a", std::nullopt, "%PDF-1.7", "file_a.pdf", false},
      {"file_b", std::nullopt, "# Heading\n", "file_b.md", false},
      {"file_c", std::nullopt, std::string("\x00\x01\x02garbage", 10), "file_c.dat", false},
      {"file_d", std::nullopt, std::string("\xFF\xD8\xFF\xE0", 4), "file_d.jpg", true},
      {"file_e", "会議メモ: 2026/05/12.txt", "text", "会議メモ_ 2026_05_12.txt", false},
      {"file_f", "photo.png", "not really a png", "photo.png", false},
      {"file_g", "...", "plain", "file_g", false},
      {"file_h", std::string(130, 'x') + ".txt", "plain", nullptr, false},
  };
  for (const auto& c : cases) {
    // Reset for each case so that a value left by the previous case cannot satisfy the check
    // below.
    bool image = false;
    const std::string name = unplaced_file_name(c.id, c.original, c.head, image);
    if (c.name) {
      EXPECT_EQ(name, c.name) << c.id;
    } else {
      EXPECT_EQ(name, std::string(120, 'x')) << c.id;
    }
    EXPECT_EQ(image, c.image) << c.id;
  }
}

TEST_F(ImporterUnplaced, ChatGptExportWritesEachUnreferencedFileOnceWithAnIndex) {
  const Json expect = Json::parse(kivo::test::read_text(kData / "chatgpt_split_edge.zip.expect.json"));
  ExportZip zip(kData / "chatgpt_split_edge.zip");
  // English is forced so the page text can be matched. It is cleared at the end, and because only
  // EXPECT checks are used, that reset runs even when a check fails.
  set_lang_override("en");
  // The fixture holds 9 files no conversation points to, 4 of them images. want is index.html plus
  // every out_name from the expectation file, sorted to match files_in.
  const UnplacedResult r = write_unplaced_chatgpt(zip, save.path());
  EXPECT_EQ(r.files, 9);
  EXPECT_EQ(r.images, 4);
  EXPECT_EQ(r.folder, folder().string());
  std::vector<std::string> want = {"index.html"};
  for (const Json& u : expect["unplaced"]) want.push_back(u["out_name"]);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files_in(folder()), want);

  const std::string index = kivo::test::read_text(folder() / "index.html");
  EXPECT_THAT(index, HasSubstr("<html lang=\"en\">"));
  EXPECT_THAT(index, HasSubstr("chatgpt_split_edge.zip (4 images, 5 other files)"));
  EXPECT_THAT(index, HasSubstr("<a href=\"会議メモ_ 2026_05_12.txt\">会議メモ_ 2026_05_12.txt</a></td><td>946 bytes"));
  EXPECT_THAT(index, HasSubstr("<img src=\"diagram_0.png\" alt=\"diagram_0.png\" loading=\"lazy\">"));
  // Images come first, each list by name.
  EXPECT_LT(index.find("diagram_0.png"), index.find("file_00000000ddf6367cd6f60b7ba81d73f8.png"));
  EXPECT_LT(index.find("image_3.png"), index.find("会議メモ"));

  // A second run writes nothing twice, keeps the user's copy and rewrites the page.
  kivo::test::write_text(folder() / "diagram_0.png", "edited");
  kivo::test::write_text(folder() / "index.html", "stale");
  const UnplacedResult again = write_unplaced_chatgpt(zip, save.path());
  EXPECT_EQ(again.files, 9);
  EXPECT_EQ(kivo::test::read_text(folder() / "diagram_0.png"), "edited");
  EXPECT_THAT(kivo::test::read_text(folder() / "index.html"), HasSubstr("<!DOCTYPE html>"));
  EXPECT_EQ(files_in(folder()), want);
  set_lang_override(std::nullopt);
}

TEST_F(ImporterUnplaced, GeminiTakeoutWritesTheGeminiFolderLeftovers) {
  ExportZip zip(kData / "gemini_takeout.zip");
  // No language override is set here, and the page is expected in Japanese. The three leftovers
  // include one image.
  const UnplacedResult r = write_unplaced_gemini(zip, save.path());
  EXPECT_EQ(r.files, 3);
  EXPECT_EQ(r.images, 1);
  EXPECT_THAT(files_in(folder()), ElementsAre("index.html", "old_report.pdf", "メモ_ 下書き.txt", "未使用の画像.png"));
  EXPECT_THAT(kivo::test::read_text(folder() / "index.html"), HasSubstr("<html lang=\"ja\">"));
}

TEST_F(ImporterUnplaced, NothingUnplacedWritesNothing) {
  kivo::test::write_zip(save.path() / "x.zip", kivo::test::members_of({
      {"conversations.json", R"([{"id": "c", "mapping": {"n": {"message": {"content": {"parts": [{"asset_pointer": "sediment://file_a"}]}}}}}])"},
      {"file_a.dat", "%PDF"}}));
  ExportZip zip(save.path() / "x.zip");
  const UnplacedResult r = write_unplaced_chatgpt(zip, save.path() / "out");
  EXPECT_EQ(r.files, 0);
  EXPECT_EQ(r.folder, "");
  EXPECT_FALSE(fs::exists(save.path() / "out"));
}

TEST_F(ImporterUnplaced, IndexPageEscapesNamesAndGroupsSizes) {
  // The names exercise escaping. In text and alt, & < > and quotes become entities; in href, #
  // becomes %23 and % becomes %25 as well. 1234567 bytes must print grouped as 1,234,567, the
  // uppercase .PNG still counts as an image, and the index.html already present is not listed.
  fs::create_directories(folder());
  kivo::test::write_text(folder() / "b&<x>#1.PNG", std::string(1234567, 'x'));
  kivo::test::write_text(folder() / "a \"quoted\" 100%.txt", "12");
  kivo::test::write_text(folder() / "index.html", "old");
  set_lang_override("en");
  // The second argument is the archive name shown in the heading, and it is escaped like the file
  // names.
  const std::string html = build_folder_index_html(folder(), "My <export>.zip");
  set_lang_override(std::nullopt);
  EXPECT_THAT(html, HasSubstr("My &lt;export&gt;.zip (1 images, 1 other files)"));
  EXPECT_THAT(html, HasSubstr("<img src=\"b&amp;&lt;x&gt;%231.PNG\" alt=\"b&amp;&lt;x&gt;#1.PNG\""));
  EXPECT_THAT(html, HasSubstr("<small>1,234,567 bytes</small>"));
  EXPECT_THAT(html, HasSubstr("<a href=\"a &quot;quoted&quot; 100%25.txt\">a &quot;quoted&quot; 100%.txt</a></td><td>2 bytes"));
  EXPECT_THAT(html, Not(HasSubstr(">index.html<")));
}

}  // namespace
}  // namespace kivo::importer

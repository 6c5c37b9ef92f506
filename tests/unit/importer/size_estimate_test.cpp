// The size estimate against the figures recorded beside the sample exports.
#include <gtest/gtest.h>

#include "core/json.h"
#include "importer/claude_archive.h"
#include "importer/size_estimate.h"
#include "support/test_env.h"
#include "zip_builder.h"

namespace kivo::importer {
namespace {

// Checks estimate_sizes against the figures recorded in <zip>.expect.json beside each sample
// export. For every expected conversation, the embed and copy sizes must match, and so must the
// text size where the sample records it. The number of conversations and the unplaced byte total
// must also agree. For one archive kind, project documents are added to the unplaced total.
// Further tests check the shape of to_json, check that an unknown kind gives nothing, and show how
// a small activity archive counts images, attached files and unused files.
const fs::path kData = fs::path(KIVO_TEST_DATA_DIR) / "importer";

Json expect_of(const std::string& zip_name) {
  return Json::parse(kivo::test::read_text(kData / (zip_name + ".expect.json")));
}

// Expectation entries name their conversation by id when it is present, else by conv_id.
std::string id_of(const Json& conv) { return conv.contains("id") ? conv["id"] : conv["conv_id"]; }

struct Sample {
  std::string zip;
  ExportKind kind;
  // Whether the expectation records a text size to compare.
  bool has_text_figures;
};

class ImporterSizeEstimate : public ::testing::TestWithParam<Sample> {};

TEST_P(ImporterSizeEstimate, MatchesTheRecordedFigures) {
  const Sample& sample = GetParam();
  const Json expect = expect_of(sample.zip);
  ExportZip zip(kData / sample.zip);
  const SizeEstimate got = estimate_sizes(zip, sample.kind);

  EXPECT_EQ(got.conversations.size(), expect["conversations"].size());
  for (const Json& want : expect["conversations"]) {
    const std::string id = id_of(want);
    auto it = got.conversations.find(id);
    ASSERT_NE(it, got.conversations.end()) << id;
    EXPECT_EQ(it->second.embed, want["sizes"]["embed"].get<std::uint64_t>()) << id;
    EXPECT_EQ(it->second.copy, want["sizes"]["copy"].get<std::uint64_t>()) << id;
    if (sample.has_text_figures) EXPECT_EQ(it->second.text, want["sizes"]["text"].get<std::uint64_t>()) << id;
  }
  // A missing unplaced_bytes entry in totals counts as zero.
  std::uint64_t unplaced = expect["totals"].value("unplaced_bytes", std::uint64_t{0});
  // A Claude export's project documents belong to no conversation: they are saved with the
  // unplaced files, so the estimate counts them too.
  if (sample.kind == ExportKind::claude) {
    const auto docs = claude::project_docs(zip);
    EXPECT_FALSE(docs.empty()) << "the sample has project documents";
    for (const auto& doc : docs) unplaced += doc.content.size();
  }
  EXPECT_EQ(got.unplaced, unplaced);
}

INSTANTIATE_TEST_SUITE_P(Samples, ImporterSizeEstimate,
                         ::testing::Values(Sample{"chatgpt_single.zip", ExportKind::chatgpt, true},
                                           Sample{"chatgpt_split_edge.zip", ExportKind::chatgpt, true},
                                           Sample{"claude.zip", ExportKind::claude, true},
                                           Sample{"gemini_takeout.zip", ExportKind::gemini, false}),
                         [](const auto& info) {
                           // The test name is the zip name up to its first dot, with each
                           // non-alphanumeric character replaced by '_'. For example, 'a-b.zip'
                           // would give 'a_b'.
                           std::string name = info.param.zip.substr(0, info.param.zip.find('.'));
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(ImporterSizeEstimateJson, FiguresByConversationAndUnknownKindIsEmpty) {
  kivo::test::TempDir dir;
  const fs::path path = dir / "x.zip";
  kivo::test::write_zip(path, kivo::test::members_of({{"notes.txt", "hello"}}));
  ExportZip zip(path);
  // An archive of unknown kind is estimated as no conversations and zero unplaced bytes.
  EXPECT_EQ(to_json(estimate_sizes(zip, ExportKind::unknown)), Json::parse(R"({"conversations":{},"unplaced":0})"));

  SizeEstimate e;
  // The fields are brace-initialized as text, embed, copy, so {10, 20, 30} serializes as embed 20,
  // copy 30 and text 10.
  e.conversations["a"] = ConversationSize{10, 20, 30};
  e.unplaced = 7;
  EXPECT_EQ(to_json(e), Json::parse(R"({"conversations":{"a":{"embed":20,"copy":30,"text":10}},"unplaced":7})"));
}

TEST(ImporterSizeEstimateGemini, JsonActivityCountsImagesFilesAndLeftoversByTimeGroup) {
  kivo::test::TempDir dir;
  const fs::path path = dir / "takeout.zip";
  const std::string folder = "Takeout/My Activity/Gemini Apps/";
  const Json records = Json::parse(R"([
    {"header": "Gemini Apps", "title": "Prompted Second", "time": "2025-01-02T19:20:00.000Z",
     "safeHtmlItem": [{"html": "<p>b</p>"}], "attachedFiles": ["plan.txt"]},
    {"header": "Gemini Apps", "title": "Prompted First", "time": "2025-01-02T19:04:05.000Z",
     "safeHtmlItem": [{"html": "<p>a</p>"}], "imageFile": "shot-1e98.png",
     "subtitles": [{"name": "-  shot.png", "url": "shot-1e98.png"}]}
  ])");
  kivo::test::write_zip(path, kivo::test::members_of({{folder + "MyActivity.json", records.dump()},
                                                      {folder + "shot-1e98.png", std::string(100, 'p')},
                                                      {folder + "plan.txt", std::string(30, 't')},
                                                      {folder + "unused.png", std::string(7, 'u')}}));
  ExportZip zip(path);
  const SizeEstimate got = estimate_sizes(zip, zip.kind());
  // Both records are grouped into one conversation, whose id is built from the earlier record's
  // time.
  ASSERT_EQ(got.conversations.size(), 1u);
  const ConversationSize& size = got.conversations.at("takeout-20250102T190405Z");
  // The image is named by both imageFile and a subtitle url, yet its 100 bytes count only once.
  EXPECT_EQ(size.embed, 100u);  // one image, though named twice
  // The attached plan.txt counts as a copied file: 30 bytes.
  EXPECT_EQ(size.copy, 30u);
  EXPECT_GT(size.text, 0u);
  // unused.png, which no record refers to, is the 7 unplaced bytes.
  EXPECT_EQ(got.unplaced, 7u);
}

}  // namespace
}  // namespace kivo::importer

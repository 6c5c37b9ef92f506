// Gemini activity as real Takeout exports write it: "MyActivity.json" and English (or other
// language) pages, records without conversation addresses, grouped by the gaps between prompts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include "importer/gemini_reader.h"
#include "support/test_env.h"
#include "zip_builder.h"

namespace kivo::importer::gemini {
namespace {

using kivo::test::TempDir;
using kivo::test::ZipMember;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A PNG signature followed by a few bytes, enough for content sniffing to treat the member as an
// image.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
const std::string kJsonFolder = "Takeout/My Activity/Gemini Apps/";
// 2025-01-02 19:04:05 UTC, the first prompt of most archives below.
constexpr double kT0 = 1735844645;

// One record of MyActivity.json as Takeout writes it.
Json activity(const std::string& title, const std::string& time, const std::vector<std::string>& answers = {},
              const Json& extra = Json::object()) {
  // Every record gets the header and product fields of a Gemini record. An empty time leaves the
  // "time" key out entirely, and each answer becomes one safeHtmlItem entry.
  Json r = {{"header", "Gemini Apps"},
            {"title", title},
            {"products", {"Gemini Apps"}},
            {"activityControls", {"Gemini Apps Activity"}}};
  if (!time.empty()) r["time"] = time;
  if (!answers.empty()) {
    r["safeHtmlItem"] = Json::array();
    for (const auto& a : answers) r["safeHtmlItem"].push_back({{"html", a}});
  }
  // Extra keys are applied last, so a test can add fields or replace any default set above.
  for (const auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// One card of an English activity page.
std::string en_card(const std::string& product, const std::string& body) {
  // Builds one card: a product header, a body cell holding the prompt, time and answer, an empty
  // right-aligned cell, and a caption naming the product again.
  return "<div class=\"outer-cell mdl-cell mdl-cell--12-col mdl-shadow--2dp\"><div class=\"mdl-grid\">"
         "<div class=\"header-cell mdl-cell mdl-cell--12-col\"><p class=\"mdl-typography--title\">" +
         product + "<br></p></div><div class=\"content-cell mdl-cell mdl-cell--6-col mdl-typography--body-1\">" + body +
         "</div><div class=\"content-cell mdl-cell mdl-cell--6-col mdl-typography--body-1 "
         "mdl-typography--text-right\"></div><div class=\"content-cell mdl-cell mdl-cell--12-col "
         "mdl-typography--caption\"><b>Products:</b><br>&emsp;" +
         product + "<br></div></div></div>";
}

std::string en_page(const std::vector<std::string>& cards) {
  std::string out =
      "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>My Activity</title></head><body>"
      "<div class=\"mdl-grid\">";
  for (const auto& c : cards) out += c;
  return out + "</div></body></html>";
}

std::vector<std::string> ids_of(const std::vector<ConversationSummary>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.conv_id);
  return ids;
}

class ImporterGeminiExport : public ::testing::Test {
 protected:
  TempDir dir;
  // Runs in UTC so local-time formatting and zone-less page times come out on the UTC clock;
  // SetUp's tzset applies the setting.
  kivo::test::ScopedEnv tz{"TZ", "UTC"};
  void SetUp() override { tzset(); }
  void TearDown() override {
    tz.set("TZ", std::nullopt);
    tzset();
  }
  // Writes the archive into the test's temporary folder under the given name and opens it, so one
  // test can hold several archives by using different names.
  ExportZip make(const std::vector<ZipMember>& members, const std::string& name = "takeout.zip") {
    kivo::test::write_zip(dir / name, members);
    return ExportZip(dir / name);
  }
  // Puts the records at the usual JSON activity path, indented, followed by any extra members.
  ExportZip make_json(const Json& records, std::vector<ZipMember> extra = {}, const std::string& name = "takeout.zip") {
    std::vector<ZipMember> members = {{kJsonFolder + "MyActivity.json", records.dump(2)}};
    for (auto& m : extra) members.push_back(std::move(m));
    return make(members, name);
  }
};

TEST_F(ImporterGeminiExport, JsonRecordsBecomeConversationsByTheGapsBetweenPrompts) {
  const Json records = Json::array({
      // Newest first, as Takeout writes them.
      {{"header", "YouTube"}, {"title", "Watched a video"}, {"time", "2025-01-02T19:10:00.000Z"}},
      activity("Prompted Third question", "2025-01-02T21:30:00.000Z", {"<p>Third answer</p>"}),
      activity("Selected preferred draft", "2025-01-02T19:30:00.000Z"),
      activity("Prompted Second question", "2025-01-02T19:29:05.000Z", {"<p>Second answer</p>"}),
      activity("Prompted First question\nwith a second line", "2025-01-02T19:04:05.806Z",
               {"<p>Draft one</p>", "<p>Draft two</p>"}),
      activity("Used an Assistant feature", "2025-01-02T14:00:00.000Z"),
      activity("Prompted A record without a time", ""),
  });
  ExportZip zip = make_json(records);
  ASSERT_EQ(zip.kind(), ExportKind::gemini);

  const auto rows = list_conversations(zip);
  // The YouTube record adds nothing, and the timeless prompt goes to "unplaced". The 21:30 prompt
  // starts its own group because more than thirty minutes passed after the 19:29:05 prompt. Each
  // id is "takeout-" plus the group's first prompt time in UTC with the fraction dropped, so
  // 19:04:05.806 gives 190405Z.
  ASSERT_THAT(ids_of(rows), ElementsAre("takeout-20250102T213000Z", "takeout-20250102T190405Z", "unplaced"));
  const ConversationSummary& first = rows[1];
  EXPECT_EQ(first.title, "First question with a second line");
  EXPECT_EQ(first.message_count, 4);  // two prompts, two answers; the draft choice is a note
  // The create time keeps the milliseconds of 19:04:05.806.
  EXPECT_DOUBLE_EQ(*first.create_time, kT0 + 0.806);
  EXPECT_DOUBLE_EQ(*first.update_time, kT0 + 25 * 60 + 55);  // the note at 19:30:00
  // The 21:30 group holds one prompt and its one answer.
  EXPECT_EQ(rows[0].message_count, 2);
  EXPECT_EQ(rows[2].title, "A record without a time");
  // The 14:00 note comes before every prompt and is counted in no conversation.
  EXPECT_EQ(rows[2].message_count, 1) << "the prompt without a time, not the note before every prompt";

  const auto conv = load_conversation(zip, "takeout-20250102T190405Z");
  ASSERT_TRUE(conv);
  EXPECT_EQ((*conv)["title"], "First question with a second line");
  const Json& recs = (*conv)["records"];
  ASSERT_EQ(recs.size(), 2u) << "oldest first, the note left out";
  EXPECT_EQ(recs[0]["prompt"], "First question\nwith a second line");
  // ts is local time with slashes and no fraction; under this fixture's UTC zone it matches the
  // UTC clock.
  EXPECT_EQ(recs[0]["ts"], "2025/01/02 19:04:05");
  // A regenerated answer keeps every draft, the first as the answer.
  EXPECT_EQ(recs[0]["html"], "<p>Draft one</p><hr><p>[再生成された回答 2/2]</p><p>Draft two</p>");
  EXPECT_EQ(recs[1]["prompt"], "Second question");
  EXPECT_EQ(recs[1]["html"], "<p>Second answer</p>");
  const auto unplaced = load_conversation(zip, "unplaced");
  ASSERT_TRUE(unplaced);
  EXPECT_EQ((*unplaced)["records"].size(), 1u);
  // A record without a time keeps an empty ts.
  EXPECT_EQ((*unplaced)["records"][0]["ts"], "");

  // The spool holds the same conversations the loader gives.
  std::vector<std::string> kept;
  bool member_ok = false;
  // The first callback receives each conversation id with its serialised JSON, in the listing's
  // order; the second reports whether the member was read successfully.
  index_conversations(
      zip,
      [&](std::string_view id, std::string_view raw) {
        kept.emplace_back(id);
        if (id == "takeout-20250102T190405Z") EXPECT_EQ(Json::parse(raw), *conv);
      },
      [&](bool ok) { member_ok = ok; });
  EXPECT_TRUE(member_ok);
  EXPECT_THAT(kept, ElementsAre("takeout-20250102T213000Z", "takeout-20250102T190405Z", "unplaced"));
}

struct GapCase {
  const char* label;
  std::vector<double> prompt_offsets;  // seconds after kT0, in any order
  // Expected sizes of the groups; both lists are sorted descending before comparing, so the order
  // in which groups come out does not matter.
  std::vector<std::size_t> group_sizes;
};

TEST_F(ImporterGeminiExport, GapsOfMoreThanThirtyMinutesBetweenPromptsStartConversations) {
  // 1800 s apart still joins while 1801 s splits. In the chain every gap is 1700 s, so four
  // prompts spanning 5100 s stay together. {4100, 0, 4000} sorts to 0, 4000, 4100: the 4000 s gap
  // splits and the 100 s gap joins, giving sizes 1 and 2. A zero gap joins.
  const std::vector<GapCase> cases = {
      {"exactly thirty minutes stays together", {0, 1800}, {2}},
      {"a second more starts a new one", {0, 1801}, {1, 1}},
      {"short gaps chain past thirty minutes", {0, 1700, 3400, 5100}, {4}},
      {"a break, then a chain", {4100, 0, 4000}, {1, 2}},
      {"the same second twice", {0, 0, 7200}, {2, 1}},
  };
  for (const auto& c : cases) {
    std::vector<Record> records;
    for (const double offset : c.prompt_offsets) {
      Record r;
      // Every record starts in the unplaced group, so any other id must come from group_records.
      r.conv_id = std::string(kUnplacedId);
      r.prompt = "at " + std::to_string(offset);
      r.time = kT0 + offset;
      records.push_back(r);
    }
    const auto groups = group_records(records);
    std::vector<std::size_t> sizes;
    for (const auto& [id, group] : groups) sizes.push_back(group.size());
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    auto want_sizes = c.group_sizes;
    std::sort(want_sizes.begin(), want_sizes.end(), std::greater<>());
    EXPECT_EQ(sizes, want_sizes) << c.label;
    for (const auto& [id, group] : groups) {
      // A group's id comes from its first record's time, and records within a group come out in
      // ascending time even when they were given out of order.
      EXPECT_EQ(id, time_group_id(*group.front().time)) << c.label;
      for (std::size_t i = 1; i < group.size(); ++i) EXPECT_LE(*group[i - 1].time, *group[i].time) << c.label;
    }
  }
}

TEST_F(ImporterGeminiExport, IdsStayTheSameAcrossExportsAndForms) {
  const Json older = Json::array({
      activity("Prompted Second", "2025-01-02T19:29:05.000Z", {"<p>b</p>"}),
      activity("Prompted First", "2025-01-02T19:04:05.806Z", {"<p>a</p>"}),
  });
  Json newer = older;
  // Takeout lists newest first, so the later prompt goes at the front; the earlier conversation's
  // id must stay the same in both exports.
  newer.insert(newer.begin(), activity("Prompted Third", "2025-01-02T21:30:00.123Z", {"<p>c</p>"}));
  // The same activity as an English page in New York time.
  const std::string page = en_page({
      en_card("Gemini Apps", "Prompted Third<br>Jan 2, 2025, 4:30:00\u202FPM EST<br><p>c</p>"),
      en_card("Gemini Apps", "Prompted Second<br>Jan 2, 2025, 2:29:05\u202FPM EST<br><p>b</p>"),
      en_card("Gemini Apps", "Prompted First<br>Jan 2, 2025, 2:04:05\u202FPM EST<br><p>a</p>"),
  });
  ExportZip first_export = make_json(older, {}, "one.zip");
  ExportZip second_export = make_json(newer, {}, "two.zip");
  ExportZip page_export = make({{kJsonFolder + "MyActivity.html", page}}, "page.zip");

  EXPECT_THAT(ids_of(list_conversations(first_export)), ElementsAre("takeout-20250102T190405Z"));
  EXPECT_THAT(ids_of(list_conversations(second_export)),
              ElementsAre("takeout-20250102T213000Z", "takeout-20250102T190405Z"));
  // EST is UTC-5, so 2:04:05 PM EST is 19:04:05 UTC. The page therefore gives the same ids as the
  // JSON, since the ids drop the .806 and .123 fractions the page lacks.
  EXPECT_THAT(ids_of(list_conversations(page_export)),
              ElementsAre("takeout-20250102T213000Z", "takeout-20250102T190405Z"));

  const std::string id = "takeout-20250102T190405Z";
  EXPECT_THAT(id, MatchesRegex("[a-z]+-[0-9]{8}T[0-9]{6}Z"));  // file-name safe, never 16 hex
  // clean_file_name leaves the id unchanged, so it can be used as a file name as it stands.
  EXPECT_EQ(clean_file_name(id), id);
  // Neither a time-group id nor the unplaced id may be taken for a service address; the 16-hex
  // string is.
  EXPECT_FALSE(has_service_address(id));
  EXPECT_FALSE(has_service_address(kUnplacedId));
  EXPECT_TRUE(has_service_address("f877b2fae00b938b"));
}

struct TimeCase {
  const char* line;
  // nullopt means the line must not be read as a time.
  std::optional<double> epoch;
};

TEST_F(ImporterGeminiExport, PageTimesAreReadInTheirLocalisedForms) {
  // Each readable line names kT0, 19:04:05 UTC, in another form: PST at UTC-8 gives 11:04:05 AM,
  // EDT at UTC-4 gives 3:04:05 PM, GMT+05:30 gives 12:34:05 AM the next day, GMT-10 gives 9:04:05
  // a.m., the SEČ line is read as UTC+1, and JST at UTC+9 gives 04:04:05 on Jan 3. A narrow
  // no-break space and a no-break space are both accepted before AM/PM.
  const std::vector<TimeCase> cases = {
      {"Jan 2, 2025, 2:04:05\u202FPM EST", kT0},
      {"Jan 2, 2025, 11:04:05 AM PST", kT0},
      {"Jan 2, 2025, 3:04:05\u00A0PM EDT", kT0},
      {"2 Jan 2025, 19:04:05 GMT", kT0},
      {"Jan 3, 2025, 12:34:05\u202FAM GMT+05:30", kT0},
      {"Jan 2, 2025, 9:04:05 a.m. GMT-10", kT0},
      {"2. 1. 2025 20:04:05 SEČ", kT0},
      {"2025/01/03 04:04:05 JST", kT0},
      {"Jan 2, 2025, 7:04:05 PM XYZ", kT0},  // an unknown zone is local time (UTC here)
      {"Jan 2, 2025, 7:04:05 PM", kT0},
      {"Prompted hello", std::nullopt},
      {"12:30 meeting", std::nullopt},
      {"Jan 2, 2025, 13:04:05 PM EST", std::nullopt},
      {"Feb 30, 2025, 1:00:00 PM EST", std::nullopt},
      {"", std::nullopt},
  };
  // Lines without a date, hour 13 with PM, Feb 30 and the empty line must all give no time, not a
  // wrapped or guessed one.
  for (const auto& c : cases) {
    const auto got = page_time_epoch(c.line);
    if (!c.epoch) {
      EXPECT_FALSE(got) << c.line;
      continue;
    }
    ASSERT_TRUE(got) << c.line;
    EXPECT_DOUBLE_EQ(*got, *c.epoch) << c.line;
  }
  // local_ts drops the fraction rather than rounding it, so .806 still prints as :05.
  EXPECT_EQ(local_ts(kT0 + 0.806), "2025/01/02 19:04:05");
}

TEST_F(ImporterGeminiExport, EnglishPagesAreReadAcrossTheirSplitPartsAndOtherProductsAreSkipped) {
  const std::string folder = "Takeout/My Activity/Gemini Apps/";
  // The unsuffixed part holds the newer cards. Its YouTube card sits inside a Gemini page and its
  // feedback card is no prompt, so both must add nothing, and the time inside the first answer
  // must not be read as a record time.
  const std::string part0 = en_page({
      en_card("Gemini Apps",
              "Prompted Second<br>Jan 2, 2025, 7:20:00\u202FPM UTC<br><p>Logged:</p>2024/12/31 23:59:59<br><p>end</p>"),
      en_card("YouTube", "Watched Cats<br>Jan 2, 2025, 7:10:00\u202FPM UTC<br>"),
      en_card("Gemini Apps", "Gave feedback: Good response<br>Jan 2, 2025, 7:08:00\u202FPM UTC<br>"),
  });
  const std::string part1 = en_page({
      en_card("Gemini Apps",
              "Prompted First &amp; foremost<br>Jan 2, 2025, 7:04:05\u202FPM UTC<br><p>Here:</p>"
              "<a href=\"image_89b1bd-1e98.png\">image_89b1bd.png</a>"),
      en_card("Bard", "Prompted Old question<br>Mar 1, 2023, 9:00:00\u202FAM UTC<br><p>Old answer</p>"),
  });
  // The YouTube page sits outside the Gemini folder, and its long body makes it the largest HTML
  // member; it must still be left out.
  const std::string youtube =
      en_page({en_card("YouTube", "Watched " + std::string(5000, 'x') + "<br>Jan 2, 2025, 7:00:00\u202FPM UTC<br>")});
  // The suffixed part is added first, so the expected order below must come from the names, not
  // from the order of members in the archive.
  ExportZip zip = make({
      {folder + "My Activity-1.html", part1},
      {folder + "My Activity.html", part0},
      {"Takeout/My Activity/YouTube/My Activity.html", youtube},
      {folder + "image_89b1bd-1e98.png", kPng},
  });
  ASSERT_EQ(zip.kind(), ExportKind::gemini);
  const ActivityFiles files = activity_files(zip);
  EXPECT_EQ(files.form, ActivityForm::html);
  std::vector<std::string> names;
  for (const ExportEntry* e : files.members) names.push_back(e->name);
  EXPECT_THAT(names, ElementsAre(folder + "My Activity.html", folder + "My Activity-1.html"));

  const auto rows = list_conversations(zip);
  // The Bard card from 2023 forms its own conversation, so Bard cards are read as Gemini activity.
  ASSERT_THAT(ids_of(rows), ElementsAre("takeout-20250102T190405Z", "takeout-20230301T090000Z"));
  // "&amp;" is decoded in the title, and the leading "Prompted " is removed.
  EXPECT_EQ(rows[0].title, "First & foremost");
  EXPECT_EQ(rows[0].message_count, 4);
  // Two prompts and two answers make four messages, and the linked png counts as one image.
  EXPECT_EQ(rows[0].image_count, 1);
  const auto conv = load_conversation(zip, rows[0].conv_id);
  ASSERT_TRUE(conv);
  const Json& recs = (*conv)["records"];
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["ts"], "2025/01/02 19:04:05");
  // The link becomes an img whose src is the asset URL prefix followed by the href, with the link
  // text as alt.
  EXPECT_EQ(recs[0]["html"],
            "<p>Here:</p><img alt=\"image_89b1bd.png\" "
            "src=\"https://kivo-asset.invalid/asset/image_89b1bd-1e98.png\">");
  EXPECT_EQ(recs[1]["prompt"], "Second");
  EXPECT_EQ(recs[1]["html"], "<p>Logged:</p>2024/12/31 23:59:59<br><p>end</p>") << "a time in the answer stays there";
}

struct ChoiceCase {
  const char* label;
  std::vector<std::pair<std::string, std::size_t>> members;  // name, size
  ActivityForm form;
  // Expected members in the order activity_files returns them.
  std::vector<std::string> chosen;
};

TEST_F(ImporterGeminiExport, TheActivityIsTheFileInAGeminiFolder) {
  // Covered here: Gemini folders named in other languages and a Bard folder, JSON winning over a
  // larger page, split parts ordered numerically (1, 2, 10, not by text), Other.html and another
  // product's part left out, an attachment whose name ends in a hex suffix, an oversized part
  // number, and an archive whose only JSON file is gems.json, which gives no activity.
  const std::vector<ChoiceCase> cases = {
      {"json beside other products' and the gems settings",
       {{"Takeout/My Activity/YouTube/MyActivity.json", 900},
        {"Takeout/My Activity/Gemini Apps/MyActivity.json", 10},
        {"Takeout/Gemini/gems.json", 500}},
       ActivityForm::json,
       {"Takeout/My Activity/Gemini Apps/MyActivity.json"}},
      {"json with a spaced name",
       {{"Takeout/My Activity/Gemini Apps/My Activity.json", 10}},
       ActivityForm::json,
       {"Takeout/My Activity/Gemini Apps/My Activity.json"}},
      {"japanese folders",
       {{"Takeout/マイ アクティビティ/検索/マイアクティビティ.json", 900},
        {"Takeout/マイ アクティビティ/Gemini アプリ/マイアクティビティ.json", 10}},
       ActivityForm::json,
       {"Takeout/マイ アクティビティ/Gemini アプリ/マイアクティビティ.json"}},
      {"german folders",
       {{"Takeout/Meine Aktivität/Suche/MeineAktivitäten.html", 900},
        {"Takeout/Meine Aktivität/Gemini-Apps/MeineAktivitäten.html", 10}},
       ActivityForm::html,
       {"Takeout/Meine Aktivität/Gemini-Apps/MeineAktivitäten.html"}},
      {"bard folder",
       {{"Takeout/My Activity/Bard/MyActivity.html", 10}},
       ActivityForm::html,
       {"Takeout/My Activity/Bard/MyActivity.html"}},
      {"json preferred to a page",
       {{"Takeout/My Activity/Gemini Apps/MyActivity.html", 900},
        {"Takeout/My Activity/Gemini Apps/MyActivity.json", 10}},
       ActivityForm::json,
       {"Takeout/My Activity/Gemini Apps/MyActivity.json"}},
      {"split pages in order",
       {{"Takeout/My Activity/Gemini Apps/MyActivity-2.html", 10},
        {"Takeout/My Activity/Gemini Apps/MyActivity-10.html", 10},
        {"Takeout/My Activity/Gemini Apps/MyActivity.html", 20},
        {"Takeout/My Activity/Gemini Apps/MyActivity-1.html", 10},
        {"Takeout/My Activity/Gemini Apps/Other.html", 10},
        {"Takeout/My Activity/YouTube/MyActivity-1.html", 10}},
       ActivityForm::html,
       {"Takeout/My Activity/Gemini Apps/MyActivity.html", "Takeout/My Activity/Gemini Apps/MyActivity-1.html",
        "Takeout/My Activity/Gemini Apps/MyActivity-2.html", "Takeout/My Activity/Gemini Apps/MyActivity-10.html"}},
      {"an attachment named like an activity",
       {{"Takeout/My Activity/Gemini Apps/activity_log-1e98.json", 900},
        {"Takeout/My Activity/Gemini Apps/MyActivity.json", 10}},
       ActivityForm::json,
       {"Takeout/My Activity/Gemini Apps/MyActivity.json"}},
      {"a part number too large to be one",
       {{"Takeout/My Activity/Gemini Apps/MyActivity.html", 10},
        {"Takeout/My Activity/Gemini Apps/MyActivity-99999999999.html", 900}},
       ActivityForm::html,
       {"Takeout/My Activity/Gemini Apps/MyActivity.html"}},
      {"only the gems settings", {{"Takeout/Gemini/gems.json", 10}}, ActivityForm::none, {}},
  };
  for (const auto& c : cases) {
    std::vector<ZipMember> members;
    // Members are filled with spaces of the given size. Their contents are never parsed, so the
    // sizes only make the wrong choice the larger file.
    for (const auto& [name, size] : c.members) members.push_back({name, std::string(size, ' ')});
    ExportZip zip = make(members);
    const ActivityFiles files = activity_files(zip);
    EXPECT_EQ(files.form, c.form) << c.label;
    std::vector<std::string> names;
    for (const ExportEntry* e : files.members) names.push_back(e->name);
    EXPECT_EQ(names, c.chosen) << c.label;
  }
}

TEST_F(ImporterGeminiExport, JsonAttachmentsAreResolvedLikeThePageLinks) {
  // The subtitles mix a Gems notice with a URL, an "Attached 3 files." line and dash-prefixed file
  // items with their member URLs; imageFile and attachedFiles, given as a plain string and as a
  // name object, name further files.
  const Json extra = {
      {"subtitles",
       {{{"name", "Coach was used in this chat. Manage your Gems."}, {"url", "https://gemini.google.com/gems/abc"}},
        {{"name", "Attached 3 files."}},
        {{"name", "-  image_89b1bd.png"}, {"url", "image_89b1bd-1e9873211d1a6157.png"}},
        {{"name", "-  notes (draft).pdf"}, {"url", "notes (draft)-77aa.pdf"}}}},
      {"imageFile", "image_89b1bd-1e9873211d1a6157.png"},
      {"attachedFiles", {"plan.txt", {{"name", "gone.docx"}}}},
  };
  const Json records =
      Json::array({activity("Prompted Look at these", "2025-01-02T19:04:05.000Z", {"<p>Seen.</p>"}, extra)});
  ExportZip zip = make_json(records, {
                                         {kJsonFolder + "image_89b1bd-1e9873211d1a6157.png", kPng},
                                         {kJsonFolder + "notes (draft)-77aa.pdf", "%PDF-1.4 notes"},
                                         {kJsonFolder + "plan.txt", "the plan"},
                                         {kJsonFolder + "unused.png", kPng},
                                     });
  // Attachment lines are placed ahead of the answer: the image as an img, each other file as a
  // bracketed marker, and the Gems notice and count line leave nothing.
  const std::vector<Record> all = read_records(zip);
  ASSERT_EQ(all.size(), 1u);
  const Record& r = all[0];
  EXPECT_EQ(r.html,
            "<p><img alt=\"image_89b1bd.png\" src=\"https://kivo-asset.invalid/asset/"
            "image_89b1bd-1e9873211d1a6157.png\"></p><p>[ファイル: notes (draft).pdf]</p>"
            "<p>[ファイル: plan.txt]</p><p>[ファイル: gone.docx]</p><p>Seen.</p>");
  // Each pair is (member reference, shown name); the reference is percent-encoded (space %20,
  // parentheses %28 and %29), and gone.docx is listed even though the archive has no such member.
  EXPECT_THAT(r.files,
              ElementsAre(std::make_pair(std::string("notes%20%28draft%29-77aa.pdf"), std::string("notes (draft).pdf")),
                          std::make_pair(std::string("plan.txt"), std::string("plan.txt")),
                          std::make_pair(std::string("gone.docx"), std::string("gone.docx"))));

  const AssetIndex assets = build_asset_index(zip);
  // Only names with a member in the archive are referenced, unencoded, so gone.docx is absent.
  EXPECT_THAT(collect_referenced_names(zip, assets),
              ElementsAre("image_89b1bd-1e9873211d1a6157.png", "notes (draft)-77aa.pdf", "plan.txt"));
  std::vector<std::string> leftovers;
  const auto referenced = collect_referenced_names(zip, assets);
  const AssetIndex candidates = unplaced_candidates(zip);
  for (const auto& [name, entry] : candidates.items()) {
    if (!referenced.count(name)) leftovers.push_back(name);
  }
  // unused.png is the one folder file that no record names; MyActivity.json itself is not among
  // the candidates.
  EXPECT_THAT(leftovers, ElementsAre("unused.png"));

  // The image the parser makes of the <img> is embedded; the other files are copied.
  std::vector<ChatMessage> messages(1);
  // The text uses the markdown image form with the asset URL prefix, the form the parser gives for
  // the img.
  messages[0].text = "![image_89b1bd.png](" + std::string(kAssetUrlPrefix) + "image_89b1bd-1e9873211d1a6157.png)";
  const auto images = attach_images_from_activity(messages, zip, assets);
  EXPECT_EQ(images.filled, 1);
  const auto conv = load_conversation(zip, "takeout-20250102T190405Z");
  ASSERT_TRUE(conv);
  kivo::test::IsolatedProfile profile;
  const auto copied = write_attached_files({}, *conv, zip, assets, dir / "save");
  // Three files are marked but two are written, because gone.docx has no member to copy.
  EXPECT_EQ(copied.marked, 3);
  EXPECT_EQ(copied.written, 2);
  // The copy takes the shown name, not the member name with its "-77aa" suffix.
  EXPECT_EQ(kivo::test::read_text(dir / "save" / "添付ファイル" / "notes (draft).pdf"), "%PDF-1.4 notes");
  EXPECT_EQ(kivo::test::read_text(dir / "save" / "添付ファイル" / "plan.txt"), "the plan");
}

struct DamageCase {
  const char* label;
  std::string json;
};

TEST_F(ImporterGeminiExport, DamagedJsonIsAnErrorAndNothingOfItIsListed) {
  const std::string good = activity("Prompted Complete", "2025-01-02T19:04:05.000Z", {"<p>ok</p>"}).dump();
  // Each damaged text begins with one complete record, so these checks require the whole member to
  // be rejected rather than its readable prefix listed.
  const std::vector<DamageCase> cases = {
      {"cut inside a record", "[" + good + ",{\"header\":\"Gemini Apps\",\"title\":\"Prompted cu"},
      {"cut after a record", "[" + good + ","},
      {"a record that is not JSON", "[" + good + ",{\"title\": Prompted}]"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(json_records(c.json)) << c.label;
    ExportZip zip = make({{kJsonFolder + "MyActivity.json", c.json}});
    ASSERT_EQ(zip.kind(), ExportKind::gemini) << c.label;
    try {
      list_conversations(zip);
      ADD_FAILURE() << c.label << ": listed";
    } catch (const ExportZipError& e) {
      // The error message must name the member path so the damaged file can be found.
      EXPECT_THAT(e.what(), HasSubstr(kJsonFolder + "MyActivity.json")) << c.label;
    }
    EXPECT_FALSE(load_conversation(zip, "takeout-20250102T190405Z")) << c.label;
    int kept = 0;
    std::optional<bool> member_ok;
    index_conversations(
        zip, [&](std::string_view, std::string_view) { ++kept; }, [&](bool ok) { member_ok = ok; });
    EXPECT_EQ(kept, 0) << c.label;
    // No conversation reaches the first callback, and the member callback must receive false
    // rather than never being called.
    EXPECT_EQ(member_ok, false) << c.label;
  }
  // The same complete record in a closed array parses, so the failures above come from the damage
  // alone.
  EXPECT_TRUE(json_records("[" + good + "]"));
}

}  // namespace
}  // namespace kivo::importer::gemini

// Message records parsed from the wire and written back.
#include <gtest/gtest.h>

#include "bridge/message.h"
#include "core/tex_math.h"

namespace kivo::bridge {
namespace {

// Only the last item survives. Non-objects, empty or blank roles, and texts that are blank (ASCII
// or Unicode white space), null or missing are all dropped. The kept role is trimmed and
// lowercased, while its text keeps its surrounding spaces.
TEST(MessageRecord, DropsNonObjectsEmptyRolesAndBlankTexts) {
  const Json items = Json::parse(R"([
    "not an object", 7, null,
    {"role": "", "text": "no role"},
    {"role": "   ", "text": "blank role"},
    {"role": "user", "text": "   \n\t"},
    {"role": "user", "text": "\u3000\u00a0"},
    {"role": "user"},
    {"role": "user", "text": null},
    {"text": "missing role"},
    {"role": " Assistant ", "text": "  kept as is  "}
  ])");
  const auto messages = parse_messages(items);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].role, "assistant");
  EXPECT_EQ(messages[0].text, "  kept as is  ");
  // An object given where an array belongs yields an empty list rather than an error.
  EXPECT_TRUE(parse_messages(Json::object()).empty());
}

// Identifiers and labels are trimmed, prose such as text, code body and alt is kept byte for byte,
// and a numeric text becomes its JSON text. The flags inline, gen and attachment_only are read by
// truthiness, so 1, "yes" and "x" are true while 0 and "" are false.
TEST(MessageRecord, ReadsEveryFieldWithItsRule) {
  const Json item = Json::parse(R"({
    "role": "USER", "text": 42, "msg_id": "  id-1  ",
    "code_blocks": [{"body": "  x = 1\n", "lang": " python "}, "skip", {"body": null}],
    "image_blocks": [
      {"alt": "  alt kept ", "src": " https://e/x.png ", "data_uri": " data:a ", "title": " t ",
       "img_ref": " r ", "render_as": " chart ", "inline": 1, "gen": "yes"},
      "skip",
      {"inline": 0, "gen": ""}
    ],
    "display_role": "  \u4f50\u85e4 ", "attachment_only": "x"
  })");
  const auto m = parse_message(item);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->role, "user");
  EXPECT_EQ(m->text, "42");
  EXPECT_EQ(m->msg_id, "id-1");
  // The string "skip" is dropped, but an object whose body is null is kept with an empty body,
  // which leaves two code blocks.
  ASSERT_EQ(m->code_blocks.size(), 2u);
  EXPECT_EQ(m->code_blocks[0].body, "  x = 1\n");
  EXPECT_EQ(m->code_blocks[0].lang, "python");
  EXPECT_EQ(m->code_blocks[1].body, "");
  ASSERT_EQ(m->image_blocks.size(), 2u);
  const ImageBlock& b = m->image_blocks[0];
  EXPECT_EQ(b.alt, "  alt kept ");
  EXPECT_EQ(b.src, "https://e/x.png");
  EXPECT_EQ(b.data_uri, "data:a");
  EXPECT_EQ(b.title, "t");
  EXPECT_EQ(b.img_ref, "r");
  EXPECT_EQ(b.render_as, "chart");
  EXPECT_TRUE(b.inline_image);
  EXPECT_TRUE(b.gen);
  EXPECT_FALSE(m->image_blocks[1].inline_image);
  EXPECT_FALSE(m->image_blocks[1].gen);
  EXPECT_EQ(m->display_role, "\u4f50\u85e4");
  EXPECT_TRUE(m->attachment_only);
}

// A blank msg_id is written as null and a blank display_role is left out. code_blocks is always
// written, and image_blocks is left out when there are none.
TEST(MessageRecord, JsonFormWritesOptionalMembersOnlyWhenPresent) {
  const auto plain = parse_message(Json::parse(R"({"role":"user","text":"hi","msg_id":"  ","display_role":" "})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(message_to_json(*plain),
            Json::parse(R"({"role":"user","text":"hi","msg_id":null,"code_blocks":[]})"));

  const Json full_in = Json::parse(R"({"role":"assistant","text":"t","msg_id":"m",
    "code_blocks":[{"body":"b","lang":"c"}],
    "image_blocks":[{"alt":"a","src":"s","data_uri":"d","title":"ti","img_ref":"r","inline":true,"gen":false,"render_as":""}],
    "display_role":"R","attachment_only":true})");
  const auto full = parse_message(full_in);
  ASSERT_TRUE(full);
  const Json out = message_to_json(*full);
  // Output equal to the input shows that every member of a present image block is written,
  // including an empty render_as and a false gen.
  EXPECT_EQ(out, full_in);
  EXPECT_EQ(parse_message(out)->image_blocks.size(), 1u);  // round trip
}

// Formulas the page typeset: TeX and MathML travel with the message and back out unchanged.
TEST(MessageRecord, FormulasCarryTexDisplayAndMathml) {
  // Three of the six math entries remain. The entry with blank tex, the string "skip" and the
  // entry without tex are dropped; a non-string mathml becomes empty.
  const Json in = Json::parse(R"({"role":"assistant","text":"t","msg_id":"m","code_blocks":[],
    "math":[{"tex":"x^2","display":false,"mathml":"<math><msup><mi>x</mi><mn>2</mn></msup></math>"},
            {"tex":"\\frac{1}{3}","display":true},
            {"tex":"  ","mathml":"<math/>"}, "skip", {"display":true},
            {"tex":"y","display":"yes","mathml":42}]})");
  const auto m = parse_message(in);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->math.size(), 3u);
  EXPECT_EQ(m->math[0].tex, "x^2");
  EXPECT_FALSE(m->math[0].display);
  EXPECT_EQ(m->math[0].mathml, "<math><msup><mi>x</mi><mn>2</mn></msup></math>");
  EXPECT_EQ(m->math[1].tex, "\\frac{1}{3}");
  EXPECT_TRUE(m->math[1].display);
  EXPECT_EQ(m->math[1].mathml, "");
  EXPECT_FALSE(m->math[2].display) << "only a JSON true is display";
  EXPECT_EQ(m->math[2].mathml, "");

  // On output, mathml is written only when non-empty and display is always present. The third kept
  // formula's "yes" has already become false, so a second parse gives the same three formulas.
  const Json out = message_to_json(*m);
  EXPECT_EQ(out["math"], Json::parse(R"([
    {"tex":"x^2","display":false,"mathml":"<math><msup><mi>x</mi><mn>2</mn></msup></math>"},
    {"tex":"\\frac{1}{3}","display":true},
    {"tex":"y","display":false}])"));
  const auto again = parse_message(out);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->math.size(), 3u);

  // A MathML past the size limit is dropped; the formula keeps its TeX.
  Json big = in;
  // A single byte over kMaxMathmlBytes is enough to drop the MathML.
  big["math"] = Json::array({{{"tex", "z"}, {"mathml", std::string(kMaxMathmlBytes + 1, 'x')}}});
  const auto capped = parse_message(big);
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->math.size(), 1u);
  EXPECT_EQ(capped->math[0].mathml, "");
}

// Artifact names on code entries and attached files: untrusted members read with their rules,
// written back only when present, and unchanged through a second round.
TEST(MessageRecord, ArtifactNamesAndAttachedFiles) {
  // Each case holds one message as sent on the wire, the expected title and file name of each code
  // entry in order, and the expected attached files.
  struct Case {
    const char* name;
    const char* wire;                                         // one message
    std::vector<std::pair<std::string, std::string>> titles;  // (title, file_name) per code entry
    std::vector<AttachedFile> files;
  } cases[] = {
      {"an ordinary code entry has neither",
       R"({"role":"assistant","text":"t","code_blocks":[{"body":"b","lang":"c"}]})",
       {{"", ""}},
       {}},
      {"titles are trimmed and kept on one line; file names only trimmed",
       R"({"role":"assistant","text":"t","code_blocks":[
           {"body":"b","title":"  Todo\napp\t v2 ","file_name":"  todo_app.jsx "},
           {"body":"c","title":42,"file_name":["x"]}]})",
       {{"Todo app  v2", "todo_app.jsx"}, {"", ""}},
       {}},
      {"attached files: names on one line, sizes only as whole non-negative numbers",
       R"({"role":"user","text":"see","attached_files":[
           {"name":" notes\r\n.txt ","text":"<b>&amp;</b>\n","mime":" text/plain ","size":1234},
           {"name":"big.pdf","text":"x","size":-1},
           {"name":"f.txt","text":"y","size":12.5},
           {"name":"g.txt","text":"z","size":"7"},
           {"name":"","text":"pasted only","size":3.0},
           {"name":"  ","text":"  "}, "skip", 7]})",
       {},
       {{"notes  .txt", "<b>&amp;</b>\n", "text/plain", 1234},
        {"big.pdf", "x", "", std::nullopt},
        {"f.txt", "y", "", std::nullopt},
        {"g.txt", "z", "", std::nullopt},
        {"", "pasted only", "", 3}}},
  };
  for (const auto& c : cases) {
    const auto m = parse_message(Json::parse(c.wire));
    ASSERT_TRUE(m) << c.name;
    // Titles are trimmed and their newline and tab each become one space, so "app\t v2" ends up
    // with two spaces. A non-string title or file name reads as empty.
    ASSERT_EQ(m->code_blocks.size(), c.titles.size()) << c.name;
    for (std::size_t i = 0; i < c.titles.size(); ++i) {
      EXPECT_EQ(m->code_blocks[i].title, c.titles[i].first) << c.name;
      EXPECT_EQ(m->code_blocks[i].file_name, c.titles[i].second) << c.name;
    }
    // In file names, "\r\n" becomes two spaces, while text is kept raw and mime is trimmed. An
    // entry whose name and text are both blank is dropped, as are non-objects, but a nameless file
    // with real text is kept.
    ASSERT_EQ(m->attached_files.size(), c.files.size()) << c.name;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const AttachedFile& got = m->attached_files[i];
      EXPECT_EQ(got.name, c.files[i].name) << c.name;
      EXPECT_EQ(got.text, c.files[i].text) << c.name;
      EXPECT_EQ(got.mime, c.files[i].mime) << c.name;
      // Sizes are compared as optionals: -1, 12.5 and the string "7" must read as absent, while
      // 3.0 becomes 3.
      EXPECT_EQ(got.size, c.files[i].size) << c.name << " " << got.name;
    }

    const Json out = message_to_json(*m);
    for (const Json& code : out["code_blocks"]) {
      // value(...,"") treats a missing member as empty, so this checks that a member is written
      // exactly when it is non-empty.
      EXPECT_EQ(code.contains("title"), !code.value("title", "").empty()) << c.name;
      EXPECT_EQ(code.contains("file_name"), !code.value("file_name", "").empty()) << c.name;
    }
    EXPECT_EQ(out.contains("attached_files"), !c.files.empty()) << c.name;
    // Parsing the output and writing it again must give the same JSON, so the normalised values
    // hold steady on a second pass.
    EXPECT_EQ(message_to_json(*parse_message(out)), out) << c.name;
  }
}

}  // namespace
}  // namespace kivo::bridge

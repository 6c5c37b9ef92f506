// Body decoding: validity, nesting limit, big integers, duplicate and numerous keys.
#include <gtest/gtest.h>

#include "bridge/json_body.h"

namespace kivo::bridge {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonBody, RefusesEverythingThatIsNotOneValidJsonTextInUtf8) {
  const std::string refused[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{}",                      // byte-order mark
      "{\"a\":1} trailing",
      "{\"a\":\"\xC3\x28\"}",                // invalid UTF-8 inside a string
      "{\"a\":1,\xFF}",                      // invalid byte outside strings
      "{'a':1}",
      "{\"a\":NaN}",
      "[1,]",
      "{\"token\":\"x\",\"event\":\"snap",   // truncated body
      "01",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_json_body(text)) << text;
}

TEST(JsonBody, LoneSurrogatesBecomeTheReplacementCharacterAndTheRestStays) {
  struct Case {
    std::string body, expected;
  };
  const std::string fffd = "\xEF\xBF\xBD", grin = "\xF0\x9F\x98\x80";
  const std::vector<Case> cases = {
      {R"({"t":"\ud83d"})", fffd},                          // an emoji cut after its first half
      {R"({"t":"ab\ud83d"})", "ab" + fffd},
      {R"({"t":"\ude00x"})", fffd + "x"},                   // a second half alone
      {R"({"t":"\ud83d\ud83d\ude00"})", fffd + grin},       // a first half, then a whole pair
      {R"({"t":"\ud83d\u0041"})", fffd + "A"},
      {R"({"t":"\\ud83d"})", "\\ud83d"},                    // an escaped backslash: plain text
      {R"({"t":"\ud83d\ude00"})", grin},                     // a pair stays a pair
      {R"({"t":"\uD83D"})", fffd},
  };
  for (const auto& c : cases) {
    const auto v = parse_json_body(c.body);
    ASSERT_TRUE(v) << c.body;
    EXPECT_EQ((*v)["t"], c.expected) << c.body;
  }
  // Elsewhere in a body: keys, nested snapshots, next to big integers.
  const auto snap = parse_json_body(R"({"payload":{"messages":[{"role":"user","text":"hi \ud83d"}]},"k\udc00":1})");
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["payload"]["messages"][0]["text"], "hi " + fffd);
  EXPECT_TRUE(snap->contains("k" + fffd));
  const auto big = parse_json_body(R"({"n":123456789012345678901234567890,"t":"\ud83d"})");
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["t"], fffd);
  // The repair never makes a broken body valid.
  EXPECT_FALSE(parse_json_body(R"({"t":"\ud83d)"));
  EXPECT_FALSE(parse_json_body(R"({"t":"\ud83d"} x)"));
}

TEST(JsonBody, AcceptsScalarsAndKeepsValues) {
  EXPECT_EQ(*parse_json_body("5"), Json(5));
  EXPECT_EQ(*parse_json_body("[1,-2,3.5,true,null,\"\\u3042\"]"), Json::parse("[1,-2,3.5,true,null,\"\u3042\"]"));
  const Json obj = *parse_json_body(R"({"b":1,"a":{"c":[]}})");
  EXPECT_EQ(obj.begin().key(), "b");  // member order kept
  EXPECT_EQ(obj["a"]["c"], Json::array());
}

TEST(JsonBody, NestingIsCappedWithoutExhaustingTheStack) {
  EXPECT_TRUE(parse_json_body(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parse_json_body(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(parse_json_body(std::string(1'000'000, '[')));
  EXPECT_FALSE(parse_json_body(std::string(500'000, '{') + "\"a\":1"));
}

TEST(JsonBody, IntegersBeyond64BitsStillParseAndKeepTheDepthCap) {
  // A JavaScript number of 2^64 or more is written in integer form.
  const auto v = parse_json_body(R"({"n":18446744073709552000,"m":[1,{"k":"v"}]})");
  ASSERT_TRUE(v);
  EXPECT_DOUBLE_EQ((*v)["n"].get<double>(), 18446744073709552000.0);
  EXPECT_EQ((*v)["m"][1]["k"], "v");
  EXPECT_FALSE(parse_json_body("[18446744073709552000," + nested(kMaxJsonDepth) + "]"));
  EXPECT_FALSE(parse_json_body("[18446744073709552000,01]"));
}

TEST(JsonBody, DuplicateKeysKeepFirstPositionAndLastValueInSmallAndLargeObjects) {
  for (int members : {3, 5000}) {
    std::string text = "{\"dup\":1";
    for (int i = 0; i < members; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    text += ",\"dup\":2}";
    for (const std::string& big : {std::string(), std::string(",\"n\":18446744073709552000")}) {
      std::string body = text;
      body.insert(body.size() - 1, big);
      const auto v = parse_json_body(body);
      ASSERT_TRUE(v) << members;
      EXPECT_EQ(v->begin().key(), "dup");
      EXPECT_EQ((*v)["dup"], 2);
      EXPECT_EQ(v->size(), static_cast<std::size_t>(members + 1 + (big.empty() ? 0 : 1)));
      EXPECT_EQ((*v)["k" + std::to_string(members - 1)], members - 1);
    }
  }
}

TEST(JsonBody, AnObjectWithHundredsOfThousandsOfKeysParses) {
  // The ordered object looks keys up linearly; filling it naively would take hours here.
  std::string text = "{";
  const int n = 300'000;
  for (int i = 0; i < n; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  text += "}";
  const auto v = parse_json_body(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), static_cast<std::size_t>(n));
}

}  // namespace
}  // namespace kivo::bridge

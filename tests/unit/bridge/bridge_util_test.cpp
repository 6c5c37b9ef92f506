// Text, time and JSON helpers of the bridge.
#include <gtest/gtest.h>

#include "bridge/bridge_util.h"
#include "tz_guard.h"

namespace kivo::bridge {
namespace {

// Only leading and trailing white space is removed, including Unicode spaces, while bytes that are
// not valid UTF-8 stay in place and are never treated as space.
TEST(StripText, RemovesAsciiAndUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n x \r\n", "x"},
      {"\u3000\u00A0title\u2003", "title"},   // ideographic space, NBSP, em space
      {"\u3000\u3000", ""},
      {"\u3042 \u3044", "\u3042 \u3044"},     // inner spaces stay
      {"", ""},
      {"\xff  ", "\xff"},                      // invalid bytes are not white space
      {" \xe3\x80", "\xe3\x80"},               // truncated sequence at the end survives
  };
  for (const auto& c : cases) EXPECT_EQ(strip_text(c.in), c.out) << c.in;
  // is_blank_text uses the same set of white space, so spaces, an ideographic space and a tab
  // count as blank, but a dot does not.
  EXPECT_TRUE(is_blank_text(" \u3000\t"));
  EXPECT_FALSE(is_blank_text(" . "));
}

// Strings come back untrimmed, null becomes empty text, and any other value becomes compact JSON
// text.
TEST(JsonText, ConvertsLikeTheWireExpects) {
  EXPECT_EQ(json_to_text(Json(nullptr)), "");
  EXPECT_EQ(json_to_text(Json("  x ")), "  x ");
  EXPECT_EQ(json_to_text(Json(12)), "12");
  EXPECT_EQ(json_to_text(Json(true)), "true");
  EXPECT_EQ(json_to_text(Json::parse(R"({"a":[1,"\u3042"]})")), "{\"a\":[1,\"\u3042\"]}");

  // Null, false, zero, the empty string and empty containers are falsy, while a single space, any
  // nonzero number and any non-empty container are truthy, even one that holds only 0 or null.
  for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(json_truthy(Json::parse(falsy))) << falsy;
  }
  for (const char* truthy : {"true", "1", "-1", "0.5", "\" \"", "[0]", "{\"a\":null}"}) {
    EXPECT_TRUE(json_truthy(Json::parse(truthy))) << truthy;
  }
}

// Every zoned form names one instant: 23:04:48+09:00 minus nine hours and 05:04:48-0900 plus nine
// hours both give 14:04:48 UTC. Dropping the seconds gives 1781359440, which is 48 less. A naive
// time is read as UTC but has no offset, and an impossible day or hour, trailing text, words and
// empty text are all refused.
TEST(IsoDateTime, ReadsTheCommonIsoForms) {
  struct Case {
    const char* text;
    bool ok;
    long long epoch;  // when ok
    bool zoned;
  } cases[] = {
      {"2026-06-13T14:04:48.799Z", true, 1781359488, true},
      {"2026-06-13T14:04:48+00:00", true, 1781359488, true},
      {"2026-06-13T23:04:48+09:00", true, 1781359488, true},
      {"2026-06-13T05:04:48-0900", true, 1781359488, true},
      {"2026-06-13T14:04:48", true, 1781359488, false},  // no zone: read as UTC for freshness
      {"2026-06-13 14:04:48", true, 1781359488, false},
      {"2026-06-13T14:04", true, 1781359440, false},
      {"2026-02-30T00:00:00Z", false, 0, false},
      {"2026-06-13T25:00:00Z", false, 0, false},
      {"2026-06-13T14:04:48Zjunk", false, 0, false},
      {"yesterday", false, 0, false},
      {"", false, 0, false},
  };
  for (const auto& c : cases) {
    const auto t = parse_iso_datetime(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!t) continue;
    EXPECT_EQ(to_epoch_seconds(*t), c.epoch) << c.text;
    EXPECT_EQ(t->offset_seconds.has_value(), c.zoned) << c.text;
  }
}

// JST-9 is the POSIX form for nine hours ahead of UTC. 23:59 at -01:00 is 00:59 UTC on the next
// day, which shows as 09:59 here, while a naive time is shown exactly as written.
TEST(IsoDateTime, DisplayTimeConvertsZonedTimesToLocalAndKeepsNaiveOnes) {
  test::TzGuard tokyo("JST-9");
  EXPECT_EQ(format_display_time(*parse_iso_datetime("2026-06-13T14:04:48.799Z")), "2026-06-13 23:04:48");
  EXPECT_EQ(format_display_time(*parse_iso_datetime("2026-06-13T23:59:00-01:00")), "2026-06-14 09:59:00");
  EXPECT_EQ(format_display_time(*parse_iso_datetime("2026-06-13T14:04:48")), "2026-06-13 14:04:48");
}

// The instant ends in 999 ms but the expected text shows :02, so the fraction is cut off, not
// rounded up. The +00:00 suffix parses back as offset 0.
TEST(UtcIsoSeconds, UsesWholeSecondsAndAnExplicitOffset) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1738314902999LL));
  EXPECT_EQ(utc_iso_seconds(t), "2025-01-31T09:15:02+00:00");
  const auto parsed = parse_iso_datetime(utc_iso_seconds_now());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->offset_seconds, 0);
}

}  // namespace
}  // namespace kivo::bridge

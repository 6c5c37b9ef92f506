/*
 * Checks the text helpers: code-point counting, truncation and decoding of UTF-8, the truthy-text
 * rule, and split, join, replace_all and trim.
 */
#include <gtest/gtest.h>

#include "core/text_util.h"

namespace kivo {
namespace {

TEST(TextUtil, Utf8LengthAndTruncationCountCodePoints) {
  EXPECT_EQ(utf8_length("abc"), 3u);
  EXPECT_EQ(utf8_length("日本語"), 3u);
  EXPECT_EQ(utf8_length("\U0001F4CC"), 1u);
  EXPECT_EQ(utf8_length("\xff\xfe"), 2u);  // invalid bytes count one each
  EXPECT_EQ(utf8_truncate("日本語テキスト", 3), "日本語");
  EXPECT_EQ(utf8_truncate("ab", 5), "ab");
  EXPECT_EQ(utf8_encode(utf8_decode("a日\U0001F600")), "a日\U0001F600");
  EXPECT_EQ(utf8_decode("\xed\xa0\x80"), std::u32string(3, U'\uFFFD'));  // an encoded surrogate
}

TEST(TextUtil, TruthRule) {
  // The accepted words are matched after trimming and without regard to case, while short or other
  // affirmative-looking words such as "y" and "enabled" are rejected.
  for (const char* yes : {"1", "true", " YES ", "On"}) EXPECT_TRUE(is_truthy_text(yes)) << yes;
  for (const char* no : {"0", "", "no", "off", "y", "enabled"}) EXPECT_FALSE(is_truthy_text(no)) << no;
}

TEST(TextUtil, SplitJoinReplace) {
  // An empty field between two adjacent separators is kept, giving three parts.
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(join({"a", "b"}, ", "), "a, b");
  // The replacement text is not scanned again: each of the three "a" becomes "bb", giving six "b".
  EXPECT_EQ(replace_all("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(trim("\t x \n"), "x");
}

}  // namespace
}  // namespace kivo

// Token generation and comparison.
#include <gtest/gtest.h>

#include <set>

#include "bridge/token.h"

namespace kivo::bridge {
namespace {

// Each of 200 tokens must have 32 characters from the URL-safe base64 alphabet, and the set fails
// on any repeat within the run.
TEST(Token, IsThirtyTwoUrlSafeCharactersAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string t = generate_token();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(seen.insert(t).second);
  }
}

TEST(Token, ComparisonAcceptsOnlyTheIdenticalToken) {
  // The reference has exactly 32 characters. The refused list covers one shorter, one longer, a
  // case change, a multibyte last character and a NUL in the last place, which needs the
  // length-taking string constructor.
  const std::string token = "Abcdefghijklmnopqrstuvwxyz012345";
  EXPECT_TRUE(token_equals(token, token));
  const std::string refused[] = {
      "",
      "Abcdefghijklmnopqrstuvwxyz01234",     // prefix
      token + "6",                            // longer
      "abcdefghijklmnopqrstuvwxyz012345",    // case
      "Abcdefghijklmnopqrstuvwxyz01234\xC3\xA9",
      std::string("Abcdefghijklmnopqrstuvwxyz01234\0", 32),
  };
  for (const auto& given : refused) EXPECT_FALSE(token_equals(given, token)) << given;
  EXPECT_FALSE(token_equals("", ""));  // an empty token never opens anything
}

}  // namespace
}  // namespace kivo::bridge

#include "text/like.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnoke {
namespace {

struct LikeCase {
  std::string text;
  std::string pattern;
  bool like;
  bool ilike;
};

TEST(TextLike, MatcherTable) {
  const std::vector<LikeCase> cases = {
      // Patterns without pieces match everything, the empty text included.
      {"", "", true, true},
      {"abc", "", true, true},
      {"", "  \t", true, true},
      {"", "%", true, true},
      {"abc", "%%%", true, true},
      {"", "a", false, false},
      {"", "%a%", false, false},
      // Containment, unanchored at both ends.
      {"xxabcxx", "abc", true, true},
      {"abcx", "%abc", true, true},
      {"xabc", "abc%", true, true},
      {"xabcx", "%abc%", true, true},
      {"xabx", "abc", false, false},
      // '_' and '\' are ordinary characters.
      {"a_c", "a_c", true, true},
      {"abc", "a_c", false, false},
      {"a\\b", "a\\b", true, true},
      {"ab", "a\\b", false, false},
      // Runs of '%' act as one; pieces are found in order without overlapping.
      {"axxb", "a%%b", true, true},
      {"ba", "a%b", false, false},
      {"aba", "ab%ba", false, false},
      {"abba", "ab%ba", true, true},
      {"abcdcd", "ab%cd%", true, true},
      {"abcd", "ab%cd%", true, true},
      // The pattern is trimmed (Unicode white space), the text is not.
      {"xabc", " abc", true, true},
      {"xabc", "\u3000abc\u00a0", true, true},
      {"xabc", "x abc", false, false},
      {"x abc", "x abc", true, true},
      {"xabc", "% abc", false, false},
      // Case.
      {"xAbCx", "ABC", false, true},
      {"xAbCx", "abc", false, true},
      {"xabcx", "ABC", false, true},
      {"ÉCOLE", "%école%", false, true},
      {"ΟΔΟΣΤΑΣΗ", "%ΟΔΟΣ%", true, true},
      {"ΟΔΟΣ", "οδοσ", false, true},
      {"straße", "STRASSE", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(like_matches(c.text, c.pattern), c.like) << "LIKE '" << c.pattern << "' on '" << c.text << "'";
    EXPECT_EQ(ilike_matches(c.text, c.pattern), c.ilike) << "ILIKE '" << c.pattern << "' on '" << c.text << "'";
  }
}

TEST(TextLike, PatternBody) {
  EXPECT_EQ(like_pattern_body("  %%ab%c%% "), "ab%c");
  EXPECT_EQ(like_pattern_body("%%%"), "");
  EXPECT_EQ(like_pattern_body("\u2003 x\u2003"), "x");
  std::vector<std::string> pieces;
  for_each_like_piece("a%%bc%d", [&](std::string_view p) { pieces.emplace_back(p); });
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "bc", "d"}));
}

}  // namespace
}  // namespace varnoke

#include "text/term_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnoke {
namespace {

// Terms are numbered in order of first addition, keep their texts through growth, and are found by
// their exact bytes only (prefixes, longer texts and texts differing past the eighth byte are others).
TEST(TermTable, NumbersTermsAndFindsThemThroughGrowth) {
  const std::vector<std::string> fixed = {
      "abc", "abcd", "abcdefgh", "abcdefghi", "abcdefghj", "a longer term of many bytes", std::string("nu\0l", 4), ""};
  TermTable table;
  std::vector<std::string> added;
  for (const std::string& t : fixed) added.push_back(t);
  for (int i = 0; i < 5000; ++i) added.push_back("term" + std::to_string(i * 7919));
  for (std::uint32_t i = 0; i < added.size(); ++i) {
    ASSERT_EQ(table.find(added[i]), TermTable::kNone) << added[i];
    ASSERT_EQ(table.add(added[i]), i);
    ASSERT_EQ(table.add(added[i]), i);  // a second add finds it
  }
  ASSERT_EQ(table.size(), added.size());
  for (std::uint32_t i = 0; i < added.size(); ++i) {
    EXPECT_EQ(table.find(added[i]), i) << added[i];
    EXPECT_EQ(table.text(i), added[i]);
  }
  for (const char* absent : {"ab", "abcdefg", "abcdefghk", "abcdefghij", "term1", "nu"}) {
    EXPECT_EQ(table.find(absent), TermTable::kNone) << absent;
  }
}

}  // namespace
}  // namespace varnoke

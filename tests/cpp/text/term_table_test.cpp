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

// A text read with the bytes after it (8 may be read however short it is) keys as it does alone, at
// every length around the 8- and 16-byte edges, whatever those bytes are; so a term counted from a
// document is found by a query that keys it alone.
TEST(TermTable, PaddedKeyEqualsKey) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (std::size_t n = 0; n <= 24; ++n) {
    for (const char after : {'\0', 'x', '\xff'}) {
      const std::string buffer = letters.substr(0, n) + std::string(8, after);
      const TermTable::Key padded = TermTable::padded_key(buffer.data(), n);
      const TermTable::Key alone = TermTable::key(letters.substr(0, n));
      EXPECT_EQ(padded.hash, alone.hash) << n;
      EXPECT_EQ(padded.head, alone.head) << n;
    }
  }
  TermTable table;
  const std::string padded = "abcdefghij" + std::string(8, 'z');
  for (const std::size_t n : {3u, 8u, 10u})
    table.add(std::string_view(padded.data(), n), TermTable::padded_key(padded.data(), n));
  EXPECT_EQ(table.find("abc"), 0u);
  EXPECT_EQ(table.find("abcdefgh"), 1u);
  EXPECT_EQ(table.find("abcdefghij"), 2u);
}

}  // namespace
}  // namespace varnoke

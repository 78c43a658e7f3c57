// Number keys from the kept number columns: a key gives back the number its payload writes (1 and
// 1.0 apart, integers beyond 2^53 as themselves), from a fresh read and from the column alike, and
// a node written again with another spelling is keyed by its new one.
#include "exec/number_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "exec_test_util.h"

namespace varnoke {
namespace {

using namespace exec_testing;

// Member texts of x: integers and their float spellings, -0, fractions, integers near and past
// 2^53 and 2^64, large floats, and other kinds.
const std::vector<std::string> kForms = {
    "7",
    "7.0",
    "7e0",
    "-7",
    "0",
    "-0",
    "-0.0",
    "0.0",
    "2.5",
    "25e-1",
    "1e2",
    "100",
    "-1e-7",
    "1.5e300",
    "9007199254740991",
    "9007199254740993",
    "-9223372036854775808",
    "18446744073709551615",
    "\"7\"",
    "true",
    "null",
    "[7]",
};

class NumberKeysTest : public ::testing::Test {
 protected:
  // Every form with its member and without it (each fifth node), twice over.
  static constexpr std::size_t kNodes = 220;

  void SetUp() override {
    for (std::size_t i = 0; i < kNodes; ++i) {
      const std::string& form = kForms[i % kForms.size()];
      put(db, "t", "n" + std::to_string(i), i % 5 == 4 ? R"("y":1)" : "\"x\":" + form);
    }
    ids = db.nodes().members(coll("t"))->to_vector();
    all.resize(ids.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
  }

  // Every keyed position gives the payload's number as written; every other one holds none.
  void expect_payload_texts(const NumberKeys& keys) {
    ASSERT_EQ(keys.numbers.size(), ids.size());
    for (std::size_t at = 0; at < ids.size(); ++at) {
      const auto payload = db.node_payload_value(ids[at]);
      const json::Value* x = payload->get("x");
      const bool unkeyed = std::binary_search(keys.unkeyed.begin(), keys.unkeyed.end(), at);
      if (unkeyed) {
        EXPECT_TRUE(x == nullptr || !x->is_number()) << json::to_string(*x);
        continue;
      }
      ASSERT_TRUE(x != nullptr && x->is_number()) << at;
      EXPECT_EQ(json::to_string(keys.numbers[at].value()), json::to_string(*x));
    }
  }

  Database db;
  std::vector<NodeId> ids;
  std::vector<std::size_t> all;
};

TEST_F(NumberKeysTest, KeysWriteAsThePayloadsFromReadsAndFromTheColumn) {
  CountingBackend& reads = count_payload_reads(db);
  expect_payload_texts(number_keys(db, ids, all, "x"));
  const int before = reads.reads;
  const NumberKeys again = number_keys(db, ids, all, "x");
  // Only the nodes without a keyed number are read again by the caller; the column answers all.
  EXPECT_EQ(reads.reads, before);
  expect_payload_texts(again);
}

TEST_F(NumberKeysTest, ANodeWrittenAgainIsKeyedByItsNewForm) {
  number_keys(db, ids, all, "x");
  put(db, "t", "n1", R"("x":7)");    // was 7.0
  put(db, "t", "n0", R"("x":7.0)");  // was 7
  put(db, "t", "n2", R"("x":"7")");  // was 7e0
  ids = db.nodes().members(coll("t"))->to_vector();
  expect_payload_texts(number_keys(db, ids, all, "x"));
}

// Two numbers share a key only when they are written alike: 2^53 and 2^53 + 1 (one double) apart.
TEST(NumberKeyMapTest, KeysNumbersAsWritten) {
  NumberKeyMap<int> map;
  const std::vector<ExactNumber> numbers = {
      ExactNumber::integer(std::uint64_t{1}),
      ExactNumber::floating(1.0),
      ExactNumber::floating(0.0),
      ExactNumber::floating(-0.0),
      ExactNumber::integer(std::uint64_t{1} << 53),
      ExactNumber::integer((std::uint64_t{1} << 53) + 1),
      ExactNumber::floating(0x1p53),
      ExactNumber::integer(std::int64_t{-1}),
      ExactNumber::integer(~std::uint64_t{0}),  // the bits of -1
  };
  for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_TRUE(map.get(numbers[i], int(i)).second) << i;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto [value, made] = map.get(numbers[i], -1);
    EXPECT_FALSE(made);
    EXPECT_EQ(value, int(i));
  }
}

}  // namespace
}  // namespace varnoke

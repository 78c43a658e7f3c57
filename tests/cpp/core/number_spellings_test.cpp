/*
 * Exercises a compact record of how each numeric key was written: one plain way for whole numbers,
 * integer or float, plus the odd keys that depart from it. A Builder collects numbers and gives
 * the record, or nothing when one key came two ways. Later writes go through note, and from_parts
 * rebuilds a record from its stored form. Distinct numbers can share a key, as integer 1 and 1.0
 * do.
 */
#include "core/number_spellings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnoke {
namespace {

const ExactNumber kOne = ExactNumber::integer(std::uint64_t{1});
const ExactNumber kOneFloat = ExactNumber::floating(1.0);
const ExactNumber kMinusZero = ExactNumber::floating(-0.0);
const ExactNumber kBig = ExactNumber::integer(std::uint64_t{9007199254740993});  // key 2^53
// Shares its key with kBig, because 2^53 + 1 has no double of its own and rounds to 2^53.
const ExactNumber kBigFloat = ExactNumber::floating(9007199254740992.0);

std::optional<NumberSpellings> taken(const std::vector<ExactNumber>& numbers) {
  NumberSpellings::Builder builder;
  for (const ExactNumber& number : numbers) builder.add(number);
  return builder.take();
}

void expect_way(const NumberSpellings& record, const ExactNumber& number) {
  EXPECT_TRUE(same_spelling(record.of(NumberSpellings::key_of(number)), number))
      << number.approx << " kind " << static_cast<int>(number.kind);
}

TEST(NumberSpellings, TakenRecordTellsEachKeysWay) {
  struct Case {
    std::string name;
    std::vector<ExactNumber> numbers;
    bool whole_floats;
    // Counts the keys that depart from the plain way: among 1, 1, 2.0 and 3 only 2.0 does, giving
    // 1.
    std::size_t odd;
  };
  const std::vector<Case> cases = {
      {"integers, one float",
       {kOne, kOne, ExactNumber::floating(2.0), ExactNumber::integer(std::uint64_t{3})},
       false,
       1},
      {"floats, one integer", {kOneFloat, ExactNumber::floating(2.0), ExactNumber::integer(std::uint64_t{3})}, true, 1},
      {"minus zero, past 2^53, fractions", {kMinusZero, kBig, ExactNumber::floating(2.5)}, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<NumberSpellings> record = taken(c.numbers);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->whole_floats(), c.whole_floats);
    EXPECT_EQ(record->odd_count(), c.odd);
    for (const ExactNumber& number : c.numbers) expect_way(*record, number);
  }
}

TEST(NumberSpellings, NoRecordWhereAKeyIsWrittenTwoWays) {
  // Integer 0 and -0.0 are equal as doubles and so share a key. A value that is no number also
  // leaves no record.
  for (const std::vector<ExactNumber>& numbers :
       {std::vector{kOne, kOneFloat}, std::vector{ExactNumber::integer(std::uint64_t{0}), kMinusZero},
        std::vector{kBig, kBigFloat}, std::vector{kOne, ExactNumber::none()}}) {
    EXPECT_FALSE(taken(numbers).has_value());
  }
}

TEST(NumberSpellings, WritesKeepTheRecordOrEndIt) {
  std::optional<NumberSpellings> record = taken({kOne, ExactNumber::integer(std::uint64_t{2})});
  ASSERT_TRUE(record.has_value());
  // Tells note whether stored nodes hold the key. Where they do, the recorded spelling passes and
  // a different one is refused.
  const auto held = [] { return true; };
  const auto free = [] { return false; };
  EXPECT_TRUE(record->note(kOne, held));        // its own way
  EXPECT_TRUE(record->note(kMinusZero, free));  // a key no node holds takes the new way
  expect_way(*record, kMinusZero);
  EXPECT_TRUE(record->note(ExactNumber::integer(std::uint64_t{0}), free));  // and back to the plain way
  EXPECT_EQ(record->odd_count(), 0U);
  EXPECT_FALSE(record->note(kOneFloat, held));  // another way where nodes hold the key
}

TEST(NumberSpellings, StoredPartsAreTakenOnlyWhenTheyHold) {
  // kBig is an integer, yet is listed even where integers are plain: its key 2^53 would otherwise
  // read back as 9007199254740992.
  const std::optional<NumberSpellings> record = NumberSpellings::from_parts(false, {kOneFloat, kBig});
  ASSERT_TRUE(record.has_value());
  expect_way(*record, kOneFloat);
  expect_way(*record, kBig);
  expect_way(*record, ExactNumber::integer(std::uint64_t{2}));
  EXPECT_FALSE(NumberSpellings::from_parts(false, {kOne}).has_value());  // the plain way listed
  EXPECT_FALSE(NumberSpellings::from_parts(false, {kBig, ExactNumber::integer(std::uint64_t{9007199254740992})})
                   .has_value());                                                      // one key twice
  EXPECT_FALSE(NumberSpellings::from_parts(true, {ExactNumber::none()}).has_value());  // no number
}

}  // namespace
}  // namespace varnoke

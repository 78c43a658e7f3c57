/*
 * Checks an immutable map from byte strings to integers, and the automaton that finds its keys
 * within an edit distance. Entries go through FstBuilder in ascending order, finish returns the
 * bytes, and FstMap::open reads them for lookups, scans and automaton searches. Results are
 * compared with a std::map or with levenshtein_distance run over the whole word list. Damaged
 * bytes may be refused or may open, but reading them must not crash.
 */
#include "text/fst.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"

namespace varnoke {
namespace {

// The ordered map supplies the strictly ascending keys that insert demands. std::string compares
// bytes as unsigned, so a key starting with 0xFF comes last.
std::string build(const std::map<std::string, std::uint64_t>& entries) {
  FstBuilder b;
  for (const auto& [k, v] : entries) b.insert(k, v);
  return b.finish();
}

std::map<std::string, std::uint64_t> all_of(const FstMap& map) {
  std::map<std::string, std::uint64_t> out;
  map.scan_all([&](std::string_view k, std::uint64_t v) { out.emplace(std::string(k), v); });
  return out;
}

// Words have 1 to max_len letters and are never empty, so a test that wants the empty key must add
// it itself. Both alphabet and max_len must be non-empty or non-zero, as they are used as
// divisors.
std::string random_word(std::mt19937_64& rng, std::string_view alphabet, std::size_t max_len) {
  std::string w;
  const std::size_t n = 1 + rng() % max_len;
  for (std::size_t i = 0; i < n; ++i) w.push_back(alphabet[rng() % alphabet.size()]);
  return w;
}

TEST(Fst, LookupsAndScansOverRandomKeys) {
  std::mt19937_64 rng(7);
  std::map<std::string, std::uint64_t> entries;
  entries.emplace("", 5);
  std::uint64_t value = 0;
  // Repeated words are dropped by emplace, so the map may end up with fewer than 3000 of them.
  for (int i = 0; i < 3000; ++i) entries.emplace(random_word(rng, "abcde\x01\xff", 9), 0);
  for (auto& [k, v] : entries) v = (value += rng() % 100000);  // ascending, as postings offsets are
  // This value does not fit in 32 bits. It also breaks the ascending run, since keys starting with
  // 0xFF sort after it and have far smaller values.
  entries.emplace("zz-large", std::uint64_t{1} << 60);
  const std::string bytes = build(entries);
  const auto map = FstMap::open(bytes);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), entries.size());
  EXPECT_EQ(all_of(*map), entries);
  for (const auto& [k, v] : entries) EXPECT_EQ(map->get(k), v) << k;
  for (int i = 0; i < 2000; ++i) {
    // The letter f and the length 10 occur in no random key, so many probes must miss, while short
    // ones can hit.
    const std::string probe = random_word(rng, "abcdef", 10);
    const auto it = entries.find(probe);
    EXPECT_EQ(map->get(probe), it == entries.end() ? std::nullopt : std::optional<std::uint64_t>(it->second));
  }
  std::map<std::string, std::uint64_t> with_prefix;
  map->scan_prefix("ab", [&](std::string_view k, std::uint64_t v) { with_prefix.emplace(std::string(k), v); });
  std::map<std::string, std::uint64_t> expected;
  for (const auto& [k, v] : entries)
    if (k.starts_with("ab")) expected.emplace(k, v);
  EXPECT_EQ(with_prefix, expected);
}

TEST(Fst, EmptyMapAndOrderRefusal) {
  const std::string bytes = FstBuilder().finish();
  const auto map = FstMap::open(bytes);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 0u);
  // The empty key is absent here, unlike in the test above where it is a real entry.
  EXPECT_EQ(map->get(""), std::nullopt);
  EXPECT_TRUE(all_of(*map).empty());

  FstBuilder b;
  b.insert("abc", 1);
  EXPECT_THROW(b.insert("abc", 2), InternalAbort);
  // A prefix sorts before the longer key, so ab after abc is out of order, just as an equal key
  // is.
  EXPECT_THROW(b.insert("ab", 2), InternalAbort);
}

TEST(Fst, DamagedBytesNeverCrash) {
  std::map<std::string, std::uint64_t> entries;
  for (int i = 0; i < 200; ++i) entries.emplace("key" + std::to_string(i * 7919), static_cast<std::uint64_t>(i) * 40);
  const std::string good = build(entries);
  EXPECT_FALSE(FstMap::open(good.substr(0, 10)));
  EXPECT_FALSE(FstMap::open("XFST" + good.substr(4)));
  std::mt19937_64 rng(3);
  const auto automaton = LevenshteinAutomaton::build("key1234", 2);
  for (int round = 0; round < 300; ++round) {
    std::string bad = good;
    for (int k = 0; k < 4; ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
    // Every third round also cuts the image, to anything from zero bytes to one short of full
    // size.
    if (round % 3 == 0) bad.resize(rng() % bad.size());
    const auto map = FstMap::open(bad);
    // Refusal is a valid outcome; an image that does open must survive a full scan, a search and a
    // lookup.
    if (!map) continue;
    std::size_t seen = 0;
    map->scan_all([&](std::string_view, std::uint64_t) { ++seen; });
    map->search(*automaton, [&](std::string_view, std::uint64_t) { ++seen; });
    (void)map->get("key7919");
  }
}

TEST(LevenshteinAutomaton, AcceptsExactlyTheKeysWithinDistance) {
  std::mt19937_64 rng(11);
  std::set<std::string> words;
  // Greek and accented letters exercise multi-byte scalars.
  const std::vector<std::string> letters = {"a", "b", "c", "d", "é", "σ", "ς", "\xF0\x9F\x98\x80"};
  // The set drops duplicates, so the loop runs until there are 4000 distinct words, already in the
  // order the builder needs.
  while (words.size() < 4000) {
    std::string w;
    const std::size_t n = 1 + rng() % 8;
    for (std::size_t i = 0; i < n; ++i) w += letters[rng() % letters.size()];
    words.insert(w);
  }
  FstBuilder b;
  std::uint64_t v = 0;
  for (const std::string& w : words) b.insert(w, v++);
  const std::string bytes = b.finish();
  const auto map = FstMap::open(bytes);
  ASSERT_TRUE(map);
  // This has the same order as the map's keys, so comparing got with expected checks the order of
  // results too.
  std::vector<std::string> list(words.begin(), words.end());
  for (int round = 0; round < 60; ++round) {
    // The term is itself a key, so at distance 0 the search must return exactly that one word.
    const std::string& term = list[rng() % list.size()];
    for (std::uint32_t d = 0; d <= 2; ++d) {
      const auto automaton = LevenshteinAutomaton::build(term, d);
      ASSERT_TRUE(automaton);
      std::vector<std::string> got;
      map->search(*automaton, [&](std::string_view k, std::uint64_t) { got.emplace_back(k); });
      std::vector<std::string> expected;
      for (const std::string& w : list)
        if (levenshtein_distance(term, w) <= d) expected.push_back(w);
      EXPECT_EQ(got, expected) << term << " at distance " << d;
    }
  }
}

TEST(LevenshteinAutomaton, EditRules) {
  struct Case {
    std::string term, key;
    std::uint32_t distance;
  };
  // Neighbouring letters exchanged cost two edits; scalars, not bytes, are counted; whole key.
  const std::vector<Case> cases = {{"hello", "hello", 0}, {"hello", "hallo", 1}, {"hello", "ehllo", 2},
                                   {"café", "cafe", 1},   {"hello", "hell", 1},  {"hello", "helloworld", 5},
                                   {"abc", "", 3},        {"σς", "ςσ", 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(levenshtein_distance(c.term, c.key), c.distance) << c.term << " " << c.key;
    // Trying limits 0 to 3 tests a case of distance 2 on both sides: refused at 0 and 1, accepted
    // at 2 and 3. The pair at distance 5 is refused at each limit.
    for (std::uint32_t d = 0; d <= 3; ++d) {
      const auto a = LevenshteinAutomaton::build(c.term, d);
      ASSERT_TRUE(a);
      FstBuilder b;
      b.insert(c.key, 9);
      const std::string bytes = b.finish();
      bool accepted = false;
      // The temporary map lives until the end of the full expression, which covers the search.
      FstMap::open(bytes)->search(*a, [&](std::string_view, std::uint64_t) { accepted = true; });
      EXPECT_EQ(accepted, c.distance <= d) << c.term << " " << c.key << " d=" << d;
    }
  }
}

TEST(LevenshteinAutomaton, RefusedBeyondTheStateLimit) {
  // Short terms always build; a long term at distance 2 needs far more than the limit.
  EXPECT_TRUE(LevenshteinAutomaton::build("internationalisation", 1));
  const auto small = LevenshteinAutomaton::build("abcdefgh", 2);
  ASSERT_TRUE(small);
  EXPECT_LE(small->byte_state_count(), LevenshteinAutomaton::kStateLimit);
  // Length and distance count together: twenty letters build at distance 1 and eight at distance
  // 2, but these 52 at distance 2 do not.
  EXPECT_FALSE(LevenshteinAutomaton::build("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz", 2));
}

}  // namespace
}  // namespace varnoke

#include "text/search_index.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/coding.h"
#include "text/analyze.h"
#include "text/fst.h"
#include "text/search_file.h"

namespace varnoke {
namespace {

using Texts = std::vector<std::string>;

std::set<std::uint32_t> set_of(const Roaring& r) { return {r.begin(), r.end()}; }

std::set<NodeId> ids_of(const SearchIndex& index, const Roaring& docs) {
  std::set<NodeId> out;
  for (const std::uint32_t d : docs) out.insert(*index.id_of(d));
  return out;
}

double score_of(const SearchIndex& index, std::string_view query, NodeId id) {
  return SearchScorer(index, query).score(*index.doc_of(id));
}

LiveSearchIndex build(const std::vector<std::string>& fields, const std::vector<std::pair<NodeId, Texts>>& docs) {
  LiveSearchIndex index(fields);
  for (const auto& [id, texts] : docs) index.put(id, texts);
  return index;
}

// The stored form of `live` read back as a copy and mapped; the holder keeps the bytes alive.
struct StoredForms {
  std::shared_ptr<std::string> file;
  std::vector<LoadedSearchIndex> copy;
  std::vector<LoadedSearchIndex> mapped;
};
StoredForms stored_forms(const LiveSearchIndex& live, const std::vector<NodeId>& order) {
  const std::vector<std::pair<std::string, std::string>> entries = {{"c", live.encode_body(order)}};
  StoredForms forms;
  forms.file = std::make_shared<std::string>(encode_search_file(entries));
  forms.copy = *read_search_bytes(*forms.file);
  forms.mapped = *read_search_file(forms.file, *forms.file, true);
  return forms;
}

TEST(SearchIndex, DictionariesOfTwoDocuments) {
  const LiveSearchIndex index = build({"title", "body"}, {{1, {"Red apple", "apple pie"}}, {2, {"Green apple"}}});
  EXPECT_EQ(index.token_counts(0), (std::vector<std::uint16_t>{2, 2}));
  EXPECT_EQ(index.token_counts(1), (std::vector<std::uint16_t>{2, 0}));
  EXPECT_EQ(set_of(*index.term_docs("apple")), (std::set<std::uint32_t>{0, 1}));
  EXPECT_EQ(set_of(*index.field_docs("apple", 0)), (std::set<std::uint32_t>{0, 1}));
  EXPECT_EQ(set_of(*index.field_docs("apple", 1)), (std::set<std::uint32_t>{0}));
  const BlockPostings pie = index.block_docs("pie");
  ASSERT_EQ(pie.size(), 1u);
  EXPECT_EQ(pie[0].first, 0);
  EXPECT_FALSE(index.term_docs("red apple"));

  // Blocks of eight terms, counted across fields; field bytes wrap at 256.
  std::string long_text;
  for (int i = 0; i < 20; ++i) long_text += "w" + std::to_string(100 + i) + " ";
  const LiveSearchIndex blocks = build({"a"}, {{9, {long_text}}});
  EXPECT_EQ(blocks.block_docs("w100")[0].first, 0);
  EXPECT_EQ(blocks.block_docs("w108")[0].first, 1);
  EXPECT_EQ(blocks.block_docs("w119")[0].first, 2);
  std::vector<std::string> many_fields;
  Texts texts(300);
  for (int i = 0; i < 300; ++i) many_fields.push_back("f" + std::to_string(i));
  texts[256] = "solo";
  const LiveSearchIndex wide = build(many_fields, {{4, texts}});
  EXPECT_TRUE(wide.field_docs("solo", 0));
}

TEST(SearchIndex, ScoresOfTheWorkedExamples) {
  const LiveSearchIndex one = build({"t"}, {{1, {"alpha beta"}}});
  EXPECT_DOUBLE_EQ(score_of(one, "alpha beta", 1), 1e12 + 1e9 + 1e6 + 1000 + 1);
  EXPECT_DOUBLE_EQ(score_of(one, "alpha gamma", 1), 0.5e12 + 1e9 + 500000 + 1000 + 1);
  EXPECT_DOUBLE_EQ(score_of(one, "alpha beta alpha", 1), 1e12 + 1e9 + 1e6 + 1000 + 1);
  EXPECT_EQ(score_of(one, "", 1), 0);
  EXPECT_EQ(score_of(one, "a b zz", 1), 0);
  EXPECT_EQ(score_of(one, "gamma", 1), 0);
  const LiveSearchIndex hallo = build({"t"}, {{1, {"hallo world"}}});
  EXPECT_DOUBLE_EQ(score_of(hallo, "hello", 1), 1e12 + 0.5e9 + 1e6 + 1000 + 0.5);

  // Field term by the lowest field holding a matched term; length term from the count row.
  const LiveSearchIndex three =
      build({"a", "b", "c"}, {{1, {"", "kiwi", ""}}, {2, {"", "", "kiwi"}}, {3, {"kiwi x", "", ""}}});
  EXPECT_DOUBLE_EQ(score_of(three, "kiwi", 1), 1e12 + 1e9 + 1e6 + 500 + 1);
  EXPECT_DOUBLE_EQ(score_of(three, "kiwi", 2), 1e12 + 1e9 + 1e6 + 0 + 1);
  const LiveSearchIndex counts = build(
      {"a", "b"}, {{1, {"", "one two three four five"}}, {2, {"one two", "six seven eight nine ten eleven twelve"}}});
  EXPECT_DOUBLE_EQ(score_of(counts, "one two", 1), 1e12 + 1e9 + 1e6 + 0 + 0.4);
  EXPECT_DOUBLE_EQ(score_of(counts, "one two", 2), 1e12 + 1e9 + 1e6 + 1000 + 1);

  // Proximity: the nearest blocks of neighbouring terms 0 and 2 apart add 1/3.
  std::string text = "first";
  for (int i = 0; i < 16; ++i) text += " filler";
  text += " second";
  const LiveSearchIndex far = build({"t"}, {{1, {text}}});
  EXPECT_DOUBLE_EQ(score_of(far, "first second", 1), 1e12 + 1e9 + 1e6 / 3 + 1000 + 2.0 / 18);
}

TEST(SearchIndex, TypoDistancesByTermLength) {
  // Terms of up to 4 bytes match exactly; 5 to 8 bytes within one edit; from 9 bytes within two.
  const LiveSearchIndex index =
      build({"t"}, {{1, {"cat cart"}}, {2, {"database"}}, {3, {"internationally"}}, {4, {"café"}}});
  struct Case {
    std::string query;
    std::optional<std::uint32_t> typo;
    std::set<NodeId> ids;
  };
  const std::vector<Case> cases = {
      {"cat", std::nullopt, {1}},
      {"catt", std::nullopt, {}},
      {"catt", 1, {1}},
      {"databse", std::nullopt, {2}},
      {"dtabse", std::nullopt, {}},
      {"dtabse", 2, {2}},
      {"internatoinally", std::nullopt, {3}},
      {"cafe", std::nullopt, {}},
      {"caffe", std::nullopt, {}},
      {"cafés", std::nullopt, {4}},
      {"database cat", std::nullopt, {}},
      {"cat cart", 0, {1}},
      {"cat", 0, {1}},
      {"xx yy", std::nullopt, {}},
      {"databse", 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_of(index, search_matching_docs(index, c.query, c.typo)), c.ids) << c.query;

  // Scores: one substitution costs half the quality part; two exchanged letters are two edits.
  EXPECT_DOUBLE_EQ(score_of(index, "databasx", 2), 1e12 + 0.5e9 + 1e6 + 1000 + 1);
  EXPECT_EQ(score_of(index, "adtabase", 2), 0);
  EXPECT_DOUBLE_EQ(score_of(index, "internatoinally", 3), 1e12 + 0 + 1e6 + 1000 + 1);
  EXPECT_DOUBLE_EQ(score_of(index, "cafe", 4), 0);
  const FuzzyMatch refused = search_fuzzy(index, "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz", 2);
  EXPECT_TRUE(refused.terms.empty());
  EXPECT_EQ(search_fuzzy(index, "cat", 0).terms, (std::vector<std::string>{"cat"}));
  EXPECT_EQ(search_fuzzy(index, "cart", 1).terms, (std::vector<std::string>{"cart", "cat"}));
}

// Every form of the index (kept current by puts and removes, rebuilt, stored as a copy, stored
// mapped) gives the same answers, and the filter agrees with a brute-force reading of its rule.
TEST(SearchIndex, FormsAgreeAndMatchTheBruteForceRule) {
  std::mt19937_64 rng(5);
  std::vector<std::string> words;
  for (int i = 0; i < 60; ++i) {
    std::string w;
    const std::size_t n = 3 + rng() % 8;
    for (std::size_t k = 0; k < n; ++k) w.push_back(static_cast<char>('a' + rng() % 5));
    words.push_back(w);
  }
  const auto text = [&] {
    std::string t;
    const std::size_t n = rng() % 14;
    for (std::size_t k = 0; k < n; ++k)
      t += words[std::min<std::size_t>(rng() % words.size(), rng() % words.size())] + " ";
    return t;
  };
  LiveSearchIndex live({"a", "b"});
  std::map<NodeId, Texts> current;
  std::vector<NodeId> order;
  for (int step = 0; step < 400; ++step) {
    const NodeId id = 1000 + rng() % 120;
    if (rng() % 4 == 0) {
      live.remove(id);
      current.erase(id);
      std::erase(order, id);
    } else {
      Texts texts = {text(), text()};
      live.put(id, texts);
      if (!current.contains(id)) order.push_back(id);
      current[id] = texts;
    }
  }
  std::vector<std::pair<NodeId, Texts>> docs;
  for (const NodeId id : order) docs.emplace_back(id, current[id]);
  const LiveSearchIndex fresh = build({"a", "b"}, docs);
  const StoredForms forms = stored_forms(live, order);
  const LiveSearchIndex converted = forms.mapped[0].index.to_live();
  EXPECT_EQ(live.encode_body(order), fresh.encode_body(order));
  EXPECT_EQ(converted.encode_body(order), fresh.encode_body(order));
  const std::vector<const SearchIndex*> all = {&live, &fresh, &forms.copy[0].index, &forms.mapped[0].index, &converted};
  std::map<NodeId, std::set<std::string>> terms_of;
  std::set<std::string> dictionary;
  for (const auto& [id, texts] : current)
    for (const std::string& t : texts)
      for (const std::string& w : tokenize_words(t)) {
        terms_of[id].insert(w);
        dictionary.insert(w);
      }

  for (int q = 0; q < 120; ++q) {
    std::string query = words[rng() % words.size()];
    if (rng() % 2) query[rng() % query.size()] = 'e';
    if (rng() % 2) query += " " + words[rng() % words.size()];
    const std::optional<std::uint32_t> typo = rng() % 3 == 0 ? std::optional<std::uint32_t>(rng() % 3) : std::nullopt;
    std::set<NodeId> expected;
    for (const auto& [id, unused] : current) {
      const std::set<std::string>& doc_terms = terms_of[id];
      bool all_match = true;
      for (const std::string& term : search_query_terms(query)) {
        const std::uint32_t d = typo.value_or(term.size() <= 4 ? 0 : term.size() <= 8 ? 1 : 2);
        const bool exact = dictionary.contains(term);
        bool hit = false;
        for (const std::string& w : doc_terms) hit = hit || (exact ? w == term : levenshtein_distance(term, w) <= d);
        all_match = all_match && hit;
      }
      if (all_match && !search_query_terms(query).empty()) expected.insert(id);
    }
    // Scores from one scorer per index (lookups kept across documents) equal those of a new
    // scorer per document.
    std::map<NodeId, double> scores;
    for (const auto& [id, unused] : current)
      if (id % 6 == 0) scores[id] = SearchScorer(fresh, query).score(*fresh.doc_of(id));
    for (const SearchIndex* index : all) {
      EXPECT_EQ(ids_of(*index, search_matching_docs(*index, query, typo)), expected) << query;
      SearchScorer scorer(*index, query);
      for (const auto& [id, score] : scores) EXPECT_DOUBLE_EQ(scorer.score(*index->doc_of(id)), score) << query;
    }
  }
}

// The file of one index over field "t" holding node 7 with text "abc", byte by byte.
TEST(SearchFile, BytesOfASmallIndex) {
  const LiveSearchIndex index = build({"t"}, {{7, {"abc"}}});
  const std::vector<std::pair<std::string, std::string>> entries = {{"c", index.encode_body(std::vector<NodeId>{7})}};
  std::string expected;
  const auto raw = [&](std::initializer_list<int> bytes) {
    for (const int b : bytes) expected.push_back(static_cast<char>(b));
  };
  // One map: header, the chain of nodes written leaf first, then key count and root address.
  const auto fst = [&](std::initializer_list<int> key) {
    std::string map = "VFST";
    put_u32(map, 1);
    map += std::string("\x01\x01\x00", 3);  // address 8: final leaf, no edges
    std::uint64_t child = 8;
    std::vector<int> labels(key);
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
      const std::uint64_t at = map.size();
      map += std::string{'\x00', '\x01', '\x01', static_cast<char>(*it), static_cast<char>(child)};
      child = at;
    }
    put_u64(map, 1);
    put_u64(map, child);
    put_u64(expected, map.size());
    expected += map;
  };
  // The postings of {0}: u32 length 18, then cookie 12346, one container, key 0, cardinality 1,
  // offset 16 and the value 0.
  const auto postings_of_zero = [&] {
    put_u64(expected, 22);
    raw({18, 0, 0, 0, 0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0});
  };
  expected += "VRSRCH01";
  raw({1, 0, 0, 0, 1, 0, 'c'});
  expected += "VRSRCH02";
  raw({4, 0, 0, 0, 1, 0, 1, 0, 't', 1, 0, 0, 0});  // version, one field "t", one document
  raw({7, 0, 0, 0, 0, 0, 0, 0, 1, 0});             // its id and its term count
  fst({'a', 'b', 'c'});
  postings_of_zero();
  fst({'a', 'b', 'c', 0, 0});
  postings_of_zero();
  fst({'a', 'b', 'c', 0, 0, 0});
  postings_of_zero();
  raw({1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(encode_search_file(entries), expected);

  // An index read back and written again gives the same body.
  const auto loaded = read_search_bytes(expected);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->at(0).index.body(), entries[0].second);
}

TEST(SearchFile, DamagedImages) {
  EXPECT_FALSE(read_search_bytes("VRSRCH01\0\0\0"));
  EXPECT_TRUE(read_search_bytes(std::string("VRSRCH01\0\0\0\0", 12)));
  EXPECT_FALSE(read_search_bytes(std::string("VRSRCH00\0\0\0\0", 12)));
  const LiveSearchIndex index =
      build({"t", "u"}, {{7, {"alpha beta", "gamma"}}, {8, {"beta", ""}}, {9, {"delta", "x"}}});
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"c", index.encode_body(std::vector<NodeId>{7, 8, 9})}};
  const std::string good = encode_search_file(entries);
  std::string bad_version = good;
  bad_version[12 + 3 + 8] = 3;
  EXPECT_FALSE(read_search_bytes(bad_version));
  // Cut anywhere inside the body, the last record table included: refused by both forms, so the
  // open rebuilds instead of serving an index that finds no node by id.
  for (std::size_t cut = 12; cut < good.size(); ++cut) {
    EXPECT_FALSE(read_search_bytes(good.substr(0, cut))) << cut;
    auto file = std::make_shared<std::string>(good.substr(0, cut));
    EXPECT_FALSE(read_search_file(file, *file, true)) << cut;
  }
  auto whole = std::make_shared<std::string>(good);
  const auto mapped = read_search_file(whole, *whole, true);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->at(0).index.doc_of(7), 0u);
  // Random damage: reads either refuse the image or answer without crashing.
  std::mt19937_64 rng(9);
  for (int round = 0; round < 500; ++round) {
    auto file = std::make_shared<std::string>(good);
    for (int k = 0; k < 3; ++k) (*file)[12 + rng() % (file->size() - 12)] = static_cast<char>(rng());
    const auto loaded = read_search_file(file, *file, true);
    if (!loaded) continue;
    for (const LoadedSearchIndex& l : *loaded) {
      (void)search_matching_docs(l.index, "alpha betta gama", std::nullopt);
      SearchScorer scorer(l.index, "alpha beta");
      for (std::uint32_t d = 0; d < 4; ++d) (void)scorer.score(d);
      (void)l.index.to_live();
    }
  }
}

}  // namespace
}  // namespace varnoke

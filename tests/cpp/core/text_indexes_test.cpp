// The GIN and BM25 indexes of a database kept current in place: after any sequence of puts and
// removals they answer as a build from the live nodes does.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "common/hash.h"
#include "core/database.h"
#include "core/index_build.h"
#include "persist/text_index_files.h"
#include "storage/gin_store.h"
#include "text/analyze.h"
#include "text/bm25.h"

namespace varnoke {
namespace {

// Key -> node ids of the rows holding it, over the keys of `keys`.
std::map<std::uint32_t, std::set<NodeId>> nodes_by_key(const GinStore& store, const std::set<std::uint32_t>& keys) {
  std::map<std::uint32_t, std::set<NodeId>> out;
  for (std::uint32_t key : keys) {
    // A key with no rows gets no entry in `out`, whether the store lacks the key or holds an empty
    // list for it, as out[key] is created only inside the inner loop.
    const auto rows = store.postings.find(key);
    if (rows == store.postings.end()) continue;
    // Row numbers depend on the order of puts and removals, so they are turned into node ids
    // before two stores are compared. Each row in a posting list must still have an id here.
    for (std::uint32_t row : rows->second) out[key].insert(*store.row_id(row));
  }
  return out;
}

TEST(GinBuild, RowsFollowInputOrderAndShortTextsGetNone) {
  GinStore store;
  store.add_keys(7, trigram_keys("hello"));
  store.add_keys(9, trigram_keys("hi"));
  // The text before this one got no row, so node 3 takes row 1, not 2.
  store.add_keys(3, trigram_keys("world"));
  EXPECT_EQ(store.rows, (std::vector<NodeId>{7, 3}));
  EXPECT_EQ(store.row_of(3), 1u);
  EXPECT_FALSE(store.row_of(9).has_value());
  // Keys are the FNV-1a of the padded, lower-cased windows.
  EXPECT_TRUE(store.postings.contains(fnv1a_32(" he")));
  EXPECT_EQ(trigram_keys("HELLO"), trigram_keys("hello"));
}

TEST(TextIndexUpkeep, PutsAndRemovalsMatchAFreshBuild) {
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "Delta", "ΟΔΟΣ", "ab", "x"};
  // A fixed seed and plain `%` give the same steps on each run.
  std::mt19937_64 rng(7);
  Database db;
  rebuild_gin_index(db, "t");
  rebuild_bm25_index(db, "t");
  for (int step = 0; step < 300; ++step) {
    // With 30 slugs over 300 steps, puts often overwrite a node, and a removal can meet a slug
    // that is absent.
    const std::string slug = "c/" + std::to_string(rng() % 30);
    if (rng() % 5 == 0) {
      db.remove_node(slug);
      continue;
    }
    std::string text;
    for (std::size_t i = rng() % 4; i > 0; --i) text += words[rng() % words.size()] + " ";
    // About one put in six has no "t" at all, and `text` may also be empty.
    db.put_node(slug, rng() % 6 == 0 ? "{\"u\":1}" : "{\"t\":\"" + text + "\"}");
  }
  std::set<std::uint32_t> keys;
  for (const std::string& a : words) {
    for (const std::string& b : words) {
      for (std::uint32_t key : trigram_keys(a + " " + b)) keys.insert(key);
    }
  }
  // Both results are taken before the rebuilds below, which would otherwise replace what is being
  // tested.
  const auto kept = nodes_by_key(*db.indexes().gin("t"), keys);
  const std::vector<Bm25Hit> kept_hits = db.indexes().bm25().find("t")->score("alpha gamma οδος");
  rebuild_gin_index(db, "t");
  rebuild_bm25_index(db, "t");
  EXPECT_EQ(kept, nodes_by_key(*db.indexes().gin("t"), keys));
  EXPECT_EQ(kept_hits, db.indexes().bm25().find("t")->score("alpha gamma οδος"));
  // Two empty results would also compare equal, so the query must hit something.
  EXPECT_FALSE(kept_hits.empty());
}

TEST(TextIndexFiles, OnlyBm25IndexesHaveFiles) {
  Database db;
  EXPECT_TRUE(text_index_files(db).empty());
  rebuild_bm25_index(db, "../x");
  const auto files = text_index_files(db);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].first, "bm25.bin");
  // The first dot and the slash are escaped, so a field named "../x" cannot lead out of the
  // directory.
  EXPECT_EQ(files[1].first, "bm25_%2E.%2Fx.postings");
  EXPECT_TRUE(is_text_index_file_name(files[1].first));
  EXPECT_TRUE(is_text_index_file_name("gin.bin"));
  EXPECT_FALSE(is_text_index_file_name("search.bin"));
}

}  // namespace
}  // namespace varnoke

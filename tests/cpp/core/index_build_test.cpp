/*
 * Checks how a Database builds its secondary indexes and keeps them current: ordered indexes,
 * trigram signature sets and BM25 text indexes, with the helpers that pull texts out of JSON. Most
 * tests write nodes, run a rebuild function for a field or for all paths, and read the result back
 * through `db.indexes()`. The order decides what is tested: a rebuild after the writes exercises
 * the build over existing data, a rebuild before them exercises the upkeep done by each put and
 * removal. Several tests do both and demand equal results. The last one also makes allocations
 * fail on new threads and must switch that off again.
 */
#include "core/index_build.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <array>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "../common/failing_allocations.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/database_parts.h"
#include "schema/btree.h"
#include "schema/table_schema.h"
#include "text/bm25.h"
#include "text/bm25_build.h"
#include "text/bm25_set.h"

namespace varnoke {
namespace {

// GoogleTest constructs the fixture anew for each test, so every test starts with an empty `db`
// and no declared schemas.
class OrderedIndexTest : public ::testing::Test {
 protected:
  NodeId put(std::string_view slug, std::string_view json) { return db.put_node(slug, json); }

  // Only `range` matters to the ordered index's build versions; `hash` is a parameter so that a
  // test can list a field there and show that it does not count.
  void declare(const std::string& collection, std::vector<std::string> range,
               std::vector<std::string> hash = {"_key"}) {
    TableSchema schema{collection, {}, IndexHint::table_default()};
    schema.indexes.range = std::move(range);
    schema.indexes.hash = std::move(hash);
    db.set_schema(std::move(schema));
  }

  // Indexes are found by the hash of the collection's name plus the field's plain name. The result
  // is null once the index has been dropped, so callers check it before use.
  const BtreeIndex* index_of(std::string_view collection, std::string_view field) {
    return db.indexes().btree(seahash(collection), field);
  }

  // The ids under `key` in the index of (collection, field).
  std::vector<NodeId> ids(std::string_view collection, std::string_view field, const ScalarKey& key) {
    const BtreeIndex* index = index_of(collection, field);
    // A missing index and a key without entries both give an empty vector. Tests that must tell
    // the two apart ask `index_of` as well.
    if (index == nullptr) return {};
    const auto* list = btree_index_lookup(*index, key.view());
    // The vector keeps the list's order, so comparisons against it check the order of the ids and
    // not just which ids are there.
    return list ? list->to_vector() : std::vector<NodeId>{};
  }

  Database db;
};

// Covers which values share a key: 3 and 3.0 are one key, an explicit null and an absent member
// are both null, and -0.0 is 0.
TEST_F(OrderedIndexTest, BuildTakesTheTopLevelMemberOfEachMember) {
  const NodeId a = put("p/a", R"({"_collection":"p","age":3})");
  const NodeId b = put("p/b", R"({"_collection":"p","age":3.0})");
  const NodeId c = put("p/c", R"({"_collection":"p","age":null})");
  const NodeId d = put("p/d", R"({"_collection":"p"})");
  const NodeId e = put("p/e", R"({"_collection":"p","age":[3]})");
  const NodeId f = put("p/f", R"({"_collection":"p","age":-0.0})");
  // Same field and value in another collection: it must not turn up in p's list for 3.
  put("q/a", R"({"_collection":"q","age":3})");

  rebuild_btree_index(db, "p", "age");
  EXPECT_EQ(ids("p", "age", ScalarKey::number(3)), (std::vector<NodeId>{a, b}));
  EXPECT_EQ(ids("p", "age", ScalarKey::null()), (std::vector<NodeId>{c, d}));
  EXPECT_EQ(ids("p", "age", ScalarKey::number(0)), (std::vector<NodeId>{f}));
  // Six members, five ids: a and b under 3, c and d under null, f under 0. The array in e gives no
  // key, so e is in no list.
  EXPECT_EQ(index_of("p", "age")->id_count(), 5u);
  (void)e;
}

// The three schemas separate the cases: p lists the field alone in its range, q only among its
// hash fields, r as the second of two range fields.
TEST_F(OrderedIndexTest, BuildRecordsItsVersionWhereRangeDeclaresTheField) {
  declare("p", {"rank"});
  declare("q", {}, {"_key", "rank"});
  declare("r", {"other", "rank"});
  rebuild_btree_index(db, "p", "rank");

  ASSERT_NE(index_of("p", "rank"), nullptr);
  // The collection has no nodes, yet the rebuild leaves an index in place, empty rather than
  // absent.
  EXPECT_TRUE(index_of("p", "rank")->entries().empty());
  EXPECT_EQ(db.indexes().schema("p")->indexes.build_versions,
            (std::map<std::string, std::uint32_t>{{"btree:rank", 1}}));
  EXPECT_TRUE(db.indexes().schema("q")->indexes.build_versions.empty());
  // The rebuild named only p, but r's range lists `rank` too and so records the version as well.
  // Versions follow the field's declaration, not the collection that was rebuilt.
  EXPECT_EQ(db.indexes().schema("r")->indexes.build_versions.at("btree:rank"), 1u);

  // Another kind of index over the same field adds nothing to p, whose range entry stands for the
  // btree kind only; the size stays 1.
  mark_index_built(db, "hnsw", "rank", 9);
  EXPECT_EQ(db.indexes().schema("p")->indexes.build_versions.size(), 1u);

  drop_btree_index(db, "p", "rank");
  EXPECT_EQ(index_of("p", "rank"), nullptr);
}

TEST_F(OrderedIndexTest, PutsAndRemovalsKeepTheIndexCurrent) {
  const NodeId a = put("p/a", R"({"_collection":"p","age":1})");
  const NodeId b = put("p/b", R"({"_collection":"p","age":1})");
  rebuild_btree_index(db, "p", "age");

  // A re-put with the same key moves the node to the end of its key's list.
  put("p/a", R"({"_collection":"p","age":1})");
  EXPECT_EQ(ids("p", "age", ScalarKey::number(1)), (std::vector<NodeId>{b, a}));

  // The key changes from a number to a string, so b must leave the list under 1 as well as join
  // the one under "one".
  put("p/b", R"({"_collection":"p","age":"one"})");
  EXPECT_EQ(ids("p", "age", ScalarKey::number(1)), (std::vector<NodeId>{a}));
  EXPECT_EQ(ids("p", "age", ScalarKey::str("one")), (std::vector<NodeId>{b}));

  put("p/b", R"({"_collection":"p","age":{"v":1}})");
  // An object is no key, so b drops out of the index altogether and only a is counted.
  EXPECT_EQ(index_of("p", "age")->id_count(), 1u);

  // A put without the member files the node under null, as the build does.
  const NodeId c = put("p/c", R"({"_collection":"p"})");
  EXPECT_EQ(ids("p", "age", ScalarKey::null()), (std::vector<NodeId>{c}));

  // Moving to another collection leaves this collection's index.
  put("p/a", R"({"_collection":"other","age":1})");
  EXPECT_TRUE(ids("p", "age", ScalarKey::number(1)).empty());

  db.remove_node("p/c");
  // c was the last id under null. With its removal the key itself goes: the lookup gives null, not
  // an empty list.
  EXPECT_EQ(btree_index_lookup(*index_of("p", "age"), ScalarKeyView::null()), nullptr);
  EXPECT_EQ(index_of("p", "age")->id_count(), 0u);
}

TEST_F(OrderedIndexTest, NegativeZeroIsFoundAsZero) {
  // Built while the collection is empty, so both zeros arrive through puts; the build's own
  // handling of -0.0 is checked in the first test.
  rebuild_btree_index(db, "p", "x");
  const NodeId a = put("p/a", R"({"_collection":"p","x":-0.0})");
  const NodeId b = put("p/b", R"({"_collection":"p","x":0})");
  EXPECT_EQ(ids("p", "x", ScalarKey::number(0)), (std::vector<NodeId>{a, b}));
}

TEST_F(OrderedIndexTest, DeferredFlushEmptiesThePendingSets) {
  // No index was built for `body` and no node holds it; the flush must clear the pending entry all
  // the same.
  DatabaseParts::indexes(db).defer_bm25("body");
  db.flush_deferred_index_updates();
  EXPECT_FALSE(db.indexes().has_pending_work());
  EXPECT_TRUE(DatabaseParts::indexes(db).take_pending().bm25.empty());
}

// Object members are joined with dots and array elements written as `[i]`. The number under `n` is
// no text and gives no path, which leaves three; 7 is the node id recorded with each text.
TEST(TextLeavesTest, CollectsStringLeavesByPath) {
  PathTexts paths;
  collect_text_leaves_by_path(json::parse(R"({"a":{"b":"x"},"c":["y",{"d":"z"}],"n":1})"), "", paths, 7);
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths["a.b"], (std::vector<std::pair<NodeId, std::string>>{{7, "x"}}));
  EXPECT_EQ(paths["c[0]"], (std::vector<std::pair<NodeId, std::string>>{{7, "y"}}));
  EXPECT_EQ(paths["c[1].d"], (std::vector<std::pair<NodeId, std::string>>{{7, "z"}}));

  PathTexts root;
  // With an empty prefix an array's path starts at the bracket, without a leading dot. A bare
  // string has no path of its own and goes under `<root>`. Both calls add to the same map.
  collect_text_leaves_by_path(json::parse(R"(["s",["t"]])"), "", root, 1);
  EXPECT_TRUE(root.contains("[0]"));
  EXPECT_TRUE(root.contains("[1][0]"));
  collect_text_leaves_by_path(json::parse(R"("s")"), "", root, 1);
  EXPECT_TRUE(root.contains("<root>"));
}

TEST(TrigramSignatureTest, BuildsOneSetPerPath) {
  Database db;
  const NodeId a = db.put_node("p/a", R"({"_collection":"p","t":"abc","u":"ab"})");
  db.put_node("p/b", R"({"_collection":"p","t":"ab"})");
  rebuild_trigram_signatures(db);

  const TrigramSignatureSet& t = *db.indexes().trigram_signatures("t");
  EXPECT_EQ(t.path, "t");
  // Both nodes have a text at `t`, but p/b's "ab" is too short for a signature, so only p/a
  // counts.
  EXPECT_EQ(t.count, 1u);
  ASSERT_EQ(t.signatures.size(), 1u);
  std::array<std::uint64_t, 2> expected{};
  // "abc" is padded with a space at each end before it is cut, which gives exactly these three
  // trigrams.
  for (std::string_view gram : {" ab", "abc", "bc "}) add_trigram_bit(expected, gram);
  EXPECT_EQ(t.signatures.at(a), expected);
  EXPECT_EQ(t.texts.at(a), "abc");

  // A path whose texts are all too short still gets its (empty) set; so do the system members.
  EXPECT_EQ(db.indexes().trigram_signatures("u")->count, 0u);
  EXPECT_TRUE(db.indexes().trigram_signatures("u")->signatures.empty());
  EXPECT_NE(db.indexes().trigram_signatures("_id"), nullptr);
}

// Signatures built over the data must equal signatures declared first and kept current by the puts
// and removals after, including a node with two leaves on one path (member "a.b" beside a.b).
TEST(TrigramSignatureTest, BuiltAfterTheDataEqualsKeptCurrentWhileItCame) {
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"p/a", R"({"t":"hello world","u":"ab"})"},
      {"p/b", R"({"a":{"b":"long text"},"a.b":"hi"})"},   // the last leaf on a.b is too short
      {"p/c", R"({"a":{"b":"x"},"a.b":"second text"})"},  // the first one is
      {"p/d", R"({"a":{"b":"one leaf"},"a.b":"two leaf"})"},
      {"p/e", R"({"t":["abc","de"],"n":{"x":"nested"}})"},
      {"p/a", R"({"t":"replaced","a.b":"moved here"})"},
      {"p/d", ""},  // removed
      {"p/f", R"({"a":{"b":"gone"},"a.b":"soon"})"},
      {"p/f", ""},
      {"p/g", R"({"a":{"b":"first leaf"},"a.b":"second leaf"})"},
  };
  // Replays the writes in order; an empty JSON text stands for a removal of the slug. The order
  // matters, since p/a, p/d and p/f are each written twice.
  auto apply = [&](Database& db) {
    for (const auto& [slug, json] : writes) {
      if (json.empty()) {
        db.remove_node(slug);
      } else {
        db.put_node(slug, json);
      }
    }
  };
  Database built;
  Database kept;
  for (Database* db : {&built, &kept}) db->put_node("s/0", R"({"t":"seed text"})");
  // `kept` is built over the seed node alone, before the writes, so everything after comes from
  // per-write upkeep. `built` gets its rebuild only after the same writes.
  rebuild_trigram_signatures(kept);
  apply(kept);
  apply(built);
  rebuild_trigram_signatures(built);

  for (const char* path : {"t", "u", "a.b", "t[0]", "t[1]", "n.x"}) {
    SCOPED_TRACE(path);
    const TrigramSignatureSet* want = built.indexes().trigram_signatures(path);
    const TrigramSignatureSet* got = kept.indexes().trigram_signatures(path);
    ASSERT_NE(got, nullptr);
    // `u` is such a path: only the first version of p/a had it, and the later put of p/a has no
    // `u`.
    if (want == nullptr) {  // a path only removed data had: an empty set may stay behind
      EXPECT_TRUE(got->signatures.empty() && got->texts.empty() && got->count == 0);
      continue;
    }
    EXPECT_EQ(got->signatures, want->signatures);
    EXPECT_EQ(got->texts, want->texts);
    EXPECT_EQ(got->count, want->count);
  }
  // A leaf with a trigram counts, a node with two such leaves twice: p/a, p/b, p/c once, p/g twice.
  EXPECT_EQ(built.indexes().trigram_signatures("a.b")->count, 5u);
}

TEST(TrigramSignatureTest, BitIsFnvModulo96) {
  std::array<std::uint64_t, 2> signature{};
  add_trigram_bit(signature, "abc");
  const std::uint32_t bit = fnv1a_32("abc") % 96;
  // The 96 bits span two 64-bit words: bit 70, for example, is bit 6 of word 1, and the upper 32
  // bits of word 1 are never used.
  EXPECT_EQ(signature[bit / 64], std::uint64_t{1} << (bit % 64));
  EXPECT_EQ(signature[1 - bit / 64], 0u);
}

// On valid JSON the member read alone must give exactly what the parsed document gives for it.
class FieldTextReaderTest : public ::testing::TestWithParam<const char*> {};

// The full parser supplies the expected value, so the payload list needs no answers beside it. No
// value is expected when the text does not parse, the member is absent or it is not a string.
TEST_P(FieldTextReaderTest, EqualsTheMemberOfTheParsedDocument) {
  const std::string text = GetParam();
  std::optional<std::string> expected;
  if (const auto whole = json::parse_or_none(text)) {
    const json::Value* member = whole->get("body");
    if (member != nullptr && member->is_string()) expected = member->as_string();
  }
  FieldTextReader reader("body");
  const std::optional<std::string_view> got = reader.read(text);
  ASSERT_EQ(got.has_value(), expected.has_value());
  if (got) EXPECT_EQ(std::string(*got), *expected);
  // The same through a memory store, which keeps the texts it can in coded form; each read twice,
  // as the reader keeps state from one payload to the next.
  PayloadStore store;
  const PayloadLocation at = store.append(text);
  const PayloadLocation other = store.append(R"({"_collection":"c","body":"other shape"})");
  // The two payloads alternate, so in the second round the tested text is read right after one of
  // another shape. Anything the reader carries over wrongly shows up in either comparison.
  for (int round = 0; round < 2; ++round) {
    const std::optional<std::string_view> stored = reader.read_stored(store, at.offset, at.length);
    ASSERT_EQ(stored.has_value(), expected.has_value());
    if (stored) EXPECT_EQ(std::string(*stored), *expected);
    EXPECT_EQ(reader.read_stored(store, other.offset, other.length), std::optional<std::string_view>("other shape"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    OddPayloads, FieldTextReaderTest,
    ::testing::Values(R"({"body":"plain words"})", R"({ "body" : "spaced" , "x" : 1 })", R"({"body":""})",
                      R"({"body":"a\"quoted\" \\ word\n\t\/"})", R"({"body":"caf\u00e9 \u00C9T\u00c9"})",
                      R"({"body":"pair \ud83d\ude00 end"})", R"({"body":"lone \ud83d end"})", R"({"body":"\u0000nul"})",
                      "{\"body\":\"na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC\"}", R"({"body":"first","body":"last"})",
                      R"({"body":"string","body":7})", R"({"body":7,"body":"string"})",
                      R"({"b\u006fdy":"escaped key"})", R"({"body":"plain","b\u006fdy":"escaped key wins"})",
                      R"({"other":{"body":"nested"}})", R"({"other":{"body":"nested"},"body":"top"})",
                      R"({"list":["body",{"body":"x"}],"body":"after"})", R"({"body":{"body":"object"}})",
                      R"({"body":["array"]})", R"({"body":null})", R"({"x":"}\"body\":\"fake"})",
                      R"({"x":"\\","body":"after backslash"})", R"(["body","array"])", R"("body")", "{}",
                      "  {\"body\" :\n\"lines\"}  ", R"({"_id":"c/1","_key":"1","_collection":"c","body":"coded"})",
                      R"({"n":1.5,"body":"after a number","m":"body"})", R"({"a":"x","body":"x"})"));

// A large put_many into an empty database counts its BM25 texts on other threads beside the puts.
// When those threads run out of memory, every pair is stored all the same and the rebuild at the
// batch's end indexes them; with `documents` large enough for that rebuild to take another thread
// too, it fails as well: the call throws, its field stays pending, and the next batch's end builds it.
class Bm25BesidePuts : public ::testing::TestWithParam<std::size_t> {
 protected:
  // Texts repeat with different periods, so terms are shared among many documents. For i = 10 the
  // text is "w10x a10b W3X"; the third word appears at every fifth document and differs from a `w`
  // word only in case. Letters, digits and spaces need no JSON escaping.
  static std::vector<std::array<std::string, 2>> documents(std::size_t count) {
    std::vector<std::array<std::string, 2>> out;
    for (std::size_t i = 0; i < count; ++i) {
      std::string text = "w" + std::to_string(i % 97) + "x a" + std::to_string(i % 13) + "b";
      if (i % 5 == 0) text += " W" + std::to_string(i % 7) + "X";
      out.push_back({"c/" + std::to_string(i), R"({"_collection":"c","t":")" + text + R"("})"});
    }
    return out;
  }

  // Compares the sorted forms, so the order in which two builds met the documents and terms does
  // not matter.
  static void expect_same(const Bm25Index* got, const Bm25Index* want) {
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(got->lengths_match_postings());
    EXPECT_TRUE(got->sorted_documents() == want->sorted_documents());
    EXPECT_TRUE(got->sorted_terms() == want->sorted_terms());
  }
};

TEST_P(Bm25BesidePuts, CountOutOfMemoryStoresEveryPairAndIndexesThem) {
  cpu_set_t cpus;
  // The test depends on work done by other threads, so it is skipped where the process may use
  // fewer than two CPUs or its affinity cannot be read.
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2) GTEST_SKIP() << "one CPU";
  const std::vector<std::array<std::string, 2>> pairs = documents(GetParam());
  std::vector<std::array<std::string_view, 2>> views;
  // The views point into the strings of `pairs`, which must stay alive and unchanged until
  // `put_many` returns.
  for (const auto& [slug, text] : pairs) views.push_back({slug, text});
  Database reference;
  rebuild_bm25_index(reference, "t");
  // Single puts into an index that already exists give the expected content without a batch.
  // `want` points into `reference`, which therefore has to outlive the last comparison.
  for (const auto& [slug, text] : pairs) reference.put_node(slug, text);
  const Bm25Index* want = reference.indexes().bm25().find("t");

  Database db;
  rebuild_bm25_index(db, "t");
  // Decides which outcome is expected: below this size the rebuild at the batch's end succeeds,
  // from it on the rebuild also needs a new thread and throws.
  const bool plain_rebuild_takes_a_thread = GetParam() >= 2 * Bm25Build::kDocumentsPerThread;
  fail_allocations_on_new_threads(0);
  bool threw = false;
  try {
    db.put_many(views);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  // Reached after a throw as well, and needed before the empty batch below, whose rebuild must be
  // able to allocate on its threads again.
  fail_allocations_on_new_threads(-1);
  EXPECT_EQ(db.node_count(), pairs.size());
  EXPECT_EQ(threw, plain_rebuild_takes_a_thread);
  if (threw) {
    EXPECT_TRUE(db.indexes().bm25_deferred("t"));
    EXPECT_EQ(db.indexes().bm25().find("t")->doc_count(), 0u);  // the index before the batch
    // Stores nothing; it is there because the end of any batch runs the build still pending for
    // the field.
    db.put_many({});
  }
  EXPECT_FALSE(db.indexes().bm25_deferred("t"));
  expect_same(db.indexes().bm25().find("t"), want);
}

// One size on each side of the two-thread limit. The first stays below it only while
// `kDocumentsPerThread` is greater than 900.
INSTANTIATE_TEST_SUITE_P(Documents, Bm25BesidePuts,
                         ::testing::Values(Bm25Build::kDocumentsPerThread + 900,
                                           2 * Bm25Build::kDocumentsPerThread + 900));

}  // namespace
}  // namespace varnoke

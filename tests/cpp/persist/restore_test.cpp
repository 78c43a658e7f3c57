/*
 * Hand-built Snapshot records are restored into fresh databases, and the tests check which nodes,
 * vectors, graphs and indexes result. A test typically fills one part of a Snapshot, moves it into
 * restore_snapshot and queries the database's node, vector and index stores. Full mode is used
 * except where Files mode must leave nodes and edges alone. The last test restores nothing: it
 * sets schemas directly and asks which index fields are stale.
 */
#include "persist/restore.h"

#include <gtest/gtest.h>

#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "persist/snapshot.h"
#include "schema/btree.h"
#include "storage/vector_file.h"

namespace varnoke {
namespace {

// Describes a payload by location instead of holding it. Either half may be nullopt, so a test can
// build an incomplete location.
SnapNode disk_node(std::string slug, std::optional<std::uint64_t> offset, std::optional<std::uint32_t> length,
                   std::string collection) {
  SnapNode node;
  node.slug = std::move(slug);
  node.payload_offset = offset;
  node.payload_len = length;
  node.collection = std::move(collection);
  return node;
}

// A version is recorded under "btree:" plus the field, such as "btree:age". With nullopt the key
// stays absent, which is a different state from a recorded 0.
TableSchema schema_with_range(std::string collection, std::string field, std::optional<std::uint32_t> version) {
  TableSchema schema;
  schema.collection = std::move(collection);
  schema.indexes = IndexHint::table_default();
  schema.indexes.range = {field};
  schema.indexes.bm25 = {"text"};
  if (version) schema.indexes.build_versions["btree:" + field] = *version;
  return schema;
}

TEST(RestoreTest, DiskBackedNodesNeedBothLocationMembersAndKeepTheLaterDuplicate) {
  Database db;
  Snapshot s;
  s.is_disk_backed = true;
  // c/2 has an offset but no length, so it is dropped. The two c/1 records become one node with
  // the later offset, 10, which leaves c/1 and c/3.
  s.nodes = {disk_node("c/1", 0, 10, "c"), disk_node("c/1", 10, 5, "c"), disk_node("c/2", 5, std::nullopt, "c"),
             disk_node("c/3", 20, 1, "")};
  restore_snapshot(db, std::move(s), RestoreMode::Full);
  ASSERT_EQ(db.nodes().size(), 2u);
  EXPECT_EQ(db.nodes().find(seahash("c/1"))->payload_offset, 10u);
  // The member list gains an id per record, not per node, so the repeated slug appears twice.
  EXPECT_EQ(db.nodes().members(seahash("c"))->to_vector(), (std::vector<NodeId>{seahash("c/1"), seahash("c/1")}));
  EXPECT_EQ(db.nodes().collection_name(seahash("c")), "c");
  EXPECT_TRUE(db.nodes().find(seahash("c/3"))->collection.empty());
}

TEST(RestoreTest, FilesModeLeavesNodesAndEdgesUnread) {
  Database db;
  Snapshot s;
  s.nodes = {SnapNode{"c/1", json::parse("{}"), {}, {}, {}, {}}};
  s.edges = {SnapEdge{"c/1", "c/2", "t", {}}};
  restore_snapshot(db, std::move(s), RestoreMode::Files);
  EXPECT_TRUE(db.nodes().empty());
  EXPECT_EQ(db.edge_count(), 0u);
}

TEST(RestoreTest, VectorsComeFromTheSnapshotOnlyWithoutVectorFiles) {
  for (bool files : {false, true}) {
    Database db;
    Snapshot s;
    s.has_vector_files = files;
    s.vectors = std::vector<SnapVector>{SnapVector{"c/1", "emb", {1.0f, 2.0f}}};
    restore_snapshot(db, std::move(s), RestoreMode::Full);
    EXPECT_EQ(db.get_vector("c/1", "emb").has_value(), !files);
  }
}

TEST(RestoreTest, AStoredGraphOfVersionOneIsInstalledAndAnyOtherIsRebuilt) {
  Database db;
  Snapshot s;
  // Field "emb" has two vectors to rebuild a graph from.
  s.vectors = std::vector<SnapVector>{SnapVector{"a", "emb", {1.0f, 0.0f}}, SnapVector{"b", "emb", {0.0f, 1.0f}},
                                      SnapVector{"a", "other", {1.0f}}};
  SnapHnsw kept;
  kept.field = "other";
  kept.version = 1;
  kept.m = 7;
  kept.metric = Metric::Dot;
  kept.graph.set_lists(42, {{}});  // not checked against the vectors
  // The version is left unset and so is not 1. The graph must then be rebuilt from the vectors,
  // with this record's settings and metric kept.
  SnapHnsw stale;
  stale.field = "emb";
  stale.m = 4;
  stale.ef_construction = 20;
  stale.metric = Metric::L2;
  stale.graph.set_lists(42, {{}});
  s.hnsw_indexes = std::vector<SnapHnsw>{kept, stale};
  restore_snapshot(db, std::move(s), RestoreMode::Full);
  // Id 42 belongs to the stored graph, so finding it shows the graph was not rebuilt.
  EXPECT_TRUE(db.vectors().hnsw("other")->contains(42));
  EXPECT_EQ(db.vectors().hnsw_settings("other"), (HnswSettings{7, 200}));
  EXPECT_EQ(db.vectors().metric("other"), Metric::Dot);
  const HnswGraph& rebuilt = *db.vectors().hnsw("emb");
  EXPECT_FALSE(rebuilt.contains(42));
  EXPECT_EQ(rebuilt.size(), 2u);
  EXPECT_EQ(rebuilt.m, 4u);
  EXPECT_EQ(db.vectors().hnsw_settings("emb"), (HnswSettings{4, 20}));
  EXPECT_EQ(db.vectors().metric("emb"), Metric::L2);
}

TEST(RestoreTest, OfEntriesWithEqualKeysTheLaterWins) {
  Database db;
  Snapshot s;
  s.btree_indexes = std::vector<SnapBtree>{
      SnapBtree{9, "f", {{ScalarKey::str("b"), {1}}, {ScalarKey::number(2), {2}}, {ScalarKey::str("b"), {3, 4}}}}};
  restore_snapshot(db, std::move(s), RestoreMode::Full);
  const BtreeIndex& index = *db.indexes().btree(9, "f");
  EXPECT_EQ(btree_index_lookup(index, ScalarKeyView::str("b"))->to_vector(), (std::vector<NodeId>{3, 4}));
  EXPECT_EQ(index.entries().begin()->first, ScalarKey::number(2));
}

TEST(RestoreTest, RangeIndexesAreRebuiltUnlessCurrentAndCarried) {
  struct Case {
    std::optional<std::uint32_t> version;
    bool carried;
    bool rebuilt;
  };
  // Version 1 with a carried list is current. A missing list forces a rebuild even at version 1,
  // and so does version 0 or no version.
  for (const Case& c :
       {Case{1, true, false}, Case{1, false, true}, Case{0, true, true}, Case{std::nullopt, true, true}}) {
    Database db;
    db.apply_put("c/1", R"({"_collection":"c","age":5})");
    Snapshot s;
    s.schemas = std::vector<TableSchema>{schema_with_range("c", "age", c.version)};
    // The carried list is present but empty, so an index for "age" can only come from a rebuild.
    if (c.carried) s.btree_indexes.emplace();
    restore_snapshot(db, std::move(s), RestoreMode::Full);
    EXPECT_EQ(db.indexes().btree(seahash("c"), "age") != nullptr, c.rebuilt);
  }
}

TEST(RestoreTest, StaleFieldsAreCollectedOnceAcrossSchemas) {
  Database db;
  TableSchema a = schema_with_range("a", "x", 1);
  a.indexes.build_versions["bm25:text"] = 1;
  TableSchema b = schema_with_range("b", "x", 1);
  b.indexes.fulltext = {"body"};
  b.indexes.build_versions["gin:body"] = 3;
  TableSchema c = schema_with_range("c", "x", 1);
  c.indexes.fulltext = {"title"};
  db.set_schema(a);
  db.set_schema(b);
  db.set_schema(c);
  // Schemas b and c both lack a version for "text", yet it is listed once.
  EXPECT_EQ(stale_bm25_fields(db), std::vector<std::string>{"text"});
  EXPECT_EQ(stale_gin_fields(db), std::vector<std::string>{"title"});
  EXPECT_TRUE(stale_btree_fields(db, true).empty());
  // False makes the ranges stale despite version 1. Field "x" counts three times because it
  // belongs to three collections.
  EXPECT_EQ(stale_btree_fields(db, false).size(), 3u);
}

}  // namespace
}  // namespace varnoke

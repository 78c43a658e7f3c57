/*
 * Stores, reads and removes node vectors through a Database, both in memory and on a directory,
 * and checks the vector files, the log and the HNSW graphs that go with them. A put reaches the
 * field's vector store and, when a table schema declares the field as a vector index, its graph
 * too. A node is known to stores and graphs by the seahash of its slug. DirectoryDatabase supplies
 * the on-disk setup, and its log size shows whether a refused put left an entry behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "../storage/temp_dir.h"
#include "common/error.h"
#include "common/hash.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/vector_ops.h"
#include "core/write_scope.h"
#include "schema/table_schema.h"
#include "storage/vector_file.h"
#include "storage/wal.h"
#include "vector/hnsw.h"

namespace varnoke {
namespace {

using testing::TempDir;
using Vec = std::vector<float>;

// A database on a directory, as a writable open leaves it: directory set, lock held, log open.
struct DirectoryDatabase {
  // Declared before `db`, whose initialiser reads its path; members are destroyed in reverse
  // order, so the database closes while `dir` still exists.
  TempDir dir;
  Database db{DatabaseMode::Writable, dir.path()};

  DirectoryDatabase() {
    db.hold_directory_lock(FileLock::acquire(dir.file("db.lock")));
    DatabaseLoader::attach_log(db, WalWriter::open(dir.file("wal.log"), WalFormat::Json));
  }
  std::uint64_t wal_size() const { return std::filesystem::file_size(dir.file("wal.log")); }
};

// Must run before the puts in these tests, since it is the declaration that gives the field a
// graph.
void declare_vector_index(Database& db, const std::string& collection, const std::string& field) {
  TableSchema schema;
  schema.collection = collection;
  schema.indexes.vector.push_back(field);
  db.set_schema(std::move(schema));
}

TEST(VectorOps, InMemoryRoundTrip) {
  Database db;
  EXPECT_EQ(db.get_vector("docs/a", "emb"), std::nullopt);
  db.put_vector("docs/a", "emb", {1, 2, 3});
  db.put_vector("docs/b", "emb", {4, 5, 6});
  EXPECT_EQ(db.get_vector("docs/a", "emb"), (Vec{1, 2, 3}));
  EXPECT_EQ(db.get_vector("docs/b", "emb"), (Vec{4, 5, 6}));
  EXPECT_EQ(db.get_vector("docs/a", "other"), std::nullopt);
  EXPECT_FALSE(db.vectors().vector_store("emb")->is_file_backed());
  EXPECT_EQ(db.vectors().hnsw("emb"), nullptr) << "no table declares the field";
}

TEST(VectorOps, MemoryFieldHoldsOneLength) {
  Database db;
  db.put_vector("docs/a", "emb", {1, 2});
  // The second pass tries to replace the only vector in the field, and even that may not change
  // the length from 2 to 3.
  for (const char* slug : {"docs/b", "docs/a"}) {  // a new node, and the one holding the vector
    try {
      db.put_vector(slug, "emb", {1, 0, 0});
      ADD_FAILURE() << slug << " took a vector of another length";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "vector has 3 elements but the field holds vectors of 2");
    }
  }
  EXPECT_EQ(db.get_vector("docs/a", "emb"), (Vec{1, 2}));
  EXPECT_EQ(db.get_vector("docs/b", "emb"), std::nullopt);
  db.put_vector("docs/b", "other", {1, 0, 0});  // another field has its own length
}

TEST(VectorOps, RefusalsComeBeforeTheLog) {
  DirectoryDatabase d;
  d.db.put_vector("docs/a", "emb", {1, 2});
  // The first put has fixed the dimension at 2 and is already logged, so growth past this size
  // would mean that a refused put reached the log.
  const std::uint64_t logged = d.wal_size();
  EXPECT_THROW(d.db.put_vector("docs/b", "emb", {}), Error);
  EXPECT_THROW(d.db.put_vector("docs/b", "emb", Vec(65536, 1.0f)), Error);
  EXPECT_THROW(d.db.put_vector("docs/b", "emb", {1, 2, 3}), Error) << "file-backed dimension is 2";
  EXPECT_EQ(d.wal_size(), logged);
  EXPECT_EQ(d.db.get_vector("docs/b", "emb"), std::nullopt);
  d.db.put_vector("docs/b", "other", {1, 2, 3});  // another field has its own dimension
  EXPECT_GT(d.wal_size(), logged);
}

TEST(VectorOps, DirectoryStoreIsFileBackedUnderSafeName) {
  DirectoryDatabase d;
  d.db.put_vector("docs/a", "a/b", {1});
  EXPECT_TRUE(d.db.vectors().vector_store("a/b")->is_file_backed());
  // The slash in the field name becomes %2F, so the file lies directly in the database directory
  // and not in a subdirectory "vectors_a".
  EXPECT_TRUE(std::filesystem::exists(d.dir.file("vectors_a%2Fb.bin")));
}

TEST(VectorOps, UnopenableVectorFileFailsWithoutFallback) {
  DirectoryDatabase d;
  // A directory under the name of the vector file makes opening it fail, whatever permissions the
  // test runs with.
  std::filesystem::create_directory(d.dir.file("vectors_emb.bin"));
  const std::uint64_t logged = d.wal_size();
  EXPECT_THROW(d.db.put_vector("docs/a", "emb", {1}), IoError);
  EXPECT_EQ(d.wal_size(), logged);
  EXPECT_EQ(d.db.vectors().vector_store("emb"), nullptr) << "no silent memory store";
}

TEST(VectorOps, ReadOnlyDirectoryRefusesWritesButReads) {
  TempDir dir;
  {
    // The store is written without a Database, under the same hash that get_vector derives from
    // the slug. The block closes it before the file is measured and opened again.
    VectorStore store = VectorStore::open(dir.path(), "emb", true);
    store.put(seahash("docs/a"), {1, 2});
  }
  const auto size = std::filesystem::file_size(dir.file("vectors_emb.bin"));
  Database db(DatabaseMode::ReadOnly, dir.path());
  // "emb" has a file and "new" has none; both are refused with the same message, and the checks
  // below show that no file grew or appeared.
  for (const char* field : {"emb", "new"}) {
    try {
      db.put_vector("docs/b", field, {3, 4});
      ADD_FAILURE() << field;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "database is opened read-only: vectors cannot be stored");
    }
  }
  db.ensure_vector_store("emb");
  EXPECT_EQ(db.get_vector("docs/a", "emb"), (Vec{1, 2}));
  EXPECT_EQ(std::filesystem::file_size(dir.file("vectors_emb.bin")), size);
  EXPECT_FALSE(std::filesystem::exists(dir.file("vectors_new.bin")));
}

TEST(VectorOps, DeclaredFieldGetsGraphWithDefaults) {
  Database db;
  declare_vector_index(db, "docs", "emb");
  db.put_vector("docs/a", "emb", {1, 0});
  // This reference is kept across the later puts, so it relies on them updating the graph in
  // place.
  const HnswGraph& graph = *db.vectors().hnsw("emb");
  EXPECT_EQ(graph.m, 16u);
  EXPECT_EQ(graph.m_max0, 32u);
  EXPECT_EQ(graph.entry_point->id, seahash("docs/a"));
  // Any slug's vector goes in, whatever its collection.
  db.put_vector("other/b", "emb", {0, 1});
  db.put_vector("docs/a", "emb", {1, 1});
  EXPECT_EQ(graph.size(), 2u) << "a re-put does not grow the graph";
  // After the re-put docs/a is {1, 1}, with a cosine of about 0.71 to the query {0, 1}; other/b
  // matches it exactly with 1.
  EXPECT_EQ(graph.search_knn(Metric::Cosine, Vec{0, 1}, 1, 50, *db.vectors().vector_store("emb")),
            std::vector<NodeId>{seahash("other/b")});
}

TEST(VectorOps, SettingsAndMetricApply) {
  Database db;
  declare_vector_index(db, "docs", "emb");
  // An m of 1 does not stay: the checks below expect 2, and twice that for m_max0.
  DatabaseLoader::load_hnsw(db, "emb", std::make_unique<HnswGraph>(HnswGraph::with_m(1)), HnswSettings{1, 10},
                            Metric::Dot);
  for (int i = 1; i <= 5; ++i) db.put_vector("docs/" + std::to_string(i), "emb", {float(i), 0});
  const HnswGraph& graph = *db.vectors().hnsw("emb");
  EXPECT_EQ(graph.m, 2u);
  EXPECT_EQ(graph.m_max0, 4u);
  // All five vectors point the same way, so cosine could not tell them apart. The dot product with
  // {1, 0} is i, which makes docs/5 the best with 5.
  EXPECT_EQ(graph.search_knn(Metric::Dot, Vec{1, 0}, 1, 50, *db.vectors().vector_store("emb")),
            std::vector<NodeId>{seahash("docs/5")});
}

TEST(VectorOps, FileBackedFieldIndexesFromTheMapping) {
  DirectoryDatabase d;
  declare_vector_index(d.db, "docs", "emb");
  for (int i = 0; i < 50; ++i) d.db.put_vector("docs/" + std::to_string(i), "emb", {float(i), 1});
  const HnswGraph& graph = *d.db.vectors().hnsw("emb");
  EXPECT_EQ(graph.size(), 50u);
  // Only the number of hits is checked. The cosines of docs/41 and docs/42 to this query differ by
  // about 2e-7, close to the precision of a float.
  EXPECT_EQ(graph.search_knn(Metric::Cosine, Vec{42, 1}, 1, 50, *d.db.vectors().vector_store("emb")).size(), 1u);
}

TEST(VectorOps, RemovalDropsVectorsAndGraphNodes) {
  Database db;
  declare_vector_index(db, "docs", "emb");
  db.put_vector("docs/a", "emb", {1, 0});
  db.put_vector("docs/b", "emb", {0, 1});
  {
    // Lives only for this block. The removal inside it drops the vector but keeps the graph node,
    // while the one after the block takes out both.
    const ReplayGuard replaying(db);
    remove_node_vectors(db, seahash("docs/a"));
  }
  EXPECT_EQ(db.get_vector("docs/a", "emb"), std::nullopt);
  EXPECT_TRUE(db.vectors().hnsw("emb")->contains(seahash("docs/a"))) << "replay leaves graphs";
  remove_node_vectors(db, seahash("docs/b"));
  EXPECT_FALSE(db.vectors().hnsw("emb")->contains(seahash("docs/b")));
}

TEST(VectorOps, MemoryLines) {
  Database db;
  EXPECT_EQ(vector_memory(db).vector_stores, 0u);
  declare_vector_index(db, "docs", "emb");
  db.put_vector("docs/a", "emb", {1, 0});
  const VectorMemory memory = vector_memory(db);
  // These are lower bounds, so extra container overhead does not fail the test.
  EXPECT_GE(memory.vector_stores, 8u + 32u);
  EXPECT_GE(memory.hnsw_graphs, 40u);
}

}  // namespace
}  // namespace varnoke

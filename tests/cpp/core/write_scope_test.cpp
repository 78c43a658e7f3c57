// Write scopes: nesting, what the outermost close does, what a throw restores, the bulk-load scope
// of begin_bulk / end_bulk, the batch time and the replay guard. A log entry still held by the
// writer is not in the file yet, so the file shows whether a scope synced.
#include "core/write_scope.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "../storage/temp_dir.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/database_parts.h"
#include "storage/wal.h"

namespace varnoke {
namespace {

class WriteScopeTest : public ::testing::Test {
 protected:
  WriteScopeTest() { DatabaseLoader::attach_log(db, WalWriter::open(dir.file("wal.log"), WalFormat::Binary)); }

  std::size_t entries_in_file() const {
    WalReader reader = WalReader::open(dir.file("wal.log"));
    WalEntry entry;
    std::size_t n = 0;
    while (reader.next(entry)) ++n;
    return n;
  }
  bool bulk() const { return db.write_modes().bulk(); }
  bool defer() const { return db.write_modes().defer_index(); }
  std::optional<std::int64_t> batch_time() const { return db.write_modes().batch_now_ms(); }
  std::int64_t stored_time(std::string_view slug) const {
    return db.node_payload_value(seahash(slug))->get("_updated_unix")->as_i64();
  }

  testing::TempDir dir;
  Database db;
};

TEST_F(WriteScopeTest, OnlyTheOutermostCloseSyncsAndFlushes) {
  {
    WriteScope outer(db, {.defer_index = true});
    db.put_node("u/1", "{}");
    {
      WriteScope inner(db, {.defer_index = true});
      db.put_node("u/2", "{}");
      DatabaseParts::indexes(db).defer_bm25("title");
      inner.close();
    }
    EXPECT_TRUE(bulk());
    EXPECT_TRUE(defer());
    EXPECT_EQ(entries_in_file(), 0u);
    EXPECT_TRUE(db.indexes().has_pending_work());
    db.put_node("u/3", "{}");
    outer.close();
    EXPECT_EQ(entries_in_file(), 3u);
    EXPECT_FALSE(bulk());
    EXPECT_FALSE(defer());
    EXPECT_FALSE(db.indexes().has_pending_work());
  }
  db.put_node("u/4", "{}");
  EXPECT_EQ(entries_in_file(), 4u);
}

// An inner scope puts back what it found, also modes it turned on that its outer scope had off.
TEST_F(WriteScopeTest, AnInnerScopePutsBackTheModesItFound) {
  WriteScope outer(db, {});
  EXPECT_TRUE(bulk());
  EXPECT_FALSE(defer());
  EXPECT_FALSE(batch_time());
  {
    WriteScope inner(db, {.defer_index = true, .batch_time = true});
    EXPECT_TRUE(defer());
    EXPECT_TRUE(batch_time());
    inner.close();
  }
  EXPECT_TRUE(bulk());
  EXPECT_FALSE(defer());
  EXPECT_FALSE(batch_time());
  outer.close();
  EXPECT_FALSE(bulk());
}

TEST_F(WriteScopeTest, ABatchTimeIsSharedByNestedScopesAndDroppedByTheScopeThatSetIt) {
  {
    WriteScope outer(db, {.batch_time = true});
    const std::optional<std::int64_t> time = batch_time();
    ASSERT_TRUE(time);
    db.put_node("u/1", "{}");
    {
      WriteScope inner(db, {.batch_time = true});
      EXPECT_EQ(batch_time(), time);
      db.put_node("u/2", "{}");
      inner.close();
    }
    EXPECT_EQ(batch_time(), time);
    outer.close();
  }
  EXPECT_FALSE(batch_time());
  EXPECT_EQ(stored_time("u/1"), stored_time("u/2"));

  // A time set before the scope is kept by it and is still there after it.
  const BatchTime fixed(db, 1000);
  {
    WriteScope scope(db, {.batch_time = true});
    db.put_node("u/3", "{}");
    scope.close();
  }
  EXPECT_EQ(batch_time(), 1000);
  EXPECT_EQ(stored_time("u/3"), 1000);
}

TEST_F(WriteScopeTest, TheAfterWriteStepRunsOnceAtTheOutermostCloseWhenAsked) {
  Database memory;
  DatabaseParts::log(memory).set_auto_compact_mode(
      AutoCompact::On);  // each counted after-write step adds one to write_counter
  {
    WriteScope outer(memory, {.after_write = true});
    memory.put_node("u/1", "{}");
    {
      WriteScope inner(memory, {.after_write = true});
      memory.put_node("u/2", "{}");
      inner.close();
    }
    EXPECT_EQ(memory.log().write_counter(), 0u);
    outer.close();
  }
  EXPECT_EQ(memory.log().write_counter(), 1u);
  {
    WriteScope without(memory, {});
    memory.put_node("u/3", "{}");
    without.close();
  }
  EXPECT_EQ(memory.log().write_counter(), 1u);
}

// A throw out of an inner scope leaves the outer one as it was; a throw out of the outermost ends
// every mode without a sync, and the next write outside is synced again.
TEST_F(WriteScopeTest, AThrowRestoresTheModes) {
  {
    WriteScope outer(db, {});
    try {
      WriteScope inner(db, {.defer_index = true, .batch_time = true});
      db.put_node("u/1", "{}");
      throw std::runtime_error("inner");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(bulk());
    EXPECT_FALSE(defer());
    EXPECT_FALSE(batch_time());
    outer.close();
  }
  EXPECT_EQ(entries_in_file(), 1u);

  try {
    WriteScope outer(db, {.defer_index = true, .batch_time = true});
    WriteScope inner(db, {.defer_index = true});
    db.put_node("u/2", "{}");
    DatabaseParts::indexes(db).defer_bm25("u");
    throw InternalAbort("disk gone");
  } catch (const InternalAbort&) {
  }
  EXPECT_FALSE(bulk());
  EXPECT_FALSE(defer());
  EXPECT_FALSE(batch_time());
  EXPECT_FALSE(db.indexes().has_pending_work()) << "the deferred work is still done";
  EXPECT_EQ(entries_in_file(), 1u) << "nothing synced on the way out";
  db.put_node("u/3", "{}");
  EXPECT_EQ(entries_in_file(), 3u);
}

// begin_bulk does not nest, and any outermost write scope (put_many here) ends it.
TEST_F(WriteScopeTest, TheBulkLoadScopeEndsAtTheFirstEndOrBatch) {
  db.begin_bulk();
  db.begin_bulk();
  db.put_node("u/1", "{}");
  db.end_bulk();
  EXPECT_FALSE(bulk());
  EXPECT_EQ(entries_in_file(), 1u);
  db.put_node("u/2", "{}");
  EXPECT_EQ(entries_in_file(), 2u);

  db.begin_bulk();
  db.put_node("u/3", "{}");
  const std::vector<std::array<std::string_view, 2>> pairs = {{"u/4", "{}"}};
  db.put_many(pairs);
  EXPECT_FALSE(bulk());
  EXPECT_EQ(entries_in_file(), 4u);
  db.put_node("u/5", "{}");
  EXPECT_EQ(entries_in_file(), 5u);
  db.end_bulk();  // none open: a sync and the after-write step only
  EXPECT_FALSE(bulk());
}

TEST_F(WriteScopeTest, GuardsPutBackTheReplayMarkAndTheBatchTime) {
  try {
    const ReplayGuard outer(db);
    { const ReplayGuard inner(db); }
    EXPECT_TRUE(db.write_modes().replaying());
    throw InternalAbort("replay failed");
  } catch (const InternalAbort&) {
  }
  EXPECT_FALSE(db.write_modes().replaying());

  {
    const BatchTime first(db, 10);
    {
      const BatchTime second(db, 20);
      EXPECT_EQ(batch_time(), 20);
    }
    EXPECT_EQ(batch_time(), 10);
  }
  EXPECT_FALSE(batch_time());
}

}  // namespace
}  // namespace varnoke

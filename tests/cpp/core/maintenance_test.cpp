// The compaction hook as core/ calls it: the automatic check after writes and compact_on_close at
// release, each with a failing hook, whose failure the writes and the release never see.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../storage/temp_dir.h"
#include "common/error.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/database_parts.h"
#include "storage/wal.h"

namespace varnoke {
namespace {

using testing::TempDir;

int hook_calls = 0;

void failing_compaction(Database&) {
  ++hook_calls;
  throw IoError("no space left");
}

class CompactionHookTest : public ::testing::Test {
 protected:
  CompactionHookTest() { hook_calls = 0; }

  // A directory database with a log and the failing hook installed.
  std::unique_ptr<Database> open() const {
    auto db = std::make_unique<Database>(DatabaseMode::Writable, dir.path());
    DatabaseLoader::attach_log(*db, WalWriter::open(dir.file("wal.log"), WalFormat::Binary));
    db->set_directory_compaction(failing_compaction);
    DatabaseParts::log(*db).set_no_sync(true);
    return db;
  }

  TempDir dir;
};

TEST_F(CompactionHookTest, TheAutomaticCheckCallsTheHookEverySixtyFourthDueWrite) {
  auto db = open();
  DatabaseParts::log(*db).set_auto_compact_mode(AutoCompact::On);
  DatabaseParts::log(*db).set_wal_size_limit(0);
  for (int i = 0; i < 63; ++i) db->put_node("u/" + std::to_string(i), "{}");
  EXPECT_EQ(hook_calls, 0);
  db->put_node("u/63", "{}");
  EXPECT_EQ(hook_calls, 1);
  EXPECT_FALSE(db->log().compacting());
  db->begin_bulk();
  for (int i = 0; i < 100; ++i) db->put_node("b/" + std::to_string(i), "{}");
  EXPECT_EQ(hook_calls, 1);  // bulk writes are not counted
  db->end_bulk();
  for (int i = 0; i < 63; ++i) db->put_node("v/" + std::to_string(i), "{}");
  EXPECT_EQ(hook_calls, 2);
  EXPECT_EQ(db->node_count(), 64u + 100u + 63u);

  DatabaseParts::log(*db).set_auto_compact_mode(AutoCompact::Off);
  for (int i = 0; i < 128; ++i) db->put_node("w/" + std::to_string(i), "{}");
  EXPECT_EQ(hook_calls, 2);
}

TEST_F(CompactionHookTest, ReleaseCallsTheHookOnlyPastFourKilobytesOfLog) {
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "large log" : "small log");
    hook_calls = 0;
    auto db = open();
    DatabaseParts::log(*db).set_compact_on_close(true);
    const int puts = large ? 40 : 2;
    for (int i = 0; i < puts; ++i)
      db->put_node("k" + std::to_string(i), "{\"pad\": \"" + std::string(100, 'p') + "\"}");
    ASSERT_EQ(std::filesystem::file_size(dir.file("wal.log")) > 4096, large);
    db.reset();
    EXPECT_EQ(hook_calls, large ? 1 : 0);
    std::filesystem::remove(dir.file("wal.log"));
  }
}

TEST_F(CompactionHookTest, WithoutAHookNothingIsCalled) {
  auto db = open();
  db->set_directory_compaction(nullptr);
  DatabaseParts::log(*db).set_auto_compact_mode(AutoCompact::On);
  DatabaseParts::log(*db).set_wal_size_limit(0);
  DatabaseParts::log(*db).set_compact_on_close(true);
  for (int i = 0; i < 64; ++i) db->put_node("k" + std::to_string(i), "{\"pad\": \"" + std::string(100, 'p') + "\"}");
  db.reset();  // neither the check nor the release calls an absent hook
}

}  // namespace
}  // namespace varnoke

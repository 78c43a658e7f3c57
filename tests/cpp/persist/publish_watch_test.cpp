/*
 * Checks when a watch begun on a database directory still calls it unchanged. The tests write
 * through one open database, begin a watch on its directory, then compact or plant a marker file
 * there and ask the watch again.
 */
#include "persist/publish_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "../storage/temp_dir.h"
#include "core/database.h"
#include "persist/compaction.h"
#include "persist/open.h"

namespace varnoke {
namespace {

using testing::TempDir;
using testing::write_bytes;

class PublishWatchTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dir = tmp.file("db");
  std::unique_ptr<Database> writer = open_database(dir, {});
};

// The first compaction brings snapshot.json; every later one replaces it.
TEST_F(PublishWatchTest, SeesEveryPublishButNotTheAppendsBetween) {
  for (const bool compacted_before : {false, true}) {
    SCOPED_TRACE(compacted_before);
    if (compacted_before) compact_database(*writer);
    const std::optional<PublishWatch> watch = PublishWatch::begin(dir);
    ASSERT_TRUE(watch);
    writer->put_node("a/1", "{}");
    writer->link("a/1", "a/2", "e");
    // A node and a link written since the watch began are not a publish; the compaction below is.
    EXPECT_TRUE(watch->unchanged());
    compact_database(*writer);
    EXPECT_FALSE(watch->unchanged());
  }
}

TEST_F(PublishWatchTest, APublishInProgressHoldsAWatchOff) {
  compact_database(*writer);
  const std::optional<PublishWatch> watch = PublishWatch::begin(dir);
  ASSERT_TRUE(watch);
  const std::string marker = dir + "/" + std::string(kCompactCommitName);
  // The marker is empty: its presence alone refuses a new watch and turns an earlier one to
  // changed.
  write_bytes(marker, "");
  EXPECT_FALSE(PublishWatch::begin(dir));
  EXPECT_FALSE(watch->unchanged());
  std::filesystem::remove(marker);
  EXPECT_TRUE(PublishWatch::begin(dir));
}

}  // namespace
}  // namespace varnoke

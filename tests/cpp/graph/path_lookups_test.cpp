// The edge rows of a found path on a paged handle: the edges compacted into the topology files are
// read from there, those linked since the open from memory.
#include <gtest/gtest.h>

#include "../storage/temp_dir.h"
#include "common/hash.h"
#include "core/database.h"
#include "core/edge_row.h"
#include "persist/compaction.h"
#include "persist/open.h"

namespace varnoke {
namespace {

TEST(PathLookups, EdgeRowsReadTheTopologyFilesOfAPagedHandle) {
  testing::TempDir dir;
  {
    std::unique_ptr<Database> db = open_database(dir.path(), DatabaseOptions{});
    for (const char* slug : {"p/a", "p/b", "p/c"}) db->put_node(slug, "{\"_collection\": \"p\"}");
    db->link_meta("p/a", "p/b", "knows", "{\"w\": 1}");
    compact_database(*db);
  }
  DatabaseOptions paged;
  paged.paged = true;
  std::unique_ptr<Database> db = open_database(dir.path(), paged);
  ASSERT_EQ(db->mode(), DatabaseMode::Paged);
  db->link_meta("p/b", "p/c", "likes", "{\"w\": 2}");
  const NodeId a = seahash("p/a"), b = seahash("p/b"), c = seahash("p/c");
  const NodeId path[] = {a, b, c};
  const std::uint64_t types[] = {seahash("knows"), seahash("likes")};
  const std::vector<EdgeRow> rows = db->path_edge_rows(path, types);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].from, std::optional<std::string>("p/a"));
  EXPECT_EQ(rows[0].edge_type, std::optional<std::string>("knows"));
  EXPECT_EQ(rows[0].meta, std::optional<json::Value>(json::parse("{\"w\": 1}")));
  EXPECT_EQ(rows[1].to, std::optional<std::string>("p/c"));
  EXPECT_EQ(rows[1].meta, std::optional<json::Value>(json::parse("{\"w\": 2}")));
}

}  // namespace
}  // namespace varnoke

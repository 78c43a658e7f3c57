// The count of loose edge ends (ends at ids that are no live node) that the edge store keeps with the
// database, against a count from scratch after every step of random histories, in every open mode:
// links to nodes never stored and later stores of them, removals, unlinks, compaction, reopening,
// writes over paged files.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../stmt/run_sql.h"
#include "../storage/temp_dir.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/topology_lookups.h"
#include "graph/expand.h"
#include "persist/compaction.h"
#include "persist/open.h"
#include "persist/restore.h"
#include "persist/snapshot.h"
#include "storage/topology.h"

namespace varnoke {
namespace {

// The ends of the in-memory edges at ids that are no live node.
std::uint64_t counted_loose_ends(const Database& db) {
  std::uint64_t count = 0;
  for (const auto& [source, list] : db.edge_store().outgoing_lists()) {
    for (const AdjEntry& entry : list) count += !db.contains_node(source) + !db.contains_node(entry.neighbour);
  }
  return count;
}

// Whether some live edge, in memory or in the topology files, has an end that is no live node.
bool some_end_loose(const Database& db) {
  bool loose = counted_loose_ends(db) > 0;
  for_each_topology_edge(db, [&](NodeId source, const AdjEntry& entry) {
    loose = loose || !db.contains_node(source) || !db.contains_node(entry.neighbour);
  });
  return loose;
}

void expect_counted(const Database& db, const std::string& step) {
  ASSERT_EQ(db.edge_store().loose_ends(), counted_loose_ends(db)) << step;
  // Topology files with endpoint rows are not followed: walks there keep looking their ends up.
  if (graph::edge_ends_live(db) || !db.topology().files() || db.topology().files()->endpoint_count() == 0) {
    ASSERT_EQ(graph::edge_ends_live(db), !some_end_loose(db)) << step;
  }
}

// One random change; a few slugs and types, so that ends come and go often.
class History {
 public:
  explicit History(unsigned seed) : rng_(seed) {}

  std::string step(Database& db) {
    const std::string a = slug(), b = slug();
    const int kind = pick(100);
    if (kind < 30) {
      db.put_node(a, R"({"_collection":"p","v":)" + std::to_string(pick(5)) + "}");
      return "put " + a;
    }
    if (kind < 42) {
      db.remove_node(a);
      return "remove " + a;
    }
    if (kind < 47) {
      testing::run_sql(db, "DELETE FROM p WHERE v = " + std::to_string(pick(5)));
      return "delete";
    }
    if (kind < 65) {
      db.link(a, b, type());
      return "link " + a + " " + b;
    }
    if (kind < 73) {
      // A key repeated under one source and type replaces the edge's metadata instead of adding one.
      db.link_meta(a, b, type(),
                   R"({"_key":"k)" + std::to_string(pick(3)) + R"(","w":)" + std::to_string(pick(3)) + "}");
      return "link_meta " + a + " " + b;
    }
    if (kind < 78) {
      const std::string c = slug(), d = slug();
      const std::vector<std::array<std::string_view, 3>> edges{{a, b, "a"}, {b, c, "b"}, {c, d, "a"}, {d, d, "a"}};
      db.link_many(edges);
      return "link_many";
    }
    if (kind < 90) {
      db.unlink(a, b, type());
      return "unlink " + a + " " + b;
    }
    db.unlink_where(a, b, type(), R"({"w":)" + std::to_string(pick(3)) + "}");
    return "unlink_where " + a + " " + b;
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  std::string slug() { return "p/" + std::to_string(pick(10)); }
  std::string type() { return pick(2) == 0 ? "a" : "b"; }

  std::mt19937 rng_;
};

TEST(LooseEndsTest, MemoryHistories) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    Database db;
    History history(seed);
    for (int i = 0; i < 150; ++i) {
      const std::string step = history.step(db);
      expect_counted(db, "seed " + std::to_string(seed) + ": " + step);
    }
  }
}

TEST(LooseEndsTest, NewNodesSettleTheirEnds) {
  Database db;
  db.link("p/1", "p/2", "a");
  db.link("p/2", "p/2", "a");
  EXPECT_EQ(db.edge_store().loose_ends(), 4u);
  EXPECT_FALSE(graph::edge_ends_live(db));
  db.put_node("p/2", "{}");
  EXPECT_EQ(db.edge_store().loose_ends(), 1u);
  db.put_node("p/1", "{}");
  EXPECT_EQ(db.edge_store().loose_ends(), 0u);
  EXPECT_TRUE(graph::edge_ends_live(db));
  // A removal takes the node's edges with it: what is left is live.
  db.remove_node("p/2");
  EXPECT_EQ(db.edge_store().loose_ends(), 0u);
  db.link("p/1", "p/3", "a");
  db.remove_node("p/1");
  EXPECT_EQ(db.edge_store().loose_ends(), 0u);
  EXPECT_EQ(db.edge_count(), 0u);
}

// A snapshot lists nodes and edges that the restore stores without the count: it counts them after.
TEST(LooseEndsTest, RestoredSnapshotsAreCounted) {
  Database db;
  Snapshot snapshot;
  snapshot.nodes = {SnapNode{"c/1", json::parse("{}"), {}, {}, {}, {}}};
  snapshot.edges = {SnapEdge{"c/1", "c/2", "t", {}}, SnapEdge{"c/2", "c/2", "t", {}},
                    SnapEdge{"c/1", "c/1", "t", json::parse(R"({"w":1})")}};
  restore_snapshot(db, std::move(snapshot), RestoreMode::Full);
  EXPECT_EQ(db.edge_store().loose_ends(), 3u);
  db.put_node("c/2", "{}");
  EXPECT_EQ(db.edge_store().loose_ends(), 0u);
}

class LooseEndsModesTest : public ::testing::TestWithParam<bool> {};

DatabaseOptions mode_options(bool paged) {
  DatabaseOptions options;
  options.auto_compact_mode = AutoCompact::Off;
  options.no_sync = true;
  options.paged = paged;
  return options;
}

// Directory histories, writable or paged: the count after every step, after compaction, after each
// reopen (which loads the files and replays the log), and in a read-only open beside.
TEST_P(LooseEndsModesTest, DirectoryHistories) {
  const bool paged = GetParam();
  for (unsigned seed = 1; seed <= 4; ++seed) {
    const testing::TempDir dir;
    std::unique_ptr<Database> db = open_database(dir.path(), mode_options(paged));
    History history(seed);
    for (int i = 0; i < 120; ++i) {
      const std::string label = "seed " + std::to_string(seed) + " step " + std::to_string(i) + ": ";
      const std::string step = history.step(*db);
      expect_counted(*db, label + step);
      const int event = history.pick(20);
      if (event == 0) {
        compact_database(*db);
        expect_counted(*db, label + "compacted");
      } else if (event == 1) {
        db.reset();
        db = open_database(dir.path(), mode_options(paged));
        expect_counted(*db, label + "reopened");
      } else if (event == 2) {
        DatabaseOptions options = mode_options(false);
        options.read_only = true;
        const std::unique_ptr<Database> reader = open_database(dir.path(), options);
        expect_counted(*reader, label + "read-only");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LooseEndsModesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Paged" : "Writable"; });

}  // namespace
}  // namespace varnoke

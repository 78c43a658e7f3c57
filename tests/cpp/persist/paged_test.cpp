// Paged mode: nodes and edges served from the mapped topology files, with the writes and removals
// made since the open layered over them, and compaction of the union.
#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "../stmt/run_sql.h"
#include "../storage/temp_dir.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "common/worker_threads.h"
#include "core/database.h"
#include "core/edge_row.h"
#include "core/index_probes.h"
#include "observed_state.h"
#include "persist/compaction.h"
#include "persist/field_index_files.h"
#include "persist/open.h"
#include "persist/snapshot.h"
#include "state_difference.h"

namespace varnoke {
namespace {

namespace fs = std::filesystem;
using testing::difference;
using testing::observed_graph;
using testing::TempDir;

// Builds the settings the tests open with. Automatic compaction stays off unless a caller passes a
// node limit other than 200000, so a test that compacts by hand is not disturbed by a compaction
// of the database's own.
DatabaseOptions options(bool paged, std::uint64_t node_limit = 200000) {
  DatabaseOptions o;
  // The default limit doubles as the switch: options(true, 16) turns automatic compaction on,
  // while passing 200000 explicitly still leaves it off.
  o.auto_compact_mode = node_limit == 200000 ? AutoCompact::Off : AutoCompact::On;
  o.no_sync = true;
  o.paged = paged;
  o.paged_node_limit = node_limit;
  return o;
}

// Collections are looked up by the hash of their name, as nodes are by the hash of their slug, for
// example seahash("n5").
const std::uint64_t kNotes = seahash("notes");

// Fills a database with a fixed graph whose numbers the tests rely on. With 30 nodes, 10 are in
// people and 20 in notes, and there are 29 next edges, 6 back edges and 1 haunts edge. Changing a
// modulus here changes the expected counts and ids further down.
void populate(Database& db, int nodes) {
  testing::run_sql(db, "CREATE TABLE notes (rank INTEGER)");
  testing::run_sql(db, "CREATE INDEX ON notes USING btree (rank)");
  for (int i = 0; i < nodes; ++i) {
    // Ranks run from 0 to 6 and repeat, so several notes share one rank: n1 and n8 both have rank
    // 1. Tests use such pairs to tell hiding one id from hiding a whole key.
    const std::string slug = "n" + std::to_string(i);
    const std::string collection = i % 3 == 0 ? "people" : "notes";
    db.put_node(slug, "{\"_collection\": \"" + collection + "\", \"rank\": " + std::to_string(i % 7) + "}");
    if (i > 0) db.link("n" + std::to_string(i - 1), slug, "next");
    // This also runs for i = 0, which gives n0 a back edge to itself. The weight equals the node's
    // number, so a filter such as w = 10 can only match the edge from n10.
    if (i % 5 == 0) db.link_meta(slug, "n0", "back", "{\"w\": " + std::to_string(i) + ", \"label\": \"b\"}");
    if (i % 4 == 0) db.put_vector(slug, "emb", {float(i), 0.5f, -1.0f});
  }
  // No node is ever put under the slug ghost, so the files also hold an edge whose target is not a
  // node. It needs n2, so `nodes` should be at least 3 for its source to exist.
  db.link("n2", "ghost", "haunts");
}

// A compacted directory of `nodes` nodes.
void make_compacted(const TempDir& dir, int nodes) {
  // Written and compacted through a fully loaded database, which is closed on return, so the
  // caller is free to open the directory in either mode.
  auto db = open_database(dir.path(), options(false));
  populate(*db, nodes);
  compact_database(*db);
}

// The ids an ordered index lists, each "key:id", in index order.
std::vector<std::string> index_listing(const Database& db, std::uint64_t collection, const std::string& field) {
  std::vector<std::string> out;
  const auto index = ordered_index(db, collection, field);
  // A missing index gives the same empty list as an index without entries, so a test that cares
  // about the difference asks ordered_index itself.
  if (!index) return out;
  ordered_index_scan_all(*index, false, [&](const ScalarKey& key, IdRange ids) {
    for (NodeId id : ids) out.push_back(json::to_string(scalar_key_to_json(key)) + ":" + std::to_string(id));
    return true;
  });
  // The lines are sorted as text, so two listings compare equal whatever order the scan gave the
  // ids in, and "10:" would come before "2:". Duplicates are kept, which lets a comparison of two
  // listings notice an id that is served twice.
  std::sort(out.begin(), out.end());
  return out;
}

// Everything a reader observes, through the lookups only.
std::set<std::string> dump(const Database& db) {
  // Two databases with equal dumps are taken to hold the same data, whether it comes from memory
  // or from files. Being a set, the result folds repeated lines together, so an id listed twice
  // under one key does not show here.
  std::set<std::string> out = observed_graph(db);
  for (const std::string& line : index_listing(db, kNotes, "rank")) out.insert("rank " + line);
  // The counts go in as lines of their own because they come from separate calls and could drift
  // from what the lookups list, for instance by counting a node in both the files and memory.
  out.insert("count " + std::to_string(db.node_count()) + " " + std::to_string(db.edge_count()));
  out.insert("schemas " + std::to_string(db.indexes().schema_count()));
  return out;
}

TEST(PagedTest, ServesNodesEdgesAndIndexesFromTheFiles) {
  TempDir dir;
  make_compacted(dir, 30);
  std::set<std::string> full;
  {
    // The fully loaded open supplies the reference and is closed at the end of this block, before
    // the paged open of the same directory.
    auto db = open_database(dir.path(), options(false));
    full = dump(*db);
  }
  auto db = open_database(dir.path(), options(true));
  ASSERT_TRUE(db->topology().files());
  // Empty in-memory maps prove that the answers below come from the files. Without these two
  // checks, a paged open that loaded everything would pass as well.
  EXPECT_TRUE(db->nodes().empty());
  EXPECT_EQ(db->edge_store().edge_count(), 0u);
  EXPECT_TRUE(db->indexes().has_field_index_files());
  EXPECT_EQ(difference(dump(*db), full), "");
  EXPECT_EQ(db->node_count(), 30u);
  EXPECT_TRUE(db->slug_id("n4"));
  // Of n0 to n29, the ten with numbers divisible by 3 are people, which leaves 20 in notes.
  EXPECT_EQ(db->collection_members_of(kNotes).ids().size(), 20u);
  EXPECT_EQ(db->sorted_collection_names(), (std::vector<std::string>{"notes", "people"}));
  const auto edge = db->find_edge(seahash("n5"), seahash("n0"), 0);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->first, "back");
  // The keys come back with label before w although populate wrote w first, so the comparison is
  // against the stored form and not the input text.
  EXPECT_EQ(json::to_string(edge->second), "{\"label\":\"b\",\"w\":5}");
  // The next edges counted end in n3, n6 and so on up to n27. The back edges counted start at n5,
  // n10, n20 and n25; those of n0 and n15 drop out because their sources are people.
  EXPECT_EQ(db->edges_between("notes", "people").size(), 13u);  // 9 next, 4 back
  // Only the source's collection counts here, so haunts is listed although its target is not a
  // node.
  EXPECT_EQ(db->edge_types_from_collection("notes"), (std::vector<std::string>{"back", "haunts", "next"}));
}

// The outcome of a paged open of `dir`: its node count, or the message it failed with.
std::string paged_open_outcome(const std::string& dir) {
  // Success and failure both become text, so two opens can be compared with a single equality.
  // Only IoError is turned into an outcome; another exception passes through and fails the test.
  try {
    auto db = open_database(dir, options(true));
    return "opened " + std::to_string(db->node_count()) + ", n5 " + (db->slug_id("n5") ? "found" : "missing");
  } catch (const IoError& e) {
    return e.what();
  }
}

// `open()` with the calling thread kept to one of its CPUs: the open then reads the snapshot and
// the topology files one after the other.
std::string on_one_cpu(const std::function<std::string()>& open) {
  // The original mask is kept so that the thread can get all its CPUs back afterwards. The lowest
  // CPU in it is picked, since CPU 0 may not be among those the process is allowed to use.
  cpu_set_t before;
  if (sched_getaffinity(0, sizeof before, &before) != 0) throw std::runtime_error("sched_getaffinity");
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // Pid 0 means the calling thread. Threads it starts from here on inherit the one-CPU mask.
  sched_setaffinity(0, sizeof one, &one);
  std::string outcome = open();
  // The mask has to be restored before the next open, or the run that is meant to read files side
  // by side would be confined to one CPU too.
  sched_setaffinity(0, sizeof before, &before);
  return outcome;
}

// A paged open of a large set opens its topology files beside the snapshot's parse: whatever is
// damaged, it fails as the open that reads one after the other does, the snapshot's fault first.
TEST(PagedTest, TopologyFilesOpenedBesideTheSnapshotFailAsWhenOpenedAfterIt) {
  // With one CPU both opens would take the same sequential path, and comparing them would show
  // nothing.
  if (caller_cpu_count() < 2) GTEST_SKIP() << "one CPU: the open reads the files one after the other";
  TempDir clean;
  {
    auto db = open_database(clean.path(), options(false));
    testing::run_sql(*db, "CREATE TABLE notes (rank INTEGER)");
    testing::run_sql(*db, "CREATE INDEX ON notes USING btree (rank)");
    // The node count is chosen for the size of nodes.bin, which must reach 1 MiB; at 33000 nodes
    // that takes about 32 bytes a node. Fewer nodes could drop the open back to the sequential
    // path.
    for (int i = 0; i < 33000; ++i) {
      db->put_node("n" + std::to_string(i), R"({"_collection": "notes", "rank": )" + std::to_string(i % 7) + "}");
    }
    compact_database(*db);
  }
  // This guards the premise of the test: if the file format shrank, the comparisons would go on
  // passing without exercising the parallel open.
  ASSERT_GE(fs::file_size(fs::path(clean.path()) / "nodes.bin"), 1u << 20);  // opened beside
  // Flips the lowest bit of one byte and leaves the file's length alone, so a size check cannot be
  // what catches the damage. `at` must lie inside the file.
  const auto change = [](const std::string& path, std::size_t at) {
    std::string bytes = testing::read_bytes(path);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    testing::write_bytes(path, bytes);
  };
  // Keeps the first `keep` bytes, leaving the start of the file intact so that the fault appears
  // only when something reads past the cut.
  const auto cut = [](const std::string& path, std::size_t keep) {
    testing::write_bytes(path, testing::read_bytes(path).substr(0, keep));
  };
  struct Case {
    const char* damage;
    std::function<void(const std::string&)> apply;
    const char* outcome;  // a part of the message
  };
  // The first case is the control, showing that the copying itself harms nothing. The last two
  // damage two things at once, to pin down which fault is reported.
  const Case cases[] = {
      {"none", [](const std::string&) {}, "opened 33000, n5 found"},
      {"idx.bin count", [&](const std::string& d) { change(d + "/idx.bin", 16); }, "topology: damaged idx.bin"},
      {"nodes.bin magic", [&](const std::string& d) { change(d + "/nodes.bin", 0); }, "bad or missing magic"},
      {"adj_rev.bin gone", [](const std::string& d) { fs::remove(d + "/adj_rev.bin"); }, "No such file"},
      {"payloads.bin cut", [&](const std::string& d) { cut(d + "/payloads.bin", 100); }, "past its end"},
      {"snapshot cut", [&](const std::string& d) { cut(d + "/snapshot.json", 200); }, "parsing snapshot"},
      {"snapshot cut, idx.bin count",
       [&](const std::string& d) {
         // Either fault alone would stop the open. With both present the snapshot's message must
         // win, even if the thread reading idx.bin finds its own fault earlier.
         cut(d + "/snapshot.json", 200);
         change(d + "/idx.bin", 16);
       },
       "parsing snapshot"},
      {"snapshot gone, nodes.bin magic",
       [&](const std::string& d) {
         // A missing snapshot yields no message of its own here, so the topology fault is the one
         // that must come out.
         fs::remove(d + "/snapshot.json");
         change(d + "/nodes.bin", 0);
       },
       "bad or missing magic"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Each case starts from the undamaged directory, so faults do not add up from one case to the
    // next.
    fs::copy(clean.path(), dir.path(), fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    c.apply(dir.path());
    TempDir copy;
    // The second copy is taken after the damage and before either open, so both runs start from
    // identical bytes and neither can see what the other did to its directory.
    fs::copy(dir.path(), copy.path(), fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    const std::string after = on_one_cpu([&] { return paged_open_outcome(copy.path()); });
    const std::string beside = paged_open_outcome(dir.path());
    // Equality alone would accept two opens that fail alike for the wrong reason, so the next line
    // also checks for the expected message.
    EXPECT_EQ(beside, after) << c.damage;
    EXPECT_NE(beside.find(c.outcome), std::string::npos) << c.damage << ": " << beside;
  }
}

TEST(PagedTest, WritesAfterOpenShadowFileEntriesOfOrderedIndexes) {
  TempDir dir;
  make_compacted(dir, 30);
  auto db = open_database(dir.path(), options(true));
  db->put_node("n1", "{\"_collection\": \"notes\", \"rank\": 40}");  // was rank 1
  db->put_node("fresh", "{\"_collection\": \"notes\", \"rank\": 41}");
  // A change of collection alone must drop the file entry: n2 keeps its rank of 2 but no longer
  // belongs to the notes index.
  db->put_node("n2", "{\"_collection\": \"people\", \"rank\": 2}");  // leaves notes
  const auto index = ordered_index(*db, kNotes, "rank");
  ASSERT_TRUE(index && index->file);
  // Both bounds are inclusive, so ids(1, 1) asks for exactly the nodes of rank 1. The result is a
  // set, so the order of ids does not matter.
  const auto ids = [&](double low, double high) {
    std::vector<NodeId> got = ordered_index_range(*index, KeyBound::included(ScalarKey::number(low)),
                                                  KeyBound::included(ScalarKey::number(high)));
    return std::set<NodeId>(got.begin(), got.end());
  };
  EXPECT_EQ(ids(40, 41), (std::set<NodeId>{seahash("n1"), seahash("fresh")}));
  // The file still lists n1 under rank 1, and the newer write has to hide that entry. n8 has the
  // same rank and must stay, so hiding works by id and not by key.
  EXPECT_FALSE(ids(1, 1).contains(seahash("n1")));
  EXPECT_FALSE(ids(2, 2).contains(seahash("n2")));
  EXPECT_TRUE(ids(1, 1).contains(seahash("n8")));
  // The single-key lookup is checked apart from the range read. Comparing vectors also shows that
  // the id comes back once.
  const IdListView under = ordered_index_lookup(*index, ScalarKey::number(41).view());
  EXPECT_EQ(std::vector<NodeId>(under.ids().begin(), under.ids().end()), std::vector<NodeId>{seahash("fresh")});
  // 30 from the files plus fresh. Rewriting n1 and n2 must not count them a second time.
  EXPECT_EQ(db->node_count(), 31u);
}

TEST(PagedTest, RemovingAFileNodeTakesItAndItsEdgesAwayAlsoAfterReopen) {
  TempDir dir;
  make_compacted(dir, 30);
  // Round 0 removes the node and checks the open database. Round 1 reopens the directory without
  // removing anything, so the same checks then rest on what the removal left on disk.
  for (int round = 0; round < 2; ++round) {
    auto db = open_database(dir.path(), options(true));
    if (round == 0) {
      const std::uint64_t edges = db->edge_count();
      db->remove_node("n5");  // n4->n5, n5->n6, n5->n0
      EXPECT_EQ(db->edge_count(), edges - 3);
    }
    const NodeId id = seahash("n5");
    EXPECT_FALSE(db->contains_node(id)) << round;
    EXPECT_FALSE(db->node_data(id)) << round;
    EXPECT_FALSE(db->payload_location(id)) << round;
    EXPECT_EQ(db->node_count(), 29u) << round;
    const auto all = db->all_slugs();
    EXPECT_EQ(std::count(all.begin(), all.end(), id), 0) << round;
    const IdListView members = db->collection_members_of(kNotes);
    EXPECT_EQ(std::count(members.ids().begin(), members.ids().end(), id), 0) << round;
    // The only edge leaving n4 was the next edge to n5, so its list must now be empty although n4
    // itself remains.
    EXPECT_TRUE(db->out_edges(seahash("n4")).entries().empty()) << round;
    EXPECT_TRUE(db->in_edges(id).entries().empty()) << round;
    const std::vector<std::string> ranks = index_listing(*db, kNotes, "rank");
    // n5 had rank 5, so the file's entry for it would read "5:" followed by its id.
    EXPECT_EQ(std::count(ranks.begin(), ranks.end(), "5:" + std::to_string(id)), 0) << round;
  }
}

TEST(PagedTest, ARemovedFileNodeStaysGoneWhenItsNewerVersionIsRemoved) {
  TempDir dir;
  make_compacted(dir, 10);
  auto db = open_database(dir.path(), options(true));
  db->put_node("n3", "{\"_collection\": \"notes\", \"rank\": 9}");
  // At this point n3 exists twice, in the files and as a newer version in memory. Dropping only
  // the newer one would let the file's version show through again.
  db->remove_node("n3");
  EXPECT_FALSE(db->contains_node(seahash("n3")));
  EXPECT_EQ(db->node_count(), 9u);
  db->put_node("n3", "{\"again\": true}");
  EXPECT_TRUE(db->contains_node(seahash("n3")));
  // The files hold an edge from n3 to n4. Putting the slug back makes a new node, which must not
  // inherit the edges of the removed one.
  EXPECT_TRUE(db->out_edges(seahash("n3")).entries().empty());  // the file edges went with the removal
}

TEST(PagedTest, CompactionAfterPagedOpenKeepsTheUnion) {
  TempDir dir;
  make_compacted(dir, 40);
  std::set<std::string> before;
  {
    auto db = open_database(dir.path(), options(true));
    db->put_node("n7", "{\"_collection\": \"notes\", \"rank\": 50}");
    db->put_node("late", "{\"_collection\": \"notes\", \"rank\": 51}");
    db->link("late", "n9", "next");
    db->link_meta("n9", "late", "back", "{\"w\": 1.5}");
    db->put_vector("late", "emb", {7.0f, 1.0f, 1.0f});
    db->remove_node("n11");
    // The reference is taken before compacting, while the answers still combine files, later
    // writes and the removal.
    before = dump(*db);
    compact_database(*db);
    EXPECT_EQ(difference(dump(*db), before), "");
    // The database that compacted goes on being used, so it has to serve from the new files at
    // once: nothing stays in the node map, and the removal of n11 is no longer tracked apart.
    EXPECT_TRUE(db->nodes().empty());
    EXPECT_FALSE(db->topology().has_removals());
  }
  // The paged open and the full load must agree on the compacted directory.
  for (bool paged : {true, false}) {
    auto db = open_database(dir.path(), options(paged));
    EXPECT_EQ(difference(dump(*db), before), "") << paged;
  }
}

// Edge changes that reach edges held only by the files; `count` is what the calls return together.
struct FileEdgeCase {
  const char* name;
  std::uint64_t count;
  // A plain function pointer, so the lambdas below cannot capture. The same call therefore runs
  // unchanged on the fully loaded database and on the paged one.
  std::uint64_t (*apply)(Database&);
};

// unlink returns nothing, so its cases report 0 even though an edge goes away; there the dump
// comparison does the checking. An empty filter, "{}", matches the back edge without conditions.
const FileEdgeCase kFileEdgeCases[] = {
    {"unlink", 0,
     [](Database& db) -> std::uint64_t {
       db.unlink("n3", "n4", "next");
       return 0;
     }},
    {"unlink to an endpoint", 0,
     [](Database& db) -> std::uint64_t {
       db.unlink("n2", "ghost", "haunts");
       return 0;
     }},
    {"unlink_where all", 1, [](Database& db) { return db.unlink_where("n5", "n0", "back", "{}"); }},
    {"unlink_where column", 1, [](Database& db) { return db.unlink_where("n10", "n0", "back", "{\"w\": 10.0}"); }},
    {"unlink_where bag", 1, [](Database& db) { return db.unlink_where("n15", "n0", "back", "{\"label\": \"b\"}"); }},
    {"unlink_where no match", 0,
     [](Database& db) {
       // Two ways to match nothing: a wrong weight on an edge that has metadata, and a filter on a
       // next edge that was linked without any.
       return db.unlink_where("n10", "n0", "back", "{\"w\": 11}") + db.unlink_where("n3", "n4", "next", "{\"w\": 1}");
     }},
    {"update_edge all", 1,
     [](Database& db) { return db.update_edge("n10", "n0", "back", "{}", "{\"w\": 99, \"tag\": \"x\"}"); }},
    {"update_edge then unlink_where", 2,
     [](Database& db) {
       // The second call filters on the label the first one wrote. It finds the edge only if the
       // update is visible and the file's version, still labelled b, is hidden.
       return db.update_edge("n20", "n0", "back", "{\"w\": 20}", "{\"label\": \"c\"}") +
              db.unlink_where("n20", "n0", "back", "{\"label\": \"c\"}");
     }},
    {"update_edge twice", 2,
     [](Database& db) {
       // The weight goes from 25 to 1 to 2. The second filter matches only the result of the first
       // update, so an update must also work on an edge that was already replaced.
       return db.update_edge("n25", "n0", "back", "{}", "{\"w\": 1}") +
              db.update_edge("n25", "n0", "back", "{\"w\": 1}", "{\"w\": 2}");
     }},
    {"update_edge without metadata", 0,
     [](Database& db) { return db.update_edge("n3", "n4", "next", "{}", "{\"w\": 1}"); }},
};

TEST(PagedTest, UnlinkingAndUpdatingFileEdgesLastsThroughReopenAndCompaction) {
  TempDir origin;
  make_compacted(origin, 30);
  for (const FileEdgeCase& c : kFileEdgeCases) {
    // What a fully loaded database shows after the same calls is the reference.
    std::set<std::string> want;
    {
      TempDir full_dir;
      // Each case works on copies, so the origin stays as compacted and serves all the cases.
      fs::copy(origin.path(), full_dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      auto db = open_database(full_dir.path(), options(false));
      EXPECT_EQ(c.apply(*db), c.count) << c.name;
      want = dump(*db);
    }
    TempDir dir;
    fs::copy(origin.path(), dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    {
      auto db = open_database(dir.path(), options(true));
      // The paged database must return the same count as the full one, and not just end in the
      // same state.
      EXPECT_EQ(c.apply(*db), c.count) << c.name;
      EXPECT_EQ(difference(dump(*db), want), "") << c.name;
    }
    // Nothing has been compacted yet, so both modes must combine the old files with the changes
    // recorded since.
    for (bool paged : {true, false}) {
      auto db = open_database(dir.path(), options(paged));
      EXPECT_EQ(difference(dump(*db), want), "") << c.name << " reopened, paged " << paged;
    }
    {
      auto db = open_database(dir.path(), options(true));
      compact_database(*db);
      // Once the files are rewritten without the unlinked edges, there is nothing left to hide,
      // and a leftover record would show here.
      EXPECT_FALSE(db->topology().has_unlinked()) << c.name;
      EXPECT_EQ(difference(dump(*db), want), "") << c.name << " compacted";
    }
    auto db = open_database(dir.path(), options(true));
    EXPECT_EQ(difference(dump(*db), want), "") << c.name << " compacted and reopened";
  }
}

TEST(PagedTest, ReachingThePagedNodeLimitCompactsAutomatically) {
  TempDir dir;
  make_compacted(dir, 20);
  std::set<std::string> before;
  {
    // A limit of 16 differs from the default, so options also turns automatic compaction on.
    auto db = open_database(dir.path(), options(true, 16));
    for (int i = 0; i < 70; ++i) db->put_node("extra" + std::to_string(i), "{\"_collection\": \"notes\", \"rank\": 3}");
    // The check runs every 64th write; the limit was reached by then, so the node map emptied.
    EXPECT_LT(db->nodes().size(), 16u);
    EXPECT_EQ(db->node_count(), 90u);
    before = dump(*db);
  }
  // Opened with the default limit, so no automatic compaction can alter the directory while it is
  // being compared.
  auto db = open_database(dir.path(), options(true));
  EXPECT_EQ(difference(dump(*db), before), "");
}

TEST(PagedTest, ReindexAndDropIndexAfterPagedOpen) {
  TempDir dir;
  make_compacted(dir, 30);
  std::vector<std::string> want;
  {
    auto db = open_database(dir.path(), options(false));
    want = index_listing(*db, kNotes, "rank");
  }
  auto db = open_database(dir.path(), options(true));
  // The rebuilt index holds the file nodes too; each is still listed once.
  testing::run_sql(*db, "REINDEX ON notes USING btree (rank)");
  // The listings are vectors with duplicates kept, so an id served from both the rebuilt index and
  // the file would make them differ.
  EXPECT_EQ(index_listing(*db, kNotes, "rank"), want);
  testing::run_sql(*db, "DROP INDEX ON notes USING btree (rank)");
  EXPECT_FALSE(ordered_index(*db, kNotes, "rank"));
}

TEST(PagedTest, FieldIndexFileNamesDecodeStrictly) {
  using Parsed = std::optional<std::pair<std::uint64_t, std::string>>;
  // The name carries the collection's hash in decimal and the field in hexadecimal, two digits a
  // byte: 69 and 64 give "id".
  EXPECT_EQ(parse_field_index_file_name("fieldidx_42_6964.bin"), Parsed({42, "id"}));
  // A leading plus sign is accepted, so two different file names can parse to the same index.
  EXPECT_EQ(parse_field_index_file_name("fieldidx_+42_6964.bin"), Parsed({42, "id"}));
  EXPECT_EQ(parse_field_index_file_name("fieldidx_42_.bin"), Parsed({42, ""}));
  // The refused names have, in order, a digit that is not hexadecimal, an odd number of digits, a
  // hash that is not a number, no field part, one part too many and an empty hash.
  for (const char* bad : {"fieldidx_42_6G.bin", "fieldidx_42_696.bin", "fieldidx_x_69.bin", "fieldidx_42.bin",
                          "fieldidx_42_69_70.bin", "fieldidx__69.bin"}) {
    EXPECT_FALSE(parse_field_index_file_name(bad)) << bad;
  }
}

// A snapshot whose first ordered index holds `entries`, JSON text in which each K stands for a key.
std::string snapshot_with_entries(std::string entries) {
  // The search restarts from the front after each replacement. It ends because the inserted text
  // holds no capital K; a replacement key that did would loop forever.
  for (std::size_t at; (at = entries.find('K')) != std::string::npos;) entries.replace(at, 1, R"({"Number":1})");
  // The three indexes cover different situations: one named before its entries, one whose entries
  // come before its name, and one of another collection. Only the first list varies, so damage in
  // it also tests whether reading resumes correctly at the others.
  return R"({"version":3,"nodes":[],"edges":[],"btree_indexes":[)"
         R"({"collection_hash":7,"field":"rank","entries":)" +
         entries +
         "},"
         R"({"entries":[[{"Number":1},[5]]],"collection_hash":7,"field":"late"},)"
         R"({"collection_hash":8,"field":"rank","entries":[["Null",[6, 7]]]}]})";
}

SnapshotReadOptions skipping_rank_of_7() {
  SnapshotReadOptions read;
  // The field is ignored, so this covers both indexes of collection 7. The one named late is still
  // read, because its entries arrive before the reader knows which index they belong to.
  read.skip_entries = [](std::uint64_t hash, std::string_view field) { return hash == 7; };
  return read;
}

std::string read_outcome(const std::string& text, const SnapshotReadOptions& read) {
  try {
    const Snapshot s = read_snapshot_json(text, read);
    std::string out;
    // Only the number of entries is recorded, so a skipped list shows as 0.
    for (const SnapBtree& b : *s.btree_indexes) out += b.field + ":" + std::to_string(b.entries.size()) + " ";
    return out;
  } catch (const JsonError& e) {
    // Line and column are part of the outcome, so a skipping read must find the same fault in the
    // same place as a full read.
    return e.message() + " at " + std::to_string(e.line()) + ":" + std::to_string(e.column());
  }
}

TEST(PagedTest, SkippedEntryListsAreCheckedLikeReadOnes) {
  const SnapshotReadOptions skip = skipping_rank_of_7();
  // Only the list of a named index that the caller skips comes back empty; a list read before its
  // index's name is known is read whole.
  EXPECT_EQ(read_outcome(snapshot_with_entries(R"([[K,[18446744073709551615, 0 ,3]],[{"Str":"a"},[]]])"), skip),
            "rank:0 late:1 rank:1 ");
  // With no skip function the same text gives rank:2, which shows that the 0 above comes from
  // skipping and not from an unreadable list. The first id is the largest a u64 can hold.
  EXPECT_EQ(read_outcome(snapshot_with_entries(R"([[K,[18446744073709551615, 0 ,3]],[{"Str":"a"},[]]])"), {}),
            "rank:2 late:1 rank:1 ");
  // The table does not say which lists are valid; the full reader decides that in the loop below.
  // The literal with \xfa is split in two because the hex escape would otherwise swallow the 9
  // after it.
  const char* lists[] = {
      "[[K,[1,2,3]]]",
      "[[K,[ 1 ,\n2\t, 3 ]]]",
      "[[K,[]], [\"Null\",[4]]]",
      "[[K,[-1]]]",
      "[[K,[2,-0]]]",
      "[[K,[1.5]]]",
      "[[K,[2,1e3]]]",
      "[[K,[18446744073709551616]]]",
      "[[K,[99999999999999999999999]]]",
      "[[K,[01]]]",
      "[[K,[1,]]]",
      "[[K,[1 2]]]",
      "[[K,[1,,2]]]",
      "[[K,[\"3\"]]]",
      "[[K,[[3]]]]",
      "[[K,[3]}]",
      "[[K]]",
      "[[K,[2],3]]",
      "[[{},[2]]]",
      "[[K,[2]]",
      "[[K,[2",
      "[[K,[2,",
      "{}",
      "null",
      "[[K,[1],],[K,[]]]",
      "[[K,[1234567x]]]",
      "[[K,[123456789012345:]]]",
      "[[K,[12345678\xfa"
      "9]]]",
      "[[K,[19000000000000000000]]]",
      "[[K,[18446744073709551614,10000000000000000000,12345678,1234567812345678]]]",
      // Faults further into longer lists.
      "[[K,[1,22,333,4444,55555,666666,7777777,88888888,18446744073709551615,0,3]]]",
      "[[K,[1,22,333,4444,55555,666666,7777777,88888888,01,5]]]",
      "[[K,[1,2,3,4,5,6,7,8,9,10,11,12.5]]]",
      "[[K,[1,2,3,4,5,6,7,8,9,10,11,12e1,4]]]",
      "[[K,[1,2,3,4,5,6,7,8,9,10 ,11,12]]]",
      "[[K,[1,2,3,4,5,6,7,8,9,10,,11,12,13]]]",
      "[[K,[1,2,18446744073709551616,3,4,5,6,7,8,9]]]",
      "[[K,[1,2,3,123456789012345678901,4,5,6,7,8]]]",
      "[[K,[1,2,3,4,5,6,7,8,9,10,11,-12,13]]]",
      "[[K,[1,2,3,4,5,6,7,8,9,10,11,12\xfa,13,14,15,16]]]",
      "[[K,[1,2,3,4,5,6,7,8,9,10,11,12,]]]",
      // Keys of every kind, in the writer's form and in others the full reader takes or refuses.
      R"([[{"Number":-0.25},[1]],[{"Str":"a b~"},[2]],["Null",[3]],[{"Bool":true},[4]],[{"Bool":false},[]]])",
      R"([[{"Number":1e5},[1]],[{"Number":-0},[2]],[{"Number":12345678901234567},[3]]])",
      R"([[{"Number":1.123456789012345678},[1]],[{"Number":1E-2},[2]]])",
      R"([[{"Number":01},[1]]])",
      R"([[{"Number":1.},[1]]])",
      R"([[{"Number":.5},[1]]])",
      R"([[{"Number":-},[1]]])",
      R"([[{"Number":1e999},[1]]])",
      R"([[{"Number":"1"},[1]]])",
      R"([[{"Number":1,"Number":2},[1]]])",
      R"([[{"Number":1} ,[1]],[ K,[2]],[K ,[3]],[K, [4]]])",
      R"([[{"Str":"a\"b"},[1]],[{"Str":"\u00e9"},[2]],[{"Str":"Ã©"},[3]]])",
      R"([[{"Str":"a},[1]]])",
      R"([[{"Str":"aú"},[1]]])",
      R"([[{"Str":1},[1]]])",
      R"([[{"Bool":tru},[1]]])",
      R"([[{"Bool":true,},[1]]])",
      R"([[{"Null":null},[1]]])",
      R"([["Nul",[1]]])",
      R"([["Bool",[1]]])",
      R"([[{"Numbers":1},[1]]])",
      // Entries that follow one another badly after plain ones.
      "[[K,[1]] ,[K,[2]]]",
      "[[K,[1]],[K,[2]],[K,[3]]x]",
      "[[K,[1]],[K,[2]],,[K,[3]]]",
      "[[K,[1]][K,[2]]]",
      "[[K,[1]],[K,[2]],[K,[3]],]",
      "[[K,[1]],[K,[2]],[K,[3]]",
      "[[K,[1]],[K,[2]],[K,[3]] ]",
      "[[K,[1]],[K,[2]],[K,[3]],[K,[4],[5]]]",
      "[[K,[1]],[K,[2]],[K,[3 ]],[K,[4]]]",
  };
  for (const char* list : lists) {
    const std::string text = snapshot_with_entries(list);
    const std::string full = read_outcome(text, {});
    const std::string skipped = read_outcome(text, skip);
    // Only an error text contains " at ", as the field names here do not. If the full read
    // succeeds, the skipped list must come back empty; if it fails, both texts must be identical.
    if (full.find(" at ") == std::string::npos) {
      EXPECT_EQ(skipped.substr(0, 7), "rank:0 ") << list;
    } else {
      EXPECT_EQ(skipped, full) << list;
    }
  }
}

// The entry lists a paged open passes over are scanned sixteen bytes at a time: a fault must be
// found wherever it falls in a block. Every single-byte change, insertion and removal of a list
// in the writer's form, with ids of every length around the u64 limit, reads as the full reader
// reads it.
TEST(PagedTest, SkippedEntryListsFailWhereverTheirFaultFalls) {
  // The values sit around 18446744073709551615, the largest u64: one above it, others of the same
  // length on both sides, and some a digit shorter. A check by length alone would get some of them
  // wrong.
  const std::string ids[] = {"0",
                             "7",
                             "42",
                             "18446744073709551615",
                             "18446744073709551616",
                             "17999999999999999999",
                             "18000000000000000000",
                             "9999999999999999999",
                             "10000000000000000000",
                             "12345678901234567890",
                             "1844674407370955161",
                             "99999999999999999999"};
  std::string list = "[";
  for (int entry = 0; entry < 6; ++entry) {
    list += entry == 0 ? "" : ",";
    // The keys take turns between number, string and null, so the text before the ids differs in
    // length and shifts them against the sixteen-byte blocks.
    list += entry % 3 == 0 ? R"([{"Number":-12.5},[)" : entry % 3 == 1 ? R"([{"Str":"k e"},[)" : R"(["Null",[)";
    // The entries hold 1, 4, 7, 10, 13 and 16 ids. Stepping by 7 through twelve values visits all
    // of them before repeating, so entry 4, with its 13 ids, contains every one.
    for (int i = 0; i <= entry * 3; ++i) list += (i == 0 ? "" : ",") + ids[(entry * 5 + i * 7) % std::size(ids)];
    list += "]]";
  }
  list += "]";
  const SnapshotReadOptions skip = skipping_rank_of_7();
  // Digits, the list's punctuation, a quote, a space, the characters of signed and fractional
  // numbers, and a byte outside ASCII.
  const std::string changes = "0189,]}[{\" -.e\xfa";
  const auto check = [&](const std::string& changed) {
    const std::string text = snapshot_with_entries(changed);
    const std::string full = read_outcome(text, {});
    const std::string skipped = read_outcome(text, skip);
    if (full.find(" at ") == std::string::npos) {
      EXPECT_EQ(skipped.substr(0, 7), "rank:0 ") << changed;
    } else {
      EXPECT_EQ(skipped, full) << changed;
    }
  };
  // The unchanged list goes first, so a mismatch that has nothing to do with an edit shows up on
  // its own.
  check(list);
  for (std::size_t at = 0; at < list.size(); ++at) {
    check(list.substr(0, at) + list.substr(at + 1));
    for (const char c : changes) {
      // Replacing keeps the length, while the removal above and the insertion below move
      // everything after `at` by one byte and so change where it falls in a block. Replacing a
      // character with itself just repeats the unchanged list.
      check(list.substr(0, at) + c + list.substr(at + 1));
      check(list.substr(0, at) + c + list.substr(at));
    }
  }
}

TEST(PagedTest, OnlyIndexesWithAFieldIndexFileAreLeftToTheFiles) {
  TempDir dir;
  make_compacted(dir, 30);
  std::vector<std::string> want;
  {
    auto db = open_database(dir.path(), options(false));
    want = index_listing(*db, kNotes, "rank");
  }
  {
    auto db = open_database(dir.path(), options(true));
    ASSERT_NE(db->indexes().field_index_file(kNotes, "rank"), nullptr);
    // The index is still defined in memory but holds no ids, so the listing on the next line can
    // only come from the file.
    EXPECT_EQ(db->indexes().btree(kNotes, "rank")->id_count(), 0u);  // never built
    EXPECT_EQ(index_listing(*db, kNotes, "rank"), want);
  }
  // Only the index's file goes. The topology files stay, so the open must remain paged for nodes
  // and edges while this one index is loaded.
  fs::remove(fs::path(dir.path()) / field_index_file_name(kNotes, "rank"));
  auto db = open_database(dir.path(), options(true));
  EXPECT_TRUE(db->topology().files());
  EXPECT_FALSE(db->indexes().has_field_index_files());
  EXPECT_EQ(index_listing(*db, kNotes, "rank"), want);  // restored from the snapshot
}

// The open does not read the entries; a read that needs a damaged one fails, every time, and never
// answers from it. The loading opens rebuild the index from the snapshot.
TEST(PagedTest, AFieldIndexEntryThatDisagreesWithTheNodesFailsEachReadThatNeedsIt) {
  TempDir dir;
  make_compacted(dir, 30);
  std::vector<std::string> want;
  {
    auto db = open_database(dir.path(), options(false));
    want = index_listing(*db, kNotes, "rank");
  }
  const std::string path = (fs::path(dir.path()) / field_index_file_name(kNotes, "rank")).string();
  const std::string clean = testing::read_bytes(path);
  // The last id, then the first key's number: the layout stays right, only what it lists is wrong.
  const std::size_t first_key = 16 + 24 * 7 + 1;
  // The ranks 0 to 6 give seven keys, so the entries run from 0 to 6. The first number starts at
  // byte 16 + 168 + 1 = 185, and adding 7 reaches byte 192, its last. The other position falls
  // within the final eight bytes, in an id of entry 6.
  const std::pair<std::size_t, const char*> cases[] = {{clean.size() - 3, "entry 6"}, {first_key + 7, "entry 0"}};
  for (const auto& [at, entry] : cases) {
    // Each case damages a fresh copy of the clean bytes, so only one entry is wrong at a time and
    // the message can name it.
    std::string damaged = clean;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    testing::write_bytes(path, damaged);
    {
      auto db = open_database(dir.path(), options(true));
      // The open must still accept the file, which shows that the damage is found by the read and
      // not before.
      EXPECT_NE(db->indexes().field_index_file(kNotes, "rank"), nullptr) << at;
      // Reading twice makes sure that a failed check is not remembered as done, which would let
      // the second read answer from the damaged entry.
      for (int read = 0; read < 2; ++read) {
        try {
          index_listing(*db, kNotes, "rank");
          ADD_FAILURE() << "served a damaged entry, byte " << at;
        } catch (const IoError& error) {
          EXPECT_EQ(std::string(error.what()),
                    "field index file damaged: " + std::string(entry) + " disagrees with the nodes");
        }
      }
    }
    // The damaged file is still in place here, so a correct listing shows that the full load does
    // not depend on it.
    auto db = open_database(dir.path(), options(false));
    EXPECT_EQ(index_listing(*db, kNotes, "rank"), want) << at;
  }
}

TEST(PagedTest, WithoutASnapshotNoFieldIndexFileIsKept) {
  TempDir dir;
  make_compacted(dir, 10);
  // The topology and index files remain on disk. The open must set both aside without their
  // snapshot, as the two checks below show.
  fs::remove(fs::path(dir.path()) / "snapshot.json");
  auto db = open_database(dir.path(), options(true));
  EXPECT_FALSE(db->topology().files());
  EXPECT_FALSE(db->indexes().has_field_index_files());
}

TEST(PagedTest, ANeverCompactedDirectoryOpensWithEverythingInMemory) {
  TempDir dir;
  {
    auto db = open_database(dir.path(), options(false));
    // Closed without compacting, so no topology files exist and the paged open has nothing to map.
    // All five nodes must then appear in the node map, and asking for paged mode is not an error.
    populate(*db, 5);
  }
  auto db = open_database(dir.path(), options(true));
  EXPECT_FALSE(db->topology().files());
  EXPECT_EQ(db->nodes().size(), 5u);
}

}  // namespace
}  // namespace varnoke

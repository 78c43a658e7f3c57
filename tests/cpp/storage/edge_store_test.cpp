/*
 * Exercises edge storage on three levels: metadata rows kept in memory or in an append-only file,
 * adjacency lists with their keys, columns and savepoints, and edge changes made through a
 * Database that writes them to a log. An edge stands in the outgoing list of its source and in the
 * incoming list of its target, and a reference in its entry leads to the metadata. The larger
 * tests apply the same operations to the store and to a simpler counterpart, a store filled edge
 * by edge or plain vectors, and compare the lists entry by entry, order included. Their random
 * sequences have fixed seeds, so a failing step can be repeated.
 */
#include "storage/edge_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>

#include "../common/failing_allocations.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/database_parts.h"
#include "storage/edge_meta_file.h"
#include "storage/wal.h"
#include "temp_dir.h"

namespace varnoke {
namespace {

using testing::read_bytes;
using testing::TempDir;

// The same lists under the same ids, entry by entry.
bool same_lists(const EdgeStore::AdjacencyMap& a, const EdgeStore::AdjacencyMap& b) {
  // With equal sizes, finding each id of a in b is enough to show that both hold the same ids.
  if (a.size() != b.size()) return false;
  for (const auto& [id, list] : a) {
    auto other = b.find(id);
    if (other == b.end() || other->second.size() != list.size()) return false;
    // The two lists are walked in step. The size check above is what keeps x from running past the
    // end of its list.
    auto x = list.begin();
    for (const AdjEntry& y : other->second) {
      if (x->neighbour != y.neighbour || x->type_id != y.type_id || x->meta != y.meta) return false;
      ++x;
    }
  }
  return true;
}

// Keeps a missing value ("none") apart from a stored JSON null ("null").
std::string text_of(const std::optional<json::Value>& value) { return value ? json::to_string(*value) : "none"; }

// ---- EdgeMetaStore -------------------------------------------------------------------------

TEST(EdgeMetaStore, MemoryFormAppendsReplacesAndReadsBack) {
  EdgeMetaStore store;
  EXPECT_FALSE(store.is_file());
  EXPECT_EQ(store.append_meta(json::parse(R"({"a":"x"})")), 0u);
  // A null takes a row like any other value and reads back as null, not as missing.
  EXPECT_EQ(store.append_meta(json::Value(nullptr)), 1u);
  store.replace_meta(0, json::Value("y"));
  // Row 7 does not exist, so the value is dropped and the store does not grow: the size below is
  // still 2.
  store.replace_meta(7, json::Value("dropped"));
  EXPECT_EQ(text_of(store.meta_value(0)), "\"y\"");
  EXPECT_EQ(text_of(store.meta_value(1)), "null");
  EXPECT_EQ(store.size(), 2u);
  // Negative references and those past the end both read as no value.
  for (std::int32_t index : {-1, -2, 2, 7}) EXPECT_FALSE(store.meta_value(index)) << index;
}

TEST(EdgeMetaStore, FileFormAppendsTextsAndReadsThemBeforeAndAfterRemap) {
  TempDir dir;
  EdgeMetaStore store = EdgeMetaStore::open(dir.path());
  ASSERT_TRUE(store.is_file());
  EXPECT_EQ(read_bytes(dir.file("edge_meta.bin")), "");

  // The text is written with its names sorted, a before b, whatever order the input had.
  EXPECT_EQ(store.append_meta(json::parse(R"({"b":[1,2],"a":null})")), 0u);
  EXPECT_EQ(text_of(store.meta_value(0)), R"({"a":null,"b":[1,2]})");  // read with pread
  store.remap();
  // This row is appended after the mapping was made, so the store has to serve row 0 from the
  // mapping and row 1 without it.
  EXPECT_EQ(store.append_meta(json::Value("two")), 1u);
  EXPECT_EQ(text_of(store.meta_value(0)), R"({"a":null,"b":[1,2]})");  // from the mapping
  EXPECT_EQ(text_of(store.meta_value(1)), "\"two\"");

  // Replacing a row appends the new text and points the row at it; the old bytes stay in the file.
  store.replace_meta(0, json::Value(7));
  store.replace_meta(9, json::Value(false));  // only appends its text
  EXPECT_EQ(text_of(store.meta_value(0)), "7");
  EXPECT_FALSE(store.meta_value(2));
  EXPECT_FALSE(store.meta_value(-1));
  // The texts lie back to back without separators, in the order they were written: the first value
  // of row 0, row 1, the new value of row 0, and the text for the row that does not exist. Finding
  // a text therefore depends on the index, not on the bytes between.
  EXPECT_EQ(read_bytes(dir.file("edge_meta.bin")), R"({"a":null,"b":[1,2]}"two"7false)");
}

TEST(EdgeMetaStore, ReopenKeepsTheFileButStartsAnEmptyIndex) {
  TempDir dir;
  {
    // The inner scope ends the first store before the directory is opened again.
    EdgeMetaStore store = EdgeMetaStore::open(dir.path());
    store.append_meta(json::Value("kept"));
  }
  EdgeMetaStore store = EdgeMetaStore::open(dir.path());
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.meta_value(0));
  // Row numbers start again at 0 although the file already has bytes, so the new row must point
  // behind the old text and not at the start of the file.
  EXPECT_EQ(store.append_meta(json::Value(1)), 0u);
  EXPECT_EQ(text_of(store.meta_value(0)), "1");
  EXPECT_EQ(read_bytes(dir.file("edge_meta.bin")), "\"kept\"1");
}

TEST(EdgeMetaStore, TextsLongerThan64KiBReadBackWhole) {
  TempDir dir;
  EdgeMetaStore store = EdgeMetaStore::open(dir.path());
  // With its two quotes this text takes 70002 bytes, above 65536, so a read that stops at 64 KiB
  // would cut it.
  const json::Value big(std::string(70000, 'x'));
  store.append_meta(json::Value("first"));
  store.append_meta(big);
  store.append_meta(json::Value("after"));
  EXPECT_EQ(store.meta_value(1), big);
  // The same text is read once before and once after remap, which covers both ways of reading. The
  // row behind it then shows that its length was counted in full.
  store.remap();
  EXPECT_EQ(store.meta_value(1), big);
  EXPECT_EQ(text_of(store.meta_value(2)), "\"after\"");
}

// ---- EdgeStore ------------------------------------------------------------------------------

constexpr NodeId kA = 1, kB = 2, kC = 3;
constexpr std::uint64_t kT = 10;

// Gives each test an empty store of its own. The link helper uses one edge type, kT, so edges made
// through it differ by endpoints and metadata alone.
class EdgeStoreTest : public ::testing::Test {
 protected:
  // Loads the lists of `edges` random edges among `ids` nodes and a hub, then writes both stores.
  static void check_loaded_lists_take_writes(NodeId ids, int edges);
  void link(NodeId from, NodeId to, std::string_view meta) {
    store.insert_edge_with_meta(from, to, kT, "t", json::parse(meta));
  }
  // The shown metadata of each outgoing edge of `from`.
  std::vector<std::string> shown(NodeId from) const {
    std::vector<std::string> out;
    if (const auto* list = store.outgoing(from)) {
      for (const AdjEntry& entry : *list) out.push_back(text_of(store.meta_object(entry)));
    }
    return out;
  }
  // A missing list counts as 0, just like an emptied one; a test that cares about the difference
  // asks store.outgoing itself.
  std::size_t out_size(NodeId id) const { return store.outgoing(id) ? store.outgoing(id)->size() : 0; }
  std::size_t in_size(NodeId id) const { return store.incoming(id) ? store.incoming(id)->size() : 0; }

  EdgeStore store;
};

TEST_F(EdgeStoreTest, SameTripleTwiceIsTwoEdgesAndOneRemovalTakesBoth) {
  store.insert_edge(kA, kB, kT, "t");
  link(kA, kB, R"({"_key":1})");  // a key that is not a text keys nothing
  link(kA, kB, R"({"_key":1})");
  EXPECT_EQ(out_size(kA), 3u);
  EXPECT_EQ(in_size(kB), 3u);
  // The count covers the plain edge and both edges with metadata, since removal goes by source,
  // target and type.
  EXPECT_EQ(store.remove_edges(kA, kB, kT), 3u);
  EXPECT_EQ(out_size(kA), 0u);
  EXPECT_EQ(in_size(kB), 0u);
  ASSERT_NE(store.outgoing(kA), nullptr);  // the emptied list stays
}

TEST_F(EdgeStoreTest, ABatchOfEdgesListsExactlyAsOneAtATime) {
  EdgeStore single;
  std::vector<NewEdge> batch;
  std::uint64_t state = 1;
  for (int i = 0; i < 500; ++i) {
    // A fixed linear recurrence makes the same 500 edges on each run.
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Sources lie in 0 to 15, targets in 0 to 7 and types in 0 to 1, so the few lists fill with
    // repeated triples whose order matters.
    const NodeId source = state >> 60, target = (state >> 40) & 7;
    const std::uint64_t type = (state >> 20) & 1;
    if (i < 50) {  // lists that exist before the batch
      store.insert_edge(source, target, type, type ? "b" : "a");
    } else {
      batch.push_back(NewEdge{source, target, type, type ? "b" : "a"});
    }
    single.insert_edge(source, target, type, type ? "b" : "a");
  }
  // The first 50 edges are in the store already, so the batch of 450 has to extend lists as well
  // as start them.
  store.insert_edges(batch);
  EXPECT_TRUE(same_lists(store.outgoing_lists(), single.outgoing_lists()));
  EXPECT_TRUE(same_lists(store.incoming_lists(), single.incoming_lists()));
  EXPECT_EQ(store.type_name(1), "b");
}

// A batch that runs out of memory at any allocation leaves the lists as they were (a hub's long,
// indexed list with repeated neighbours included), and they take the batch whole afterwards.
TEST_F(EdgeStoreTest, ABatchThatRunsOutOfMemoryTakesItsEdgesBack) {
  std::vector<NewEdge> batch;
  EdgeStore whole;
  for (NodeId i = 0; i < 300; ++i) {
    // 300 edges to 50 neighbours list each neighbour six times.
    store.insert_edge(kA, 100 + i % 50, kT, "t");
    whole.insert_edge(kA, 100 + i % 50, kT, "t");
    // One half of the batch lengthens the hub's list, with some neighbours it has and some it
    // lacks; the other half gives new sources a list each and lengthens one incoming list.
    batch.push_back(NewEdge{kA, 100 + i % 70, kT, "t"});
    batch.push_back(NewEdge{200 + i, kB, kT, "t"});
  }
  // These are copies taken before the first failing run, so they stay fixed while the store is
  // changed and taken back.
  const EdgeStore::AdjacencyMap out_before = store.outgoing_lists();
  const EdgeStore::AdjacencyMap in_before = store.incoming_lists();
  whole.insert_edges(batch);
  bool failed = true;
  // The failure moves one allocation further on each pass until a pass meets none. That last pass
  // applies the batch for good, so the loop ends with the edges inserted once.
  for (long point = 0; failed; ++point) {
    fail_allocations_from(point);
    try {
      store.insert_edges(batch);
    } catch (const std::bad_alloc&) {
    }
    // The flag decides, not the exception: a pass in which an allocation failed must leave the
    // lists as before, even if nothing was thrown. Failing is switched off right after, before the
    // test itself needs memory again.
    failed = allocation_failed();
    fail_allocations_from(-1);
    if (!failed) break;
    ASSERT_TRUE(same_lists(store.outgoing_lists(), out_before)) << "failure at " << point;
    ASSERT_TRUE(same_lists(store.incoming_lists(), in_before)) << "failure at " << point;
  }
  EXPECT_TRUE(same_lists(store.outgoing_lists(), whole.outgoing_lists()));
  EXPECT_TRUE(same_lists(store.incoming_lists(), whole.incoming_lists()));
  // Neighbour 100 has six entries from the first loop and five from the batch, where i % 70 is 0
  // for i = 0, 70, 140, 210 and 280.
  EXPECT_EQ(store.remove_edges(kA, 100, kT), 6u + 5u);
}

// A hub linked both ways to many nodes, some more than once and by two types, through node
// removals, unlinks of one type and relinks, against plain lists: long lists keep the order of a
// list erased by a scan.
TEST_F(EdgeStoreTest, ListsBesideAHubKeepTheirOrderThroughRemovals) {
  // Far above the ids 1 to 2000 drawn below, so the hub itself is never picked for removal and its
  // lists stay long.
  constexpr NodeId kHub = 1'000'000;
  using Model = std::map<NodeId, std::vector<AdjEntry>>;
  Model out, in;
  // Hides the fixture's link and writes each edge to the store and to both sides of the model, so
  // the two cannot drift apart at insertion.
  auto link = [&](NodeId from, NodeId to, std::uint64_t type) {
    store.insert_edge(from, to, type, type == 1 ? "a" : "b");
    out[from].push_back(AdjEntry{to, type, kNoMeta});
    in[to].push_back(AdjEntry{from, type, kNoMeta});
  };
  // Without a type it drops the neighbour's entries of each type. std::erase_if keeps the order of
  // the rest, which is the order the store is held to.
  auto drop = [](std::vector<AdjEntry>& list, NodeId neighbour, std::optional<std::uint64_t> type) {
    std::erase_if(list, [&](const AdjEntry& e) { return e.neighbour == neighbour && (!type || e.type_id == *type); });
  };
  auto listed = [](const AdjList* list) {
    std::vector<std::pair<NodeId, std::uint64_t>> entries;
    // A null list gives no entries, as does an id unknown to the model, so this comparison does
    // not tell a missing list from an emptied one.
    if (list != nullptr) {
      for (const AdjEntry& e : *list) entries.emplace_back(e.neighbour, e.type_id);
    }
    return entries;
  };
  auto modelled = [](const Model& model, NodeId id) {
    std::vector<std::pair<NodeId, std::uint64_t>> entries;
    if (auto it = model.find(id); it != model.end()) {
      for (const AdjEntry& e : it->second) entries.emplace_back(e.neighbour, e.type_id);
    }
    return entries;
  };
  std::mt19937_64 rng(3);
  // The hub starts with 2000 outgoing and 666 incoming edges, one of the latter for every third
  // node.
  for (NodeId n = 1; n <= 2000; ++n) {
    link(kHub, n, 1);
    if (n % 3 == 0) link(n, kHub, 1);
  }
  for (int step = 0; step < 6000; ++step) {
    const NodeId n = 1 + rng() % 2000;
    const std::uint64_t type = 1 + rng() % 2;
    // About one step in four removes a node, one in four unlinks a single type, and the remaining
    // half link again, which brings back neighbours removed earlier at the end of the list.
    switch (rng() % 4) {
      case 0:  // the node goes with its edges both ways, asked for first as a removal does
        for (const auto step : {EdgeStore::RemovalStep::OwnLists, EdgeStore::RemovalStep::OwnEntries,
                                EdgeStore::RemovalStep::NeighbourIndexes, EdgeStore::RemovalStep::NeighbourEntries}) {
          store.prefetch_removal(n, step);
        }
        // The prefetch calls before it must not change the outcome; the model has no counterpart
        // for them.
        store.remove_node_edges(n);
        for (auto& [id, list] : out) drop(list, n, std::nullopt);
        for (auto& [id, list] : in) drop(list, n, std::nullopt);
        out.erase(n);
        in.erase(n);
        break;
      case 1:
        // The expected count comes from the model, so this has to run before the two drops below
        // take the same entries out of it.
        EXPECT_EQ(store.remove_edges(kHub, n, type),
                  static_cast<std::size_t>(std::count_if(out[kHub].begin(), out[kHub].end(), [&](const AdjEntry& e) {
                    return e.neighbour == n && e.type_id == type;
                  })));
        drop(out[kHub], n, type);
        drop(in[n], kHub, type);
        break;
      default: link(kHub, n, type);
    }
    // The lists are compared at intervals and once more after the last step, so the final state is
    // covered as well.
    if (step % 500 == 0 || step == 5999) {
      ASSERT_EQ(listed(store.outgoing(kHub)), modelled(out, kHub)) << step;
      ASSERT_EQ(listed(store.incoming(kHub)), modelled(in, kHub)) << step;
      ASSERT_EQ(listed(store.incoming(n)), modelled(in, n)) << step;
    }
  }
  // Summing the outgoing side counts each edge once, since its incoming entry describes the same
  // edge.
  EXPECT_EQ(store.edge_count(),
            std::accumulate(out.begin(), out.end(), std::size_t{0},
                            [](std::size_t sum, const auto& kv) { return sum + kv.second.size(); }));
}

// Lists a load carves from one block per direction, then written in random order (links, batches,
// unlinks, node removals), list as the lists of a store linked edge by edge: a written list leaves
// its room for one of its own where it must, the others read on from the block. Few lists go into the
// store's tables as they come, many in the order of the tables' slots.
TEST_F(EdgeStoreTest, ListsLoadedFromBlocksTakeWritesAsListsLinkedOneByOne) {
  for (const NodeId ids : {NodeId{400}, NodeId{6000}}) {
    SCOPED_TRACE(ids);
    // A fatal assertion returns from the helper alone; this wrapper makes it end the loop here
    // too. The sizes come to 3000 edges for 400 ids and 45000 for 6000.
    ASSERT_NO_FATAL_FAILURE(check_loaded_lists_take_writes(ids, static_cast<int>(ids) * 15 / 2));
  }
}

void EdgeStoreTest::check_loaded_lists_take_writes(NodeId ids, int edges) {
  std::mt19937_64 rng(5);
  EdgeStore store;
  EdgeStore single;
  std::map<NodeId, std::vector<AdjEntry>> out, in;
  for (int i = 0; i < edges; ++i) {
    // A hub with a long, indexed list both ways, and many short lists.
    const NodeId source = rng() % 4 == 0 ? 0 : 1 + rng() % ids;
    // About a quarter of the targets are node 0, as are a quarter of the sources, so node 0
    // becomes the hub both ways and can also link to itself.
    const NodeId target = rng() % 4 == 0 ? 0 : 1 + rng() % ids;
    const std::uint64_t type = 1 + rng() % 2;
    single.insert_edge(source, target, type, type == 1 ? "a" : "b");
    out[source].push_back(AdjEntry{target, type, kNoMeta});
    in[target].push_back(AdjEntry{source, type, kNoMeta});
  }
  const auto load = [&](const std::map<NodeId, std::vector<AdjEntry>>& lists, bool outgoing, bool twice) {
    std::size_t values = 0;
    for (const auto& [id, entries] : lists) values += entries.size();
    // The block is sized up front for the number of lists and of entries. With twice set it has
    // room for one more list of one entry, so the refusal comes from the repeated id and not from
    // lack of space.
    EdgeStore::ListBlock block(lists.size() + (twice ? 1 : 0), values + (twice ? 1 : 0));
    std::vector<EdgeStore::LoadedList> loaded;
    for (const auto& [id, entries] : lists) {
      // Each list gets its own stretch of the block and is filled there; the store is then handed
      // the stretches by id, in the ascending order of the map.
      const std::span<AdjEntry> room = block.carve(entries.size());
      std::copy(entries.begin(), entries.end(), room.begin());
      loaded.push_back(EdgeStore::LoadedList{id, room});
    }
    if (twice) loaded.push_back(EdgeStore::LoadedList{lists.begin()->first, block.carve(1)});
    return outgoing ? store.load_outgoing_lists(block, loaded) : store.load_incoming_lists(block, loaded);
  };
  // Loaded lists carry type ids alone, so the names are given separately.
  store.load_type_name(1, "a");
  store.load_type_name(2, "b");
  // An id standing twice: refused, and that direction holds nothing.
  EXPECT_FALSE(load(out, true, true));
  // The refused load left nothing behind, which is why the same direction can be loaded properly
  // next.
  EXPECT_TRUE(store.outgoing_lists().empty());
  ASSERT_TRUE(load(out, true, false));
  ASSERT_TRUE(load(in, false, false));
  EXPECT_FALSE(load(in, false, false));  // the direction holds lists already
  ASSERT_TRUE(same_lists(store.outgoing_lists(), single.outgoing_lists()));
  ASSERT_TRUE(same_lists(store.incoming_lists(), single.incoming_lists()));
  for (int step = 0; step < 4000; ++step) {
    // Up to 20 ids lie beyond those that were loaded, so some writes start lists that have no part
    // in a block. Node 0 is drawn for a about one time in eight; b is never 0, so the hub is never
    // removed whole.
    const NodeId a = rng() % 8 == 0 ? 0 : 1 + rng() % (ids + 20);
    const NodeId b = 1 + rng() % (ids + 20);
    const std::uint64_t type = 1 + rng() % 2;
    const std::string_view name = type == 1 ? "a" : "b";
    switch (rng() % 6) {
      case 0:
      case 1:
        store.insert_edge(a, b, type, name);
        single.insert_edge(a, b, type, name);
        break;
      case 2: {
        // The batch links the pair both ways, so it writes to both directions of both nodes at
        // once.
        const std::vector<NewEdge> batch = {NewEdge{a, b, type, name}, NewEdge{b, a, type, name}};
        store.insert_edges(batch);
        single.insert_edges(batch);
        break;
      }
      case 3:
      // The return values are compared too, so a wrong count shows even before the next comparison
      // of the lists.
      case 4: EXPECT_EQ(store.remove_edges(a, b, type), single.remove_edges(a, b, type)); break;
      default: store.remove_node_edges(b); single.remove_node_edges(b);
    }
    if (step % 50 == 0) {
      ASSERT_TRUE(same_lists(store.outgoing_lists(), single.outgoing_lists())) << step;
      ASSERT_TRUE(same_lists(store.incoming_lists(), single.incoming_lists())) << step;
    }
  }
  EXPECT_EQ(store.edge_count(), single.edge_count());
  store.drop_loaded_lists();
}

// The key k already names the edge to B, so linking to C with the same key adds no edge and does
// not turn the old one. Its metadata is replaced and not merged: w and tag are gone afterwards.
TEST_F(EdgeStoreTest, KeyedMetadataReplacesTheFirstEdgeWhereverItPoints) {
  link(kA, kB, R"({"_key":"k","w":1,"tag":"old"})");
  link(kA, kC, R"({"_key":"k","note":"new"})");
  ASSERT_EQ(out_size(kA), 1u);
  EXPECT_EQ(store.outgoing(kA)->begin()->neighbour, kB);
  EXPECT_EQ(shown(kA), std::vector<std::string>{R"({"_key":"k","note":"new"})"});
  link(kA, kB, R"({"_key":"other"})");
  EXPECT_EQ(out_size(kA), 2u);
}

TEST_F(EdgeStoreTest, RemovingAnEdgeForgetsOnlyItsOwnKey) {
  link(kA, kB, R"({"_key":"b"})");
  link(kA, kC, R"({"_key":"c","v":1})");
  // Drops the edge keyed b. The key c, under the same source and type, must go on naming the edge
  // to C, whose place in the list has moved up.
  store.remove_edges(kA, kB, kT);
  link(kA, kC, R"({"_key":"c","v":2})");  // still updates the edge to C
  EXPECT_EQ(shown(kA), std::vector<std::string>{R"({"_key":"c","v":2})"});
  link(kA, kB, R"({"_key":"b"})");  // the removed edge's key adds a new edge
  EXPECT_EQ(out_size(kA), 2u);
}

TEST_F(EdgeStoreTest, ARekeyedEdgeIsNamedByItsNewKeyOnly) {
  link(kA, kB, R"({"_key":"b"})");
  link(kA, kC, R"({"_key":"c"})");
  // The references are collected before the changes, because the rekey calls name an edge by its
  // metadata reference and not by its target.
  std::vector<MetaRef> metas;
  for (const AdjEntry& entry : *store.outgoing(kA)) metas.push_back(entry.meta);
  const MetaRef to_b = metas[0];
  // Rekeying takes two calls: prepare_rekey gets the source, the type and the new key, and rekey
  // applies its result to the edge.
  store.rekey(to_b, store.prepare_rekey(kA, kT, json::Value("n")));
  store.rekey(metas[1],
              store.prepare_rekey(kA, kT, json::Value("n")));  // held by the first: the edge to C is named by none
  link(kA, kC, R"({"_key":"n","w":1})");
  link(kA, kC, R"({"_key":"c","w":2})");  // old keys name no edge now
  link(kA, kC, R"({"_key":"b","w":3})");
  // The key n updates the edge to B. The edge to C still shows c in its metadata but is named by
  // nothing, so linking with c, and then with b, adds a third and a fourth edge.
  EXPECT_EQ(shown(kA), (std::vector<std::string>{R"({"_key":"n","w":1})", R"({"_key":"c"})", R"({"_key":"c","w":2})",
                                                 R"({"_key":"b","w":3})"}));
  store.rekey(to_b, store.prepare_rekey(kA, kT, json::Value(5)));  // a key that is no text names nothing
  link(kA, kC, R"({"_key":"n"})");
  // After the key 5 the name n is free again, so the link with n adds a fifth edge.
  EXPECT_EQ(out_size(kA), 5u);
}

TEST_F(EdgeStoreTest, RemovingANodeRemovesItsEdgesBothWaysAndForgetsTheirKeys) {
  link(kA, kB, R"({"_key":"ab"})");
  store.insert_edge(kB, kA, kT, "t");
  // A loop stands in both lists of the same node but counts as one edge: four edges in all, of
  // which three touch A, so one is left.
  store.insert_edge(kA, kA, kT, "t");
  store.insert_edge(kB, kC, kT, "t");
  EXPECT_EQ(store.edge_count(), 4u);
  store.remove_node_edges(kA);
  EXPECT_EQ(store.edge_count(), 1u);
  // Removing a node takes its lists away as well, where remove_edges leaves an emptied list in
  // place.
  EXPECT_EQ(store.outgoing(kA), nullptr);
  EXPECT_EQ(store.incoming(kA), nullptr);
  EXPECT_EQ(in_size(kB), 0u);
  EXPECT_EQ(out_size(kB), 1u);
  link(kA, kB, R"({"_key":"ab"})");  // a new edge, not an update of the removed one
  EXPECT_EQ(out_size(kA), 1u);
}

// Every change made since a savepoint began is taken back with it: lists in both directions with
// their order, metadata rows replaced or assigned, `_key` identities, columns, type names and the
// loose-end count.
TEST_F(EdgeStoreTest, ASavepointTakenBackLeavesTheStoreAsItWas) {
  constexpr NodeId kHub = 9;
  constexpr std::uint64_t kU = 11;
  // Writes what can be seen of the store into one text: both lists of five nodes in order,
  // metadata, whether three keys are held, a type name, the edge count and the loose ends. A
  // change missing from this text would go untested.
  auto picture = [&] {
    std::string out;
    for (NodeId id : {kA, kB, kC, kHub, NodeId{4}}) {
      out += std::to_string(id) + " out";
      if (const auto* list = store.outgoing(id)) {
        for (const AdjEntry& e : *list)
          out += " " + std::to_string(e.neighbour) + ":" + std::to_string(e.type_id) + text_of(store.meta_object(e));
      }
      out += " in";
      if (const auto* list = store.incoming(id)) {
        for (const AdjEntry& e : *list) out += " " + std::to_string(e.neighbour);
      }
      out += "\n";
    }
    for (const char* key : {"k", "j", "n"})
      out += std::string(key) + (store.has_key(kA, kT, key) ? " held " : " free ");
    out += std::string(store.type_name(kU).value_or("none")) + " " + std::to_string(store.edge_count()) + " " +
           std::to_string(store.loose_ends());
    return out;
  };
  link(kA, kB, R"({"_key":"k","w":1,"tag":"old"})");
  link(kA, kC, R"({"_key":"j","w":2})");
  for (NodeId id : {kA, kB, kC}) store.insert_edge(kHub, id, kT, "t");
  store.insert_edge(kC, kHub, kT, "t");
  store.add_loose_ends(3);
  const std::string before = picture();

  store.begin_savepoint();
  link(kA, kC, R"({"_key":"k","note":"new","flag":true})");  // replaces the keyed edge's metadata
  link(kB, kA, R"({"z":1.5})");
  // Taken after the link with k, which added no edge: entry 0 is still the edge to B and entry 1
  // the edge to C.
  std::vector<MetaRef> metas;
  for (const AdjEntry& entry : *store.outgoing(kA)) metas.push_back(entry.meta);
  store.assign(kT, metas[1], json::parse(R"({"w":7,"s":"x"})").as_object());
  store.rekey(metas[1], store.prepare_rekey(kA, kT, json::Value("n")));
  store.remove_edges(kA, kB, kT);
  store.remove_node_edges(kHub);
  // Brings in a node and a type that were not there before the savepoint, so both have to vanish
  // again and not merely empty out.
  const std::vector<NewEdge> batch = {{kC, 4, kU, "u"}, {4, kA, kT, "t"}};
  store.insert_edges(batch);
  store.drop_loose_ends(2);
  // Guards the test itself: if the changes did not show in the picture, the comparison after the
  // savepoint would prove nothing.
  ASSERT_NE(picture(), before);
  // true takes the changes back, false keeps them.
  store.end_savepoint(true);
  EXPECT_EQ(picture(), before);

  store.begin_savepoint();  // kept: the changes stay, and a later savepoint starts from them
  store.remove_node_edges(kA);
  store.end_savepoint(false);
  EXPECT_EQ(out_size(kA), 0u);
  EXPECT_FALSE(store.has_key(kA, kT, "k"));
}

// A list that only gains edges since the savepoint notes where it ended, not its entries; a later
// removal from it, or the removal of its node, still takes back to the list as it stood. Long lists
// (an index over their slots, holes) and short ones alike.
TEST_F(EdgeStoreTest, ASavepointTakesBackAppendsToALongListWithoutACopy) {
  constexpr NodeId kHub = 9;
  // Five entries stand for the short list and 600 for the long one, less the one removed before
  // the savepoints.
  for (const std::size_t size : {std::size_t{5}, std::size_t{600}}) {
    EdgeStore hubs;
    for (std::size_t i = 0; i < size; ++i) hubs.insert_edge(kHub, 1000 + i, kT, "t");
    hubs.remove_edges(kHub, 1001, kT);  // a hole in the long list
    // Lists the hub's neighbours, a 0 as divider, then the sizes of three incoming lists. A
    // missing list adds no number, so an empty list left for node 5000 after the take-back would
    // show as an extra 0.
    auto lists = [&] {
      std::vector<NodeId> out;
      if (const AdjList* hub = hubs.outgoing(kHub)) {
        for (const AdjEntry& e : *hub) out.push_back(e.neighbour);
      }
      out.push_back(0);
      for (NodeId id : {NodeId{1000}, NodeId{1003}, NodeId{5000}}) {
        if (const AdjList* in = hubs.incoming(id)) out.push_back(in->size());
      }
      return out;
    };
    const std::vector<NodeId> before = lists();
    // Case 0 appends alone, case 1 removes an edge between the appends, and case 2 also removes
    // the hub. Each starts from the state the one before restored, so an error carries on into the
    // next.
    for (const int changes : {0, 1, 2}) {
      hubs.begin_savepoint();
      hubs.insert_edge(kHub, 5000, kT, "t");
      hubs.insert_edges(std::vector<NewEdge>{{kHub, 1003, kT, "t"}, {kHub, 5000, kT, "t"}});
      if (changes >= 1) hubs.remove_edges(kHub, 1000, kT);
      hubs.insert_edge(kHub, 5001, kT, "t");
      if (changes == 2) hubs.remove_node_edges(kHub);
      ASSERT_NE(lists(), before);
      hubs.end_savepoint(true);
      EXPECT_EQ(lists(), before) << size << " " << changes;
    }
    hubs.begin_savepoint();
    hubs.insert_edge(kHub, 5000, kT, "t");
    hubs.end_savepoint(false);
    // The list had one entry removed at the start and gains one here, for size 5 that is 4 + 1.
    EXPECT_EQ(hubs.outgoing(kHub)->size(), size);  // one removed before, one kept since
  }
}

// Each pair puts a value into a field whose column was created by another kind of value: a number
// after a boolean, a boolean after a number, or an integer a double cannot hold exactly, such as
// 9007199254740993, which is 2^53 + 1. The second edge must show its own value, not the one the
// column would make of it.
TEST_F(EdgeStoreTest, EveryEdgeReadsBackTheValuesItWasGiven) {
  struct Case {
    const char* first;   // creates the columns
    const char* second;  // must read back unchanged
  };
  const Case cases[] = {
      {R"({"f":true})", R"({"f":5})"},
      {R"({"f":true})", R"({"f":0})"},
      {R"({"f":1})", R"({"f":true})"},
      {R"({"f":1})", R"({"f":9007199254740993})"},
      {R"({"f":1})", R"({"f":-9007199254740993})"},
      {R"({"f":1})", R"({"f":18446744073709551615})"},
      {R"({"f":1})", R"({"f":0.5,"g":"s","h":false})"},
      {R"({"f":1})", R"({"f":-3})"},
  };
  for (const Case& c : cases) {
    EdgeStore fresh;
    fresh.insert_edge_with_meta(kA, kB, kT, "t", json::parse(c.first));
    fresh.insert_edge_with_meta(kA, kB, kT, "t", json::parse(c.second));
    const AdjEntry second = fresh.outgoing(kA)->to_vector().back();
    EXPECT_EQ(text_of(fresh.meta_object(second)), json::to_string(json::parse(c.second))) << c.second;
    // The first edge is read after the second was added, so widening or bypassing the column must
    // not change it.
    EXPECT_EQ(text_of(fresh.meta_object(*fresh.outgoing(kA)->begin())), json::to_string(json::parse(c.first)));
  }
}

TEST_F(EdgeStoreTest, ColumnsHoldNumbersAndBooleansAndTheRestIsStored) {
  link(kA, kB, R"({"w":2.0,"ok":true,"name":"x"})");
  link(kA, kB, R"({"w":1.5})");
  link(kA, kB, "{}");
  const std::vector<AdjEntry> list = store.outgoing(kA)->to_vector();
  // What went into columns is not stored a second time: the row keeps the name alone, and the next
  // edge, whose one field is in a column, has null there.
  EXPECT_EQ(text_of(store.meta_value(list[0].meta)), R"({"name":"x"})");
  EXPECT_EQ(text_of(store.meta_value(list[1].meta)), "null");
  // Showing an edge puts the column values back beside the stored rest, with 2.0 shown as 2. An
  // edge given {} has nothing to show.
  EXPECT_EQ(shown(kA), (std::vector<std::string>{R"({"name":"x","ok":true,"w":2})", R"({"w":1.5})", "none"}));
  EXPECT_EQ(text_of(store.numeric_column_value(kT, list[0].meta, "w")), "2");
  // A field without a column is looked up in the stored rest, so the text is found by the same
  // call.
  EXPECT_EQ(text_of(store.numeric_column_value(kT, list[0].meta, "name")), "\"x\"");
  // The column ok exists thanks to the first edge, but the second has no value in it and reads as
  // none, not as false.
  EXPECT_EQ(text_of(store.numeric_column_value(kT, list[1].meta, "ok")), "none");
}

TEST_F(EdgeStoreTest, MetadataThatIsNotAnObjectIsShownAsStored) {
  for (const char* meta : {"42", R"("text")", "[1,{\"a\":2}]"}) link(kA, kB, meta);
  EXPECT_EQ(shown(kA), (std::vector<std::string>{"42", "\"text\"", R"([1,{"a":2}])"}));
  // Metadata that is no object has no fields to split into columns, so the row holds it unchanged.
  EXPECT_EQ(text_of(store.meta_value(store.outgoing(kA)->begin()->meta)), "42");
}

TEST_F(EdgeStoreTest, AnAssignmentReplacesWhatTheEdgeShowsUnderItsName) {
  link(kA, kB, R"({"w":1,"label":"a","n":"keep"})");
  const MetaRef meta = store.outgoing(kA)->begin()->meta;
  // w has a number in a column and now gets a text. The new value must hide the old number both in
  // the shown object and in the look-up below, while n, which is not assigned, stays.
  store.assign(kT, meta, json::parse(R"({"w":"heavy","label":3})").as_object());
  EXPECT_EQ(shown(kA), std::vector<std::string>{R"({"label":3,"n":"keep","w":"heavy"})"});
  EXPECT_EQ(text_of(store.numeric_column_value(kT, meta, "w")), "\"heavy\"");
  store.assign(kT, meta, json::parse(R"({"w":true})").as_object());  // a boolean into a numeric column
  EXPECT_EQ(shown(kA), std::vector<std::string>{R"({"label":3,"n":"keep","w":true})"});
}

TEST_F(EdgeStoreTest, AssigningToNonObjectMetadataReplacesIt) {
  link(kA, kB, "42");
  const MetaRef meta = store.outgoing(kA)->begin()->meta;
  // Assigning no fields leaves the 42 alone; the first real field turns the metadata into an
  // object and the 42 is gone.
  store.assign(kT, meta, json::Object{});
  EXPECT_EQ(shown(kA), std::vector<std::string>{"42"});
  store.assign(kT, meta, json::parse(R"({"w":1})").as_object());
  EXPECT_EQ(shown(kA), std::vector<std::string>{R"({"w":1})"});
}

TEST(EdgeColumn, ValuesReadBackByTheColumnsRules) {
  const double inf = std::numeric_limits<double>::infinity();
  // The third member says whether the column holds booleans. Whole numbers are shown without a
  // fraction up to a limit: at 2^53 the value is written as 9007199254740992.0. Infinity and NaN
  // read as no value, as do rows outside the column.
  EdgeColumn numbers{"n", {1.0, -2.0, 0.25, 9007199254740992.0, inf, std::nan("")}, false};
  EdgeColumn flags{"b", {0.0, 5.0}, true};
  EXPECT_EQ(text_of(column_value_to_json(numbers, 0)), "1");
  EXPECT_EQ(text_of(column_value_to_json(numbers, 1)), "-2");
  EXPECT_EQ(text_of(column_value_to_json(numbers, 2)), "0.25");
  EXPECT_EQ(text_of(column_value_to_json(numbers, 3)), "9007199254740992.0");
  EXPECT_EQ(text_of(column_value_to_json(numbers, 4)), "none");
  EXPECT_EQ(text_of(column_value_to_json(numbers, 5)), "none");
  EXPECT_EQ(text_of(column_value_to_json(numbers, 6)), "none");
  EXPECT_EQ(text_of(column_value_to_json(numbers, -1)), "none");
  EXPECT_EQ(text_of(column_value_to_json(flags, 0)), "false");
  // In a boolean column any number but 0 reads as true, here 5.
  EXPECT_EQ(text_of(column_value_to_json(flags, 1)), "true");
}

// ---- Edge mutations through the database: what is logged --------------------------------

class EdgeLogTest : public ::testing::Test {
 protected:
  // The log is attached before a test makes its first change, so logged() sees what the test did
  // from the start.
  EdgeLogTest() {
    DatabaseLoader::attach_log(db, WalWriter::open(dir.file("wal.log"), WalFormat::Json));
    DatabaseParts::log(db).set_no_sync(true);
  }

  std::vector<WalEntry> logged() const {
    std::vector<WalEntry> entries;
    // Opens the file a second time while the writer still has it open, so an entry must have
    // reached the file by the time the call that logged it returns.
    WalReader reader = WalReader::open(dir.file("wal.log"));
    WalEntry entry;
    while (reader.next(entry)) entries.push_back(entry);
    return entries;
  }

  // Declared before db, so it is destroyed after it: the database goes while its directory still
  // exists.
  TempDir dir;
  Database db;
};

TEST_F(EdgeLogTest, RefusedInputIsNeitherLoggedNorApplied) {
  db.link_meta("a/1", "b/1", "t", R"({"w":1})");
  // Text that does not parse raises JsonError; text that parses but is no object, such as [] or
  // [1], raises Error. In both cases nothing may reach the log or the store.
  EXPECT_THROW(db.link_meta("a/1", "b/1", "t", "{bad"), JsonError);
  EXPECT_THROW(db.unlink_where("a/1", "b/1", "t", "nope"), JsonError);
  EXPECT_THROW(db.unlink_where("a/1", "b/1", "t", "[]"), Error);
  EXPECT_THROW(db.update_edge("a/1", "b/1", "t", "{}", "[1]"), Error);
  EXPECT_THROW(db.update_edge("a/1", "b/1", "t", "{", R"({"w":2})"), JsonError);
  // The one entry is the valid link at the top; the five refused calls added none.
  EXPECT_EQ(logged().size(), 1u);
  EXPECT_EQ(db.edge_count(), 1u);
  EXPECT_EQ(text_of(db.edge_store().meta_object(*db.edge_store().outgoing(seahash("a/1"))->begin())), R"({"w":1})");
}

TEST_F(EdgeLogTest, EachMutationLogsTheCallersTextsOnce) {
  db.link("a/1", "b/1", "t");
  // The odd spacing is there to be found in the log: the caller's text is written as given and not
  // as the parsed value would print.
  db.link_meta("a/1", "b/1", "t", R"( { "w" : 1 } )");
  EXPECT_EQ(db.update_edge("a/1", "b/1", "t", "{}", R"({"w":2})"), 1u);
  // No edge matches w = 3, yet the call is logged; an entry records the call and not its effect.
  EXPECT_EQ(db.unlink_where("a/1", "b/1", "t", R"({"w":3})"), 0u);
  db.unlink("a/1", "b/1", "t");
  const std::vector<WalEntry> expected = {
      wal::Link{"a/1", "b/1", "t"},
      wal::LinkMeta{"a/1", "b/1", "t", R"( { "w" : 1 } )"},
      wal::UpdateEdge{"a/1", "b/1", "t", "{}", R"({"w":2})"},
      wal::UnlinkWhere{"a/1", "b/1", "t", R"({"w":3})"},
      wal::Unlink{"a/1", "b/1", "t"},
  };
  EXPECT_EQ(logged(), expected);
  EXPECT_EQ(db.edge_count(), 0u);
}

TEST_F(EdgeLogTest, ReplayedApplyRoutinesHaveTheCallsEffect) {
  Database replica;
  for (Database* target : {&db, &replica}) {
    // Both databases are filled through the edge store directly, which leaves the log of db out of
    // the preparation.
    DatabaseParts::edge_store(*target).insert_edge_with_meta("a/1", "b/1", "t", R"({"w":1})");
    DatabaseParts::edge_store(*target).insert_edge_with_meta("a/1", "b/1", "t", R"({"w":2})");
  }
  EXPECT_EQ(db.update_edge("a/1", "b/1", "t", R"({"w":1})", R"({"s":"x"})"), 1u);
  EXPECT_EQ(db.unlink_where("a/1", "b/1", "t", R"({"w":2})"), 1u);
  // The apply routines take the same texts as the public calls and must report the same counts.
  // replica has no log attached, as when entries are replayed.
  EXPECT_EQ(replica.apply_update_edge("a/1", "b/1", "t", R"({"w":1})", R"({"s":"x"})"), 1u);
  EXPECT_EQ(replica.apply_unlink_where("a/1", "b/1", "t", R"({"w":2})"), 1u);
  auto rows = [](const Database& d) {
    std::vector<std::string> out;
    for (const AdjEntry& e : *d.edge_store().outgoing(seahash("a/1"))) out.push_back(text_of(d.edge_meta_object(e)));
    return out;
  };
  // The edge with w = 1 gained s and kept w, since an update merges its fields, and the edge with
  // w = 2 is gone.
  EXPECT_EQ(rows(db), std::vector<std::string>{R"({"s":"x","w":1})"});
  EXPECT_EQ(rows(replica), rows(db));
}

}  // namespace
}  // namespace varnoke

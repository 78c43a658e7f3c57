/*
 * Tests the topology file set from end to end: the bytes the builder produces, the reader over
 * mapped files and the load into a Database. A typical case makes a small graph, turns it into
 * images with build_topology_files, and compares or damages those images. They then go through
 * write_set into a TempDir for TopologyFiles::open, or through buffers_of straight into
 * load_topology_into_memory. Node lists are kept in ascending id order, because the tests take an
 * entry's position in the list for its row in the files. The damage tests compute byte positions
 * from the layouts that the builder tests pin.
 */
#include "storage/topology.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/database_parts.h"
#include "core/topology_lookups.h"
#include "persist/topology_apply.h"
#include "storage/topology_builder.h"
#include "storage/topology_load.h"
#include "temp_dir.h"

namespace varnoke {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Copies the value's own memory, so the bytes come out in the host's order: on a little-endian
// host le32(2) is 02 00 00 00. le64 and f64 work the same way.
std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string f64(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// Pads the magic with zero bytes to 8, then adds version 2 and a zero word, 16 bytes in all. In
// the files with a 64-bit count, that count therefore sits at byte 16.
std::string header(std::string magic) {
  magic.resize(8, '\0');
  return magic + le32(2) + le32(0);
}
// Reads two hex digits at every third character, so the text must put one separator between bytes:
// "05 00" gives the bytes 5 and 0 from positions 0 and 3.
std::string hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 3)
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}
// Marks a 32-bit field of the expected images that refers to no collection, no spatial record or
// no metadata.
const std::string kNone = le32(0xFFFFFFFF);

// Nodes 10 "a/1" (collection a, spatial), 20 "b/2" (no collection), 30 "a/3"; edges a/1 -knows-> a/3
// with metadata, a/1 -likes-> b/2, a/3 -knows-> a/1.
std::vector<TopologyNodeEntry> fixture_nodes() {
  // These ids are small numbers and not hashes of the slugs, so the expected bytes can be written
  // by hand. They ascend, so 10, 20 and 30 take rows 0, 1 and 2.
  return {
      {10, "a/1", "a", SpatialMeta{1, 2, 3, 4, 5, 6}, 0, 5},
      {20, "b/2", "", std::nullopt, 5, 7},
      {30, "a/3", "a", std::nullopt, 12, 3},
  };
}
std::vector<TopologyEdgeEntry> fixture_edges() {
  // The edges of node 10 arrive with neighbour rows 2 and then 1, an order the builder has to
  // change, since a row block holds its neighbours ascending.
  return {{10, 30, "knows", R"({"w":1})"}, {10, 20, "likes", std::nullopt}, {30, 10, "knows", std::nullopt}};
}

// A node entry for `slug` with its real id.
TopologyNodeEntry node(std::string slug, std::string collection, std::uint64_t offset = 0, std::uint32_t length = 0) {
  // The reader and loader tests look nodes up by seahash of the slug, so the id has to be that
  // same hash.
  return {seahash(slug), slug, std::move(collection), std::nullopt, offset, length};
}
// Takes slugs and does not check them against a node list, so a slug without a node entry, such as
// "ghost/1", makes an edge that ends at an endpoint row.
TopologyEdgeEntry edge(std::string_view from, std::string_view to, std::string type,
                       std::optional<std::string> meta = {}) {
  return {seahash(from), seahash(to), std::move(type), std::move(meta)};
}
bool same_meta(const std::optional<SpatialMeta>& a, const std::optional<SpatialMeta>& b) {
  // If either side is empty, the two are equal only when both are. Past this line both hold a
  // value, so the dereferences below are defined. The doubles are compared exactly, since the
  // files store their eight bytes unchanged.
  if (!a || !b) return a.has_value() == b.has_value();
  return a->centroid_lat == b->centroid_lat && a->centroid_lon == b->centroid_lon &&
         a->bbox_min_lat == b->bbox_min_lat && a->bbox_min_lon == b->bbox_min_lon &&
         a->bbox_max_lat == b->bbox_max_lat && a->bbox_max_lon == b->bbox_max_lon;
}
// Puts the entries in row order. This has to happen before a position is used as a row number.
void sort_by_id(std::vector<TopologyNodeEntry>& nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
}

// Overwrites one byte in place (rewriting a whole file costs a flush on ext4).
void poke(const std::string& path, std::size_t pos, char value) {
  // Opening for input and output keeps the other bytes; a stream opened for output alone would cut
  // the file to nothing first.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(pos));
  file.put(value);
}

// Writes the images as compaction stages them (without syncing).
void write_set(const TempDir& dir, const TopologyImages& images) {
  // Pairs each file name with a pointer to its image, so no image is copied. A second call on the
  // same directory overwrites all ten files, which is how some tests swap a damaged set in.
  const std::pair<const char*, const std::string*> files[] = {{"nodes.bin", &images.nodes},
                                                              {"adj_fwd.bin", &images.adj_fwd},
                                                              {"adj_rev.bin", &images.adj_rev},
                                                              {"idx.bin", &images.idx},
                                                              {"slugs.bin", &images.slugs},
                                                              {"dict.bin", &images.dict},
                                                              {"spatial.bin", &images.spatial},
                                                              {"edgemeta.bin", &images.edgemeta},
                                                              {"collections.bin", &images.collections},
                                                              {"endpoints.bin", &images.endpoints}};
  for (const auto& [name, bytes] : files) write_bytes(dir.file(name), *bytes);
}

// ---- Builder: byte layouts ---------------------------------------------------------------------

TEST(TopologyBuilder, EmptySetHasOnlyHeadersCountsAndOneOffset) {
  // With no entries, a table of variable-length entries still holds one offset, the end of the
  // last entry. It equals the file size: 16 header bytes, 8 of count and 8 of offset give 32.
  const TopologyImages images = build_topology_files({}, {});
  EXPECT_EQ(images.nodes, header("VRNODE") + le64(0));
  EXPECT_EQ(images.idx, header("VRIDX") + le64(0));
  EXPECT_EQ(images.spatial, header("VRSPAT") + le64(0));
  EXPECT_EQ(images.slugs, header("VRSLUG") + le64(0) + le64(32));
  EXPECT_EQ(images.collections, header("VRCOLL") + le64(0) + le64(32));
  EXPECT_EQ(images.edgemeta, header("VREMET") + le64(0) + le64(32));
  // The adjacency files have one more word before the row offsets, the position where the row
  // blocks begin. Here it and the single offset are both 16 + 8 + 8 + 8 = 40.
  EXPECT_EQ(images.adj_fwd, header("VRADJF") + le64(0) + le64(40) + le64(40));
  EXPECT_EQ(images.adj_rev, header("VRADJR") + le64(0) + le64(40) + le64(40));
  // The two 32-bit counts belong to the two name lists, collections first and edge types second.
  EXPECT_EQ(images.dict, header("VRDICT") + le32(0) + le32(0));
  EXPECT_EQ(images.endpoints, header("VRENDP") + le64(0));
}

// The byte positions used in the damage tests follow from these layouts, so a change to a layout
// here has to be carried over to them.
TEST(TopologyBuilder, SmallSetMatchesTheLayoutByteForByte) {
  const TopologyImages images = build_topology_files(fixture_nodes(), fixture_edges());
  // A record is 32 bytes: id at 0, payload offset at 8, payload length at 16, collection id at 20,
  // spatial index at 24 and a zero word at 28. Node 10 alone has spatial metadata, so it holds
  // index 0 and the other two hold the none value.
  EXPECT_EQ(images.nodes, header("VRNODE") + le64(3) +                                      //
                              le64(10) + le64(0) + le32(5) + le32(0) + le32(0) + le32(0) +  //
                              le64(20) + le64(5) + le32(7) + kNone + kNone + le32(0) +      //
                              le64(30) + le64(12) + le32(3) + le32(0) + kNone + le32(0));
  EXPECT_EQ(images.spatial, header("VRSPAT") + le64(1) + f64(1) + f64(2) + f64(3) + f64(4) + f64(5) + f64(6));
  // A name is a 16-bit length followed by its text. An id is the position in its own list: "a" is
  // collection 0, knows is type 0 and likes is type 1.
  EXPECT_EQ(images.dict, header("VRDICT") + le32(1) + hex("01 00") + "a" + le32(2) + hex("05 00") + "knows" +
                             hex("05 00") + "likes");
  // One entry needs two offsets, so its text starts at 24 + 2 * 8 = 40, and its 7 bytes end at 47.
  EXPECT_EQ(images.edgemeta, header("VREMET") + le64(1) + le64(40) + le64(47) + R"({"w":1})");
  // Row 0 holds b/2 (likes) before a/3 (knows, metadata 0): neighbour rows ascending.
  EXPECT_EQ(images.adj_fwd, header("VRADJF") + le64(3) + le64(64) + le64(64) + le64(84) + le64(85) + le64(96) +
                                hex("02 00 01 01") + le32(1) + le32(0) + kNone + le32(0) +  //
                                hex("00") +                                                 //
                                hex("01 00 00") + le32(0) + kNone);
  // The same three edges filed under their targets: row 0 is reached from row 2, and rows 1 and 2
  // from row 0. Metadata index 0 appears here too, so both directions refer to one stored text.
  EXPECT_EQ(images.adj_rev, header("VRADJR") + le64(3) + le64(64) + le64(64) + le64(75) + le64(86) + le64(97) +
                                hex("01 00 02") + le32(0) + kNone +  //
                                hex("01 00 00") + le32(1) + kNone +  //
                                hex("01 00 00") + le32(0) + le32(0));
  EXPECT_EQ(images.idx, header("VRIDX") + le64(3) + le64(10) + le64(0) + le64(20) + le64(1) + le64(30) + le64(2));
  EXPECT_EQ(images.slugs, header("VRSLUG") + le64(3) + le64(56) + le64(59) + le64(62) + le64(65) + "a/1b/2a/3");
  // The member rows 0 and 2 are coded like neighbours: a count of 2, one tag byte, then the
  // differences 0 and 2. That makes four bytes, from 40 to 44.
  EXPECT_EQ(images.collections, header("VRCOLL") + le64(1) + le64(40) + le64(44) + hex("02 00 00 02"));
  EXPECT_EQ(images.endpoints, header("VRENDP") + le64(0));
}

// A value takes 1, 2, 4 or 8 bytes, named by a tag of 0 to 3. The cases lie on both sides of each
// limit: 255 fits in one byte and 256 needs two.
TEST(TopologyBuilder, TaggedWidthsTakeTheLeastWidthThatHoldsEachValue) {
  struct Case {
    std::uint64_t value;
    std::string tag;
    std::string bytes;
  };
  const Case cases[] = {
      {255, hex("00"), hex("ff")},
      {256, hex("01"), hex("00 01")},
      {65535, hex("01"), hex("ff ff")},
      {65536, hex("02"), hex("00 00 01 00")},
      {0xFFFFFFFF, hex("02"), hex("ff ff ff ff")},
      {0x100000000, hex("03"), hex("00 00 00 00 01 00 00 00")},
  };
  for (const Case& c : cases) {
    std::string tags, bytes;
    const std::uint64_t values[] = {c.value};
    encode_tagged_widths(values, tags, bytes);
    EXPECT_EQ(tags, c.tag) << c.value;
    EXPECT_EQ(bytes, c.bytes) << c.value;
  }
  // Five values: two tag bytes, the first value in the lowest bits, unused bits zero.
  std::string tags, bytes;
  const std::uint64_t values[] = {1, 300, 70000, 0x100000000, 2};
  encode_tagged_widths(values, tags, bytes);
  // The tags are 0, 1, 2, 3 and 0. The first four pack into one byte as 0 + (1 << 2) + (2 << 4) +
  // (3 << 6) = 228, which is 0xe4; the fifth opens a second byte.
  EXPECT_EQ(tags, hex("e4 00"));
  EXPECT_EQ(bytes.size(), 1u + 2 + 4 + 8 + 1);
}

// Ids 1 to 301 take rows 0 to 300, so node 1 has edges to rows 300, 5 and 300. Sorted, these are
// 5, 300 and 300, stored as the differences 5, 295 and 0, of which 295 alone needs two bytes.
TEST(TopologyBuilder, RowBlockOfNeighboursFiveThreeHundredThreeHundred) {
  std::vector<TopologyNodeEntry> nodes;
  for (std::uint64_t id = 1; id <= 301; ++id) nodes.push_back({id, "n/" + std::to_string(id), "", std::nullopt, 0, 0});
  const std::vector<TopologyEdgeEntry> edges = {
      {1, 301, "t", "{}"}, {1, 6, "t", std::nullopt}, {1, 301, "t", std::nullopt}};
  const TopologyImages images = build_topology_files(nodes, edges);
  // Row offsets start at byte 32, so the words at 32 and 40 are the start and the end of row 0's
  // block.
  const std::uint64_t start = read_u64_at(images.adj_fwd, 32), end = read_u64_at(images.adj_fwd, 40);
  // Tag byte 04 gives the second difference two bytes, and 27 01 is 295. Parallel edges keep their
  // input order: the edge with "{}" was given before its twin, so reference 0 comes before the
  // last none value.
  EXPECT_EQ(images.adj_fwd.substr(start, end - start),
            hex("03 04 05 27 01 00") + le32(0) + le32(0) + le32(0) + kNone + le32(0) + kNone);
  // Rows without edges are the single byte 0.
  EXPECT_EQ(read_u64_at(images.adj_fwd, 56) - read_u64_at(images.adj_fwd, 48), 1u);
}

TEST(TopologyBuilder, EdgesToNodesThatDoNotExistAreKeptAsEndpointRows) {
  std::vector<TopologyNodeEntry> nodes = {node("a/1", "a")};
  // Ids 7 and 99 have no node entry, and the second edge has no node at either end. Both edges
  // lead to 99, yet it gets one endpoint row.
  const std::vector<TopologyEdgeEntry> edges = {{seahash("a/1"), 99, "ghost", R"({"k":2})"},
                                                {7, 99, "void", std::nullopt}};
  const TopologyImages images = build_topology_files(nodes, edges);
  // Endpoint ids are stored ascending, not in the order the edges name them, which is 99 before 7.
  EXPECT_EQ(images.endpoints, header("VRENDP") + le64(2) + le64(7) + le64(99));
  EXPECT_EQ(images.dict,
            header("VRDICT") + le32(1) + hex("01 00") + "a" + le32(2) + hex("05 00") + "ghost" + hex("04 00") + "void");
  EXPECT_EQ(read_u64_at(images.adj_fwd, 16), 3u);  // one node row and two endpoint rows
  // Endpoints add rows to the adjacency files but neither a node record nor an id pair, so both
  // counts stay at 1.
  EXPECT_EQ(read_u64_at(images.nodes, 16), 1u);
  EXPECT_EQ(read_u64_at(images.idx, 16), 1u);
}

TEST(TopologyBuilder, RefusesNamesLongerThanADictEntryHolds) {
  // The length in front of a name has 16 bits, so 65535 bytes is the longest name that fits.
  // Collection names and edge types have the same limit.
  const std::string long_name(65536, 'x');
  EXPECT_THROW(build_topology_files(std::vector{node("a/1", long_name)}, {}), Error);
  EXPECT_THROW(build_topology_files(std::vector{node("a/1", "a")}, std::vector{edge("a/1", "a/1", long_name)}), Error);
  EXPECT_NO_THROW(build_topology_files(std::vector{node("a/1", std::string(65535, 'x'))}, {}));
}

// ---- Reader: round trip ------------------------------------------------------------------------

struct Graph {
  // Sorted by id before a graph is returned, so nodes[i] is row i in the files built from it.
  std::vector<TopologyNodeEntry> nodes;
  std::vector<TopologyEdgeEntry> edges;
};

// Gathers the cases that the reader and loader tests share: two collections, a node without one,
// one spatial record, two parallel edges of the same type, and the slugs user/nobody and ghost/1,
// which occur in edges alone.
Graph realistic_graph() {
  Graph g;
  g.nodes = {node("user/ann", "user", 0, 10), node("user/bob", "user", 10, 11), node("city/oslo", "city", 21, 12),
             node("loose/x", "", 33, 4)};
  // Index 2 is city/oslo only until the sort, so the metadata has to be set first.
  g.nodes[2].spatial_meta = SpatialMeta{59.9, 10.7, 59.8, 10.6, 60.0, 10.8};
  sort_by_id(g.nodes);
  g.edges = {edge("user/ann", "user/bob", "knows", R"({"since":2020})"), edge("user/ann", "user/bob", "knows"),
             edge("user/bob", "city/oslo", "lives_in", R"({"_key":"home","note":"x"})"),
             edge("user/ann", "user/nobody", "follows", R"("text meta")"), edge("ghost/1", "user/ann", "haunts")};
  return g;
}

// Returns plain tuples of neighbour, type hash and metadata reference, which compare and sort on
// their own. The search goes by the slug's hash, so it works for endpoints as well as nodes, and
// an unknown slug gives an empty list.
std::vector<std::tuple<NodeId, std::uint64_t, MetaRef>> edges_of(const TopologyFiles& files, EdgeDirection direction,
                                                                 std::string_view slug) {
  std::vector<AdjEntry> out;
  files.append_edges(direction, seahash(slug), out);
  std::vector<std::tuple<NodeId, std::uint64_t, MetaRef>> triples;
  for (const AdjEntry& e : out) triples.emplace_back(e.neighbour, e.type_id, e.meta);
  return triples;
}

std::string meta_text(const TopologyFiles& files, MetaRef ref) {
  if (ref == kNoMeta) return "none";
  // The low 31 bits of a reference are the index of its entry in edgemeta.bin: low bits 0x80000002
  // name entry 2. The result "missing" keeps a text that cannot be read apart from an edge that
  // has none.
  return std::string(files.edge_meta_text(static_cast<std::uint32_t>(ref) & 0x7FFFFFFF).value_or("missing"));
}

TEST(TopologyFiles, RoundTripGivesNodesSlugsCollectionsAdjacencyAndMetadata) {
  TempDir dir;
  const Graph g = realistic_graph();
  write_set(dir, build_topology_files(g.nodes, g.edges));
  const TopologyFiles files = TopologyFiles::open(dir.path());
  ASSERT_EQ(files.node_count(), 4u);
  EXPECT_EQ(files.nodes_version(), 2u);
  EXPECT_EQ(files.endpoint_count(), 2u);  // ghost/1 and user/nobody

  for (std::uint64_t row = 0; row < g.nodes.size(); ++row) {
    const TopologyNodeEntry& want = g.nodes[row];
    ASSERT_EQ(files.find_row(want.node_id), row) << want.slug;
    const std::optional<NodeRecord> record = files.node_record(row);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->node_id, want.node_id);
    EXPECT_EQ(record->payload_offset, want.payload_offset);
    EXPECT_EQ(record->payload_len, want.payload_len);
    EXPECT_EQ(files.slug(row), want.slug);
    EXPECT_TRUE(same_meta(files.spatial_meta_of_row(row), want.spatial_meta)) << want.slug;
    const std::uint32_t cid = record->collection_id;
    // A node outside any collection holds kTopologyNone, which must not be used as an index, so it
    // is mapped to the empty name first.
    EXPECT_EQ(cid == kTopologyNone ? "" : files.collection_names().at(cid), want.collection);
  }
  // Row 4 is the first endpoint row. It has adjacency, but no node record.
  EXPECT_FALSE(files.node_record(4));
  EXPECT_FALSE(files.find_row(seahash("user/nobody")));  // an endpoint is not a node
  EXPECT_FALSE(files.find_row(seahash("user/carl")));

  std::vector<NodeId> users = {seahash("user/ann"), seahash("user/bob")};
  // A collection lists its ids ascending, and which of the two hashes is smaller is not evident
  // from the slugs.
  std::sort(users.begin(), users.end());
  EXPECT_EQ(files.collection_node_ids(seahash("user")), users);
  EXPECT_EQ(files.collection_node_ids(seahash("city")), std::vector<NodeId>{seahash("city/oslo")});
  EXPECT_FALSE(files.collection_node_ids(seahash("nothing")));
  std::vector<NodeId> visited;
  // Returning false ends the walk after one id. The call below still returns true, because its
  // result tells whether the collection exists and not whether the walk reached the end.
  const auto first_only = [&](NodeId id) {
    visited.push_back(id);
    return false;
  };
  EXPECT_TRUE(files.visit_collection_node_ids(seahash("user"), first_only));
  EXPECT_EQ(visited, std::vector<NodeId>{users.front()});
  EXPECT_FALSE(files.visit_collection_node_ids(seahash("nothing"), first_only));
  // Still 1: for an unknown collection the visitor is not called.
  EXPECT_EQ(visited.size(), 1u);

  // The reader gives a type as the hash of its name and not as its index in dict.bin.
  const std::uint64_t knows = seahash("knows"), lives_in = seahash("lives_in"), follows = seahash("follows"),
                      haunts = seahash("haunts");
  auto out_ann = edges_of(files, EdgeDirection::Outgoing, "user/ann");
  ASSERT_EQ(out_ann.size(), 3u);
  std::sort(out_ann.begin(), out_ann.end());
  std::vector<std::pair<NodeId, std::string>> ann_targets;
  for (const auto& [to, type, meta] : out_ann) {
    EXPECT_TRUE(type == knows || type == follows);
    ann_targets.emplace_back(to, meta_text(files, meta));
  }
  // The two edges to user/bob differ in their metadata alone, so this search and the next together
  // show that neither was merged into the other.
  EXPECT_NE(std::find(ann_targets.begin(), ann_targets.end(),
                      std::pair<NodeId, std::string>{seahash("user/bob"), R"({"since":2020})"}),
            ann_targets.end());
  EXPECT_NE(
      std::find(ann_targets.begin(), ann_targets.end(), std::pair<NodeId, std::string>{seahash("user/bob"), "none"}),
      ann_targets.end());
  EXPECT_NE(std::find(ann_targets.begin(), ann_targets.end(),
                      std::pair<NodeId, std::string>{seahash("user/nobody"), R"("text meta")"}),
            ann_targets.end());

  const auto in_oslo = edges_of(files, EdgeDirection::Incoming, "city/oslo");
  ASSERT_EQ(in_oslo.size(), 1u);
  EXPECT_EQ(std::get<0>(in_oslo[0]), seahash("user/bob"));
  EXPECT_EQ(std::get<1>(in_oslo[0]), lives_in);
  EXPECT_EQ(meta_text(files, std::get<2>(in_oslo[0])), R"({"_key":"home","note":"x"})");
  EXPECT_LT(std::get<2>(in_oslo[0]), -1);  // a reference into edgemeta.bin

  // Endpoints keep their edges in both directions.
  const auto in_nobody = edges_of(files, EdgeDirection::Incoming, "user/nobody");
  ASSERT_EQ(in_nobody.size(), 1u);
  EXPECT_EQ(std::get<0>(in_nobody[0]), seahash("user/ann"));
  const auto out_ghost = edges_of(files, EdgeDirection::Outgoing, "ghost/1");
  ASSERT_EQ(out_ghost.size(), 1u);
  EXPECT_EQ(out_ghost[0], std::make_tuple(seahash("user/ann"), haunts, kNoMeta));
  const auto in_ann = edges_of(files, EdgeDirection::Incoming, "user/ann");
  ASSERT_EQ(in_ann.size(), 1u);
  EXPECT_EQ(std::get<0>(in_ann[0]), seahash("ghost/1"));
  EXPECT_TRUE(edges_of(files, EdgeDirection::Outgoing, "loose/x").empty());
  EXPECT_TRUE(edges_of(files, EdgeDirection::Outgoing, "user/carl").empty());
}

TEST(TopologyFiles, FindRowSearchesAcrossBlocksOf256) {
  // The sizes are one entry, one less than a block, a block, one more, and several blocks. Ids are
  // the even numbers from 100: 0 and 99 lie before the first, 101 lies in a gap (or past the end
  // when n is 1), and 100 + 2 * n lies just after the last.
  for (std::uint64_t n : {1u, 255u, 256u, 257u, 1000u}) {
    TempDir dir;
    std::vector<TopologyNodeEntry> nodes;
    for (std::uint64_t i = 0; i < n; ++i)
      nodes.push_back({100 + 2 * i, "n/" + std::to_string(i), "", std::nullopt, 0, 0});
    write_set(dir, build_topology_files(nodes, {}));
    const TopologyFiles files = TopologyFiles::open(dir.path());
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(files.find_row(100 + 2 * i), i) << n;
    EXPECT_FALSE(files.find_row(0));
    EXPECT_FALSE(files.find_row(99));
    EXPECT_FALSE(files.find_row(101));
    EXPECT_FALSE(files.find_row(100 + 2 * n));
  }
}

TEST(TopologyFiles, OptionalFilesMayBeMissing) {
  TempDir dir;
  const Graph g = realistic_graph();
  write_set(dir, build_topology_files(g.nodes, g.edges));
  for (std::string_view name : {"edgemeta.bin", "spatial.bin"}) std::filesystem::remove(dir.file(name));
  const TopologyFiles files = TopologyFiles::open(dir.path());
  for (std::uint64_t row = 0; row < files.node_count(); ++row) EXPECT_FALSE(files.spatial_meta_of_row(row));
  // The edges themselves still come back, since they are stored in the adjacency files; it is the
  // text behind a reference that cannot be found.
  for (const auto& [to, type, meta] : edges_of(files, EdgeDirection::Outgoing, "user/ann")) {
    EXPECT_FALSE(files.edge_meta_text(static_cast<std::uint32_t>(meta) & 0x7FFFFFFF));
  }

  // Without endpoints.bin (a set written before endpoints), edges to endpoint rows are passed over.
  std::filesystem::remove(dir.file("endpoints.bin"));
  const TopologyFiles without = TopologyFiles::open(dir.path());
  EXPECT_EQ(without.endpoint_count(), 0u);
  // Two of user/ann's three edges remain, both to user/bob. The one to user/nobody leads to an
  // endpoint row, whose id was in the removed file.
  EXPECT_EQ(edges_of(without, EdgeDirection::Outgoing, "user/ann").size(), 2u);

  std::filesystem::remove(dir.file("collections.bin"));
  try {
    // The reader needs collections.bin, unlike map_topology_files, which gives an empty buffer in
    // its place. The error has to keep the system's error number.
    TopologyFiles::open(dir.path());
    FAIL() << "opened without collections.bin";
  } catch (const IoError& error) {
    EXPECT_EQ(error.os_errno(), ENOENT);
  }
}

TEST(TopologyFiles, VersionOneRecordsTakeTheirIdsFromTheSlugs) {
  TempDir dir;
  const Graph g = realistic_graph();
  TopologyImages images = build_topology_files(g.nodes, g.edges);
  std::string v1 = header("VRNODE").replace(8, 4, le32(1)) + le64(g.nodes.size());
  for (const TopologyNodeEntry& n : g.nodes) {
    // Builds a 24-byte record: payload offset, payload length, collection id, spatial index and a
    // zero word, with no node id. The two middle fields are copied from bytes 20 to 27 of the
    // 32-byte record, and the pointer difference gives the row.
    v1 += le64(n.payload_offset) + le32(n.payload_len) + images.nodes.substr(24 + 32 * (&n - g.nodes.data()) + 20, 8) +
          le32(0);
  }
  // Assigned after the loop, because the loop still copies fields out of the version 2 records in
  // images.nodes.
  images.nodes = v1;
  write_set(dir, images);
  const TopologyFiles files = TopologyFiles::open(dir.path());
  EXPECT_EQ(files.nodes_version(), 1u);
  for (std::uint64_t row = 0; row < g.nodes.size(); ++row) {
    EXPECT_EQ(files.node_record(row)->node_id, seahash(g.nodes[row].slug));
    EXPECT_EQ(files.node_record(row)->payload_len, g.nodes[row].payload_len);
    EXPECT_TRUE(same_meta(files.spatial_meta_of_row(row), g.nodes[row].spatial_meta));
  }
  EXPECT_EQ(edges_of(files, EdgeDirection::Incoming, "city/oslo").size(), 1u);

  Database db;
  // The load into memory has to derive the ids from the slugs as the reader does: user/bob is
  // found by its hash, with the payload offset 10 that the graph gave it.
  load_topology_into_memory(db, buffers_of(images));
  EXPECT_EQ(db.nodes().size(), 4u);
  EXPECT_EQ(db.nodes().find(seahash("user/bob"))->payload_offset, 10u);
}

// ---- Damaged sets ------------------------------------------------------------------------------

std::string open_error(const std::string& dir) {
  // Only an IoError becomes text. Another exception leaves the function and fails the test that
  // called it.
  try {
    TopologyFiles::open(dir);
  } catch (const IoError& error) {
    return error.what();
  }
  return "opened";
}

// The error of the first read of a collection's row list after an open that succeeded.
std::string list_error(const std::string& dir) {
  try {
    const TopologyFiles files = TopologyFiles::open(dir);
    // Reads twice and passes over the first failure. If the second read went through, the function
    // would return "read" and the caller's comparison would fail.
    for (int read = 0; read < 2; ++read) {
      try {
        files.collection_node_ids(seahash("user"));
      } catch (const IoError& error) {
        if (read == 1) return error.what();  // a list found damaged stays refused
      }
    }
  } catch (const IoError& error) {
    // The prefix keeps a failure of the open from passing for a failure of the read.
    return std::string("open: ") + error.what();
  }
  return "read";
}

TEST(TopologyFiles, HeaderChecksGiveTheirMessages) {
  TempDir dir;
  const Graph g = realistic_graph();
  const TopologyImages images = build_topology_files(g.nodes, g.edges);
  write_set(dir, images);

  // The replacement is made in a temporary copy, so images stays whole and can restore the file
  // before the next step.
  write_bytes(dir.file("nodes.bin"), std::string(images.nodes).replace(8, 4, le32(3)));
  EXPECT_EQ(open_error(dir.path()), "topology: version 3 newer than supported 2");
  write_bytes(dir.file("nodes.bin"), std::string(images.nodes).replace(8, 4, le32(0)));
  // Version 0 reads 24-byte records: the 32-byte ones fit, but misread they disagree with the lists,
  // which are checked before the first one is read.
  EXPECT_EQ(list_error(dir.path()), "topology: damaged collections.bin: its row lists disagree with nodes.bin");
  write_bytes(dir.file("nodes.bin"), images.nodes);

  // The length 8 is given because a string made from the literal alone would stop at the first
  // zero byte. The two adjacency files share a layout, so the magic is what tells one from the
  // other.
  write_bytes(dir.file("adj_rev.bin"), std::string(images.adj_rev).replace(0, 8, std::string("VRADJF\0\0", 8)));
  EXPECT_EQ(open_error(dir.path()), "topology: bad or missing magic");
  write_bytes(dir.file("adj_rev.bin"), images.adj_rev);
  // Six bytes do not fill the 8-byte magic, and the file is refused for its magic and not for its
  // length.
  write_bytes(dir.file("dict.bin"), "VRDICT");
  EXPECT_EQ(open_error(dir.path()), "topology: bad or missing magic");
}

TEST(TopologyFiles, TruncatedFilesFailTheOpenWithAClearError) {
  const Graph g = realistic_graph();
  const TopologyImages images = build_topology_files(g.nodes, g.edges);
  struct Case {
    const char* file;
    const std::string* image;
    // Bytes kept from the front of the image. Several cases stop one byte short of a whole table:
    // four id pairs end at 24 + 16 * 4 = 88, and the idx.bin case keeps 87.
    std::size_t keep;
    const char* message;
  };
  // The sizes follow from realistic_graph. Four nodes and two endpoints give six adjacency rows
  // with seven offsets, so that table ends at 32 + 8 * 7 = 88. In dict.bin the first collection
  // name starts at byte 22, after a 4-byte count and a 2-byte length; both collection names have
  // four letters, so 25 bytes cut off the last one.
  const Case cases[] = {
      {"nodes.bin", &images.nodes, 20, "topology: damaged nodes.bin: the file ends before its count"},
      {"nodes.bin", &images.nodes, 24 + 32 * 3 + 31,
       "topology: damaged nodes.bin: the node records run past the end of the file"},
      {"idx.bin", &images.idx, 24 + 16 * 4 - 1, "topology: damaged idx.bin: the id pairs run past the end of the file"},
      {"slugs.bin", &images.slugs, 24 + 8 * 5 - 1,
       "topology: damaged slugs.bin: the offset table runs past the end of the file"},
      {"adj_fwd.bin", &images.adj_fwd, 32 + 8 * 7 - 1,
       "topology: damaged adj_fwd.bin: the row offsets run past the end of the file"},
      {"adj_rev.bin", &images.adj_rev, 40,
       "topology: damaged adj_rev.bin: the row offsets run past the end of the file"},
      {"dict.bin", &images.dict, 18, "topology: damaged dict.bin: a name list runs past the end of the file"},
      {"dict.bin", &images.dict, 25, "topology: damaged dict.bin: a name runs past the end of the file"},
      {"collections.bin", &images.collections, 40,
       "topology: damaged collections.bin: the offset table runs past the end of the file"},
      {"edgemeta.bin", &images.edgemeta, 30,
       "topology: damaged edgemeta.bin: the offset table runs past the end of the file"},
      {"spatial.bin", &images.spatial, 60, "topology: damaged spatial.bin: the records run past the end of the file"},
      {"endpoints.bin", &images.endpoints, 30, "topology: damaged endpoints.bin: the ids run past the end of the file"},
      {"endpoints.bin", &images.endpoints, 10, "topology: bad or missing magic"},
      // Cut within the entries, after a whole offset table.
      {"slugs.bin", &images.slugs, images.slugs.size() - 1,
       "topology: damaged slugs.bin: the entries run past the end of the file"},
      {"adj_fwd.bin", &images.adj_fwd, images.adj_fwd.size() - 1,
       "topology: damaged adj_fwd.bin: the entries run past the end of the file"},
      {"collections.bin", &images.collections, images.collections.size() - 1,
       "topology: damaged collections.bin: the entries run past the end of the file"},
      {"edgemeta.bin", &images.edgemeta, images.edgemeta.size() - 1,
       "topology: damaged edgemeta.bin: the entries run past the end of the file"},
      // An optional file cut to nothing is not a missing one.
      {"endpoints.bin", &images.endpoints, 0, "topology: damaged endpoints.bin: the file is empty"},
      {"spatial.bin", &images.spatial, 0, "topology: damaged spatial.bin: the file is empty"},
  };
  // Each case gets its own directory, in which one file is cut and the other nine are whole, so no
  // damage carries over.
  for (const Case& c : cases) {
    TempDir dir;
    write_set(dir, images);
    write_bytes(dir.file(c.file), c.image->substr(0, c.keep));
    EXPECT_EQ(open_error(dir.path()), c.message) << c.file << " " << c.keep;
  }
}

TEST(TopologyFiles, AnOptionalFileCutToNothingFailsTheLoad) {
  const Graph g = realistic_graph();
  const TopologyImages images = build_topology_files(g.nodes, g.edges);
  TempDir dir;
  write_set(dir, images);
  // The file still exists, at length zero. Taking it for a missing optional file would silently
  // drop the edges that end at endpoints, so the mapping has to refuse it as the open does.
  write_bytes(dir.file("endpoints.bin"), "");
  try {
    map_topology_files(dir.path());
    FAIL() << "mapped an empty endpoints.bin";
  } catch (const IoError& error) {
    EXPECT_STREQ(error.what(), "topology: damaged endpoints.bin: the file is empty");
  }
}

TEST(TopologyFiles, CorruptedOffsetsReadAsAbsentAndFailTheLoad) {
  TempDir dir;
  const Graph g = realistic_graph();
  TopologyImages images = build_topology_files(g.nodes, g.edges);
  const std::uint64_t far = 1u << 30;
  images.adj_fwd.replace(32, 8, le64(far));  // row 0's block starts past the end
  images.slugs.replace(32, 8, le64(far));    // row 1's slug ends past the end
  write_set(dir, images);
  // The open accepts this set; a damaged offset shows when a row that uses it is read, and the
  // other rows stay readable.
  const TopologyFiles files = TopologyFiles::open(dir.path());
  EXPECT_TRUE(files.adjacency_of_row(EdgeDirection::Outgoing, 0).empty());
  // The second slug offset is both the end of row 0's slug and the start of row 1's, so one bad
  // value takes both. Row 2 lies between the third and fourth offsets and still reads.
  EXPECT_FALSE(files.slug(0));
  EXPECT_FALSE(files.slug(1));
  EXPECT_TRUE(files.slug(2));
  EXPECT_TRUE(files.collection_node_ids(seahash("user")));

  // A collection list that cannot be read fails every read of a list: the paged reads list members
  // from it.
  images.collections.replace(24, 16, le64(far) + le64(far));
  write_set(dir, images);
  EXPECT_EQ(list_error(dir.path()), "topology: damaged collections.bin: a row list is cut short");

  Database db;
  // The load is stricter than the accessors: it throws on the same offsets that they read as
  // absent, and the database is left without a node or an edge.
  EXPECT_THROW(load_topology_into_memory(db, buffers_of(images)), IoError);
  EXPECT_TRUE(db.nodes().empty());
  EXPECT_EQ(db.edge_store().edge_count(), 0u);
}

// The open reads no id pair; a search checks the pair it finds against nodes.bin, and a miss asks
// nodes.bin whether it holds the id. A damaged pair fails each search that reaches it or misses the
// node it lost, and nothing else.
TEST(TopologyFiles, ADamagedIdPairFailsTheSearchesThatNeedIt) {
  const Graph g = realistic_graph();
  const TopologyImages images = build_topology_files(g.nodes, g.edges);
  struct Case {
    const char* what;
    std::size_t at;  // the byte flipped
    std::uint8_t bit;
  };
  // Pair 1 (id, row): its id's low byte, its row.
  const Case cases[] = {{"an id", 24 + 16, 0x01}, {"a row", 24 + 16 + 8, 0x02}};
  for (const Case& c : cases) {
    TempDir dir;
    TopologyImages damaged = images;
    // Flipping 0x02 turns row 1 into row 3, so the pair leads to another node's record. Flipping
    // 0x01 changes the stored id, so the search misses, and nodes.bin then shows that the id does
    // exist.
    damaged.idx[c.at] = static_cast<char>(damaged.idx[c.at] ^ c.bit);
    write_set(dir, damaged);
    const TopologyFiles files = TopologyFiles::open(dir.path());
    const NodeId lost = g.nodes[1].node_id;
    // The second search has to fail like the first: the failure must not be remembered as a miss.
    for (int search = 0; search < 2; ++search) {
      try {
        files.find_row(lost);
        ADD_FAILURE() << c.what << ": found a node through a damaged pair";
      } catch (const IoError& error) {
        const std::string said = error.what();
        EXPECT_EQ(said, "topology: damaged idx.bin: its id pairs disagree with nodes.bin") << c.what;
      }
      std::vector<std::optional<std::uint64_t>> rows(1);
      // The batch search has to make the same check as the single one.
      EXPECT_THROW(files.find_rows(std::span<const NodeId>(&lost, 1), rows), IoError) << c.what;
    }
    // The other three pairs are whole, so their nodes are still found, and an id that belongs to
    // no node gives an ordinary miss and not an error.
    for (std::size_t i : {0, 2, 3}) EXPECT_EQ(files.find_row(g.nodes[i].node_id), i) << c.what;
    EXPECT_FALSE(files.find_row(seahash("user/nobody"))) << c.what;
  }

  // Version-1 records hold no id to ask on a miss: their pairs are checked at the open.
  TopologyImages v1 = images;
  v1.nodes = header("VRNODE").replace(8, 4, le32(1)) + le64(g.nodes.size());
  for (std::size_t row = 0; row < g.nodes.size(); ++row) {
    v1.nodes += le64(g.nodes[row].payload_offset) + le32(g.nodes[row].payload_len) +
                images.nodes.substr(24 + 32 * row + 20, 8) + le32(0);
  }
  TempDir dir;
  write_set(dir, v1);
  // Opened once undamaged, which shows that the error below comes from the flipped byte and not
  // from the records built by hand.
  EXPECT_EQ(TopologyFiles::open(dir.path()).find_row(g.nodes[1].node_id), 1u);
  v1.idx[24 + 16] = static_cast<char>(v1.idx[24 + 16] ^ 0x01);
  write_set(dir, v1);
  EXPECT_EQ(open_error(dir.path()), "topology: damaged idx.bin: its id pairs disagree with nodes.bin");
}

TEST(TopologyFiles, RowBlockWithAnImpossibleCountHasNoEdges) {
  const Graph g = realistic_graph();
  TopologyImages images = build_topology_files(g.nodes, g.edges);
  // This count includes the endpoint rows, so it is larger than g.nodes.size().
  const std::uint64_t rows = read_u64_at(images.adj_fwd, 16);
  for (std::uint64_t row = 0; row < rows; ++row) {
    const std::uint64_t start = read_u64_at(images.adj_fwd, 32 + 8 * row);
    const std::uint64_t end = read_u64_at(images.adj_fwd, 40 + 8 * row);
    // A row without edges is a single byte and is left alone. 0x7F claims 127 edges, whose types
    // and metadata references would need 127 * 8 = 1016 bytes, while the longest block here holds
    // three edges.
    if (end - start > 1) images.adj_fwd[start] = 0x7F;  // more edges than the block holds
  }
  TempDir dir;
  write_set(dir, images);
  const TopologyFiles files = TopologyFiles::open(dir.path());
  for (std::uint64_t row = 0; row < rows; ++row)
    EXPECT_TRUE(files.adjacency_of_row(EdgeDirection::Outgoing, row).empty());
  Database db;
  // The accessors give an empty list for such a block, but the load refuses the whole set.
  EXPECT_THROW(load_topology_into_memory(db, buffers_of(images)), IoError);
}

// Every byte of every image overwritten in turn: the load either succeeds or throws IoError, and
// never reads outside a buffer (run under ASan to see the difference).
TEST(TopologyFiles, NoSingleCorruptByteMakesTheLoadOrTheAccessorsFault) {
  const Graph g = realistic_graph();
  const TopologyImages clean = build_topology_files(g.nodes, g.edges);
  // Pointers to members let one loop reach each of the ten images in turn.
  std::string TopologyImages::*members[] = {
      &TopologyImages::nodes,       &TopologyImages::adj_fwd,  &TopologyImages::adj_rev, &TopologyImages::idx,
      &TopologyImages::slugs,       &TopologyImages::dict,     &TopologyImages::spatial, &TopologyImages::edgemeta,
      &TopologyImages::collections, &TopologyImages::endpoints};
  for (auto member : members) {
    for (std::size_t pos = 0; pos < (clean.*member).size(); ++pos) {
      for (char value : {'\xff', '\x80'}) {
        // Starts from the clean set each time, so at most one byte differs.
        TopologyImages images = clean;
        (images.*member)[pos] = value;
        Database db;
        try {
          // An exception other than IoError would escape and fail the test. The result of a load
          // that succeeds is not compared, because a changed byte, for example in a payload
          // length, can still leave a readable set.
          load_topology_into_memory(db, buffers_of(images));
        } catch (const IoError&) {
        }
      }
    }
  }
  // The accessors over the mapped files.
  TempDir dir;
  write_set(dir, clean);
  const std::pair<const char*, std::string TopologyImages::*> files_to_damage[] = {
      {"adj_fwd.bin", &TopologyImages::adj_fwd},
      {"slugs.bin", &TopologyImages::slugs},
      {"collections.bin", &TopologyImages::collections},
      {"idx.bin", &TopologyImages::idx},
      {"nodes.bin", &TopologyImages::nodes},
      {"edgemeta.bin", &TopologyImages::edgemeta}};
  for (const auto& [name, member] : files_to_damage) {
    // Begins after the magic and the version, which have a test of their own above.
    for (std::size_t pos = 16; pos < (clean.*member).size(); ++pos) {
      poke(dir.file(name), pos, '\xff');
      try {
        const TopologyFiles files = TopologyFiles::open(dir.path());
        // Goes one row past the last endpoint, so the accessors are also asked for a row that does
        // not exist. The bound comes from the opened files, whose counts may be the damaged bytes.
        for (std::uint64_t row = 0; row < files.node_count() + files.endpoint_count() + 1; ++row) {
          files.node_record(row);
          files.slug(row);
          files.spatial_meta_of_row(row);
          for (EdgeDirection d : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
            for (const TopologyAdjEntry& e : files.adjacency_of_row(d, row)) {
              files.resolve(e);
              files.edge_meta_text(e.meta_ref);
            }
          }
        }
        for (const std::string& collection : files.collection_names()) files.collection_node_ids(seahash(collection));
        for (const TopologyNodeEntry& n : g.nodes) files.find_row(n.node_id);
      } catch (const IoError&) {
      }
      // Restores the byte once the try block has ended and the reader is destroyed, so each round
      // again starts from clean files.
      poke(dir.file(name), pos, (clean.*member)[pos]);
    }
  }
}

// ---- Load into memory --------------------------------------------------------------------------

std::string meta_of(const Database& db, const AdjEntry& entry) {
  // The store gives back a JSON value, so expected texts have to be in the form that to_string
  // writes.
  std::optional<json::Value> meta = db.edge_store().meta_object(entry);
  return meta ? json::to_string(*meta) : "none";
}

TEST(TopologyLoad, LoadsNodesCollectionsAndEdgesWithTheirMetadata) {
  const Graph g = realistic_graph();
  const TopologyImages images = build_topology_files(g.nodes, g.edges);
  Database db;
  load_topology_into_memory(db, buffers_of(images));

  ASSERT_EQ(db.nodes().size(), 4u);
  for (const TopologyNodeEntry& n : g.nodes) {
    const NodeRef data = *db.nodes().find(n.node_id);
    EXPECT_EQ(data.slug, n.slug);
    EXPECT_EQ(data.collection, n.collection);
    EXPECT_EQ(data.payload_offset, n.payload_offset);
    EXPECT_EQ(data.payload_len, n.payload_len);
    EXPECT_EQ(data.spatial_meta != nullptr, n.spatial_meta.has_value()) << n.slug;
    if (data.spatial_meta) EXPECT_EQ(data.spatial_meta->centroid_lat, n.spatial_meta->centroid_lat);
  }
  EXPECT_EQ(db.nodes().members(seahash("user"))->size(), 2u);
  EXPECT_EQ(db.nodes().collection_name(seahash("city")), "city");
  EXPECT_FALSE(db.nodes().collection_name(seahash("")));

  EXPECT_EQ(db.edge_store().edge_count(), 5u);
  const AdjList* ann = db.edge_store().outgoing(seahash("user/ann"));
  ASSERT_NE(ann, nullptr);
  std::vector<std::string> metas;
  for (const AdjEntry& e : *ann) metas.push_back(meta_of(db, e));
  // Sorted because the order of the list is not the point here. A quote sorts before n, and n
  // before an opening brace, which gives the order of the expected texts.
  std::sort(metas.begin(), metas.end());
  EXPECT_EQ(metas, (std::vector<std::string>{"\"text meta\"", "none", R"({"since":2020})"}));
  const AdjList* into_oslo = db.edge_store().incoming(seahash("city/oslo"));
  ASSERT_NE(into_oslo, nullptr);
  ASSERT_EQ(into_oslo->size(), 1u);
  EXPECT_EQ(meta_of(db, *into_oslo->begin()), R"({"_key":"home","note":"x"})");
  EXPECT_EQ(db.edge_store().type_name(seahash("lives_in")), "lives_in");
  // The edges of nodes that do not exist came back too.
  ASSERT_NE(db.edge_store().outgoing(seahash("ghost/1")), nullptr);
  EXPECT_EQ(db.edge_store().outgoing(seahash("ghost/1"))->begin()->neighbour, seahash("user/ann"));
  ASSERT_NE(db.edge_store().incoming(seahash("user/nobody")), nullptr);
}

// Every list of `store` as (neighbour, type, metadata) in order, by direction and node.
std::vector<std::string> adjacency_text(const EdgeStore& store) {
  std::vector<std::string> lines;
  for (const auto* lists : {&store.outgoing_lists(), &store.incoming_lists()}) {
    for (const auto& [id, list] : *lists) {
      // Both maps are walked by one loop, and comparing addresses tells which of them this list
      // belongs to.
      std::string line = (lists == &store.outgoing_lists() ? "out " : "in ") + std::to_string(id) + ":";
      for (const AdjEntry& e : list) {
        const std::optional<json::Value> meta = store.meta_object(e);
        // The reference itself is written next to the text, so two stores match only if they gave
        // out the same references and not merely equal contents.
        line += " " + std::to_string(e.neighbour) + "/" + std::to_string(e.type_id) + "/" + std::to_string(e.meta) +
                "/" + (meta ? json::to_string(*meta) : "none");
      }
      lines.push_back(std::move(line));
    }
  }
  // Sorting whole lines takes the maps' own order out of the comparison. The order inside each
  // list stays in its line and is compared.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The edges of `images` in file order, one insertion each.
void insert_one_by_one(const TopologyImages& images, EdgeStore& store) {
  TempDir dir;
  write_set(dir, images);
  const TopologyFiles files = TopologyFiles::open(dir.path());
  // The lists give a type by its hash, while an insertion needs the name too.
  std::map<std::uint64_t, std::string> names;
  for (const std::string& name : files.edge_type_names()) names[seahash(name)] = name;
  // Rows from node_count() on are the endpoints, whose outgoing edges would be missed otherwise.
  // The dereference below needs an id for each row, so the images must be undamaged.
  for (std::uint64_t row = 0; row < files.node_count() + files.endpoint_count(); ++row) {
    const NodeId source = *files.row_node_id(row);
    std::vector<AdjEntry> out;
    // Reading the outgoing direction alone meets each edge once; the store fills the incoming
    // lists as the edges go in.
    files.append_edges(EdgeDirection::Outgoing, source, out);
    for (const AdjEntry& e : out) {
      const std::string& name = names.at(e.type_id);
      if (e.meta == kNoMeta) {
        store.insert_edge(source, e.neighbour, e.type_id, name);
      } else {
        const std::string text = meta_text(files, e.meta);
        // Append keeps edges that share a _key as separate entries, as they are in the files.
        // Merging them would make the comparison with the loaded lists fail.
        store.insert_edge_with_meta(source, e.neighbour, e.type_id, name, json::parse(text),
                                    EdgeStore::KeyedLink::Append);
      }
    }
  }
}

TEST(TopologyLoad, ListsPlacedAtOnceEqualTheEdgesInsertedOneByOne) {
  // Parallel edges, self-loops, edges into nodes that do not exist, a hub with an indexed list,
  // metadata of every kind (columns, stored members, keyed edges sharing a key, plain values).
  std::vector<TopologyNodeEntry> nodes;
  for (int i = 0; i < 300; ++i) nodes.push_back(node("n/" + std::to_string(i), i % 3 == 0 ? "a" : "b"));
  sort_by_id(nodes);
  std::vector<TopologyEdgeEntry> edges;
  // The fixed seed makes every run draw the same graph. The unsigned arithmetic may wrap, and the
  // shift keeps the high 31 bits, which vary better than the low ones in a generator of this kind.
  std::uint64_t state = 7;
  auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  };
  // Two of the eight choices are empty, so about one edge in four has no metadata. The member w
  // occurs both as a number and as a string, and k1 is the key in two different objects.
  const std::vector<std::optional<std::string>> metas = {
      std::nullopt,       std::nullopt, R"({"w":1.5,"tag":"x"})", R"({"_key":"k1","on":true})",
      R"({"_key":"k1"})", R"("plain")", R"({"w":"text now"})",    R"([1,2])"};
  for (int i = 0; i < 3000; ++i) {
    const std::string from = "n/" + std::to_string(next(300));
    // Every fifth edge leads to n/7, 600 in all, which takes its incoming list past the 256
    // checked below. Of the others, those at multiples of 17 lead to one of five slugs that have
    // no node.
    const std::string to = i % 5 == 0    ? "n/7"
                           : i % 17 == 0 ? "gone/" + std::to_string(next(5))
                                         : "n/" + std::to_string(next(300));
    edges.push_back(edge(from, to, i % 4 == 0 ? "likes" : "knows", metas[next(metas.size())]));
  }
  edges.push_back(edge("n/3", "n/3", "knows"));
  edges.push_back(edge("gone/9", "n/3", "knows", R"({"_key":"k1"})"));
  const TopologyImages images = build_topology_files(nodes, edges);

  Database loaded;
  load_topology_into_memory(loaded, buffers_of(images));

  EdgeStore one_by_one;
  insert_one_by_one(images, one_by_one);
  // Parallel edges and edges of missing nodes count too: 3000 drawn and 2 added make 3002.
  EXPECT_EQ(loaded.edge_store().edge_count(), edges.size());
  EXPECT_EQ(adjacency_text(loaded.edge_store()), adjacency_text(one_by_one));
  ASSERT_NE(loaded.edge_store().incoming(seahash("n/7")), nullptr);
  EXPECT_GT(loaded.edge_store().incoming(seahash("n/7"))->size(), 256u);
  for (const TopologyNodeEntry& n : nodes) {
    for (const char* type : {"knows", "likes"}) {
      // The lists do not show whether keys can be found, so the lookup by key is compared as well,
      // for each source node and both types.
      EXPECT_EQ(loaded.edge_store().has_key(n.node_id, seahash(type), "k1"),
                one_by_one.has_key(n.node_id, seahash(type), "k1"));
    }
  }
}

// Parallel edges of several types and metadata between the same rows, a self-loop, and edges of
// rows that are no node.
Graph parallel_graph() {
  Graph g;
  for (int i = 0; i < 12; ++i) g.nodes.push_back(node("p/" + std::to_string(i), i % 2 == 0 ? "even" : "odd"));
  sort_by_id(g.nodes);
  const std::vector<std::optional<std::string>> metas = {std::nullopt, R"({"w":2})", R"({"_key":"k"})", R"("text")"};
  // Source and target repeat every 20 steps and the type every 3, so edges 1, 21 and 41 all run
  // from p/1 to p/6, as types b, a and c. The multiples of 11, from 0 to 55, lead to gone/1
  // instead: six edges.
  for (int i = 0; i < 60; ++i) {
    const std::string from = "p/" + std::to_string(i % 5);
    const std::string to = i % 11 == 0 ? "gone/1" : "p/" + std::to_string((i * 7) % 4 + 3);
    g.edges.push_back(edge(from, to, i % 3 == 0 ? "a" : i % 3 == 1 ? "b" : "c", metas[i % metas.size()]));
  }
  g.edges.push_back(edge("p/3", "p/3", "a"));
  g.edges.push_back(edge("gone/2", "p/4", "b", R"({"w":1})"));
  return g;
}

std::vector<std::string> loaded_adjacency(const TopologyImages& images) {
  // Uses a new database for each call. An IoError passes through to the caller, which the loop
  // over damaged bytes below depends on.
  Database db;
  load_topology_into_memory(db, buffers_of(images));
  return adjacency_text(db.edge_store());
}

TEST(TopologyLoad, TheIncomingListsAreThoseAdjFwdGivesWhateverAdjRevHolds) {
  const Graph g = parallel_graph();
  const TopologyImages clean = build_topology_files(g.nodes, g.edges);
  const std::vector<std::string> want = loaded_adjacency(clean);
  EdgeStore one_by_one;
  insert_one_by_one(clean, one_by_one);
  ASSERT_EQ(want, adjacency_text(one_by_one));

  // adj_rev.bin of the same edges with those of each pair of rows in the reverse order: it agrees
  // with adj_fwd.bin on every edge but not on the order the incoming lists take.
  std::vector<TopologyEdgeEntry> reversed = g.edges;
  // The builder keeps parallel edges in input order, so another order gives other blocks. For p/1
  // to p/6 the order b, a, c becomes a, b, c after the reversal and the sort by type.
  std::reverse(reversed.begin(), reversed.end());
  std::stable_sort(reversed.begin(), reversed.end(), [](const TopologyEdgeEntry& a, const TopologyEdgeEntry& b) {
    return a.edge_type < b.edge_type;  // the types keep their ids in dict.bin
  });
  const TopologyImages other = build_topology_files(g.nodes, reversed);
  // These two checks keep the test meaningful: with equal dictionaries the type ids still fit
  // adj_fwd.bin, and with different reverse files there is a disagreement for the load to deal
  // with.
  ASSERT_EQ(other.dict, clean.dict);
  ASSERT_NE(other.adj_rev, clean.adj_rev);
  TopologyImages mixed = clean;
  mixed.adj_rev = other.adj_rev;
  EXPECT_EQ(loaded_adjacency(mixed), want);

  // Any byte of adj_rev.bin changed: the same lists, or the load fails.
  for (std::size_t pos = 0; pos < clean.adj_rev.size(); ++pos) {
    for (char value : {'\xff', '\x80', '\x00', '\x01'}) {
      // Writing the value that is already there would only repeat the clean load.
      if (clean.adj_rev[pos] == value) continue;
      TopologyImages images = clean;
      images.adj_rev[pos] = value;
      try {
        EXPECT_EQ(loaded_adjacency(images), want) << "byte " << pos << " set to " << static_cast<int>(value);
      } catch (const IoError&) {
      }
    }
  }
}

TEST(TopologyLoad, ARowWithoutAnIdTakesItsEdgesAlong) {
  const Graph g = parallel_graph();
  // p/4's slug made invalid UTF-8: the row holds no id, and neither the node nor its edges load.
  const NodeId lost = seahash("p/4");
  TopologyImages damaged = build_topology_files(g.nodes, g.edges);
  // The nodes are sorted, so the position of p/4 in the list is its row and thus the index of its
  // offset in the slug table.
  const auto row = static_cast<std::uint64_t>(
      std::find_if(g.nodes.begin(), g.nodes.end(), [&](const TopologyNodeEntry& n) { return n.node_id == lost; }) -
      g.nodes.begin());
  // The offset table starts at byte 24, and the word read here is where the slug begins. 0xFF
  // occurs nowhere in valid UTF-8.
  damaged.slugs[read_u64_at(damaged.slugs, 24 + 8 * row)] = '\xff';
  std::vector<TopologyEdgeEntry> kept;
  for (const TopologyEdgeEntry& e : g.edges) {
    if (e.from != lost && e.to != lost) kept.push_back(e);
  }
  // If p/4 had no edges, the comparison below would prove nothing.
  ASSERT_LT(kept.size(), g.edges.size());
  Database db;
  load_topology_into_memory(db, buffers_of(damaged));
  EXPECT_FALSE(db.nodes().find(lost));
  EXPECT_EQ(db.nodes().size(), g.nodes.size() - 1);
  // The expected set still has p/4 as a node, but without edges it adds no list, so the two texts
  // can be equal.
  EXPECT_EQ(adjacency_text(db.edge_store()), loaded_adjacency(build_topology_files(g.nodes, kept)));
}

// The ends of the loaded lists at ids that are no live node, counted over every list.
std::uint64_t loose_ends_of_every_list(const Database& db) {
  std::uint64_t count = 0;
  // Both directions are counted, so an edge between two ids without a node would count twice, once
  // at each end.
  for (const auto* lists : {&db.edge_store().outgoing_lists(), &db.edge_store().incoming_lists()}) {
    for (const auto& [id, list] : *lists) count += db.contains_node(id) ? 0 : list.size();
  }
  return count;
}

TEST(TopologyLoad, TheLooseEndsAreThoseOfEveryList) {
  const Graph g = parallel_graph();  // gone/1 has 6 incoming edges, gone/2 one outgoing
  const TopologyImages clean = build_topology_files(g.nodes, g.edges);
  TopologyImages no_id = clean;  // p/4 holds no id: its lists are left out
  // The word at byte 24 is the slug offset of row 0, the node with the least id.
  no_id.slugs[read_u64_at(no_id.slugs, 24)] = '\xff';
  TopologyImages reordered = clean;  // adj_rev.bin disagrees: the edges go in one by one
  std::vector<TopologyEdgeEntry> reversed(g.edges.rbegin(), g.edges.rend());
  std::stable_sort(reversed.begin(), reversed.end(),
                   [](const TopologyEdgeEntry& a, const TopologyEdgeEntry& b) { return a.edge_type < b.edge_type; });
  // Takes only the reverse file from the reordered edges; adj_fwd.bin and the rest stay as in the
  // clean set.
  reordered.adj_rev = build_topology_files(g.nodes, reversed).adj_rev;
  struct Case {
    const char* name;
    const TopologyImages* images;
    std::vector<std::string> held;  // nodes the database holds before the load
    // The count expected after the load. Six edges into gone/1 and one out of gone/2 make 7, so
    // holding gone/1 as a node leaves 1 and holding gone/2 leaves 6.
    std::uint64_t loose;
  };
  const std::vector<Case> cases = {
      {"clean", &clean, {}, 7},
      {"an endpoint held as a node", &clean, {"gone/1"}, 1},
      {"both endpoints held", &clean, {"gone/1", "gone/2"}, 0},
      {"a row without an id", &no_id, {}, 0},
      {"adj_rev.bin disagrees", &reordered, {"gone/2"}, 6},
  };
  for (const Case& c : cases) {
    Database db;
    for (const std::string& slug : c.held) {
      NodeData held;
      held.slug = slug;
      // These nodes go in before the files, so the id of an endpoint already belongs to a live
      // node when its edges arrive.
      DatabaseLoader::load_node(db, seahash(slug), held);
    }
    load_topology_into_memory(db, buffers_of(*c.images));
    EXPECT_EQ(db.edge_store().loose_ends(), loose_ends_of_every_list(db)) << c.name;
    // The set with a lost row is checked against the full count alone. Its number depends on which
    // node is row 0, so the 0 in the table is not compared.
    if (c.images != &no_id) EXPECT_EQ(db.edge_store().loose_ends(), c.loose) << c.name;
  }
}

TEST(TopologyLoad, WithoutSpatialFileTheMetaComesFromThePayload) {
  Database db;
  // The payloads are appended first, because the node entries need the offsets and lengths that
  // the store returns.
  const PayloadLocation with =
      DatabaseParts::payload_store(db).append(R"({"geometry":{"type":"Point","coordinates":[10.5,59.5]}})");
  const PayloadLocation without = DatabaseParts::payload_store(db).append(R"({"name":"n"})");
  std::vector<TopologyNodeEntry> nodes = {node("p/1", "p", with.offset, with.length),
                                          node("p/2", "p", without.offset, without.length)};
  sort_by_id(nodes);
  TopologyImages images = build_topology_files(nodes, {});
  // An empty buffer stands for an absent spatial.bin, so the loader has to read the geometry from
  // the payload.
  images.spatial.clear();
  load_topology_into_memory(db, buffers_of(images));
  const NodeRef located = *db.nodes().find(seahash("p/1"));
  ASSERT_NE(located.spatial_meta, nullptr);
  // GeoJSON gives longitude first, so the coordinates [10.5, 59.5] mean latitude 59.5 and
  // longitude 10.5.
  EXPECT_EQ(located.spatial_meta->centroid_lat, 59.5);
  EXPECT_EQ(located.spatial_meta->centroid_lon, 10.5);
  EXPECT_EQ(db.nodes().find(seahash("p/2"))->spatial_meta, nullptr);
}

TEST(TopologyLoad, UnresolvableEntriesAreSkipped) {
  const Graph g = realistic_graph();
  TopologyImages images = build_topology_files(g.nodes, g.edges);
  // Row 0's collection id out of range: the node loads without a collection.
  images.nodes.replace(24 + 20, 4, le32(77));
  // Every metadata entry made invalid UTF-8: edges load without metadata.
  const std::uint64_t first = read_u64_at(images.edgemeta, 24);
  // The first offset tells where the text of entry 0 begins. The unchanged count of 5 below shows
  // that an edge is not dropped along with metadata that cannot be read.
  images.edgemeta[first] = '\xff';
  Database db;
  load_topology_into_memory(db, buffers_of(images));
  EXPECT_EQ(db.nodes().find(g.nodes[0].node_id)->collection, "");
  EXPECT_EQ(db.edge_store().edge_count(), 5u);
}

TEST(TopologyLoad, CollectSpatialMetasListsMemoryFirstAndFileRowsOnce) {
  TempDir dir;
  const Graph g = realistic_graph();
  write_set(dir, build_topology_files(g.nodes, g.edges));
  Database db;
  // The database now serves its nodes from the mapped files, so the single record collected below
  // comes from spatial.bin.
  DatabaseLoader::serve_topology_files(db, TopologyFiles::open(dir.path()));
  EXPECT_EQ(collect_spatial_metas(db).size(), 1u);

  NodeData oslo;
  oslo.slug = "city/oslo";
  oslo.spatial_meta = std::make_unique<SpatialMeta>(SpatialMeta{1, 1, 1, 1, 1, 1});
  // city/oslo is now both in memory and in a file row. The one in memory has to hide the row,
  // which leaves one entry with latitude 1 and not 59.9.
  DatabaseLoader::load_node(db, seahash("city/oslo"), oslo);
  const auto metas = collect_spatial_metas(db);
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].second.centroid_lat, 1);
}

TEST(TopologyLoad, MappingRequiresTheCoreFilesOnly) {
  TempDir dir;
  const Graph g = realistic_graph();
  write_set(dir, build_topology_files(g.nodes, g.edges));
  std::filesystem::remove(dir.file("collections.bin"));
  std::filesystem::remove(dir.file("edgemeta.bin"));
  const MappedTopologyFiles files = map_topology_files(dir.path());
  // Each missing file becomes an empty buffer, and the load still brings in all five edges.
  // TopologyFiles::open would refuse this directory, since it needs collections.bin.
  EXPECT_TRUE(files.collections.bytes().empty());
  EXPECT_TRUE(files.edgemeta.bytes().empty());
  Database db;
  load_topology_into_memory(db, buffers_of(files));
  EXPECT_EQ(db.edge_store().edge_count(), 5u);
  // The slugs are not optional, so mapping the same directory now has to fail.
  std::filesystem::remove(dir.file("slugs.bin"));
  EXPECT_THROW(map_topology_files(dir.path()), IoError);
}

}  // namespace
}  // namespace varnoke

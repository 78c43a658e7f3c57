/*
 * Snapshot records are written as JSON and read back, both as bare text and as a file with a
 * header and a checksum. The text tests compare exact output, then values member by member, then
 * the message for each malformed input. sample_snapshot supplies a well-filled record, and
 * error_of turns a refusal into a string to compare. The file tests put bytes into a temporary
 * directory and open them with read_snapshot_file, which checks the format version and the
 * checksum as well as the JSON.
 */
#include "persist/snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <tuple>
#include <vector>

#include "../storage/temp_dir.h"
#include "common/error.h"

namespace varnoke {
namespace {

using std::string_literals::operator""s;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

constexpr std::uint64_t kBigId = 18446744073709551557ull;  // above 2^53: lost by any float

// Node a holds its payload inline, while b has only a location, a collection and spatial data. One
// edge has metadata and the other has none, so both states of the optional members are written.
// The text checks and vector counts stay unset.
Snapshot sample_snapshot() {
  Snapshot s;
  s.is_disk_backed = true;
  SnapNode a;
  a.slug = "users/a";
  a.payload = json::parse(R"({"z":{"b":1,"a":[true,null]},"_key":"a"})");
  SnapNode b;
  b.slug = "users/b";
  b.payload_offset = kBigId;
  // This is the largest 32-bit value; a refusal case below uses the next one up.
  b.payload_len = 4294967295u;
  b.collection = "users";
  b.spatial_meta = SpatialMeta{1.5, -2.25, 1, -3, 2, -1};
  s.nodes = {a, b};
  s.edges = {SnapEdge{"users/a", "users/b", "knows", json::parse(R"({"w":0.5})")},
             SnapEdge{"users/b", "users/a", "knows", std::nullopt}};
  TableSchema schema;
  schema.collection = "users";
  schema.indexes = IndexHint::table_default();
  schema.indexes.range = {"age"};
  s.schemas = std::vector<TableSchema>{schema};
  s.vectors = std::vector<SnapVector>{SnapVector{"users/a", "emb", {0.25f, -1.0f, 3.5f}}};
  SnapHnsw hnsw;
  hnsw.field = "emb";
  hnsw.version = 1;
  hnsw.metric = Metric::L2;
  hnsw.graph.level_mult = 0.5;  // the reader rounds in two steps, so not every float reads back exactly
  hnsw.graph.set_lists(kBigId, {{1, 2}, {3}});
  hnsw.graph.entry_point = HnswEntryPoint{kBigId, 1};
  s.hnsw_indexes = std::vector<SnapHnsw>{hnsw};
  // The keys cover null, number and string, and the large id sits under the null key.
  s.btree_indexes = std::vector<SnapBtree>{
      SnapBtree{7, "age", {{ScalarKey::null(), {kBigId}}, {ScalarKey::number(3), {1, 2}}, {ScalarKey::str("x"), {3}}}}};
  return s;
}

// Returns the message without its position, or an empty string when the text is accepted.
// Comparing the result with a non-empty message therefore also fails if nothing was refused.
// Exceptions other than JsonError pass through.
std::string error_of(std::string_view text) {
  try {
    read_snapshot_json(text);
  } catch (const JsonError& e) {
    return e.message();
  }
  return "";
}

TEST(SnapshotJsonTest, WritesMembersInRecordOrderAndOptionalsOnlyWhenPresent) {
  Snapshot s;
  // The payload's keys are given as b, a and must come out sorted as a, b.
  s.nodes = {SnapNode{"c/1", json::parse(R"({"b":2,"a":1})"), std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  s.edges = {SnapEdge{"c/1", "c/2", "t", std::nullopt}};
  // A present but empty list is written as [], whereas the unset lists leave no member at all.
  s.btree_indexes.emplace();
  EXPECT_EQ(write_snapshot_json(s),
            R"({"version":3,"is_disk_backed":false,"has_vector_files":false,"topology_in_files":false,)"
            R"("nodes":[{"slug":"c/1","payload":{"a":1,"b":2}}],"edges":[{"from":"c/1","to":"c/2","edge_type":"t"}],)"
            R"("btree_indexes":[]})");
}

TEST(SnapshotJsonTest, RoundTripsEveryRecordAndKeepsLargeIdsExact) {
  const Snapshot s = sample_snapshot();
  const std::string text = write_snapshot_json(s);
  const Snapshot back = read_snapshot_json(text);
  // Equal texts alone would not reveal a value the writer had already rounded, because the second
  // pass would repeat it. The ids are therefore also compared directly: as a double, kBigId would
  // become 18446744073709551616.
  EXPECT_EQ(write_snapshot_json(back), text);
  EXPECT_EQ(back.nodes[1].payload_offset, kBigId);
  EXPECT_EQ(back.hnsw_indexes->at(0).graph.entry_point->id, kBigId);
  EXPECT_EQ(back.btree_indexes->at(0).entries[0].second[0], kBigId);
  EXPECT_EQ(back.hnsw_indexes->at(0).metric, Metric::L2);
  EXPECT_EQ(back.schemas->at(0), s.schemas->at(0));
}

// Every member set apart from its default and from its neighbours, so that a member read into
// the wrong place or not read at all shows.
TEST(SnapshotJsonTest, ReadsBackEveryMemberWhereItWasWritten) {
  Snapshot s = sample_snapshot();
  // The version, flags and graph settings now differ from the sample's, so a reader that fell back
  // to the defaults of 16 and 200 for the graph settings would show.
  s.version = 2;
  s.is_disk_backed = false;
  s.has_vector_files = true;
  s.topology_in_files = true;
  s.nodes[0].collection = "users";
  SnapHnsw& hnsw = s.hnsw_indexes->at(0);
  hnsw.m = 5;
  hnsw.ef_construction = 77;
  const Snapshot back = read_snapshot_json(write_snapshot_json(s));
  EXPECT_EQ(back.version, 2u);
  EXPECT_EQ(std::tuple(back.is_disk_backed, back.has_vector_files, back.topology_in_files),
            std::tuple(false, true, true));
  ASSERT_EQ(back.nodes.size(), 2u);
  EXPECT_EQ(back.nodes[0].slug, "users/a");
  EXPECT_EQ(back.nodes[0].payload, s.nodes[0].payload);
  EXPECT_EQ(back.nodes[0].collection, "users");
  EXPECT_FALSE(back.nodes[0].payload_offset || back.nodes[0].payload_len || back.nodes[0].spatial_meta);
  EXPECT_EQ(back.nodes[1].payload_offset, kBigId);
  EXPECT_EQ(back.nodes[1].payload_len, 4294967295u);
  ASSERT_TRUE(back.nodes[1].spatial_meta);
  // The six coordinates are all different, so two swapped members cannot cancel out.
  const SpatialMeta& meta = *back.nodes[1].spatial_meta;
  EXPECT_EQ(std::vector<double>({meta.centroid_lat, meta.centroid_lon, meta.bbox_min_lat, meta.bbox_min_lon,
                                 meta.bbox_max_lat, meta.bbox_max_lon}),
            std::vector<double>({1.5, -2.25, 1, -3, 2, -1}));
  ASSERT_EQ(back.edges.size(), 2u);
  EXPECT_EQ(std::tuple(back.edges[0].from, back.edges[0].to, back.edges[0].edge_type),
            std::tuple("users/a", "users/b", "knows"));
  EXPECT_EQ(back.edges[0].meta, s.edges[0].meta);
  EXPECT_FALSE(back.edges[1].meta);
  EXPECT_EQ(back.schemas, s.schemas);
  ASSERT_EQ(back.vectors->size(), 1u);
  EXPECT_EQ(std::tuple(back.vectors->at(0).slug, back.vectors->at(0).field), std::tuple("users/a", "emb"));
  EXPECT_EQ(back.vectors->at(0).data, std::vector<float>({0.25f, -1.0f, 3.5f}));
  const SnapHnsw& hnsw_back = back.hnsw_indexes->at(0);
  EXPECT_EQ(std::tuple(hnsw_back.field, hnsw_back.version, hnsw_back.m, hnsw_back.ef_construction, hnsw_back.metric),
            std::tuple("emb", 1u, 5u, 77u, Metric::L2));
  EXPECT_EQ(hnsw_back.graph.entry_point->id, kBigId);
  const SnapBtree& btree = back.btree_indexes->at(0);
  EXPECT_EQ(std::tuple(btree.collection_hash, btree.field), std::tuple(7u, "age"));
  EXPECT_EQ(btree.entries, s.btree_indexes->at(0).entries);
}

TEST(SnapshotJsonTest, ReadsTheSmallestRecordWithDefaults) {
  // Members may come in any order and white space may surround the record. The flags fall back to
  // false and the optional lists stay unset.
  const Snapshot s = read_snapshot_json(R"( {"edges":[],"version":3,"nodes":[]} )");
  EXPECT_FALSE(s.is_disk_backed || s.has_vector_files || s.topology_in_files);
  EXPECT_FALSE(s.schemas || s.vectors || s.hnsw_indexes || s.btree_indexes);
}

// The difference matters to restore_snapshot, which takes a present list, even an empty one, as
// carried by the snapshot and an unset one as a reason to rebuild. A null reads the same as a
// missing member.
TEST(SnapshotJsonTest, TellsAnEmptyListFromAMissingOne) {
  EXPECT_TRUE(read_snapshot_json(R"({"version":3,"nodes":[],"edges":[],"btree_indexes":[]})").btree_indexes);
  EXPECT_FALSE(read_snapshot_json(R"({"version":3,"nodes":[],"edges":[],"btree_indexes":null})").btree_indexes);
}

TEST(SnapshotJsonTest, AcceptsTheAlternativeForms) {
  // gin_indexes of any kind, unknown members at any depth, the array forms, null for optionals.
  const Snapshot s = read_snapshot_json(
      R"({"version":3,"gin_indexes":{"x":[1]},"nodes":[["n/1",null,5,6,"n",null]],"extra":{"y":1},)"
      R"("edges":[["a","b","t",null],{"from":"a","to":"b","edge_type":"t","meta":{"k":1},"zz":[]}],)"
      R"("hnsw_indexes":[{"field":"f","graph":{"m":4,"m_max0":8,"level_mult":0.5,"nodes":{}}}],)"
      R"("btree_indexes":[{"collection_hash":1,"field":"f","entries":[[{"Null":null},[1]],[{"Bool":true},[]]]}]})");
  // In the array form the elements are slug, payload, offset, length, collection and spatial data,
  // so 5 and 6 land in the location.
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes[0].payload_offset, 5u);
  EXPECT_EQ(s.nodes[0].payload_len, 6u);
  EXPECT_FALSE(s.nodes[0].payload);
  EXPECT_FALSE(s.edges[0].meta);
  EXPECT_TRUE(s.edges[1].meta);
  // The graph's own "m" is 4, but the record gives none of its own and so takes the default of 16;
  // the two are not linked.
  const SnapHnsw& h = s.hnsw_indexes->at(0);
  EXPECT_EQ(h.version, 0u);
  EXPECT_EQ(h.m, 16u);
  EXPECT_EQ(h.ef_construction, 200u);
  EXPECT_EQ(h.metric, Metric::Cosine);
  EXPECT_FALSE(h.graph.entry_point);
  // A null key may be written as an object holding null, as here, or as the bare string "Null",
  // which a refusal case below uses.
  EXPECT_EQ(s.btree_indexes->at(0).entries[0].first.kind(), ScalarKind::Null);
}

TEST(SnapshotJsonTest, ReadsTheArrayFormWithOptionalsAsNullAndGinLeftOff) {
  // The ten elements run from the version through three flags, nodes and edges to the schemas,
  // vectors, HNSW and B-tree lists. The eleventh, gin_indexes, may be left off.
  const Snapshot s = read_snapshot_json(R"([3,true,false,true,[],[],null,null,null,[]])");
  EXPECT_TRUE(s.is_disk_backed);
  EXPECT_TRUE(s.topology_in_files);
  EXPECT_FALSE(s.schemas);
  EXPECT_TRUE(s.btree_indexes);
  // An object may omit the optional lists, but an array may not stop before them. With six
  // elements it ends where the schemas belong, so the length reported is 6.
  EXPECT_EQ(error_of(R"([3,true,false,true,[],[]])"), "invalid length 6, expected struct Snapshot with 11 elements");
}

// The text checks and vector counts came after the array form: they are written last, an array
// may end before them (its length message still counts 11), and a snapshot without them reads
// them as not recorded.
TEST(SnapshotJsonTest, TheMembersAddedLastAreWrittenLastAndMayBeLeftOut) {
  Snapshot s;
  s.text_checks = std::vector<SnapTextCheck>{{kBigId, 70000, 4294967295u}};
  s.vector_counts = std::vector<SnapVectorCount>{{"emb", 12}};
  s.btree_indexes.emplace();
  const std::string text = write_snapshot_json(s);
  // Checking the end of the text fixes the order of the last members and shows the large offset
  // written digit by digit.
  EXPECT_TRUE(text.ends_with(R"("btree_indexes":[],"text_checks":[{"offset":18446744073709551557,"length":70000,)"
                             R"("crc32":4294967295}],"vector_counts":[{"field":"emb","count":12}]})"))
      << text;
  const Snapshot back = read_snapshot_json(text);
  ASSERT_TRUE(back.text_checks && back.vector_counts);
  EXPECT_EQ(std::tuple(back.text_checks->at(0).offset, back.text_checks->at(0).length, back.text_checks->at(0).crc32),
            std::tuple(kBigId, 70000u, 4294967295u));
  EXPECT_EQ(std::tuple(back.vector_counts->at(0).field, back.vector_counts->at(0).count), std::tuple("emb", 12u));
  const Snapshot older = read_snapshot_json(R"({"version":3,"nodes":[],"edges":[]})");
  EXPECT_FALSE(older.text_checks || older.vector_counts);
  // The six nulls stand for schemas, vectors, HNSW, B-tree, gin and text checks, which puts the
  // counts in thirteenth place.
  const Snapshot array =
      read_snapshot_json(R"([3,true,false,true,[],[],null,null,null,null,null,null,[{"field":"v","count":2}]])");
  EXPECT_FALSE(array.text_checks);
  ASSERT_TRUE(array.vector_counts);
  EXPECT_EQ(array.vector_counts->at(0).count, 2u);
  // The members of a text check are required, so leaving one out refuses the whole snapshot.
  EXPECT_EQ(error_of(R"({"version":3,"nodes":[],"edges":[],"text_checks":[{"offset":1,"length":2}]})"),
            "missing field `crc32`");
}

// JSON has no form for NaN or infinity, so both are written as null. Reading gives NaN for either,
// which means an infinity does not survive the round trip.
TEST(SnapshotJsonTest, ReadsANonFiniteFloatWrittenAsNullBackAsNaN) {
  Snapshot s;
  s.vectors = std::vector<SnapVector>{SnapVector{"a", "f", {NAN, 1.0f}}};
  SnapNode n;
  n.slug = "a";
  n.payload_offset = 0;
  n.payload_len = 0;
  n.spatial_meta = SpatialMeta{INFINITY, 0, 0, 0, 0, 0};
  s.nodes = {n};
  const Snapshot back = read_snapshot_json(write_snapshot_json(s));
  EXPECT_TRUE(std::isnan(back.vectors->at(0).data[0]));
  EXPECT_TRUE(std::isnan(back.nodes[0].spatial_meta->centroid_lat));
}

// The name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores. The message is matched by its start, so a case can leave out the part that follows.
struct Refusal {
  const char* name;
  std::string text;
  std::string message_start;
};

class SnapshotRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(SnapshotRefusalTest, FailsTheWholeRecord) {
  const std::string message = error_of(GetParam().text);
  // An accepted text gives an empty message, whose prefix cannot equal the expected one, so the
  // case fails. The full message is printed on a mismatch.
  EXPECT_EQ(message.substr(0, GetParam().message_start.size()), GetParam().message_start) << message;
}

// A complete record except for its closing brace. A case appends a comma, one more member and the
// brace.
const std::string kHead = R"({"version":3,"nodes":[],"edges":[])";

// The numbers 4294967296 are one past the 32-bit range. When several members are missing, the
// first in record order is named, so {"edges":[]} reports version rather than nodes. A repeated
// gin_indexes is refused although its value is ignored. The array [3,true] reports length 4, not
// 2: the two missing flags take their defaults and count as passed, and the refusal comes at the
// nodes.
INSTANTIATE_TEST_SUITE_P(
    Rules, SnapshotRefusalTest,
    ::testing::Values(
        Refusal{"missing_edges", R"({"version":3,"nodes":[]})", "missing field `edges`"},
        Refusal{"first_missing_in_table_order", R"({"edges":[]})", "missing field `version`"},
        Refusal{"null_nodes", R"({"version":3,"nodes":null,"edges":[]})", "invalid type: null"},
        Refusal{"null_flag", R"({"version":3,"is_disk_backed":null,"nodes":[],"edges":[]})", "invalid type: null"},
        Refusal{"duplicate_member", R"({"version":3,"nodes":[],"nodes":[],"edges":[]})", "duplicate field `nodes`"},
        Refusal{"duplicate_gin", kHead + R"(,"gin_indexes":1,"gin_indexes":null})", "duplicate field `gin_indexes`"},
        Refusal{"duplicate_deep", kHead + R"(,"vectors":[{"slug":"a","slug":"b","field":"f","data":[]}]})",
                "duplicate field `slug`"},
        Refusal{"version_too_wide", R"({"version":4294967296,"nodes":[],"edges":[]})", "invalid value"},
        Refusal{"payload_len_too_wide", R"({"version":3,"nodes":[{"slug":"a","payload_len":4294967296}],"edges":[]})",
                "invalid value"},
        Refusal{
            "lower_case_metric",
            kHead +
                R"(,"hnsw_indexes":[{"field":"f","metric":"cosine","graph":{"m":1,"m_max0":2,"level_mult":1,"nodes":{}}}]})",
            "unknown variant `cosine`"},
        Refusal{
            "entry_point_of_one",
            kHead +
                R"(,"hnsw_indexes":[{"field":"f","graph":{"m":1,"m_max0":2,"level_mult":1,"nodes":{},"entry_point":[1]}}]})",
            "invalid length 1"},
        Refusal{"bare_bool_key",
                kHead + R"(,"btree_indexes":[{"collection_hash":1,"field":"f","entries":[["Bool",[1]]]}]})",
                "invalid type"},
        Refusal{"null_key_with_value",
                kHead + R"(,"btree_indexes":[{"collection_hash":1,"field":"f","entries":[[{"Null":1},[1]]]}]})",
                "invalid"},
        Refusal{"pair_of_three",
                kHead + R"(,"btree_indexes":[{"collection_hash":1,"field":"f","entries":[["Null",[1],[2]]]}]})",
                "trailing characters"},
        Refusal{"short_edge_array", R"({"version":3,"nodes":[],"edges":[["a","b","t"]]})",
                "invalid length 3, expected struct SnapEdge with 4 elements"},
        Refusal{"short_snapshot_array", R"([3,true])", "invalid length 4, expected struct Snapshot with 11 elements"},
        Refusal{"trailing_text", kHead + "} x", "trailing characters"},
        Refusal{"wrong_type", R"({"version":"3","nodes":[],"edges":[]})", "invalid type: string"}),
    [](const auto& info) { return std::string(info.param.name); });

// The snapshot reader places a short array's refusal at its `]` and a repeated member's past the
// colon (the plan reader places them past the `]` and at the name); the file's error texts keep that.
TEST(SnapshotJsonTest, RefusalPositions) {
  // Unlike error_of, this keeps what(), which adds the line and column to the message.
  auto full_error = [](std::string_view text) {
    try {
      read_snapshot_json(text);
    } catch (const JsonError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // The column is the number of characters read so far. Here the second "nodes" ends at 31 and its
  // colon is the 32nd character.
  EXPECT_EQ(full_error(R"({"version":3,"nodes":[],"nodes":[],"edges":[]})"),
            "duplicate field `nodes` at line 1 column 32");
  // The closing bracket is the 8th character and is not yet counted, so the column is 7.
  EXPECT_EQ(full_error("[3,true]"), "invalid length 4, expected struct Snapshot with 11 elements at line 1 column 7");
  EXPECT_EQ(full_error(R"({"version":3,"nodes":[],"edges":[["a","b","t"]]})"),
            "invalid length 3, expected struct SnapEdge with 4 elements at line 1 column 45");
  EXPECT_EQ(full_error(kHead + R"(,"btree_indexes":[{"collection_hash":1,"field":"f","entries":[["Null"]]}]})"),
            "invalid length 1, expected a tuple of size 2 at line 1 column 103");
}

TEST(SnapshotJsonTest, PayloadsNestDeepUpToTheReaderLimit) {
  // Builds arrays nested to the given depth, so nested(2) is [[]].
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The payload starts at level 4: record, "nodes", the node.
  EXPECT_NO_THROW(
      read_snapshot_json(R"({"version":3,"nodes":[{"slug":"a","payload":)" + nested(124) + R"(}],"edges":[]})"));
  // A payload of 124 arrays starting at level 4 reaches level 127, which is accepted. One more
  // reaches 128 and is refused.
  EXPECT_EQ(error_of(R"({"version":3,"nodes":[{"slug":"a","payload":)" + nested(125) + R"(}],"edges":[]})"),
            "recursion limit exceeded");
}

TEST(SnapshotHeaderTest, FindsTheJsonAfterTheHeaderOrFromTheStart) {
  const std::string header = snapshot_header();
  // The header is 16 bytes: eight that identify the format, the version with its low byte first,
  // and four zeros. The s suffix is needed because the text contains zero bytes, at which a plain
  // C string would end.
  EXPECT_EQ(header, "VRSNAP\0\0\x03\0\0\0\0\0\0\0"s);
  EXPECT_EQ(find_snapshot_json(header + "{}").offset, 16u);
  EXPECT_EQ(find_snapshot_json(header + "{}").header_version, 3u);
  EXPECT_EQ(find_snapshot_json("{\"version\":3}").offset, 0u);
  // At 15 bytes the header is incomplete, so it is not recognised and the JSON is taken to start
  // at 0.
  EXPECT_EQ(find_snapshot_json(header.substr(0, 15)).offset, 0u);
  // Only bytes 8-11 count as the version.
  EXPECT_EQ(find_snapshot_json("VRSNAP\0\0\x03\0\0\0\xff\xff\xff\xff"s).header_version, 3u);
}

class SnapshotFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from dir, which must stay declared before it because members are initialised in
  // order of declaration.
  std::string path = dir.file("snapshot.json");

  // Returns the full error text, or an empty string if nothing was thrown. A missing file also
  // gives an empty string, so tests of absence call read_snapshot_file themselves.
  std::string open_error() {
    try {
      read_snapshot_file(dir.path());
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(SnapshotFileTest, HoldsTheHeaderThenTheJson) {
  const Snapshot s = sample_snapshot();
  EXPECT_EQ(snapshot_file_bytes(s), snapshot_header() + checked_snapshot_json(s));
  write_bytes(path, snapshot_file_bytes(s));
  auto back = read_snapshot_file(dir.path());
  // Stops the test before the empty optional would be dereferenced.
  ASSERT_TRUE(back);
  EXPECT_EQ(write_snapshot_json(*back), write_snapshot_json(s));
}

// The file's text closes with the CRC-32 of the text before it: a changed digit anywhere (a key, an
// id, an offset, the checksum itself) is refused, naming the file; a text without the member, as
// written before it was added, is read as it is (so is one whose member name lost its digits: its
// values are the intact ones).
TEST_F(SnapshotFileTest, ATextWhoseChecksumDoesNotHoldIsRefused) {
  const std::string text = checked_snapshot_json(sample_snapshot());
  // Cutting at the last crc32 member and restoring the brace must give the unchecked text. The
  // search runs from the end because text checks have a member of the same name.
  ASSERT_EQ(text.substr(0, text.rfind(",\"crc32\":")) + "}", write_snapshot_json(sample_snapshot()));
  EXPECT_EQ(write_snapshot_json(read_snapshot_text(text)), write_snapshot_json(sample_snapshot()));
  const std::size_t name = text.rfind("crc32");
  std::size_t digits = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Skips the two digits in the name "crc32" itself: changing them makes an unknown member, and
    // the text is then read without a checksum.
    if (text[at] < '0' || text[at] > '9' || (at >= name && at < name + 5)) continue;
    ++digits;
    std::string damaged = text;
    // Adds one and wraps, so 1 becomes 2 and 9 becomes 0, and the digit always changes. The
    // leading 1 of kBigId becomes 2, which no longer fits 64 bits, yet the checksum message is
    // still the one expected.
    damaged[at] = static_cast<char>('0' + (text[at] - '0' + 1) % 10);
    write_bytes(path, snapshot_header() + damaged);
    EXPECT_EQ(open_error(), "snapshot.json is damaged: its text does not match its checksum") << at;
  }
  // Shows that the loop really damaged many digits and did not pass by skipping them.
  EXPECT_GT(digits, 100u);
  write_bytes(path, snapshot_header() + write_snapshot_json(sample_snapshot()));
  EXPECT_TRUE(read_snapshot_file(dir.path()));
}

TEST_F(SnapshotFileTest, AbsentFileIsNoSnapshotAndPlainJsonIsRead) {
  // An absent file gives an empty optional and no exception, so a caller can tell a new directory
  // from a damaged snapshot.
  EXPECT_FALSE(read_snapshot_file(dir.path()));
  // Without a header the whole file is read as JSON, and an older version such as 2 is accepted.
  write_bytes(path, R"({"version":2,"nodes":[],"edges":[]})");
  EXPECT_TRUE(read_snapshot_file(dir.path()));
}

TEST_F(SnapshotFileTest, RefusesANewerFormatInTheHeaderOrTheRecord) {
  // The header says 4 while the record says 3, so the header alone is enough to refuse the file.
  write_bytes(path, "VRSNAP\0\0\x04\0\0\0\0\0\0\0"s + R"({"version":3,"nodes":[],"edges":[]})");
  const std::string message = open_error();
  EXPECT_EQ(message.substr(0, message.find('\n')),
            "this database was written by a newer varnoke (snapshot format v4; this build supports up to v3). "
            "Your data is intact — this is a version check, not corruption.");
  EXPECT_EQ(message, snapshot_version_error(4));
  EXPECT_NE(message.find("\n  → Upgrade varnoke to the version that wrote it, then open normally.\n  → Or open"),
            std::string::npos);
  // Here the header is current and the record says 5, so the version inside the JSON must be
  // checked too.
  write_bytes(path, snapshot_header() + R"({"version":5,"nodes":[],"edges":[]})");
  EXPECT_EQ(open_error(), snapshot_version_error(5));
}

TEST_F(SnapshotFileTest, AnUnparsableFileIsAnErrorNotAMissingSnapshot) {
  write_bytes(path, snapshot_header() + R"({"version":3,"nodes":[)");
  // Calling rfind with position 0 tries a match at the start alone, which makes it a prefix test.
  EXPECT_EQ(open_error().rfind("parsing snapshot: EOF while parsing", 0), 0u) << open_error();
  // An empty file exists, so it is a parse error and must not pass for an absent snapshot.
  write_bytes(path, "");
  EXPECT_EQ(open_error().rfind("parsing snapshot: ", 0), 0u);
}

}  // namespace
}  // namespace varnoke

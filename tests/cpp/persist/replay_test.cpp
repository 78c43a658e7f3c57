/*
 * Checks how a write-ahead log is replayed into a database and what the replay reports about the
 * log. The tests write entries to a log file, sometimes alter its bytes, replay it, then look at
 * both the database and the outcome. The outcome says whether the log was damaged, ended inside a
 * transaction or touched nodes or vectors, and up to which byte it is worth keeping. The fixture's
 * log path and database are shared by the calls within a test, so a second replay builds on the
 * state the first one left.
 */
#include "persist/replay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "../storage/temp_dir.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "schema/table_schema.h"
#include "storage/vector_file.h"
#include "storage/wal.h"

namespace varnoke {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

WalEntry put(std::string slug, std::string payload) { return wal::Put{std::move(slug), std::move(payload)}; }
WalEntry remove(std::string slug) { return wal::Remove{std::move(slug)}; }

class ReplayTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("wal.log");
  Database db;

  // The writer goes out of scope on return, so it is closed before a test reads the file or opens
  // a reader on it.
  void write_log(const std::vector<WalEntry>& entries, WalFormat format = WalFormat::Binary) {
    auto writer = WalWriter::open(path, format);
    for (const WalEntry& e : entries) writer->append(e);
  }

  ReplayOutcome replay() {
    WalReader reader = WalReader::open(path);
    return replay_wal(reader, db);
  }

  // Copies the payload out before returning, since the result may point into scratch, which ends
  // with this call.
  std::optional<std::string> text(std::string_view slug) const {
    std::string scratch;
    auto t = db.payload_json(seahash(slug), scratch);
    return t ? std::optional<std::string>(*t) : std::nullopt;
  }

  std::uint64_t size() const { return read_bytes(path).size(); }
};

TEST_F(ReplayTest, AHeaderOnlyLogIsCleanAndKeepsItsHeader) {
  write_log({});
  const ReplayOutcome out = replay();
  EXPECT_FALSE(out.damaged || out.open_transaction || out.dirty);
  EXPECT_EQ(out.keep, kWalHeaderSize);
  EXPECT_FALSE(db.write_modes().replaying());
}

// The stored payload already carries its times and keys and must come back byte for byte; a put
// that stamped it again would change the 5s.
TEST_F(ReplayTest, AppliesEveryKindInOrderWithoutStampingPuts) {
  const std::string stored = R"({"_collection":"c","v":1,"_updated_unix":5,"_created_unix":5,"_id":"c/1","_key":"1"})";
  write_log(
      {put("c/1", stored), put("c/2", R"({"_collection":"c"})"), remove("c/2"), wal::Link{"c/1", "c/3", "t"},
       wal::LinkMeta{"c/1", "c/4", "t", R"({"w":2,"s":"x"})"}, wal::Link{"c/3", "c/1", "u"},
       wal::Unlink{"c/3", "c/1", "u"}, wal::UnlinkWhere{"c/1", "c/4", "t", R"({"w":3})"},
       wal::UpdateEdge{"c/1", "c/4", "t", "{}", R"({"w":9})"}, wal::PutVector{"c/1", "emb", {1.0f, 2.0f}},
       wal::CreateTable{
           "c",
           R"({"collection":"c","fields":[],"indexes":{"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]}})"}},
      WalFormat::Json);
  const ReplayOutcome out = replay();
  EXPECT_TRUE(out.dirty);
  EXPECT_EQ(text("c/1"), stored);
  EXPECT_FALSE(text("c/2"));
  // Three links are made and c/3 to c/1 is unlinked again. The conditional unlink asks for w 3
  // while the edge to c/4 has w 2, so that edge stays, leaving two.
  EXPECT_EQ(db.edge_count(), 2u);
  auto meta = db.find_edge(seahash("c/1"), seahash("c/4"), seahash("t"));
  ASSERT_TRUE(meta);
  // The empty condition matches the edge, and the update is merged into its metadata: w goes from
  // 2 to 9 while s is kept.
  EXPECT_EQ(json::to_string(meta->second), R"({"s":"x","w":9})");
  EXPECT_EQ(db.get_vector("c/1", "emb"), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_FALSE(db.vectors().vector_store("emb")->is_file_backed());
  ASSERT_NE(db.indexes().schema("c"), nullptr);
}

// Every frame here is intact, so unusable contents are not damage: broken JSON, an array as
// payload, a broken schema, an unknown entry and an upper-case method name are passed over, and
// c/3 behind them is still applied. The schema count of 0 shows that neither skipped declaration
// left a partial schema.
TEST_F(ReplayTest, SkipsEntriesThatDoNotApplyAndGoesOn) {
  write_log({put("c/1", "{not json"), put("c/2", "[1]"), wal::CreateTable{"c", "{"}, WalEntry(wal::Unknown{}),
             wal::CreateIndex{"c", "BTREE", {"x"}}, put("c/3", "{}")});
  const ReplayOutcome out = replay();
  EXPECT_FALSE(out.damaged);
  EXPECT_FALSE(text("c/1"));
  EXPECT_FALSE(text("c/2"));
  EXPECT_EQ(text("c/3"), "{}");
  EXPECT_EQ(db.indexes().schema_count(), 0u);
}

// Method names are case-sensitive: dropping "Hash" leaves the hash index on y in place, whereas
// dropping "btree" removes x from the schema and the index itself.
TEST_F(ReplayTest, DeclaresAndDropsIndexesByTheirExactMethodName) {
  write_log({put("c/1", R"({"_collection":"c","x":2})"), wal::CreateIndex{"c", "btree", {"x"}},
             wal::CreateIndex{"c", "hash", {"y"}}, wal::DropIndex{"c", "Hash", "y"}});
  replay();
  ASSERT_NE(db.indexes().schema("c"), nullptr);
  EXPECT_EQ(db.indexes().schema("c")->indexes.range, std::vector<std::string>{"x"});
  EXPECT_TRUE(string_list_contains("y", db.indexes().schema("c")->indexes.hash));
  EXPECT_NE(db.indexes().btree(seahash("c"), "x"), nullptr);
  write_log({wal::DropIndex{"c", "btree", "x"}});
  replay();
  EXPECT_TRUE(db.indexes().schema("c")->indexes.range.empty());
  EXPECT_EQ(db.indexes().btree(seahash("c"), "x"), nullptr);
}

// The settings an hnsw entry names are the ones its graph is built with; unnamed ones stay as
// recorded (16, 200 and Cosine for a field without any).
TEST_F(ReplayTest, BuildsAnHnswIndexWithTheSettingsOfItsEntry) {
  for (WalFormat format : {WalFormat::Binary, WalFormat::Json}) {
    Database fresh;
    // Without this the second round would find the binary log of the first at the same path and
    // not start a JSON one.
    std::filesystem::remove(path);
    write_log({wal::PutVector{"c/1", "emb", {1.0f, 2.0f}}, wal::PutVector{"c/2", "emb", {2.0f, 1.0f}},
               wal::CreateIndex{"c", "hnsw", {"emb"}, {8, 50, 1}},
               wal::CreateIndex{"c", "hnsw", {"emb"}, {std::nullopt, std::nullopt, 3}},
               wal::CreateIndex{"c", "hnsw", {"other"}}},
              format);
    WalReader reader = WalReader::open(path);
    EXPECT_EQ(reader.format(), format);
    EXPECT_FALSE(replay_wal(reader, fresh).damaged);
    // The first entry sets 8, 50 and metric 1; the second names only metric 3, so 8 and 50 survive
    // and the metric becomes L1.
    EXPECT_EQ(fresh.vectors().hnsw_settings("emb"), (HnswSettings{8, 50}));
    EXPECT_EQ(fresh.vectors().metric("emb"), Metric::L1);
    EXPECT_EQ(fresh.vectors().hnsw_settings("other"), HnswSettings{});
    EXPECT_EQ(fresh.vectors().metric("other"), Metric::Cosine);
  }
}

// The kind of entry decides, not its effect: removing a node that never existed still sets dirty,
// while adding and removing an edge does not.
TEST_F(ReplayTest, OnlyNodeAndVectorEntriesMakeItDirty) {
  write_log({wal::Link{"a", "b", "t"}, wal::Unlink{"a", "b", "t"}});
  EXPECT_FALSE(replay().dirty);
  write_log({remove("nobody")});
  EXPECT_TRUE(replay().dirty);
}

// Only a/3 and a/4 follow a begin without an end, so they are dropped. The second end in a row has
// no begin to match and is harmless: it stays in the kept part.
TEST_F(ReplayTest, AppliesATransactionOnlyWhenItsEndWasLogged) {
  write_log({put("a/1", "{}"), WalEntry(wal::TxnBegin{}), put("a/2", "{}"), WalEntry(wal::TxnEnd{}),
             WalEntry(wal::TxnEnd{}), WalEntry(wal::TxnBegin{}), put("a/3", "{}"), WalEntry(wal::Unknown{}),
             put("a/4", "{}")});
  const std::string before_last_begin = read_bytes(path);
  const ReplayOutcome out = replay();
  EXPECT_TRUE(out.open_transaction);
  EXPECT_TRUE(text("a/1") && text("a/2"));
  EXPECT_FALSE(text("a/3") || text("a/4"));
  // The cut falls right before the unended begin: the log up to a/2's end entries stays.
  auto writer = WalWriter::open(dir.file("probe.log"), WalFormat::Binary);
  // The probe log holds just the first five entries, so its size is the offset at which the last
  // begin starts in the real log.
  for (const WalEntry& e : {put("a/1", "{}"), WalEntry(wal::TxnBegin{}), put("a/2", "{}"), WalEntry(wal::TxnEnd{}),
                            WalEntry(wal::TxnEnd{})}) {
    writer->append(e);
  }
  EXPECT_EQ(out.keep, writer->size());
  // Replay only reports where to cut; the file itself is left as it was.
  EXPECT_EQ(read_bytes(path), before_last_begin);
}

// The entries of the first begin are discarded, yet their bytes stay: keep reaches the end of the
// file because the second transaction was ended.
TEST_F(ReplayTest, ASecondBeginDropsTheFirstTransaction) {
  write_log({WalEntry(wal::TxnBegin{}), put("a/1", "{}"), WalEntry(wal::TxnBegin{}), remove("a/0"), put("a/2", "{}"),
             WalEntry(wal::TxnEnd{})});
  const ReplayOutcome out = replay();
  EXPECT_FALSE(out.open_transaction);
  EXPECT_FALSE(text("a/1"));
  EXPECT_TRUE(text("a/2"));
  EXPECT_EQ(out.keep, size());
}

// One way to spoil a log of two puts, with the outcome expected from it. The number of entries
// applied also fixes the expected keep.
struct Damage {
  const char* name;
  // Changes the log (bytes after the header: two good frames).
  std::function<void(std::string&)> apply;
  bool damaged;
  bool last_frame_cut;
  int entries_applied;
};

class ReplayDamageTest : public ReplayTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(ReplayDamageTest, KeepsEverythingBeforeTheDamageAndReportsWhereItEnds) {
  write_log({put("d/1", "{}"), put("d/2", "{}")});
  std::string bytes = read_bytes(path);
  // Both puts have slugs and payloads of equal length, so their frames are equally long and half
  // of what follows the header is one frame.
  const std::uint64_t frame_size = (bytes.size() - kWalHeaderSize) / 2;
  GetParam().apply(bytes);
  write_bytes(path, bytes);
  const ReplayOutcome out = replay();
  EXPECT_EQ(out.damaged, GetParam().damaged);
  EXPECT_EQ(out.last_frame_cut, GetParam().last_frame_cut);
  EXPECT_EQ(text("d/1").has_value(), GetParam().entries_applied >= 1);
  EXPECT_EQ(text("d/2").has_value(), GetParam().entries_applied >= 2);
  EXPECT_EQ(out.keep, kWalHeaderSize + GetParam().entries_applied * frame_size);
}

// The edits take the header as 8 bytes. Cutting in the frame head leaves 3 bytes of the second
// frame, which counts as a plain end, not as damage; losing one payload byte is both damage and a
// cut frame. Byte 12 lies four bytes into the first frame, in the length behind the checksum, so
// the intact second frame is never reached and nothing is applied.
INSTANTIATE_TEST_SUITE_P(
    Tails, ReplayDamageTest,
    ::testing::Values(
        Damage{"clean", [](std::string&) {}, false, false, 2},
        Damage{"cut_in_frame_head", [](std::string& b) { b.resize(b.size() - (b.size() - 8) / 2 + 3); }, false, false,
               1},
        Damage{"cut_in_payload", [](std::string& b) { b.pop_back(); }, true, true, 1},
        Damage{"flipped_payload_byte", [](std::string& b) { b[b.size() - 2] ^= 0x20; }, true, false, 1},
        Damage{"garbage_after_last_frame", [](std::string& b) { b += "garbage!garbage!garbage!"; }, true, false, 2},
        Damage{"damage_in_first_frame_hides_the_second", [](std::string& b) { b[12] ^= 1; }, true, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The appended head holds the correct checksum of an empty payload followed by a zero length, so
// the checksum cannot give it away and the length itself must be refused. The good frame before it
// is kept.
TEST_F(ReplayTest, AFrameOfLengthZeroIsDamage) {
  write_log({put("z/1", "{}")});
  std::string bytes = read_bytes(path);
  const std::uint32_t crc = wal_frame_crc("");
  std::string empty(8, '\0');
  std::memcpy(empty.data(), &crc, 4);
  write_bytes(path, bytes + empty);
  const ReplayOutcome out = replay();
  EXPECT_TRUE(out.damaged);
  EXPECT_EQ(out.keep, bytes.size());
}

}  // namespace
}  // namespace varnoke

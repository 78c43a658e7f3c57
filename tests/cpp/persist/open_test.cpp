/*
 * Opens databases on directories of its own making and checks what comes back: locking, open
 * modes, log replay, snapshots, and what an open may change on disk. A fixture gives each test a
 * fresh path, and a typical test fills it in an inner scope, so the handle is destroyed and its
 * lock released, then opens it again and compares. States that the normal calls would not leave
 * behind are made by writing bytes over a file or appending records with a WalWriter while no
 * database holds the directory. The last large test runs a reader thread against a compaction that
 * is published step by step.
 */
#include "persist/open.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "../storage/temp_dir.h"
#include "common/error.h"
#include "common/file.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "open_watch.h"
#include "persist/compaction.h"
#include "persist/snapshot.h"
#include "storage/packed.h"
#include "storage/vector_file.h"
#include "storage/wal.h"
#include "vector/hnsw.h"

namespace varnoke {
namespace {

namespace fs = std::filesystem;
using std::string_literals::operator""s;
using testing::OpenWatch;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Compared as part of the whole stderr text, so any extra output fails that test too; the
// transaction warning below is only searched for.
constexpr const char* kDamagedWarning =
    "had a corrupted frame — replayed up to last good entry. Run compact() to clean up.";
constexpr const char* kTransactionWarning = "had an incomplete transaction — discarded uncommitted entries.";

// An empty result means the open succeeded; the handle is a temporary that dies at once, so a
// successful probe leaves no lock behind. Exceptions not derived from Error pass through and fail
// the test.
std::string open_error(const std::string& path, const DatabaseOptions& options = {}) {
  try {
    open_database(path, options);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

DatabaseOptions read_only() {
  DatabaseOptions options;
  options.read_only = true;
  return options;
}

// Every regular file of a directory with its bytes.
std::map<std::string, std::string> files_of(const std::string& dir) {
  // Keyed by file name, so two listings compare equal whatever order the directory iterator gives.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) out[entry.path().filename().string()] = read_bytes(entry.path().string());
  }
  return out;
}

std::optional<std::string> text(const Database& db, std::string_view slug) {
  std::string scratch;
  auto t = db.payload_json(seahash(slug), scratch);
  // Copied into a string of its own because scratch, which the payload may point into, ends with
  // this call.
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

class OpenTest : public ::testing::Test {
 protected:
  // Must stay declared before dir, whose initializer calls it; members are initialized in
  // declaration order.
  TempDir tmp;
  std::string dir = tmp.file("db");

  // The caller owns the handle: a bare open() statement opens and closes again, while a second
  // writable open fails as long as an earlier one lives.
  std::unique_ptr<Database> open(const DatabaseOptions& options = {}) { return open_database(dir, options); }

  // Opens writable and stores a little of everything.
  void populate() {
    // Destroyed on return, so callers may edit the files or open the directory straight away.
    auto db = open();
    db->put_node("c/1", R"({"_collection":"c","v":1})");
    db->put_node("c/2", R"({"_collection":"c","v":2})");
    db->link_meta("c/1", "c/2", "t", R"({"s":"text","w":1})");
    db->link("c/2", "c/1", "u");
    db->put_vector("c/1", "emb", {1.0f, 2.0f});
  }
};

TEST_F(OpenTest, ANewPathBecomesAnEmptyDatabaseWithItsParents) {
  const std::string nested = tmp.file("a/b/c");
  {
    auto db = open_database(nested, {});
    EXPECT_TRUE(db->nodes().empty());
    EXPECT_TRUE(db->holds_directory_lock());
    EXPECT_EQ(db->dir(), fs::path(nested));
    EXPECT_EQ(db->log().auto_compact_mode(), AutoCompact::On);
  }
  EXPECT_TRUE(fs::exists(nested + "/db.lock"));
  // With nothing written, the log is exactly this eight-byte header. The explicit length is needed
  // because the literal holds zero bytes, at the first of which a plain C string would end.
  EXPECT_EQ(read_bytes(nested + "/wal.log"), std::string("VRWB\x01\x00\x00\x00", 8));
}

TEST_F(OpenTest, OneWriterPerDirectoryAlsoWithinAProcess) {
  auto first = open();
  EXPECT_EQ(open_error(dir), "database is locked by another process");
  DatabaseOptions paged;
  paged.paged = true;
  EXPECT_EQ(open_error(dir, paged), "database is locked by another process");
  // A reader is let in while the writer still holds the lock.
  EXPECT_NO_THROW(open(read_only()));
  // The lock goes with the handle; without this reset the next open would be refused like the two
  // above.
  first.reset();
  EXPECT_NO_THROW(open());
}

// Each open path records its mode; only the read-only one refuses changes (paged is writable).
TEST_F(OpenTest, EachOpenSetsItsMode) {
  EXPECT_EQ(Database().mode(), DatabaseMode::Memory);
  DatabaseOptions paged;
  paged.paged = true;
  const struct {
    DatabaseOptions options;
    DatabaseMode mode;
  } cases[] = {{{}, DatabaseMode::Writable}, {paged, DatabaseMode::Paged}, {read_only(), DatabaseMode::ReadOnly}};
  for (const auto& c : cases) {
    // Scoped to one iteration, so the writable handle has released the lock before the paged open
    // wants it.
    auto db = open(c.options);
    EXPECT_EQ(db->mode(), c.mode);
    EXPECT_EQ(db->read_only(), c.mode == DatabaseMode::ReadOnly);
    if (!db->read_only()) db->put_node("m/1", "{}");
  }
}

TEST_F(OpenTest, ALockFileThatCannotBeLockedFailsTheOpen) {
  // A directory in place of the lock file cannot be opened for writing, whatever the user's
  // permissions. The call also creates the database directory itself.
  fs::create_directories(dir + "/db.lock");
  EXPECT_NE(open_error(dir), "");
}

TEST_F(OpenTest, ReopenGivesBackTheSameStateAndBytes) {
  std::string c1;
  {
    auto db = open();
    db->put_node("c/1", R"({"_collection":"c","v":1})");
    db->put_node("c/2", R"({ "v" : [1, 2] })");
    db->remove_node("c/2");
    // c/3 never gets a document; the edge to it must survive the reopen all the same.
    db->link_meta("c/1", "c/3", "t", R"({"w":2,"s":"x"})");
    // Read back rather than written as a literal, because storing a node adds members such as _id
    // to the document.
    c1 = *text(*db, "c/1");
  }
  auto db = open();
  EXPECT_EQ(text(*db, "c/1"), c1);
  EXPECT_FALSE(text(*db, "c/2"));
  auto edge = db->find_edge(seahash("c/1"), seahash("c/3"), seahash("t"));
  ASSERT_TRUE(edge);
  // Metadata comes back with its keys sorted: w was given before s, and s is printed first.
  EXPECT_EQ(json::to_string(edge->second), R"({"s":"x","w":2})");
  EXPECT_EQ(db->collection_members_of(seahash("c")).ids().size(), 1u);
}

TEST_F(OpenTest, EdgeMetadataFileHoldsOneCopyWhateverTheNumberOfOpens) {
  populate();
  const std::uint64_t size = fs::file_size(dir + "/edge_meta.bin");
  EXPECT_GT(size, 0u);
  // Each pass replays the same log; if replay appended the metadata again, the file would grow
  // with each open.
  for (int i = 0; i < 3; ++i) open();
  EXPECT_EQ(fs::file_size(dir + "/edge_meta.bin"), size);
  auto db = open();
  auto edge = db->find_edge(seahash("c/1"), seahash("c/2"), seahash("t"));
  ASSERT_TRUE(edge);
  EXPECT_EQ(json::to_string(edge->second), R"({"s":"text","w":1})");
}

TEST_F(OpenTest, VectorFilesHoldExactlyTheLoggedVectors) {
  {
    auto db = open();
    db->put_vector("a", "emb", {1.0f, 1.0f});
    db->put_vector("b", "emb", {2.0f, 2.0f});
    db->put_vector("a", "emb", {3.0f, 3.0f});
    db->put_node("b", "{}");
    db->remove_node("b");  // takes b's vector with it
  }
  // The second pass opens what the first one left, so rebuilding the vector file must give the
  // same result twice.
  for (int i = 0; i < 2; ++i) {
    auto db = open();
    EXPECT_EQ(db->get_vector("a", "emb"), (std::vector<float>{3.0f, 3.0f}));
    EXPECT_FALSE(db->get_vector("b", "emb"));
    EXPECT_TRUE(db->vectors().vector_store("emb")->is_file_backed());
  }
  // One record of two 4-byte floats, hence the 8: neither the replaced value of a nor the removed
  // vector of b takes up space.
  EXPECT_EQ(fs::file_size(dir + "/vectors_emb.bin"), kVectorRecordHeader + 8);
}

TEST_F(OpenTest, DeclaredVectorFieldsGetTheirGraphBack) {
  {
    auto db = open();
    // The declaration goes straight into the log, so the graph checked after the reopen comes from
    // replaying this record and the twenty vectors behind it.
    db->wal_append(wal::CreateTable{"c", R"({"collection":"c","fields":[],"indexes":{"hash":["_key"],"range":[],)"
                                         R"("fulltext":[],"bm25":[],"spatial":[],"vector":["emb"]}})"});
    for (int i = 0; i < 20; ++i) db->put_vector("c/" + std::to_string(i), "emb", {float(i), 1.0f});
  }
  auto db = open();
  // An assertion that stops the test, since the next line dereferences the pointer.
  ASSERT_NE(db->vectors().hnsw("emb"), nullptr);
  EXPECT_EQ(db->vectors().hnsw("emb")->size(), 20u);
}

TEST_F(OpenTest, ADamagedTailIsCutSoLaterWritesSurvive) {
  populate();
  const std::string wal = dir + "/wal.log";
  const std::string good = read_bytes(wal);
  // The s suffix keeps the zero bytes, so 15 bytes are added to the log; without it the text would
  // stop after the first one.
  write_bytes(wal, good + "\x05\x00\x00\x00\xff\x00\x00\x00garbage"s);
  {
    ::testing::internal::CaptureStderr();
    auto db = open();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "varnoke: WAL at `" + (fs::path(dir) / "wal.log").string() + "` " + kDamagedWarning + "\n");
    // Already cut when the open returns, before anything new is written.
    EXPECT_EQ(read_bytes(wal), good);
    EXPECT_TRUE(text(*db, "c/2"));
    db->put_node("c/9", "{}");
  }
  ::testing::internal::CaptureStderr();
  // Replay stops at a damaged frame, so c/9 is found here only because it was appended to the good
  // part and not behind the garbage. The empty stderr shows that the damage is gone from the file.
  auto db = open();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(text(*db, "c/9"));
  EXPECT_TRUE(text(*db, "c/1"));
}

TEST_F(OpenTest, AnUnendedTransactionIsDroppedAndCutOff) {
  populate();
  const std::string wal = dir + "/wal.log";
  const std::string good = read_bytes(wal);
  {
    // Written past the database, as a writer that stopped before its commit record would leave the
    // log.
    auto writer = WalWriter::open(wal, WalFormat::Binary);
    writer->append(wal::TxnBegin{});
    writer->append(wal::Put{"c/8", "{}"});
  }
  ::testing::internal::CaptureStderr();
  {
    auto db = open();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(kTransactionWarning), std::string::npos);
    EXPECT_FALSE(text(*db, "c/8"));
    // The begin record is cut along with the put. Had it stayed, c/7 below would land inside the
    // open transaction and be dropped by the next open.
    EXPECT_EQ(read_bytes(wal), good);
    db->put_node("c/7", "{}");
  }
  auto db = open();
  EXPECT_TRUE(text(*db, "c/7"));
}

TEST_F(OpenTest, ANewerSnapshotIsRefusedAndAnUnparsableOneFailsWithoutTouchingData) {
  populate();
  // Taken before any snapshot exists, which is why snapshot.json is erased from the later listing
  // before the two are compared.
  const auto before = files_of(dir);
  write_bytes(dir + "/snapshot.json", "VRSNAP\0\0\x04\0\0\0\0\0\0\0{}"s);
  EXPECT_EQ(open_error(dir), snapshot_version_error(4));
  // A header this build accepts, followed by JSON that breaks off inside the node list, so the
  // failure comes from the parser and not from the version check.
  write_bytes(dir + "/snapshot.json", snapshot_header() + R"({"version":3,"is_disk_backed":true,"nodes":[)");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix;
  // the parser's own wording after it is left free.
  EXPECT_EQ(open_error(dir).rfind("parsing snapshot: ", 0), 0u) << open_error(dir);
  auto after = files_of(dir);
  after.erase("snapshot.json");
  EXPECT_EQ(after, before);
}

TEST_F(OpenTest, RestoresAnInlineSnapshotThenReplaysTheLog) {
  Snapshot s;
  // The second node's document is an array, not an object; it must not fail the open, and it must
  // yield no text.
  s.nodes = {SnapNode{"c/1", json::parse(R"({"_collection":"c","v":1})"), {}, {}, {}, {}},
             SnapNode{"c/bad", json::parse("[1]"), {}, {}, {}, {}}};
  s.edges = {SnapEdge{"c/1", "c/2", "t", json::parse(R"({"k":"v"})")}};
  fs::create_directories(dir);
  write_bytes(dir + "/snapshot.json", snapshot_file_bytes(s));
  {
    auto db = open();
    EXPECT_EQ(text(*db, "c/1"), R"({"_collection":"c","v":1})");
    EXPECT_FALSE(text(*db, "c/bad"));
    EXPECT_EQ(db->edge_count(), 1u);
    // Recorded in the log only, while the snapshot still lists the node and its edge. The reopen
    // must load the snapshot first and replay the removal over it, or both would come back.
    db->remove_node("c/1");
  }
  auto db = open();
  EXPECT_FALSE(text(*db, "c/1"));
  EXPECT_EQ(db->edge_count(), 0u);
}

TEST_F(OpenTest, ADiskBackedSnapshotKeepsItsPayloadFile) {
  fs::create_directories(dir);
  const std::string payload = R"({"_collection":"c","v":1})";
  // Four bytes of filler put the payload at offset 4, so a reader that ignored the recorded offset
  // would return the wrong text.
  write_bytes(dir + "/payloads.bin", "junk" + payload);
  Snapshot s;
  s.is_disk_backed = true;
  // c/1 has both offset and length; c/2 has the offset but no length, and so reads as having no
  // document.
  s.nodes = {SnapNode{"c/1", {}, 4, static_cast<std::uint32_t>(payload.size()), "c", {}},
             SnapNode{"c/2", {}, 4, {}, "c", {}}};
  write_bytes(dir + "/snapshot.json", snapshot_file_bytes(s));
  {
    auto db = open();
    EXPECT_EQ(text(*db, "c/1"), payload);
    EXPECT_FALSE(text(*db, "c/2"));
    db->put_node("c/3", "{}");
  }
  // Only the beginning is compared, since storing c/3 may add to the file; the bytes the snapshot
  // points at must not move.
  EXPECT_EQ(read_bytes(dir + "/payloads.bin").substr(0, 4 + payload.size()), "junk" + payload);
  auto db = open(read_only());
  EXPECT_EQ(text(*db, "c/1"), payload);
  EXPECT_NE(text(*db, "c/3")->find(R"("_id":"c/3")"), std::string::npos);
}

// Names too long for a file name of their own are refused where they are declared; a log that
// declares them all the same (written before they were refused) opens in every mode, answers and
// writes on.
TEST_F(OpenTest, ALogDeclaringNamesTooLongForAFileStillOpens) {
  populate();
  // Two hexadecimal digits per byte turn 130 characters into 260, past the 255 bytes that common
  // file systems allow for a name.
  const std::string ordered(130, 'o');  // its index file name holds it in hexadecimal
  const std::string ranked(240, 'r');
  // By count: 8 + 240 + 4 = 252 bytes fit in 255, and four more for the suffix make 256, which do
  // not.
  const std::string vectors(240, 'v');  // "vectors_<name>.bin" fits, with ".tmp" it does not
  {
    // Appending to the log directly avoids the check made where names are declared.
    auto writer = WalWriter::open(dir + "/wal.log", WalFormat::Binary);
    writer->append(wal::CreateIndex{"c", "btree", {ordered}});
    writer->append(wal::CreateIndex{"c", "bm25", {ranked}});
    writer->append(wal::Put{"c/3", R"({"_collection":"c",")" + ordered + R"(":7,")" + ranked + R"(":"long words"})"});
    writer->append(wal::PutVector{"c/3", vectors, {3.0f, 4.0f}});
  }
  DatabaseOptions paged;
  paged.paged = true;
  // The writable mode comes round again at the end, to open what the paged run wrote.
  for (const DatabaseOptions& options : {DatabaseOptions{}, paged, read_only(), DatabaseOptions{}}) {
    auto db = open(options);
    EXPECT_TRUE(text(*db, "c/1"));
    EXPECT_NE(text(*db, "c/3").value_or("").find("long words"), std::string::npos);
    EXPECT_EQ(db->get_vector("c/3", vectors), (std::vector<float>{3.0f, 4.0f}));
    if (!options.read_only) db->put_node("c/4", "{}");
  }
  // The temporary handle lives until the end of the statement, so its lock is free again for the
  // loop below.
  compact_database(*open());  // the ordered and BM25 indexes of such names get no file
  for (const DatabaseOptions& options : {DatabaseOptions{}, paged, read_only()}) {
    auto db = open(options);
    EXPECT_TRUE(text(*db, "c/4"));
    EXPECT_EQ(db->get_vector("c/3", vectors), (std::vector<float>{3.0f, 4.0f}));
  }
}

TEST_F(OpenTest, TheFirstFieldTableCopyThatDecodesIsUsed) {
  fs::create_directories(dir);
  write_bytes(dir + "/field_table.bin", "damaged");
  // The main copy above does not decode, so the names can only come from this one.
  write_bytes(dir + "/field_table.bin.1", FieldTable::encode({"a", "b"}));
  auto db = open();
  ASSERT_TRUE(db->payload_store().field_table);
  EXPECT_EQ(db->payload_store().field_table->names, (std::vector<std::string>{"a", "b"}));
}

TEST_F(OpenTest, ReadOnlyOpenWritesNothingAndSeesTheWriter) {
  populate();
  const std::string wal = dir + "/wal.log";
  {
    auto writer = WalWriter::open(wal, WalFormat::Binary);
    writer->append(wal::TxnBegin{});
  }
  // The log now ends in an open transaction and in bytes that form no record, both of which a
  // writable open would cut off.
  write_bytes(wal, read_bytes(wal) + "torn");
  const auto before = files_of(dir);
  {
    ::testing::internal::CaptureStderr();
    auto db = open(read_only());
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(db->read_only());
    EXPECT_FALSE(db->log().active());
    EXPECT_TRUE(text(*db, "c/1"));
    EXPECT_EQ(db->get_vector("c/1", "emb"), (std::vector<float>{1.0f, 2.0f}));
    auto edge = db->find_edge(seahash("c/1"), seahash("c/2"), seahash("t"));
    ASSERT_TRUE(edge);
    EXPECT_EQ(json::to_string(edge->second), R"({"s":"text","w":1})");
    // Returns the message of the Error the change raised, or an empty string if it went through.
    auto refusal = [](auto&& change) -> std::string {
      try {
        change();
      } catch (const Error& e) {
        return e.what();
      }
      return "";
    };
    EXPECT_EQ(refusal([&] { db->put_node("c/5", "{}"); }), "database is opened read-only: nodes cannot be stored");
    // The refused put must not show in memory either.
    EXPECT_FALSE(text(*db, "c/5"));
    EXPECT_EQ(refusal([&] {
                db->put_vector("c/5", "emb", {1.0f, 1.0f});
              }),
              "database is opened read-only: vectors cannot be stored");
    EXPECT_EQ(refusal([&] { db->remove_node("c/1"); }), "database is opened read-only");
    EXPECT_EQ(refusal([&] { db->link("c/1", "c/2", "t"); }), "database is opened read-only");
    EXPECT_TRUE(text(*db, "c/1"));
  }
  // Compared byte for byte, so the unfinished tail of the log must still be there.
  EXPECT_EQ(files_of(dir), before);
}

// A compaction publishing its files when a read-only open starts: the open waits until the new set is
// in place and reads it whole, though the renames come in two batches, and it looks at the directory
// before the first, between the two and after the second. The writer holds the lock meanwhile.
TEST_F(OpenTest, ReadOnlyOpenWaitsForAPublishInProgressAndReadsTheNewSet) {
  populate();
  compact_database(*open());
  const std::string next = tmp.file("next");
  {
    auto db = open_database(next, {});
    for (const char* slug : {"n/1", "n/2", "n/3"}) db->put_node(slug, R"({"_collection":"n"})");
    db->link("n/1", "n/2", "e");
    compact_database(*db);
    // Stored after the compaction, so it is only in the new log; finding it later shows that the
    // log was taken from the new set as well.
    db->put_node("n/4", R"({"_collection":"n"})");
  }
  std::string list;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(next)) {
    const std::string name = entry.path().filename().string();
    // The lock file belongs to the directory and not to the published set, and the target has its
    // own.
    if (name == "db.lock") continue;
    fs::copy_file(entry.path(), dir + "/" + name + ".tmp");
    // One line per file, with tabs between the letter, the staged name and the final name.
    list += "R\t" + name + ".tmp\t" + name + "\n";
    names.push_back(name);
  }
  FileLock writer = FileLock::acquire(dir + "/db.lock");
  // Written after the staged copies are complete and the lock is held, since its presence
  // announces a set ready to be renamed into place.
  write_bytes(dir + "/" + std::string(kCompactCommitName), list);
  // Set up before the reader starts, so that its first look at the directory cannot be missed.
  OpenWatch watch(dir);
  std::unique_ptr<Database> db;
  std::exception_ptr failure;
  std::thread reader([&] {
    try {
      db = open(read_only());
    } catch (...) {
      // An exception leaving a thread function would end the process, so it is kept and thrown
      // again after the join.
      failure = std::current_exception();
    }
  });
  // Kept in a variable and checked after the join: leaving the test while the thread is still
  // joinable would terminate the program.
  const bool saw_the_start = watch.wait_for(std::string(kSnapshotFileName));
  // The first batch, rounded down: of seven files, three are renamed here and four remain for the
  // call below.
  for (std::size_t i = 0; i < names.size() / 2; ++i) fs::rename(dir + "/" + names[i] + ".tmp", dir + "/" + names[i]);
  // Looks made before this batch was in place must not satisfy the next wait.
  watch.drain();
  const bool saw_half_published = watch.wait_for(std::string(kSnapshotFileName));
  finish_published_compaction(dir);
  // Assigning an empty lock releases the held one, only after the whole set is in place.
  writer = FileLock();
  reader.join();
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(saw_the_start);
  EXPECT_TRUE(saw_half_published);
  ASSERT_TRUE(db);
  // Four n nodes, one edge and no c/1: the old and new sets were not mixed.
  EXPECT_EQ(db->node_count(), 4u);
  EXPECT_TRUE(text(*db, "n/4"));
  EXPECT_FALSE(text(*db, "c/1"));
  EXPECT_EQ(db->edge_count(), 1u);
}

TEST_F(OpenTest, ReadOnlyOpenOfAnEmptyDirectoryCreatesNoFile) {
  fs::create_directories(dir);
  open(read_only());
  // Not even db.lock may appear, which a writable open does create.
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace varnoke

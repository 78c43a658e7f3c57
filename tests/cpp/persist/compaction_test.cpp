#include "persist/compaction.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../common/fault_file_system.h"
#include "../stmt/run_sql.h"
#include "../storage/temp_dir.h"
#include "common/error.h"
#include "common/file.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/index_probes.h"
#include "observed_state.h"
#include "open_watch.h"
#include "persist/open.h"
#include "persist/write_call.h"
#include "schema/btree.h"
#include "state_difference.h"
#include "storage/wal.h"
#include "storage/wal_entry.h"

namespace varnoke {
namespace {

namespace fs = std::filesystem;
using testing::difference;
using testing::observed_graph;
using testing::OpenWatch;
using testing::TempDir;

DatabaseOptions manual() {
  DatabaseOptions options;
  options.auto_compact_mode = AutoCompact::Off;
  options.no_sync = true;
  return options;
}

std::unique_ptr<Database> open_dir(const TempDir& dir, DatabaseOptions options = manual()) {
  return open_database(dir.path(), options);
}

// Nodes of two collections (one payload too large to pack), edges with and without metadata
// (one to a node that does not exist), vectors, a schema with an ordered index, a removal.
void populate(Database& db, int nodes) {
  testing::run_sql(db, "CREATE TABLE notes (rank INTEGER)");
  testing::run_sql(db, "CREATE INDEX ON notes USING btree (rank)");
  for (int i = 0; i < nodes; ++i) {
    const std::string slug = "n" + std::to_string(i);
    const std::string collection = i % 3 == 0 ? "people" : "notes";
    db.put_node(slug, "{\"_collection\": \"" + collection + "\", \"rank\": " + std::to_string(i % 7) +
                          ", \"tags\": [\"a\", " + std::to_string(i) + "], \"nested\": {\"x\": null}}");
    if (i > 0) db.link("n" + std::to_string(i - 1), slug, "next");
    if (i % 5 == 0) db.link_meta(slug, "n0", "back", "{\"w\": " + std::to_string(i) + ", \"label\": \"b\"}");
    if (i % 4 == 0) db.put_vector(slug, "emb", {float(i), 0.5f, -1.0f});
  }
  db.put_node("big", "{\"text\": \"" + std::string(70000, 'z') + "\"}");
  db.link("big", "ghost", "haunts");
  db.remove_node("n1");
}

// A populated directory, compacted, reopened with `options` and one node written on top.
std::unique_ptr<Database> reopened_after_compaction(const TempDir& dir, const DatabaseOptions& options) {
  {
    auto db = open_dir(dir);
    populate(*db, 30);
    compact_database(*db);
  }
  auto db = open_dir(dir, options);
  db->put_node("n100", R"({"_collection": "notes", "rank": 3})");
  return db;
}

// Everything a reader can observe, in a canonical order.
std::set<std::string> dump(const Database& db) {
  std::set<std::string> out = observed_graph(db);
  db.indexes().for_each_btree([&](const CollectionField& key, const BtreeIndex&) {
    ordered_index_scan_all(*ordered_index(db, key.first, key.second), false, [&](const ScalarKey&, IdRange ids) {
      std::set<NodeId> sorted(ids.begin(), ids.end());
      std::string line = "btree " + key.second + " " + std::to_string(sorted.size());
      for (NodeId id : sorted) line += " " + std::to_string(id);
      out.insert(line);
      return true;
    });
  });
  out.insert("schemas " + std::to_string(db.indexes().schema_count()));
  return out;
}

bool log_is_empty(const TempDir& dir) {
  WalReader reader = WalReader::open(dir.file("wal.log"));
  WalEntry entry;
  return !reader.next(entry);
}

TEST(CompactionTest, InMemoryDatabaseWritesNothing) {
  Database db;
  db.put_node("a", "{}");
  EXPECT_NO_THROW(compact_database(db));
  EXPECT_TRUE(db.contains_node(seahash("a")));
}

TEST(CompactionTest, RoundTripKeepsEverythingAndEmptiesTheLog) {
  TempDir dir;
  std::set<std::string> before;
  {
    auto db = open_dir(dir);
    populate(*db, 60);
    before = dump(*db);
    compact_database(*db);
    EXPECT_EQ(difference(dump(*db), before), "");
    EXPECT_TRUE(log_is_empty(dir));
    for (const char* name : {"wal.old", "compact.commit", "payloads.bin.tmp", "wal.log.tmp"}) {
      EXPECT_FALSE(fs::exists(dir.file(name))) << name;
    }
    EXPECT_TRUE(fs::exists(dir.file("field_table.bin.2")));
    EXPECT_TRUE(fs::exists(dir.file("fieldidx_" + std::to_string(seahash("notes")) + "_72616e6b.bin")));
  }
  EXPECT_EQ(difference(dump(*open_dir(dir)), before), "");
  DatabaseOptions paged = manual();
  paged.paged = true;
  EXPECT_EQ(difference(dump(*open_dir(dir, paged)), before), "");
}

// A compaction whose set is published (its marker in place) but that fails to carry it out: the
// handle answers on from memory, which holds what the files hold, and refuses every write, since
// its log is no longer the directory's; a reopen finishes the switch and reads everything.
TEST(CompactionTest, AFailedSwitchAfterTheMarkerLeavesAHandleThatReadsAndRefusesWrites) {
  for (const bool paged : {false, true}) {
    SCOPED_TRACE(paged ? "paged" : "directory");
    TempDir dir;
    DatabaseOptions options = manual();
    options.paged = paged;
    auto db = reopened_after_compaction(dir, options);
    db->link("n100", "n2", "next");
    const std::set<std::string> before = dump(*db);
    {
      testing::FaultFileSystem faults(dir.path());
      faults.fail_call(testing::FileCall::Rename, 2);  // the first staged file after the marker
      const FileSystemSwap swap(faults);
      EXPECT_THROW(compact_database(*db), InternalAbort);
    }
    EXPECT_EQ(difference(dump(*db), before), "");
    for (const auto& write : std::vector<std::function<void()>>{
             [&] { db->put_node("n101", "{}"); }, [&] { db->link("n1", "n2", "late"); }, [&] { db->remove_node("n3"); },
             [&] { compact_database(*db); },
             [&] { testing::run_sql(*db, "UPDATE notes SET rank = 9 WHERE rank = 3"); }}) {
      try {
        write();
        ADD_FAILURE() << "a write went through";
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("compaction could not switch to its new files"), std::string::npos)
            << e.what();
      }
    }
    EXPECT_EQ(difference(dump(*db), before), "");
    db.reset();
    EXPECT_EQ(difference(dump(*open_dir(dir)), before), "");
  }
}

// Run as a handle's writing call, the same failed switch leaves a handle that reads the published
// set, as a reopen finishing the switch does, and takes writes: nothing of the old set is cut.
TEST(CompactionTest, AFailedSwitchRunAsAWritingCallLeavesAHandleOnThePublishedSet) {
  for (const bool paged : {false, true}) {
    SCOPED_TRACE(paged ? "paged" : "directory");
    TempDir dir;
    DatabaseOptions options = manual();
    options.paged = paged;
    auto db = reopened_after_compaction(dir, options);
    db->put_vector("n100", "emb", {0.5f, 0.5f, 0.5f});
    const std::set<std::string> before = dump(*db);
    {
      testing::FaultFileSystem faults(dir.path());
      faults.fail_call(testing::FileCall::Rename, 2);
      const FileSystemSwap swap(faults);
      EXPECT_THROW(run_write_call(
                       db, options, [&] { compact_database(*db); }, [] {}),
                   InternalAbort);
    }
    ASSERT_TRUE(db);
    EXPECT_FALSE(fs::exists(dir.file(std::string(kCompactCommitName))));
    EXPECT_EQ(difference(dump(*db), before), "");
    db->put_node("n101", R"({"_collection": "notes", "rank": 4})");
    const std::set<std::string> held = dump(*db);
    db.reset();
    EXPECT_EQ(difference(dump(*open_dir(dir, options)), held), "");
  }
}

TEST(CompactionTest, WritesAfterCompactionAreLoggedAndSecondCompactionKeepsThem) {
  TempDir dir;
  std::set<std::string> expected;
  {
    auto db = open_dir(dir);
    populate(*db, 20);
    compact_database(*db);
    db->put_node("n2", "{\"_collection\": \"notes\", \"rank\": 99}");
    db->remove_node("n3");
    db->link("n2", "n4", "late");
    db->put_vector("n4", "emb", {9.0f, 9.0f, 9.0f});
    expected = dump(*db);
  }
  {
    auto db = open_dir(dir);
    EXPECT_EQ(difference(dump(*db), expected), "");
    compact_database(*db);
    EXPECT_EQ(difference(dump(*db), expected), "");
  }
  EXPECT_EQ(difference(dump(*open_dir(dir)), expected), "");
}

TEST(CompactionTest, UnpackedWhenPackingIsOff) {
  TempDir dir;
  {
    auto db = open_dir(dir);
    db->put_node("a", "{\"k\": 1}");
    compact_database(*db);
  }
  DatabaseOptions plain = manual();
  plain.binary_payloads = false;
  auto db = open_dir(dir, plain);
  const std::set<std::string> before = dump(*db);
  compact_database(*db);
  EXPECT_EQ(difference(dump(*db), before), "");
  const std::string bytes = testing::read_bytes(dir.file("payloads.bin"));
  EXPECT_EQ(bytes.front(), '{');
}

TEST(CompactionTest, DroppedIndexLosesItsFile) {
  TempDir dir;
  auto db = open_dir(dir);
  populate(*db, 10);
  compact_database(*db);
  const std::string file = dir.file("fieldidx_" + std::to_string(seahash("notes")) + "_72616e6b.bin");
  ASSERT_TRUE(fs::exists(file));
  testing::run_sql(*db, "DROP INDEX ON notes USING btree (rank)");
  compact_database(*db);
  EXPECT_FALSE(fs::exists(file));
}

// A failure in any staged write (here: the temporary name is taken by a directory) leaves the old
// files, the memory and a working log writer.
TEST(CompactionTest, FailedStagingKeepsTheOldStateAndLogging) {
  for (const char* blocked :
       {"payloads.bin.tmp", "nodes.bin.tmp", "snapshot.json.tmp", "wal.log.tmp", "compact.commit.tmp"}) {
    SCOPED_TRACE(blocked);
    TempDir dir;
    std::set<std::string> expected;
    {
      auto db = open_dir(dir);
      populate(*db, 12);
      fs::create_directory(dir.file(blocked));
      fs::create_directory(dir.file(blocked) + "/x");  // not removable by unlink or rename
      EXPECT_THROW(compact_database(*db), IoError);
      EXPECT_FALSE(fs::exists(dir.file("compact.commit")));
      db->put_node("after", "{\"v\": 1}");
      db->link("after", "n0", "late");
      expected = dump(*db);
    }
    fs::remove_all(dir.file(blocked));
    EXPECT_EQ(difference(dump(*open_dir(dir)), expected), "");
  }
}

// A name taken again between the removal of a stale temporary and its creation (another process
// racing for it): the creation fails rather than write into that file, so no published file keeps
// the stranger's bytes. Each staged name in turn, the log's included.
class RetakenTempName : public testing::UnsyncedFileSystem {
 public:
  explicit RetakenTempName(std::string name) : name_(std::move(name)) {}
  int remove(const char* path) override {
    const int done = testing::UnsyncedFileSystem::remove(path);
    const std::string text(path);
    if (text.size() >= name_.size() && text.compare(text.size() - name_.size(), name_.size(), name_) == 0) {
      std::ofstream(text, std::ios::binary) << std::string(100000, '\x7f');
    }
    return done;
  }

 private:
  std::string name_;
};

TEST(CompactionTest, ATemporaryNameTakenAfterItsRemovalFailsTheCompaction) {
  for (const char* taken : {"/wal.log.tmp", "/payloads.bin.tmp", "/snapshot.json.tmp", "/nodes.bin.tmp"}) {
    SCOPED_TRACE(taken);
    TempDir dir;
    auto db = open_dir(dir);
    populate(*db, 12);
    {
      RetakenTempName racer(taken);
      const FileSystemSwap swap(racer);
      EXPECT_THROW(compact_database(*db), IoError);
    }
    EXPECT_FALSE(fs::exists(dir.file("compact.commit")));
    db->put_node("after", "{\"v\": 1}");
    const std::set<std::string> expected = dump(*db);
    db.reset();
    EXPECT_EQ(difference(dump(*open_dir(dir)), expected), "");
  }
}

// A published but unfinished compaction is completed by the next open: the new set and its empty
// log win over the old log, which the snapshot already covers.
TEST(CompactionTest, OpenFinishesAPublishedCompaction) {
  TempDir dir;
  std::set<std::string> expected;
  {
    auto db = open_dir(dir);
    populate(*db, 15);
    compact_database(*db);
    expected = dump(*db);
  }
  // The state right after the marker was written: the new files under their temporary names and
  // the old log (holding entries the new snapshot covers) still in place.
  for (const char* name : {"snapshot.json", "nodes.bin", "adj_fwd.bin", "payloads.bin"}) {
    fs::rename(dir.file(name), dir.file(std::string(name) + ".tmp"));
  }
  { auto writer = WalWriter::open(dir.file("wal.log.tmp"), WalFormat::Binary); }
  fs::copy_file(dir.file("wal.log"), dir.file("wal.log.keep"));
  {
    auto old_log = WalWriter::open(dir.file("wal.log"), WalFormat::Binary);
    old_log->append(WalEntry(wal::Link{"n2", "n3", "next"}));
  }
  testing::write_bytes(dir.file("compact.commit"),
                       "R\tsnapshot.json.tmp\tsnapshot.json\nR\tnodes.bin.tmp\tnodes.bin\n"
                       "R\tadj_fwd.bin.tmp\tadj_fwd.bin\nR\tpayloads.bin.tmp\tpayloads.bin\n"
                       "R\twal.log.tmp\twal.log\nD\tfieldidx_1_61.bin\n");
  testing::write_bytes(dir.file("fieldidx_1_61.bin"), "stale");
  EXPECT_EQ(difference(dump(*open_dir(dir)), expected), "");
  EXPECT_FALSE(fs::exists(dir.file("compact.commit")));
  EXPECT_FALSE(fs::exists(dir.file("fieldidx_1_61.bin")));
}

// SIGKILL at random moments while a child process compacts over and over: every reopen sees the
// full data, never a mix of old and new files nor an old log replayed over a new snapshot.
TEST(CompactionTest, KilledAtRandomPointsReopensWithFullData) {
  TempDir dir;
  std::set<std::string> expected;
  double cycle_us = 0;
  {
    auto db = open_dir(dir);
    populate(*db, 1500);
    expected = dump(*db);
  }
  {
    const auto start = std::chrono::steady_clock::now();
    auto db = open_dir(dir);
    compact_database(*db);
    cycle_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }
  std::mt19937 random(12345);
  for (int run = 0; run < 24; ++run) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        auto db = open_dir(dir);
        for (;;) {
          compact_database(*db);
          db->put_vector("n4", "emb", {4.0f, 0.5f, -1.0f});  // logged, changes nothing
        }
      } catch (...) {
        ::_exit(3);
      }
    }
    std::uniform_int_distribution<int> delay(0, static_cast<int>(3 * cycle_us) + 1000);
    ::usleep(delay(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "run " << run << " child exited " << WEXITSTATUS(status);
    EXPECT_EQ(difference(dump(*open_dir(dir)), expected), "") << "run " << run;
  }
}

// Ends the process at the `at`-th rename (from 1) of a compaction's publish, or, with `at` 0, at the
// removal of its marker: a writer killed at that step.
class KillAtPublishStep : public testing::UnsyncedFileSystem {
 public:
  static constexpr int kKilled = 7;
  explicit KillAtPublishStep(int at) : at_(at) {}
  int rename(const char* from, const char* to) override {
    if (++renames_ == at_) ::_exit(kKilled);
    return FileSystem::rename(from, to);
  }
  int remove(const char* path) override {
    if (at_ == 0 && std::string_view(path).ends_with(kCompactCommitName)) ::_exit(kKilled);
    return FileSystem::remove(path);
  }

 private:
  int at_;
  int renames_ = 0;
};

// Counts the opens of snapshot.json: one pass of a read-only open opens it at most three times.
class SnapshotOpens : public FileSystem {
 public:
  int open(int dir_fd, const char* path, int flags, unsigned mode) override {
    opens += std::string_view(path).ends_with("snapshot.json");
    return FileSystem::open(dir_fd, path, flags, mode);
  }
  int opens = 0;
};

// Runs, in a child process, a compaction of `dir` killed at publish step `at`; true when the child
// was killed there, false when the compaction went through.
bool compact_killed_at(const TempDir& dir, int at) {
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      auto db = open_dir(dir);
      KillAtPublishStep kill(at);
      const FileSystemSwap swap(kill);
      compact_database(*db);
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 3);
  return WEXITSTATUS(status) == KillAtPublishStep::kKilled;
}

DatabaseOptions read_only() {
  DatabaseOptions options = manual();
  options.read_only = true;
  return options;
}

// A writer killed while it publishes leaves the marker and the staged files, and holds the lock no
// more. A read-only open then answers at once from the whole file set in place (the old one before
// the first staged file is renamed, the new one after the last), and refuses at once when parts of
// both are in place: no writer is left to finish them.
TEST(CompactionTest, AReadOnlyOpenAfterAPublishCutShortAnswersOrRefusesAtOnce) {
  testing::UnsyncedFileSystem unsynced;
  const FileSystemSwap no_syncs(unsynced);
  std::set<std::string> seen;
  for (int at = 1;; ++at) {
    SCOPED_TRACE("killed at rename " + std::to_string(at));
    TempDir dir;
    std::set<std::string> expected;
    {
      auto db = open_dir(dir);
      populate(*db, 15);
      compact_database(*db);
      db->put_node("n100", R"({"_collection": "notes", "rank": 3})");
      expected = dump(*db);
    }
    const bool killed = compact_killed_at(dir, at);
    // The first rename puts the marker in place, the next ones the staged files.
    const std::string left = !fs::exists(dir.file(std::string(kCompactCommitName))) ? "no marker"
                             : at == 2                                              ? "old set"
                                                                                    : "torn";
    seen.insert(left);
    SnapshotOpens opens;
    const FileSystemSwap swap(opens);
    if (left == "torn") {
      try {
        open_database(dir.path(), read_only());
        ADD_FAILURE() << "a torn set opened";
      } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("try again (a writable open completes a compaction that was interrupted)"),
                  std::string::npos)
            << e.what();
      }
    } else {
      EXPECT_EQ(difference(dump(*open_database(dir.path(), read_only())), expected), "") << left;
    }
    EXPECT_LE(opens.opens, 3) << left << ": the open waited";
    if (!killed) break;
  }
  EXPECT_EQ(seen, (std::set<std::string>{"no marker", "old set", "torn"}));
}

// Killed at the removal of the marker, after every rename: the new set is whole.
TEST(CompactionTest, AReadOnlyOpenAfterAPublishCutShortAtItsMarkersRemovalAnswers) {
  TempDir dir;
  std::set<std::string> expected;
  {
    auto db = open_dir(dir);
    populate(*db, 15);
    db->put_node("n100", R"({"_collection": "notes", "rank": 3})");
    expected = dump(*db);
  }
  ASSERT_TRUE(compact_killed_at(dir, 0));
  ASSERT_TRUE(fs::exists(dir.file(std::string(kCompactCommitName))));
  EXPECT_EQ(difference(dump(*open_database(dir.path(), read_only())), expected), "");
  EXPECT_EQ(difference(dump(*open_dir(dir)), expected), "");
  EXPECT_FALSE(fs::exists(dir.file(std::string(kCompactCommitName))));
}

// While a writer holds the directory, a read-only open waits for it to finish the publish, and
// then answers from the new set.
TEST(CompactionTest, AReadOnlyOpenWaitsForALiveWriterToFinishThePublish) {
  TempDir dir;
  std::set<std::string> expected;
  {
    auto db = open_dir(dir);
    populate(*db, 15);
    expected = dump(*db);
  }
  ASSERT_TRUE(compact_killed_at(dir, 3));  // the marker and one staged file renamed
  FileLock writer = FileLock::acquire(dir.file("db.lock"));
  OpenWatch opens(dir.path());
  bool saw_the_wait = false;
  std::thread finish([&] {
    // The reader opens the lock to look for a writer only once it has found the publish under way:
    // from then on it waits for the writer.
    saw_the_wait = opens.wait_for("db.lock");
    finish_published_compaction(dir.path());
    writer = FileLock();
  });
  auto db = open_database(dir.path(), read_only());
  finish.join();
  EXPECT_TRUE(saw_the_wait);
  EXPECT_EQ(difference(dump(*db), expected), "");
}

TEST(CompactionTest, AutomaticCompactionAtTheLogSizeLimit) {
  TempDir dir;
  DatabaseOptions options = manual();
  options.auto_compact_mode = AutoCompact::On;
  options.wal_size_limit = 2000;
  auto db = open_dir(dir, options);
  for (int i = 0; i < 63; ++i) db->put_node("k" + std::to_string(i), "{\"pad\": \"" + std::string(100, 'p') + "\"}");
  EXPECT_FALSE(fs::exists(dir.file("snapshot.json")));
  db->put_node("k63", "{}");
  EXPECT_TRUE(fs::exists(dir.file("snapshot.json")));
  EXPECT_TRUE(log_is_empty(dir));
  const std::set<std::string> expected = dump(*db);
  db.reset();
  EXPECT_EQ(difference(dump(*open_dir(dir)), expected), "");
}

TEST(CompactionTest, NoAutomaticCompactionBelowTheLimit) {
  TempDir dir;
  DatabaseOptions options = manual();
  options.auto_compact_mode = AutoCompact::On;
  auto db = open_dir(dir, options);
  for (int i = 0; i < 200; ++i) db->put_node("k" + std::to_string(i), "{}");
  EXPECT_FALSE(fs::exists(dir.file("snapshot.json")));
}

TEST(CompactionTest, CompactOnCloseOnlyPastFourKilobytesOfLog) {
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "large log" : "small log");
    TempDir dir;
    DatabaseOptions options = manual();
    options.compact_on_close = true;
    auto db = open_dir(dir, options);
    const int puts = large ? 40 : 2;
    for (int i = 0; i < puts; ++i) {
      db->put_node("k" + std::to_string(i), "{\"pad\": \"" + std::string(100, 'p') + "\"}");
    }
    ASSERT_EQ(fs::file_size(dir.file("wal.log")) > 4096, large);
    const std::set<std::string> expected = dump(*db);
    db.reset();
    EXPECT_EQ(fs::exists(dir.file("snapshot.json")), large);
    EXPECT_EQ(log_is_empty(dir), large);
    EXPECT_EQ(difference(dump(*open_dir(dir)), expected), "");
  }
}

}  // namespace
}  // namespace varnoke

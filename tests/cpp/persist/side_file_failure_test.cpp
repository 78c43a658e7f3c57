// Writes that log their change and then write a file beside the log (a vector file, edge_meta.bin),
// with each file write failed in turn, in a directory and a paged open. A failed call leaves the
// handle reading as before it; a handle that writes on agrees with a reopen, and one whose files
// lag its log refuses every later change until a reopen carries the logged change out. Run as a
// handle's writing call (persist/write_call.h), the failed call is taken back whole: the handle
// reads as before, as a reopen does, and writes on; on a disk too full for the reopen to write, it
// reads the same and refuses changes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <tuple>

#include "../common/fault_file_system.h"
#include "../storage/temp_dir.h"
#include "common/error.h"
#include "core/database.h"
#include "observed_state.h"
#include "persist/compaction.h"
#include "persist/open.h"
#include "persist/write_call.h"
#include "state_difference.h"
#include "storage/wal.h"

namespace varnoke {
namespace {

namespace fs = std::filesystem;
using testing::difference;
using testing::FaultFileSystem;
using testing::FileCall;
using testing::observed_graph;
using testing::TempDir;

struct SideWrite {
  const char* name;
  std::function<void(Database&)> run;
};

const SideWrite kWrites[] = {
    {"put_vector_new",
     [](Database& db) {
       db.put_vector("n/3", "emb", {7.0f, 7.0f});
     }},
    {"put_vector_over",
     [](Database& db) {
       db.put_vector("n/1", "emb", {9.0f, 9.0f});
     }},
    {"link_meta", [](Database& db) { db.link_meta("n/1", "n/2", "e", R"({"note": "new", "w": 2})"); }},
    {"link_meta_keyed", [](Database& db) { db.link_meta("n/1", "n/3", "k", R"({"_key": "a", "note": "again"})"); }},
    {"update_edge", [](Database& db) { db.update_edge("n/1", "n/2", "e", "{}", R"({"note": "changed"})"); }},
};

void PrintTo(const SideWrite& write, std::ostream* out) { *out << write.name; }

class SideFileFailure : public ::testing::TestWithParam<std::tuple<bool, SideWrite>> {
 protected:
  // A compacted directory with vectors and edge metadata, and more of both in its log.
  void SetUp() override {
    const std::string dir = base_.file("template");
    auto db = open_database(dir, {});
    for (int i = 1; i <= 3; ++i) db->put_node("n/" + std::to_string(i), R"({"_collection": "n"})");
    db->put_vector("n/1", "emb", {1.0f, 1.0f});
    db->link_meta("n/1", "n/2", "e", R"({"note": "old", "w": 1})");
    db->link_meta("n/1", "n/2", "k", R"({"_key": "a", "note": "first"})");
    compact_database(*db);
    db->put_vector("n/2", "emb", {2.0f, 2.0f});
    db->link_meta("n/2", "n/1", "e", R"({"note": "logged"})");
  }
  std::unique_ptr<Database> open_copy() {
    fs::remove_all(work());
    fs::copy(base_.file("template"), work());
    return reopen();
  }
  DatabaseOptions options() const {
    DatabaseOptions options;
    options.paged = std::get<0>(GetParam());
    return options;
  }
  std::unique_ptr<Database> reopen() { return open_database(work(), options()); }
  std::string work() const { return base_.file("work"); }

  TempDir base_;
};

TEST_P(SideFileFailure, AFailedFileWriteLeavesOneAnswer) {
  const SideWrite& write = std::get<1>(GetParam());
  std::set<std::string> expected;
  std::uint64_t writes = 0;
  {
    auto db = open_copy();
    FaultFileSystem faults(work());
    {
      const FileSystemSwap swap(faults);
      write.run(*db);
    }
    writes = faults.calls(FileCall::Write);
    expected = observed_graph(*db);
  }
  ASSERT_GE(writes, 2u) << "the write reaches no file beside the log";
  for (std::uint64_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE("failing write " + std::to_string(n) + " of " + std::to_string(writes));
    auto db = open_copy();
    const std::set<std::string> before = observed_graph(*db);
    FaultFileSystem faults(work());
    faults.fail_call(FileCall::Write, n);
    {
      const FileSystemSwap swap(faults);
      EXPECT_THROW(write.run(*db), InternalAbort);
    }
    EXPECT_EQ(difference(observed_graph(*db), before), "");
    bool refused = false;
    try {
      db->put_node("n/late", R"({"_collection": "n"})");
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), kWalFailedEarlier);
      refused = true;
    }
    std::set<std::string> held = observed_graph(*db);
    db.reset();
    // The first write is the log's: the call is not logged and the handle writes on. A later one
    // is a file beside it: the log holds the call, and a reopen carries it out.
    EXPECT_EQ(refused, n > 1);
    if (refused) held = expected;
    EXPECT_EQ(difference(observed_graph(*reopen()), held), "");
  }
}

// A disk that takes `room` more writes, then refuses every one with ENOSPC.
class FillingDisk : public testing::UnsyncedFileSystem {
 public:
  explicit FillingDisk(std::uint64_t room) : room_(room) {}
  long pwrite(int fd, const void* buffer, std::size_t size, std::uint64_t offset) override {
    if (!take()) return refuse();
    return UnsyncedFileSystem::pwrite(fd, buffer, size, offset);
  }
  long append(int fd, const void* buffer, std::size_t size) override {
    if (!take()) return refuse();
    return UnsyncedFileSystem::append(fd, buffer, size);
  }

 private:
  bool take() {
    if (room_ == 0) return false;
    --room_;
    return true;
  }
  static long refuse() {
    errno = ENOSPC;
    return -1;
  }
  std::uint64_t room_;
};

TEST_P(SideFileFailure, ATakenBackCallReadsWhatAReopenReads) {
  const SideWrite& write = std::get<1>(GetParam());
  for (std::uint64_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE("failing write " + std::to_string(n));
    auto db = open_copy();
    const std::set<std::string> before = observed_graph(*db);
    const std::uint64_t log_before = fs::file_size(work() + "/wal.log");
    FaultFileSystem faults(work());
    faults.fail_call(FileCall::Write, n);
    bool taken_back = false;
    {
      const FileSystemSwap swap(faults);
      EXPECT_THROW(run_write_call(
                       db, options(), [&] { write.run(*db); }, [&] { taken_back = true; }),
                   InternalAbort);
    }
    // The log's own write failing changes nothing to take back; a file's beside it does.
    EXPECT_EQ(taken_back, n > 1);
    EXPECT_EQ(fs::file_size(work() + "/wal.log"), log_before);
    EXPECT_EQ(difference(observed_graph(*db), before), "");
    db->put_node("n/late", R"({"_collection": "n"})");
    const std::set<std::string> held = observed_graph(*db);
    db.reset();
    EXPECT_EQ(difference(observed_graph(*reopen()), held), "");
  }
}

// The log takes the call's entry and the disk is full from then on: the file beside it, and the
// reopen that takes the call back, cannot write. The handle reads the directory's state as a
// read-only open does and refuses every change.
TEST_P(SideFileFailure, OnADiskTooFullToReopenTheHandleReadsOnAndRefusesChanges) {
  const SideWrite& write = std::get<1>(GetParam());
  auto db = open_copy();
  const std::set<std::string> before = observed_graph(*db);
  FillingDisk disk(1);
  {
    const FileSystemSwap swap(disk);
    EXPECT_THROW(run_write_call(
                     db, options(), [&] { write.run(*db); }, [] {}),
                 InternalAbort);
    ASSERT_TRUE(db);
    EXPECT_EQ(difference(observed_graph(*db), before), "");
    try {
      db->put_node("n/late", R"({"_collection": "n"})");
      ADD_FAILURE() << "a change was taken";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), kWalFailedEarlier);
    }
  }
  db.reset();
  EXPECT_EQ(difference(observed_graph(*reopen()), before), "");
}

INSTANTIATE_TEST_SUITE_P(Writes, SideFileFailure, ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kWrites)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, SideWrite>>& info) {
                           return std::string(std::get<0>(info.param) ? "Paged_" : "Directory_") +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace varnoke

// Writes that log their change and then write a file beside the log (a vector file, edge_meta.bin),
// with each file write failed in turn, in a directory and a paged open. A failed call leaves the
// handle reading as before it; a handle that writes on agrees with a reopen, and one whose files
// lag its log refuses every later change until a reopen carries the logged change out.
#include <gtest/gtest.h>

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
  std::unique_ptr<Database> reopen() {
    DatabaseOptions options;
    options.paged = std::get<0>(GetParam());
    return open_database(work(), options);
  }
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

INSTANTIATE_TEST_SUITE_P(Writes, SideFileFailure, ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kWrites)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, SideWrite>>& info) {
                           return std::string(std::get<0>(info.param) ? "Paged_" : "Directory_") +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace varnoke

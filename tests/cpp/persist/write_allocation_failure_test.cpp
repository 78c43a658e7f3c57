// Writes that run out of memory, at every allocation in turn, in every writable open mode (memory,
// a directory, a paged open with writes on top of its files). A write either completes as an
// undisturbed one does or throws std::bad_alloc; after a failure the handle answers as before the
// call (a single call) or as its log holds (a statement of several rows, which keeps the rows it
// stored), writes on, and a reopen of the directory answers what the handle did.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../common/failing_allocations.h"
#include "../stmt/run_sql.h"
#include "../storage/temp_dir.h"
#include "common/error.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/edge_row.h"
#include "exec/rows.h"
#include "observed_state.h"
#include "persist/compaction.h"
#include "persist/open.h"
#include "state_difference.h"
#include "stmt/routing.h"
#include "stmt/session.h"
#include "storage/wal.h"

namespace varnoke {
namespace {

namespace fs = std::filesystem;
using testing::difference;
using testing::observed_graph;
using testing::run_sql;
using testing::TempDir;

enum class Mode { Memory, Directory, Paged };

DatabaseOptions options(Mode mode) {
  DatabaseOptions o;
  o.no_sync = true;
  o.paged = mode == Mode::Paged;
  return o;
}

std::string node_text(int i) { return R"({"_collection": "notes", "rank": )" + std::to_string(i % 4) + "}"; }

void populate(Database& db, int from, int to) {
  for (int i = from; i < to; ++i) {
    const std::string slug = "notes/" + std::to_string(i);
    db.put_node(slug, node_text(i));
    if (i > 0) db.link("notes/" + std::to_string(i - 1), slug, "next");
    if (i % 2 == 0) db.link_meta(slug, "notes/0", "back", R"({"w": )" + std::to_string(i % 4) + "}");
    if (i % 3 == 0) db.put_vector(slug, "emb", {float(i), 0.5f, -1.0f});
    if (i == 9) {
      for (int twin = 0; twin < 2; ++twin) db.link_meta(slug, "notes/0", "twin", R"({"w": 1})");
    }
  }
}

// The declarations and nodes 0-7; a directory is compacted after them and gets 8-11 on top.
void first_part(Database& db) {
  run_sql(db, "CREATE INDEX ON notes USING btree (rank)");
  run_sql(db, "CREATE INDEX ON notes USING hnsw (emb) WITH (m = 4)");
  populate(db, 0, 8);
}

std::string answer(const Database& db, const std::string& text) {
  std::string out;
  for (const HitRow& row : execute_pipeline(stmt::run_query(db, text))) {
    out += row.value ? json::to_string(*row.value) : row.text.value_or("");
    out += ' ';
  }
  return out;
}

// Everything a reader observes, through the lookups (so that every mode reads the same).
std::set<std::string> dump(const Database& db) {
  // Without its times: a memory database is built again for every run.
  std::set<std::string> out = observed_graph(db, false);
  out.insert("count " + std::to_string(db.node_count()) + " " + std::to_string(db.edge_count()));
  out.insert("rank<2 " + answer(db, "SELECT _key FROM notes WHERE rank < 2 ORDER BY _key"));
  out.insert("near " + answer(db, "SELECT _key FROM notes WHERE VECTOR_NEAR(emb, [4.0, 0.5, -1.0], 3)"));
  // Nearest to the vectors the writes below put: found only through their graph links.
  out.insert("far " + answer(db, "SELECT _key FROM notes WHERE VECTOR_NEAR(emb, [20.0, 0.5, -1.0], 2)"));
  for (const char* slug : {"notes/6", "notes/11"}) {
    const std::optional<std::vector<float>> vector = db.get_vector(slug, "emb");
    out.insert(std::string("vector ") + slug + (vector ? " " + std::to_string(vector->front()) : " none"));
  }
  out.insert("walk " + answer(db, "SELECT COUNT(*) AS n FROM MATCH (a:notes)-[:next]->(b)-[:back]->(c)"));
  return out;
}

struct Write {
  const char* name;
  std::function<void(Database&)> run;
  // A call that is all or nothing; a statement of several rows keeps the rows it stored.
  bool whole;
};

const Write kWrites[] = {
    // A put whose node took the new text before its indexes ran out of memory leaves a handle that
    // refuses changes, as a removal does.
    {"put_new", [](Database& db) { db.put_node("notes/20", R"({"_collection": "notes", "rank": 1, "t": "new"})"); },
     false},
    {"put_over", [](Database& db) { db.put_node("notes/5", R"({"_collection": "notes", "rank": 0, "t": "over"})"); },
     false},
    {"update_rows", [](Database& db) { run_sql(db, "UPDATE notes SET rank = 3, t = 'u' WHERE rank < 2"); }, false},
    {"unlink_where", [](Database& db) { db.unlink_where("notes/4", "notes/0", "back", R"({"w": 0})"); }, true},
    {"unlink_where_memory", [](Database& db) { db.unlink_where("notes/10", "notes/11", "next", "{}"); }, true},
    {"unlink", [](Database& db) { db.unlink("notes/4", "notes/0", "back"); }, true},
    {"update_edge",
     [](Database& db) { db.update_edge("notes/6", "notes/0", "back", "{}", R"({"w": 9, "label": "x"})"); }, true},
    {"update_edge_key", [](Database& db) { db.update_edge("notes/2", "notes/0", "back", "{}", R"({"_key": "k2"})"); },
     true},
    // Each edge changes whole, but the call does not: once one has changed, a failure leaves a
    // handle that refuses changes.
    {"update_parallel_edges",
     [](Database& db) { db.update_edge("notes/9", "notes/0", "twin", "{}", R"({"w": 7, "label": "y"})"); }, false},
    {"delete_rows", [](Database& db) { run_sql(db, "DELETE FROM notes WHERE rank = 1"); }, false},
    {"delete_edges",
     [](Database& db) { run_sql(db, "DELETE ('notes/1')-[:next]->('notes/2'), ('notes/9')-[:next]->('notes/10')"); },
     false},
    {"match_insert",
     [](Database& db) { run_sql(db, "MATCH (a:notes) WHERE a.rank = 2 INSERT (a)-[:tag {t: 1}]->(notes/1)"); }, false},
    {"put_vector",
     [](Database& db) {
       db.put_vector("notes/11", "emb", {20.0f, 0.5f, -1.0f});
     },
     true},
    {"put_vector_again",
     [](Database& db) {
       db.put_vector("notes/6", "emb", {21.0f, 0.5f, -1.0f});
     },
     true},
    // Removes every node (all or nothing only while none was removed).
    {"drop_table", [](Database& db) { run_sql(db, "DROP TABLE notes"); }, false},
    // Its refresh removes the view's rows and stores them again.
    {"refresh_view",
     [](Database& db) {
       stmt::Session session;
       stmt::execute_sql(db, session, "CREATE MATERIALIZED VIEW low AS SELECT _key, rank FROM notes WHERE rank < 2");
       stmt::execute_sql(db, session, "REFRESH MATERIALIZED VIEW low");
     },
     false},
};

class WriteAllocationFailure : public ::testing::TestWithParam<std::tuple<Mode, Write>> {
 protected:
  // A fresh handle on the database before the write: in memory, or a copy of the directory made once.
  std::unique_ptr<Database> open(Mode mode) {
    if (mode == Mode::Memory) {
      auto db = std::make_unique<Database>();
      first_part(*db);
      populate(*db, 8, 12);
      return db;
    }
    if (template_.empty()) {
      template_ = base_.path() + "/template";
      auto db = open_database(template_, options(Mode::Directory));
      first_part(*db);
      compact_database(*db);
      populate(*db, 8, 12);
    }
    fs::remove_all(work());
    fs::copy(template_, work());
    return open_database(work(), options(mode));
  }
  std::string work() const { return base_.path() + "/work"; }

  TempDir base_;
  std::string template_;
};

TEST_P(WriteAllocationFailure, FailsWholeOrAsLoggedAndWritesOn) {
  const auto& [mode, write] = GetParam();
  std::set<std::string> expected;
  {
    auto db = open(mode);
    write.run(*db);
    expected = dump(*db);
  }
  for (long point = 0;; ++point) {
    SCOPED_TRACE("failure point " + std::to_string(point));
    auto db = open(mode);
    const std::set<std::string> before = dump(*db);
    bool threw = false;
    fail_allocations_from(point);
    try {
      write.run(*db);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool failed = allocation_failed();
    fail_allocations_from(-1);
    const std::set<std::string> after = dump(*db);
    if (!threw) {
      ASSERT_EQ(difference(after, expected), "");
    } else if (write.whole) {
      ASSERT_EQ(difference(after, before), "");
    }
    // A removal or an edge update that ran out of memory after its first change leaves memory
    // holding part of what the log holds whole: the handle then refuses changes, and a reopen
    // carries the change out.
    try {
      db->put_node("notes/late", node_text(1));
    } catch (const Error& e) {
      ASSERT_TRUE(threw && !write.whole && mode != Mode::Memory) << e.what();
      ASSERT_EQ(std::string(e.what()), kWalFailedEarlier);
      db.reset();
      auto again = open_database(work(), options(Mode::Directory));
      again->put_node("notes/late", node_text(1));
      continue;
    }
    db->link("notes/late", "notes/0", "next");
    const std::set<std::string> held = dump(*db);
    if (mode != Mode::Memory) {
      db.reset();
      auto again = open_database(work(), options(Mode::Directory));
      ASSERT_EQ(difference(dump(*again), held), "");
    }
    if (!failed) break;
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Mode, Write>>& info) {
  static const char* const kModes[] = {"Memory", "Directory", "Paged"};
  return std::string(kModes[static_cast<int>(std::get<0>(info.param))]) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteAllocationFailure,
                         ::testing::Combine(::testing::Values(Mode::Memory, Mode::Directory, Mode::Paged),
                                            ::testing::ValuesIn(kWrites)),
                         case_name);

}  // namespace
}  // namespace varnoke

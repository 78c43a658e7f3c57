// Every write path run through the fault-injecting file system: each call of each kind failed in
// turn, and the power cut after each call, with the names changed since their directory's last sync
// lost, kept, or kept but for the oldest. The next open must succeed (or fail without changing a
// file) and hold every write that was acknowledged, and a write in flight whole or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../common/fault_file_system.h"
#include "../stmt/run_sql.h"
#include "../storage/temp_dir.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "persist/compaction.h"
#include "persist/open.h"
#include "schema/table_schema.h"
#include "stmt/view_names.h"

namespace varnoke {
namespace {

namespace fs = std::filesystem;
using testing::CutNames;
using testing::FaultFileSystem;
using testing::FileCall;
using testing::TempDir;

constexpr int kBaseNodes = 6;
// The rows of the view below: the base nodes of rank 0 and 1.
constexpr std::uint64_t kViewRows = 2;
constexpr const char* kView = "CREATE MATERIALIZED VIEW low AS SELECT _key, rank FROM c WHERE rank < 2";

std::string doc(const std::string& value, int rank) {
  return R"({"_collection":"c","v":")" + value + R"(","rank":)" + std::to_string(rank) + R"(,"title":"apple word )" +
         value + R"(","t":"banana cherry )" + value + R"(","geometry":{"type":"Point","coordinates":[)" +
         std::to_string(rank % 5) + "," + std::to_string(rank % 3) + "]}}";
}

// A compacted directory with every index kind that has a file, and a log to replay on top.
void build_template(const std::string& dir) {
  auto db = open_database(dir, {});
  testing::run_sql(*db, "CREATE TABLE c (rank INTEGER)");
  testing::run_sql(*db, "CREATE INDEX ON c USING btree (rank)");
  testing::run_sql(*db, "CREATE INDEX ON c USING search (title)");
  testing::run_sql(*db, "CREATE INDEX ON c USING bm25 (t)");
  testing::run_sql(*db, "CREATE INDEX ON c USING gin (title)");
  for (int i = 0; i < kBaseNodes; ++i) {
    db->put_node("c/" + std::to_string(i), doc("base" + std::to_string(i), i));
    db->put_vector("c/" + std::to_string(i), "emb", {float(i), 1.0f, -1.0f});
  }
  db->link_meta("c/0", "c/1", "rel", R"({"note":"base","w":1})");
  compact_database(*db);
  db->put_node("c/logged", doc("logged", 9));
}

// What each run expects: writes that must be there, and writes of the call that failed, which may
// be there or not.
struct Ledger {
  std::map<std::string, std::string> acknowledged;  // slug -> its "v"
  std::map<std::string, std::string> in_flight;
  std::vector<std::pair<std::vector<std::string> IndexHint::*, std::string>> indexes;  // acknowledged
  std::vector<std::array<std::string, 3>> edges;  // acknowledged: source, type, metadata
  std::map<std::string, bool> views;              // name -> acknowledged
};

struct Operation {
  const char* name;
  bool is_open;  // the operation is the open itself (the open-time rewrites)
  std::function<void(Database&, Ledger&)> run;
  std::function<void(const std::string& dir)> prepare = nullptr;  // on the copy, before the run
  bool paged = false;
  bool new_database = false;  // the open makes a database in an empty directory
};

// A compacted directory whose search.bin is cut short: the open repairs it.
void damage_search_file(const std::string& dir) {
  compact_database(*open_database(dir, {}));
  const std::string path = dir + "/search.bin";
  fs::resize_file(path, fs::file_size(path) / 2);
}

// A compaction that published its set and failed before carrying it out: the open finishes it.
void leave_compaction_unfinished(const std::string& dir) {
  auto db = open_database(dir, {});
  FaultFileSystem faults(dir);
  faults.fail_call(FileCall::Rename, 2);  // the first staged file after the commit marker
  const FileSystemSwap swap(faults);
  EXPECT_THROW(compact_database(*db), InternalAbort);
  db.reset();
  EXPECT_TRUE(fs::exists(fs::path(dir) / kCompactCommitName));
}

void empty_directory(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
}

// Runs `write`, whose new slugs are `slugs` with value `value`; they count once it returned.
void written(Ledger& ledger, const std::vector<std::string>& slugs, const std::string& value,
             const std::function<void()>& write) {
  for (const std::string& slug : slugs) ledger.in_flight[slug] = value;
  write();
  for (const std::string& slug : slugs) {
    ledger.in_flight.erase(slug);
    ledger.acknowledged[slug] = value;
  }
}

void link_meta(Database& db, Ledger& ledger, const std::string& from, const std::string& type,
               const std::string& meta) {
  db.link_meta(from, "c/0", type, meta);
  ledger.edges.push_back({from, type, meta});
}

void create_index(Database& db, Ledger& ledger, const char* method, std::vector<std::string> IndexHint::*list,
                  const std::string& field) {
  testing::run_sql(db, std::string("CREATE INDEX ON c USING ") + method + " (" + field + ")");
  ledger.indexes.emplace_back(list, field);
}

std::vector<Operation> operations() {
  return {
      {"put", false,
       [](Database& db, Ledger& l) { written(l, {"c/p"}, "put", [&] { db.put_node("c/p", doc("put", 1)); }); }},
      {"put_many", false,
       [](Database& db, Ledger& l) {
         const std::string a = doc("many", 1), b = doc("many", 2);
         const std::array<std::string_view, 2> pairs[] = {{"c/m1", a}, {"c/m2", b}};
         written(l, {"c/m1", "c/m2"}, "many", [&] { db.put_many(pairs); });
       }},
      {"bulk scope", false,
       [](Database& db, Ledger& l) {
         written(l, {"c/b1", "c/b2"}, "bulk", [&] {
           db.begin_bulk();
           db.put_node("c/b1", doc("bulk", 1));
           db.put_node("c/b2", doc("bulk", 2));
           db.end_bulk();
         });
       }},
      {"COMMIT", false,
       [](Database& db, Ledger& l) {
         written(l, {"c/t1", "c/t2"}, "tx", [&] {
           stmt::Session session;
           stmt::execute_sql(db, session, "BEGIN");
           stmt::execute_sql(db, session, R"(INSERT INTO c (_key, v, rank) VALUES ('t1', 'tx', 1))");
           stmt::execute_sql(db, session, R"(INSERT INTO c (_key, v, rank) VALUES ('t2', 'tx', 2))");
           stmt::execute_sql(db, session, "COMMIT");
         });
       }},
      {"CREATE INDEX btree", false,
       [](Database& db, Ledger& l) { create_index(db, l, "btree", &IndexHint::range, "v"); }},
      {"CREATE INDEX gin", false,
       [](Database& db, Ledger& l) { create_index(db, l, "gin", &IndexHint::fulltext, "t"); }},
      {"CREATE INDEX bm25", false,
       [](Database& db, Ledger& l) { create_index(db, l, "bm25", &IndexHint::bm25, "title"); }},
      {"CREATE INDEX spatial", false,
       [](Database& db, Ledger& l) { create_index(db, l, "spatial", &IndexHint::spatial, "geometry"); }},
      {"CREATE INDEX hnsw", false,
       [](Database& db, Ledger& l) { create_index(db, l, "hnsw", &IndexHint::vector, "emb"); }},
      {"CREATE INDEX search", false,
       [](Database& db, Ledger&) { testing::run_sql(db, "CREATE INDEX ON c USING search (t)"); }},
      {"CREATE VIEW", false,
       [](Database& db, Ledger& l) {
         l.views["low"] = false;
         testing::run_sql(db, kView);
         l.views["low"] = true;
       }},
      {"compaction", false,
       [](Database& db, Ledger& l) {
         compact_database(db);
         // A write acknowledged after the compaction lives in the new log only.
         written(l, {"c/after"}, "after", [&] { db.put_node("c/after", doc("after", 3)); });
       }},
      // The second stages files of the names the first published.
      {"two compactions", false,
       [](Database& db, Ledger& l) {
         compact_database(db);
         written(l, {"c/between"}, "between", [&] { db.put_node("c/between", doc("between", 4)); });
         compact_database(db);
         written(l, {"c/after"}, "after", [&] { db.put_node("c/after", doc("after", 3)); });
       }},
      // Starts edge_meta.bin afresh once the edges' metadata lives in the topology files.
      {"paged compaction", false,
       [](Database& db, Ledger& l) {
         compact_database(db);
         link_meta(db, l, "c/2", "rel", R"({"note":"after","w":2})");
         written(l, {"c/after"}, "after", [&] { db.put_node("c/after", doc("after", 3)); });
       },
       nullptr, true},
      {"open", true, [](Database&, Ledger&) {}},
      {"open_paged", true, [](Database&, Ledger&) {}, nullptr, true},
      {"open repairing search.bin", true, [](Database&, Ledger&) {}, damage_search_file},
      {"open finishing a compaction", true, [](Database&, Ledger&) {}, leave_compaction_unfinished},
      {"open a new database", true,
       [](Database& db, Ledger& l) {
         written(l, {"c/new"}, "new", [&] { db.put_node("c/new", doc("new", 1)); });
         link_meta(db, l, "c/new", "rel", R"({"note":"new"})");
       },
       empty_directory, false, true},
  };
}

DatabaseOptions options_for(const Operation& op) {
  DatabaseOptions options;
  options.paged = op.paged;
  return options;
}

// The number of nodes in collection `name`.
std::uint64_t members(const Database& db, const std::string& name) {
  std::uint64_t count = 0;
  db.visit_collection_members(seahash(name), [&](NodeId) {
    ++count;
    return true;
  });
  return count;
}

// Either how the reopened directory falls short of the ledger, or "" when it holds it.
std::string check_reopened(const std::string& dir, const Ledger& ledger) {
  std::unique_ptr<Database> db;
  try {
    db = open_database(dir, {});
  } catch (const std::exception& e) {
    return std::string("reopen failed: ") + e.what();
  }
  auto holds = [&](const std::string& slug, const std::string& value) -> std::optional<bool> {
    std::string scratch;
    const auto text = db->payload_json(seahash(slug), scratch);
    if (!text) return std::nullopt;
    return text->find("\"v\":\"" + value + "\"") != std::string_view::npos;
  };
  std::uint64_t present = 0;
  for (const auto& [slug, value] : ledger.acknowledged) {
    const std::optional<bool> found = holds(slug, value);
    if (!found || !*found) return "lost acknowledged " + slug;
    ++present;
  }
  for (const auto& [slug, value] : ledger.in_flight) {
    const std::optional<bool> found = holds(slug, value);
    if (found && !*found) return "damaged " + slug;
    present += found.has_value();
  }
  for (const auto& [name, acknowledged] : ledger.views) {
    const std::uint64_t rows = members(*db, name);
    if (acknowledged && !stmt::recorded_view_collection(*db, name)) return "lost view " + name;
    if (rows != kViewRows && (acknowledged || rows != 0)) return "view " + name + " rows " + std::to_string(rows);
    present += rows;
  }
  if (db->node_count() != present) return "node count " + std::to_string(db->node_count());
  for (const auto& [from, type, meta] : ledger.edges) {
    const std::string want = json::to_string(json::parse(meta));
    bool found = false;
    for (const AdjEntry& entry : db->out_edges(seahash(from)).entries()) {
      const std::optional<json::Value> held = db->edge_meta_object(entry);
      found = found || (entry.type_id == seahash(type) && held && json::to_string(*held) == want);
    }
    if (!found) return "lost edge " + from + " " + meta;
  }
  for (const auto& [list, field] : ledger.indexes) {
    const TableSchema* schema = db->indexes().schema("c");
    if (schema == nullptr || !string_list_contains(field, schema->indexes.*list)) return "lost index on " + field;
  }
  return "";
}

Ledger base_ledger() {
  Ledger ledger;
  ledger.edges.push_back({"c/0", "rel", R"({"note":"base","w":1})"});
  for (int i = 0; i < kBaseNodes; ++i) ledger.acknowledged["c/" + std::to_string(i)] = "base" + std::to_string(i);
  ledger.acknowledged["c/logged"] = "logged";
  return ledger;
}

// How one injected fault is set up.
using Injection = std::function<void(FaultFileSystem&)>;

struct RunResult {
  std::array<std::uint64_t, testing::kFileCalls.size()> calls{};
  std::uint64_t total = 0;
  std::string finding;
};

// One run of `op` on a fresh copy of the template, with `inject` applied (none for a dry run).
RunResult run_once(const std::string& template_dir, const Operation& op, const Injection* inject, bool cut) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  fs::copy(template_dir, dir);
  if (op.prepare) op.prepare(dir);
  const bool had_marker = fs::exists(fs::path(dir) / kCompactCommitName);
  Ledger ledger = op.new_database ? Ledger() : base_ledger();
  RunResult result;
  std::unique_ptr<Database> db;
  if (!op.is_open) db = open_database(dir, options_for(op));
  std::map<std::string, std::string> files_before;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files_before[entry.path().filename().string()] = testing::read_bytes(entry.path().string());
  }
  bool open_failed = false;
  std::vector<std::pair<CutNames, std::string>> images;  // after a cut: where each crash image went
  {
    FaultFileSystem faults(dir);
    if (inject) (*inject)(faults);
    {
      const FileSystemSwap swap(faults);
      try {
        if (op.is_open) db = open_database(dir, options_for(op));
        op.run(*db, ledger);
      } catch (const IoError&) {
        open_failed = op.is_open;
      } catch (const InternalAbort&) {
      } catch (const Error&) {
      }
      db.reset();
    }
    for (FileCall kind : testing::kFileCalls) result.calls[static_cast<std::size_t>(kind)] = faults.calls(kind);
    result.total = faults.total_calls();
    // The images that differ, each in a directory of its own.
    std::vector<std::map<std::string, std::uint64_t>> seen;
    for (CutNames names :
         cut ? std::vector<CutNames>(testing::kCutNames.begin(), testing::kCutNames.end()) : std::vector<CutNames>()) {
      std::map<std::string, std::uint64_t> survivors = faults.names_after_cut(names);
      if (std::find(seen.begin(), seen.end(), survivors) != seen.end()) continue;
      seen.push_back(std::move(survivors));
      images.emplace_back(names, tmp.file("cut" + std::to_string(images.size())));
      faults.write_crash_image(images.back().second, names);
    }
  }
  for (const auto& [names, image] : images) {
    result.finding = check_reopened(image, ledger);
    if (!result.finding.empty()) {
      result.finding += std::string(" (") + testing::cut_names_name(names) + ")";
      return result;
    }
  }
  if (cut) return result;
  // A failed open changes no file, apart from carrying out a compaction it found published.
  if (open_failed && !cut && !had_marker) {
    std::map<std::string, std::string> files_after;
    for (const auto& entry : fs::directory_iterator(dir)) {
      files_after[entry.path().filename().string()] = testing::read_bytes(entry.path().string());
    }
    files_after.erase("db.lock");
    files_before.erase("db.lock");
    if (files_after != files_before) {
      result.finding = "a failed open changed the directory";
      return result;
    }
  }
  result.finding = check_reopened(dir, ledger);
  return result;
}

class FaultMatrixTest : public ::testing::TestWithParam<Operation> {
 protected:
  static void SetUpTestSuite() {
    template_dir_ = std::make_unique<TempDir>();
    build_template(template_dir_->file("db"));
  }
  static void TearDownTestSuite() { template_dir_.reset(); }
  static std::unique_ptr<TempDir> template_dir_;
};

std::unique_ptr<TempDir> FaultMatrixTest::template_dir_;

TEST_P(FaultMatrixTest, EveryFailedCallAndEveryPowerCutKeepsAcknowledgedWrites) {
  testing::UnsyncedFileSystem unsynced;
  const FileSystemSwap no_syncs(unsynced);
  const Operation& op = GetParam();
  const std::string template_dir = template_dir_->file("db");
  const RunResult dry = run_once(template_dir, op, nullptr, false);
  ASSERT_EQ(dry.finding, "");
  std::string report = op.name;
  std::uint64_t runs = 0;
  for (FileCall kind : testing::kFileCalls) {
    const std::uint64_t count = dry.calls[static_cast<std::size_t>(kind)];
    for (std::uint64_t n = 1; n <= count; ++n) {
      const Injection fail = [&](FaultFileSystem& f) { f.fail_call(kind, n); };
      const RunResult run = run_once(template_dir, op, &fail, false);
      ++runs;
      EXPECT_EQ(run.finding, "") << op.name << ": failing " << testing::file_call_name(kind) << " call " << n;
    }
    report += std::string(" ") + testing::file_call_name(kind) + "=" + std::to_string(count);
  }
  for (std::uint64_t n = 0; n <= dry.total; ++n) {
    const Injection cut = [&](FaultFileSystem& f) { f.cut_after(n); };
    const RunResult run = run_once(template_dir, op, &cut, true);
    ++runs;
    EXPECT_EQ(run.finding, "") << op.name << ": power cut after call " << n;
  }
  RecordProperty("calls", report);
  std::cout << "[ matrix ] " << report << " runs=" << runs << "\n";
}

void PrintTo(const Operation& op, std::ostream* out) { *out << op.name; }

INSTANTIATE_TEST_SUITE_P(WritePaths, FaultMatrixTest, ::testing::ValuesIn(operations()),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace varnoke

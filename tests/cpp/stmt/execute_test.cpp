// Statement execution against a database with a log: INSERT with schemas, DELETE, the DDL and index
// statements, transactions and settings, and the log entries each one writes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "../exec/exec_test_util.h"
#include "../sql/sql_test_util.h"
#include "../storage/temp_dir.h"
#include "apply/wal_apply.h"
#include "common/hash.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "geo/spatial_meta.h"
#include "schema/btree.h"
#include "schema/table_schema.h"
#include "stmt/ddl_text.h"
#include "stmt/dispatch.h"
#include "stmt/session.h"
#include "storage/wal.h"

namespace varnoke::stmt {
namespace {

using sql::testing::sql_error_of;

// Gives each test its own temporary directory, an in-memory database whose JSON log lies in that
// directory, and one session. Tests run SQL through exec() or error(), then check the database
// state through payload() and the log through logged() or entries(), which read the file back.
class ExecuteTest : public ::testing::Test {
 protected:
  // The log is attached before any statement runs, so a test's list of entries starts with its own
  // first write. The body may use dir and db because members are constructed before it runs.
  ExecuteTest() { DatabaseLoader::attach_log(db, WalWriter::open(dir.file("wal.log"), WalFormat::Json)); }

  // Returns the statement's row count, which is 0 for a statement that is only held by an open
  // transaction. Errors reach the caller as exceptions.
  std::uint64_t exec(std::string_view text, std::vector<json::Value> params = {}) {
    return execute_sql_with_params(db, session, text, params);
  }
  // Runs the statement once, expecting it to throw, and returns the message as a string of its
  // own, so that tests can compare the exact text.
  std::string error(std::string_view text, std::vector<json::Value> params = {}) {
    return sql_error_of([&] { exec(text, std::move(params)); }).what();
  }
  // A slug is the collection and key joined by a slash, such as "c/a", and its hash is the node's
  // id. The result is empty when no such node exists, which is how tests check that a row was not
  // stored or was removed.
  std::optional<json::Value> payload(std::string_view slug) const { return db.node_payload_value(seahash(slug)); }
  // The "op" tags of the log entries written so far.
  std::vector<std::string> logged() const {
    std::vector<std::string> ops;
    // The file is opened afresh on each call, so the result shows what has reached the file.
    // Entries the writer has taken but not yet synced do not appear; the tests on COMMIT and on an
    // aborted DELETE depend on this.
    WalReader reader = WalReader::open(dir.file("wal.log"));
    WalEntry entry;
    while (reader.next(entry)) ops.emplace_back(wal_op_tag(entry.op()));
    return ops;
  }
  // The whole entries in log order, for tests that check contents and not just tags. The index
  // into this vector matches the index into logged().
  std::vector<WalEntry> entries() const {
    std::vector<WalEntry> out;
    WalReader reader = WalReader::open(dir.file("wal.log"));
    WalEntry entry;
    while (reader.next(entry)) out.push_back(entry);
    return out;
  }

  // Declared first so that it is destroyed last: the database, which holds the open log writer,
  // goes away before the directory does.
  testing::TempDir dir;
  Database db;
  Session session;
};

using Ops = std::vector<std::string>;

// Runs `on_append` before each payload write; reads throw once `fail_reads` is set, as an aborted
// read of a failing disk would.
class WatchedPayloads : public exec_testing::ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;

  PayloadLocation append(std::string_view bytes) override {
    // The callback runs before the bytes are forwarded, so it sees the database and the log as
    // they are just before the payload is stored. The test is needed because calling an empty
    // std::function throws.
    if (on_append) on_append();
    return ForwardingBackend::append(bytes);
  }
  std::optional<std::string_view> resident(std::uint64_t offset, std::uint32_t length) const override {
    // Both ways of getting at a payload, the resident view here and the copying read below, must
    // fail. Otherwise a caller could still get the bytes through the other one.
    if (fail_reads) throw InternalAbort("read failed");
    return ForwardingBackend::resident(offset, length);
  }
  bool read(std::uint64_t offset, std::uint32_t length, std::string& out) const override {
    if (fail_reads) throw InternalAbort("read failed");
    return ForwardingBackend::read(offset, length, out);
  }

  std::function<void()> on_append;
  bool fail_reads = false;
};

// ---- INSERT ------------------------------------------------------------------------------

TEST_F(ExecuteTest, InsertWithoutSchemaNeedsAKey) {
  EXPECT_EQ(exec("INSERT INTO c (_key, name) VALUES ('a', 'x')"), 1u);
  EXPECT_EQ(payload("c/a")->get("name")->as_string(), "x");
  // The refused row adds nothing to the log, so the one "put" checked below belongs to the first
  // INSERT.
  EXPECT_SQL_ERROR(exec("INSERT INTO c (name) VALUES ('x')"), SqlErrorKind::MissingInsertField,
                   "INSERT requires a `_key` field");
  EXPECT_EQ(logged(), (Ops{"put"}));
}

TEST_F(ExecuteTest, InsertAppliesDefaultsGeneratedColumnsAndTypes) {
  exec(
      "CREATE TABLE people (name TEXT, first TEXT, last TEXT, age INTEGER, "
      "ref TEXT DEFAULT UUIDV5('6ba7b810-9dad-11d1-80b4-00c04fd430c8', 'x'), "
      "full TEXT GENERATED ALWAYS AS (LOWER(first || ' ' || last)) STORED)");
  // The value given for the generated column is replaced by the computed one, and 1.5 is accepted
  // for an INTEGER column. No _key is given, so the schema's system column supplies it.
  EXPECT_EQ(exec("INSERT INTO people (first, last, full, age) VALUES ('Ada', 'Lovelace', 'ignored', 1.5)"), 1u);
  ASSERT_EQ(db.nodes().size(), 1u);
  std::string slug;
  // The key is made during the INSERT and not known here, so the slug is taken from the only node
  // stored.
  db.nodes().for_each([&](NodeId, const NodeRef& node) { slug = node.slug; });
  json::Value doc = *db.node_payload_value(seahash(slug));
  const std::string key = doc.get("_key")->as_string();
  EXPECT_EQ(key.size(), 36u);  // a version-4 UUID from the system _key column
  EXPECT_EQ(slug, "people/" + key);
  EXPECT_EQ(doc.get("_id")->as_string(), slug);
  EXPECT_EQ(doc.get("full")->as_string(), "ada lovelace");
  // A version-5 UUID is computed from its namespace and name alone, so the default has one fixed
  // value that can be compared in full.
  EXPECT_EQ(doc.get("ref")->as_string(), "05b16a01-46c6-56dd-bd6e-c6dfb4a1427a");

  // A column given as null keeps its null; a referenced absent column contributes nothing.
  exec("INSERT INTO people (_key, ref, first) VALUES ('n', NULL, 'Bo')");
  EXPECT_TRUE(payload("people/n")->get("ref")->is_null());
  // last is absent, so 'Bo' || ' ' || last gives "Bo " and LOWER makes it "bo ", with the trailing
  // space kept.
  EXPECT_EQ(payload("people/n")->get("full")->as_string(), "bo ");

  // A value of the wrong type refuses the whole row. The log checked at the end therefore holds
  // just the two puts of the rows that passed.
  EXPECT_EQ(error("INSERT INTO people (_key, age) VALUES ('x', 'old')"),
            "invalid value: field 'age': expected Integer, got \"old\"");
  EXPECT_EQ(error("INSERT INTO people (_key, name) VALUES ('x', TRUE)"),
            "invalid value: field 'name': expected Text, got true");
  EXPECT_FALSE(payload("people/x"));
  EXPECT_EQ(logged(), (Ops{"create_table", "put", "put"}));
}

// Whether or not the schema completed the row, the stored text is the compact sorted form.
TEST_F(ExecuteTest, InsertWithSchemaStoresTheCompactSortedText) {
  exec("CREATE TABLE t (b TEXT, a REAL, ref TEXT DEFAULT UUIDV5('6ba7b810-9dad-11d1-80b4-00c04fd430c8', 'x'))");
  // This row supplies ref itself, so the default is not needed. The literal 2 becomes 2.0 in the
  // REAL column, and the JSON text for doc is parsed and written again with its keys sorted and
  // 1e20 spelled 1e+20.
  exec(R"(INSERT INTO t (_key, b, a, ref, doc) VALUES ('k', 'x"y', 2, 'r', '{"z": [1, {"y": null}], "c": 1e20}'))");
  // This row leaves ref to its default. The bound integer 3 stays "3" where the literal 2 above
  // became "2.0", and doc keeps its explicit null.
  exec("INSERT INTO t (_key, b, a, doc) VALUES ('m', 'x', $1, NULL)", {json::Value(3)});
  std::vector<std::string> texts;
  for (const WalEntry& e : entries()) {
    // The texts come from the log as written, not as parsed values, because key order and number
    // spelling are what is being checked. Entries of other kinds, such as the CREATE TABLE, are
    // skipped.
    if (const auto* put = std::get_if<wal::Put>(&e.value)) texts.push_back(put->payload);
  }
  ASSERT_EQ(texts.size(), 2u);
  const std::string kept =
      R"({"_collection":"t","_id":"t/k","_key":"k","a":2.0,"b":"x\"y","doc":{"c":1e+20,"z":[1,{"y":null}]},"ref":"r",)";
  const std::string completed = R"({"_collection":"t","_id":"t/m","_key":"m","a":3,"b":"x","doc":null,"ref":")";
  // Only the beginning of each text is compared, so nothing after ref is fixed by this test. The
  // second expected text stops at the opening quote of the default value.
  EXPECT_EQ(texts[0].substr(0, kept.size()), kept);
  EXPECT_EQ(texts[1].substr(0, completed.size()), completed);
}

TEST_F(ExecuteTest, InsertKeyFromDeclaredColumnsAndMissingKey) {
  // Declaring _key as a plain column turns off the automatic UUID that a table without a declared
  // _key gets, so an INSERT must then supply the key.
  exec("CREATE TABLE t (_key TEXT, n INTEGER)");
  EXPECT_SQL_ERROR(exec("INSERT INTO t (n) VALUES (1)"), SqlErrorKind::MissingInsertField,
                   "INSERT requires a `_key` field");
  // The key may be generated from columns declared after it: 'x' || '-' || 'y' gives "x-y", and
  // the node is stored as g/x-y.
  exec("CREATE TABLE g (_key TEXT GENERATED AS (a || '-' || b), a TEXT, b TEXT)");
  exec("INSERT INTO g (a, b) VALUES ('x', 'y')");
  EXPECT_TRUE(payload("g/x-y"));
}

TEST_F(ExecuteTest, GeneratedCollectionColumnCannotMoveTheNode) {
  // The generated value takes the place of the table name in _collection. The two must agree, so
  // the row is refused before a node exists.
  exec("CREATE TABLE t (_collection TEXT GENERATED AS ('elsewhere'))");
  EXPECT_EQ(error("INSERT INTO t (_key) VALUES ('a')"),
            "invalid value: _collection must be the table name 't', got \"elsewhere\"");
  EXPECT_TRUE(db.nodes().empty());
}

TEST_F(ExecuteTest, InsertVectorAndGeoColumns) {
  // Without a schema, an array of numbers is stored as a vector under the field's name and left
  // out of the payload, which the check two lines down confirms. The integers become floats.
  exec("INSERT INTO docs (_key, emb) VALUES ('d1', [0.5, 1, -2])");
  EXPECT_EQ(db.get_vector("docs/d1", "emb"), (std::vector<float>{0.5f, 1.0f, -2.0f}));
  EXPECT_FALSE(payload("docs/d1")->get("emb"));
  exec("CREATE TABLE places (loc GEO, emb JSON)");
  exec("INSERT INTO places (_key, loc, emb) VALUES ('p', [10.5, 59.9], [1, 2, 4])");
  // A GEO column keeps its array in the payload, but the coordinates pass through 32-bit floats:
  // 10.5 is exact, while 59.9 becomes 59.900001525878906. The emb column is declared JSON and its
  // array still becomes a vector.
  EXPECT_EQ(json::to_string(*payload("places/p")->get("loc")), "[10.5,59.900001525878906]");
  EXPECT_EQ(db.get_vector("places/p", "emb"), (std::vector<float>{1.0f, 2.0f, 4.0f}));
  // A row and its vectors are one unit of the log.
  EXPECT_EQ(logged(), (Ops{"txn_begin", "put", "put_vector", "txn_end", "create_table", "txn_begin", "put",
                           "put_vector", "txn_end"}));
}

// ---- DELETE ------------------------------------------------------------------------------

TEST_F(ExecuteTest, DeleteRemovesSelectedNodesWithOneEntryEach) {
  // The ages are 0, 10, 20, 30 and 40. "age > 15" removes k2, k3 and k4, the next statement
  // removes k0, and the unfiltered DELETE finds only k1.
  for (int i = 0; i < 5; ++i) {
    exec("INSERT INTO p (_key, age) VALUES ($1, $2)", {json::Value("k" + std::to_string(i)), json::Value(i * 10)});
  }
  exec("INSERT INTO q (_key) VALUES ('other')");
  EXPECT_EQ(exec("DELETE FROM p WHERE age > 15"), 3u);
  EXPECT_EQ(exec("DELETE FROM p WHERE _key = 'k0'"), 1u);
  EXPECT_EQ(exec("DELETE FROM p WHERE _key = 'k0'"), 0u);
  EXPECT_TRUE(payload("p/k1"));
  EXPECT_EQ(exec("DELETE FROM p"), 1u);
  EXPECT_EQ(exec("DELETE FROM p"), 0u);
  EXPECT_TRUE(payload("q/other"));
  // Bulk writing and deferred index upkeep must be off again once the statements are done, or
  // later writes would run under them.
  EXPECT_FALSE(db.write_modes().bulk());
  EXPECT_FALSE(db.write_modes().defer_index());
  Ops ops = logged();
  // 3 + 1 + 1 removals make 5 entries; the two DELETEs that match nothing add none, and the row in
  // q is untouched.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "remove"), 5);
}

// ---- CREATE TABLE, CREATE INDEX, DROP INDEX, REINDEX ------------------------------------

TEST_F(ExecuteTest, CreateTableLogsTheSchemaAndReplacesIt) {
  EXPECT_EQ(exec("CREATE TABLE t (a TEXT)"), 1u);
  EXPECT_EQ(exec("CREATE TABLE t (b INTEGER)"), 1u);
  // Field 0 is the system _key column, so the declared column is at index 1. Finding b there shows
  // that the second CREATE TABLE replaced the first and did not add to it.
  EXPECT_EQ(db.indexes().schema("t")->fields[1].name, "b");
  std::vector<WalEntry> log = entries();
  ASSERT_EQ(log.size(), 2u);
  const auto& second = std::get<wal::CreateTable>(log[1].value);
  EXPECT_EQ(second.collection, "t");
  // The logged JSON must parse back to a schema equal to the live one, since replay has only this
  // text to rebuild the table from.
  EXPECT_EQ(parse_table_schema(second.schema_json), *db.indexes().schema("t"));
}

TEST_F(ExecuteTest, OrderedIndexLifecycle) {
  exec("INSERT INTO notes (_key, rank) VALUES ('a', 2)");
  exec("INSERT INTO notes (_key, rank) VALUES ('b', 1)");
  EXPECT_EQ(exec("CREATE INDEX ON notes USING btree (rank)"), 1u);
  // Indexing a collection that was never declared creates a schema record for it with no fields,
  // just the index lists. _key is in the hash list without being asked for.
  const TableSchema& schema = *db.indexes().schema("notes");
  EXPECT_TRUE(schema.fields.empty());
  EXPECT_EQ(schema.indexes.hash, std::vector<std::string>{"_key"});
  EXPECT_EQ(schema.indexes.range, std::vector<std::string>{"rank"});
  // Build versions are keyed by index method and field, joined by a colon.
  EXPECT_EQ(schema.indexes.build_versions.at("btree:rank"), 1u);
  const std::uint64_t notes = seahash("notes");
  ASSERT_NE(db.indexes().btree(notes, "rank"), nullptr);
  // Both rows were inserted before the index existed, so a count of 2 shows that CREATE INDEX also
  // fills in existing rows.
  EXPECT_EQ(db.indexes().btree(notes, "rank")->id_count(), 2u);

  // Creating the same index again does not list the field twice, yet the statement is logged
  // again. REINDEX below adds no entry.
  exec("CREATE INDEX idx ON notes USING BTREE (rank)");
  EXPECT_EQ(db.indexes().schema("notes")->indexes.range, std::vector<std::string>{"rank"});
  EXPECT_EQ(exec("REINDEX ON notes USING btree (rank)"), 1u);

  EXPECT_EQ(exec("DROP INDEX ON notes USING btree (rank)"), 1u);
  EXPECT_EQ(db.indexes().btree(notes, "rank"), nullptr);
  EXPECT_EQ(error("DROP INDEX ON notes USING btree (rank)"),
            "invalid value: index on 'rank' does not exist for table 'notes'");
  EXPECT_EQ(exec("DROP INDEX IF EXISTS ON notes USING btree (rank)"), 0u);
  // A table that does not exist gives the same message as a missing index. Neither the refused
  // drops nor the IF EXISTS drop that finds nothing reaches the log.
  EXPECT_EQ(error("DROP INDEX ON nothing USING hash (x)"),
            "invalid value: index on 'x' does not exist for table 'nothing'");

  // A hash declaration builds the ordered index; dropping it leaves the index in place.
  exec("CREATE INDEX ON notes USING hash (rank)");
  EXPECT_NE(db.indexes().btree(notes, "rank"), nullptr);
  EXPECT_EQ(exec("DROP INDEX ON notes USING hash (rank)"), 1u);
  EXPECT_NE(db.indexes().btree(notes, "rank"), nullptr);

  EXPECT_EQ(logged(), (Ops{"put", "put", "create_index", "create_index", "drop_index", "create_index", "drop_index"}));
  std::vector<WalEntry> log = entries();
  // Positions 0 and 1 are the two puts, so 2 is the first CREATE INDEX and 6 the last DROP INDEX.
  // The last entry keeps the declared method "hash", although an ordered index was what got built.
  EXPECT_EQ(std::get<wal::CreateIndex>(log[2].value), (wal::CreateIndex{"notes", "btree", {"rank"}}));
  EXPECT_EQ(std::get<wal::DropIndex>(log[6].value), (wal::DropIndex{"notes", "hash", "rank"}));
}

TEST_F(ExecuteTest, BadIndexOptionsAreRefusedBeforeLogging) {
  EXPECT_EQ(error("CREATE INDEX ON t USING hnsw (v) WITH (metric = 'l3')"),
            "invalid value: hnsw option 'metric' must be cosine, l2, dot or l1");
  EXPECT_EQ(error("CREATE INDEX ON t USING hnsw (v) WITH (m = 1)"),
            "invalid value: hnsw option 'm' must be a whole number from 2 to 2048");
  EXPECT_EQ(error("CREATE INDEX ON t USING hnsw (v) WITH (size = 1)"),
            "invalid value: unknown hnsw option 'size' (m, ef_construction, metric)");
  EXPECT_EQ(error("CREATE INDEX ON t USING btree (v) WITH (m = 4)"),
            "invalid value: WITH options are read only for hnsw indexes");
  // The options are checked before the schema record is made, so a refused CREATE INDEX does not
  // leave an empty record for t behind.
  EXPECT_EQ(db.indexes().schema_count(), 0u);
  EXPECT_TRUE(logged().empty());
}

TEST_F(ExecuteTest, RefreshOfAnUnknownViewLogsNothing) {
  EXPECT_EQ(error("REFRESH VIEW v"), "invalid value: no materialized view named 'v'");
  EXPECT_TRUE(logged().empty());
}

// ---- Transactions and settings -----------------------------------------------------------

// The open transaction and the view definitions belong to the session that made them, not to the
// database: another session on it neither holds its statements nor knows its views.
TEST_F(ExecuteTest, TransactionAndViewsBelongToTheSession) {
  exec("INSERT INTO people (_key, age) VALUES ('a', 4)");
  exec("CREATE MATERIALIZED VIEW older AS SELECT * FROM people WHERE age >= 3");
  exec("BEGIN");
  Session other;
  EXPECT_EQ(execute_sql(db, other, "INSERT INTO people (_key, age) VALUES ('b', 5)"), 1u);
  EXPECT_TRUE(payload("people/b"));
  // The transaction is still open here, but the INSERT went through the other session, so nothing
  // was held.
  EXPECT_EQ(session.txn_buffer()->statements.size(), 0u);
  EXPECT_EQ(sql_error_of([&] { execute_sql(db, other, "REFRESH VIEW older"); }).what(),
            std::string("invalid value: no materialized view named 'older'"));
  exec("ROLLBACK");
  // The view was defined before BEGIN and outlives the ROLLBACK. It selects 2 rows, ages 4 and 5,
  // the second of them written by the other session.
  EXPECT_EQ(exec("REFRESH VIEW older"), 2u);
}

TEST_F(ExecuteTest, CommitRunsHeldStatementsBetweenTxnEntries) {
  EXPECT_EQ(exec("BEGIN"), 0u);
  // A held statement reports 0 rows because it has not run yet; its count is added to the result
  // of COMMIT.
  EXPECT_EQ(exec("INSERT INTO c (_key) VALUES ('a')"), 0u);
  EXPECT_EQ(exec("INSERT INTO c (_key) VALUES ('b')"), 0u);
  EXPECT_FALSE(payload("c/a"));
  EXPECT_EQ(exec("DELETE FROM c WHERE _key = 'a'"), 0u);
  EXPECT_EQ(exec("INSERT INTO c (_key) VALUES ('d')"), 0u);
  // Every held put, also the one after the DELETE, runs in the transaction's scope: bulk mode,
  // index upkeep deferred, nothing written to the log before COMMIT ends (the DELETE nested in it
  // adds no sync of its own).
  std::vector<std::tuple<bool, bool, std::size_t>> at_puts;
  // The watcher is installed after the statements are held and before COMMIT, so each payload
  // write it sees comes from COMMIT itself.
  exec_testing::install_backend<WatchedPayloads>(db).on_append = [&] {
    at_puts.emplace_back(db.write_modes().bulk(), db.write_modes().defer_index(), logged().size());
  };
  // The result is the sum over the held statements: three inserted rows and one deleted row.
  EXPECT_EQ(exec("COMMIT"), 4u);
  EXPECT_EQ(at_puts, (std::vector<std::tuple<bool, bool, std::size_t>>(3, {true, true, 0})));
  EXPECT_FALSE(payload("c/a"));
  EXPECT_TRUE(payload("c/b"));
  EXPECT_TRUE(payload("c/d"));
  EXPECT_FALSE(db.write_modes().bulk());
  EXPECT_FALSE(db.write_modes().defer_index());
  // Both the put and the later removal of c/a are logged, in statement order. Replay repeats the
  // steps and does not start from the net result.
  EXPECT_EQ(logged(), (Ops{"txn_begin", "put", "put", "remove", "put", "txn_end"}));
  EXPECT_EQ(exec("BEGIN"), 0u);
  EXPECT_EQ(exec("COMMIT"), 0u);
}

// A DELETE stopped by an abort still ends its scope: the next write is synced, and carries the
// removal it had logged.
TEST_F(ExecuteTest, AThrowInsideDeleteEndsItsScope) {
  exec("INSERT INTO p (_key, n) VALUES ('a', 1)");
  exec("INSERT INTO p (_key, n) VALUES ('b', 2)");
  exec("CREATE INDEX ON p USING btree (n)");  // removal then reads the payload to unindex it
  WatchedPayloads& payloads = exec_testing::install_backend<WatchedPayloads>(db);
  payloads.fail_reads = true;
  // The removal is logged first and the payload read after it, so the abort comes when an entry
  // has been taken by the writer but not synced.
  EXPECT_THROW(exec("DELETE FROM p"), InternalAbort);
  payloads.fail_reads = false;
  EXPECT_FALSE(db.write_modes().bulk());
  EXPECT_FALSE(db.write_modes().defer_index());
  // The "remove" entry is missing here because it has not reached the file yet. The INSERT into q
  // below syncs its own entry and brings the waiting one out ahead of it.
  EXPECT_EQ(logged(), (Ops{"put", "put", "create_index"}));
  exec("INSERT INTO q (_key) VALUES ('x')");
  EXPECT_EQ(logged(), (Ops{"put", "put", "create_index", "remove", "put"}));
}

// The engine's COMMIT stops at the first failure and, in a database without a directory, takes
// back what the statements before it changed in memory. Its log keeps them in a closed unit: a
// directory's handle cuts the log back and reads its files again (persist/write_call.h).
TEST_F(ExecuteTest, CommitStopsAtTheFirstFailure) {
  exec("CREATE TABLE t (n INTEGER)");
  exec("BEGIN");
  exec("INSERT INTO t (_key, n) VALUES ('a', 1)");
  // Without IF EXISTS, dropping an unknown index is an error, but it shows only when COMMIT runs
  // the statement. The INSERT of 'b' after it is never run.
  exec("DROP INDEX ON t USING btree (missing)");
  exec("INSERT INTO t (_key, n) VALUES ('b', 2)");
  EXPECT_EQ(error("COMMIT"), "invalid value: index on 'missing' does not exist for table 't'");
  EXPECT_FALSE(payload("t/a"));
  EXPECT_FALSE(payload("t/b"));
  // One put for 'a', which had run before the failure, and none for 'b'. The closing txn_end is
  // written even though COMMIT failed.
  EXPECT_EQ(logged(), (Ops{"create_table", "txn_begin", "put", "txn_end"}));
  // A failed COMMIT ends the transaction as well, so a second one finds none open.
  EXPECT_EQ(error("COMMIT"), "transaction error: COMMIT without an active transaction");
  EXPECT_FALSE(db.write_modes().bulk());
  EXPECT_FALSE(db.write_modes().defer_index());
}

TEST_F(ExecuteTest, TransactionErrors) {
  EXPECT_EQ(error("ROLLBACK"), "transaction error: ROLLBACK without an active transaction");
  EXPECT_EQ(error("COMMIT"), "transaction error: COMMIT without an active transaction");
  exec("BEGIN");
  exec("INSERT INTO c (_key) VALUES ('a')");
  EXPECT_EQ(error("BEGIN"), "transaction error: BEGIN inside an active transaction (nested BEGIN not supported)");
  // A parse error inside a transaction is returned at once and holds nothing.
  EXPECT_EQ(error("INSERT INTO"), "unexpected end of input, expected identifier");
  exec("INSERT INTO c (_key) VALUES ('b')");
  // The two INSERTs are held. The refused BEGIN and the statement that did not parse neither join
  // the buffer nor close the transaction.
  EXPECT_EQ(session.txn_buffer()->statements.size(), 2u);
  EXPECT_EQ(exec("ROLLBACK"), 0u);
  // ROLLBACK removes the buffer itself and does not just empty it, and this is how the session
  // shows that no transaction is open.
  EXPECT_FALSE(session.txn_buffer());
  EXPECT_TRUE(db.nodes().empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(ExecuteTest, SettingsActAtOnceEvenInsideATransaction) {
  exec("BEGIN");
  EXPECT_EQ(exec("SET WAL_SYNC = os"), 0u);
  EXPECT_EQ(db.log().wal_sync(), WalSync::Os);
  // The setting must also reach the writer that is already open, not just the stored value that
  // the line above checks.
  EXPECT_EQ(db.log().writer()->sync_mode(), WalSync::Os);
  EXPECT_EQ(exec("SET WAL_MODE = logical"), 0u);
  EXPECT_EQ(db.log().wal_mode(), WalMode::Logical);
  EXPECT_EQ(exec("SET WAL_FORMAT = binary"), 0u);  // no directory: nothing to compact
  EXPECT_EQ(db.log().wal_format(), WalFormat::Binary);
  EXPECT_EQ(exec("COMPACT"), 0u);
  EXPECT_TRUE(session.txn_buffer()->statements.empty());
  exec("ROLLBACK");
}

// A read-only database refuses changes before they are held or logged, while reads of the settings
// and transaction commands still work.
TEST_F(ExecuteTest, ReadOnlyDatabaseRefusesChanges) {
  // A second database, opened read-only on the fixture's directory. It shares the fixture's
  // session, so the transaction begun here is the one whose buffer is checked below.
  Database read_only(DatabaseMode::ReadOnly, dir.path());
  auto run = [&](std::string_view text) { return execute_sql_with_params(read_only, session, text, {}); };
  EXPECT_EQ(run("BEGIN"), 0u);
  for (const char* text : {"INSERT INTO c (_key) VALUES ('a')", "CREATE TABLE t (a TEXT)", "DELETE FROM c",
                           "CREATE INDEX ON c USING btree (a)", "COMPACT", "SET WAL_FORMAT = json"}) {
    // Caught by hand so that the message can be compared and a failure names the statement that
    // caused it.
    try {
      run(text);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "database is opened read-only") << text;
    }
  }
  EXPECT_TRUE(session.txn_buffer()->statements.empty());
  // Each change was refused when it was issued, not when COMMIT ran, so COMMIT has nothing to do
  // and succeeds.
  EXPECT_EQ(run("COMMIT"), 0u);
  EXPECT_TRUE(read_only.nodes().empty());
}

// ---- DDL text ----------------------------------------------------------------------------

TEST_F(ExecuteTest, SchemaDdlText) {
  exec("CREATE TABLE users (_key TEXT PRIMARY KEY, age INTEGER, tags JSON, ok BOOL, g TEXT DEFAULT uuidv4())");
  // The text is built from the stored schema, not from the original statement: BOOL comes back as
  // BOOLEAN, the default of g is left out, and the two system time columns are listed.
  EXPECT_EQ(table_schema_ddl(db, "users"),
            "CREATE TABLE users (_key TEXT PRIMARY KEY, age INTEGER, tags JSON, ok BOOLEAN, g TEXT, "
            "_created_unix INTEGER, _updated_unix INTEGER)");
  EXPECT_EQ(table_schema_ddl(db, "nobody"), std::nullopt);
  exec("CREATE INDEX ON bare USING btree (x)");
  // The schema record that CREATE INDEX makes has no fields, so the column list is empty.
  EXPECT_EQ(table_schema_ddl(db, "bare"), "CREATE TABLE bare ()");
}

// A quoted name must come back quoted, so that running the DDL text again creates the same table
// and nothing else.
TEST_F(ExecuteTest, SchemaDdlQuotesNamesThatAreNotPlainIdentifiers) {
  // Plain lower-case identifiers stay bare. A reserved word, a capital letter, a leading digit, a
  // space or an empty name leads to quotes, and a quote inside the name is doubled, so x"y becomes
  // "x""y".
  EXPECT_EQ(quote_sql_name("age"), "age");
  EXPECT_EQ(quote_sql_name("_x1"), "_x1");
  EXPECT_EQ(quote_sql_name("select"), "\"select\"");
  EXPECT_EQ(quote_sql_name("Count"), "\"Count\"");
  EXPECT_EQ(quote_sql_name("1a"), "\"1a\"");
  EXPECT_EQ(quote_sql_name(""), "\"\"");
  EXPECT_EQ(quote_sql_name("a b"), "\"a b\"");
  EXPECT_EQ(quote_sql_name("x\"y"), "\"x\"\"y\"");

  // The table name and the first column name contain text that would read as further statements if
  // the quotes were lost. The doubled quote stands for one, so that column is named b"); DELETE
  // FROM u --.
  const char* hostile =
      "CREATE TABLE \"t (a TEXT); DROP TABLE u; --\" (\"b\"\"); DELETE FROM u --\" TEXT, \"SELECT\" INTEGER)";
  exec(hostile);
  const std::string name = "t (a TEXT); DROP TABLE u; --";
  std::string ddl = *table_schema_ddl(db, name);
  EXPECT_EQ(ddl,
            "CREATE TABLE \"t (a TEXT); DROP TABLE u; --\" (_key TEXT PRIMARY KEY, \"b\"\"); DELETE FROM u --\" "
            "TEXT, \"SELECT\" INTEGER, _created_unix INTEGER, _updated_unix INTEGER)");
  Database again;
  Session fresh;
  // Running the text in an empty database must create exactly one table, with the names unchanged.
  // Index 0 is again _key, so the declared columns are at 1 and 2.
  EXPECT_EQ(execute_sql(again, fresh, ddl), 1u);
  ASSERT_EQ(again.indexes().schema_count(), 1u);
  const TableSchema& copy = *again.indexes().schema(name);
  EXPECT_EQ(copy.fields[1].name, "b\"); DELETE FROM u --");
  EXPECT_EQ(copy.fields[2].name, "SELECT");
}

// ---- UPDATE, multi-row INSERT, DROP TABLE, ALTER TABLE, edges ---------------------------------

TEST_F(ExecuteTest, StatementsOfSeveralEntriesAreBracketedForReplay) {
  exec("INSERT INTO c (_key, v) VALUES ('a', 1), ('b', 2)");
  exec("UPDATE c SET v = 3");
  exec("INSERT ('c/a')-[:k]->('c/b'), ('c/b')-[:k]->('c/a')");
  exec("DELETE ('c/a')-[:k]->('c/b')");
  exec("INSERT INTO c (_key) VALUES ('d')");
  // The first three statements write two entries each and are wrapped in txn_begin and txn_end, so
  // that replay can treat them as a unit. The last two write a single entry each and need no
  // wrapping.
  EXPECT_EQ(logged(), (Ops{"txn_begin", "put", "put", "txn_end", "txn_begin", "put", "put", "txn_end", "txn_begin",
                           "link", "link", "txn_end", "unlink_where", "put"}));
}

TEST_F(ExecuteTest, LogicalUpdateIsOneEntryThatReadsBack) {
  exec("INSERT INTO c (_key, v) VALUES ('a', 1), ('b', 2)");
  exec("SET WAL_MODE = logical");
  EXPECT_EQ(exec("UPDATE c SET v = 5, w = 'x' WHERE v = 1"), 1u);
  // An UPDATE that matches no row must log nothing; otherwise the last entry read below would be
  // this one, without the change to w.
  EXPECT_EQ(exec("UPDATE c SET v = 5 WHERE v = 99"), 0u);
  std::vector<WalEntry> log = entries();
  const auto& update = std::get<wal::Update>(log.back().value);
  EXPECT_EQ(update.updates_json, R"([["v",5.0],["w","x"]])");
  // The entry carries the time stamped into the row, so replay writes the same _updated_unix and
  // does not read the clock again.
  EXPECT_EQ(payload("c/a")->get("_updated_unix")->as_i64(), update.now_ms);
  // Replay of the entry on the state before it gives the same payload.
  Database replayed;
  // The starting state is written by hand with just the fields the update needs, so only the
  // fields it sets are compared afterwards.
  replayed.put_node("c/a", R"({"_collection":"c","v":1})");
  apply_wal_entry(replayed, WalEntry(update));
  std::optional<json::Value> again = replayed.node_payload_value(seahash("c/a"));
  for (std::string_view name : {"v", "w", "_updated_unix"})
    EXPECT_EQ(*again->get(name), *payload("c/a")->get(name)) << name;
}

TEST_F(ExecuteTest, SplicedUpdateRefreshesSpatialMeta) {
  exec("INSERT INTO pl (_key, name) VALUES ('a', 'x')");
  // GeoJSON puts longitude first, so [10.0, 50.0] means latitude 50.
  json::Value point = json::parse(R"({"type":"Point","coordinates":[10.0,50.0]})");
  EXPECT_EQ(exec("UPDATE pl SET geo = $1", {point}), 1u);
  NodeView node = db.node_data(seahash("pl/a"));
  ASSERT_TRUE(node && node->spatial_meta != nullptr);
  EXPECT_DOUBLE_EQ(node->spatial_meta->centroid_lat, 50.0);
  EXPECT_EQ(exec("UPDATE pl SET geo = 'gone'"), 1u);
  // Replacing the geometry with plain text must clear the derived spatial data, or the node would
  // keep a centroid it no longer has. The node is fetched again to see the new state.
  EXPECT_EQ(db.node_data(seahash("pl/a"))->spatial_meta, nullptr);
}

// A statement refused part way through its rows (a vector of the wrong length after rows that
// would pass) is refused whole: nothing logged, nothing stored.
TEST_F(ExecuteTest, StatementRefusedPartWayLogsAndStoresNothing) {
  // This first vector sets the length of emb to 3, which is what the refused statements using emb
  // are measured against.
  exec("INSERT INTO d (_key, emb) VALUES ('a', [1, 2, 3])");
  const Ops before = logged();
  for (std::string_view refused : {"INSERT INTO d (_key, t, emb) VALUES ('b', 'x', [1, 2])",
                                   "INSERT INTO d (_key, emb) VALUES ('b', [1, 2, 3]), ('c', [4, 5])",
                                   "INSERT INTO d (_key, w) VALUES ('b', [1, 2, 3]), ('c', [4, 5])",
                                   "UPDATE d SET t = 'x', emb = [1, 2]", "UPDATE d SET w = [1], w = [1, 2]"}) {
    try {
      exec(refused);
      ADD_FAILURE() << refused << " was taken";
    } catch (const Error& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("vector has ")) << refused << ": " << e.what();
    }
    EXPECT_EQ(logged(), before) << refused;
  }
  EXPECT_FALSE(payload("d/b"));
  EXPECT_FALSE(payload("d/a")->get("t"));
  EXPECT_FALSE(db.get_vector("d/b", "emb"));
  // w was first seen in refused statements only, so it must not exist as a vector on d/a either.
  EXPECT_FALSE(db.get_vector("d/a", "w"));
}

TEST_F(ExecuteTest, RefusedAlterChangesAndLogsNothing) {
  exec("CREATE TABLE t (_key TEXT PRIMARY KEY, a INTEGER)");
  exec("INSERT INTO t (_key, a) VALUES ('x', 1)");
  // The new name is checked against the existing columns before any row is touched, which is why a
  // still holds 1 below.
  EXPECT_EQ(error("ALTER TABLE t RENAME COLUMN a TO _key"), "invalid value: column '_key' already exists in 't'");
  EXPECT_EQ(error("ALTER TABLE ghost DROP a"), "invalid value: table 'ghost' does not exist");
  EXPECT_EQ(payload("t/x")->get("a")->as_f64(), 1.0);
  EXPECT_EQ(logged(), (Ops{"create_table", "put"}));
  EXPECT_EQ(exec("ALTER TABLE t RENAME COLUMN a TO b"), 1u);
  // Only the ALTER that succeeded is logged, as a single entry; the renamed row gets no put of its
  // own.
  EXPECT_EQ(logged(), (Ops{"create_table", "put", "alter_table"}));
}

}  // namespace
}  // namespace varnoke::stmt

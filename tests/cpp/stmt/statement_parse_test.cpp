// parse_statement: dispatch, the view pre-pass, DROP / REINDEX / SET, transactions, and the refusals
// of trailing tokens after DELETE and UPDATE and of too deep nesting.
#include <gtest/gtest.h>

#include <string>

#include "../sql/sql_test_util.h"
#include "common/hash.h"
#include "sql/statements.h"

namespace varnoke::sql {
namespace {

using testing::sql_error_of;

constexpr std::string_view kStatementWords =
    "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or ROLLBACK";

Statement parse(std::string_view text, std::vector<json::Value> params = {}) {
  return parse_statement(text, std::move(params));
}

std::string error_text(std::string_view text, std::vector<json::Value> params = {}) {
  return sql_error_of([&] { parse(text, std::move(params)); }).what();
}

TEST(StatementDispatch, FirstTokenErrors) {
  const std::string eof = "unexpected end of input, expected " + std::string(kStatementWords);
  EXPECT_EQ(error_text(""), eof);
  EXPECT_EQ(error_text("  ;; -- nothing\n"), eof);
  EXPECT_EQ(error_text("SELECT * FROM t"), "expected " + std::string(kStatementWords) + ", got `Kw(Select)`");
  EXPECT_EQ(error_text("REFRESH TABLE v"), "expected " + std::string(kStatementWords) + ", got `Ident(\"REFRESH\")`");
  EXPECT_EQ(error_text("INSERT"), "unexpected end of input, expected INTO or (");
  EXPECT_EQ(error_text("INSERT people"), "expected INTO or (, got `Ident(\"people\")`");
  EXPECT_EQ(error_text("DELETE people"), "expected FROM or (, got `Ident(\"people\")`");
  EXPECT_EQ(error_text("CREATE VIEW v"), "expected TABLE, got `Ident(\"VIEW\")`");
}

TEST(StatementDispatch, UnbuiltFormsAreRefusedClearly) {
  EXPECT_EQ(error_text("INSERT (a:x)-[:knows]->(b:y)"), "invalid value: INSERT of edges is not supported yet");
  EXPECT_EQ(error_text("DELETE (a)-[:k]->(b)"), "invalid value: DELETE of edges is not supported yet");
  EXPECT_EQ(error_text("UPDATE (a)-[:k]->(b) SET w = 1"), "invalid value: UPDATE of edges is not supported yet");
  EXPECT_EQ(error_text("match (a:x) insert (a)-[:k]->('y/1')"), "invalid value: MATCH ... INSERT is not supported yet");
  EXPECT_EQ(error_text("ALTER TABLE t ADD COLUMN a TEXT"), "invalid value: ALTER TABLE is not supported yet");
}

TEST(StatementDispatch, TransactionsCompactAndTrailingWords) {
  EXPECT_TRUE(parse("BEGIN").is<Statement::Begin>());
  EXPECT_TRUE(parse("begin transaction").is<Statement::Begin>());
  EXPECT_TRUE(parse("COMMIT;").is<Statement::Commit>());
  EXPECT_TRUE(parse("rollback").is<Statement::Rollback>());
  EXPECT_TRUE(parse("COMPACT now").is<Statement::Compact>());
}

TEST(ViewPrePass, RefreshAndCreateForms) {
  EXPECT_EQ(parse("refresh view v;"), Statement(Statement::RefreshMaterializedView{"v"}));
  EXPECT_EQ(parse("REFRESH MATERIALIZED VIEW v"), Statement(Statement::RefreshMaterializedView{"v"}));
  EXPECT_EQ(parse("REFRESH VIEW v extra words"), Statement(Statement::RefreshMaterializedView{"v"}));
  EXPECT_EQ(parse("CREATE MATERIALIZED VIEW stats AS SELECT * FROM people;"),
            Statement(Statement::CreateMaterializedView{"stats", "SELECT * FROM people", false}));
  EXPECT_EQ(parse("create materialized view stats autoindex as select * from p"),
            Statement(Statement::CreateMaterializedView{"stats", "select * from p", true}));
  EXPECT_EQ(parse("CREATE MATERIALIZED VIEW my_autoindex_view AS SELECT 1"),
            Statement(Statement::CreateMaterializedView{"my_autoindex_view", "SELECT 1", true}));
  EXPECT_EQ(parse("CREATE MATERIALIZED VIEW class_stats AS SELECT 1"),
            Statement(Statement::CreateMaterializedView{"class_stats", "SELECT 1", false}));
  EXPECT_EQ(parse("CREATE MATERIALIZED VIEW x_as_y AS SELECT 1"),
            Statement(Statement::CreateMaterializedView{"x_as_y", "_y AS SELECT 1", false}));
  EXPECT_EQ(parse("\u3000CREATE\u00a0MATERIALIZED VIEW v AS SELECT 1 ;; "),
            Statement(Statement::CreateMaterializedView{"v", "SELECT 1", false}));
}

TEST(ViewPrePass, MalformedFormsFallThroughToTheTokens) {
  EXPECT_EQ(error_text("REFRESH VIEW"), "expected " + std::string(kStatementWords) + ", got `Ident(\"REFRESH\")`");
  EXPECT_EQ(error_text("CREATE MATERIALIZED VIEW v AS"), "expected TABLE, got `Ident(\"MATERIALIZED\")`");
  EXPECT_EQ(error_text("CREATE MATERIALIZED VIEW v"), "expected TABLE, got `Ident(\"MATERIALIZED\")`");
}

TEST(DropStatements, TableAndIndex) {
  EXPECT_EQ(parse("DROP TABLE IF EXISTS public.t"), Statement(Statement::DropTable{"t", true}));
  EXPECT_EQ(parse("drop table people"), Statement(Statement::DropTable{"people", false}));
  EXPECT_EQ(parse("DROP INDEX ON t USING btree (age)"),
            Statement(Statement::DropIndex{"t", "age", false, IndexMethod::Btree}));
  EXPECT_EQ(parse("DROP INDEX IF EXISTS ON t USING Search (title)"),
            Statement(Statement::DropIndex{"t", "title", true, IndexMethod::Search}));

  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"DROP TABLE IF t", "expected EXISTS, got `Ident(\"t\")`"},
      {"DROP TABLE IF", "expected EXISTS, got `Eof`"},
      {"DROP", "expected TABLE or INDEX, got `Eof`"},
      {"DROP VIEW v", "expected TABLE or INDEX, got `Ident(\"VIEW\")`"},
      {"DROP TABLE other.t", "schema \"other\" does not exist"},
      {"DROP INDEX t USING btree (a)", "expected ON, got `Ident(\"t\")`"},
      {"DROP INDEX ON t (a)", "expected USING, got `LParen`"},
      {"DROP INDEX ON t USING foo (age)", "expected BTREE, HASH, GIN, GIST, BM25, SPATIAL, HNSW, or SEARCH, got `FOO`"},
      {"DROP INDEX ON t USING btree (a, b)", "expected ), got `Comma`"},
      {"DROP INDEX ON t USING btree", "unexpected end of input, expected ("},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.text), c.message) << c.text;
}

TEST(ReindexStatement, MethodsAndFields) {
  EXPECT_EQ(parse("REINDEX ON t USING GIN (a, b)"),
            Statement(Statement::Reindex{"t", {"a", "b"}, IndexMethod::Gin}));
  EXPECT_EQ(error_text("REINDEX ON t USING Foo (a)"),
            "expected btree, hash, gin, gist, bm25, spatial, hnsw, or search, got `foo`");
  EXPECT_EQ(error_text("REINDEX t"), "expected ON, got `Ident(\"t\")`");
  EXPECT_EQ(error_text("REINDEX ON t USING btree ()"), "expected identifier, got `RParen`");
}

TEST(SetStatement, SettingsAndValues) {
  EXPECT_EQ(parse("SET WAL_FORMAT = binary"), Statement(Statement::SetWalFormat{WalFormat::Binary}));
  EXPECT_EQ(parse("set wal_format = 'BINARY'"), Statement(Statement::SetWalFormat{WalFormat::Binary}));
  EXPECT_EQ(parse("SET WAL_FORMAT = Binary"), Statement(Statement::SetWalFormat{WalFormat::Binary}));
  EXPECT_EQ(parse("SET wal_format = JSON"), Statement(Statement::SetWalFormat{WalFormat::Json}));
  EXPECT_EQ(parse("SET WAL_MODE = logical now"), Statement(Statement::SetWalMode{WalMode::Logical}));
  EXPECT_EQ(parse("SET WAL_SYNC = os"), Statement(Statement::SetWalSync{WalSync::Os}));
  EXPECT_EQ(error_text("SET WAL_FORMAT binary"), "expected =, got `Ident(\"binary\")`");
  EXPECT_EQ(error_text("SET WAL_FORMAT"), "expected =, got `Eof`");
  EXPECT_EQ(error_text("SET WAL_LEVEL = x"), "expected WAL_FORMAT, WAL_MODE, or WAL_SYNC, got `WAL_LEVEL`");
  EXPECT_EQ(error_text("SET WAL_SYNC = fsync"), "expected full, barrier, or os, got `fsync`");
  EXPECT_EQ(error_text("SET WAL_MODE = $1", {json::Value("logical")}), "expected identifier, got `Param(1)`");
  EXPECT_EQ(error_text("SET WAL_FORMAT = XML"), "expected json or binary, got `xml`");
}

TEST(DeleteStatement, KeyLookupComesFirst) {
  const std::uint64_t alice = seahash("people/alice");
  EXPECT_EQ(parse("DELETE FROM people WHERE _key = 'alice'"), Statement(Statement::Delete{{Step::One{alice}}}));
  EXPECT_EQ(parse("DELETE FROM people WHERE age > 30 AND _key = 'alice'"),
            Statement(Statement::Delete{{Step::One{alice}, Step::WhereGt{"age", 30.0}}}));
  EXPECT_EQ(parse("DELETE FROM people WHERE age > 30"),
            Statement(Statement::Delete{{Step::Collection{seahash("people")}, Step::WhereGt{"age", 30.0}}}));
  EXPECT_EQ(parse("DELETE FROM PUBLIC.people"), Statement(Statement::Delete{{Step::Collection{seahash("people")}}}));
  EXPECT_EQ(parse("DELETE FROM ALL WHERE _key = 'x'"),
            Statement(Statement::Delete{{Step::All{}, Step::WhereEq{"_key", json::Value("x")}}}));
  EXPECT_EQ(parse("DELETE FROM ALL"), Statement(Statement::Delete{{Step::All{}}}));
  // A numeric key and a key inside OR take the collection path.
  auto numeric = std::get<Statement::Delete>(parse("DELETE FROM people WHERE _key = 5").v);
  EXPECT_EQ(numeric.steps.front(), Step(Step::Collection{seahash("people")}));
  auto either = std::get<Statement::Delete>(parse("DELETE FROM people WHERE _key = 'a' OR _key = 'b'").v);
  EXPECT_EQ(either.steps.front(), Step(Step::Collection{seahash("people")}));
}

TEST(DeleteStatement, Errors) {
  EXPECT_EQ(error_text("DELETE FROM other.people"), "schema \"other\" does not exist");
  EXPECT_EQ(error_text("DELETE FROM select"), "expected collection name or ALL, got `Kw(Select)`");
  EXPECT_EQ(error_text("DELETE FROM"), "unexpected end of input, expected collection name or ALL");
}

// A misspelt WHERE must not turn into "delete everything".
TEST(DeleteStatement, TrailingTokensAreRefused) {
  EXPECT_EQ(error_text("DELETE FROM people WERE age > 30"), "expected end of statement, got `Ident(\"WERE\")`");
  EXPECT_EQ(error_text("DELETE FROM people WHERE age > 30 LIMIT 1"), "expected end of statement, got `Kw(Limit)`");
  EXPECT_EQ(error_text("DELETE FROM ALL people"), "expected end of statement, got `Ident(\"people\")`");
  EXPECT_TRUE(parse("DELETE FROM people WHERE age > 30;").is<Statement::Delete>());
}

TEST(UpdateStatement, AssignmentsAndSteps) {
  Statement s = parse("UPDATE people SET age = 31, city = 'Oslo' WHERE _key = 'alice'");
  const auto& update = std::get<Statement::Update>(s.v);
  EXPECT_EQ(update.steps, StepList{Step::One{seahash("people/alice")}});
  ASSERT_EQ(update.assignments.size(), 2u);
  EXPECT_EQ(update.assignments[0], (std::pair<std::string, json::Value>("age", json::Value(31.0))));
  EXPECT_EQ(update.assignments[1], (std::pair<std::string, json::Value>("city", json::Value("Oslo"))));

  const Statement param_statement = parse("UPDATE people SET a = $1", {json::Value(5)});
  const auto& param = std::get<Statement::Update>(param_statement.v);
  EXPECT_EQ(param.assignments[0].second, json::Value(5));
  EXPECT_EQ(param.steps, StepList{Step::Collection{seahash("people")}});
  const Statement all_statement = parse("UPDATE ALL SET a = 1");
  const auto& all = std::get<Statement::Update>(all_statement.v);
  EXPECT_EQ(all.steps, StepList{Step::Collection{seahash("all")}});

  EXPECT_EQ(error_text("UPDATE people SET age 31"), "expected =, got `Num(31.0)`");
  EXPECT_EQ(error_text("UPDATE people SET age ="), "unexpected end of input, expected value");
  EXPECT_EQ(error_text("UPDATE people age = 1"), "expected SET, got `Ident(\"age\")`");
  EXPECT_EQ(error_text("UPDATE people SET age = 1 WERE _key = 'a'"), "expected end of statement, got `Ident(\"WERE\")`");
}

TEST(StatementNesting, DepthBudgetApplies) {
  std::string deep = "DELETE FROM t WHERE " + std::string(257, '(') + "a = 1" + std::string(257, ')');
  EXPECT_EQ(error_text(deep), "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)");
  std::string ok = "DELETE FROM t WHERE " + std::string(100, '(') + "a = 1" + std::string(100, ')');
  EXPECT_TRUE(parse(ok).is<Statement::Delete>());
}

}  // namespace
}  // namespace varnoke::sql

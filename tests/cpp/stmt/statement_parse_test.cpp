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

// Kept in one place because the end-of-input message and the wrong-token message both quote it
// word for word. REFRESH and MATCH also start statements that the tests below accept, yet the list
// does not name them.
constexpr std::string_view kStatementWords =
    "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or ROLLBACK";

Statement parse(std::string_view text, std::vector<json::Value> params = {}) {
  return parse_statement(text, std::move(params));
}

std::string error_text(std::string_view text, std::vector<json::Value> params = {}) {
  // The message is copied into the returned string before the error object it belongs to goes
  // away. The lambda moves params out, so it is good for a single call.
  return sql_error_of([&] { parse(text, std::move(params)); }).what();
}

// Two message forms are pinned: with nothing left to read, "unexpected end of input, expected X",
// and with a wrong token, "expected X, got" followed by the token in its debug form. Blanks,
// semicolons and a comment count as nothing to read.
TEST(StatementDispatch, FirstTokenErrors) {
  const std::string eof = "unexpected end of input, expected " + std::string(kStatementWords);
  EXPECT_EQ(error_text(""), eof);
  EXPECT_EQ(error_text("  ;; -- nothing\n"), eof);
  EXPECT_EQ(error_text("SELECT * FROM t"), "expected " + std::string(kStatementWords) + ", got `Kw(Select)`");
  // REFRESH is known to the view pre-pass alone; a REFRESH it does not take reaches the ordinary
  // dispatch as a plain identifier.
  EXPECT_EQ(error_text("REFRESH TABLE v"), "expected " + std::string(kStatementWords) + ", got `Ident(\"REFRESH\")`");
  EXPECT_EQ(error_text("INSERT"), "unexpected end of input, expected INTO or (");
  EXPECT_EQ(error_text("INSERT people"), "expected INTO or (, got `Ident(\"people\")`");
  EXPECT_EQ(error_text("DELETE people"), "expected FROM or (, got `Ident(\"people\")`");
  EXPECT_EQ(error_text("CREATE VIEW v"), "expected TABLE, got `Ident(\"VIEW\")`");
}

// The label becomes a Collection step on its seahash, the properties in braces become WhereEq
// steps in the order written, and the WHERE conditions follow in theirs. Moving a step changes the
// list and fails the comparison.
TEST(MatchInsert, SourcePipelineTargetAndProperties) {
  // The source's own properties select before the WHERE conditions.
  const StepList source = {Step::Collection{seahash("students")},      Step::WhereEq{"year", json::Value(1)},
                           Step::WhereEq{"city", json::Value("Oslo")}, Step::WhereGte{"grade", 5},
                           Step::WhereNeq{"name", json::Value("x")},   Step::WhereLt{"age", -3}};
  const std::string where =
      "MATCH (s:students {year: 1, city: 'Oslo'}) WHERE s.grade >= 5 AND s.name <> 'x' AND s.age < -3 ";
  // A property given twice keeps its last value, so since ends up as 2025.0, and the stored text
  // has its names sorted, b before since. The word after the statement is not refused here, unlike
  // after DELETE and UPDATE.
  EXPECT_EQ(parse(where + "INSERT (s)-[:attends {since: 2024, b: 'x', since: 2025}]->('classes/C1') trailing"),
            Statement(Statement::MatchInsert{source, "classes/C1", "attends", R"({"b":"x","since":2025.0})"}));
  // The looser spellings: the colon before the edge type and the arrow may be missing, and the
  // name in INSERT need not be the one MATCH bound. Of two _key entries in the target the first
  // wins, giving classes/C1, the opposite of the edge properties above. Empty braces store no
  // properties.
  EXPECT_EQ(parse(where + "INSERT (whatever)-[attends {}](c:classes {_key: 'C1', _key: 'C2'})"),
            Statement(Statement::MatchInsert{source, "classes/C1", "attends", std::nullopt}));
  // Keywords work in lower case, and a target slug may stand without quotes.
  EXPECT_EQ(
      parse("match (s:students) insert (s)-[:k]->(classes/C9)"),
      Statement(Statement::MatchInsert{{Step::Collection{seahash("students")}}, "classes/C9", "k", std::nullopt}));
}

// Each text is refused with an exact message. The source needs both a name and a label, the target
// needs a slug or a label with a non-empty text _key, and an ordering comparison needs a number,
// so s.grade > '5' fails even though the text looks like one. A WHERE on a name other than the
// source's is an error rather than a condition that is dropped.
TEST(MatchInsert, RefusesWhatWouldLinkTheWrongNodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"MATCH (s:students) WHERE s.grade > '5' INSERT (s)-[:k]->('c/1')",
       R"(invalid value: MATCH ... INSERT: the comparison on 'grade' needs a number, got "5")"},
      {"MATCH (s:students) INSERT (s)-[:k]->(:classes)",
       "invalid value: MATCH ... INSERT target (:classes) needs a non-empty text _key"},
      {"MATCH (s:students) INSERT (s)-[:k]->(x:classes {_key: 7})",
       "invalid value: MATCH ... INSERT target (:classes) needs a non-empty text _key"},
      {"MATCH (s) INSERT (s)-[:k]->('c/1')", "invalid value: MATCH ... INSERT source needs a label, like (s:students)"},
      {"MATCH (:students) INSERT (s)-[:k]->('c/1')",
       R"(expected named node like (p:people) in MATCH source, got `Some("students")`)"},
      {"MATCH () INSERT (s)-[:k]->('c/1')", "expected named node like (p:people) in MATCH source, got `None`"},
      {"MATCH (s:students) INSERT (s)-[:k]->(c)",
       "expected named target like (classroom/C) or (:label {_key: val}), got `variable 'c' without label or slug`"},
      {"MATCH (s:students) INSERT (s)-[:k]->()", "expected named target like (classroom/C), got `unnamed node`"},
      {"MATCH (s:students) INSERT (s)", "expected -, got `Eof`"},
      {"MATCH (s:students) WHERE s.grade", "unexpected end of input, expected comparison operator"},
      {"MATCH (s:students) WHERE s", "unexpected end of input, expected ."},
      {"MATCH (s:students) INSERT (s)-[:k {a 1}]->('c/1')", "expected :, got `Num(1.0)`"},
      {"MATCH (s:students) WHERE t.name = 'x' INSERT (s)-[:k]->('c/1')",
       "invalid value: MATCH ... INSERT: the WHERE reads 't', which the source does not bind (the source is 's')"},
  };
  // The messages differ by where a text stops: a cut inside WHERE reports the end of input, while
  // a missing edge after (s) reports the token Eof.
  for (const auto& [text, message] : cases) EXPECT_EQ(error_text(text), message) << text;
}

TEST(EdgeStatements, PatternsPropertiesAndLists) {
  // One edge still makes a list, of length one, and an edge without braces has no metadata.
  EXPECT_EQ(parse("INSERT ('a/1')-[:rel]->('b/2')"),
            Statement(Statement::InsertEdge{{EdgeInsert{"a/1", "b/2", "rel", std::nullopt}}}));
  // The comma between properties may be left out: {w: 2 tag: 'x'} reads as two entries and is
  // stored as {"tag":"x","w":2.0}, names sorted and the number with its fraction.
  EXPECT_EQ(parse("INSERT ('a/1')-[:rel {}]->('b/2'), ('a/1')-[:rel {w: 2 tag: 'x'}]->('c/3')"),
            Statement(Statement::InsertEdge{{EdgeInsert{"a/1", "b/2", "rel", std::nullopt},
                                             EdgeInsert{"a/1", "c/3", "rel", R"({"tag":"x","w":2.0})"}}}));
  // Bound parameters may name the endpoints, and the result equals that of the quoted slugs.
  EXPECT_EQ(parse("INSERT ($1)-[:rel]->($2)", {json::Value("a/1"), json::Value("b/2")}),
            Statement(Statement::InsertEdge{{EdgeInsert{"a/1", "b/2", "rel", std::nullopt}}}));
  json::Object empty;
  // DELETE keeps empty braces apart from none: the first pattern holds an empty object, the second
  // nullopt. INSERT above turns both into nullopt, so the two cannot share one conversion of the
  // braces.
  EXPECT_EQ(parse("DELETE ('a/1')-[:rel {}]->('b/2'), ('a/1')-[:rel]->('c/3')"),
            Statement(Statement::DeleteEdge{
                {EdgePattern{"a/1", "b/2", "rel", empty}, EdgePattern{"a/1", "c/3", "rel", std::nullopt}}}));
  json::Object props;
  props.set("kind", json::Value("x"));
  props.set("since", json::Value(2020.0));
  // Properties in braces and WHERE equalities end up in one object, and WHERE wins for a name
  // found in both: since is 2019 in the braces and 2020 in the result. The prefix e. is dropped
  // from the names in SET and WHERE.
  EXPECT_EQ(parse("UPDATE ('a/1')-[:rel {since: 2019}]->('b/2') SET e.w = 3 WHERE since = 2020 AND e.kind = 'x'"),
            Statement(Statement::UpdateEdge{"a/1", "b/2", "rel", {{"w", json::Value(3.0)}}, props}));
  // With neither braces nor WHERE there is no filter at all, which is nullopt and not an empty
  // object.
  EXPECT_EQ(parse("UPDATE ('a/1')-[:rel]->('b/2') SET w = 3"),
            Statement(Statement::UpdateEdge{"a/1", "b/2", "rel", {{"w", json::Value(3.0)}}, std::nullopt}));
}

// INSERT and UPDATE cut off at the same place, before the closing bracket, word their errors
// differently, and both wordings are pinned. The WHERE of an edge UPDATE takes equality alone, so
// w > 3 stops at Gt. An edge DELETE filters through its braces, which makes a WHERE after it a
// trailing token.
TEST(EdgeStatements, Refusals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"INSERT ('a/1')-[r:rel]->('b/2')", "expected :, got `Ident(\"r\")`"},
      {"INSERT (a/1)-[:rel]->('b/2')", "expected string literal, got `Ident(\"a/1\")`"},
      {"INSERT ('a/1')-[:rel", "unexpected end of input, expected ]"},
      {"UPDATE ('a/1')-[:rel", "expected ], got `Eof`"},
      {"UPDATE ('a/1')-[:rel]->('b/2') SET _key = 'x'",
       "invalid value: cannot UPDATE _key (edge identity); delete and re-insert instead"},
      {"UPDATE ('a/1')-[:rel]->('b/2') SET w = 1 WHERE w > 3", "expected =, got `Gt`"},
      // A misspelt WHERE is refused, not read as "every edge of the triple".
      {"UPDATE ('a/1')-[:rel]->('b/2') SET w = 1 WHER since = 2", "expected end of statement, got `Ident(\"WHER\")`"},
      {"DELETE ('a/1')-[:rel]->('b/2') WHERE w = 1", "expected end of statement, got `Kw(Where)`"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_text(text), message) << text;
}

TEST(AlterTableStatements, FormsAndRefusals) {
  // The op is returned by value, so it outlives the temporary statement it is taken from. std::get
  // throws if the text parsed to some other statement.
  auto op = [](std::string_view text) { return std::get<Statement::AlterTable>(parse(text).v).op; };
  FieldDef email{.name = "email", .ty = ColumnType::Text};
  EXPECT_EQ(op("ALTER TABLE t ADD COLUMN email TEXT"), (AlterTableOp{AlterTableOp::AddColumn{email}}));
  // COLUMN may be left out after ADD. The statement carries one op, here the first ADD, and the
  // part after the comma is not in it.
  EXPECT_EQ(op("ALTER TABLE t ADD email TEXT, ADD other TEXT"), (AlterTableOp{AlterTableOp::AddColumn{email}}));
  auto added = std::get<AlterTableOp::AddColumn>(op("ALTER TABLE t ADD id TEXT NOT NULL PRIMARY KEY").v).def;
  EXPECT_TRUE(added.is_primary_key);
  added = std::get<AlterTableOp::AddColumn>(op("ALTER TABLE t ADD updated_at TIMESTAMPTZ DEFAULT uuidv4()").v).def;
  EXPECT_TRUE(added.is_timestamptz && added.default_now && added.default_uuid4);
  // The second field of DropColumn records IF EXISTS, so the two DROP lines differ in that flag as
  // well as in the optional COLUMN.
  EXPECT_EQ(op("ALTER TABLE t DROP COLUMN IF EXISTS x"), (AlterTableOp{AlterTableOp::DropColumn{"x", true}}));
  EXPECT_EQ(op("ALTER TABLE t DROP x"), (AlterTableOp{AlterTableOp::DropColumn{"x", false}}));
  EXPECT_EQ(op("ALTER TABLE t RENAME COLUMN a TO b"), (AlterTableOp{AlterTableOp::RenameColumn{"a", "b"}}));
  // RENAME followed by TO renames the table, while RENAME COLUMN renames a column. The word COLUMN
  // cannot be left out here, as the refusal of RENAME a TO b further down shows.
  EXPECT_EQ(op("ALTER TABLE public.t RENAME TO t2"), (AlterTableOp{AlterTableOp::RenameTable{"t2"}}));
  EXPECT_EQ(op("ALTER TABLE t ALTER n type real"),
            (AlterTableOp{AlterTableOp::AlterColumnType{"n", ColumnType::Real}}));
  EXPECT_EQ(error_text("ALTER TABLE t"), "expected ADD, DROP, RENAME, or ALTER, got `Eof`");
  EXPECT_EQ(error_text("ALTER TABLE t DROP IF x"), "expected EXISTS, got `Ident(\"x\")`");
  EXPECT_EQ(error_text("ALTER TABLE t RENAME a TO b"), "expected COLUMN or TO, got `Ident(\"a\")`");
  // The one accepted spelling goes straight from the column to TYPE. The message gives the word in
  // lower case and not in the debug form of a token.
  EXPECT_EQ(error_text("ALTER TABLE t ALTER COLUMN n SET DATA TYPE REAL"), "expected TYPE, got `set`");
}

TEST(AlterTableStatements, JsonFormRoundTripsAndRefusals) {
  const AlterTableOp ops[] = {
      {AlterTableOp::AddColumn{FieldDef{.name = "a", .ty = ColumnType::Integer}}},
      {AlterTableOp::DropColumn{"age", false}},
      {AlterTableOp::RenameColumn{"age", "years"}},
      {AlterTableOp::RenameTable{"people"}},
      {AlterTableOp::AlterColumnType{"age", ColumnType::Real}},
  };
  // Writing and reading must undo each other for each of the five kinds of op; the JSON text is
  // printed when one does not.
  for (const AlterTableOp& op : ops) EXPECT_EQ(deserialize_alter_table_op(op.to_json()), op) << op.to_json();
  // The exact text is pinned, the tag first and the fields after it in a fixed order. A change to
  // a name or to the order here changes what to_json writes.
  EXPECT_EQ((AlterTableOp{AlterTableOp::DropColumn{"age", false}}).to_json(),
            R"({"op":"drop_column","name":"age","if_exists":false})");
  // Reading is more lenient than writing: the tag may come last.
  EXPECT_EQ(deserialize_alter_table_op(R"({"name":"age","if_exists":true,"op":"drop_column"})"),
            (AlterTableOp{AlterTableOp::DropColumn{"age", true}}));
  // The array form has no names, so the values count by position, the tag first and then the
  // fields in order.
  EXPECT_EQ(deserialize_alter_table_op(R"(["rename_column","age","years"])"),
            (AlterTableOp{AlterTableOp::RenameColumn{"age", "years"}}));
  // Returns "accepted" when nothing is thrown, so a text that should be refused fails on a clear
  // comparison. It catches JsonError alone, and another exception would end the test.
  auto refusal = [](std::string_view text) {
    try {
      deserialize_alter_table_op(text);
    } catch (const JsonError& e) {
      return e.message();
    }
    return std::string("accepted");
  };
  // if_exists has no default when read; leaving it out is an error, not false.
  EXPECT_EQ(refusal(R"({"op":"drop_column","name":"age"})"), "missing field `if_exists`");
  // The length counts the elements after the tag: "age" is there, the new name is not, hence 1
  // against the 2 needed.
  EXPECT_EQ(refusal(R"(["rename_column","age"])"),
            "invalid length 1, expected struct variant AlterTableOp::RenameColumn with 2 elements");
  // These two ask for a refusal without fixing its wording: the tag is matched by case, and text
  // after the closing brace is not passed over.
  EXPECT_NE(refusal(R"({"op":"Rename_Table","new_name":"p"})"), "accepted");
  EXPECT_NE(refusal(R"({"op":"rename_table","new_name":"p"} x)"), "accepted");
}

// Keywords match in either case, BEGIN may be followed by TRANSACTION, and COMPACT lets a further
// word stand, where DELETE and UPDATE refuse one.
TEST(StatementDispatch, TransactionsCompactAndTrailingWords) {
  EXPECT_TRUE(parse("BEGIN").is<Statement::Begin>());
  EXPECT_TRUE(parse("begin transaction").is<Statement::Begin>());
  EXPECT_TRUE(parse("COMMIT;").is<Statement::Commit>());
  EXPECT_TRUE(parse("rollback").is<Statement::Rollback>());
  EXPECT_TRUE(parse("COMPACT now").is<Statement::Compact>());
}

TEST(ViewPrePass, RefreshAndCreateForms) {
  // MATERIALIZED is optional after REFRESH and both spellings give the same statement. The name is
  // the first word after VIEW; what follows it is left unread.
  EXPECT_EQ(parse("refresh view v;"), Statement(Statement::RefreshMaterializedView{"v"}));
  EXPECT_EQ(parse("REFRESH MATERIALIZED VIEW v"), Statement(Statement::RefreshMaterializedView{"v"}));
  EXPECT_EQ(parse("REFRESH VIEW v extra words"), Statement(Statement::RefreshMaterializedView{"v"}));
  // The query is kept as text, not parsed into steps, with its own spelling and without the
  // closing semicolon. The last field tells whether AUTOINDEX was asked for.
  EXPECT_EQ(parse("CREATE MATERIALIZED VIEW stats AS SELECT * FROM people;"),
            Statement(Statement::CreateMaterializedView{"stats", "SELECT * FROM people", false}));
  EXPECT_EQ(parse("create materialized view stats autoindex as select * from p"),
            Statement(Statement::CreateMaterializedView{"stats", "select * from p", true}));
  EXPECT_EQ(parse("CREATE MATERIALIZED VIEW my_autoindex_view AS SELECT 1"),
            Statement(Statement::CreateMaterializedView{"my_autoindex_view", "SELECT 1", true}));
  // The letters "as" inside class_stats do not count as the AS that starts the query, so the name
  // stays whole.
  EXPECT_EQ(parse("CREATE MATERIALIZED VIEW class_stats AS SELECT 1"),
            Statement(Statement::CreateMaterializedView{"class_stats", "SELECT 1", false}));
  EXPECT_EQ(parse("CREATE MATERIALIZED VIEW x_as_y AS SELECT 1"),
            Statement(Statement::CreateMaterializedView{"x_as_y", "_y AS SELECT 1", false}));
  // The ideographic space and the no-break space count as white space here, and semicolons and
  // blanks after the query are cut off.
  EXPECT_EQ(parse("\u3000CREATE\u00a0MATERIALIZED VIEW v AS SELECT 1 ;; "),
            Statement(Statement::CreateMaterializedView{"v", "SELECT 1", false}));
}

// The pre-pass raises no error of its own for a form it cannot complete; it leaves the text to the
// token parser. The messages are therefore those of ordinary dispatch, such as "expected TABLE"
// for a CREATE MATERIALIZED VIEW without a query.
TEST(ViewPrePass, MalformedFormsFallThroughToTheTokens) {
  EXPECT_EQ(error_text("REFRESH VIEW"), "expected " + std::string(kStatementWords) + ", got `Ident(\"REFRESH\")`");
  EXPECT_EQ(error_text("CREATE MATERIALIZED VIEW v AS"), "expected TABLE, got `Ident(\"MATERIALIZED\")`");
  EXPECT_EQ(error_text("CREATE MATERIALIZED VIEW v"), "expected TABLE, got `Ident(\"MATERIALIZED\")`");
}

TEST(DropStatements, TableAndIndex) {
  // The schema public is accepted and dropped from the name, so public.t and t give the same
  // statement. Another schema is refused in the cases below.
  EXPECT_EQ(parse("DROP TABLE IF EXISTS public.t"), Statement(Statement::DropTable{"t", true}));
  EXPECT_EQ(parse("drop table people"), Statement(Statement::DropTable{"people", false}));
  EXPECT_EQ(parse("DROP INDEX ON t USING btree (age)"),
            Statement(Statement::DropIndex{"t", "age", false, IndexMethod::Btree}));
  // The index method is matched in either case, and IF EXISTS comes before ON.
  EXPECT_EQ(parse("DROP INDEX IF EXISTS ON t USING Search (title)"),
            Statement(Statement::DropIndex{"t", "title", true, IndexMethod::Search}));

  struct Case {
    const char* text;
    const char* message;
  };
  // An unknown method is shown in upper case, FOO for foo, next to an upper-case list. DROP INDEX
  // takes one column, so a comma after it is an error.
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
  // Unlike DROP INDEX, REINDEX takes several fields and keeps their order. It needs at least one:
  // empty parentheses are refused at the end of this test.
  EXPECT_EQ(parse("REINDEX ON t USING GIN (a, b)"), Statement(Statement::Reindex{"t", {"a", "b"}, IndexMethod::Gin}));
  // The same mistake as in DROP INDEX is worded in lower case here, for the list and for the
  // method given (Foo becomes foo).
  EXPECT_EQ(error_text("REINDEX ON t USING Foo (a)"),
            "expected btree, hash, gin, gist, bm25, spatial, hnsw, or search, got `foo`");
  EXPECT_EQ(error_text("REINDEX t"), "expected ON, got `Ident(\"t\")`");
  EXPECT_EQ(error_text("REINDEX ON t USING btree ()"), "expected identifier, got `RParen`");
}

TEST(SetStatement, SettingsAndValues) {
  EXPECT_EQ(parse("SET WAL_FORMAT = binary"), Statement(Statement::SetWalFormat{WalFormat::Binary}));
  // A value may be a bare word or a quoted text, and its case does not matter, nor does that of
  // the setting.
  EXPECT_EQ(parse("set wal_format = 'BINARY'"), Statement(Statement::SetWalFormat{WalFormat::Binary}));
  EXPECT_EQ(parse("SET WAL_FORMAT = Binary"), Statement(Statement::SetWalFormat{WalFormat::Binary}));
  EXPECT_EQ(parse("SET wal_format = JSON"), Statement(Statement::SetWalFormat{WalFormat::Json}));
  // A word after the value is not refused.
  EXPECT_EQ(parse("SET WAL_MODE = logical now"), Statement(Statement::SetWalMode{WalMode::Logical}));
  EXPECT_EQ(parse("SET WAL_SYNC = os"), Statement(Statement::SetWalSync{WalSync::Os}));
  EXPECT_EQ(error_text("SET WAL_FORMAT binary"), "expected =, got `Ident(\"binary\")`");
  EXPECT_EQ(error_text("SET WAL_FORMAT"), "expected =, got `Eof`");
  EXPECT_EQ(error_text("SET WAL_LEVEL = x"), "expected WAL_FORMAT, WAL_MODE, or WAL_SYNC, got `WAL_LEVEL`");
  EXPECT_EQ(error_text("SET WAL_SYNC = fsync"), "expected full, barrier, or os, got `fsync`");
  // The value has to stand in the text itself: a parameter is refused even when it is bound to a
  // valid word.
  EXPECT_EQ(error_text("SET WAL_MODE = $1", {json::Value("logical")}), "expected identifier, got `Param(1)`");
  // The value is lowered before it is looked up, so the message shows xml for XML.
  EXPECT_EQ(error_text("SET WAL_FORMAT = XML"), "expected json or binary, got `xml`");
}

TEST(DeleteStatement, KeyEqualityIsAMemberCondition) {
  const Step people = Step::Collection{seahash("people")};
  const Step alice = Step::WhereEq{"_key", json::Value("alice")};
  // The key condition stays an ordinary WhereEq step behind the Collection step and does not
  // become a look-up of its own, so a node has to pass both. Conditions joined by AND keep the
  // order of the text, as the next check shows.
  EXPECT_EQ(parse("DELETE FROM people WHERE _key = 'alice'"), Statement(Statement::Delete{{people, alice}}));
  EXPECT_EQ(parse("DELETE FROM people WHERE age > 30 AND _key = 'alice'"),
            Statement(Statement::Delete{{people, Step::WhereGt{"age", 30}, alice}}));
  EXPECT_EQ(parse("DELETE FROM people WHERE age > 30"),
            Statement(Statement::Delete{{Step::Collection{seahash("people")}, Step::WhereGt{"age", 30}}}));
  EXPECT_EQ(parse("DELETE FROM PUBLIC.people"), Statement(Statement::Delete{{Step::Collection{seahash("people")}}}));
  // ALL gives a step without a collection, so the key condition applies across collections.
  EXPECT_EQ(parse("DELETE FROM ALL WHERE _key = 'x'"),
            Statement(Statement::Delete{{Step::All{}, Step::WhereEq{"_key", json::Value("x")}}}));
  EXPECT_EQ(parse("DELETE FROM ALL"), Statement(Statement::Delete{{Step::All{}}}));
  // A numeric key and a key inside OR take the collection path too.
  auto numeric = std::get<Statement::Delete>(parse("DELETE FROM people WHERE _key = 5").v);
  // The assertion covers the first step and leaves open how the remaining conditions are
  // expressed.
  EXPECT_EQ(numeric.steps.front(), Step(Step::Collection{seahash("people")}));
  auto either = std::get<Statement::Delete>(parse("DELETE FROM people WHERE _key = 'a' OR _key = 'b'").v);
  EXPECT_EQ(either.steps.front(), Step(Step::Collection{seahash("people")}));
}

TEST(DeleteStatement, Errors) {
  EXPECT_EQ(error_text("DELETE FROM other.people"), "schema \"other\" does not exist");
  // A keyword is not taken as a collection name, and the message differs from the one for a text
  // that ends after FROM.
  EXPECT_EQ(error_text("DELETE FROM select"), "expected collection name or ALL, got `Kw(Select)`");
  EXPECT_EQ(error_text("DELETE FROM"), "unexpected end of input, expected collection name or ALL");
}

// A misspelt WHERE must not turn into "delete everything".
TEST(DeleteStatement, TrailingTokensAreRefused) {
  EXPECT_EQ(error_text("DELETE FROM people WERE age > 30"), "expected end of statement, got `Ident(\"WERE\")`");
  // LIMIT is no part of DELETE. Ignoring it would remove more rows than the text asks for, so it
  // is refused like a misspelt word.
  EXPECT_EQ(error_text("DELETE FROM people WHERE age > 30 LIMIT 1"), "expected end of statement, got `Kw(Limit)`");
  EXPECT_EQ(error_text("DELETE FROM ALL people"), "expected end of statement, got `Ident(\"people\")`");
  // A closing semicolon does not count as a trailing token.
  EXPECT_TRUE(parse("DELETE FROM people WHERE age > 30;").is<Statement::Delete>());
}

TEST(UpdateStatement, AssignmentsAndSteps) {
  // The statement needs a name because update below is a reference into it.
  Statement s = parse("UPDATE people SET age = 31, city = 'Oslo' WHERE _key = 'alice'");
  const auto& update = std::get<Statement::Update>(s.v);
  EXPECT_EQ(update.steps, (StepList{Step::Collection{seahash("people")}, Step::WhereEq{"_key", json::Value("alice")}}));
  ASSERT_EQ(update.assignments.size(), 2u);
  EXPECT_EQ(update.assignments[0], (std::pair<std::string, json::Value>("age", json::Value(31.0))));
  // Assignments keep the order of the SET list, so age comes before city.
  EXPECT_EQ(update.assignments[1], (std::pair<std::string, json::Value>("city", json::Value("Oslo"))));

  const Statement param_statement = parse("UPDATE people SET a = $1", {json::Value(5)});
  const auto& param = std::get<Statement::Update>(param_statement.v);
  // The bound value is expected just as it was passed in, while the literals above are expected as
  // the parser's numbers, 31 as 31.0.
  EXPECT_EQ(param.assignments[0].second, json::Value(5));
  EXPECT_EQ(param.steps, StepList{Step::Collection{seahash("people")}});
  const Statement all_statement = parse("UPDATE ALL SET a = 1");
  const auto& all = std::get<Statement::Update>(all_statement.v);
  // UPDATE has no form for the whole database: ALL is read as a collection name and hashed as
  // "all" in lower case, where DELETE FROM ALL gives Step::All.
  EXPECT_EQ(all.steps, StepList{Step::Collection{seahash("all")}});

  EXPECT_EQ(error_text("UPDATE people SET age 31"), "expected =, got `Num(31.0)`");
  EXPECT_EQ(error_text("UPDATE people SET age ="), "unexpected end of input, expected value");
  // SET may not be left out; the name after the collection is not read as an assignment.
  EXPECT_EQ(error_text("UPDATE people age = 1"), "expected SET, got `Ident(\"age\")`");
  EXPECT_EQ(error_text("UPDATE people SET age = 1 WERE _key = 'a'"),
            "expected end of statement, got `Ident(\"WERE\")`");
}

TEST(StatementNesting, DepthBudgetApplies) {
  // 257 opening parentheses are one more than the 256 levels allowed, so the parse ends in an
  // SqlError and not in ever deeper nesting.
  std::string deep = "DELETE FROM t WHERE " + std::string(257, '(') + "a = 1" + std::string(257, ')');
  EXPECT_EQ(error_text(deep), "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)");
  // 100 levels are well within the budget, so ordinary nesting must still parse.
  std::string ok = "DELETE FROM t WHERE " + std::string(100, '(') + "a = 1" + std::string(100, ')');
  EXPECT_TRUE(parse(ok).is<Statement::Delete>());
}

}  // namespace
}  // namespace varnoke::sql

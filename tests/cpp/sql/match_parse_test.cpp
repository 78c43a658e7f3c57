/*
 * Parses whole MATCH queries and single return items, and compares the resulting plan structures
 * or the exact error. A query becomes a start set, a list of hops, conditions, filters and return
 * items, and each WITH adds a stage with a start and conditions of its own. Collections, node keys
 * and edge types are held as seahash values, so the expectations hash the same names. The small
 * helpers cut a plan down to the part a test looks at.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "common/hash.h"
#include "sql/match_parse.h"
#include "sql/query.h"
#include "sql_test_util.h"

namespace varnoke::sql {
namespace {

using K = SqlErrorKind;
using testing::parser_for;

// Parses a full query and returns a copy of its single MATCH part. std::get throws when the plan
// holds another alternative, such as a union, so a query of the wrong shape fails the test instead
// of giving an empty result.
MatchQuery match_of(std::string_view text, std::vector<json::Value> params = {}) {
  QueryPlan plan = parse_query(text, std::move(params));
  return std::get<QueryPlan::Match>(plan.v).query;
}

// Puts the given text directly after the start node `(a)` and returns the hops only. The start
// node is not among them: `-->(b)` gives one element, for b.
std::vector<PatternElem> chain_of(std::string_view text, std::vector<json::Value> params = {}) {
  return match_of(std::string("SELECT a FROM MATCH (a)") + std::string(text), std::move(params)).patterns;
}

// Builds the expected hop: one step to the node `var` unless a range is given. The other fields
// keep their defaults, which stand for an outgoing hop with no type, label or edge variable.
PatternElem elem(std::string var, std::uint32_t min = 1, std::uint32_t max = 1) {
  PatternElem e;
  e.variable = std::move(var);
  e.min_hops = min;
  e.max_hops = max;
  return e;
}

TEST(MatchParse, ChainPatterns) {
  // An element describes a hop together with the node it arrives at. Direction is held in two
  // flags, and an outgoing hop sets neither.
  PatternElem back = elem("b");
  back.incoming = true;
  PatternElem undirected = elem("b");
  undirected.undirected = true;
  PatternElem typed = elem("b");
  // The edge type is kept as a hash, while the label of the node stays text.
  typed.edge_type = seahash("knows");
  typed.edge_variable = "r";
  typed.label = "people";
  EXPECT_EQ(chain_of("-->(b)"), std::vector{elem("b")});
  EXPECT_EQ(chain_of("<--(b)"), std::vector{back});
  EXPECT_EQ(chain_of("-[]-(b)"), std::vector{undirected});
  EXPECT_EQ(chain_of("-[r:knows]->(b:people)"), std::vector{typed});
  // Case matters in an edge type, since the name is hashed as written. A type that is also a
  // keyword is hashed in lower case, as `Select` shows on the next line.
  EXPECT_NE(chain_of("-[:KNOWS]->(b)").front().edge_type, seahash("knows"));
  EXPECT_EQ(chain_of("-[:Select]->(b)").front().edge_type, seahash("select"));
  // Each row gives a hop text and its least and greatest depth. In brackets, a `*` with no number
  // right after it means one hop, even in `*..3`, and a negative number becomes 0. In braces a
  // missing lower bound is 1 and a missing upper bound is 100000, so `{,5}` gives 1 to 5. When
  // both forms appear, the braces win: `[*1..2]` with `{3,4}` gives 3 to 4.
  const std::tuple<std::string, std::uint32_t, std::uint32_t> ranges[] = {
      {"-[*]->(b)", 1, 1},
      {"-[*..3]->(b)", 1, 1},
      {"-[*2]->(b)", 2, 2},
      {"-[*2..5]->(b)", 2, 5},
      {"-[*0..100000]->(b)", 0, 100000},
      {"-[*-3]->(b)", 0, 0},
      {"-[*1..2]->{3,4}(b)", 3, 4},
      {"-->{3}(b)", 3, 3},
      {"-->{2,}(b)", 2, 100000},
      {"-->{,5}(b)", 1, 5},
      {"-->{}(b)", 1, 1},
      {"-->{,}(b)", 1, 100000},
  };
  for (const auto& [text, min, max] : ranges) {
    const PatternElem e = chain_of(text).front();
    EXPECT_EQ(std::pair(e.min_hops, e.max_hops), std::pair(min, max)) << text;
  }
  // A bound value may stand in for a number of the range.
  EXPECT_EQ(chain_of("-[*1..$1]->(b)", {json::Value(4)}).front().max_hops, 4u);
  // A node without a name gets one from the position of its hop, counted from zero. Named hops
  // count as well: in the next line the unnamed node comes second and is called `__anon_hop1`,
  // though it is the only one.
  EXPECT_EQ(chain_of("-->()-->(c)")[0].variable, "__anon_hop0");
  EXPECT_EQ(chain_of("-->(b)-->()")[1].variable, "__anon_hop1");
}

TEST(MatchParse, PropertyMapsBecomeConditions) {
  // Each map entry becomes an equality condition on its variable. An edge without a name is given
  // one so that its condition can refer to it. The conditions of the node come before those of the
  // edge, although the edge is written first.
  const MatchQuery q = match_of("SELECT a FROM MATCH (a)-[{w: 'x'}]->(b:person {name: 'x', city: 'y'})");
  EXPECT_EQ(q.patterns.front().edge_variable, std::optional<std::string>("__anon_edge0"));
  const std::vector<MatchCond> conds = {{"b", "name", json::Value("x"), CondOp::Eq},
                                        {"b", "city", json::Value("y"), CondOp::Eq},
                                        {"__anon_edge0", "w", json::Value("x"), CondOp::Eq}};
  EXPECT_EQ(q.conds, conds);
  // A type written after the property map is skipped and leaves edge_type at 0, while the map
  // still yields its condition.
  const MatchQuery skipped = match_of("SELECT a FROM MATCH (a)-[r {since: 2020} :knows]->(b)");
  EXPECT_EQ(skipped.patterns.front().edge_type, 0u);
  EXPECT_EQ(skipped.conds.size(), 1u);
  // Commas between map entries are optional, and one may trail.
  EXPECT_EQ(match_of("SELECT a FROM MATCH (a)-->(n {a: 1 b: 2,})").conds.size(), 2u);
  // A bound string can name the node, and its text becomes the variable as it stands, slash
  // included.
  EXPECT_EQ(match_of("SELECT a FROM MATCH (a)-->($1)", {json::Value("people/alice")}).patterns.front().variable,
            "people/alice");
}

TEST(MatchParse, StartAndWhere) {
  MatchQuery q = match_of("SELECT a.name AS n FROM MATCH (a:people) WHERE a._key = 'alice' AND a.age > 3");
  // With a label the key is a condition on the members: a member's own `_key` need not be its slug's.
  EXPECT_EQ(q.start, (StartSet{StartSet::Kind::Collection, seahash("people")}));
  EXPECT_EQ(q.conds, (std::vector<MatchCond>{{"a", "_key", json::Value("alice"), CondOp::Eq},
                                             {"a", "age", json::Value(3), CondOp::Gt}}));
  EXPECT_EQ(q.items.front().alias, "n");
  // The slug of the first text key, kept for the lookup of the members holding it.
  EXPECT_EQ(q.start_key_slug, seahash("people/alice"));
  // The map inside the node is read before WHERE, so 'bob' is the first key and 'alice' does not
  // replace it.
  EXPECT_EQ(match_of("SELECT a FROM MATCH (a:people {_key: 'bob'}) WHERE a._key = 'alice'").start_key_slug,
            seahash("people/bob"));
  // The first condition on `_key` decides: a number there leaves the slug empty, even when a text
  // key follows.
  EXPECT_EQ(match_of("SELECT a FROM MATCH (a:people) WHERE a._key = 7 AND a._key = 'x'").start_key_slug, std::nullopt);
  // Only a key of the start variable counts, not one of a node reached later.
  EXPECT_EQ(match_of("SELECT a FROM MATCH (a:people)-->(b) WHERE b._key = 'x'").start_key_slug, std::nullopt);
  // Without a label there is no collection to prefix, so the key alone is hashed and fixes the
  // start node.
  EXPECT_EQ(match_of("SELECT a FROM MATCH (a) WHERE a._key = 'alice'").start.id, seahash("alice"));
  // A name with a slash is a node's slug and selects that one node.
  EXPECT_EQ(match_of("SELECT a FROM MATCH (people/alice)").start,
            (StartSet{StartSet::Kind::Node, seahash("people/alice")}));
  EXPECT_EQ(match_of("SELECT COUNT(*) FROM MATCH (:people)").start,
            (StartSet{StartSet::Kind::Collection, seahash("people")}));
  EXPECT_EQ(match_of("SELECT COUNT(*) FROM MATCH ()").start.kind, StartSet::Kind::All);
  EXPECT_EQ(match_of("SELECT a FROM MATCH (a:p) WHERE a._key = 5").start.kind, StartSet::Kind::Collection);
  // BETWEEN includes both ends and splits into a Gte and an Lte condition. Its inner AND belongs
  // to it; the next AND starts a new term. BM25 goes to the separate filters list.
  q = match_of("SELECT a FROM MATCH (a) WHERE a.age BETWEEN 18 AND 30 AND BM25(a.body, 'x') >= 1.5");
  EXPECT_EQ(q.conds, (std::vector<MatchCond>{{"a", "age", json::Value(18), CondOp::Gte},
                                             {"a", "age", json::Value(30), CondOp::Lte}}));
  EXPECT_EQ(q.filters, (std::vector<MatchFilter>{{MatchFilter::Bm25{"body", "x", CondOp::Gte, 1.5}}}));
  // `graph` as the sole item sets a flag and leaves the item list empty; beside another item it is
  // not special. LIMIT 0 is kept as a zero, distinct from having no limit.
  q = match_of("SELECT graph FROM MATCH (a)-->(b) LIMIT 0");
  EXPECT_TRUE(q.graph);
  EXPECT_TRUE(q.items.empty());
  EXPECT_EQ(q.limit, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(match_of("SELECT graph, x FROM MATCH (a)").graph);
}

TEST(MatchParse, ItemsAndNames) {
  using RK = ReturnExpr::Kind;
  // Without AS, an item is named by its variable and field, or by its function in lower case;
  // string expressions are called "text". COUNT over a field is the same kind as COUNT(*) unless
  // DISTINCT is given, and DISTINCT has no effect on `*`. A CASE without branches is accepted
  // here.
  const std::tuple<std::string, RK, std::string> cases[] = {
      {"v", RK::Prop, "v"},
      {"v.*", RK::Var, "v"},
      {"v.name", RK::Prop, "v.name"},
      {"v.name AS 'total amount'", RK::Prop, "total amount"},
      {"COUNT(v.age)", RK::CountStar, "count"},
      {"COUNT(DISTINCT v.age)", RK::CountDistinct, "count"},
      {"COUNT(DISTINCT *)", RK::CountStar, "count"},
      {"SUM(a.x + a.y * 2)", RK::Sum, "sum"},
      {"path_sum(r.w)", RK::PathSum, "path_sum"},
      {"LENGTH(p)", RK::PathInfo, "length"},
      {"NOW()", RK::Now, "now"},
      {"CASE WHEN a.score > 5 THEN 'high' ELSE 'low' END", RK::Case, "case"},
      {"CASE END", RK::Case, "case"},
      {"a.name || lower(b.name) || 'x'", RK::Str, "text"},
      {"CONCAT_WS('-')", RK::Str, "text"},
      {"json_array_length(a.tags) AS n", RK::JsonArrayLength, "n"},
  };
  for (const auto& [text, kind, alias] : cases) {
    Parser p = parser_for(text);
    const ReturnItem item = parse_return_item(p);
    EXPECT_EQ(item.expr.kind, kind) << text;
    EXPECT_EQ(item.alias, alias) << text;
    // The item must use up its text; otherwise a parser that stopped early could still give the
    // right kind and alias.
    EXPECT_TRUE(p.at_end()) << text;
  }
  Parser p = parser_for("SUM(a.x + a.y * 2)");
  // Operators group from left to right without precedence. With a.x = 1 and a.y = 3 this tree
  // means (1 + 3) * 2 = 8.
  const ArithExpr sum = ArithExpr::Add{ArithExpr(ArithExpr::Prop{"a", "x"}), ArithExpr(ArithExpr::Prop{"a", "y"})};
  const ArithExpr expected = ArithExpr::Mul{sum, ArithExpr(ArithExpr::Num{2})};
  EXPECT_EQ(parse_return_item(p).expr.arith, std::optional<ArithExpr>(expected));
}

TEST(MatchParse, StagesAndOrder) {
  const MatchQuery q = match_of(
      "SELECT c.name FROM MATCH (a:people)-->(b) WHERE b.x = 1 WITH b, COUNT(*) AS n MATCH (b:people WHERE _key = "
      "'bob' AND "
      "age > n)-[:knows]->(c) WHERE c.age BETWEEN 1 AND 9 ORDER BY c.age DESC LIMIT 3");
  // Ends the test when no stage was parsed, because the lines below read through q.stages.
  ASSERT_TRUE(q.stages);
  const MatchStage& stage = q.stages->front();
  EXPECT_EQ(stage.items.size(), 2u);
  EXPECT_EQ(stage.items[0].name, "b");
  EXPECT_EQ(stage.items[1].kind, WithItem::Kind::Count);
  EXPECT_EQ(stage.start, (StartSet{StartSet::Kind::Collection, seahash("people")}));
  // Inside the node's own WHERE, fields stand without a variable and are taken as fields of b. The
  // bare `n` on the right is no literal but a reference to the value the WITH computed. The outer
  // WHERE follows the second MATCH, so its conditions are added to this stage after those of the
  // node.
  EXPECT_EQ(stage.conds, (std::vector<MatchCond>{{"b", "_key", json::Value("bob"), CondOp::Eq},
                                                 {"b", "age", CondRef{"n"}, CondOp::Gt},
                                                 {"c", "age", json::Value(1), CondOp::Gte},
                                                 {"c", "age", json::Value(9), CondOp::Lte}}));
  // The flag is true for ascending order, which is also the default, as the next check shows.
  EXPECT_EQ(q.order_by, (std::optional<std::pair<std::string, bool>>({"c.age", false})));
  EXPECT_EQ(match_of("SELECT a FROM MATCH (a) ORDER BY name").order_by,
            (std::optional<std::pair<std::string, bool>>({"name", true})));
  // Ordering by a score is recorded as a flag of its own.
  EXPECT_TRUE(match_of("SELECT a FROM MATCH (a) ORDER BY bm25(a.body, 'x') DESC").order_by_score);
  // The items of a WITH stage are no FROM list.
  EXPECT_EQ(
      match_of("SELECT n FROM MATCH (a)-->(b) WITH b, COUNT(*) AS n MATCH (b)-->(c)").stages->front().items.size(), 2u);
  const MatchQuery keyed = match_of("SELECT b FROM MATCH (a) WITH a MATCH (b) WHERE b._key = 'x'");
  // A key in WHERE fixes the start of a later stage just as it does for the first MATCH.
  EXPECT_EQ(keyed.stages->front().start.id, seahash("x"));
}

TEST(MatchParse, Unions) {
  // A comma-separated item list in a later arm needs a WHERE before it (else it is a FROM list).
  QueryPlan plan = parse_query(
      "SELECT a._key FROM MATCH (a:x) WHERE a.k = 1 UNION SELECT b._key, b.name FROM MATCH (b:y) UNION "
      "SELECT c FROM MATCH (c)",
      {});
  // The arms form one flat list in the plan, not pairs nested in each other.
  EXPECT_EQ(std::get<QueryPlan::MatchUnion>(plan.v).arms.size(), 3u);
}

TEST(MatchParse, ErrorTexts) {
  // The bytes \xE2\x80\xA6 are the ellipsis character in UTF-8. Several messages follow from how
  // tokens are cut: in `a.x-1` the lexer takes `-1` as one number, so no operator is found and `)`
  // is expected. Clauses the grammar lacks, such as OR or OFFSET, are not recognised as such; the
  // query simply ends before them and the token left over is reported.
  const std::tuple<std::string, K, std::string> cases[] = {
      {"SELECT a FROM MATCH (a)-(b)", K::Expected, "expected [ or `->` to close `-->`, got `LParen`"},
      {"SELECT a FROM MATCH (a)<-(b)", K::Expected, "expected [ or `-` to close `<--`, got `LParen`"},
      {"SELECT a FROM MATCH (a)<-[r]->(b)", K::Expected,
       "expected -, got `Arrow (expected `-` to close backward `<-[\xE2\x80\xA6]-` hop)`"},
      {"SELECT a FROM MATCH (a)-[r](b)", K::Expected,
       "expected -> or -, got `LParen (expected `->` for a directed hop or `-` for an undirected `-[\xE2\x80\xA6]-` "
       "hop)`"},
      {"SELECT a FROM MATCH (a)-[*1..100001]->(b)", K::InvalidValue,
       "invalid value: graph hop depth exceeds the maximum (100000)"},
      {"SELECT a FROM MATCH (a)-[*5..2]->(b)", K::InvalidValue,
       "invalid value: graph hop range invalid: min 5 > max 2"},
      {"SELECT a FROM MATCH (a)-->{3(b)", K::Expected, "expected }, got `LParen`"},
      {"SELECT a FROM MATCH (a {k: 1", K::UnexpectedEof, "unexpected end of input, expected }"},
      {"SELECT a FROM MATCH (a {k 1})", K::Expected, "expected :, got `Num(1.0)`"},
      {"SELECT a FROM MATCH (a)-[*1..2", K::UnexpectedEof, "unexpected end of input, expected ]"},
      {"SELECT a FROM MATCH ($1)", K::ParamOutOfRange, "parameter $1 out of range (only 0 parameter(s) provided)"},
      {"SELECT a FROM MATCH (select)", K::Expected, "expected ), got `Kw(Select)`"},
      {"SELECT 'x' FROM MATCH (a)", K::Expected,
       "expected field expression or aggregate function (SUM, AVG, MIN, MAX, COUNT, PATH_*, CASE, NOW, AGE_DAYS, "
       "AGE_HOURS, JSON_ARRAY_LENGTH), got `Str(\"x\")`"},
      {"SELECT PATH_FOO(r.w) FROM MATCH (a)", K::Expected, "expected known PATH_* or time function, got `PATH_FOO`"},
      {"SELECT nodes.x FROM MATCH (a)", K::Expected, "expected (, got `Dot`"},
      {"SELECT SUM(a.x-1) FROM MATCH (a)", K::Expected, "expected ), got `Num(-1.0)`"},
      {"SELECT SUM() FROM MATCH (a)", K::Expected, "expected number, var.field, or (expr), got `RParen`"},
      {"SELECT upper(a.x) FROM MATCH (a)", K::InvalidValue, "invalid value: unknown function upper"},
      {"SELECT a.x || upper(a.x) FROM MATCH (a)", K::Expected, "expected var.field or a string function, got `upper`"},
      {"SELECT a.x || 3 FROM MATCH (a)", K::Expected,
       "expected string expression (var.field, 'literal', concat_ws, lower, coalesce), got `Num(3.0)`"},
      {"SELECT CASE WHEN a.x > 1 'y' END FROM MATCH (a)", K::Expected, "expected THEN, got `Str(\"y\")`"},
      {"SELECT CASE WHEN score > 5 THEN 1 END FROM MATCH (a)", K::Expected, "expected ., got `Gt`"},
      {"SELECT a.name FROM MATCH (a) GROUP BY a.city", K::NotInGroupBy,
       "column \"a.name\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT p.x FROM MATCH p = (a)-[*1..3]->(b)", K::InvalidValue,
       "invalid value: path variable 'p' is read only via length(p) / nodes(p) / relationships(p), not dotted field "
       "access"},
      {"SELECT a FROM MATCH (a) WHERE a.x = 1 AND", K::UnexpectedEof, "unexpected end of input, expected identifier"},
      {"SELECT a FROM MATCH (a) WHERE a.x = 1 OR a.y = 2", K::Expected, "expected end of query, got `Kw(Or)`"},
      {"SELECT a FROM MATCH (a) LIMIT 3 OFFSET 2", K::Expected, "expected end of query, got `Kw(Offset)`"},
      {"SELECT a FROM MATCH (a) UNION ALL SELECT b FROM MATCH (b)", K::Expected, "expected SELECT, got `Kw(All)`"},
      {"SELECT a FROM MATCH (a) UNION SELECT * FROM places", K::Expected,
       "expected field expression or aggregate function (SUM, AVG, MIN, MAX, COUNT, PATH_*, CASE, NOW, AGE_DAYS, "
       "AGE_HOURS, JSON_ARRAY_LENGTH), got `Star`"},
      {"SELECT a FROM MATCH (a) UNION SELECT b FROM places", K::Expected, "expected MATCH, got `Ident(\"places\")`"},
      {"SELECT a FROM MATCH (a) LIMIT -1", K::InvalidValue, "invalid value: expected non-negative integer, got -1"},
      {"SELECT a FROM MATCH (a) ORDER a.x", K::Expected, "expected BY, got `Ident(\"a\")`"},
      {"SELECT b FROM MATCH (a) WITH a.x * 2 MATCH (b)", K::Expected,
       "expected AS alias (required for aggregate/complex expressions), got `Kw(Match)`"},
      {"SELECT b FROM MATCH (a) WITH COUNT(a) AS n MATCH (b)", K::Expected, "expected ), got `Ident(\"a\")`"},
      {"SELECT b FROM MATCH (a) WITH + MATCH (b)", K::Expected,
       "expected number, identifier, or ( in WITH expression, got `Plus`"},
      {"SELECT b FROM MATCH (a) WITH a (b)", K::Expected, "expected MATCH, got `LParen`"},
      {"SELECT b FROM MATCH (a) WITH a MATCH (p:people WHERE p.age > 3)", K::Expected,
       "expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Dot`"},
      {"SELECT b FROM MATCH (a) WITH a MATCH (p:people WHERE age > [1])", K::Expected,
       "expected literal or row reference in WHERE, got `LBracket`"},
      {"SELECT b FROM MATCH (a) WITH a MATCH (p) WHERE p.age BETWEEN 1 2", K::Expected, "expected AND, got `Num(2.0)`"},
      {"SELECT a FROM MATCH (a) WHERE ST_DWITHIN(a.loc, POINT(13.4, 52.5), 10)", K::Expected,
       "expected number, got `Comma`"},
  };
  // No values are bound, which is why the row with `$1` reports 0 parameters.
  for (const auto& [text, kind, message] : cases) EXPECT_SQL_ERROR(parse_query(text, {}), kind, message);
  // A placeholder must suit its position: a node name needs a string, and an expression in WITH
  // needs a number.
  EXPECT_SQL_ERROR(parse_query("SELECT a FROM MATCH ($1)", {json::Value(7)}), K::ParamType,
                   "parameter $1: expected string");
  EXPECT_SQL_ERROR(parse_query("SELECT b FROM MATCH (a) WITH $1 AS k MATCH (b)", {json::Value("x")}), K::ParamType,
                   "parameter $1: expected number");
}

}  // namespace
}  // namespace varnoke::sql

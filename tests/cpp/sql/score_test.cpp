/*
 * Checks parse_score_sum, which turns tokens into a ScoreExpr tree: precedence, grouping,
 * parameters replaced by their values, error texts and the limit on tree height. The score helper
 * parses one expression and demands that the tokens are used up, so leftovers fail a case instead
 * of passing unseen. Expected trees are spelled out by hand and compared by equality, so operand
 * order matters. The last test places trees of known height on either side of 256 levels.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "sql/score.h"
#include "sql_test_util.h"

namespace varnoke::sql {
namespace {

using testing::parser_for;
using K = SqlErrorKind;
using S = ScoreExpr;

// The end check runs after a successful parse; a parse error leaves the function first, which is
// what lets EXPECT_SQL_ERROR wrap this call.
S score(std::string_view text, std::vector<json::Value> params = {}) {
  Parser p = parser_for(text, std::move(params));
  S out = parse_score_sum(p);
  EXPECT_TRUE(p.at_end()) << text;
  return out;
}

S field(std::string name) { return S::Field{std::move(name)}; }
S lit(double v) { return S::Lit{v}; }

TEST(SqlScore, Expressions) {
  // Operators of equal rank group to the left, so a - b - c is (a - b) - c. A table prefix such as
  // t. is dropped from field names, and BM25_NORM without a third argument uses 1.0. POINT lists
  // its numbers in the opposite order to StDistance: POINT(13.4 52.5) is stored as 52.5, 13.4. A
  // JSON path folds into one encoded field name.
  const std::tuple<const char*, std::vector<json::Value>, S> cases[] = {
      {"BM25(body, 'graph') * 2 + SEARCH_SCORE('graph')",
       {},
       S::Add{S(S::Mul{S(S::Bm25{"body", "graph"}), lit(2)}), S(S::SearchScore{"graph"})}},
      {"bm25(t.body, $1)", {json::Value("x")}, S::Bm25{"body", "x"}},
      {"BM25_NORM(body, 'x')", {}, S::Bm25Norm{"body", "x", 1.0}},
      {"BM25_NORM(body, 'x', 0.5)", {}, S::Bm25Norm{"body", "x", 0.5}},
      {"VECTOR_COSINE(emb, [1, 2])", {}, S::VectorCosine{"emb", {1, 2}}},
      {"VECTOR_L2(emb, $1)", {json::Value(json::Array{json::Value(3)})}, S::VectorL2{"emb", {3}}},
      {"VECTOR_DOT(emb, [])", {}, S::VectorDot{"emb", {}}},
      {"VECTOR_L1(emb, [-1])", {}, S::VectorL1{"emb", {-1}}},
      {"ST_DISTANCE(loc, POINT(13.4 52.5))", {}, S::StDistance{"loc", 52.5, 13.4}},
      {"ST_DISTANCE(t.loc, point(1 2))", {}, S::StDistance{"loc", 2, 1}},
      {"a - b - c", {}, S::Sub{S(S::Sub{field("a"), field("b")}), field("c")}},
      {"a / b * c", {}, S::Mul{S(S::Div{field("a"), field("b")}), field("c")}},
      {"a - b + c", {}, S::Add{S(S::Sub{field("a"), field("b")}), field("c")}},
      {"- - price", {}, S::Neg{S(S::Neg{field("price")})}},
      {"price - 1", {}, S::Sub{field("price"), lit(1)}},
      {"(SEARCH_SCORE('a'))", {}, S::SearchScore{"a"}},
      {"$1", {json::Value(3)}, lit(3)},
      {"data->'a'->>'b'", {}, field("__JP_TEXT__data__a__b")},
  };
  for (const auto& [text, params, expected] : cases) EXPECT_EQ(score(text, params), expected) << text;

  // Parsed without the score helper because a token is meant to be left over: "price - 1"
  // subtracts, while "price -1" is a field followed by the number -1.
  Parser p = parser_for("price -1");
  EXPECT_EQ(parse_score_sum(p), field("price"));
  EXPECT_TRUE(p.at(TokenKind::Num));  // the sign belongs to the number
}

TEST(SqlScore, Errors) {
  const std::string expected_text =
      "expected score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, VECTOR_DOT, "
      "VECTOR_L1, ST_DISTANCE, or parentheses), got ";
  // A missing operand at the end of the text is reported as Expected with Eof, but missing
  // punctuation there is UnexpectedEof. In "expected ,, got" the first comma is the token that was
  // wanted. A string parameter "3" is not converted to a number.
  const std::tuple<const char*, std::vector<json::Value>, K, std::string> cases[] = {
      {"'a'", {}, K::Expected, expected_text + "`Str(\"a\")`"},
      {"COUNT", {}, K::Expected, expected_text + "`Kw(Count)`"},
      {"", {}, K::Expected, expected_text + "`Eof`"},
      {"bm25 + 1", {}, K::Expected, "expected (, got `Plus`"},
      {"BM25_NORM(body, 'x', )", {}, K::Expected, "expected number, got `RParen`"},
      {"ST_DISTANCE(loc, POINT(13.4, 52.5))", {}, K::Expected, "expected number, got `Comma`"},
      {"ST_DISTANCE(loc, PT(1 2))", {}, K::Expected, "expected POINT, got `PT`"},
      {"BM25(body 'x')", {}, K::Expected, "expected ,, got `Str(\"x\")`"},
      {"BM25(body", {}, K::UnexpectedEof, "unexpected end of input, expected ,"},
      {"$1", {json::Value("3")}, K::ParamType, "parameter $1: expected number"},
      {"$2", {json::Value(1)}, K::ParamOutOfRange, "parameter $2 out of range (only 1 parameter(s) provided)"},
  };
  for (const auto& [text, params, kind, message] : cases) EXPECT_SQL_ERROR(score(text, params), kind, message);

  // Prefix signs nest without any parenthesis, so they have to draw on the same budget; 100000 of
  // them must end in an error, not in exhausted recursion.
  std::string minus_chain;
  for (int i = 0; i < 100000; ++i) minus_chain += "- ";
  EXPECT_SQL_ERROR(score(minus_chain + "x"), K::InvalidValue,
                   "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)");
}

// `n` operands joined by `op`: a left-deep tree n - 1 levels tall.
std::string chain(std::string_view operand, std::string_view op, int n) {
  std::string out(operand);
  // Counting starts at 1 because out already holds the first operand: n = 3 gives a + a + a, and
  // any n below 2 gives a single operand.
  for (int i = 1; i < n; ++i) (out += op) += operand;
  return out;
}

// Each link of an operator chain is a level of the tree, counted against the nesting budget
// wherever it sits, so no input builds a tree the evaluators or the destructor cannot recurse through.
TEST(SqlScore, ChainsCountAgainstNesting) {
  const std::string a256 = chain("a", " + ", 257);  // 256 levels
  // Heights add along the deepest path. The separator " + a - " brings two links, so 129 operands
  // give 128 * 2 = 256 and 130 give 258. A product of 200 operands is 199 levels tall; with 57
  // sums on top it reaches 256, with 58 it is refused. Fifty such products joined by + need just
  // 199 + 49 = 248, because siblings do not add up. A leading minus is a level of its own.
  const std::pair<std::string, bool> cases[] = {
      {a256, true},
      {chain("a", " + ", 258), false},
      {chain("a", " * ", 257), true},
      {chain("a", " / ", 258), false},
      {chain("a", " - ", 258), false},
      {chain("a", " + a - ", 129), true},  // 256 links, + and - alternating
      {chain("a", " + a - ", 130), false},
      {"(" + a256 + ")", true},  // parentheses add no level to the tree
      {"(" + a256 + ") + 1", false},
      {"-(" + a256 + ")", false},
      {"1 + " + chain("a", " * ", 256), true},                         // the product is the right operand
      {chain("a", " * ", 200) + " + " + chain("a", " + ", 57), true},  // 199 levels of products, 57 sums
      {chain("a", " * ", 200) + " + " + chain("a", " + ", 58), false},
      {chain(chain("a", " * ", 200), " + ", 50), true},
      {chain("(" + chain("a", " - ", 200) + ")", " + ", 58), true},
      {chain("(" + chain("a", " - ", 200) + ")", " + ", 59), false},
  };
  for (const auto& [text, accepted] : cases) {
    if (accepted) {
      // The texts run to hundreds of characters, so a failure prints just the first 40.
      EXPECT_NO_THROW(score(text)) << text.substr(0, 40);
    } else {
      EXPECT_SQL_ERROR(score(text), K::InvalidValue,
                       "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)");
    }
  }
  // Parentheses holding chains that each stay under the budget would still stack up a tall tree.
  std::string stacked = "a";
  // Each round wraps the previous text and adds three links, so 100 rounds make 300 levels while
  // the parentheses stay at 100 deep.
  for (int i = 0; i < 100; ++i) stacked = "(" + stacked + " + a + a + a)";
  EXPECT_SQL_ERROR(score(stacked), K::InvalidValue,
                   "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)");
}

}  // namespace
}  // namespace varnoke::sql

/*
 * Pins down the numbers that score expressions and row arithmetic must give, above all when an
 * input is absent, of the wrong type or divided by zero. The score tests build small expression
 * trees and evaluate them against one JSON payload, a search index stub and two score maps that
 * each test fills before evaluating. The collector tests walk the same kind of tree to gather the
 * keys under which those maps are looked up. The last test checks row arithmetic, where bound
 * variables take the place of the payload and a result is read either as a double or as a JSON
 * value.
 */
#include "plan/score_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plan/row_expr.h"

namespace varnoke {
namespace {

using json::Value;
using E = ScoreExpr;

struct NoSearch : ScoreIndexes {
  double search_score(std::string_view, std::uint64_t) const override { return 0.0; }
};

// Scores one query on one node, so a nonzero result proves that both the query text and the node
// id reached the index.
struct OneSearch : ScoreIndexes {
  double search_score(std::string_view query, std::uint64_t node) const override {
    return node == 7 && query == "graph" ? 2.5 : 0.0;
  }
};

class ScoreEval : public ::testing::Test {
 protected:
  // The default index is a temporary that lives until the full call expression ends, which is
  // enough because the result is a plain double.
  double eval(const ScoreExpr& e, std::uint64_t node = 7, const ScoreIndexes& idx = NoSearch()) {
    return eval_score_expr(e, node, payload, idx, bm25, vectors);
  }
  // GoogleTest builds a new fixture for each test, so the maps start empty every time. The point's
  // coordinates are in GeoJSON order, longitude first.
  Value payload = json::parse(R"({"n":7,"s":"5","b":true,"z":null,"geo":{"type":"Point","coordinates":[10.7,59.9]}})");
  Bm25ScoreMap bm25;
  VectorScoreMap vectors;
};

TEST_F(ScoreEval, LeavesAndArithmetic) {
  EXPECT_EQ(eval(E::Lit{1.5}), 1.5);
  EXPECT_EQ(eval(E::Field{"n"}), 7.0);
  // No coercion takes place: the string "5" does not become 5, nor true 1.
  for (const char* f : {"s", "b", "z", "missing"}) EXPECT_EQ(eval(E::Field{f}), 0.0) << f;
  EXPECT_EQ(eval(E::Add{E(E::Lit{1}), E(E::Field{"n"})}), 8.0);
  EXPECT_EQ(eval(E::Sub{E(E::Lit{1}), E(E::Field{"n"})}), -6.0);
  EXPECT_EQ(eval(E::Mul{E(E::Lit{2}), E(E::Field{"n"})}), 14.0);
  EXPECT_EQ(eval(E::Div{E(E::Field{"n"}), E(E::Lit{2})}), 3.5);
  EXPECT_EQ(eval(E::Div{E(E::Lit{1}), E(E::Lit{0})}), 0.0);
  EXPECT_EQ(eval(E::Div{E(E::Lit{0}), E(E::Lit{0})}), 0.0);
  EXPECT_EQ(eval(E::Div{E(E::Lit{1}), E(E::Lit{-0.0})}), 0.0);
  // The absent field reads as 0 and so falls under the zero divisor rule.
  EXPECT_EQ(eval(E::Div{E(E::Lit{1}), E(E::Field{"missing"})}), 0.0);
  double neg_zero = eval(E::Neg{E(E::Lit{0})});
  EXPECT_EQ(neg_zero, 0.0);
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit needs its own check.
  EXPECT_TRUE(std::signbit(neg_zero));
}

TEST_F(ScoreEval, Bm25AndVectorsReadTheMaps) {
  bm25[{"body", "graph"}][7] = 3.0;
  EXPECT_EQ(eval(E::Bm25{"body", "graph"}), 3.0);
  EXPECT_EQ(eval(E::Bm25{"body", "graph"}, 8), 0.0);
  EXPECT_EQ(eval(E::Bm25{"title", "graph"}), 0.0);
  // The raw score 3 with parameter 1 gives 3 / (3 + 1) = 0.75.
  EXPECT_EQ(eval(E::Bm25Norm{"body", "graph", 1.0}), 0.75);
  EXPECT_EQ(eval(E::Bm25Norm{"body", "other", 1.0}), 0.0);

  // The first key part separates the metrics: cosine reads under 0, L2 under 1. The stored floats
  // are exact in binary, so comparing them with doubles needs no tolerance.
  vectors[VectorKey{0, "e", {9, 9}}][7] = 0.5f;
  vectors[VectorKey{0, "e", {1, 0}}][7] = -0.25f;
  vectors[VectorKey{1, "e", {}}][7] = 4.0f;
  EXPECT_EQ(eval(E::VectorCosine{"e", {9, 9}}), 0.5);
  EXPECT_EQ(eval(E::VectorCosine{"e", {1, 0}}), -0.25);  // its own query's map
  // A node without a vector has no value: NaN, for a query without a map as for a node missing
  // from one.
  EXPECT_TRUE(std::isnan(eval(E::VectorCosine{"e", {0, 1}})));
  EXPECT_EQ(eval(E::VectorL2{"e", {}}), 4.0);
  // The L2 entry with the same field and query must not answer for the dot product.
  EXPECT_TRUE(std::isnan(eval(E::VectorDot{"e", {}})));
  EXPECT_TRUE(std::isnan(eval(E::VectorCosine{"e", {9, 9}}, 8)));
  // NaN spreads through the addition, whereas a missing payload field would count as 0 and give
  // 1.0.
  EXPECT_TRUE(std::isnan(eval(E::Add{E(E::VectorCosine{"e", {9, 9}}), E(E::Lit{1.0})}, 8)));
}

TEST_F(ScoreEval, SearchScoreAndDistance) {
  EXPECT_EQ(eval(E::SearchScore{"graph"}, 7, OneSearch()), 2.5);
  EXPECT_EQ(eval(E::SearchScore{"graph"}), 0.0);
  EXPECT_NEAR(eval(E::StDistance{"geo", 59.9, 10.7}), 0.0, 1e-6);
  EXPECT_GT(eval(E::StDistance{"geo", 10.7, 59.9}), 1000.0);  // lat and lon are not swapped
  // A missing location yields the largest finite double, not the NaN of a missing vector.
  EXPECT_EQ(eval(E::StDistance{"nope", 59.9, 10.7}), std::numeric_limits<double>::max());
}

TEST_F(ScoreEval, CollectRefs) {
  // Leaves sit under Add, Mul, Sub and Neg, so a collector that skipped one of these operators
  // would lose keys.
  E expr = E::Add{E(E::Mul{E(E::Bm25{"body", "q"}), E(E::VectorCosine{"e", {1, 0}})}),
                  E(E::Sub{E(E::Bm25Norm{"body", "q", 2}), E(E::Neg{E(E::VectorCosine{"e", {0, 1}})})})};
  Bm25PairSet pairs;
  collect_bm25_refs(expr, pairs);
  // Bm25 and Bm25Norm share one key; the norm's parameter 2 is not part of it.
  EXPECT_EQ(pairs.size(), 1u);
  EXPECT_TRUE(pairs.contains(Bm25Key{"body", "q"}));
  VectorTermSet terms;
  collect_vector_refs(expr, terms);
  collect_vector_refs(E::VectorL2{"e", {5}}, terms);
  // Repeats a key already collected, so the set must stay at three.
  collect_vector_refs(E::VectorCosine{"e", {1, 0}}, terms);
  ASSERT_EQ(terms.size(), 3u);  // the two cosine queries on one field stay apart
  EXPECT_TRUE(terms.contains(VectorKey{0, "e", {1, 0}}));
  EXPECT_TRUE(terms.contains(VectorKey{0, "e", {0, 1}}));
  EXPECT_TRUE(terms.contains(VectorKey{1, "e", {5}}));
}

TEST_F(ScoreEval, DeepTreesAreBounded) {
  E expr = E::Lit{1};
  for (int i = 0; i < 5000; ++i) expr = E::Neg{std::move(expr)};
  // 5000 negations are an even number, so full evaluation would return 1.0; the 0.0 shows that the
  // depth limit cut in.
  EXPECT_EQ(eval(expr), 0.0);
  Bm25PairSet pairs;
  collect_bm25_refs(expr, pairs);
  EXPECT_TRUE(pairs.empty());
}

TEST(RowExpr, Arithmetic) {
  using A = ArithExpr;
  BindingRow row;
  row["p"] = json::parse(R"({"age":40,"code":"12"})");
  row["e"] = json::parse(R"({})");
  row["s"] = Value("text");
  row["n"] = Value(2);
  EXPECT_EQ(eval_arith_f64(A::Prop{"p", "age"}, row), 40.0);
  EXPECT_EQ(eval_arith_f64(A::Prop{"p", "code"}, row), 0.0);
  // The value form keeps the string that the double form turns into 0.
  EXPECT_EQ(eval_arith_value(A::Prop{"p", "code"}, row), Value("12"));
  EXPECT_EQ(eval_arith_f64(A::Prop{"e", "w"}, row), 0.0);
  EXPECT_TRUE(eval_arith_value(A::Prop{"e", "w"}, row).is_null());
  EXPECT_TRUE(eval_arith_value(A::Prop{"unbound", "w"}, row).is_null());
  EXPECT_EQ(eval_arith_f64(A::Var{"s"}, row), 0.0);
  EXPECT_EQ(eval_arith_value(A::Var{"s"}, row), Value("text"));
  EXPECT_EQ(eval_arith_f64(A::Var{"n"}, row), 2.0);
  EXPECT_EQ(eval_arith_f64(A::Div{A(A::Num{1}), A(A::Num{-0.0})}, row), 0.0);
  EXPECT_EQ(eval_arith_f64(A::Div{A(A::Num{1}), A(A::Var{"unbound"})}, row), 0.0);
  // The inner 1 / 0 becomes 0 before the addition, leaving 0 + 5 = 5.
  EXPECT_EQ(eval_arith_f64(A::Add{A(A::Div{A(A::Num{1}), A(A::Num{0})}), A(A::Num{5})}, row), 5.0);
  EXPECT_EQ(eval_arith_value(A::Sub{A(A::Prop{"p", "age"}), A(A::Var{"n"})}, row), Value(38.0));
  // The product 1e400 overflows a double to infinity, and the value form returns null for it.
  EXPECT_TRUE(eval_arith_value(A::Mul{A(A::Num{1e200}), A(A::Num{1e200})}, row).is_null());
}

}  // namespace
}  // namespace varnoke

/*
 * Checks the ordering and the comparison operators applied to JSON values. One part goes through
 * `compare_sort_values`, where a pair always gets a place: a missing value comes first, then null,
 * booleans, numbers, strings and last arrays and objects. The other part runs a table of operands
 * through `compare_values_op` and `compare_scalar_op`, which answer true or false and do not agree
 * on each row. The `order` helpers feed the first part, the `OpCase` rows the second.
 */
#include "plan/value_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace varnoke {
namespace {

using json::Value;

// Only the sign of the comparison is kept, so the tests do not depend on how large a result is
// returned. A null pointer stands for a row with no value, which is distinct from a JSON null.
int order(const Value* a, const Value* b) {
  const int c = compare_sort_values(sort_value(a), sort_value(b));
  return (c > 0) - (c < 0);
}
int order(const Value& a, const Value& b) { return order(&a, &b); }

Value array_of(Value v) { return Value(json::Array{std::move(v)}); }

TEST(ValueOrder, CompareValues) {
  Value null_v, five(5), five_text("5"), t(true), f(false);
  EXPECT_EQ(order(nullptr, &null_v), -1);
  EXPECT_EQ(order(&null_v, nullptr), 1);
  EXPECT_EQ(order(nullptr, nullptr), 0);
  EXPECT_EQ(order(null_v, null_v), 0);
  EXPECT_EQ(order(null_v, five), -1);
  EXPECT_EQ(order(null_v, f), -1);
  EXPECT_EQ(order(t, Value(-7)), -1);
  EXPECT_EQ(order(five, five_text), -1);
  EXPECT_EQ(order(Value("zz"), array_of(1)), -1);
  // Arrays and objects tie with each other whatever they hold; equal here means only that neither
  // goes first.
  EXPECT_EQ(order(array_of(1), array_of(2)), 0);
  EXPECT_EQ(order(array_of(1), Value(json::Object())), 0);
  EXPECT_EQ(order(f, t), -1);
  EXPECT_EQ(order(Value("a"), Value("ab")), -1);
  EXPECT_EQ(order(Value("B"), Value("a")), -1);
  EXPECT_EQ(order(Value(2), Value(2.0)), 0);
  // Integers compare exactly, beyond 2^53 too, and against floats as the numbers they are.
  EXPECT_EQ(order(Value(std::uint64_t{9007199254740993u}), Value(std::uint64_t{9007199254740992u})), 1);
  // 2^53 + 1 has no exact double. Converting the integer first would round it to 2^53 and report a
  // tie, so the expected 1 shows that no such rounding happens.
  EXPECT_EQ(order(Value(std::uint64_t{9007199254740993u}), Value(9007199254740992.0)), 1);
  EXPECT_EQ(order(Value(std::uint64_t{9223372036854775808u}), Value(9.223372036854776e18)), 0);
  EXPECT_EQ(order(Value(std::int64_t{-9007199254740993}), Value(-9007199254740992.0)), -1);
  EXPECT_EQ(order(Value(-3), Value(2.5)), -1);
  EXPECT_EQ(order(Value(10), Value(9)), 1);
}

TEST(ValueOrder, MixedKindsSortIntoOneOrder) {
  std::vector<Value> rows = {Value("b"), Value(2), Value("a"), Value(1), Value(), Value(true), Value("c")};
  std::vector<const Value*> ptrs;
  for (const auto& r : rows) ptrs.push_back(&r);
  ptrs.push_back(nullptr);
  // The comparator must be a strict order, hence `< 0`: equal values must answer false both ways.
  std::stable_sort(ptrs.begin(), ptrs.end(), [](const Value* a, const Value* b) { return order(a, b) < 0; });
  ASSERT_EQ(ptrs.size(), rows.size() + 1);
  EXPECT_EQ(ptrs.front(), nullptr);
  std::vector<Value> sorted;
  // Index 0 holds the null pointer, which cannot be dereferenced, so copying starts at 1.
  for (std::size_t i = 1; i < ptrs.size(); ++i) sorted.push_back(*ptrs[i]);
  EXPECT_EQ(sorted, (std::vector<Value>{Value(), Value(true), Value(1), Value(2), Value("a"), Value("b"), Value("c")}));
}

// Each row carries two expected results because the functions differ. The string "1" `Neq` the
// number 1 is true for `compare_values_op` and false for `compare_scalar_op`; two equal arrays
// under `Eq` differ in the same way.
struct OpCase {
  Value left;
  CondOp op;
  Value right;
  bool values_op;
  bool scalar_op;
};

TEST(ValueOrder, OperatorTables) {
  const OpCase cases[] = {
      {Value(1), CondOp::Eq, Value(1.0), true, true},
      {array_of(1), CondOp::Eq, array_of(1.0), false, false},
      {array_of(1), CondOp::Eq, array_of(1), true, false},
      {Value("1"), CondOp::Eq, Value(1), false, false},
      {Value("1"), CondOp::Neq, Value(1), true, false},
      {Value(), CondOp::Neq, Value(), false, false},
      {Value(), CondOp::Eq, Value(), true, true},
      {Value(), CondOp::Neq, Value(5), true, true},
      {Value(5), CondOp::Neq, Value(), true, true},
      {array_of(1), CondOp::Neq, Value(), true, true},
      {Value(), CondOp::Lt, Value(5), false, false},
      {Value(1), CondOp::Lt, Value("2"), false, false},
      {Value("x"), CondOp::Gte, Value("x"), true, true},
      {Value("a"), CondOp::Lt, Value("b"), true, true},
      {Value(3), CondOp::Gt, Value(2.5), true, true},
      {Value(3), CondOp::Lte, Value(3.0), true, true},
      {Value(true), CondOp::Lt, Value(false), false, false},
      {Value(true), CondOp::Eq, Value(true), true, true},
      {Value(true), CondOp::Neq, Value(false), true, true},
      {Value("Hello World"), CondOp::ILike, Value("%world"), true, true},
      {Value(5), CondOp::ILike, Value("5"), false, false},
      {Value("5"), CondOp::ILike, Value(5), false, false},
      {Value(5), CondOp::ILike, Value(5), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::to_string(c.left) + " " + std::to_string(static_cast<int>(c.op)) + " " +
                 json::to_string(c.right));
    EXPECT_EQ(compare_values_op(c.left, c.op, c.right), c.values_op);
    // The operator comes first in this call but between the operands in the one above.
    EXPECT_EQ(compare_scalar_op(c.op, c.left, c.right), c.scalar_op);
  }
}

}  // namespace
}  // namespace varnoke

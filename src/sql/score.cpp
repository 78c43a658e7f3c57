/*
 * Parses ranking formulas by recursive descent into ScoreExpr trees. Precedence comes from the
 * call chain: sum reads products, product reads unary expressions, and unary ends in primary,
 * which returns to sum for a parenthesised part. Every level passes a Scored upward, so the tree
 * height is known as each node is built and an oversized tree is refused on the spot.
 * parse_score_sum drops the height at the end; the column and point readers serve other parsers as
 * well.
 */
#include "sql/score.h"

#include <algorithm>

#include "sql/char_class.h"
#include "sql/literals.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

constexpr std::string_view kScoreExpected =
    "score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, VECTOR_DOT, VECTOR_L1, "
    "ST_DISTANCE, or parentheses)";

ScoreExpr param_literal(Parser& p) {
  std::uint64_t n = p.advance().param;
  const json::Value& v = p.param(n);
  // The bound value is copied into the tree as a literal, so the finished expression no longer
  // refers to the parameter.
  if (!v.is_number()) throw sql_error::param_type(n, "number");
  return ScoreExpr::Lit{v.as_f64()};
}

// field, query
std::pair<std::string, std::string> field_and_query(Parser& p) {
  // Stops before the closing parenthesis, because BM25_NORM may still have a third argument to
  // read there.
  p.expect_lparen();
  std::string field = parse_column_name(p);
  p.expect_comma();
  std::string query = parse_string_literal(p);
  return {std::move(field), std::move(query)};
}

template <class V>
ScoreExpr vector_function(Parser& p) {
  p.expect_lparen();
  std::string field = parse_column_name(p);
  p.expect_comma();
  std::vector<float> query = parse_vector(p);
  p.expect_rparen();
  return V{std::move(field), std::move(query)};
}

// The function named `upper` with its arguments, or nothing when the name is not a function.
std::optional<ScoreExpr> score_function(Parser& p, std::string_view upper) {
  // A matched name must be followed by "(", so a field sharing one of these names is not read as a
  // field. When nothing matches, the cursor has not moved and primary can continue with the same
  // name.
  if (upper == "BM25") {
    auto [field, query] = field_and_query(p);
    p.expect_rparen();
    return ScoreExpr::Bm25{std::move(field), std::move(query)};
  }
  if (upper == "BM25_NORM") {
    auto [field, query] = field_and_query(p);
    double k = 1.0;
    if (p.eat(TokenKind::Comma)) k = parse_number(p);
    p.expect_rparen();
    return ScoreExpr::Bm25Norm{std::move(field), std::move(query), k};
  }
  if (upper == "SEARCH_SCORE") {
    p.expect_lparen();
    std::string query = parse_string_literal(p);
    p.expect_rparen();
    return ScoreExpr::SearchScore{std::move(query)};
  }
  if (upper == "VECTOR_COSINE") return vector_function<ScoreExpr::VectorCosine>(p);
  if (upper == "VECTOR_L2") return vector_function<ScoreExpr::VectorL2>(p);
  if (upper == "VECTOR_DOT") return vector_function<ScoreExpr::VectorDot>(p);
  if (upper == "VECTOR_L1") return vector_function<ScoreExpr::VectorL1>(p);
  if (upper == "ST_DISTANCE") {
    p.expect_lparen();
    std::string field = parse_column_name(p);
    p.expect_comma();
    auto [x, y] = parse_point(p);
    p.expect_rparen();
    // parse_point returns x then y, while this node takes y first.
    return ScoreExpr::StDistance{std::move(field), y, x};
  }
  return std::nullopt;
}

// An expression with its height: the edges from its root down to its deepest leaf. The evaluators,
// the plan writer and the destructor recurse once per level, so a tree taller than kMaxNesting is
// refused like nesting that deep; a chain of + - * / is left-deep and grows one level per link.
struct Scored {
  ScoreExpr expr;
  int height = 0;
};

Scored checked(ScoreExpr expr, int height) {
  // Refusing at construction keeps taller trees from coming into being, so even the destructor of
  // a rejected expression recurses within the limit.
  if (height > kMaxNesting) throw nesting_too_deep_error();
  return Scored{std::move(expr), height};
}

template <class Op>
Scored link(Scored left, Scored right) {
  // Leaves have height 0, so `a + b + c` gives 1 for the inner sum and 2 for the outer one. A
  // chain of kMaxNesting operators on plain leaves passes, and one more is refused.
  int height = 1 + std::max(left.height, right.height);
  return checked(Op{std::move(left.expr), std::move(right.expr)}, height);
}

Scored primary(Parser& p);
Scored sum(Parser& p);

Scored unary(Parser& p) {
  if (!p.at(TokenKind::Dash)) return primary(p);
  // Each minus sign recurses once more, so it takes a nesting scope just as a parenthesis does in
  // primary. The height check alone comes too late for this, as it runs while the recursion
  // unwinds.
  Parser::Nesting nesting(p);
  p.advance();
  // Recursing into unary, not product, binds the minus tightest: `-a * b` is the product of
  // negated a and b.
  Scored operand = unary(p);
  return checked(ScoreExpr::Neg{std::move(operand.expr)}, operand.height + 1);
}

// Unary expressions joined by * and /, left-associative.
Scored product(Parser& p) {
  Scored left = unary(p);
  for (;;) {
    if (p.eat(TokenKind::Star)) {
      // The two arguments may be evaluated in either order; that is harmless because unary reads
      // tokens and does not touch left.
      left = link<ScoreExpr::Mul>(std::move(left), unary(p));
    } else if (p.eat(TokenKind::Slash)) {
      left = link<ScoreExpr::Div>(std::move(left), unary(p));
    } else {
      return left;
    }
  }
}

// Products joined by + and -, left-associative.
Scored sum(Parser& p) {
  // Reading whole products first gives `2 + 3 * 4` the value 14. Folding into left makes `10 - 4 -
  // 3` equal to 3, where right-nesting would give 9.
  Scored left = product(p);
  for (;;) {
    if (p.eat(TokenKind::Plus)) {
      left = link<ScoreExpr::Add>(std::move(left), product(p));
    } else if (p.eat(TokenKind::Dash)) {
      left = link<ScoreExpr::Sub>(std::move(left), product(p));
    } else {
      return left;
    }
  }
}

Scored primary(Parser& p) {
  const Token& token = p.peek();
  switch (token.kind) {
    case TokenKind::Num: return Scored{ScoreExpr::Lit{p.advance().number}};
    case TokenKind::Param: return Scored{param_literal(p)};
    case TokenKind::LParen: {
      Parser::Nesting nesting(p);
      p.advance();
      Scored inner = sum(p);
      p.expect_rparen();
      // Parentheses add no node, so the inner height passes through unchanged; only the nesting
      // scope counts them.
      return inner;
    }
    case TokenKind::Ident: {
      std::string name = p.advance().text;
      // A call is a leaf of height 0, however many arguments it has.
      if (auto call = score_function(p, to_upper_ascii(name))) return Scored{std::move(*call)};
      return Scored{ScoreExpr::Field{parse_json_path(p, std::move(name))}};
    }
    default: throw sql_error::expected(kScoreExpected, token.debug_fmt());
  }
}

}  // namespace

ScoreExpr parse_score_sum(Parser& p) { return sum(p).expr; }

std::string parse_column_name(Parser& p) {
  std::string name = p.expect_ident();
  // At most one qualifier is read: `t.body` gives "body", and a second dot is left for the caller
  // to meet.
  if (!p.eat(TokenKind::Dot)) return name;
  return p.expect_ident();
}

std::pair<double, double> parse_point(Parser& p) {
  std::string name = p.expect_ident();
  if (to_upper_unicode(name) != "POINT") throw sql_error::expected("POINT", name);
  p.expect_lparen();
  double x = parse_number(p);
  double y = parse_number(p);
  p.expect_rparen();
  return {x, y};
}

}  // namespace varnoke::sql

/*
 * Turns the predicate function calls of a WHERE clause into step conditions, reading tokens
 * straight from the shared parser cursor. parse_predicate_function picks a reader by the
 * upper-cased name, and each reader consumes its call from the opening parenthesis on, so the
 * cursor ends just past the predicate. Coordinates are written x then y and stored as y then x. A
 * malformed call leaves by exception, so no half-filled condition is returned.
 */
#include "sql/predicates.h"

#include <cmath>

#include "sql/char_class.h"
#include "sql/literals.h"
#include "sql/score.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

WhereCond spatial_contains(Parser& p) {
  std::string shape = p.expect_ident();
  std::string upper = to_upper_unicode(shape);
  if (upper == "POLYGON") {
    Polygon polygon = parse_polygon_ring(p);
    p.expect_rparen();
    return Step::StContains{std::move(polygon)};
  }
  if (upper == "POINT") {
    p.expect_lparen();
    double x = parse_number(p);
    double y = parse_number(p);
    p.expect_rparen();
    // The first closing parenthesis ends POINT(x y), the second ends the ST_CONTAINS call. The
    // polygon branch needs one here because parse_polygon_ring has already consumed both of its
    // own.
    p.expect_rparen();
    return Step::StContainsPoint{y, x};
  }
  throw sql_error::expected("POINT or POLYGON", shape);
}

// A SEARCH typo allowance: clamped to u32 and truncated; NaN gives 0.
std::uint32_t typo_count(double n) {
  // The negated test also catches NaN, for which `n <= 0.0` would be false. Both bounds must come
  // before the cast, since converting an out-of-range double to an integer is undefined; 2.9
  // becomes 2.
  if (!(n > 0.0)) return 0;
  if (n >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(n);
}

}  // namespace

WhereCond parse_spatial_predicate(Parser& p, std::string_view upper) {
  p.expect_lparen();
  std::string column = p.expect_ident();
  p.expect_comma();
  if (upper == "ST_AREA" || upper == "ST_LENGTH" || upper == "ST_PERIMETER") {
    double threshold = parse_number(p);
    p.expect_rparen();
    if (upper == "ST_AREA") return Step::StArea{std::move(column), threshold};
    if (upper == "ST_LENGTH") return Step::StLength{std::move(column), threshold};
    return Step::StPerimeter{std::move(column), threshold};
  }
  if (upper == "ST_WITHIN" || upper == "ST_INTERSECTS") {
    Polygon polygon = parse_polygon(p);
    p.expect_rparen();
    if (upper == "ST_WITHIN") return Step::StWithin{std::move(polygon)};
    return Step::StIntersects{std::move(polygon)};
  }
  if (upper == "ST_DWITHIN" || upper == "ST_DISTANCE") {
    auto [x, y] = parse_point(p);
    p.expect_comma();
    double number = parse_number(p);
    p.expect_rparen();
    if (upper == "ST_DWITHIN") return Step::StDWithin{y, x, number};
    return Step::StDistance{std::move(column), y, x, number};
  }
  // Any name not matched above ends up here, ST_CONTAINS included, so callers must check the name
  // with is_predicate_function first.
  return spatial_contains(p);
}

Polygon parse_polygon(Parser& p) {
  std::string name = p.expect_ident();
  if (to_upper_unicode(name) != "POLYGON") throw sql_error::expected("POLYGON", name);
  return parse_polygon_ring(p);
}

Polygon parse_polygon_ring(Parser& p) {
  p.expect_lparen();
  p.expect_lparen();
  Polygon ring;
  do {
    double x = parse_number(p);
    double y = parse_number(p);
    // The swap happens per vertex: `10 50` is stored as GeoPoint{50, 10}. Vertices keep the order
    // written, and the loop shape guarantees at least one.
    ring.push_back(GeoPoint{y, x});
  } while (p.eat(TokenKind::Comma));
  p.expect_rparen();
  p.expect_rparen();
  return ring;
}

WhereCond parse_vector_near(Parser& p) {
  p.expect_lparen();
  std::string column = p.expect_ident();
  p.expect_comma();
  ++p.param_use().vector_nears;
  // The parameter number has to be noted before parse_vector moves past the token. With several
  // VECTOR_NEAR calls the last parameter wins, and the counter above tells that case apart.
  if (p.at(TokenKind::Param)) p.param_use().vector_near_param = p.peek().param;
  std::vector<float> query = parse_vector(p);
  p.expect_comma();
  std::uint64_t k = parse_count(p);
  if (k > kMaxVectorNearK) throw sql_error::invalid_value("VECTOR_NEAR k too large (> 1000000)");
  p.expect_rparen();
  return Step::VectorNear{std::move(column), std::move(query), k};
}

WhereCond parse_bm25_filter(Parser& p) {
  p.expect_lparen();
  std::string column = p.expect_ident();
  p.expect_comma();
  std::string query = parse_string_literal(p);
  p.expect_rparen();
  // For `>= 2.5` the stored threshold is the largest double below 2.5, so a score of 2.5 passes
  // the strict test; `> 2.5` stores 2.5 itself.
  bool inclusive = p.at(TokenKind::Gte);
  if (!inclusive && !p.at(TokenKind::Gt)) throw sql_error::expected("> or >= after BM25(...)", p.peek().debug_fmt());
  p.advance();
  double threshold = parse_number(p);
  // The filter keeps scores strictly above its threshold; >= n keeps n itself too.
  if (inclusive) threshold = std::nextafter(threshold, -HUGE_VAL);
  return Step::Bm25Filter{std::move(column), std::move(query), threshold};
}

WhereCond parse_search(Parser& p) {
  p.expect_lparen();
  std::string query = parse_string_literal(p);
  // Stays empty when no option is written, which keeps "not given" distinct from an explicit `typo
  // => 0`.
  std::optional<std::uint32_t> typo;
  if (p.eat(TokenKind::Comma)) {
    std::string option = p.expect_ident();
    if (!equals_ignore_ascii_case(option, "typo")) throw sql_error::expected("typo", option);
    if (!p.at(TokenKind::Eq)) throw sql_error::expected("=> or =", p.peek().debug_fmt());
    p.advance();
    // The arrow arrives as two tokens, Eq and then Gt. Making Gt optional lets `typo => 2` and
    // `typo = 2` both give 2.
    p.eat(TokenKind::Gt);
    typo = typo_count(parse_number(p));
  }
  p.expect_rparen();
  return Step::SearchFilter{std::move(query), typo};
}

bool is_predicate_function(std::string_view upper) {
  return upper == "BM25" || upper == "SEARCH" || upper == "VECTOR_NEAR" || upper == "ST_AREA" || upper == "ST_LENGTH" ||
         upper == "ST_WITHIN" || upper == "ST_DWITHIN" || upper == "ST_CONTAINS" || upper == "ST_DISTANCE" ||
         upper == "ST_PERIMETER" || upper == "ST_INTERSECTS";
}

WhereCond parse_predicate_function(Parser& p, std::string_view upper) {
  if (upper == "BM25") return parse_bm25_filter(p);
  if (upper == "SEARCH") return parse_search(p);
  if (upper == "VECTOR_NEAR") return parse_vector_near(p);
  return parse_spatial_predicate(p, upper);
}

}  // namespace varnoke::sql

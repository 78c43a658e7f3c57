// Chain patterns: (a:label {k: v})-[r:type*1..3]->(b)<--(c).
#include <cmath>
#include <string>

#include "common/hash.h"
#include "sql/literals.h"
#include "sql/match_parse.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

std::uint32_t hop_count(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(std::trunc(value));
}

// Both limits are inclusive and a bound of 0 passes. The depth test comes first, so a count
// clamped by hop_count is reported as too deep, not as a bad range.
void check_bounds(std::uint32_t min, std::uint32_t max) {
  if (min > kMaxHopDepth || max > kMaxHopDepth) {
    throw sql_error::invalid_value("graph hop depth exceeds the maximum (" + std::to_string(kMaxHopDepth) + ")");
  }
  if (min > max) {
    throw sql_error::invalid_value("graph hop range invalid: min " + std::to_string(min) + " > max " +
                                   std::to_string(max));
  }
}

// The comma is optional after each pair, so a trailing one is accepted. A repeated key is kept
// twice and later yields two conditions, both of which stay in the list.
std::vector<std::pair<std::string, json::Value>> parse_property_map(Parser& p) {
  std::vector<std::pair<std::string, json::Value>> props;
  p.advance();  // {
  while (true) {
    if (p.eat(TokenKind::RBrace)) return props;
    // Tested before reading a key so that an unclosed map is reported as a missing brace.
    if (p.at_end()) throw sql_error::unexpected_eof("}");
    std::string key = p.expect_ident();
    if (!p.at(TokenKind::Colon)) throw p.error_here(":");
    p.advance();
    json::Value value = parse_compared_value(p);
    props.emplace_back(std::move(key), std::move(value));
    p.eat(TokenKind::Comma);
  }
}

struct Hop {
  PatternElem elem;
  std::vector<std::pair<std::string, json::Value>> edge_props;
  bool bracket = false;
};

void read_star_bounds(Parser& p, Hop& hop) {
  p.advance();  // *
  if (p.at(TokenKind::Num)) {
    hop.elem.min_hops = hop_count(parse_number(p));
    // A single number sets both ends, and `..` then replaces the upper one: `*3` gives 3 to 3,
    // `*1..3` gives 1 to 3.
    hop.elem.max_hops = hop.elem.min_hops;
    if (p.eat(TokenKind::DotDot)) hop.elem.max_hops = hop_count(parse_number(p));
  }
  check_bounds(hop.elem.min_hops, hop.elem.max_hops);
}

void read_bracket(Parser& p, Hop& hop, bool backward) {
  hop.bracket = true;
  p.advance();  // [
  if (p.at(TokenKind::Ident)) hop.elem.edge_variable = p.advance().text;
  // The name is kept as its hash. Without a colon edge_type stays 0, which stands for any type.
  if (p.eat(TokenKind::Colon)) hop.elem.edge_type = seahash(p.expect_ident());
  if (p.at(TokenKind::Star)) read_star_bounds(p, hop);
  if (p.at(TokenKind::LBrace)) hop.edge_props = parse_property_map(p);
  while (!p.at(TokenKind::RBracket) && !p.at_end()) p.advance();
  p.expect_rbracket();
  // The opening token decides which closers are legal. After `<-[` it must be `-`, so a backward
  // hop is never marked undirected; after `-[` an arrow leaves the hop directed and a plain `-`
  // marks it undirected. The closer is still unread here and the advance below takes it for all
  // three cases.
  if (backward) {
    if (!p.at(TokenKind::Dash)) {
      throw sql_error::expected("-",
                                p.peek().debug_fmt() + " (expected `-` to close backward `<-[\xE2\x80\xA6]-` hop)");
    }
  } else if (p.at(TokenKind::Dash)) {
    hop.elem.undirected = true;
  } else if (!p.at(TokenKind::Arrow)) {
    throw sql_error::expected("-> or -", p.peek().debug_fmt() +
                                             " (expected `->` for a directed hop or `-` for an undirected "
                                             "`-[\xE2\x80\xA6]-` hop)");
  }
  p.advance();
}

// Reads the second token of `-->` or `<--`, the first having been taken by parse_match_pattern. It
// sets nothing on the hop, which keeps the defaults of any type and exactly one step.
void read_short_form(Parser& p, bool backward) {
  const TokenKind closing = backward ? TokenKind::Dash : TokenKind::Arrow;
  if (!p.at(closing)) {
    throw sql_error::expected(backward ? "[ or `-` to close `<--`" : "[ or `->` to close `-->`", p.peek().debug_fmt());
  }
  p.advance();
}

}  // namespace

NodePattern parse_node_pattern(Parser& p) {
  NodePattern node;
  p.expect_lparen();
  if (p.eat(TokenKind::RParen)) return node;
  // A parameter fills the parentheses alone: the closing one must follow at once, with no label or
  // property map. Bound to "ann", `($1)` yields the same pattern as `(ann)`.
  if (p.at(TokenKind::Param)) {
    const std::uint64_t n = p.peek().param;
    const json::Value& value = p.param(n);
    if (!value.is_string()) throw sql_error::param_type(n, "string");
    node.name = value.as_string();
    p.advance();
    p.expect_rparen();
    return node;
  }
  if (p.at(TokenKind::Ident) || p.at(TokenKind::Str)) {
    node.name = p.advance().text;
    if (p.eat(TokenKind::Colon)) node.label = p.expect_ident();
  } else if (p.eat(TokenKind::Colon)) {
    node.label = p.expect_ident();
  }
  if (p.at(TokenKind::LBrace)) node.props = parse_property_map(p);
  p.expect_rparen();
  return node;
}

// Missing numbers have defaults: `{2}` gives 2 to 2, `{2,}` gives 2 to kMaxHopDepth, `{,5}` gives
// 1 to 5 and `{}` gives 1 to 1. The order and size of the bounds are not tested here;
// parse_match_pattern passes the pair to check_bounds.
std::pair<std::uint32_t, std::uint32_t> parse_hop_range(Parser& p) {
  p.advance();  // {
  std::uint32_t min = 1;
  if (p.at(TokenKind::Num)) min = hop_count(parse_number(p));
  std::uint32_t max = min;
  if (p.eat(TokenKind::Comma)) {
    max = kMaxHopDepth;
    if (p.at(TokenKind::Num)) max = hop_count(parse_number(p));
  }
  if (!p.at(TokenKind::RBrace)) throw sql_error::expected("}", p.peek().debug_fmt());
  p.advance();
  return {min, max};
}

// Reads hops until the next token opens none, so a lone start node gives two empty lists. Within
// one hop the conditions of the target node precede those of the edge.
std::pair<std::vector<PatternElem>, std::vector<MatchCond>> parse_match_pattern(Parser& p) {
  std::vector<PatternElem> elems;
  std::vector<MatchCond> conds;
  while (p.at(TokenKind::Dash) || p.at(TokenKind::BackArrow)) {
    const bool backward = p.advance().kind == TokenKind::BackArrow;
    Hop hop;
    hop.elem.incoming = backward;
    if (p.at(TokenKind::LBracket)) {
      read_bracket(p, hop, backward);
    } else {
      read_short_form(p, backward);
    }
    // A range here replaces bounds read from a star: `-[*1..3]->{2,4}(b)` runs from 2 to 4. The
    // brace cannot belong to the target node, whose own map sits inside its parentheses.
    if (p.at(TokenKind::LBrace)) {
      auto [min, max] = parse_hop_range(p);
      check_bounds(min, max);
      hop.elem.min_hops = min;
      hop.elem.max_hops = max;
    }
    NodePattern target = parse_node_pattern(p);
    // The index of this hop, taken before it is pushed, keeps generated names distinct within the
    // chain: in `(a)-->()-->(b)-->()` the unnamed nodes become __anon_hop0 and __anon_hop2.
    const std::string n = std::to_string(elems.size());
    hop.elem.variable = target.name ? *target.name : "__anon_hop" + n;
    hop.elem.label = std::move(target.label);
    for (auto& [key, value] : target.props) {
      conds.push_back(MatchCond{hop.elem.variable, std::move(key), std::move(value), CondOp::Eq});
    }
    if (!hop.edge_props.empty()) {
      // A condition needs a variable to refer to, so an unnamed edge gets a name when it has
      // properties and otherwise stays unnamed. On a hop of two or more steps this makes
      // query_uses_path_vars return true.
      if (!hop.elem.edge_variable) hop.elem.edge_variable = "__anon_edge" + n;
      for (auto& [key, value] : hop.edge_props) {
        conds.push_back(MatchCond{*hop.elem.edge_variable, std::move(key), std::move(value), CondOp::Eq});
      }
    }
    elems.push_back(std::move(hop.elem));
  }
  return {std::move(elems), std::move(conds)};
}

}  // namespace varnoke::sql

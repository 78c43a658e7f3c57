/*
 * Turns the tokens of a shortest-path SELECT, or of a SELECT over several FROM items, into a
 * ShortestQuery or a MultiFromQuery. The readers share one Parser whose position moves forward as
 * they go, so they must be called in the order the clauses are written, and a mismatch leaves as a
 * thrown SqlError. Both entry points read the select items first, then FROM, the ordering and the
 * limit, and refuse leftover tokens. The shortest pattern reader serves both of them; only the
 * wording for a missing end key differs. Edge types and collection names are kept as seahash
 * values.
 */
#include "sql/shortest_parse.h"

#include <cmath>
#include <string>

#include "common/hash.h"
#include "sql/char_class.h"
#include "sql/literals.h"
#include "sql/match_parse.h"
#include "sql/projection.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

struct Endpoint {
  std::string var;
  std::optional<std::string> label;
};

// Reads (var) or (var:label). The variable is required because the WHERE clause ties its
// conditions to an end by that name.
Endpoint read_endpoint(Parser& p) {
  Endpoint end;
  p.expect_lparen();
  end.var = p.expect_ident();
  if (p.eat(TokenKind::Colon)) end.label = p.expect_ident();
  p.expect_rparen();
  return end;
}

std::uint32_t read_hop_bound(Parser& p) {
  const double value = parse_number(p);
  // The negated comparison also refuses NaN, which would pass a plain value < 0 test. The upper
  // check must come before the cast, since converting a double that does not fit the integer type
  // is undefined.
  if (!(value >= 0) || value > kMaxHopDepth) {
    throw sql_error::invalid_value("graph hop depth exceeds the maximum (" + std::to_string(kMaxHopDepth) + ")");
  }
  // A fraction is cut, not refused: 2.7 becomes 2 hops.
  return static_cast<std::uint32_t>(std::trunc(value));
}

// [path_var] [:type] [* [min] [..max]]: the type and the largest hop count are honoured; a shortest
// path cannot be held to a least length, so a minimum above 1 is refused.
void read_hop_bracket(Parser& p, ShortestQuery& q) {
  p.expect_lbracket();
  if (p.at(TokenKind::Ident)) q.path_var = p.advance().text;
  if (p.eat(TokenKind::Colon)) q.edge_type = seahash(p.expect_ident());
  // Without a star the hop is a single edge, so this replaces the unbounded default of
  // ShortestQuery.
  q.max_hops = 1;
  if (p.eat(TokenKind::Star)) {
    // Traced: * gives 1 to unlimited, *..5 gives 1 to 5 and *0 gives 0 to 0. *3 sets both bounds
    // to 3 and is refused below for its minimum.
    std::uint32_t min = 1;
    q.max_hops = std::numeric_limits<std::uint32_t>::max();
    // A lone number is both bounds; a following .. then replaces only the largest one.
    if (p.at(TokenKind::Num)) min = q.max_hops = read_hop_bound(p);
    if (p.eat(TokenKind::DotDot)) q.max_hops = read_hop_bound(p);
    // Tested before the minimum rule, so *3..2 reports an invalid range and *2..5 reports the
    // refused minimum.
    if (min > q.max_hops) {
      throw sql_error::invalid_value("graph hop range invalid: min " + std::to_string(min) + " > max " +
                                     std::to_string(q.max_hops));
    }
    if (min > 1) throw sql_error::invalid_value("MATCH SHORTEST takes no minimum hop count above 1");
  }
  p.expect_rbracket();
}

void read_hop(Parser& p, ShortestQuery& q) {
  if (!p.at(TokenKind::Dash)) throw sql_error::expected("-", p.peek().debug_fmt());
  p.advance();
  read_hop_bracket(p, q);
  if (!p.at(TokenKind::Arrow)) throw sql_error::expected("->", p.peek().debug_fmt());
  p.advance();
}

// Only looks at the current token. The keyword stays in place and read_path_predicate consumes it
// with its first advance.
std::optional<PathQuantifier> quantifier_at(const Parser& p) {
  if (p.at_keyword(Keyword::Any)) return PathQuantifier::Any;
  if (p.at_keyword(Keyword::All)) return PathQuantifier::All;
  if (p.at_keyword(Keyword::None_)) return PathQuantifier::None;
  if (p.at_keyword(Keyword::Single)) return PathQuantifier::Single;
  return std::nullopt;
}

PathPredicate read_path_predicate(Parser& p, PathQuantifier quantifier) {
  PathPredicate pred;
  pred.quantifier = quantifier;
  p.advance();
  p.expect_lparen();
  const std::string element = p.expect_ident();
  p.expect_keyword(Keyword::In, "IN");
  const std::string nodes = p.expect_ident();
  // The word nodes arrives as an ordinary identifier, so it is compared by text, in any letter
  // case.
  if (!equals_ignore_ascii_case(nodes, "nodes")) throw sql_error::expected("nodes(path_var)", nodes);
  p.expect_lparen();
  pred.path_var = p.expect_ident();
  p.expect_rparen();
  p.expect_keyword(Keyword::Where, "WHERE");
  const std::string var = p.expect_ident();
  // Variables are compared exactly, case included: ANY(n IN nodes(p) WHERE N.age > 3) is refused
  // because N is not n.
  if (var != element)
    throw sql_error::invalid_value("path predicate reads '" + var + "', not its element '" + element + "'");
  p.expect_dot();
  pred.field = p.expect_ident();
  pred.op = parse_cond_op(p);
  pred.value = parse_compared_value(p);
  p.expect_rparen();
  return pred;
}

// var.field = value; any other operator is refused.
MatchCond read_equality(Parser& p) {
  MatchCond cond;
  cond.var = p.expect_ident();
  p.expect_dot();
  cond.field = p.expect_ident();
  if (!p.at(TokenKind::Eq)) throw sql_error::expected("=", p.peek().debug_fmt());
  p.advance();
  cond.value = parse_compared_value(p);
  return cond;
}

// The end a `_key` equality names: the slug of the label, a slash and the text (the text alone
// without a label; the empty text for a value of another kind), and with a label the key itself.
PathEnd path_end(const std::optional<std::string>& label, const json::Value& value) {
  // With label person, the value 'ann' gives the slug person/ann, the hash of person and the key
  // 'ann'. Without a label it gives the slug ann, collection 0 and a null key.
  const std::string text = value.is_string() ? value.as_string() : std::string();
  if (!label) return PathEnd{text, 0, json::Value()};
  return PathEnd{*label + "/" + text, seahash(*label), value};
}

// What a missing end point reports: the standalone query and a FROM-list item word it differently.
struct MissingKeyTexts {
  std::string_view start;
  std::string_view end;
};
constexpr MissingKeyTexts kQueryKeyTexts{"start node _key condition", "end node _key condition"};
constexpr MissingKeyTexts kItemKeyTexts{"start _key", "end _key"};

// The WHERE of a shortest path: `_key` equalities give the end points, other equalities on the two
// end variables restrict them, quantified conditions test the path's nodes.
void read_shortest_where(Parser& p, ShortestQuery& q, const Endpoint& start, const Endpoint& end,
                         const MissingKeyTexts& missing) {
  p.expect_keyword(Keyword::Where, "WHERE");
  // Left unset until a _key equality names the end, which is how a missing end is told from a
  // given one. A later _key equality on the same end replaces the earlier one.
  std::optional<PathEnd> start_end;
  std::optional<PathEnd> end_end;
  do {
    if (std::optional<PathQuantifier> quantifier = quantifier_at(p)) {
      PathPredicate pred = read_path_predicate(p, *quantifier);
      // The hop has already been read, so path_var is final here. A predicate is refused both when
      // the hop names no path variable and when it names a different one.
      if (!q.path_var || pred.path_var != *q.path_var) {
        throw sql_error::invalid_value("path predicate over '" + pred.path_var + "', which is not the path variable");
      }
      q.predicates.push_back(std::move(pred));
      // In a do-while loop, continue jumps to the loop condition, so the AND after a predicate is
      // still consumed.
      continue;
    }
    MatchCond cond = read_equality(p);
    // Refers into cond, so it must not be read once cond has been moved; the branch that moves
    // cond does not use it.
    const json::Value& value = std::get<json::Value>(cond.value);
    // The start is tested first. If both ends carry the same variable name, the key goes to the
    // start, the end stays unset and the query is refused below.
    if (cond.field == "_key" && cond.var == start.var) {
      start_end = path_end(start.label, value);
    } else if (cond.field == "_key" && cond.var == end.var) {
      end_end = path_end(end.label, value);
    } else if (cond.var == start.var || cond.var == end.var) {
      q.conds.push_back(std::move(cond));
    } else {
      throw sql_error::invalid_value("MATCH SHORTEST conditions name only the start and end nodes, not '" + cond.var +
                                     "'");
    }
  } while (p.eat_keyword(Keyword::And));
  if (!start_end) throw sql_error::unexpected_eof(missing.start);
  if (!end_end) throw sql_error::unexpected_eof(missing.end);
  q.start = std::move(*start_end);
  q.end = std::move(*end_end);
}

// (a[:label])-[...]->(b[:label]) WHERE ...; the word SHORTEST already read.
void read_shortest_pattern(Parser& p, ShortestQuery& q, const MissingKeyTexts& missing) {
  Endpoint start = read_endpoint(p);
  read_hop(p, q);
  Endpoint end = read_endpoint(p);
  q.start_var = start.var;
  q.end_var = end.var;
  read_shortest_where(p, q, start, end, missing);
}

// Returns the key as one string, such as a.name, or nothing without ORDER BY. The flag is written
// only for DESC, so the caller's default stands otherwise. One key is read; a comma after it is
// left for expect_end to refuse.
std::optional<std::string> read_order_key(Parser& p, bool& ascending) {
  if (!p.eat_keyword(Keyword::Order)) return std::nullopt;
  p.expect_keyword(Keyword::By, "BY");
  std::string key = p.expect_ident();
  if (p.eat(TokenKind::Dot)) key += "." + p.expect_ident();
  if (p.eat_keyword(Keyword::Desc)) {
    ascending = false;
  } else {
    p.eat_keyword(Keyword::Asc);
  }
  return key;
}

void expect_end(const Parser& p) {
  if (!p.at_end()) throw sql_error::expected("end of query", p.peek().debug_fmt());
}

// Runs after the whole query is read, because the select items come before the pattern that binds
// the path variable. Without a path variable there is nothing to check.
void check_path_reads(const ShortestQuery& q) {
  if (!q.path_var) return;
  const std::string& v = *q.path_var;
  for (const ReturnItem& item : q.items) {
    if (return_item_refs_var(item, v) && item.expr.kind != ReturnExpr::Kind::PathInfo) {
      throw sql_error::invalid_value("path variable '" + v + "' is read only via length(" + v + ") / nodes(" + v +
                                     ") / relationships(" + v + "), not dotted field access");
    }
  }
}

bool binds_variable(const MatchQuery& q, const std::string& var) {
  if (q.start_var && *q.start_var == var) return true;
  for (const PatternElem& elem : q.patterns) {
    if (elem.variable == var || (elem.edge_variable && *elem.edge_variable == var)) return true;
  }
  return false;
}

// A pattern item: start node, chain and the item's own WHERE equalities.
MatchQuery read_match_item(Parser& p) {
  MatchQuery q;
  NodePattern node = parse_node_pattern(p);
  q.start_var = node.name;
  // A label starts the match from a whole collection, while a bare name is taken as the slug of
  // one node. With neither, q.start keeps its default.
  if (node.label) {
    q.start = StartSet{StartSet::Kind::Collection, seahash(*node.label)};
  } else if (node.name) {
    q.start = StartSet{StartSet::Kind::Node, seahash(*node.name)};
  }
  // Inline properties become conditions, and a condition needs a variable to refer to, so an
  // unnamed start node with properties gets a made-up one. This must precede the loop that
  // dereferences start_var.
  if (!node.props.empty() && !q.start_var) q.start_var = "__anon_start";
  for (auto& [key, value] : node.props) q.conds.push_back(MatchCond{*q.start_var, std::move(key), std::move(value)});
  auto [elems, pattern_conds] = parse_match_pattern(p);
  q.patterns = std::move(elems);
  for (MatchCond& cond : pattern_conds) q.conds.push_back(std::move(cond));
  if (!p.eat_keyword(Keyword::Where)) return q;
  do {
    MatchCond cond = read_equality(p);
    // Needs the patterns to be stored already, since binds_variable searches them as well as the
    // start variable.
    if (!binds_variable(q, cond.var)) {
      throw sql_error::invalid_value("the WHERE after a MATCH item reads '" + cond.var +
                                     "', which the item does not bind; conditions over the joined rows follow a "
                                     "collection item");
    }
    // When this yields a slug, the equality becomes the start node itself and is not kept as a
    // condition. Other equalities stay in conds.
    if (std::optional<std::string> slug = start_slug_named(q.start_var, node.label, cond.var, cond.field, cond.op,
                                                           &std::get<json::Value>(cond.value))) {
      q.start = StartSet{StartSet::Kind::Node, seahash(*slug)};
    } else {
      q.conds.push_back(std::move(cond));
    }
  } while (p.eat_keyword(Keyword::And));
  return q;
}

FromItem read_from_item(Parser& p) {
  if (p.at(TokenKind::Ident)) {
    std::string name = p.advance().text;
    // The alias falls back to the collection name, but the hash is taken from the name in both
    // cases: users AS u gives alias u and the hash of users.
    std::string alias = p.eat_keyword(Keyword::As) ? p.expect_ident() : name;
    return FromItem{FromItem::Collection{std::move(alias), seahash(name)}};
  }
  if (!p.eat_keyword(Keyword::Match)) throw sql_error::expected("MATCH or collection name", p.peek().debug_fmt());
  // SHORTEST is an identifier to the parser, not a keyword, so it is recognised by its text.
  if (p.at(TokenKind::Ident) && equals_ignore_ascii_case(p.peek().text, "shortest")) {
    p.advance();
    ShortestQuery q;
    read_shortest_pattern(p, q, kItemKeyTexts);
    return FromItem{FromItem::Shortest{std::move(q)}};
  }
  return FromItem{FromItem::Match{read_match_item(p)}};
}

// var[.]field op value over the joined rows.
MatchCond read_joined_cond(Parser& p) {
  MatchCond cond;
  cond.var = p.expect_ident();
  p.eat(TokenKind::Dot);
  cond.field = p.expect_ident();
  cond.op = parse_cond_op(p);
  cond.value = parse_compared_value(p);
  return cond;
}

}  // namespace

ShortestQuery parse_shortest_query(Parser& p) {
  ShortestQuery q;
  p.expect_keyword(Keyword::Select, "SELECT");
  q.items = parse_match_items(p);
  p.expect_keyword(Keyword::From, "FROM");
  p.expect_keyword(Keyword::Match, "MATCH");
  p.expect_ident();  // SHORTEST
  read_shortest_pattern(p, q, kQueryKeyTexts);
  q.order_by = read_order_key(p, q.ascending);
  if (p.eat_keyword(Keyword::Limit)) q.limit = parse_count(p);
  expect_end(p);
  check_path_reads(q);
  return q;
}

MultiFromQuery parse_multi_from(Parser& p) {
  MultiFromQuery q;
  p.expect_keyword(Keyword::Select, "SELECT");
  q.items = parse_match_items(p);
  p.expect_keyword(Keyword::From, "FROM");
  do {
    q.from.push_back(read_from_item(p));
  } while (p.eat(TokenKind::Comma));
  // A MATCH item consumes a WHERE that directly follows it, so the first WHERE after such an item
  // never reaches this point; one after a collection item does.
  if (p.eat_keyword(Keyword::Where)) {
    do {
      q.conds.push_back(read_joined_cond(p));
    } while (p.eat_keyword(Keyword::And));
  }
  q.order_by = read_order_key(p, q.ascending);
  if (p.eat_keyword(Keyword::Limit)) q.limit = parse_count(p);
  expect_end(p);
  return q;
}

}  // namespace varnoke::sql

// The body of one SELECT ... FROM MATCH ...: clauses in their fixed order, the start named by slug,
// and the GROUP BY and path-variable checks.
#include <algorithm>
#include <string>
#include <variant>

#include "common/hash.h"
#include "sql/char_class.h"
#include "sql/literals.h"
#include "sql/match_parse.h"
#include "sql/projection.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

std::vector<ReturnItem> parse_match_items(Parser& p) {
  std::vector<ReturnItem> items;
  items.push_back(parse_return_item(p));
  while (p.eat(TokenKind::Comma)) items.push_back(parse_return_item(p));
  return items;
}

namespace {

// The label takes precedence over the name: `(a:person)` starts from the collection `person` with
// `a` as its variable, `(ann)` from the single node `ann`, and `()` keeps the default of every
// node. The label is also handed back, because parse_where and note_key_slug depend on it.
void parse_start(Parser& p, MatchQuery& q, std::optional<std::string>& label) {
  NodePattern node = parse_node_pattern(p);
  q.start_var = node.name;
  label = node.label;
  if (node.label) {
    q.start = StartSet{StartSet::Kind::Collection, seahash(*node.label)};
  } else if (node.name) {
    q.start = StartSet{StartSet::Kind::Node, seahash(*node.name)};
  }
  // The start node's own property map restricts it like WHERE equalities.
  if (!node.props.empty() && !q.start_var) q.start_var = "__anon_start";
  for (auto& [key, value] : node.props) {
    q.conds.push_back(MatchCond{*q.start_var, std::move(key), std::move(value), CondOp::Eq});
  }
}

void parse_where(Parser& p, MatchQuery& q, const std::optional<std::string>& label) {
  if (!p.eat_keyword(Keyword::Where)) return;
  do {
    if (peek_is_match_filter_fn(p)) {
      q.filters.push_back(parse_match_filter(p));
      // In a do-while loop `continue` jumps to the loop condition, so the AND after a filter is
      // still consumed. The two other early exits below rely on this too.
      continue;
    }
    std::string var = p.expect_ident();
    p.expect_dot();
    std::string field = p.expect_ident();
    // Tried before the plain operators because BETWEEN has an AND of its own, which must not be
    // taken for the one joining two conditions.
    if (parse_between_conds(p, var, field, q.conds)) continue;
    const CondOp op = parse_cond_op(p);
    json::Value value = parse_compared_value(p);
    // For an unlabelled start `a`, `a._key = 'x'` turns the start into the node with that slug and
    // adds no condition. The value is lent by pointer here and moved into a condition further
    // down, so this test has to come first.
    if (std::optional<std::string> slug = start_slug_named(q.start_var, label, var, field, op, &value)) {
      q.start = StartSet{StartSet::Kind::Node, seahash(*slug)};
      continue;
    }
    q.conds.push_back(MatchCond{std::move(var), std::move(field), std::move(value), op});
  } while (p.eat_keyword(Keyword::And));
}

// The hint of MatchQuery::start_key_slug, for the first `_key` equality on a labelled start's variable when
// its value is a text.
void note_key_slug(MatchQuery& q, const std::optional<std::string>& label) {
  if (!label || !q.start_var || q.start.kind != StartSet::Kind::Collection) return;
  // The conditions stand in the order start map, hop maps, WHERE, so a `_key` in the start node's
  // map is found before one in WHERE.
  const auto keyed = std::find_if(q.conds.begin(), q.conds.end(), [&](const MatchCond& cond) {
    return cond.var == *q.start_var && cond.field == "_key" && cond.op == CondOp::Eq &&
           std::holds_alternative<json::Value>(cond.value);
  });
  if (keyed == q.conds.end()) return;
  const json::Value& key = std::get<json::Value>(keyed->value);
  // With label `person` and key `ann` the hint is the hash of `person/ann`. A first key that is
  // not text leaves the hint unset, even if a later one is text.
  if (key.is_string()) q.start_key_slug = seahash(*label + "/" + key.as_string());
}

// Without a WITH clause `stages` stays empty as an optional rather than holding an empty list.
void parse_stages(Parser& p, MatchQuery& q) {
  while (p.eat_keyword(Keyword::With)) {
    MatchStage stage;
    stage.items = parse_with_items(p);
    p.expect_keyword(Keyword::Match, "MATCH");
    StageStart start = parse_stage_start(p);
    auto [elems, pattern_conds] = parse_match_pattern(p);
    // A variable the WITH items carry starts the stage from its node: a `_key` equality on it stays a
    // condition on that node rather than naming a start.
    const bool carried = start.var && std::any_of(stage.items.begin(), stage.items.end(),
                                                  [&](const WithItem& item) { return item.name == *start.var; });
    // This call may change start.start and reads start.var, so it must run before the former is
    // copied and the latter moved into the stage.
    std::vector<MatchCond> where = parse_stage_where(p, carried ? std::nullopt : start.var, start.label, start.start);
    stage.var = std::move(start.var);
    stage.start = start.start;
    stage.conds = std::move(start.conds);
    // Appends hop conditions and then WHERE conditions after those of the start node, the same
    // order as in the main query.
    for (MatchCond& cond : pattern_conds) stage.conds.push_back(std::move(cond));
    for (MatchCond& cond : where) stage.conds.push_back(std::move(cond));
    stage.patterns = std::move(elems);
    if (!q.stages) q.stages.emplace();
    q.stages->push_back(std::move(stage));
  }
}

void parse_group_by(Parser& p, MatchQuery& q) {
  if (!p.eat_keyword(Keyword::Group)) return;
  p.expect_keyword(Keyword::By, "BY");
  q.group_by.emplace();
  do {
    std::string var = p.expect_ident();
    p.expect_dot();
    q.group_by->emplace_back(std::move(var), p.expect_ident());
  } while (p.eat(TokenKind::Comma));
  // The items were read before this clause, so they can be checked now. Plain properties must
  // match a pair in both variable and field; whole values (`*`) and other kinds are skipped.
  // `SELECT a.city, a.age` with `GROUP BY a.city` throws for `a.age`.
  for (const ReturnItem& item : q.items) {
    if (item.expr.kind != ReturnExpr::Kind::Prop || item.expr.field == "*") continue;
    bool covered = false;
    for (const auto& pair : *q.group_by)
      covered = covered || (pair.first == item.expr.var && pair.second == item.expr.field);
    if (!covered) throw sql_error::not_in_group_by(item.expr.var + "." + item.expr.field);
  }
}

// Accepts the path variable in PathInfo items and refuses it in other items, conditions and
// grouping pairs. It needs all three lists filled, so parse_select_body calls it last.
void check_path_var(const MatchQuery& q) {
  if (!q.path_var) return;
  const std::string& v = *q.path_var;
  bool misused = false;
  for (const ReturnItem& item : q.items) {
    misused = misused || (return_item_refs_var(item, v) && item.expr.kind != ReturnExpr::Kind::PathInfo);
  }
  for (const MatchCond& cond : q.conds) misused = misused || cond.var == v;
  if (q.group_by) {
    for (const auto& pair : *q.group_by) misused = misused || pair.first == v;
  }
  if (misused) {
    throw sql_error::invalid_value("path variable '" + v + "' is read only via length(" + v + ") / nodes(" + v +
                                   ") / relationships(" + v + "), not dotted field access");
  }
}

}  // namespace

// Clauses are tried once each in a fixed order, and a missing optional one reads nothing. One
// written out of order is left at the cursor for the caller.
MatchQuery parse_select_body(Parser& p) {
  MatchQuery q;
  p.expect_keyword(Keyword::Select, "SELECT");
  q.distinct = p.eat_keyword(Keyword::Distinct);
  // The word `graph`, in any case, selects graph output when FROM follows directly; `items` then
  // stays empty. In `SELECT graph.x` the next token differs, so it is read as an ordinary item.
  if (p.at(TokenKind::Ident) && equals_ignore_ascii_case(p.peek().text, "graph") &&
      p.peek_next().is_kw(Keyword::From)) {
    p.advance();
    q.graph = true;
  } else {
    q.items = parse_match_items(p);
  }
  p.expect_keyword(Keyword::From, "FROM");
  p.expect_keyword(Keyword::Match, "MATCH");
  // A name followed by `=` binds the path, as in `p = (a)-->(b)`. Two tokens are examined before
  // either is consumed.
  if (p.at(TokenKind::Ident) && p.peek_next().is(TokenKind::Eq)) {
    q.path_var = p.expect_ident();
    p.advance();
  }
  std::optional<std::string> label;
  parse_start(p, q, label);
  auto [elems, pattern_conds] = parse_match_pattern(p);
  q.patterns = std::move(elems);
  for (MatchCond& cond : pattern_conds) q.conds.push_back(std::move(cond));
  parse_where(p, q, label);
  // Runs after parse_where because the `_key` equality may come from there and the start may have
  // changed.
  note_key_slug(q, label);
  parse_stages(p, q);
  parse_group_by(p, q);
  MatchOrder order = parse_match_order_by(p);
  q.order_by = std::move(order.column);
  q.order_by_score = std::move(order.score);
  if (p.eat_keyword(Keyword::Limit)) q.limit = parse_count(p);
  check_path_var(q);
  return q;
}

}  // namespace varnoke::sql

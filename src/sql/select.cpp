/*
 * Compiles a plain SELECT into a list of steps. compile_select first reads the clauses in their
 * fixed order into a SelectParts, and starts emitting steps once the whole text has parsed,
 * because the first step depends on the WHERE conditions and the sort step may depend on the
 * selected scores. The steps then follow execution order: source and filters, grouping, sort,
 * paging, projection. The group and tail helpers are exposed so that other query forms can emit
 * the same sequence.
 */
#include "sql/select.h"

#include "common/hash.h"
#include "sql/conditions.h"
#include "sql/literals.h"
#include "sql/projection.h"
#include "sql/score.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

// Passed as the "found" part of the end-of-query error, so it describes what was met and how to
// write it instead.
constexpr std::string_view kUnionText =
    "UNION \xE2\x80\x94 plain `SELECT \xE2\x80\xA6 UNION SELECT \xE2\x80\xA6` is not supported; use `SELECT "
    "\xE2\x80\xA6 "
    "FROM MATCH \xE2\x80\xA6 UNION SELECT \xE2\x80\xA6 FROM MATCH \xE2\x80\xA6`, or run the two SELECTs separately and "
    "merge";

// What one SELECT holds while it is read.
struct SelectParts {
  // An empty target means ALL. Offset and limit are optional so that an explicit 0 can be told
  // from an absent clause.
  bool distinct = false;
  std::vector<Column> columns;
  std::vector<ScoreProjection> scores;
  std::optional<std::string> target;
  WhereList conditions;
  std::vector<std::string> group_columns;
  WhereList having;
  std::optional<OrderSpec> ordering;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};

// Adds a score item to the score projections; false for a plain column.
bool add_score_item(ProjectionItem& item, SelectParts& parts) {
  if (auto* bm25 = std::get_if<ProjectionItem::Bm25Column>(&item.v)) {
    // The name is built before the next line moves the field out: BM25 on `body` is output as
    // "_bm25_body_score".
    std::string name = "_bm25_" + bm25->field + "_score";
    parts.scores.push_back({ScoreExpr::Bm25{std::move(bm25->field), std::move(bm25->query)}, std::move(name)});
    return true;
  }
  if (auto* scored = std::get_if<ProjectionItem::Scored>(&item.v)) {
    parts.scores.push_back({std::move(scored->expr), std::move(scored->alias)});
    return true;
  }
  // The item is left untouched here, so the caller can still take the column name out of it; on
  // true its contents have been moved away.
  return false;
}

void read_projection(Parser& p, SelectParts& parts) {
  // Drops the qualifier of `t.*`. Three tokens are examined before any is consumed, so `t.price`
  // is left whole for parse_projection_item.
  if (p.at(TokenKind::Ident) && p.peek_next().is(TokenKind::Dot) && p.peek_ahead(2).is(TokenKind::Star)) {
    p.advance();
    p.advance();
  }
  if (p.eat(TokenKind::Star)) {
    // After a star the columns list stays empty, which later means no Select step; only score
    // items may be added.
    while (p.eat(TokenKind::Comma)) {
      ProjectionItem item = parse_projection_item(p);
      if (!add_score_item(item, parts)) {
        throw sql_error::invalid_value("cannot mix * with plain fields; use score functions with AS alias after *");
      }
    }
    return;
  }
  do {
    ProjectionItem item = parse_projection_item(p);
    if (!add_score_item(item, parts)) parts.columns.push_back(std::move(std::get<ProjectionItem::Column>(item.v).name));
  } while (p.eat(TokenKind::Comma));
}

// Every plain selected column must be grouped; encoded columns (aggregates, functions) pass.
void check_grouped(const SelectParts& parts) {
  for (const Column& column : parts.columns) {
    // The unaliased name matters because an encoded alias itself begins with "__AS__" and would
    // slip through the prefix test below. Thus `city AS c` is checked as `city`.
    const std::string_view name = column.unaliased();
    if (name.starts_with("__")) continue;
    bool grouped = false;
    for (const auto& g : parts.group_columns) grouped = grouped || g == name;
    if (!grouped) throw sql_error::not_in_group_by(name);
  }
}

bool read_direction(Parser& p, bool default_ascending) {
  if (p.eat_keyword(Keyword::Desc)) return false;
  if (p.eat_keyword(Keyword::Asc)) return true;
  return default_ascending;
}

std::optional<Metric> vector_metric(TokenKind kind) {
  switch (kind) {
    case TokenKind::VecCosineOp: return Metric::Cosine;
    case TokenKind::VecL2Op: return Metric::L2;
    case TokenKind::VecDotOp: return Metric::Dot;
    case TokenKind::VecL1Op: return Metric::L1;
    default: return std::nullopt;
  }
}

OrderSpec read_ordering(Parser& p) {
  if (p.at(TokenKind::Ident)) {
    // The operator is tested before anything is consumed, since parse_score_sum would read the
    // field and stop at the operator. This form takes neither a direction nor further keys.
    if (auto metric = vector_metric(p.peek_next().kind)) {
      std::string field = p.expect_ident();
      p.advance();
      std::vector<float> query = parse_vector(p);
      return {OrderSpec::Vector{std::move(field), std::move(query), *metric}};
    }
  }
  ScoreExpr expr = parse_score_sum(p);
  auto* field = std::get_if<ScoreExpr::Field>(&expr.v);
  // A lone field sorts ascending by default and any other expression descending, which puts the
  // highest scores first.
  bool ascending = read_direction(p, field != nullptr);
  if (field == nullptr) return {OrderSpec::Expr{std::move(expr), ascending}};
  // Further keys are accepted only after a plain field, and they must be fields too. `ORDER BY
  // price, name DESC` gives price ascending and name descending, as each key has its own
  // direction.
  OrderSpec::Fields fields;
  fields.keys.push_back({std::move(field->name), ascending});
  while (p.eat(TokenKind::Comma)) {
    std::string name = parse_json_path(p, p.expect_ident());
    fields.keys.push_back({std::move(name), read_direction(p, true)});
  }
  return {std::move(fields)};
}

void read_paging(Parser& p, SelectParts& parts) {
  // LIMIT and OFFSET may come in either order, and a repeated clause replaces the earlier value.
  for (;;) {
    if (p.eat_keyword(Keyword::Limit)) {
      parts.limit = parse_count(p);
    } else if (p.eat_keyword(Keyword::Offset)) {
      parts.offset = parse_count(p);
    } else {
      return;
    }
  }
}

// The text must end after the last clause: anything else there would be silently ignored.
void expect_end(const Parser& p) {
  // Tested first so that UNION gets its explanation, not the plain unexpected-token text.
  if (p.at_keyword(Keyword::Union)) throw sql_error::expected("end of query", kUnionText);
  if (!p.at_end()) throw sql_error::expected("end of query", p.peek().debug_fmt());
}

// ORDER BY a score alias sorts by that projection's expression.
void resolve_order_alias(SelectParts& parts) {
  if (!parts.ordering || parts.scores.empty()) return;
  auto* fields = std::get_if<OrderSpec::Fields>(&parts.ordering->v);
  // An alias is looked up only when it is the sole key; with several keys the names stay ordinary
  // sort fields.
  if (fields == nullptr || fields->keys.size() != 1) return;
  const SortKey& key = fields->keys.front();
  for (const auto& score : parts.scores) {
    if (score.column == key.column) {
      // The key refers into the ordering being replaced, so the new value is complete before the
      // assignment destroys it, and the loop returns at once. The expression is copied because the
      // score projection still needs it. The direction comes from the field form, so `ORDER BY s`
      // on a score alias is ascending unless DESC is written.
      parts.ordering = OrderSpec{OrderSpec::Expr{score.expr, key.ascending}};
      return;
    }
  }
}

void append_compiled(StepList& steps, WhereList conditions) {
  for (auto& cond : conditions) steps.push_back(compile_condition(std::move(cond)));
}

bool has_top_level(const WhereList& conditions, bool (*test)(const WhereCond&)) {
  // Looks at the list's own entries without descending into them, so a distance test nested inside
  // another condition does not change the source step.
  for (const auto& c : conditions) {
    if (test(c)) return true;
  }
  return false;
}

bool is_distance_condition(const WhereCond& c) { return c.is<Step::StDWithin>() || c.is<Step::StDistance>(); }
bool is_vector_near_condition(const WhereCond& c) { return c.is<Step::VectorNear>(); }

// Index-driven conditions first (they produce their own candidates), then the collection filter.
void push_self_sourced(StepList& steps, std::pair<WhereList, WhereList> split, const std::string& collection) {
  append_compiled(steps, std::move(split.first));
  // Here the collection is a filter by name on the candidates already produced, unlike the hashed
  // Collection step that lists members in the ordinary route.
  steps.push_back(Step::WhereEq{"_collection", json::Value(collection)});
  append_compiled(steps, std::move(split.second));
}

StepList source_and_where_steps(std::optional<std::string> target, WhereList conditions) {
  StepList steps;
  if (!target) {
    steps.push_back(Step::All{});
    append_compiled(steps, std::move(conditions));
    return steps;
  }
  // A `_key` equality stays a condition on the members: the node of the slug "collection/key" may
  // hold another `_key` or lie in another collection, and another member may hold that key. The
  // collection's key route looks it up by slug where that finds what a scan finds.
  const std::string& collection = *target;
  // Distance conditions take precedence. If a VECTOR_NEAR stands beside one, the distance split
  // puts it in the second list, so it runs after the collection filter.
  if (has_top_level(conditions, is_distance_condition)) {
    push_self_sourced(steps, split_distance_conditions(std::move(conditions)), collection);
  } else if (has_top_level(conditions, is_vector_near_condition)) {
    push_self_sourced(steps, split_vector_near_conditions(std::move(conditions)), collection);
  } else {
    steps.push_back(Step::Collection{seahash(collection)});
    append_compiled(steps, std::move(conditions));
  }
  return steps;
}

std::pair<WhereList, WhereList> split_by(WhereList conditions, bool (*test)(const WhereCond&)) {
  std::pair<WhereList, WhereList> out;
  // Appending in input order keeps the conditions of each half in the sequence they were written.
  for (auto& c : conditions) (test(c) ? out.first : out.second).push_back(std::move(c));
  return out;
}

}  // namespace

StepList compile_select(Parser& p) {
  SelectParts parts;
  p.expect_keyword(Keyword::Select, "SELECT");
  parts.distinct = p.eat_keyword(Keyword::Distinct);
  read_projection(p, parts);
  p.expect_keyword(Keyword::From, "FROM");
  parts.target = parse_from_target(p);
  if (p.eat_keyword(Keyword::Where)) parts.conditions = parse_where_conditions(p);
  if (p.eat_keyword(Keyword::Group)) {
    p.expect_keyword(Keyword::By, "BY");
    do {
      parts.group_columns.push_back(p.expect_ident());
    } while (p.eat(TokenKind::Comma));
    // With `SELECT *` or scores alone there are no columns to check.
    if (!parts.columns.empty()) check_grouped(parts);
  }
  if (p.eat_keyword(Keyword::Having)) {
    parts.having = parse_where_conditions(p);
    // HAVING shares the WHERE grammar, so predicates that rely on an index parse without complaint
    // and have to be refused afterwards.
    refuse_index_predicates(parts.having, "HAVING");
  }
  if (p.eat_keyword(Keyword::Order)) {
    p.expect_keyword(Keyword::By, "BY");
    parts.ordering = read_ordering(p);
  }
  read_paging(p, parts);
  expect_end(p);
  // Must run before push_tail_steps below, which takes the scores and the ordering by move.
  resolve_order_alias(parts);

  StepList steps = source_and_where_steps(std::move(parts.target), std::move(parts.conditions));
  push_group_steps(steps, std::move(parts.group_columns), std::move(parts.having), parts.distinct);
  push_tail_steps(steps, std::move(parts.ordering), parts.offset, parts.limit, std::move(parts.scores),
                  std::move(parts.columns));
  return steps;
}

void push_group_steps(StepList& steps, std::vector<std::string> group_columns, WhereList having, bool distinct) {
  // Groups must exist before HAVING can filter them, and duplicates are removed from what is left.
  if (!group_columns.empty()) steps.push_back(Step::GroupBy{std::move(group_columns)});
  if (!having.empty()) steps.push_back(Step::Having{compile_conditions(std::move(having))});
  if (distinct) steps.push_back(Step::Distinct{});
}

void push_tail_steps(StepList& steps, std::optional<OrderSpec> ordering, std::optional<std::uint64_t> offset,
                     std::optional<std::uint64_t> limit, std::vector<ScoreProjection> scores,
                     std::vector<Column> columns) {
  // Sorting precedes projection so that a row can be ordered by a field it does not output.
  if (ordering) {
    std::visit(
        [&](auto&& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, OrderSpec::Fields>) {
            steps.push_back(Step::Sort{std::move(o.keys)});
          } else if constexpr (std::is_same_v<T, OrderSpec::Vector>) {
            steps.push_back(Step::SortByVector{std::move(o.field), std::move(o.query), o.metric});
          } else {
            steps.push_back(Step::SortByExpr{std::move(o.expr), o.ascending});
          }
        },
        std::move(ordering->v));
  }
  // Skip goes before Take whichever clause was written first: `LIMIT 10 OFFSET 20` drops 20 rows
  // and keeps the next 10. Reversed, it would take 10 and then drop them. `LIMIT 0` still emits a
  // Take of 0, as presence is tested, not the value.
  if (offset) steps.push_back(Step::Skip{*offset});
  if (limit) steps.push_back(Step::Take{*limit});
  // Scores are computed before Select narrows the row, while the fields they read are still there.
  if (!scores.empty()) steps.push_back(Step::ScoreProject{std::move(scores)});
  if (!columns.empty()) steps.push_back(Step::Select{std::move(columns)});
}

// First holds the distance conditions, second the rest, which is the order push_self_sourced
// expects.
std::pair<WhereList, WhereList> split_distance_conditions(WhereList conditions) {
  return split_by(std::move(conditions), is_distance_condition);
}

std::pair<WhereList, WhereList> split_vector_near_conditions(WhereList conditions) {
  return split_by(std::move(conditions), is_vector_near_condition);
}

}  // namespace varnoke::sql

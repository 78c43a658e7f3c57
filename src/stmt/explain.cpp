/*
 * Describes queries as JSON rows instead of returning their results. A text is parsed into one of
 * several plan forms: a step pipeline gets one row per step, with a label built from the step's
 * own fields and an index mark taken from the access plan, while a graph or join form gets a
 * single summary row. The analyzing variant first runs the text under a trace, then builds the
 * same rows, matches the traced routes to them by step position and appends a row of totals. That
 * order matters, since the routes exist only after the run and can be attached only to rows
 * already built.
 */
#include "stmt/explain.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_value.h"
#include "core/database.h"
#include "exec/access_path.h"
#include "exec/rows.h"
#include "exec/step_kinds.h"
#include "graph/driver.h"
#include "graph/shortest.h"
#include "sql/query.h"
#include "stmt/routing.h"

namespace varnoke::stmt {

namespace {

// The shortest decimal text that reads back to `v`, never with an exponent; integral values
// without a fractional part.
std::string number_text(double v) {
  // NaN and the infinities are settled first, so their spelling is fixed here and the sign of a
  // NaN is not shown.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation needs room for the extremes: the largest double has 309 digits before the
  // point, and the smallest magnitudes need a little over 320 places after it. With sign and point
  // that stays below 400 characters, which is why the error code is not looked at. For example,
  // 2.50 gives "2.5", 3.0 gives "3" and 1e21 gives a 1 followed by 21 zeros.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, end);
}

// An integer bound as its digits, a float bound as above.
std::string number_text(const ExactNumber& v) {
  // An integer is printed from its exact value, because a double cannot hold every integer above
  // 2^53: 9007199254740993 would come out as 9007199254740992 if it went through the
  // approximation.
  return v.is_integer() ? json::to_string(v.value()) : number_text(v.approx);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    // The separator goes in front of a part once there is text before it, so "a" and "b" give "a,
    // b", and an empty list gives an empty string.
    if (!out.empty()) out.append(", ");
    out.append(part);
  }
  return out;
}

std::vector<std::string> column_names(const std::vector<Column>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const Column& column : columns) names.push_back(column.name());
  return names;
}

// The pointer borrows the field name from inside the step, so a label must not outlive the steps
// it was made from. Null means that the index question is not asked on account of a field.
struct Label {
  std::string step;
  std::string detail;
  const std::string* indexed_field = nullptr;  // the field of a step the index rule applies to
};

std::uint64_t member_count(const Database& db, std::uint64_t hash) {
  // A hash without a member list counts as 0 rows. Otherwise the count is the distance across the
  // id range, taken when the row is made, so it is the current number of members and not an
  // estimate.
  IdListView members = db.collection_members_of(hash);
  if (!members) return 0;
  return static_cast<std::uint64_t>(std::distance(members.ids().begin(), members.ids().end()));
}

// The bound goes through the exact overload, so a large integer keeps all its digits: field "age",
// operator ">=" and bound 18 give "age >= 18".
std::string compare(const std::string& field, std::string_view op, const ExactNumber& bound) {
  return field + " " + std::string(op) + " " + number_text(bound);
}

// Picks the texts by the step's type alone. "Index Scan" therefore names a kind of condition an
// index could serve, not proof that one does; explain_steps asks the access plan for that. The
// branches that pass the address of the field opt in to that question, while conditions such as !=
// and LIKE leave it null and are labelled as filters.
Label label_of(const Database& db, const Step& step) {
  return std::visit(
      [&](const auto& s) -> Label {
        using T = std::decay_t<decltype(s)>;
        using S = Step;
        // The chain is resolved at compile time, and its last branch takes whatever type no
        // earlier one named, reading its columns as a projection. A new step kind without a branch
        // of its own fails to compile unless it has a fitting columns member, in which case it
        // would be shown as "Project".
        if constexpr (std::is_same_v<T, S::One>) return {"Scan", "lookup slug hash " + std::to_string(s.id)};
        else if constexpr (std::is_same_v<T, S::Many>) return {"Scan", std::to_string(s.ids.size()) + " hashes"};
        else if constexpr (std::is_same_v<T, S::Collection>)
          return {"Seq Scan", "collection (" + std::to_string(member_count(db, s.hash)) + " rows)"};
        else if constexpr (std::is_same_v<T, S::All>) return {"Seq Scan", "all nodes"};
        else if constexpr (std::is_same_v<T, S::Forward>)
          return {"Forward", "edge type " + std::to_string(s.type_hash)};
        else if constexpr (std::is_same_v<T, S::Backward>)
          return {"Backward", "edge type " + std::to_string(s.type_hash)};
        else if constexpr (std::is_same_v<T, S::Hops>) return {"BFS", "up to " + std::to_string(s.limit) + " hops"};
        else if constexpr (std::is_same_v<T, S::HopsTyped>)
          return {"BFS Typed", "type " + std::to_string(s.type_hash) + " depth " + std::to_string(s.min_depth) + ".." +
                                   std::to_string(s.max_depth)};
        else if constexpr (std::is_same_v<T, S::Leaves>) return {"Filter", "leaf nodes only"};
        else if constexpr (std::is_same_v<T, S::Roots>) return {"Filter", "root nodes only"};
        else if constexpr (std::is_same_v<T, S::WhereEq>)
          return {"Index Scan", s.field + " = " + json::to_string(s.value), &s.field};
        else if constexpr (std::is_same_v<T, S::WhereNeq>)
          return {"Filter", s.field + " != " + json::to_string(s.value)};
        else if constexpr (std::is_same_v<T, S::WhereGt>)
          return {"Index Scan", compare(s.field, ">", s.bound), &s.field};
        else if constexpr (std::is_same_v<T, S::WhereLt>)
          return {"Index Scan", compare(s.field, "<", s.bound), &s.field};
        else if constexpr (std::is_same_v<T, S::WhereGte>)
          return {"Index Scan", compare(s.field, ">=", s.bound), &s.field};
        else if constexpr (std::is_same_v<T, S::WhereLte>)
          return {"Index Scan", compare(s.field, "<=", s.bound), &s.field};
        else if constexpr (std::is_same_v<T, S::WhereBetween>)
          return {"Index Scan", s.field + " BETWEEN " + number_text(s.low) + " AND " + number_text(s.high), &s.field};
        else if constexpr (std::is_same_v<T, S::WhereIn>)
          return {"Index Scan", s.field + " IN (" + std::to_string(s.values.size()) + " values)", &s.field};
        else if constexpr (std::is_same_v<T, S::ArrayContains>)
          return {"Filter", s.field + " @> (" + std::to_string(s.values.size()) + " values)"};
        else if constexpr (std::is_same_v<T, S::Like>)
          return {"Filter", s.field + (s.case_insensitive ? " ILIKE '" : " LIKE '") + s.pattern + "'"};
        else if constexpr (std::is_same_v<T, S::StDWithin>)
          return {"Spatial Filter",
                  "ST_DWithin(" + number_text(s.lat) + "," + number_text(s.lon) + "," + number_text(s.radius_m) + "m)"};
        else if constexpr (std::is_same_v<T, S::StContainsPoint>)
          return {"Spatial Filter", "ST_Contains(POINT(" + number_text(s.lat) + "," + number_text(s.lon) + "))"};
        else if constexpr (std::is_same_v<T, S::StWithin>) return {"Spatial Filter", "ST_Within(polygon)"};
        else if constexpr (std::is_same_v<T, S::StContains>) return {"Spatial Filter", "ST_Contains(polygon)"};
        else if constexpr (std::is_same_v<T, S::StIntersects>) return {"Spatial Filter", "ST_Intersects(polygon)"};
        else if constexpr (std::is_same_v<T, S::StDistance>)
          return {"Spatial Filter", "ST_Distance(" + s.field + "," + number_text(s.lat) + "," + number_text(s.lon) +
                                        ") < " + number_text(s.limit_m) + "m"};
        else if constexpr (std::is_same_v<T, S::StLength>)
          return {"Spatial Filter", "ST_Length(" + s.field + ") > " + number_text(s.min_m) + "m"};
        else if constexpr (std::is_same_v<T, S::StPerimeter>)
          return {"Spatial Filter", "ST_Perimeter(" + s.field + ") > " + number_text(s.min_m) + "m"};
        else if constexpr (std::is_same_v<T, S::StArea>)
          return {"Spatial Filter", "ST_Area(" + s.field + ") > " + number_text(s.min_m2) + "m\u00b2"};
        else if constexpr (std::is_same_v<T, S::VectorNear>)
          return {"Vector Scan", s.field + " top-" + std::to_string(s.k) + " nearest"};
        else if constexpr (std::is_same_v<T, S::SearchFilter>)
          return {"Search Filter", s.typo ? "SEARCH('" + s.query + "', typo => " + std::to_string(*s.typo) + ")"
                                          : "SEARCH('" + s.query + "')"};
        else if constexpr (std::is_same_v<T, S::Bm25Filter>)
          return {"BM25 Filter", s.field + " match '" + s.query + "' score > " + number_text(s.threshold)};
        else if constexpr (std::is_same_v<T, S::ScoreProject>)
          return {"Score Project", std::to_string(s.projections.size()) + " projection(s)"};
        else if constexpr (std::is_same_v<T, S::WhereIsNull>)
          return {"Filter", s.field + (s.negated ? " IS NOT NULL" : " IS NULL")};
        else if constexpr (std::is_same_v<T, S::WhereNot>) return {"Filter", "NOT (...)"};
        else if constexpr (std::is_same_v<T, S::WhereOr>)
          return {"Filter", "OR (" + std::to_string(s.branches.size()) + " branches)"};
        else if constexpr (std::is_same_v<T, S::Intersect>)
          return {"Intersect", std::to_string(s.steps.size()) + " branches"};
        else if constexpr (std::is_same_v<T, S::Union>) return {"Union", std::to_string(s.steps.size()) + " branches"};
        else if constexpr (std::is_same_v<T, S::Subtract>)
          return {"Subtract", std::to_string(s.steps.size()) + " branches"};
        else if constexpr (std::is_same_v<T, S::GroupBy>) return {"GroupBy", join(s.columns)};
        else if constexpr (std::is_same_v<T, S::Having>) return {"Having", "filter"};
        else if constexpr (std::is_same_v<T, S::Distinct>) return {"Distinct", "deduplicate"};
        else if constexpr (std::is_same_v<T, S::Sort>) {
          // Keys keep their order, since the first one decides before the next is looked at: name
          // ascending, then age descending, reads "name ASC, age DESC".
          std::vector<std::string> keys;
          for (const SortKey& key : s.keys) keys.push_back(key.column + (key.ascending ? " ASC" : " DESC"));
          return {"Sort", join(keys)};
        } else if constexpr (std::is_same_v<T, S::SortByVector>) return {"Vector Sort", s.field};
        else if constexpr (std::is_same_v<T, S::SortByExpr>) return {"Score Sort", s.ascending ? "ASC" : "DESC"};
        else if constexpr (std::is_same_v<T, S::Skip>) return {"Offset", std::to_string(s.count)};
        else if constexpr (std::is_same_v<T, S::Take>) return {"Limit", std::to_string(s.count)};
        else return {"Project", join(column_names(s.columns))};
      },
      step.v);
}

// The one row of a graph form: "step", "detail" when the form has one, and "index" when the route
// it runs by narrows a condition's nodes through an ordered index.
HitRow graph_row(std::string step, std::optional<std::string> detail, bool indexed = false) {
  // Members that do not apply are left out rather than set to null, so a reader tests for their
  // presence. There is no "seq" here, which keeps mark_routes from giving such a row a route.
  json::Object row;
  row.set("step", json::Value(std::move(step)));
  if (detail) row.set("detail", json::Value(std::move(*detail)));
  if (indexed) row.set("index", json::Value("btree"));
  return HitRow{std::string(), json::Value(std::move(row)), 0, std::nullopt};
}

std::string_view route_text(RanRoute route) {
  // Without a default case, a compiler that warns about unhandled enumerators can point at a route
  // added later. The return after the switch covers a value outside the listed ones with an empty
  // text.
  switch (route) {
    case RanRoute::IndexWalk: return "index walk";
    case RanRoute::Sort: return "sort";
    case RanRoute::KeyLookup: return "key lookup";
    case RanRoute::Members: return "members";
    case RanRoute::NumberColumn: return "number column";
  }
  return {};
}

// Gives each step row whose step the run noted a "route" member saying how it ran; where the run
// noted a step twice (the steps ran again after an index walk came out short), the later note holds.
void mark_routes(std::vector<HitRow>& rows, const IndexUseTrace& trace) {
  // Notes are applied in the order the trace gives them, and setting "route" again overwrites the
  // earlier text; that is how the later note wins.
  for (const auto& [pos, route] : trace.routes()) {
    for (HitRow& row : rows) {
      // Rows are matched by the "seq" they carry and not by their place in the vector, so a row
      // without one is passed over. The value is dereferenced unchecked: each row handed in must
      // hold one.
      const json::Value* seq = row.value->get("seq");
      if (seq != nullptr && seq->as_u64() == pos) row.value->as_object().set("route", json::Value(route_text(route)));
    }
  }
}

}  // namespace

// The "index" member marks the comparison steps an ordered index serves in the access plan the
// rows are made by (for grouped and DISTINCT rows, the plan of their node set), the GroupBy step
// the group walk answers from the group field's index, the set steps an ordered index serves a
// step of the sub-query of, and the Score Sort its BM25 top-k route serves.
std::vector<HitRow> explain_steps(const Database& db, std::span<const Step> steps) {
  // One plan is chosen for the whole pipeline and consulted for every step, so the marks of all
  // rows describe the same way of running it.
  const AccessPlan plan = choose_access(db, steps);
  std::vector<HitRow> rows;
  for (std::size_t seq = 0; seq < steps.size(); ++seq) {
    Label label = label_of(db, steps[seq]);
    // The plan is asked only about steps that can carry the mark: those whose label names an
    // indexed field, and the grouping and set steps, which have no single field to point to. For
    // other steps the mark stays off without a question.
    const bool marked = label.indexed_field != nullptr ||
                        step_is<Step::GroupBy, Step::Intersect, Step::Union, Step::Subtract>(steps[seq]);
    const bool indexed = marked && plan.ordered_index_serves_rows(seq);
    // Equality also states the answer in its text, in both cases, so a condition no index serves
    // reads like "age = 5 (index: false)". The other comparisons show it only through the "index"
    // member.
    if (std::holds_alternative<Step::WhereEq>(steps[seq].v))
      label.detail += indexed ? " (index: true)" : " (index: false)";
    json::Object row;
    row.set("step", json::Value(std::move(label.step)));
    row.set("detail", json::Value(std::move(label.detail)));
    // The position counts from 0 in the given pipeline. It is the key mark_routes later compares
    // with the traced positions, so it must stay the step's own index.
    row.set("seq", json::Value(static_cast<std::uint64_t>(seq)));
    if (indexed) row.set("index", json::Value("btree"));
    // The Score Sort the BM25 index's own top-k answers.
    if (plan.access == PipelineAccess::Bm25TopK && plan.bm25_top.sort_at == seq) row.set("index", json::Value("bm25"));
    rows.push_back(HitRow{std::string(), json::Value(std::move(row)), 0, std::nullopt});
  }
  return rows;
}

std::vector<HitRow> explain_plan(const Database& db, std::string_view text) {
  // No parameter values are given, so the text has to parse on its own.
  sql::QueryPlan plan = sql::parse_query(text, {});
  return std::visit(
      [&](const auto& form) -> std::vector<HitRow> {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, sql::QueryPlan::Steps>) {
          return explain_steps(db, form.steps);
        } else if constexpr (std::is_same_v<T, sql::QueryPlan::Match>) {
          // The three counts come from the parsed query, not from a run. Two patterns, three
          // returned items and no GROUP BY give "hops: 2, returns: 3, group_by: 0"; an absent
          // GROUP BY counts as 0.
          const sql::MatchQuery& query = form.query;
          HitRow row = graph_row("MATCH Aggregate",
                                 "hops: " + std::to_string(query.patterns.size()) +
                                     ", returns: " + std::to_string(query.items.size()) +
                                     ", group_by: " + std::to_string(query.group_by ? query.group_by->size() : 0),
                                 graph::match_narrows_by_index(db, query));
          // A chain walked from its other end names the variable the walk starts from.
          if (std::optional<std::string> start = graph::match_walk_start(db, query)) {
            row.value->as_object().set("start", json::Value(std::move(*start)));
          }
          return {std::move(row)};
        } else if constexpr (std::is_same_v<T, sql::QueryPlan::MatchUnion>) {
          // The arms share one row, so a single arm that narrows through an index is enough to
          // mark it; the row does not say which arm it was.
          const bool indexed = std::any_of(form.arms.begin(), form.arms.end(), [&](const sql::MatchQuery& arm) {
            return graph::match_narrows_by_index(db, arm);
          });
          return {graph_row("MATCH Aggregate UNION", "arms: " + std::to_string(form.arms.size()), indexed)};
        } else if constexpr (std::is_same_v<T, sql::QueryPlan::Shortest>) {
          return {graph_row("Shortest Path", std::nullopt)};
        } else {
          // The last branch takes the one form left over and relies on it having a query member.
          return {graph_row("Multi-FROM Join", std::nullopt, graph::multi_from_narrows_by_index(db, form.query))};
        }
      },
      plan.v);
}

std::vector<HitRow> explain_analyze(const Database& db, std::string_view text) {
  // The trace is not passed to the run; it has to be alive while the query executes to gather the
  // notes. It must be created before the run and kept until mark_routes has read it.
  const IndexUseTrace trace;
  const auto start = std::chrono::steady_clock::now();
  // The query is executed in full, but only its row count is kept. As it starts from the text,
  // parsing is part of the measured time. A query that fails throws here, before any row is built.
  const std::size_t count = execute_pipeline(run_query(db, text)).size();
  // The clock is read before explain_plan is called, so the second parse and the choice of a plan
  // for display are not counted.
  const auto elapsed = std::max(std::chrono::steady_clock::now() - start, std::chrono::steady_clock::duration::zero());
  std::vector<HitRow> rows = explain_plan(db, text);
  mark_routes(rows, trace);
  char ms[64];
  // Milliseconds with three decimals, passed on as text: 1.23456 ms becomes "1.235".
  std::snprintf(ms, sizeof ms, "%.3f", std::chrono::duration<double, std::milli>(elapsed).count());
  json::Object last;
  last.set("step", json::Value("Actual Results"));
  last.set("rows", json::Value(static_cast<std::uint64_t>(count)));
  last.set("time_ms", json::Value(ms));
  // Added after the routes are marked, and without a "seq", since it describes the whole run and
  // not a step.
  rows.push_back(HitRow{std::string(), json::Value(std::move(last)), 0, std::nullopt});
  return rows;
}

}  // namespace varnoke::stmt

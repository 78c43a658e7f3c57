/*
 * Runs one MATCH query to its unordered result objects. execute_match picks a route, hands staged
 * or pattern-free queries to execute_stages, tries a shortcut when the route names one, and
 * otherwise walks the pattern in execute_walk. The walk goes from start nodes to path rows, drops
 * rows by conditions and filters, binds what is left to variables and projects it. Work is pulled
 * as early as it can go: conditions are settled on nodes before binding, and LIMIT cuts rows as
 * soon as nothing later can drop or merge them. Routes refer to a query's conditions by address,
 * so a route is valid only with the query object it was chosen for.
 */
#include "graph/match.h"

#include <algorithm>

#include "common/flat_table.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "exec/score_steps.h"
#include "geo/geodesic.h"
#include "graph/binding.h"
#include "graph/candidates.h"
#include "graph/count_shortcuts.h"
#include "graph/key_route.h"
#include "graph/match_route.h"
#include "graph/path_aggregates.h"
#include "graph/row_exprs.h"
#include "graph/shortcut_answers.h"
#include "graph/tuple_groups.h"
#include "plan/value_order.h"

namespace varnoke::graph {

namespace {

using sql::MatchCond;
using sql::MatchQuery;

using Positions = VariablePositions;

// Maps each pattern variable to its index in PathRow::targets. A variable bound by several
// elements keeps the last one: with elements b, c, b it maps to 2. The start variable is absent
// unless an element binds it again.
Positions variable_positions(const MatchQuery& q) {
  Positions pos;
  for (std::size_t i = 0; i < q.patterns.size(); ++i) pos[q.patterns[i].variable] = i;
  return pos;
}

bool is_literal(const MatchCond& cond) { return std::holds_alternative<json::Value>(cond.value); }

// Whether a single hop names its edge: the rows then record the edges they take.
bool binds_edges(const MatchQuery& q) {
  return std::any_of(q.patterns.begin(), q.patterns.end(),
                     [](const sql::PatternElem& e) { return e.edge_variable && e.max_hops == 1; });
}

// Whether an item reads the path variable other than by length(p) or nodes(p).
bool reads_relationships(const MatchQuery& q) {
  return q.path_var && std::any_of(q.items.begin(), q.items.end(), [&](const sql::ReturnItem& item) {
           const bool length_or_nodes = item.expr.kind == sql::ReturnExpr::Kind::PathInfo && item.expr.selector != 2;
           return return_item_refs_var(item, *q.path_var) && !length_or_nodes;
         });
}

// One aggregating item is enough: plain items beside it are then projected over all rows into the
// same single object.
bool ungrouped_aggregate(const MatchQuery& q) {
  return !q.group_by &&
         std::any_of(q.items.begin(), q.items.end(), [](const sql::ReturnItem& i) { return i.expr.is_aggregate(); });
}

// The distinct node ids rows bind at one position, in first-seen order.
std::vector<NodeId> distinct_targets(std::span<const PathRow> rows, std::size_t at) {
  FlatSet<NodeId> seen;
  std::vector<NodeId> ids;
  for (const PathRow& row : rows) {
    // The set only answers whether an id is new; the vector keeps the order, which does not depend
    // on hashing.
    if (seen.insert(row.targets[at]).second) ids.push_back(row.targets[at]);
  }
  return ids;
}

// Conditions with a literal on pattern variables, decided on the nodes' members before any binding;
// a filter keeps its index ids for every batch of rows it is given.
class NodeValueFilter {
 public:
  NodeValueFilter(const Database& db, std::span<const CondRoute> conds)
      : db_(db), conds_(conds), narrowing_(db, conds) {
    // Gathers each position once, so that several conditions on one variable are tested together
    // in keep_passing.
    for (const CondRoute& placed : conds) {
      if (std::find(positions_.begin(), positions_.end(), placed.position) == positions_.end())
        positions_.push_back(placed.position);
    }
  }

  // Narrows the rows through the indexes first, then goes position by position: the distinct nodes
  // there are tested against all conditions of that position, and rows whose node failed are
  // erased. With 1000 rows running through 3 nodes, 3 nodes are tested, not 1000. Each position
  // sees only the rows the earlier ones left.
  void keep_passing(std::vector<PathRow>& rows) {
    if (conds_.empty() || rows.empty()) return;
    narrowing_.narrow(rows);
    for (std::size_t at : positions_) {
      // An earlier position or the narrowing may have dropped everything, and the remaining
      // positions then have no nodes to test.
      if (rows.empty()) return;
      std::vector<const MatchCond*> here;
      for (const CondRoute& placed : conds_) {
        if (placed.position == at) here.push_back(placed.cond);
      }
      const FlatSet<NodeId> passing = nodes_passing(db_, here, distinct_targets(rows, at));
      std::erase_if(rows, [&](const PathRow& row) { return !passing.contains(row.targets[at]); });
    }
  }

 private:
  const Database& db_;
  // Not owned: the route's condition list must outlive the filter.
  std::span<const CondRoute> conds_;
  IndexNarrowing narrowing_;
  std::vector<std::size_t> positions_;
};

// Pattern variables the projection, grouping and conditions read; none means every variable.
std::optional<SafeHashSet<std::string>> wanted_variables(const MatchQuery& q) {
  SafeHashSet<std::string> wanted;
  for (const sql::PatternElem& elem : q.patterns) {
    bool used = std::any_of(q.items.begin(), q.items.end(),
                            [&](const sql::ReturnItem& item) { return return_item_refs_var(item, elem.variable); });
    used =
        used || std::any_of(q.conds.begin(), q.conds.end(), [&](const MatchCond& c) { return c.var == elem.variable; });
    if (q.group_by) {
      for (const auto& pair : *q.group_by) used = used || pair.first == elem.variable;
    }
    if (used) wanted.insert(elem.variable);
  }
  // An empty set would read as no variable wanted, while callers take none as every variable; a
  // query such as one returning only a path therefore binds all of them.
  if (wanted.empty()) return std::nullopt;
  return wanted;
}

// `decided`: whether a condition was decided before the expansion (it needs no binding).
template <class Decided>
bool start_var_needed(const MatchQuery& q, const Positions& pos, const Decided& decided) {
  // When a pattern element binds the start's name again, the name stands for that element's node,
  // so the start needs no binding of its own.
  if (!q.start_var || pos.contains(*q.start_var)) return false;
  const std::string& v = *q.start_var;
  bool needed =
      std::any_of(q.items.begin(), q.items.end(), [&](const sql::ReturnItem& i) { return return_item_refs_var(i, v); });
  // A condition already decided on the start nodes does not count as a use, which can save the
  // binding altogether.
  needed = needed ||
           std::any_of(q.conds.begin(), q.conds.end(), [&](const MatchCond& c) { return c.var == v && !decided(c); });
  if (q.group_by) {
    for (const auto& pair : *q.group_by) needed = needed || pair.first == v;
  }
  return needed;
}

// Counts over path rows without binding them: COUNT(*), COUNT(DISTINCT v.f) and NOW() only, every
// variable a pattern variable and every condition already decided. A distinct count needs each node
// once, whatever the number of rows through it.
bool counts_only(const MatchQuery& q, const Positions& pos, bool all_on_pattern) {
  using K = sql::ReturnExpr::Kind;
  // The check for no items matters because all_of holds for an empty list.
  if (q.group_by || !all_on_pattern || q.items.empty()) return false;
  return std::all_of(q.items.begin(), q.items.end(), [&](const sql::ReturnItem& i) {
    return i.expr.kind == K::CountStar || i.expr.kind == K::Now ||
           (i.expr.kind == K::CountDistinct && pos.contains(i.expr.var));
  });
}

// COUNT(DISTINCT v.f) over the nodes; `v.*` reads whole payloads (an unreadable one counts as null).
std::uint64_t count_distinct_members(const Database& db, std::span<const NodeId> ids, const std::string& field) {
  // A single field is left to distinct_texts; the loop below serves only whole payloads, compared
  // by their serialised text. An unreadable payload shares the text "null" with a payload that is
  // a JSON null, so the two count as one value.
  if (field != "*") return distinct_texts(db, ids, field);
  SafeHashSet<std::string> seen;
  for (NodeId id : ids) {
    std::optional<json::Value> value = db.node_payload_value(id);
    seen.insert(value ? json::to_string(*value) : "null");
  }
  return seen.size();
}

json::Object count_rows(const Database& db, const MatchQuery& q, const Positions& pos, std::span<const PathRow> rows) {
  json::Object obj;
  for (const sql::ReturnItem& item : q.items) {
    if (item.expr.kind == sql::ReturnExpr::Kind::CountStar) {
      // Each row is one match, so the row count must not have been cut to the LIMIT before this
      // point.
      obj.set(item.alias, json::Value(std::uint64_t{rows.size()}));
      continue;
    }
    if (item.expr.kind == sql::ReturnExpr::Kind::Now) {
      obj.set(item.alias, eval_row_expr(item.expr, {}));
      continue;
    }
    // Many rows may pass through one node, so the ids are made distinct first and each node is
    // read once; equal values on different nodes are merged afterwards.
    const std::vector<NodeId> ids = distinct_targets(rows, pos.at(item.expr.var));
    obj.set(item.alias, json::Value(count_distinct_members(db, ids, item.expr.field)));
  }
  return obj;
}

}  // namespace

std::vector<json::Object> project_match_rows(const MatchQuery& q, std::span<const BindingRow> rows) {
  if (q.group_by) return project_groups(rows, q.items, *q.group_by);
  std::vector<json::Object> out;
  if (ungrouped_aggregate(q)) {
    // All rows go to project_return_item as one group. This also holds for no rows, where the
    // group is empty and one object still comes out.
    std::vector<const BindingRow*> all;
    all.reserve(rows.size());
    for (const BindingRow& row : rows) all.push_back(&row);
    json::Object obj;
    for (const sql::ReturnItem& item : q.items) project_return_item(obj, item, all);
    out.push_back(std::move(obj));
    return out;
  }
  out.reserve(rows.size());
  for (const BindingRow& row : rows) {
    // A group of one row lets the same projection function serve both the plain and the
    // aggregating form.
    const BindingRow* one[] = {&row};
    json::Object obj;
    for (const sql::ReturnItem& item : q.items) project_return_item(obj, item, one);
    out.push_back(std::move(obj));
  }
  return out;
}

namespace {

bool compare_score(double score, CondOp op, double threshold) {
  switch (op) {
    case CondOp::Eq: return score == threshold;
    case CondOp::Neq: return score != threshold;
    case CondOp::Lt: return score < threshold;
    case CondOp::Gt: return score > threshold;
    case CondOp::Lte: return score <= threshold;
    case CondOp::Gte: return score >= threshold;
    // A text pattern has no meaning against a number, so no score passes.
    case CondOp::ILike: return false;
  }
  return false;
}

// As the ST_DWITHIN condition of a plain SELECT decides it: the node's geometry measured part by
// part (parts_within_distance), a point straight from its meta.
bool within(const Database& db, const sql::MatchFilter::StDWithin& filter, NodeId node) {
  NodeView view = db.node_data(node);
  // A node without spatial meta fails the filter before its payload is read.
  if (!view || view->spatial_meta == nullptr) return false;
  const SpatialMeta& m = *view->spatial_meta;
  // A box whose corners coincide is a point, so its corner is the geometry itself and the payload
  // need not be parsed. Any extent in latitude or longitude takes the slower way below.
  if (m.bbox_min_lat == m.bbox_max_lat && m.bbox_min_lon == m.bbox_max_lon) {
    return vincenty_distance(m.bbox_min_lat, m.bbox_min_lon, filter.lat, filter.lon) <= filter.radius_m;
  }
  const std::optional<json::Value> payload = db.node_payload_value(node);
  const json::Value* geometry = payload ? find_geometry(*payload) : nullptr;
  return geometry != nullptr &&
         parts_within_distance(geometry_parts(*geometry), filter.lat, filter.lon, filter.radius_m);
}

}  // namespace

MatchFilters::MatchFilters(const Database& db, std::span<const sql::MatchFilter> filters,
                           std::span<const Bm25FieldIndex> bm25)
    : db_(db), filters_(filters) {
  // A set, so that two comparisons on one field and query, such as a score above 0.5 and below 2,
  // share one scoring pass.
  Bm25PairSet pairs;
  for (const sql::MatchFilter& filter : filters) {
    if (const auto* term = std::get_if<sql::MatchFilter::Bm25>(&filter.v)) pairs.emplace(term->field, term->query);
  }
  if (!pairs.empty()) bm25_ = bm25_score_maps(bm25, pairs);
}

// The filters are joined by AND and the first failure decides. The filters span is not owned and
// must still be alive here.
bool MatchFilters::passes(NodeId node) const {
  for (const sql::MatchFilter& filter : filters_) {
    if (const auto* bm25 = std::get_if<sql::MatchFilter::Bm25>(&filter.v)) {
      // A missing score map or a node missing from it leaves 0, which is still compared: such a
      // node fails "> 0" but passes "< 1".
      double score = 0;
      const auto scores = bm25_.find(std::pair<std::string_view, std::string_view>(bm25->field, bm25->query));
      if (scores != bm25_.end()) {
        if (const auto it = scores->second.find(node); it != scores->second.end()) score = it->second;
      }
      if (!compare_score(score, bm25->op, bm25->threshold)) return false;
    } else if (!within(db_, std::get<sql::MatchFilter::StDWithin>(filter.v), node)) {
      return false;
    }
  }
  return true;
}

void apply_match_filters(const Database& db, std::span<const sql::MatchFilter> filters,
                         std::span<const Bm25FieldIndex> bm25, std::vector<PathRow>& rows) {
  if (filters.empty()) return;
  const MatchFilters check(db, filters, bm25);
  // Rows made without pattern elements have no targets, so their start node is also their last
  // one.
  std::erase_if(
      rows, [&](const PathRow& row) { return !check.passes(row.targets.empty() ? row.start : row.targets.back()); });
}

std::vector<PathRow> matched_paths(const Database& db, const MatchQuery& q, const MatchRoute& route,
                                   std::span<const NodeId> starts, ExpansionBudget& budget) {
  std::vector<PathRow> rows;
  if (q.patterns.empty()) {
    // With no elements to expand, each start becomes a row with no targets.
    rows.resize(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) rows[i].start = starts[i];
  } else {
    ExpandOptions options;
    options.record_paths = true;
    options.record_edges = binds_edges(q);
    rows = expand_pattern(db, starts, q.patterns, options, budget);
  }
  // Conditions on single nodes go first, so the function filters, which may measure geometries,
  // see fewer rows.
  NodeValueFilter(db, route.conds).keep_passing(rows);
  apply_match_filters(db, q.filters, route.filter_bm25, rows);
  // Compares addresses, not contents: the route must have been chosen for this very query object,
  // as with a copy no condition would be recognised as placed.
  const auto placed = [&](const MatchCond& cond) {
    const auto is = [&](const CondRoute& r) { return r.cond == &cond; };
    return std::any_of(route.conds.begin(), route.conds.end(), is) ||
           std::any_of(route.start_conds.begin(), route.start_conds.end(), is);
  };
  // What the route placed nowhere needs bound variables, for instance a condition that does not
  // compare with a literal. Only the variables these conditions name are asked for.
  std::vector<MatchCond> late;
  SafeHashSet<std::string> named;
  for (const MatchCond& cond : q.conds) {
    if (placed(cond)) continue;
    late.push_back(cond);
    named.insert(cond.var);
  }
  if (late.empty() || rows.empty()) return rows;
  BindOptions bind;
  bind.start_var = q.start_var;
  bind.edges_wanted = true;
  bind.wanted = std::move(named);
  const std::vector<BindingRow> bound = build_binding_rows(db, rows, q.patterns, bind);
  std::size_t at = 0;
  // Binding row i belongs to path row i. The counter is captured by reference and moves once per
  // tested row, so the pairing rests on rows being visited once each, front to back, and on
  // build_binding_rows returning a row for each path row.
  std::erase_if(rows, [&](const PathRow&) { return !row_matches_conds(late, bound[at++]); });
  return rows;
}

std::optional<std::string> match_turned_start(const Database& db, const MatchQuery& q) {
  // Mirrors the choices at the head of execute_match without running anything; a change to the
  // order of tests there has to be repeated here.
  if (q.stages || q.patterns.empty() || choose_match_route(db, q).shortcut != MatchShortcut::ChainCounts) {
    return std::nullopt;
  }
  const std::optional<MatchQuery> turned = turned_chain(db, q);
  if (!turned) return std::nullopt;
  return turned->start_var;
}

bool match_runs_narrowed(const Database& db, const MatchQuery& q) {
  return !q.stages && !q.patterns.empty() && choose_match_route(db, q).index_narrowing();
}

namespace {

MatchResult execute_walk(const Database& db, const MatchQuery& q, const MatchRoute& route, ExpansionBudget& budget);

}  // namespace

MatchResult execute_match(const Database& db, const MatchQuery& q, ExpansionBudget& budget, const TopRows* top) {
  const MatchRoute route = choose_match_route(db, q);
  // Has to come before the shortcuts and the walk: execute_walk takes the end of the pattern list
  // minus one and so needs at least one element.
  if (q.stages || q.patterns.empty()) return execute_stages(db, q, route.filter_bm25, budget);
  if (route.shortcut == MatchShortcut::ChainCounts) {
    // Tries the chain from its other end first. The turned query is a separate object, so it gets
    // its own route and its own start nodes. If it gives no answer, control falls through to the
    // query as written.
    if (const std::optional<MatchQuery> turned = turned_chain(db, q)) {
      const MatchRoute turned_route = choose_match_route(db, *turned);
      const StartIds start_ids(starts_passing(db, turned->start, turned_route.start_conds,
                                              indexed_starts(db, *turned, turned_route.start_conds)));
      // The turned query may take a shortcut of its own (all its conditions on its start).
      const MatchShortcut shortcut =
          turned_route.shortcut == MatchShortcut::None ? MatchShortcut::ChainCounts : turned_route.shortcut;
      if (std::optional<MatchResult> answered = run_shortcut(shortcut, db, *turned, start_ids.ids(), budget, nullptr)) {
        return std::move(*answered);
      }
    }
  }
  if (route.shortcut != MatchShortcut::None) {
    const StartIds start_ids =
        route.start_conds.empty()
            ? StartIds(db, q.start)
            : StartIds(starts_passing(db, q.start, route.start_conds, indexed_starts(db, q, route.start_conds)));
    // A shortcut may decline by returning none, so nothing may be assumed answered until this
    // holds a value. Only here is `top` passed on; other routes return their rows unordered.
    if (std::optional<MatchResult> answered = run_shortcut(route.shortcut, db, q, start_ids.ids(), budget, top)) {
      return std::move(*answered);
    }
    // The route in hand was chosen for the shortcut, so the walk gets one of its own.
    return execute_walk(db, q, choose_walk_route(db, q), budget);
  }
  return execute_walk(db, q, route, budget);
}

namespace {

// Walks the pattern for a query with at least one element. Starts come from an index, from the
// holders of a key or from the whole start set; the rows are then cut, counted, projected directly
// or bound, whichever is the first that fits.
MatchResult execute_walk(const Database& db, const MatchQuery& q, const MatchRoute& route, ExpansionBudget& budget) {
  const Positions pos = variable_positions(q);
  const bool aggregate = ungrouped_aggregate(q);
  // The start conditions are decided on the start nodes, before the expansion: the rows they would
  // drop are never made.
  const auto decided = [&](const MatchCond& c) {
    return std::any_of(route.start_conds.begin(), route.start_conds.end(),
                       [&](const CondRoute& placed) { return placed.cond == &c; });
  };
  const bool undecided_conds =
      std::any_of(q.conds.begin(), q.conds.end(), [&](const MatchCond& c) { return !decided(c); });
  ExpandOptions options;
  // The walk may stop at LIMIT rows only if no later step drops or merges any. With LIMIT 10 and a
  // condition failing half the rows, stopping at 10 would return 5 though more matches exist.
  if (!undecided_conds && q.filters.empty() && !q.group_by && !aggregate) options.limit = q.limit;
  options.record_paths = q.path_var.has_value() || sql::query_uses_path_vars(q);
  options.record_edges = binds_edges(q);
  // Single hops, the last of which may be a variable-length one.
  const bool single_hops_before_last =
      std::all_of(q.patterns.begin(), q.patterns.end() - 1, [](const sql::PatternElem& e) { return e.max_hops == 1; });
  // True when no condition needs a binding: each is a literal test on a pattern variable or was
  // decided on the start. It also holds for a query without conditions.
  const bool all_on_pattern = std::all_of(q.conds.begin(), q.conds.end(), [&](const MatchCond& c) {
    return (pos.contains(c.var) && is_literal(c)) || decided(c);
  });
  // Rows cut to the LIMIT before binding: pushed into the walk, or taken once they passed the
  // conditions on pattern variables.
  const bool early_cut = q.limit && q.filters.empty() && !q.group_by && !aggregate && all_on_pattern;
  std::optional<StartCandidates> indexed;
  if (!route.start_conds.empty()) indexed = indexed_starts(db, q, route.start_conds);
  if (!indexed && match_shortcuts_enabled()) {
    // Tried only when no index gave candidates. It leaves out starts whose hop cannot end at the
    // key, and the end's own condition is still tested on the rows by `values`.
    if (std::optional<std::vector<NodeId>> ids = hop_key_starts(db, q)) indexed = StartCandidates{std::move(*ids)};
  }
  // One filter for the whole run, because the walk below may hand it many small batches and it
  // keeps its index ids between them.
  NodeValueFilter values(db, route.conds);
  std::optional<std::vector<PathRow>> walked;
  if (early_cut && single_hops_before_last && match_shortcuts_enabled() &&
      (indexed || q.start.kind == sql::StartSet::Kind::Collection)) {
    // A start at a time, tested as it comes, until the rows are there.
    StartTest test(db, route.start_conds, indexed ? indexed->decided : nullptr);
    const auto keep_passing = [&](std::vector<PathRow>& mine) { values.keep_passing(mine); };
    const RowKeep keep = keep_passing;
    walked = expand_starts_until(
        db,
        [&](absl::FunctionRef<bool(NodeId)> visit) {
          // Returning true means go on. A start that fails its conditions is skipped that way, and
          // false comes only from `visit`, when no further starts are wanted.
          const auto tested = [&](NodeId id) { return !test.passes(id) || visit(id); };
          if (!indexed) return db.visit_collection_members(q.start.id, tested);
          for (NodeId id : indexed->ids) {
            if (!tested(id)) return;
          }
        },
        q.patterns, options, *q.limit, budget, route.conds.empty() ? nullptr : &keep);
  }
  std::vector<PathRow> rows;
  // An empty optional means the start-by-start walk was not taken; a walk that found no rows still
  // holds an empty vector and must not be repeated.
  if (walked) {
    rows = std::move(*walked);
  } else {
    // Start conditions are always applied, whether or not candidates were found, since
    // starts_passing gets both. Without conditions, candidates are used as they are, and failing
    // those the whole start set.
    const StartIds start_ids = !route.start_conds.empty()
                                   ? StartIds(starts_passing(db, q.start, route.start_conds, std::move(indexed)))
                               : indexed ? StartIds(std::move(indexed->ids))
                                         : StartIds(db, q.start);
    const std::span<const NodeId> starts = start_ids.ids();
    rows = expand_pattern(db, starts, q.patterns, options, budget);
    values.keep_passing(rows);
    // The other branch needs no such call: it requires early_cut, which excludes function filters.
    apply_match_filters(db, q.filters, route.filter_bm25, rows);
  }
  // Filters have run by now, so they do not prevent this cut as they prevent the one inside the
  // walk. Grouped and aggregating queries keep all rows, since their LIMIT counts result objects.
  if (!q.group_by && !aggregate && q.limit && all_on_pattern && rows.size() > *q.limit) rows.resize(*q.limit);
  if (counts_only(q, pos, all_on_pattern)) {
    MatchResult counted;
    // LIMIT 0 leaves no object; any greater limit cannot cut a single one.
    if (!q.limit || *q.limit > 0) counted.objects.push_back(count_rows(db, q, pos, rows));
    return counted;
  }
  if (all_on_pattern && match_shortcuts_enabled()) {
    // Both forms project straight from path rows and may decline, the second being asked only if
    // the first did. They are tried only when no condition is left, as neither result passes the
    // late conditions below.
    auto projected = project_node_tuple_groups(db, q, pos, rows);
    if (!projected) projected = project_lean(db, q, pos, rows);
    if (projected) {
      if (q.limit && projected->size() > *q.limit) projected->resize(*q.limit);
      return MatchResult{std::move(*projected)};
    }
  }

  BindOptions bind;
  if (start_var_needed(q, pos, decided)) bind.start_var = q.start_var;
  bind.path_var = q.path_var;
  bind.path_relationships = reads_relationships(q);
  bind.edges_wanted = options.record_edges;
  bind.wanted = wanted_variables(q);
  std::vector<BindingRow> bound = build_binding_rows(db, rows, q.patterns, bind);
  // The bound rows take over from here, so the paths are let go before the result objects are
  // built.
  rows.clear();
  std::vector<MatchCond> late;
  for (const MatchCond& cond : q.conds) {
    // The exact opposite of the test in all_on_pattern, so this list is empty whenever that flag
    // is true. The two must change together, or a condition would be tested nowhere.
    if ((!pos.contains(cond.var) || !is_literal(cond)) && !decided(cond)) late.push_back(cond);
  }
  if (!late.empty()) std::erase_if(bound, [&](const BindingRow& row) { return !row_matches_conds(late, row); });

  MatchResult result{project_match_rows(q, bound)};
  // The last cut, for limits that had to wait for late conditions or grouping: 12 groups under
  // LIMIT 10 become 10 only here.
  if (q.limit && result.objects.size() > *q.limit) result.objects.resize(*q.limit);
  return result;
}

}  // namespace

}  // namespace varnoke::graph

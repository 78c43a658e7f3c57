/*
 * Turns a list of steps into an ordered set of node ids by following an access plan. run_pipeline
 * first tries the route the plan names for the whole list (an index walk, a prefix scan or a BM25
 * top k). When none applies, or the walk or the top k gives up, it runs the steps one by one. The
 * steps then share one EvalFrame, whose ids each step replaces, narrows or reorders, so the steps
 * must run in list order. The plan must have been chosen for these same steps, since both are read
 * by position.
 */
#include "exec/pipeline.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/interrupt.h"
#include "core/database.h"
#include "core/index_probes.h"
#include "exec/access_path.h"
#include "exec/bm25_top.h"
#include "exec/collection_route.h"
#include "exec/field_filters.h"
#include "exec/frame.h"
#include "exec/graph_steps.h"
#include "exec/index_order.h"
#include "exec/member_places.h"
#include "exec/prefix_scan.h"
#include "exec/score_steps.h"
#include "exec/search_steps.h"
#include "exec/set_steps.h"
#include "exec/sort.h"
#include "exec/spatial_steps.h"
#include "exec/step_kinds.h"
#include "exec/text_steps.h"
#include "exec/vector_steps.h"
#include "plan/step.h"

namespace varnoke {

namespace {

// Caps only the first reservation: a LIMIT of a million reserves 4096 ids and the vector grows if
// the walk finds more.
constexpr std::size_t kFastPathReserveMax = 4096;

// The index walked in the Sort's order up to the limit; none when it comes out short: it may have
// missed members the index does not list (array or object values), which the Sort step places.
std::optional<std::vector<NodeId>> walk_in_order(const Database& db, std::uint64_t collection, const OrderWalk& walk,
                                                 const std::string& field) {
  std::vector<NodeId> ids;
  // The loop below appends an id before it tests the limit, so a limit of 0 would give one row
  // without this return. The empty list is a complete answer, not a fallback.
  if (walk.limit == 0) return ids;
  ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(walk.limit, kFastPathReserveMax)));
  std::vector<NodeId> run;
  walk_value_order(
      db, walk.index, field, walk.descending, [&](NodeId id) { return static_cast<bool>(db.node_data(id)); },
      [&](const ScalarKey&, IdRange listed, bool) {
        // Equal values in the order the sort keeps them: the collection's.
        run.assign(listed.begin(), listed.end());
        order_as_members(db, collection, run);
        for (NodeId id : run) {
          if (!db.node_data(id)) continue;
          ids.push_back(id);
          // Stops even inside a run of equal values, which is why the whole run is ordered before
          // the cut: with a limit of 3 and two runs of 2, the second run gives only its first id.
          if (ids.size() >= walk.limit) return false;
        }
        return true;
      });
  // With a limit of 10 and 7 ids walked, a collection of 9 members gives none, as 2 were not met;
  // a collection of 7 gives the 7 ids, as there is nothing more to find.
  if (ids.size() < walk.limit && ids.size() < db.collection_members_of(collection).ids().size()) return std::nullopt;
  return ids;
}

void run_collection(EvalFrame& f, std::size_t position, std::uint64_t collection) {
  f.scan_collection = collection;
  const CollectionRoute* route = f.plan != nullptr ? f.plan->route(position) : nullptr;
  f.ids = route != nullptr ? collection_route_ids(f.db, collection, *route, f.plan->query_position(position))
                           : collection_members(f.db, collection);
}

// Notes how a step the Collection route answered ran, where that is told: a Sort, by walking an
// index (InOrder, or a Range in the Sort's direction); a numeric test, from the number column.
void note_answered(const AccessPlan& plan, std::span<const Step> steps, std::size_t pos) {
  const CollectionRoute* route = plan.answering_route(pos);
  if (route == nullptr) return;
  const std::size_t at = plan.query_position(pos);
  // Returns before the access test, so an answered Sort is noted as an index walk whatever access
  // its route has.
  if (step_is<Step::Sort>(steps[pos])) return IndexUseTrace::note_route(at, RanRoute::IndexWalk);
  if (route->access == CollectionAccess::NumberColumn) IndexUseTrace::note_route(at, RanRoute::NumberColumn);
}

// Evaluates one step with its arm.
struct Arm {
  EvalFrame& f;
  // The step's index in f.steps, by which marks, routes and sub-plans are found; query_position
  // turns it into the position used for notes.
  std::size_t position;

  void operator()(const Step::One& s) const {
    f.ids.clear();
    if (f.db.node_data(s.id)) f.ids.push_back(s.id);
  }
  // Keeps the listed order and any duplicates, dropping only ids without node data.
  void operator()(const Step::Many& s) const {
    f.ids.clear();
    f.ids.reserve(s.ids.size());
    for (NodeId id : s.ids) {
      if (f.db.node_data(id)) f.ids.push_back(id);
    }
  }
  void operator()(const Step::All&) const { f.ids = f.db.all_slugs(); }
  void operator()(const Step::Collection& s) const { run_collection(f, position, s.hash); }
  void operator()(const Step::Skip& s) const { skip_ids(f.ids, s.count); }
  void operator()(const Step::Take& s) const { take_ids(f.ids, s.count); }
  void operator()(const Step::Sort& s) const { apply_sort(f, position, s); }
  void operator()(const Step::Like& s) const { apply_like(f, position, s); }
  void operator()(const Step::Bm25Filter& s) const { apply_bm25_filter(f, s, f.mark(position)); }
  void operator()(const Step::SearchFilter&) const { apply_search_filter(f, f.steps[position], f.mark(position)); }
  void operator()(const Step::VectorNear& s) const { apply_vector_near(f, s, f.mark(position)); }
  void operator()(const Step::SortByVector& s) const { apply_sort_by_vector(f, s); }
  void operator()(const Step::SortByExpr& s) const { apply_sort_by_expr(f, s); }
  // Row-shaping steps act on the rows, not on the set.
  void operator()(const Step::ScoreProject&) const {}
  void operator()(const Step::GroupBy&) const {}
  void operator()(const Step::Having&) const {}
  void operator()(const Step::Distinct&) const {}
  void operator()(const Step::Select&) const {}
  template <class T>
  void operator()(const T&) const {
    // Overload resolution prefers the exact overloads above, so only step kinds without one arrive
    // here. A new kind therefore compiles without an arm and is told apart, or refused, at run
    // time.
    const Step& step = f.steps[position];
    if (filter_field(step) != nullptr) return apply_field_filter(f, step, f.mark(position));
    if (step_is<Step::WhereNot, Step::WhereOr>(step)) return apply_condition_step(f, step);
    if (step_is<Step::Intersect, Step::Union, Step::Subtract>(step)) {
      if (f.plan == nullptr) return apply_set_step(f, step, nullptr);
      // Named so that it lives until apply_set_step has returned; an unnamed temporary would end
      // before the sub-plan runs.
      const IndexUseTrace::NotedAt noted(f.plan->query_position(position));
      return apply_set_step(f, step, f.plan->sub_plan(position));
    }
    if (is_spatial_step(step)) return apply_spatial_step(f, step, f.mark(position));
    if (is_graph_step(step)) return apply_graph_step(f, step);
    throw_unsupported_step(step);
  }
};

PipelineIds run_pipeline(const Database& db, std::span<const Step> steps, const AccessPlan& plan) {
  if (plan.access == PipelineAccess::OrderWalk) {
    const std::string& field = std::get<Step::Sort>(steps[1].v).keys.front().column;
    if (auto walked = walk_in_order(db, std::get<Step::Collection>(steps[0].v).hash, plan.walk, field)) {
      // Noted only once the walk has succeeded, so a walk that came out short leaves no note of
      // itself before the steps run.
      IndexUseTrace::note(plan.query_position(1));
      IndexUseTrace::note_route(plan.query_position(1), RanRoute::IndexWalk);
      // The walk reached the paging window's end; an OFFSET cuts its start.
      for (const Step& step : steps.subspan(2)) {
        if (auto* skip = std::get_if<Step::Skip>(&step.v)) skip_ids(*walked, skip->count);
        if (auto* take = std::get_if<Step::Take>(&step.v)) take_ids(*walked, take->count);
      }
      return PipelineIds{std::move(*walked), {}, {}};
    }
  }
  if (plan.access == PipelineAccess::PrefixScan) return PipelineIds{prefix_scan(db, steps, plan.prefix_tests), {}, {}};
  if (plan.access == PipelineAccess::Bm25TopK) {
    if (auto top = run_bm25_top(db, steps, plan.bm25_top, plan.query_position(plan.bm25_top.sort_at)))
      return std::move(*top);
  }
  EvalFrame f(db, steps, &plan);
  for (std::size_t pos = 0; pos < steps.size(); ++pos) {
    if (plan.ordered_index_serves(pos)) IndexUseTrace::note(plan.query_position(pos));
    // The Collection route has already done this step's work in f.ids, so its arm must not run as
    // well.
    if (f.mark(pos).access == StepAccess::Answered) {
      note_answered(plan, steps, pos);
      continue;
    }
    std::visit(Arm{f, pos}, steps[pos].v);
    check_interrupt(f.ids.size());
    // Set after the arm, so the first step run still finds it false; an empty f.ids alone could
    // not tell "nothing yet" from "nothing left".
    f.started = true;
  }
  PipelineIds out{std::move(f.ids), {}, {}};
  // The slugs match the ids by index, so they are passed on only if the list they were read for is
  // still the final one. The comparison uses out.ids because f.ids has been moved from.
  if (!f.found_slugs.empty() && f.found_for == out.ids) out.file_slugs = std::move(f.found_slugs);
  return out;
}

}  // namespace

std::optional<PipelineIds> run_bm25_top(const Database& db, std::span<const Step> steps, const Bm25TopK& top,
                                        std::size_t noted_at) {
  auto found = bm25_top_ids(db, steps, top);
  // Leaves before anything is noted, so the caller can still run the steps one by one.
  if (!found) return std::nullopt;
  IndexUseTrace::note_top(noted_at);
  for (const Step& step : steps.subspan(top.sort_at + 1)) {
    if (auto* skip = std::get_if<Step::Skip>(&step.v)) {
      skip_ids(found->ids, skip->count);
      // Erases as many scores as skip_ids removed ids, keeping the two lists parallel: 10 ids with
      // a skip of 4 leave 6, so 10 - 6 = 4 scores go. Using the count itself could run past the
      // end when it exceeds the set.
      found->scores.erase(found->scores.begin(), found->scores.begin() + static_cast<std::ptrdiff_t>(
                                                                             found->scores.size() - found->ids.size()));
    }
    if (auto* take = std::get_if<Step::Take>(&step.v)) {
      take_ids(found->ids, take->count);
      found->scores.resize(found->ids.size());
    }
  }
  return PipelineIds{std::move(found->ids), {}, std::move(found->scores), found->unlooked};
}

std::vector<NodeId> run_steps(const Database& db, std::span<const Step> steps, const AccessPlan& plan) {
  return run_pipeline(db, steps, plan).ids;
}

std::vector<NodeId> run_steps(const Database& db, std::span<const Step> steps) {
  // The chosen plan is a temporary that lives until the call has returned, long enough for the
  // frame that points to it.
  return run_steps(db, steps, choose_access(db, steps));
}

PipelineIds run_steps_with_slugs(const Database& db, std::span<const Step> steps, const AccessPlan& plan) {
  return run_pipeline(db, steps, plan);
}

}  // namespace varnoke

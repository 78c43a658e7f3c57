#include "exec/pipeline.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/interrupt.h"
#include "core/database.h"
#include "core/index_probes.h"
#include "exec/field_filters.h"
#include "exec/frame.h"
#include "exec/graph_steps.h"
#include "exec/prefix_scan.h"
#include "exec/scan_shortcuts.h"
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

constexpr std::size_t kFastPathReserveMax = 4096;

// Steps after which every id of the set was already in it: they filter, reorder or page the set,
// or shape rows only.
bool keeps_a_subset(const Step& step) {
  return filter_field(step) != nullptr || is_spatial_step(step) ||
         step_is<Step::Like, Step::WhereNot, Step::WhereOr, Step::Intersect, Step::Subtract, Step::Leaves, Step::Roots,
                 Step::Sort, Step::SortByVector, Step::SortByExpr, Step::Skip, Step::Take, Step::SearchFilter,
                 Step::Bm25Filter, Step::ScoreProject, Step::GroupBy, Step::Having, Step::Distinct, Step::Select>(step);
}

// ORDER BY one indexed field + LIMIT over a whole collection, read from the index alone.
std::optional<PipelineResult> order_limit_fast_path(const Database& db, std::span<const Step> steps) {
  if (steps.size() < 2) return std::nullopt;
  const auto* collection = std::get_if<Step::Collection>(&steps[0].v);
  const auto* sort = std::get_if<Step::Sort>(&steps[1].v);
  if (collection == nullptr || sort == nullptr || sort->keys.size() != 1) return std::nullopt;
  std::optional<std::uint64_t> limit;
  for (const Step& step : steps.subspan(2)) {
    if (auto* take = std::get_if<Step::Take>(&step.v)) {
      limit = std::min(limit.value_or(take->count), take->count);
    } else if (!step_is<Step::ScoreProject, Step::Distinct, Step::Select>(step)) {
      return std::nullopt;
    }
  }
  if (!limit) return std::nullopt;
  PipelineResult result{{}, collection->hash, true};
  if (*limit == 0) return result;
  const SortKey& key = sort->keys.front();
  const auto index = ordered_index(db, collection->hash, key.column);
  if (!index) return std::nullopt;
  result.ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*limit, kFastPathReserveMax)));
  ordered_index_scan_all(*index, !key.ascending, [&](const ScalarKey&, IdRange ids) {
    for (NodeId id : ids) {
      if (!db.node_data(id)) continue;
      result.ids.push_back(id);
      if (result.ids.size() >= *limit) return false;
    }
    return true;
  });
  // Members the index does not list (array or object values) follow the listed ones: the Sort step
  // places them.
  if (result.ids.size() < *limit && result.ids.size() < db.collection_members_of(collection->hash).ids().size()) {
    return std::nullopt;
  }
  return result;
}

void run_collection(EvalFrame& f, std::size_t position, std::uint64_t collection) {
  f.scan_collection = collection;
  if (answer_collection_shortcut(f, position, collection)) return;
  const IdListView members = f.db.collection_members_of(collection);
  f.ids.assign(members.ids().begin(), members.ids().end());
}

// Evaluates one step with its arm.
struct Arm {
  EvalFrame& f;
  std::size_t position;

  void operator()(const Step::One& s) const {
    f.ids.clear();
    if (f.db.node_data(s.id)) f.ids.push_back(s.id);
  }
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
  void operator()(const Step::Bm25Filter& s) const { apply_bm25_filter(f, s); }
  void operator()(const Step::SearchFilter&) const { apply_search_filter(f, f.steps[position]); }
  void operator()(const Step::VectorNear& s) const { apply_vector_near(f, s); }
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
    const Step& step = f.steps[position];
    if (filter_field(step) != nullptr) return apply_field_filter(f, step);
    if (step_is<Step::WhereNot, Step::WhereOr>(step)) return apply_condition_step(f, step);
    if (step_is<Step::Intersect, Step::Union, Step::Subtract>(step)) return apply_set_step(f, step);
    if (is_spatial_step(step)) return apply_spatial_step(f, step);
    if (is_graph_step(step)) return apply_graph_step(f, step);
    throw_unsupported_step(step);
  }
};

}  // namespace

PipelineResult evaluate_pipeline(const Database& db, std::span<const Step> steps) {
  if (auto fast = order_limit_fast_path(db, steps)) return std::move(*fast);
  if (auto prefix = prefix_scan(db, steps)) return std::move(*prefix);
  EvalFrame f(db, steps);
  for (std::size_t pos = 0; pos < steps.size(); ++pos) {
    if (f.consumed(pos)) continue;
    const Step& step = steps[pos];
    std::visit(Arm{f, pos}, step.v);
    check_interrupt(f.ids.size());
    if (step_is<Step::Collection>(step)) {
      f.members_only = true;
    } else if (!keeps_a_subset(step)) {
      f.members_only = false;
    }
    f.started = true;
  }
  return PipelineResult{std::move(f.ids), f.scan_collection, f.members_only};
}

std::vector<NodeId> run_steps(const Database& db, std::span<const Step> steps) {
  return std::move(evaluate_pipeline(db, steps).ids);
}

}  // namespace varnoke

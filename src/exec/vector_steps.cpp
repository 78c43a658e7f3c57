#include "exec/vector_steps.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

#include "common/flat_table.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "exec/access_path.h"
#include "exec/frame.h"
#include "exec/stable_sort.h"
#include "plan/plan_depth.h"
#include "storage/vector_file.h"
#include "vector/compact_index.h"
#include "vector/distance.h"
#include "vector/hnsw.h"

namespace varnoke {

namespace {

constexpr float kMissingDistance = std::numeric_limits<float>::max();

struct Scored {
  NodeId id;
  float distance;
};

// NaN sorts after every number; equal distances by id, so exact answers do not depend on map order.
bool nearer(const Scored& a, const Scored& b) {
  const bool a_nan = std::isnan(a.distance);
  const bool b_nan = std::isnan(b.distance);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.distance != b.distance) return a.distance < b.distance;
  return a.id < b.id;
}

// The k nearest of every (id, vector) `each` offers that `admits` takes, nearest first. `admits` is
// asked only of a vector that would enter the k kept so far.
template <class ForEach, class Admits>
std::vector<NodeId> exact_nearest(Metric metric, std::span<const float> query, std::uint64_t k, ForEach&& each,
                                  Admits&& admits) {
  std::priority_queue<Scored, std::vector<Scored>, decltype(&nearer)> farthest_on_top(&nearer);
  each([&](NodeId id, std::span<const float> vector) {
    const Scored s{id, vector_distance(metric, query, vector)};
    if (farthest_on_top.size() >= k && !nearer(s, farthest_on_top.top())) return;
    if (!admits(id)) return;
    if (farthest_on_top.size() >= k) farthest_on_top.pop();
    farthest_on_top.push(s);
  });
  std::vector<NodeId> ids(farthest_on_top.size());
  for (std::size_t i = ids.size(); i-- > 0; farthest_on_top.pop()) ids[i] = farthest_on_top.top().id;
  return ids;
}

template <class ForEach>
std::vector<NodeId> exact_nearest(Metric metric, std::span<const float> query, std::uint64_t k, ForEach&& each) {
  return exact_nearest(metric, query, k, std::forward<ForEach>(each), [](NodeId) { return true; });
}

const VectorStore* store_of(const Database& db, const std::string& field) { return db.vectors().vector_store(field); }

Metric metric_of(const Database& db, const std::string& field) { return db.vectors().metric(field); }

std::vector<NodeId> search_index(const Database& db, const Step::VectorNear& step, std::uint64_t k,
                                 const StepMark& mark, Metric metric, const VectorStore& store) {
  const std::uint64_t ef = hnsw_search_breadth(db.vectors().ef_search(), k);
  if (mark.compact != nullptr) return mark.compact->search(step.query, k, ef, metric, store);
  if (mark.hnsw != nullptr) return mark.hnsw->search_knn(metric, step.query, k, ef, store);
  return {};
}

// The index's answer among the vectors of existing nodes: asked again for more while vectors
// without a node took places. The exact one when there is no index or it found fewer than it was
// asked for (a graph cut apart by removals): a query always gets k rows while k vectors of nodes
// remain.
std::vector<NodeId> search_whole_field(const Database& db, const Step::VectorNear& step, const StepMark& mark,
                                       Metric metric, const VectorStore& store) {
  const std::uint64_t held = store.size();
  std::uint64_t asked = step.k;
  while (mark.compact != nullptr || mark.hnsw != nullptr) {
    std::vector<NodeId> found = search_index(db, step, asked, mark, metric, store);
    const std::uint64_t listed = found.size();
    // Every found node's record is asked for before any is read, so that the reads overlap.
    for (NodeId id : found) db.nodes().prefetch(id);
    std::erase_if(found, [&](NodeId id) { return !db.contains_node(id); });
    if (found.size() >= step.k) {
      found.resize(static_cast<std::size_t>(step.k));
      return found;
    }
    if (listed < std::min(asked, held)) break;
    if (asked >= held) return found;
    asked = std::min(held, std::max(2 * asked, asked + 2 * (listed - found.size())));
  }
  // Vectors without a node are rare: the plain scan first, and the scan that checks each node
  // only when one of them took a place.
  std::vector<NodeId> found = exact_nearest(metric, step.query, step.k, [&](auto&& visit) { store.for_each(visit); });
  if (std::all_of(found.begin(), found.end(), [&](NodeId id) { return db.contains_node(id); })) return found;
  // A vector put for a slug without a node, or left after its node went, yields no row, so it
  // takes no place among the k.
  return exact_nearest(
      metric, step.query, step.k, [&](auto&& visit) { store.for_each(visit); },
      [&](NodeId id) { return db.contains_node(id); });
}

void check_query_vector(const Database& db, const std::string& field, std::size_t length) {
  if (const VectorStore* store = store_of(db, field)) store->check_query(length);
}

void check_step_vectors(const Database& db, const Step& step, int depth);

void check_step_list_vectors(const Database& db, std::span<const Step> steps, int depth) {
  if (depth > kMaxPlanDepth) return;  // not evaluated either
  for (const Step& step : steps) check_step_vectors(db, step, depth);
}

void check_step_vectors(const Database& db, const Step& step, int depth) {
  if (const auto* near = std::get_if<Step::VectorNear>(&step.v)) {
    check_query_vector(db, near->field, near->query.size());
  } else if (const auto* sort = std::get_if<Step::SortByVector>(&step.v)) {
    check_query_vector(db, sort->field, sort->query.size());
  } else if (const auto* by_expr = std::get_if<Step::SortByExpr>(&step.v)) {
    check_query_vectors(db, by_expr->expr);
  } else if (const auto* scores = std::get_if<Step::ScoreProject>(&step.v)) {
    for (const ScoreProjection& column : scores->projections) check_query_vectors(db, column.expr);
  } else if (const auto* negated = std::get_if<Step::WhereNot>(&step.v)) {
    check_step_list_vectors(db, std::span<const Step>(&*negated->step, 1), depth + 1);
  } else if (const auto* any = std::get_if<Step::WhereOr>(&step.v)) {
    for (const StepList& branch : any->branches) check_step_list_vectors(db, branch, depth + 1);
  } else if (const auto* s = std::get_if<Step::Intersect>(&step.v)) {
    check_step_list_vectors(db, s->steps, depth + 1);
  } else if (const auto* s = std::get_if<Step::Union>(&step.v)) {
    check_step_list_vectors(db, s->steps, depth + 1);
  } else if (const auto* s = std::get_if<Step::Subtract>(&step.v)) {
    check_step_list_vectors(db, s->steps, depth + 1);
  } else if (const auto* s = std::get_if<Step::Having>(&step.v)) {
    check_step_list_vectors(db, s->steps, depth + 1);
  }
}

}  // namespace

void check_query_vectors(const Database& db, std::span<const Step> steps) { check_step_list_vectors(db, steps, 0); }

void check_query_vectors(const Database& db, const ScoreExpr& expr) {
  VectorTermSet terms;
  collect_vector_refs(expr, terms);
  for (const VectorKey& term : terms) check_query_vector(db, term.field, term.query.size());
}

void apply_vector_near(EvalFrame& f, const Step::VectorNear& step, const StepMark& mark) {
  const VectorStore* store = store_of(f.db, step.field);
  if (store == nullptr || step.k == 0 || (f.started && f.ids.empty())) {
    f.ids.clear();
    return;
  }
  const Metric metric = metric_of(f.db, step.field);
  if (!f.started) {
    f.ids = search_whole_field(f.db, step, mark, metric, *store);
    return;
  }
  const FlatSet<NodeId> members(f.ids.begin(), f.ids.end());
  f.ids = exact_nearest(metric, step.query, step.k, [&](auto&& visit) {
    for (NodeId id : members) {
      if (auto vector = store->lend(id)) visit(id, *vector);
    }
  });
}

void apply_sort_by_vector(EvalFrame& f, const Step::SortByVector& step) {
  const VectorStore* store = store_of(f.db, step.field);
  if (store == nullptr) return;
  std::vector<Scored> scored;
  scored.reserve(f.ids.size());
  // Read through the store: a file-backed store maps what was put since its last remap. A node
  // without a vector, or whose distance is NaN, has no distance and follows every node that has one.
  for (NodeId id : f.ids) {
    const auto vector = store->lend(id);
    const float distance = vector ? vector_distance(step.metric, step.query, *vector) : kMissingDistance;
    scored.push_back({id, std::isnan(distance) ? kMissingDistance : distance});
  }
  stable_sort_by(scored, [](const Scored& a, const Scored& b) { return a.distance < b.distance; });
  for (std::size_t i = 0; i < scored.size(); ++i) f.ids[i] = scored[i].id;
}

VectorScoreMap vector_score_maps(const Database& db, const VectorTermSet& terms, std::span<const NodeId> ids,
                                 bool all) {
  VectorScoreMap maps;
  for (const VectorKey& term : terms) {
    const VectorStore* store = store_of(db, term.field);
    if (store == nullptr) continue;
    room_for_one(maps);
    auto& values = maps[term];
    auto value = [&](NodeId id, std::span<const float> vector) {
      const std::span<const float> query(term.query);
      room_for_one(values);
      switch (term.metric) {
        case 1: values[id] = vector_distance(Metric::L2, query, vector); break;
        case 2: values[id] = -vector_distance(Metric::Dot, query, vector); break;
        case 3: values[id] = vector_distance(Metric::L1, query, vector); break;
        default: values[id] = 1.0f - vector_distance(Metric::Cosine, query, vector); break;
      }
    };
    if (all) {
      store->for_each(value);
      continue;
    }
    for (NodeId id : ids) {
      if (auto vector = store->lend(id)) value(id, *vector);
    }
  }
  return maps;
}

}  // namespace varnoke

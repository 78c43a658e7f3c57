#include "exec/access_path.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/database.h"
#include "core/search_indexes.h"
#include "core/spatial_index.h"
#include "exec/field_filters.h"
#include "exec/frame.h"
#include "exec/index_order.h"
#include "exec/key_lookup.h"
#include "exec/number_keys.h"
#include "exec/prefix_scan.h"
#include "exec/row_order.h"
#include "exec/spatial_steps.h"
#include "exec/step_kinds.h"
#include "exec/vector_steps.h"
#include "geo/geometry.h"
#include "plan/columns.h"
#include "plan/number_interval.h"
#include "plan/plan_depth.h"
#include "plan/score_eval.h"
#include "plan/step.h"
#include "storage/field_index_file.h"
#include "text/analyze.h"
#include "text/bm25_set.h"
#include "text/search_index.h"
#include "vector/compact_index.h"
#include "vector/hnsw.h"

namespace varnoke {

namespace {

// The BM25 index of `field`; null when it has none.
const Bm25Index* bm25_index_of(const Database& db, std::string_view field) { return db.indexes().bm25().find(field); }

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kNoWindowEnd = std::numeric_limits<std::uint64_t>::max();

// ---- Number ranges from range steps ------------------------------------------------------------

// Bounds on one field collected from range steps, and the positions of the steps that gave them.
// The key bounds of the steps' bounds (number_key_bound) hold every number the steps admit; the
// ids of a bound's key that stands for several numbers are tested by the steps (RangeLookup).
struct RangeSteps {
  std::string field;
  KeyBound lower;
  KeyBound upper;
  absl::InlinedVector<std::size_t, 2> steps;
};

// A range that admits no number and that later bounds can only narrow: what a NaN bound means.
void make_empty(RangeSteps& range) {
  range.lower = KeyBound::excluded(ScalarKey::number(kInf));
  range.upper = KeyBound::excluded(ScalarKey::number(kInf));
}

// Keeps the tighter of the current lower bound and `bound`.
void tighten_lower(RangeSteps& range, const NumberBound& bound) {
  if (std::isnan(bound.value.approx)) return make_empty(range);
  KeyBound next = number_key_bound(bound);
  if (range.lower.kind != BoundKind::Unbounded) {
    const int c = compare_scalar_keys(next.key.view(), range.lower.key.view());
    if (c < 0 || (c == 0 && next.kind == BoundKind::Included)) return;
  }
  range.lower = std::move(next);
}

// Keeps the tighter of the current upper bound and `bound`.
void tighten_upper(RangeSteps& range, const NumberBound& bound) {
  if (std::isnan(bound.value.approx)) return make_empty(range);
  KeyBound next = number_key_bound(bound);
  if (range.upper.kind != BoundKind::Unbounded) {
    const int c = compare_scalar_keys(next.key.view(), range.upper.key.view());
    if (c > 0 || (c == 0 && next.kind == BoundKind::Included)) return;
  }
  range.upper = std::move(next);
}

// Feeds the range step at `position` into the bounds.
void feed_range(RangeSteps& range, const Step& step, std::size_t position) {
  const auto interval = number_interval(step);
  if (interval->lower()) tighten_lower(range, *interval->lower());
  if (interval->upper()) tighten_upper(range, *interval->upper());
  range.steps.push_back(position);
}

const std::string* range_field(const Step& step) {
  const auto interval = number_interval(step);
  return interval ? interval->field() : nullptr;
}

RangeLookup range_lookup(OrderedIndexRef index, RangeSteps& range, std::span<const Step> following) {
  RangeLookup lookup{index, std::move(range.lower), std::move(range.upper), {}};
  for (std::size_t at : range.steps) lookup.steps.push_back(&following[at]);
  return lookup;
}

// ---- Collection routes -------------------------------------------------------------------------

// Steps after which a condition no longer filters the collection's members alone: sources and
// hops replace the set, Union extends it, VectorNear, Skip and Take pick by position.
bool ends_member_filtering(const Step& step) {
  return step_is<Step::One, Step::Many, Step::Collection, Step::All, Step::Forward, Step::Backward, Step::Hops,
                 Step::HopsTyped, Step::Union, Step::VectorNear, Step::Skip, Step::Take>(step);
}

// Steps that leave the node set and its order unchanged (they shape result rows).
bool shapes_rows_only(const Step& step) {
  return step_is<Step::ScoreProject, Step::GroupBy, Step::Having, Step::Distinct, Step::Select>(step);
}

// A key for an equality or inequality route: null values are left to the per-node test, since the
// Null key also holds nodes that lack the field.
std::optional<ScalarKey> answerable_key(const json::Value& value) {
  auto key = scalar_key_from_json(value);
  if (!key || key->kind() == ScalarKind::Null) return std::nullopt;
  return key;
}

const ScoreExpr::StDistance* ascending_distance(const Step& step) {
  const auto* sort = std::get_if<Step::SortByExpr>(&step.v);
  if (sort == nullptr || !sort->ascending) return nullptr;
  return std::get_if<ScoreExpr::StDistance>(&sort->expr.v);
}

// The grid's nearest entries for following steps that are only row shaping, one ascending
// SortByExpr on ST_Distance from the geometry member (the one the grid holds the boxes of) and a
// Take of k > 0 after it: the rows the ordering of every member would give.
std::optional<ChosenRoute> nearest_route(const Database& db, std::span<const Step> following) {
  std::optional<std::size_t> sort_at;
  std::optional<std::size_t> take_at;
  for (std::size_t i = 0; i < following.size(); ++i) {
    const Step& step = following[i];
    if (const ScoreExpr::StDistance* distance = ascending_distance(step)) {
      if (sort_at || take_at || distance->field != kGeometryMember) return std::nullopt;
      sort_at = i;
    } else if (step_is<Step::Take>(step)) {
      take_at = i;
    } else if (!step_is<Step::ScoreProject, Step::Distinct, Step::Select>(step)) {
      return std::nullopt;
    }
  }
  if (!sort_at || !take_at) return std::nullopt;
  const std::uint64_t k = std::get<Step::Take>(following[*take_at].v).count;
  if (k == 0) return std::nullopt;
  // Asked for only now: a grid a paged open left to its first use is made by the first query
  // that can use it.
  const SpatialGrid* grid = spatial_grid(db);
  if (grid == nullptr) return std::nullopt;
  const ScoreExpr::StDistance& origin = *ascending_distance(following[*sort_at]);
  ChosenRoute chosen;
  chosen.route.access = CollectionAccess::Nearest;
  chosen.route.grid = grid;
  chosen.route.limit = k;
  chosen.route.lat = origin.lat;
  chosen.route.lon = origin.lon;
  chosen.answered = {*sort_at, *take_at};
  return chosen;
}

// Range conditions on two or more indexed fields within the leading run of filter steps. Two
// bounds on one side of a field keep the tighter one.
std::optional<ChosenRoute> intersection_route(const Database& db, std::uint64_t collection,
                                              std::span<const Step> following) {
  std::vector<RangeSteps> ranges;
  for (std::size_t i = 0; i < following.size(); ++i) {
    const Step& step = following[i];
    if (const std::string* field = range_field(step)) {
      auto it = std::find_if(ranges.begin(), ranges.end(), [&](const RangeSteps& r) { return r.field == *field; });
      if (it == ranges.end()) {
        it = ranges.emplace(ranges.end());
        it->field = *field;
      }
      feed_range(*it, step, i);
      continue;
    }
    if (!step_is<Step::WhereEq, Step::WhereNeq, Step::WhereIn, Step::ArrayContains, Step::Like, Step::WhereIsNull,
                 Step::WhereNot, Step::WhereOr>(step)) {
      break;
    }
  }
  ChosenRoute chosen;
  chosen.route.access = CollectionAccess::Intersection;
  for (RangeSteps& range : ranges) {
    const auto index = ordered_index(db, collection, range.field);
    if (!index) continue;
    chosen.route.ranges.push_back(range_lookup(*index, range, following));
    chosen.answered.insert(chosen.answered.end(), range.steps.begin(), range.steps.end());
  }
  if (chosen.route.ranges.size() < 2) return std::nullopt;
  return chosen;
}

// A range step alone, or with the first opposite-side range step on the same field after it.
ChosenRoute range_route(OrderedIndexRef index, std::span<const Step> following, std::size_t position) {
  const Step& step = following[position];
  RangeSteps range;
  feed_range(range, step, position);
  const bool is_lower = step_is<Step::WhereGt, Step::WhereGte>(step);
  const bool is_upper = step_is<Step::WhereLt, Step::WhereLte>(step);
  const std::string& field = *range_field(step);
  for (std::size_t j = position + 1; (is_lower || is_upper) && j < following.size(); ++j) {
    const Step& other = following[j];
    if (ends_member_filtering(other)) break;
    const bool partner =
        is_lower ? step_is<Step::WhereLt, Step::WhereLte>(other) : step_is<Step::WhereGt, Step::WhereGte>(other);
    if (!partner || *range_field(other) != field) continue;
    feed_range(range, other, j);
    break;
  }
  ChosenRoute chosen;
  chosen.route.access = CollectionAccess::Range;
  chosen.route.ranges.push_back(range_lookup(index, range, following));
  chosen.answered = std::move(range.steps);
  return chosen;
}

ChosenRoute key_route(CollectionAccess access, OrderedIndexRef index, ScalarKey key, std::size_t position) {
  ChosenRoute chosen;
  chosen.route.access = access;
  chosen.route.index = index;
  chosen.route.key = std::move(key);
  chosen.answered = {position};
  return chosen;
}

ChosenRoute equality_route(OrderedIndexRef index, ScalarKey key, const Step::WhereEq& eq, std::size_t position) {
  ChosenRoute chosen = key_route(CollectionAccess::Equality, index, std::move(key), position);
  chosen.route.field = &eq.field;
  chosen.route.values = {eq.value};
  return chosen;
}

// The end of the paging window when every step after the Collection but the route's answered ones
// pages the set or shapes its rows (no Distinct or grouping): the route need list no more ids.
std::optional<std::uint64_t> answered_window_end(std::span<const Step> following,
                                                 std::span<const std::size_t> answered) {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
  for (std::size_t i = 0; i < following.size(); ++i) {
    if (std::find(answered.begin(), answered.end(), i) != answered.end()) continue;
    const Step& step = following[i];
    if (auto* skip = std::get_if<Step::Skip>(&step.v)) {
      start = std::min(start + std::min(skip->count, kNoWindowEnd - start), end.value_or(kNoWindowEnd));
    } else if (auto* take = std::get_if<Step::Take>(&step.v)) {
      end = std::min(end.value_or(kNoWindowEnd), start + std::min(take->count, kNoWindowEnd - start));
    } else if (!step_is<Step::ScoreProject, Step::Select>(step)) {
      return std::nullopt;
    }
  }
  return end;
}

// An equality or range route cut to the paging window when nothing else narrows its ids: the
// leading ids in the route's order are the ones the window keeps.
ChosenRoute with_window(ChosenRoute chosen, std::span<const Step> following) {
  chosen.route.limit = answered_window_end(following, chosen.answered);
  return chosen;
}

// A range route that also stands for a single-key Sort on its field, when every other step pages
// the set or shapes its rows: the keys walked in the Sort's direction are its order, the ids of one
// key in the order the range lists them, as the stable sort keeps them, and the walk stops at the
// paging window's end. The range holds numbers only, which the value order compares as the index
// keys them (a key that stands for several numbers in their exact order).
ChosenRoute sorted_range(ChosenRoute chosen, std::span<const Step> following) {
  const std::vector<std::size_t> range_steps(chosen.answered.begin(), chosen.answered.end());
  std::optional<std::size_t> sort_at;
  for (std::size_t i = 0; i < following.size(); ++i) {
    if (std::find(range_steps.begin(), range_steps.end(), i) != range_steps.end()) continue;
    const Step& step = following[i];
    if (const auto* sort = std::get_if<Step::Sort>(&step.v)) {
      if (sort_at || sort->keys.size() != 1) return chosen;
      sort_at = i;
    } else if (!step_is<Step::Skip, Step::Take, Step::ScoreProject, Step::Select>(step)) {
      return chosen;
    }
  }
  if (!sort_at) return chosen;
  const SortKey& key = std::get<Step::Sort>(following[*sort_at].v).keys.front();
  if (key.column != *range_field(following[range_steps.front()])) return chosen;
  chosen.route.descending = !key.ascending;
  chosen.answered.push_back(*sort_at);
  return chosen;
}

// The first equality, inequality or range step on an indexed field (with its opposite-side range
// partner on the same field), looking no further than the first step that replaces, extends or
// pages the set.
// The keys of an IN, or of an OR of equalities, on one field, and the values they were made of;
// none when a value has no key the route may answer (null, which the Null key shares with the
// nodes lacking the field; arrays).
struct AnyKeyFilter {
  const std::string* field = nullptr;
  std::vector<ScalarKey> keys;
  std::vector<json::Value> values;
};

std::optional<AnyKeyFilter> any_key_filter(const Step& step) {
  AnyKeyFilter filter;
  const auto add = [&](const json::Value& value) {
    auto key = answerable_key(value);
    if (!key) return false;
    filter.keys.push_back(std::move(*key));
    filter.values.push_back(value);
    return true;
  };
  if (const auto* in = std::get_if<Step::WhereIn>(&step.v)) {
    if (!std::all_of(in->values.begin(), in->values.end(), add)) return std::nullopt;
    filter.field = &in->field;
    return filter;
  }
  const auto* any = std::get_if<Step::WhereOr>(&step.v);
  if (any == nullptr || any->branches.empty()) return std::nullopt;
  for (const StepList& branch : any->branches) {
    const auto* eq = branch.size() == 1 ? std::get_if<Step::WhereEq>(&branch.front().v) : nullptr;
    if (eq == nullptr || (filter.field != nullptr && eq->field != *filter.field) || !add(eq->value))
      return std::nullopt;
    filter.field = &eq->field;
  }
  return filter;
}

// The first IN or OR of equalities on an indexed field among the member filters: the ids under its
// keys, in member order (the order of the filtered listing).
std::optional<ChosenRoute> any_key_route(const Database& db, std::uint64_t collection,
                                         std::span<const Step> following) {
  for (std::size_t i = 0; i < following.size(); ++i) {
    if (ends_member_filtering(following[i])) return std::nullopt;
    auto filter = any_key_filter(following[i]);
    if (!filter || !reads_top_level_member(*filter->field)) continue;
    const auto index = ordered_index(db, collection, *filter->field);
    if (!index) continue;
    ChosenRoute chosen;
    chosen.route.access = CollectionAccess::AnyKey;
    chosen.route.index = *index;
    chosen.route.keys = std::move(filter->keys);
    chosen.route.field = filter->field;
    chosen.route.values = std::move(filter->values);
    chosen.answered = {i};
    return with_window(std::move(chosen), following);
  }
  return std::nullopt;
}

std::optional<ChosenRoute> single_field_route(const Database& db, std::uint64_t collection,
                                              std::span<const Step> following) {
  for (std::size_t i = 0; i < following.size(); ++i) {
    const Step& step = following[i];
    if (ends_member_filtering(step)) return std::nullopt;
    if (auto* eq = std::get_if<Step::WhereEq>(&step.v)) {
      auto key = answerable_key(eq->value);
      const auto index = key ? ordered_index(db, collection, eq->field) : std::nullopt;
      if (index) return with_window(equality_route(*index, std::move(*key), *eq, i), following);
      continue;
    }
    if (auto* neq = std::get_if<Step::WhereNeq>(&step.v)) {
      // Outside a key that stands for several numbers lie nodes equal to none of them, and inside
      // it nodes that differ: the per-node test tells.
      auto key = answerable_key(neq->value);
      if (key && key_may_round(key->view())) continue;
      const auto index = key ? ordered_index(db, collection, neq->field) : std::nullopt;
      if (index) return key_route(CollectionAccess::Inequality, *index, std::move(*key), i);
      continue;
    }
    if (const std::string* field = range_field(step)) {
      if (const auto index = ordered_index(db, collection, *field)) {
        return with_window(sorted_range(range_route(*index, following, i), following), following);
      }
    }
  }
  return std::nullopt;
}

// The collection listed in the order of a single-key Sort on an indexed field, cut to the count of
// a Take that follows the Sort with only row-shaping steps between them.
std::optional<ChosenRoute> in_order_route(const Database& db, std::uint64_t collection,
                                          std::span<const Step> following) {
  std::size_t sort_at = 0;
  while (sort_at < following.size() && !step_is<Step::Sort>(following[sort_at])) {
    if (!shapes_rows_only(following[sort_at])) return std::nullopt;
    ++sort_at;
  }
  if (sort_at == following.size()) return std::nullopt;
  const auto& keys = std::get<Step::Sort>(following[sort_at].v).keys;
  if (keys.size() != 1) return std::nullopt;
  const auto index = ordered_index(db, collection, keys[0].column);
  if (!index) return std::nullopt;

  // Exact only when the index lists every member and its key order is the Sort's value order: one
  // kind of key, and no Null key (it mixes nulls, which sort with everything, and missing fields).
  const OrderedIndexShape shape = ordered_index_shape(*index);
  const std::size_t members = db.collection_members_of(collection).ids().size();
  if (shape.id_count != members) return std::nullopt;
  if (members > 0 && (!shape.single_kind || *shape.single_kind == ScalarKind::Null)) return std::nullopt;

  ChosenRoute chosen;
  chosen.route.access = CollectionAccess::InOrder;
  chosen.route.index = *index;
  chosen.route.field = &keys[0].column;
  chosen.route.descending = !keys[0].ascending;
  for (std::size_t j = sort_at + 1; j < following.size(); ++j) {
    if (auto* take = std::get_if<Step::Take>(&following[j].v)) {
      chosen.route.limit = take->count;
      break;
    }
    if (!shapes_rows_only(following[j])) break;
  }
  chosen.answered = {sort_at};
  return chosen;
}

// ---- Step marks --------------------------------------------------------------------------------

// Steps after which every id of the set was already in it: they filter, reorder or page the set,
// or shape rows only.
bool keeps_a_subset(const Step& step) {
  return filter_field(step) != nullptr || is_spatial_step(step) ||
         step_is<Step::Like, Step::WhereNot, Step::WhereOr, Step::Intersect, Step::Subtract, Step::Leaves, Step::Roots,
                 Step::Sort, Step::SortByVector, Step::SortByExpr, Step::Skip, Step::Take, Step::SearchFilter,
                 Step::Bm25Filter, Step::ScoreProject, Step::GroupBy, Step::Having, Step::Distinct, Step::Select>(step);
}

// A filter an ordered index answers: equality with a value that has a key, a number range, or IN
// with values that all have keys (an array or object value can equal an unindexed array or object
// field, so only the per-node test can tell).
bool index_answers_filter(const Step& step) {
  if (auto* s = std::get_if<Step::WhereEq>(&step.v)) return scalar_key_view_of(s->value).has_value();
  if (number_interval(step)) return true;
  if (auto* s = std::get_if<Step::WhereIn>(&step.v)) {
    return std::all_of(s->values.begin(), s->values.end(),
                       [](const json::Value& v) { return scalar_key_view_of(v).has_value(); });
  }
  return false;
}

// The entries an ordered index lists, stale file entries included: what a walk to its end passes.
double listed_entries(const OrderedIndexRef& index) {
  return static_cast<double>(index.btree->id_count() + (index.file != nullptr ? index.file->id_total() : 0));
}

// The index use of a filter or a sort over members of `collection` only; `following`: the steps
// after it.
void mark_index_use(const Database& db, std::uint64_t collection, const Step& step, std::span<const Step> following,
                    StepMark& mark) {
  if (const std::string* field = filter_field(step)) {
    if (!reads_top_level_member(*field) || !index_answers_filter(step)) return;
    if (const auto index = ordered_index(db, collection, *field)) {
      mark.access = StepAccess::IndexFilter;
      mark.index = *index;
    }
    return;
  }
  if (auto* sort = std::get_if<Step::Sort>(&step.v); sort != nullptr && sort->keys.size() == 1) {
    if (const auto index = ordered_index(db, collection, sort->keys.front().column)) {
      const bool descending = !sort->keys.front().ascending;
      mark.access = StepAccess::IndexSort;
      mark.index = *index;
      mark.lists_every_member = descending && index_lists_every_member(db, collection, *index);
      mark.sort_walk.listed = listed_entries(*index);
      mark.sort_walk.window_end =
          static_cast<double>(paging_window_end(following).value_or(std::numeric_limits<std::uint64_t>::max()));
      mark.sort_walk.to_end = descending && !mark.lists_every_member;
    }
  }
}

// The collection a `_collection = 'name'` step right after position `pos` keeps; null otherwise.
const std::string* collection_kept_next(std::span<const Step> steps, std::size_t pos) {
  if (pos + 1 >= steps.size()) return nullptr;
  const auto* eq = std::get_if<Step::WhereEq>(&steps[pos + 1].v);
  if (eq == nullptr || eq->field != "_collection" || !eq->value.is_string() || eq->value.as_string().empty())
    return nullptr;
  return &eq->value.as_string();
}

// The grid for a spatial step, the text index for a LIKE, the BM25 index for a BM25 filter, the
// vector index for a VECTOR_NEAR that
// starts the pipeline (later ones rank the set exactly).
void mark_search_structure(const Database& db, std::span<const Step> steps, std::size_t pos, bool started,
                           StepMark& mark) {
  const Step& step = steps[pos];
  if (is_spatial_step(step)) {
    mark.grid = spatial_grid(db);
    if (mark.grid == nullptr) return;
    mark.access = StepAccess::GridCells;
    if (!started && std::holds_alternative<Step::StDWithin>(step.v))
      mark.kept_collection = collection_kept_next(steps, pos);
  } else if (auto* like = std::get_if<Step::Like>(&step.v)) {
    mark.gin = db.indexes().gin(like->field);
    if (mark.gin == nullptr) mark.signatures = db.indexes().trigram_signatures(like->field);
    if (mark.gin != nullptr || mark.signatures != nullptr) mark.access = StepAccess::TextIndex;
  } else if (auto* bm25 = std::get_if<Step::Bm25Filter>(&step.v)) {
    mark.bm25 = db.indexes().bm25().find(bm25->field);
    if (mark.bm25 != nullptr) mark.access = StepAccess::ScoreIndex;
  } else if (auto* near = std::get_if<Step::VectorNear>(&step.v); near != nullptr && !started) {
    const CompactIndex* compact = db.vectors().compact_index(near->field);
    const HnswGraph* graph = db.vectors().hnsw(near->field);
    if (compact != nullptr && compact->size() > 0) {
      mark.compact = compact;
    } else if (graph != nullptr && graph->entry_point) {
      mark.hnsw = graph;
    }
    if (mark.compact != nullptr || mark.hnsw != nullptr) mark.access = StepAccess::VectorIndex;
  }
}

// A SEARCH after a Collection step: that collection's search index, when the collection has a name.
void mark_search_index(const Database& db, std::uint64_t collection, StepMark& mark) {
  const std::optional<std::string_view> name = db.collection_name(collection);
  if (!name) return;
  mark.access = StepAccess::SearchIndex;
  const SearchIndexSet* set = find_search_indexes(db);
  mark.search = set != nullptr ? set->find(*name) : nullptr;
}

AccessPlan choose_step_access(const Database& db, std::span<const Step> steps, bool rows, int depth);

// The steps of an Intersect, Union or Subtract step's sub-query; null for other steps.
const StepList* set_step_steps(const Step& step) {
  if (const auto* s = std::get_if<Step::Intersect>(&step.v)) return &s->steps;
  if (const auto* s = std::get_if<Step::Union>(&step.v)) return &s->steps;
  if (const auto* s = std::get_if<Step::Subtract>(&step.v)) return &s->steps;
  return nullptr;
}

// `depth`: how many set steps' sub-queries hold these steps. Sub-queries nested deeper than
// kMaxPlanDepth get no plan: they yield nothing.
void mark_steps(const Database& db, std::span<const Step> steps, bool list_members, AccessPlan& plan, int depth) {
  plan.marks.resize(steps.size());
  bool started = false;  // a step before this one runs
  for (std::size_t pos = 0; pos < steps.size(); ++pos) {
    StepMark& mark = plan.marks[pos];
    if (mark.access == StepAccess::Answered) continue;
    const Step& step = steps[pos];
    if (const StepList* sub = set_step_steps(step); sub != nullptr && depth < kMaxPlanDepth) {
      mark.sub_plan = static_cast<std::uint32_t>(plan.sub_plans.size());
      plan.sub_plans.push_back(choose_step_access(db, *sub, false, depth + 1));
    }
    mark_search_structure(db, steps, pos, started, mark);
    if (step_is<Step::SearchFilter>(step) && plan.scan_collection) mark_search_index(db, *plan.scan_collection, mark);
    // The spatial step keeps the collection's members itself.
    if (mark.kept_collection != nullptr) plan.marks[pos + 1].access = StepAccess::Answered;
    started = true;
    if (auto* c = std::get_if<Step::Collection>(&step.v)) {
      plan.scan_collection = c->hash;
      plan.members_only = true;
      mark.route = static_cast<std::uint32_t>(plan.routes.size());
      if (list_members) {
        plan.routes.emplace_back();
        continue;
      }
      ChosenRoute chosen = choose_collection_route(db, c->hash, steps.subspan(pos + 1));
      plan.routes.push_back(std::move(chosen.route));
      for (std::size_t at : chosen.answered) {
        plan.marks[pos + 1 + at].access = StepAccess::Answered;
        plan.marks[pos + 1 + at].answered_by = mark.route;
      }
      if (chosen.preselected) plan.marks[pos + 1 + *chosen.preselected].preselected = true;
      continue;
    }
    if (plan.members_only) mark_index_use(db, *plan.scan_collection, step, steps.subspan(pos + 1), mark);
    if (!keeps_a_subset(step)) plan.members_only = false;
  }
}

// ORDER BY one indexed field + LIMIT over a whole collection.
std::optional<OrderWalk> order_walk(const Database& db, std::span<const Step> steps) {
  if (steps.size() < 2) return std::nullopt;
  const auto* collection = std::get_if<Step::Collection>(&steps[0].v);
  const auto* sort = std::get_if<Step::Sort>(&steps[1].v);
  if (collection == nullptr || sort == nullptr || sort->keys.size() != 1) return std::nullopt;
  std::optional<std::uint64_t> limit;
  bool skips = false;
  bool distinct = false;
  for (const Step& step : steps.subspan(2)) {
    if (auto* take = std::get_if<Step::Take>(&step.v)) {
      limit = std::min(limit.value_or(take->count), take->count);
    } else if (step_is<Step::Skip>(step)) {
      skips = true;
    } else if (step_is<Step::Distinct>(step)) {
      distinct = true;
    } else if (!step_is<Step::ScoreProject, Step::Select>(step)) {
      return std::nullopt;
    }
  }
  if (!limit) return std::nullopt;
  // An OFFSET: the walk reaches the end of the paging window, which the paging steps then cut out.
  if (skips) {
    if (distinct) return std::nullopt;
    limit = paging_window_end(steps.subspan(2));
  }
  const SortKey& key = sort->keys.front();
  const auto index = ordered_index(db, collection->hash, key.column);
  if (!index) return std::nullopt;
  return OrderWalk{*index, !key.ascending, *limit};
}

// The one Collection step's hash, when every other step is one the group walk handles.
std::optional<std::uint64_t> group_walk_collection(std::span<const Step> steps) {
  std::optional<std::uint64_t> collection;
  for (const Step& step : steps) {
    if (auto* s = std::get_if<Step::Collection>(&step.v)) {
      if (collection) return std::nullopt;
      collection = s->hash;
    } else if (!step_is<Step::GroupBy, Step::Distinct, Step::Sort, Step::Take, Step::Select>(step)) {
      return std::nullopt;
    }
  }
  return collection;
}

std::optional<IndexRowsWalk> choose_index_rows(const Database& db, std::span<const Step> steps) {
  if (steps.size() <= 2) return std::nullopt;
  const auto* collection = std::get_if<Step::Collection>(&steps[0].v);
  const auto* sort = std::get_if<Step::Sort>(&steps[1].v);
  if (collection == nullptr || sort == nullptr || sort->keys.size() != 1) return std::nullopt;
  IndexRowsWalk walk;
  walk.collection = collection->hash;
  walk.key = &sort->keys.front();
  std::uint64_t skipped = 0;
  for (const Step& step : steps.subspan(2)) {
    if (auto* skip = std::get_if<Step::Skip>(&step.v)) {
      skipped += std::min(skip->count, std::numeric_limits<std::uint64_t>::max() - skipped);
    } else if (auto* select = std::get_if<Step::Select>(&step.v)) {
      walk.columns = &select->columns;
    } else if (!step_is<Step::Take>(step)) {
      return std::nullopt;
    }
  }
  // The paging window: its end, and its start (the rows the Skip steps drop, up to that end).
  const std::optional<std::uint64_t> limit = paging_window_end(steps.subspan(2));
  if (!limit || walk.columns == nullptr || !index_gives_columns(*walk.columns, walk.key->column)) return std::nullopt;
  walk.limit = *limit;
  walk.offset = std::min(skipped, *limit);
  const auto index = ordered_index(db, walk.collection, walk.key->column);
  if (!index) return std::nullopt;
  walk.index = *index;
  // Descending, members the index does not list (array or object values) come first: the Sort
  // step places them.
  if (walk.limit > 0 && !walk.key->ascending && !index_lists_every_member(db, walk.collection, walk.index))
    return std::nullopt;
  return walk;
}

template <class T>
const T* first_step(std::span<const Step> steps) {
  for (const Step& step : steps) {
    if (auto* s = std::get_if<T>(&step.v)) return s;
  }
  return nullptr;
}

// Every column aggregates (not COUNT DISTINCT) or is the group field, and at least one aggregates.
bool index_group_columns(const std::string& g, const std::vector<Column>& projection) {
  bool any_aggregate = false;
  for (const Column& column : projection) {
    if (const AggregateColumn* spec = column.aggregate()) {
      if (spec->function == AggregateFunction::CountDistinct) return false;
      any_aggregate = true;
    } else if (column.unaliased() != g) {
      return false;
    }
  }
  return any_aggregate;
}

std::optional<GroupWalk> choose_group_walk(const Database& db, std::span<const Step> steps) {
  const auto* group = first_step<Step::GroupBy>(steps);
  const auto* select = first_step<Step::Select>(steps);
  if (group == nullptr || select == nullptr || group->columns.size() != 1 || select->columns.empty()) {
    return std::nullopt;
  }
  const std::string& g = group->columns.front();
  if (!index_group_columns(g, select->columns)) return std::nullopt;
  const auto collection = group_walk_collection(steps);
  if (!collection) return std::nullopt;
  const auto group_index = ordered_index(db, *collection, g);
  if (!group_index) return std::nullopt;
  std::size_t group_at = 0;
  while (!step_is<Step::GroupBy>(steps[group_at])) ++group_at;
  GroupWalk walk{*collection, group_at, *group_index, {}};
  for (const Column& column : select->columns) {
    const AggregateColumn* spec = column.aggregate();
    if (spec == nullptr || spec->field == "*" || index_of(walk.aggregated, spec->field) != nullptr) continue;
    const auto index = ordered_index(db, *collection, spec->field);
    if (!index) return std::nullopt;
    walk.aggregated.push_back(FieldIndex{spec->field, *index});
  }
  // The index's entries are the groups only when it lists every member (an array or object value
  // has no key) and tells apart what grouping keeps apart: one key for 1 and 1.0, or 0 and -0.0.
  if (!index_lists_every_member(db, *collection, *group_index) ||
      index_number_spellings(db, *collection, *group_index, g) == nullptr) {
    return std::nullopt;
  }
  return walk;
}

std::optional<std::vector<FieldIndex>> aggregate_indexes(const Database& db, std::span<const Step> steps,
                                                         const AccessPlan& plan) {
  const auto* select = first_step<Step::Select>(steps);
  const auto* collection = first_step<Step::Collection>(steps);
  if (select == nullptr || collection == nullptr || !plan.members_only || plan.scan_collection != collection->hash)
    return std::nullopt;
  std::vector<FieldIndex> indexes;
  for (const Column& column : select->columns) {
    const AggregateColumn* spec = column.aggregate();
    if (spec == nullptr || spec->function == AggregateFunction::CountDistinct) return std::nullopt;
    if (spec->field == "*") {
      if (!spec->count_star()) return std::nullopt;
      continue;
    }
    if (index_of(indexes, spec->field) != nullptr) continue;
    const auto index = ordered_index(db, collection->hash, spec->field);
    if (!index) return std::nullopt;
    indexes.push_back(FieldIndex{spec->field, *index});
  }
  return indexes;
}

}  // namespace

std::vector<Bm25FieldIndex> score_expr_indexes(const Database& db, std::span<const Step> steps) {
  std::vector<std::string_view> fields;
  for (const Step& step : steps) {
    if (auto* sort = std::get_if<Step::SortByExpr>(&step.v)) collect_bm25_fields(sort->expr, fields);
    if (auto* project = std::get_if<Step::ScoreProject>(&step.v)) {
      for (const ScoreProjection& column : project->projections) collect_bm25_fields(column.expr, fields);
    }
  }
  std::vector<Bm25FieldIndex> indexes;
  indexes.reserve(fields.size());
  for (std::string_view field : fields) indexes.push_back(Bm25FieldIndex{std::string(field), bm25_index_of(db, field)});
  return indexes;
}

namespace {

bool has_aggregate_column(std::span<const Step> steps) {
  const auto* select = first_step<Step::Select>(steps);
  return select != nullptr && std::any_of(select->columns.begin(), select->columns.end(),
                                          [](const Column& c) { return c.aggregate() != nullptr; });
}

// The node set of grouped rows off the group walk, or of DISTINCT node rows (not of the aggregate
// row, which the query's own plan makes), as exec/rows picks the row path.
std::shared_ptr<const NodeSetPlan> choose_node_set(const Database& db, std::span<const Step> steps,
                                                   const AccessPlan& plan) {
  const bool grouped = first_step<Step::GroupBy>(steps) != nullptr;
  if (grouped ? plan.group_walk.has_value()
              : first_step<Step::Distinct>(steps) == nullptr || has_aggregate_column(steps)) {
    return nullptr;
  }
  auto set = std::make_shared<NodeSetPlan>();
  std::vector<std::size_t> positions;
  if (grouped) {
    // Paging and ordering act on the group rows (exec/groups.cpp).
    for (std::size_t pos = 0; pos < steps.size(); ++pos) {
      if (step_is<Step::Skip, Step::Take, Step::Sort, Step::SortByExpr, Step::SortByVector>(steps[pos])) continue;
      set->steps.push_back(steps[pos]);
      positions.push_back(pos);
    }
  } else {
    set->steps.assign(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(distinct_body_end(steps)));
  }
  set->plan = choose_step_access(db, set->steps, false, 0);
  set->plan.query_positions = std::move(positions);
  return set;
}

// The routes that make rows from indexes alone, the indexes of the score expressions, and the node
// set the other grouped and DISTINCT rows are made of.
void choose_row_routes(const Database& db, std::span<const Step> steps, AccessPlan& plan) {
  plan.index_rows = choose_index_rows(db, steps);
  plan.group_walk = choose_group_walk(db, steps);
  plan.aggregate_indexes = aggregate_indexes(db, steps, plan);
  plan.node_set = choose_node_set(db, steps, plan);
}

}  // namespace

std::optional<Bm25TopK> bm25_top_k_route(const Database& db, std::span<const Step> steps) {
  if (steps.size() < 3) return std::nullopt;
  const auto* collection = std::get_if<Step::Collection>(&steps[0].v);
  if (collection == nullptr) return std::nullopt;
  std::size_t sort_at = 1;
  while (sort_at < steps.size() && !step_is<Step::SortByExpr>(steps[sort_at])) ++sort_at;
  if (sort_at == steps.size()) return std::nullopt;
  const auto& sort = std::get<Step::SortByExpr>(steps[sort_at].v);
  const auto* score = std::get_if<ScoreExpr::Bm25>(&sort.expr.v);
  if (sort.ascending || score == nullptr) return std::nullopt;
  // Tests keep the members' order, which the stable sort keeps among equal scores; an index route
  // would list them in its own order.
  const auto indexed = [&](const std::string& field) { return has_ordered_index(db, collection->hash, field); };
  for (const Step& step : steps.subspan(1, sort_at - 1)) {
    if (const auto* filter = std::get_if<Step::Bm25Filter>(&step.v)) {
      if (filter->field != score->field || filter->query != score->query) return std::nullopt;
    } else if (!is_per_node_test(step, indexed)) {
      return std::nullopt;
    }
  }
  const std::span<const Step> tail = steps.subspan(sort_at + 1);
  if (!std::all_of(tail.begin(), tail.end(), [](const Step& step) {
        return step_is<Step::Skip, Step::Take, Step::ScoreProject, Step::Select>(step);
      })) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> window_end = paging_window_end(tail);
  const Bm25Index* index = db.indexes().bm25().find(score->field);
  if (!window_end || index == nullptr) return std::nullopt;
  return Bm25TopK{index, sort_at, *window_end};
}

namespace {

// An OR of equalities among the tests of a prefix scan that the field's index answers: its keys
// list the passing members in member order without testing the others.
bool keys_answer_a_test(const Database& db, std::span<const Step> steps) {
  const auto* collection = std::get_if<Step::Collection>(&steps[0].v);
  return collection != nullptr && any_key_route(db, collection->hash, steps.subspan(1)).has_value();
}

// Per-node tests of which one bounds `_key` or `_id`: the key route makes their set, not a scan of
// members.
bool bounds_slug(std::span<const Step> tests) {
  return std::any_of(tests.begin(), tests.end(), [](const Step& step) { return slugs_bounding(step).has_value(); });
}

AccessPlan choose_step_access(const Database& db, std::span<const Step> steps, bool rows, int depth) {
  AccessPlan plan;
  if (auto top = bm25_top_k_route(db, steps)) {
    plan.access = PipelineAccess::Bm25TopK;
    plan.bm25_top = *top;
    mark_steps(db, steps, false, plan, depth);
    plan.marks[top->sort_at].access = StepAccess::ScoreIndex;
    plan.marks[top->sort_at].bm25 = top->index;
  } else if (auto walk = order_walk(db, steps)) {
    mark_steps(db, steps, true, plan, depth);
    // Descending, members the index does not list (array or object values) come first, which the
    // walk cannot tell: the Sort step places them, through the index (its mark tells whether the
    // index lists every member).
    if (walk->limit == 0 || !walk->descending || plan.marks[1].lists_every_member) {
      plan.access = PipelineAccess::OrderWalk;
      plan.walk = *walk;
    }
  } else if (const auto tests = prefix_scan_tests(
                 steps,
                 [&](std::uint64_t collection, const std::string& field) {
                   return has_ordered_index(db, collection, field);
                 },
                 [&](const std::string& field) {
                   return db.indexes().gin(field) != nullptr || db.indexes().trigram_signatures(field) != nullptr;
                 });
             tests && !keys_answer_a_test(db, steps) && !bounds_slug(steps.subspan(1, *tests - 1))) {
    plan.access = PipelineAccess::PrefixScan;
    plan.prefix_tests = *tests;
    plan.scan_collection = std::get<Step::Collection>(steps[0].v).hash;
    plan.members_only = true;  // its tests and paging keep a subset of the members
  } else {
    mark_steps(db, steps, false, plan, depth);
  }
  plan.score_bm25 = score_expr_indexes(db, steps);
  if (rows) choose_row_routes(db, steps, plan);
  return plan;
}

}  // namespace

// A point containment right after the Collection step, with a grid, when no index route applies
// (those keep their own order): the grid's candidates name the members that pass.
std::optional<ChosenRoute> containing_route(const Database& db, std::span<const Step> following) {
  const auto* contains = std::get_if<Step::StContainsPoint>(&following.front().v);
  if (contains == nullptr) return std::nullopt;
  const SpatialGrid* grid = spatial_grid(db);
  if (grid == nullptr || spatial_timing_on()) return std::nullopt;
  ChosenRoute chosen;
  chosen.route.access = CollectionAccess::Containing;
  chosen.route.grid = grid;
  chosen.route.lat = contains->lat;
  chosen.route.lon = contains->lon;
  chosen.answered = {0};
  return chosen;
}

namespace {

// A LIKE on a field with a GIN store, its pattern holding a trigram, within the leading run of
// per-node filters: its position. The members the store selects for the pattern, in member order,
// are then all the filters need test (every other member fails the LIKE).
std::optional<std::size_t> trigram_like(const Database& db, std::span<const Step> following) {
  for (std::size_t i = 0; i < following.size(); ++i) {
    const Step& step = following[i];
    if (const auto* like = std::get_if<Step::Like>(&step.v)) {
      if (db.indexes().gin(like->field) != nullptr && like_pattern_has_trigram(like->pattern)) return i;
      continue;
    }
    if (filter_field(step) == nullptr && !step_is<Step::WhereNot, Step::WhereOr>(step)) return std::nullopt;
  }
  return std::nullopt;
}

// A condition on `_key` or `_id` within the leading run of per-node filters: the members its texts
// name (and the few a lookup cannot find), in member order, are all the filters need test.
std::optional<ChosenRoute> slug_lookup_route(const Database& db, std::uint64_t collection,
                                             std::span<const Step> following) {
  for (const Step& step : following) {
    if (std::optional<SlugTexts> texts = slugs_bounding(step)) {
      ChosenRoute chosen;
      chosen.route.access = CollectionAccess::Keys;
      chosen.route.look_up = slug_lookup_may_pay(db, collection, *texts);
      chosen.route.slug_texts = std::move(*texts);
      return chosen;
    }
    if (filter_field(step) == nullptr && !step_is<Step::Like, Step::WhereNot, Step::WhereOr>(step)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

ChosenRoute choose_collection_route(const Database& db, std::uint64_t collection, std::span<const Step> following) {
  if (!following.empty()) {
    if (auto chosen = nearest_route(db, following)) return std::move(*chosen);
    if (auto chosen = intersection_route(db, collection, following)) return std::move(*chosen);
    if (auto chosen = single_field_route(db, collection, following)) return std::move(*chosen);
    if (auto chosen = in_order_route(db, collection, following)) return std::move(*chosen);
    if (auto chosen = any_key_route(db, collection, following)) return std::move(*chosen);
    if (auto chosen = containing_route(db, following)) return std::move(*chosen);
    if (auto chosen = slug_lookup_route(db, collection, following)) return std::move(*chosen);
  }
  ChosenRoute chosen;
  if (const std::optional<std::size_t> at = trigram_like(db, following)) {
    const auto& like = std::get<Step::Like>(following[*at].v);
    chosen.route.access = CollectionAccess::Trigrams;
    chosen.route.gin = db.indexes().gin(like.field);
    chosen.route.pattern = &like.pattern;
    chosen.preselected = *at;
  } else if (!following.empty() && number_column_serves(db, collection, following.front())) {
    // The test's field has no ordered index (a route above would have answered it), so it would
    // test each member: the listing and the test make one pass over the member's number column.
    chosen.route.access = CollectionAccess::NumberColumn;
    chosen.route.number_test = &following.front();
    chosen.answered = {0};
  }
  return chosen;
}

const OrderedIndexRef* index_of(std::span<const FieldIndex> indexes, std::string_view field) {
  for (const FieldIndex& at : indexes) {
    if (at.field == field) return &at.index;
  }
  return nullptr;
}

bool AccessPlan::ordered_index_serves(std::size_t pos) const {
  const StepMark& at = mark(pos);
  if (at.access == StepAccess::IndexFilter || at.access == StepAccess::IndexSort) return true;
  const CollectionRoute* route = at.access == StepAccess::Answered ? answering_route(pos) : nullptr;
  if (route == nullptr) return false;
  switch (route->access) {
    case CollectionAccess::Intersection:
    case CollectionAccess::Equality:
    case CollectionAccess::Inequality:
    case CollectionAccess::Range:
    case CollectionAccess::InOrder:
    case CollectionAccess::AnyKey: return true;
    case CollectionAccess::Members:
    case CollectionAccess::Nearest:
    case CollectionAccess::Containing:
    case CollectionAccess::Trigrams:
    case CollectionAccess::Keys:
    case CollectionAccess::NumberColumn: return false;
  }
  return false;
}

// About what reading one row's key costs, in index entries walked.
constexpr double kKeyReadInEntries = 16;

bool SortWalk::walk_pays(std::size_t set_size) const {
  const auto n = static_cast<double>(set_size);
  const double passed = to_end || window_end >= n ? listed : listed * window_end / n;
  return passed <= n * kKeyReadInEntries;
}

namespace {
thread_local IndexUseTrace* open_trace = nullptr;
thread_local std::optional<std::size_t> noted_at;
}  // namespace

IndexUseTrace::IndexUseTrace() : outer_(open_trace) { open_trace = this; }
IndexUseTrace::~IndexUseTrace() { open_trace = outer_; }

void IndexUseTrace::note(std::size_t pos) {
  if (open_trace != nullptr) open_trace->served_.push_back(noted_at.value_or(pos));
}

void IndexUseTrace::note_top(std::size_t pos) {
  if (open_trace != nullptr) open_trace->served_top_.push_back(noted_at.value_or(pos));
}

void IndexUseTrace::note_route(std::size_t pos, RanRoute route) {
  if (open_trace != nullptr && !noted_at) open_trace->routes_.emplace_back(pos, route);
}

IndexUseTrace::NotedAt::NotedAt(std::size_t pos) : outermost_(!noted_at) {
  if (outermost_) noted_at = pos;
}

IndexUseTrace::NotedAt::~NotedAt() {
  if (outermost_) noted_at.reset();
}

std::size_t distinct_body_end(std::span<const Step> steps) {
  std::size_t tail = steps.size();
  while (tail > 0 &&
         step_is<Step::Skip, Step::Take, Step::ScoreProject, Step::Select, Step::Distinct, Step::GroupBy, Step::Having>(
             steps[tail - 1])) {
    --tail;
  }
  return tail;
}

namespace {

// Whether an ordered index serves the step at `pos`, or a step of the sub-query of the set step there.
bool index_serves_step_or_sub_query(const AccessPlan& plan, std::size_t pos) {
  const AccessPlan* sub = plan.sub_plan(pos);
  return plan.ordered_index_serves(pos) || (sub != nullptr && sub->reads_ordered_index());
}

}  // namespace

bool AccessPlan::reads_ordered_index() const {
  // The walk is the Sort's index; should it come out short, the marked steps sort through it too.
  if (access == PipelineAccess::OrderWalk) return true;
  for (std::size_t pos = 0; pos < marks.size(); ++pos) {
    if (index_serves_step_or_sub_query(*this, pos)) return true;
  }
  return false;
}

bool AccessPlan::ordered_index_serves_rows(std::size_t pos) const {
  if (group_walk) return pos == group_walk->group_at;
  if (!node_set) return index_serves_step_or_sub_query(*this, pos);
  const std::vector<std::size_t>& positions = node_set->plan.query_positions;
  if (positions.empty()) return pos < node_set->steps.size() && index_serves_step_or_sub_query(node_set->plan, pos);
  const auto at = std::find(positions.begin(), positions.end(), pos);
  return at != positions.end() &&
         index_serves_step_or_sub_query(node_set->plan, static_cast<std::size_t>(at - positions.begin()));
}

std::vector<Bm25FieldIndex> choose_bm25_indexes(const Database& db, const Bm25PairSet& pairs) {
  std::vector<Bm25FieldIndex> indexes;
  for (const Bm25Key& pair : pairs) {
    const bool known =
        std::any_of(indexes.begin(), indexes.end(), [&](const Bm25FieldIndex& at) { return at.field == pair.first; });
    if (!known) indexes.push_back(Bm25FieldIndex{pair.first, bm25_index_of(db, pair.first)});
  }
  return indexes;
}

AccessPlan choose_access(const Database& db, std::span<const Step> steps) {
  // A logged UPDATE replays as it ran: a log written before the check may hold one that compared
  // part of a vector.
  if (!db.write_modes().replaying()) check_query_vectors(db, steps);
  return choose_step_access(db, steps, true, 0);
}

}  // namespace varnoke

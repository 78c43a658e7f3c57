// The access path of a step pipeline, chosen in one pass before any step runs: which index, if
// any, serves each step and how (the ids under one key, the members outside one key, a number
// range, an intersection of ranges, a walk in key order, the nearest entries or the cells of the
// spatial grid, a text, BM25 or vector index, a prefix of the members tested in runs), and the
// rows indexes make alone (index-ordered rows, a group walk, an aggregate row), and the plans of
// the set steps' sub-queries. The executors follow this plan, and EXPLAIN prints it. The pass reads
// which indexes exist and, for a walk that must list every member, the shape of the index, and the
// lengths of member lists and indexes that weigh some routes; it reads no node. What waits for the
// run (a Sort's walk against the size of its set, the census of a collection's keys) the executors
// note as they choose (IndexUseTrace), for EXPLAIN ANALYZE.
//
// What a route promises:
// - Every step a Collection route answers (marked Answered) holds, exactly, for every id the route
//   gives, and for no other member of the collection. The id order is the route's own (key order
//   for ranges, stored order for equality, unspecified for an intersection).
// - A route never answers an equality or inequality on null: the Null key also holds the nodes that
//   lack the field. Number ranges never pick up strings, booleans or nulls.
// - The in-order route answers only when it equals what the Sort step would produce: every member
//   is in the index, all keys are of one kind (and none is Null), and no step before the Sort
//   changes the set or its order.
// - A range route answers a single-key Sort on its own field only when no other step but paging
//   and row shaping follows: its numbers in key order, each key's ids as the range lists them, are
//   the stable sort of the range.
// - An index stands in for a filter or a sort only while every id of the set is a member of the
//   scan collection (its indexes list no other node).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "core/index_probes.h"
#include "exec/key_lookup.h"
#include "plan/score_eval.h"
#include "plan/step.h"
#include "schema/btree.h"

namespace varnoke {

class Bm25Index;
class Column;
class CompactIndex;
class Database;
class GinStore;
class HnswGraph;
class SearchIndex;
class SpatialGrid;
struct TrigramSignatureSet;

// How a Collection step makes its set.
enum class CollectionAccess : std::uint8_t {
  Members,       // lists its members
  Nearest,       // the k nearest grid entries of the collection (ORDER BY ST_Distance + LIMIT)
  Intersection,  // number ranges on two or more indexed fields, intersected shortest first
  Equality,      // the ids stored under one key
  Inequality,    // the members not stored under one key
  Range,         // the ids of one number range, keys ascending (or descending for a Sort it answers)
  InOrder,       // the whole index in a single-key Sort's order, cut to a following Take's count
  Containing,    // the members that contain a point (ST_CONTAINS right after the Collection step)
  Trigrams,      // the members a LIKE's GIN store selects for its pattern, in member order
  AnyKey,        // the ids stored under any of several keys (IN, OR of equalities), in member order
  Keys,          // the members a condition on `_key` or `_id` may keep, looked up by slug, in member order
  NumberColumn,  // the members that pass the numeric test right after it, from one pass over the member's
                 // number column laid out by the slots of the member list, in member order
};

// Number bounds on one indexed field (each bound a Number key or unbounded).
struct RangeLookup {
  OrderedIndexRef index;
  KeyBound lower;
  KeyBound upper;
  // The range steps it stands for (borrowed from the steps): the ids of a bound's key that stands
  // for several numbers (key_may_round) are kept only when they pass each of them.
  std::vector<const Step*> steps;
};

struct CollectionRoute {
  CollectionAccess access = CollectionAccess::Members;
  std::vector<RangeLookup> ranges;  // Range: one; Intersection: two or more
  OrderedIndexRef index;            // Equality, Inequality, InOrder
  ScalarKey key;                    // Equality, Inequality
  std::vector<ScalarKey> keys;      // AnyKey
  // Equality, AnyKey, InOrder: the indexed field (borrowed from the steps). Equality, AnyKey: the
  // values the keys were made of, which decide the ids of a key that stands for several numbers.
  const std::string* field = nullptr;
  std::vector<json::Value> values;
  bool descending = false;             // InOrder; Range: keys descending (it stands for a Sort)
  std::optional<std::uint64_t> limit;  // InOrder (a Take's count), Nearest (k), Equality, AnyKey and Range
                                       // (the paging window's end, when nothing else narrows the ids)
  double lat = 0;                      // Nearest: the distance origin; Containing: the point
  double lon = 0;
  const SpatialGrid* grid = nullptr;  // Nearest, Containing: the grid the entries come from
  const GinStore* gin = nullptr;      // Trigrams: the store and the LIKE's pattern (borrowed from the steps)
  const std::string* pattern = nullptr;
  SlugTexts slug_texts;  // Keys: the texts that bound `_key` and `_id` (borrowed from the steps)
  // Keys: whether the lookup may cost less than listing the members, as far as the plan can tell
  // (the census of odd members, taken when first needed, may still send the run to the listing).
  bool look_up = false;
  const Step* number_test = nullptr;  // NumberColumn: the test (borrowed from the steps)
};

// How one step runs.
enum class StepAccess : std::uint8_t {
  Own,          // its own evaluation: a listing, a per-node test, the general sort, an exact scan
  Answered,     // the Collection route before it stands for it: skipped
  IndexFilter,  // a field filter answered from `index` (equality, number range or IN)
  IndexSort,    // a single-key Sort listed in the order of `index`
  GridCells,    // a spatial step whose candidates the spatial grid's cells narrow (`grid`)
  TextIndex,    // a LIKE pre-selected by the field's GIN store (`gin`) or trigram signatures (`signatures`)
  ScoreIndex,   // a BM25 filter scored by the field's BM25 index (`bm25`); without one it keeps nothing.
                // On the Score Sort of a Bm25TopK pipeline: the top-k of that index (`bm25`)
  VectorIndex,  // a VECTOR_NEAR over the whole field searched in its compact index (`compact`) or its
                // HNSW graph (`hnsw`), exactly when that finds fewer than k of the stored vectors
  SearchIndex,  // a SEARCH after a Collection step: that collection's search index (`search`; none:
                // nothing matches) names every node's collection
};

inline constexpr std::uint32_t kNoRoute = ~std::uint32_t{0};

// IndexSort: what walking the index passes, against which the run weighs reading the set's keys
// and sorting them, the one part of the choice that waits for the set's size.
struct SortWalk {
  double listed = 0;      // the entries the index lists (a walk to its end passes them all)
  double window_end = 0;  // where the paging window after the Sort ends (the largest u64 without one)
  bool to_end = false;    // descending over an index that may miss members: the walk runs to its end

  // Whether walking costs less than reading and sorting the keys of a set of `set_size` ids: the
  // walk passes about the index's share of entries that fills the window (every entry when it must
  // reach the end); a set much smaller than that is cheaper read and sorted. Both give the value
  // order, ties in set order.
  bool walk_pays(std::size_t set_size) const;
};

struct StepMark {
  StepAccess access = StepAccess::Own;
  std::uint32_t route = kNoRoute;        // on a Collection step: its entry in AccessPlan::routes
  std::uint32_t answered_by = kNoRoute;  // Answered: the entry in AccessPlan::routes that stands for it
  OrderedIndexRef index;                 // IndexFilter, IndexSort
  // IndexSort, descending: whether the index lists every member of the scan collection (else the
  // members it does not list, which come first, are told by walking it to its end).
  bool lists_every_member = false;
  SortWalk sort_walk;  // IndexSort
  const SpatialGrid* grid = nullptr;
  // GridCells on an ST_DWITHIN that starts the pipeline and is followed by `_collection = 'name'`:
  // that name, whose members alone the step keeps (the next step is then Answered).
  const std::string* kept_collection = nullptr;
  const GinStore* gin = nullptr;
  const TrigramSignatureSet* signatures = nullptr;
  // TextIndex on a LIKE whose Collection route (Trigrams) listed only the nodes `gin` selects: the
  // step tests each node of its set without asking the index again.
  bool preselected = false;
  const Bm25Index* bm25 = nullptr;
  const CompactIndex* compact = nullptr;
  const HnswGraph* hnsw = nullptr;
  const SearchIndex* search = nullptr;
  // On an Intersect, Union or Subtract step: its entry in AccessPlan::sub_plans, the plan its
  // sub-query runs by; none past the nesting bound, where the sub-query yields nothing.
  std::uint32_t sub_plan = kNoRoute;
};

// ---- Rows made from indexes alone, without running the steps -----------------------------------

// Collection, Sort on one indexed field, then only Skip, Take and Select steps (at least one Take and
// one Select) whose columns the index entries give (the sort field, `_id`, `_key`, `_collection`):
// the rows of the paging window's entries in index order (exec/row_order).
struct IndexRowsWalk {
  std::uint64_t collection = 0;
  OrderedIndexRef index;
  const SortKey* key = nullptr;                  // borrowed from the steps
  std::uint64_t limit = 0;                       // the end of the paging window
  std::uint64_t offset = 0;                      // its start: the walk's first rows the paging skips
  const std::vector<Column>* columns = nullptr;  // borrowed from the steps
};

// GROUP BY one field over one whole collection (no step but GroupBy, Distinct, Sort, Take and Select
// besides the Collection step), every column the group field or an aggregate other than COUNT
// DISTINCT, with the group field and every aggregated field indexed: one group per entry of the
// group field's index, the aggregates read from their fields' indexes (exec/groups).
// The ordered index of a field an aggregate reads its numbers from.
struct FieldIndex {
  std::string field;
  OrderedIndexRef index;
};
// The index of `field` among `indexes`; null when it is not there.
const OrderedIndexRef* index_of(std::span<const FieldIndex> indexes, std::string_view field);

struct GroupWalk {
  std::uint64_t collection = 0;
  std::size_t group_at = 0;  // the position of the GroupBy step
  OrderedIndexRef group_index;
  std::vector<FieldIndex> aggregated;  // one per aggregated field
};

// How the whole pipeline runs.
enum class PipelineAccess : std::uint8_t {
  Steps,       // step by step, following the marks
  OrderWalk,   // Collection, Sort on one indexed field, LIMIT: the index walked up to the limit
  PrefixScan,  // Collection, per-node tests, paging: members tested in runs until the page is full
  Bm25TopK,    // Collection, per-node tests, ORDER BY one BM25 score DESC, LIMIT: the index's top-k
};

// A Collection step, per-node tests (field filters on fields without an ordered index, NOT and OR
// of them) and BM25 filters on the sort's field and query, then a descending Score Sort on
// BM25(field, query) alone, then paging (a LIMIT among it) and row shaping: the first `window_end`
// ids are the members that pass, by the index's top-k of the members that pass, ties at the cut
// kept and put in member order as the stable sort puts them, then the passing members without a
// score in member order when the hits fall short (exec/bm25_top). The steps after the Sort page
// those ids.
struct Bm25TopK {
  const Bm25Index* index = nullptr;
  std::size_t sort_at = 0;       // the Score Sort; steps [1, sort_at) are the tests and filters
  std::uint64_t window_end = 0;  // where the paging window ends
  // The hits may be taken as members without a lookup when every node lies in the collection: the
  // caller tells whether each id has a node (see Bm25TopIds::unlooked).
  bool members_by_census = false;
};

// The BM25 top-k route of the steps, when they have that shape and the field a BM25 index: what
// choose_access takes first.
std::optional<Bm25TopK> bm25_top_k_route(const Database& db, std::span<const Step> steps);

// The BM25 index a score expression's terms on `field` read, chosen with the plan; null when the
// field has none (its terms then score 0).
struct Bm25FieldIndex {
  std::string field;
  const Bm25Index* index = nullptr;
};
// The index of every field the BM25 terms of `pairs` name.
std::vector<Bm25FieldIndex> choose_bm25_indexes(const Database& db, const Bm25PairSet& pairs);
// The indexes of the score expressions of the Score Sort and Score Project steps (AccessPlan::score_bm25).
std::vector<Bm25FieldIndex> score_expr_indexes(const Database& db, std::span<const Step> steps);

struct OrderWalk {
  OrderedIndexRef index;
  bool descending = false;
  std::uint64_t limit = 0;
};

struct NodeSetPlan;

struct AccessPlan {
  PipelineAccess access = PipelineAccess::Steps;
  OrderWalk walk;                // OrderWalk
  Bm25TopK bm25_top;             // Bm25TopK
  std::size_t prefix_tests = 0;  // PrefixScan: steps [1, prefix_tests) are the tests
  // Parallel to the steps. With OrderWalk they are the steps' routes should the walk come out short
  // (members it does not list); the Collection step then lists its members.
  absl::InlinedVector<StepMark, 6> marks;  // most step lists are short: no allocation
  absl::InlinedVector<CollectionRoute, 1> routes;
  // The plans of the sub-queries of the set steps, made with this one.
  std::vector<AccessPlan> sub_plans;

  const StepMark& mark(std::size_t pos) const {
    static const StepMark kOwn;
    return pos < marks.size() ? marks[pos] : kOwn;
  }
  // The route of the Collection step at `pos`; none when the plan holds no marks.
  const CollectionRoute* route(std::size_t pos) const {
    const std::uint32_t at = mark(pos).route;
    return at == kNoRoute ? nullptr : &routes[at];
  }
  // The Collection route that answers the step at `pos`; none when none does.
  const CollectionRoute* answering_route(std::size_t pos) const {
    const std::uint32_t at = mark(pos).answered_by;
    return at == kNoRoute ? nullptr : &routes[at];
  }
  // The plan of the sub-query of the set step at `pos`; none past the nesting bound.
  const AccessPlan* sub_plan(std::size_t pos) const {
    const std::uint32_t at = mark(pos).sub_plan;
    return at == kNoRoute ? nullptr : &sub_plans[at];
  }
  // Whether an ordered index serves the step at `pos`: it filters or sorts through one, or a
  // Collection route read from ordered indexes stands for it.
  bool ordered_index_serves(std::size_t pos) const;
  // Whether an ordered index serves some step of the pipeline or of a set step's sub-query, at
  // any depth.
  bool reads_ordered_index() const;
  // The same for the query's step at `pos` as the query's rows are made: through the node set's
  // plan where there is one (a step outside the node set runs on rows), for the GroupBy step,
  // whether the group walk reads the group field's index, and for a set step, whether an ordered
  // index serves a step of its sub-query.
  bool ordered_index_serves_rows(std::size_t pos) const;
  // Of a node set's plan: the position among the query's steps of each of its steps.
  std::vector<std::size_t> query_positions;
  std::size_t query_position(std::size_t pos) const {
    return pos < query_positions.size() ? query_positions[pos] : pos;
  }
  // What the steps leave: the most recent Collection step, and whether every id is its member.
  std::optional<std::uint64_t> scan_collection;
  bool members_only = false;

  // The BM25 indexes of the score expressions of the Score Sort and Score Project steps.
  std::vector<Bm25FieldIndex> score_bm25;

  // The rows, when indexes alone make them (the steps then need not run).
  std::optional<IndexRowsWalk> index_rows;
  std::optional<GroupWalk> group_walk;
  // The indexes the one aggregate row of the first Select's columns reads its numbers from, when
  // every column is an aggregate other than COUNT DISTINCT over "*" or an indexed field, and the
  // result is made of members of the first Collection step only (the indexes list no other node).
  std::optional<std::vector<FieldIndex>> aggregate_indexes;
  // The node set of grouped rows off the group walk and of DISTINCT node rows, whose OFFSET and
  // LIMIT count rows, not nodes (exec/rows, exec/groups).
  std::shared_ptr<const NodeSetPlan> node_set;
};

// The steps that make the node set of such rows, and their own plan: without Skip and Take for
// grouped rows, the steps before distinct_body_end for DISTINCT node rows.
struct NodeSetPlan {
  StepList steps;
  AccessPlan plan;
};

// The end of the steps whose nodes DISTINCT node rows are made of: the paging and row steps at the
// end act on the distinct rows.
std::size_t distinct_body_end(std::span<const Step> steps);

// Throws before choosing when a query vector of the steps cannot be compared with its field's
// vectors (check_query_vectors), except in a log replay.
AccessPlan choose_access(const Database& db, std::span<const Step> steps);

// How a step ran, where the run settled its route by what it met (the size of its set, the census
// of a collection's keys) or an ordered index of its field could order it.
enum class RanRoute : std::uint8_t {
  IndexWalk,     // a Sort listed by walking its field's ordered index
  Sort,          // a Sort an ordered index could serve, its set's keys read and sorted instead (a set much
                 // smaller than the entries the walk would pass)
  KeyLookup,     // a Collection step under a condition on `_key` or `_id`: its members looked up by slug
  Members,       // the same, its members listed (many texts against few members, a collection name the
                 // slugs cannot be cut by, or too many members the lookup would miss)
  NumberColumn,  // a numeric test run with its collection's listing, in one pass over the member's number column
};

// While one is open on a thread, the pipelines run there note the positions of the steps an ordered
// index served as they run them, of a Score Sort the BM25 top-k answered, and how the steps above
// ran (RanRoute): what lets a caller see the route an executor took. What a set step's sub-query
// notes of index use is noted at the set step; how its steps ran is not noted.
class IndexUseTrace {
 public:
  IndexUseTrace();
  ~IndexUseTrace();
  IndexUseTrace(const IndexUseTrace&) = delete;
  IndexUseTrace& operator=(const IndexUseTrace&) = delete;

  // How steps ran, by position, in the order they ran.
  const std::vector<std::pair<std::size_t, RanRoute>>& routes() const { return routes_; }
  static void note(std::size_t pos);
  static void note_top(std::size_t pos);
  static void note_route(std::size_t pos, RanRoute route);

  // While one is alive on a thread (the outermost one counts), every note goes to `pos`.
  class NotedAt {
   public:
    explicit NotedAt(std::size_t pos);
    ~NotedAt();
    NotedAt(const NotedAt&) = delete;
    NotedAt& operator=(const NotedAt&) = delete;

   private:
    bool outermost_;
  };

 private:
  // The tests that hold EXPLAIN's "index" marks to the positions served read these.
  friend class IndexUseTraceProbe;

  IndexUseTrace* outer_;
  std::vector<std::size_t> served_;      // the positions an ordered index served
  std::vector<std::size_t> served_top_;  // the Score Sorts the BM25 top-k answered
  std::vector<std::pair<std::size_t, RanRoute>> routes_;
};

// The route of a Collection step followed by `following`, and the positions (in `following`) of
// the steps it answers.
struct ChosenRoute {
  CollectionRoute route;
  absl::InlinedVector<std::size_t, 2> answered;
  std::optional<std::size_t> preselected;  // Trigrams: the position of its LIKE
};
ChosenRoute choose_collection_route(const Database& db, std::uint64_t collection, std::span<const Step> following);

}  // namespace varnoke

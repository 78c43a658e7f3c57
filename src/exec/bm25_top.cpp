#include "exec/bm25_top.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "common/interrupt.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/topology_lookups.h"
#include "exec/access_path.h"
#include "exec/frame.h"
#include "exec/prefix_scan.h"
#include "plan/step.h"
#include "text/bm25.h"

namespace varnoke {

namespace {

constexpr std::size_t kFillRunMax = 4096;  // unscored members tested together, at most
constexpr std::uint64_t kMemoryRank = std::uint64_t{1} << 63;
constexpr std::size_t kRecordsAhead = 32;  // hits whose records are asked for before the ties are ordered

// The steps between the Collection step and the Score Sort.
struct Narrowing {
  std::vector<const Step*> tests;
  std::vector<double> thresholds;  // of the BM25 filters, all on the sort's field and query
};

Narrowing narrowing_of(std::span<const Step> steps, std::size_t sort_at) {
  Narrowing out;
  for (const Step& step : steps.subspan(1, sort_at - 1)) {
    if (const auto* filter = std::get_if<Step::Bm25Filter>(&step.v)) {
      out.thresholds.push_back(filter->threshold);
    } else {
      out.tests.push_back(&step);
    }
  }
  return out;
}

// Keeps, in order, the ids that pass every test.
void retain_passing(const Database& db, std::span<const Step> steps, std::uint64_t collection,
                    const Narrowing& narrowing, std::vector<NodeId>& ids) {
  if (narrowing.tests.empty() || ids.empty()) return;
  EvalFrame part(db, steps);
  part.ids = std::move(ids);
  part.scan_collection = collection;
  part.started = true;
  for (const Step* test : narrowing.tests) {
    apply_per_node_test(part, *test);
    if (part.ids.empty()) break;
  }
  ids = std::move(part.ids);
}

// Ties are few: their lists are held in place.
template <class T>
using TieList = absl::InlinedVector<T, 32>;

// A rank per id of `ids` (each a member of the collection; ranks[i] is that of ids[i]) that orders
// them as the collection lists its members: the files' members first in row order, then the ones in
// memory in list order. The ids are few (the ties of a top k): the list's lookups of all of them are
// asked for before any is read.
TieList<std::uint64_t> member_ranks(const Database& db, std::uint64_t collection, std::span<const NodeId> ids) {
  TieList<std::uint64_t> ranks(ids.size(), kMemoryRank - 1);  // on file until a slot is found
  std::size_t on_file = 0;
  const IdSequence* in_memory = db.nodes().members(collection);
  if (in_memory != nullptr) {
    for (NodeId id : ids) in_memory->prefetch(id);
    for (NodeId id : ids) in_memory->prefetch_value(id);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::optional<std::size_t> slot;
    if (in_memory != nullptr) {
      in_memory->for_each_slot_of(ids[i], [&](std::size_t at) { slot = std::min(slot.value_or(at), at); });
    }
    if (slot) {
      ranks[i] = kMemoryRank + *slot;
    } else {
      ++on_file;
    }
  }
  if (on_file == 0) return ranks;
  absl::flat_hash_map<NodeId, std::size_t> waiting;  // id -> its place in `ids`, for the file walk
  reserve_whole(waiting, on_file);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ranks[i] == kMemoryRank - 1) waiting.emplace(ids[i], i);
  }
  std::uint64_t row = 0;
  visit_topology_collection_ids(db, collection, [&](NodeId id) {
    const auto at = waiting.find(id);
    if (at != waiting.end() && ranks[at->second] == kMemoryRank - 1) {
      ranks[at->second] = row;
      --on_file;
    }
    ++row;
    return on_file > 0;
  });
  return ranks;
}

// Puts each run of equal scores in member order, as the stable sort of the members leaves it.
void order_ties(const Database& db, std::uint64_t collection, std::vector<Bm25Hit>& hits) {
  TieList<NodeId> tied;
  TieList<std::size_t> tied_at;  // the hit each of `tied` is
  for (std::size_t i = 1; i < hits.size(); ++i) {
    if (hits[i].score != hits[i - 1].score) continue;
    if (tied_at.empty() || tied_at.back() != i - 1) {
      tied.push_back(hits[i - 1].id);
      tied_at.push_back(i - 1);
    }
    tied.push_back(hits[i].id);
    tied_at.push_back(i);
  }
  if (tied.empty()) return;
  const TieList<std::uint64_t> ranks = member_ranks(db, collection, tied);
  // Each run of ties is a run of `tied` (the runs do not touch: their scores differ).
  TieList<std::pair<std::uint64_t, Bm25Hit>> run;
  for (std::size_t start = 0; start < tied.size();) {
    std::size_t end = start + 1;
    while (end < tied.size() && tied_at[end] == tied_at[end - 1] + 1 &&
           hits[tied_at[end]].score == hits[tied_at[start]].score) {
      ++end;
    }
    run.clear();
    for (std::size_t t = start; t < end; ++t) run.emplace_back(ranks[t], hits[tied_at[t]]);
    std::sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t t = start; t < end; ++t) hits[tied_at[t]] = run[t - start].second;
    start = end;
  }
}

}  // namespace

std::optional<Bm25TopIds> bm25_top_ids(const Database& db, std::span<const Step> steps, const Bm25TopK& top) {
  const std::uint64_t collection = std::get<Step::Collection>(steps[0].v).hash;
  const auto& score = std::get<ScoreExpr::Bm25>(std::get<Step::SortByExpr>(steps[top.sort_at].v).expr.v);
  const Narrowing narrowing = narrowing_of(steps, top.sort_at);
  Bm25TopIds out;
  const std::optional<std::string_view> name = db.collection_name(collection);
  if (top.window_end == 0 || !name) return out;

  Bm25TopOptions options;
  options.keep_ties = true;
  std::vector<Bm25Hit> hits;
  // Without tests the hits are checked for membership together, their lookups overlapping; only
  // when one is not a member is the top k asked again, with the check on each document it ranks.
  // When every node lies in the collection and the index is kept up to date, every hit is a member.
  if (narrowing.tests.empty()) {
    hits = top.index->top(score.query, top.window_end, options);
    out.unlooked = top.members_by_census && db.all_nodes_in(collection) && !db.indexes().bm25_deferred(score.field);
    if (!out.unlooked) {
      std::vector<NodeId> members;
      members.reserve(hits.size());
      for (const Bm25Hit& hit : hits) members.push_back(hit.id);
      db.retain_in_collection(members, *name);
      if (members.size() < hits.size()) hits.clear();
    }
  }
  std::vector<NodeId> one;
  const auto passes = [&](NodeId id) {
    if (!db.node_in_collection(id, *name)) return false;
    one.assign(1, id);
    retain_passing(db, steps, collection, narrowing, one);
    return !one.empty();
  };
  const absl::FunctionRef<bool(NodeId)> accept = passes;
  if (hits.empty()) {
    options.accept = &accept;
    hits = top.index->top(score.query, top.window_end, options);
  }
  // Unscored members score 0: a hit must rank above them, as it does in the general sort.
  if (!std::all_of(hits.begin(), hits.end(), [](const Bm25Hit& hit) { return hit.score > 0.0; })) {
    return std::nullopt;
  }
  std::erase_if(hits, [&](const Bm25Hit& hit) {
    return std::any_of(narrowing.thresholds.begin(), narrowing.thresholds.end(),
                       [&](double threshold) { return !(hit.score > threshold); });
  });
  // The rows read the hits' records next: asked for now, their reads overlap the ties' lookups.
  for (std::size_t i = 0; i < std::min<std::size_t>({hits.size(), top.window_end, kRecordsAhead}); ++i) {
    db.nodes().prefetch(hits[i].id);
  }
  order_ties(db, collection, hits);
  if (hits.size() > top.window_end) hits.resize(static_cast<std::size_t>(top.window_end));
  out.ids.reserve(hits.size());
  out.scores.reserve(hits.size());
  for (const Bm25Hit& hit : hits) {
    out.ids.push_back(hit.id);
    out.scores.push_back(hit.score);
  }
  // A BM25 filter drops every member the index does not score.
  if (out.ids.size() >= top.window_end || !narrowing.thresholds.empty()) return out;

  // Every passing member that scores is in `out`; the unscored ones follow in member order.
  absl::flat_hash_set<NodeId> scored;
  reserve_whole(scored, out.ids.size());
  scored.insert(out.ids.begin(), out.ids.end());
  // Runs as long as the rows still wanted, then doubling: a short page reads few members.
  std::size_t run_size = static_cast<std::size_t>(top.window_end - out.ids.size());
  std::vector<NodeId> run;
  const auto fill = [&] {
    retain_passing(db, steps, collection, narrowing, run);
    for (NodeId id : run) {
      if (out.ids.size() >= top.window_end) break;
      out.ids.push_back(id);
      out.scores.push_back(0.0);
    }
    check_interrupt(run.size());
    run.clear();
    run_size = std::min<std::size_t>(2 * run_size, kFillRunMax);
  };
  db.visit_collection_members(collection, [&](NodeId id) {
    if (!scored.contains(id)) run.push_back(id);
    if (run.size() < run_size) return true;
    fill();
    return out.ids.size() < top.window_end;
  });
  if (!run.empty() && out.ids.size() < top.window_end) fill();
  return out;
}

}  // namespace varnoke

#include "vector/hnsw_bulk.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <queue>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/spin_rw_mutex.h>
#include <oneapi/tbb/task_arena.h>

#include "vector/distance.h"
#include "vector/distance_from.h"
#include "vector/hnsw_layer.h"

namespace varnoke {

namespace {

using Pos = std::uint32_t;
using Lock = oneapi::tbb::spin_rw_mutex;

struct Cand {
  float distance;
  Pos pos;
};
// Nearer: smaller distance; equal or unordered distances: the larger position.
inline bool nearer(const Cand& a, const Cand& b) {
  if (a.distance < b.distance) return true;
  if (b.distance < a.distance) return false;
  return a.pos > b.pos;
}
struct FartherFirst {
  bool operator()(const Cand& a, const Cand& b) const { return nearer(a, b); }
};
struct NearerFirst {
  bool operator()(const Cand& a, const Cand& b) const { return nearer(b, a); }
};

// Per-thread buffers of one build.
struct Visited {
  std::vector<std::uint32_t> stamps;
  std::uint32_t epoch = 0;
  void reset(std::size_t n) {
    if (stamps.size() < n) stamps.assign(n, 0);
    if (++epoch == 0) {
      std::fill(stamps.begin(), stamps.end(), 0);
      epoch = 1;
    }
  }
  bool insert(Pos p) {
    if (stamps[p] == epoch) return false;
    stamps[p] = epoch;
    return true;
  }
};

// Buffers one thread reuses across its inserts, so the hot loops do not allocate.
struct Scratch {
  Visited visited;
  std::vector<Cand> candidates;  // heap, nearest on top
  std::vector<Cand> results;     // heap, farthest on top
  std::vector<Pos> list;
  std::vector<Pos> fresh;
  std::vector<FloatSpan> rows;
  std::vector<float> distances;
  std::vector<Cand> pairs;
  std::vector<Pos> kept;
  std::vector<Pos> discarded;
  std::vector<Cand> found;
  std::vector<Pos> chosen;
  std::vector<FloatSpan> kept_rows;
  std::vector<float> to_kept;
  std::vector<Pos> level0;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

template <class Dist, bool kLocked>
class Builder {
 public:
  Builder(std::span<const std::span<const float>> rows, std::span<const NodeId> ids, std::uint64_t m,
          std::uint64_t ef)
      : rows_(rows), ids_(ids), m_(m), m0_(2 * m), ef_(std::max<std::uint64_t>(ef, 1)), levels_(rows.size()),
        lists_(rows.size()), level0_(rows.size() * (m0_ + 1), 0), locks_(kLocked ? std::make_unique<Lock[]>(rows.size()) : nullptr) {
    const double mult = 1.0 / std::log(static_cast<double>(m));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Levels above 255 cannot be drawn with m >= 2 (u >= 2^-53).
      levels_[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(hnsw_node_level(ids[i], i, mult), 255));
      lists_[i].resize(levels_[i] + 1);
    }
    if (!rows.empty()) entry_ = {0, levels_[0]};
  }

  void insert(Pos p) {
    const std::span<const float> q = rows_[p];
    const DistanceFrom<Dist> dist(q);
    const std::uint32_t level = levels_[p];
    Entry entry;
    {
      ReadLock lock(entry_lock_, kLocked);
      entry = entry_;
    }
    Pos cur = entry.pos;
    float dcur = dist(rows_[cur]);
    std::vector<Pos> list;
    for (std::uint32_t lc = entry.top; lc > level; --lc) {
      for (bool moved = true; moved;) {
        moved = false;
        copy_list(cur, lc, list);
        for (Pos x : list) {
          const float d = dist(rows_[x]);
          if (d < dcur) {
            dcur = d;
            cur = x;
            moved = true;
          }
        }
      }
    }
    std::vector<Cand>& found = scratch().found;
    std::vector<Pos>& chosen = scratch().chosen;
    for (std::uint32_t lc = std::min(level, entry.top) + 1; lc-- > 0;) {
      search_layer(dist, cur, lc, found);
      std::erase_if(found, [p](const Cand& c) { return c.pos == p; });
      if (found.empty()) continue;
      cur = found.front().pos;
      const std::uint64_t max_count = lc == 0 ? m0_ : m_;
      select(found, max_count, chosen);
      link(p, lc, chosen, max_count);
      for (Pos s : chosen) link(s, lc, {&p, 1}, max_count);
    }
    if (level > entry.top) {
      WriteLock lock(entry_lock_, kLocked);
      if (level > entry_.top) entry_ = {p, level};
    }
  }

  HnswGraph finish(std::uint64_t m) {
    HnswGraph graph = HnswGraph::with_m(m);
    HnswLists lists;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      lists.assign(lists_[i].size(), {});
      for (std::size_t l = 0; l < lists.size(); ++l) {
        for (Pos x : l == 0 ? level0_of(static_cast<Pos>(i)) : std::span<const Pos>(lists_[i][l])) {
          lists[l].push_back(ids_[x]);
        }
      }
      graph.set_lists(ids_[i], lists);
    }
    if (!ids_.empty()) graph.entry_point = HnswEntryPoint{ids_[entry_.pos], entry_.top};
    return graph;
  }

 private:
  struct Entry {
    Pos pos = 0;
    std::uint32_t top = 0;
  };
  struct ReadLock {
    Lock* lock;
    ReadLock(Lock& l, bool on) : lock(on ? &l : nullptr) {
      if (lock) lock->lock_shared();
    }
    ~ReadLock() {
      if (lock) lock->unlock_shared();
    }
  };
  struct WriteLock {
    Lock* lock;
    WriteLock(Lock& l, bool on) : lock(on ? &l : nullptr) {
      if (lock) lock->lock();
    }
    ~WriteLock() {
      if (lock) lock->unlock();
    }
  };
  Lock& lock_of(Pos p) { return kLocked ? locks_[p] : entry_lock_; }

  void copy_list(Pos p, std::uint32_t level, std::vector<Pos>& out) {
    ReadLock lock(lock_of(p), kLocked);
    if (level == 0) {
      const std::span<const Pos> list = level0_of(p);
      out.assign(list.begin(), list.end());
    } else if (level < lists_[p].size()) {
      out.assign(lists_[p][level].begin(), lists_[p][level].end());
    } else {
      out.clear();
    }
  }

  // Batched for L2 and Dot; Cosine one at a time, as the batched Cosine kernel without known roots
  // may round differently from the single one.
  static void measure(const DistanceFrom<Dist>& from, std::span<const FloatSpan> rows, float* out) {
    if constexpr (DistanceFrom<Dist>::kCosine) {
      for (std::size_t i = 0; i < rows.size(); ++i) out[i] = from(rows[i]);
    } else {
      from.measure(rows, out);
    }
  }

  // The unvisited neighbours of a list are measured together by the batched kernels (equal bit for
  // bit to one at a time) and then taken in list order, as a one-by-one walk would.
  void search_layer(const DistanceFrom<Dist>& dist, Pos entry, std::uint32_t level, std::vector<Cand>& out) {
    Scratch& s = scratch();
    s.visited.reset(rows_.size());
    std::vector<Cand>& candidates = s.candidates;
    std::vector<Cand>& results = s.results;
    candidates.clear();
    results.clear();
    const Cand first{dist(rows_[entry]), entry};
    s.visited.insert(entry);
    candidates.push_back(first);
    results.push_back(first);
    while (!candidates.empty()) {
      std::pop_heap(candidates.begin(), candidates.end(), NearerFirst{});
      const Cand c = candidates.back();
      candidates.pop_back();
      if (results.size() >= ef_ && c.distance > results.front().distance) break;
      copy_list(c.pos, level, s.list);
      s.fresh.clear();
      s.rows.clear();
      for (Pos x : s.list) {
        if (!s.visited.insert(x)) continue;
        __builtin_prefetch(rows_[x].data());
        s.fresh.push_back(x);
        s.rows.push_back(rows_[x]);
      }
      s.distances.resize(s.fresh.size());
      measure(dist, s.rows, s.distances.data());
      for (std::size_t i = 0; i < s.fresh.size(); ++i) {
        const float d = s.distances[i];
        if (results.size() < ef_ || d < results.front().distance) {
          candidates.push_back({d, s.fresh[i]});
          std::push_heap(candidates.begin(), candidates.end(), NearerFirst{});
          results.push_back({d, s.fresh[i]});
          std::push_heap(results.begin(), results.end(), FartherFirst{});
          if (results.size() > ef_) {
            std::pop_heap(results.begin(), results.end(), FartherFirst{});
            results.pop_back();
          }
        }
      }
    }
    out.clear();
    for (; !results.empty(); results.pop_back()) {
      std::pop_heap(results.begin(), results.end(), FartherFirst{});
      out.push_back(results.back());
    }
    std::reverse(out.begin(), out.end());
  }

  // The heuristic: a candidate is passed over when a kept one is nearer to it than the base is; the
  // passed-over fill the list up to max_count.
  void select(const std::vector<Cand>& sorted, std::uint64_t max_count, std::vector<Pos>& out) {
    out.clear();
    if (sorted.size() <= max_count) {
      for (const Cand& c : sorted) out.push_back(c.pos);
      return;
    }
    std::vector<Pos>& discarded = scratch().discarded;
    discarded.clear();
    std::vector<FloatSpan>& kept_rows = scratch().kept_rows;
    std::vector<float>& to_kept = scratch().to_kept;
    kept_rows.clear();
    for (const Cand& c : sorted) {
      if (out.size() >= max_count) break;
      to_kept.resize(kept_rows.size());
      measure(DistanceFrom<Dist>(rows_[c.pos]), kept_rows, to_kept.data());
      const bool dominated = std::any_of(to_kept.begin(), to_kept.end(), [&](float d) { return d < c.distance; });
      if (dominated) {
        discarded.push_back(c.pos);
      } else {
        out.push_back(c.pos);
        kept_rows.push_back(rows_[c.pos]);
      }
    }
    for (std::size_t i = 0; i < discarded.size() && out.size() < max_count; ++i) out.push_back(discarded[i]);
  }

  // Adds `add` to the list of `owner` on `level` (each once), re-selecting it past max_count.
  void link(Pos owner, std::uint32_t level, std::span<const Pos> add, std::uint64_t max_count) {
    WriteLock lock(lock_of(owner), kLocked);
    if (level >= lists_[owner].size()) return;
    if (level > 0) return extend(owner, lists_[owner][level], add, max_count);
    std::vector<Pos>& list = scratch().level0;
    const std::span<const Pos> stored = level0_of(owner);
    list.assign(stored.begin(), stored.end());
    extend(owner, list, add, max_count);
    Pos* slot = &level0_[owner * (m0_ + 1)];
    slot[0] = static_cast<Pos>(list.size());
    std::copy(list.begin(), list.end(), slot + 1);
  }

  // The level-0 list of p: a count and then up to m0 positions in p's fixed slot of level0_.
  std::span<const Pos> level0_of(Pos p) const {
    const Pos* slot = &level0_[p * (m0_ + 1)];
    return {slot + 1, slot[0]};
  }

  void extend(Pos owner, std::vector<Pos>& list, std::span<const Pos> add, std::uint64_t max_count) {
    for (Pos x : add) {
      if (x != owner && std::find(list.begin(), list.end(), x) == list.end()) list.push_back(x);
    }
    if (list.size() <= max_count) return;
    const DistanceFrom<Dist> from(rows_[owner]);
    Scratch& s = scratch();
    s.rows.clear();
    for (Pos x : list) s.rows.push_back(rows_[x]);
    s.distances.resize(list.size());
    measure(from, s.rows, s.distances.data());
    s.pairs.clear();
    for (std::size_t i = 0; i < list.size(); ++i) s.pairs.push_back({s.distances[i], list[i]});
    std::stable_sort(s.pairs.begin(), s.pairs.end(),
                     [](const Cand& a, const Cand& b) { return a.distance < b.distance; });
    select(s.pairs, max_count, s.kept);
    list.assign(s.kept.begin(), s.kept.end());
  }

  std::span<const std::span<const float>> rows_;
  std::span<const NodeId> ids_;
  std::uint64_t m_, m0_, ef_;
  std::vector<std::uint32_t> levels_;
  std::vector<std::vector<std::vector<Pos>>> lists_;  // level 0 lives in level0_
  std::vector<Pos> level0_;
  std::unique_ptr<Lock[]> locks_;
  Lock entry_lock_;
  Entry entry_;
};

// A copy of the rows side by side in one buffer, so the vectors a search visits share cache lines
// and pages instead of lying wherever the store allocated them.
class PackedRows {
 public:
  explicit PackedRows(std::span<const FloatSpan> from) {
    std::size_t total = 0;
    for (FloatSpan r : from) total += r.size();
    values_.reserve(total);
    for (FloatSpan r : from) values_.insert(values_.end(), r.begin(), r.end());
    rows_.reserve(from.size());
    std::size_t at = 0;
    for (FloatSpan r : from) {
      rows_.push_back(FloatSpan(values_).subspan(at, r.size()));
      at += r.size();
    }
  }
  std::span<const FloatSpan> rows() const { return rows_; }

 private:
  std::vector<float> values_;
  std::vector<FloatSpan> rows_;
};

template <class Dist>
HnswGraph build(std::span<const std::span<const float>> rows, std::span<const NodeId> ids, std::uint64_t m,
                std::uint64_t ef, unsigned threads) {
  const std::size_t n = std::min(rows.size(), ids.size());
  const PackedRows packed(rows.first(n));
  rows = packed.rows();
  ids = ids.first(n);
  if (n < kParallelBuildMin || threads == 1) {
    Builder<Dist, false> builder(rows, ids, m, ef);
    for (Pos p = 1; p < n; ++p) builder.insert(p);
    return builder.finish(m);
  }
  Builder<Dist, true> builder(rows, ids, m, ef);
  auto run = [&] {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<Pos>(1, static_cast<Pos>(n), 64),
                              [&](const oneapi::tbb::blocked_range<Pos>& range) {
                                for (Pos p = range.begin(); p != range.end(); ++p) builder.insert(p);
                              });
  };
  if (threads == 0) {
    run();
  } else {
    oneapi::tbb::task_arena(static_cast<int>(threads)).execute(run);
  }
  return builder.finish(m);
}

}  // namespace

HnswGraph hnsw_build_bulk(Metric metric, std::span<const std::span<const float>> rows, std::span<const NodeId> ids,
                          std::uint64_t m, std::uint64_t ef_construction, unsigned threads) {
  m = std::max<std::uint64_t>(m, 2);
  if (std::min(rows.size(), ids.size()) >= UINT32_MAX) return HnswGraph::with_m(m);
  return hnsw_detail::with_distance(metric, [&](auto dist) {
    return build<decltype(dist)>(rows, ids, m, ef_construction, threads);
  });
}

}  // namespace varnoke

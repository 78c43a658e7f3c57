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

template <class Dist, bool kLocked>
class Builder {
 public:
  Builder(std::span<const std::span<const float>> rows, std::span<const NodeId> ids, std::uint64_t m,
          std::uint64_t ef)
      : rows_(rows), ids_(ids), m_(m), m0_(2 * m), ef_(std::max<std::uint64_t>(ef, 1)), levels_(rows.size()),
        lists_(rows.size()), locks_(kLocked ? std::make_unique<Lock[]>(rows.size()) : nullptr) {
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
    std::vector<Cand> found;
    std::vector<Pos> chosen;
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
        for (Pos x : lists_[i][l]) lists[l].push_back(ids_[x]);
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
    if (level < lists_[p].size()) {
      out.assign(lists_[p][level].begin(), lists_[p][level].end());
    } else {
      out.clear();
    }
  }

  void search_layer(const DistanceFrom<Dist>& dist, Pos entry, std::uint32_t level, std::vector<Cand>& out) {
    thread_local Visited visited;
    visited.reset(rows_.size());
    std::priority_queue<Cand, std::vector<Cand>, NearerFirst> candidates;
    std::priority_queue<Cand, std::vector<Cand>, FartherFirst> results;
    const Cand first{dist(rows_[entry]), entry};
    visited.insert(entry);
    candidates.push(first);
    results.push(first);
    std::vector<Pos> list;
    while (!candidates.empty()) {
      const Cand c = candidates.top();
      candidates.pop();
      if (results.size() >= ef_ && c.distance > results.top().distance) break;
      copy_list(c.pos, level, list);
      for (Pos x : list) {
        if (!visited.insert(x)) continue;
        const float d = dist(rows_[x]);
        if (results.size() < ef_ || d < results.top().distance) {
          candidates.push({d, x});
          results.push({d, x});
          if (results.size() > ef_) results.pop();
        }
      }
    }
    out.clear();
    for (; !results.empty(); results.pop()) out.push_back(results.top());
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
    std::vector<Pos> discarded;
    for (const Cand& c : sorted) {
      if (out.size() >= max_count) break;
      const DistanceFrom<Dist> from(rows_[c.pos]);
      const bool dominated =
          std::any_of(out.begin(), out.end(), [&](Pos r) { return from(rows_[r]) < c.distance; });
      (dominated ? discarded : out).push_back(c.pos);
    }
    for (std::size_t i = 0; i < discarded.size() && out.size() < max_count; ++i) out.push_back(discarded[i]);
  }

  // Adds `add` to the list of `owner` on `level` (each once), re-selecting it past max_count.
  void link(Pos owner, std::uint32_t level, std::span<const Pos> add, std::uint64_t max_count) {
    WriteLock lock(lock_of(owner), kLocked);
    if (level >= lists_[owner].size()) return;
    std::vector<Pos>& list = lists_[owner][level];
    for (Pos x : add) {
      if (x != owner && std::find(list.begin(), list.end(), x) == list.end()) list.push_back(x);
    }
    if (list.size() <= max_count) return;
    const DistanceFrom<Dist> from(rows_[owner]);
    std::vector<Cand> pairs;
    pairs.reserve(list.size());
    for (Pos x : list) pairs.push_back({from(rows_[x]), x});
    std::stable_sort(pairs.begin(), pairs.end(), [](const Cand& a, const Cand& b) { return a.distance < b.distance; });
    std::vector<Pos> kept;
    select(pairs, max_count, kept);
    list = std::move(kept);
  }

  std::span<const std::span<const float>> rows_;
  std::span<const NodeId> ids_;
  std::uint64_t m_, m0_, ef_;
  std::vector<std::uint32_t> levels_;
  std::vector<std::vector<std::vector<Pos>>> lists_;
  std::unique_ptr<Lock[]> locks_;
  Lock entry_lock_;
  Entry entry_;
};

template <class Dist>
HnswGraph build(std::span<const std::span<const float>> rows, std::span<const NodeId> ids, std::uint64_t m,
                std::uint64_t ef, unsigned threads) {
  const std::size_t n = std::min(rows.size(), ids.size());
  rows = rows.first(n);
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

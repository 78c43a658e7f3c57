#include "vector/hnsw_bulk.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/spin_rw_mutex.h>
#include <oneapi/tbb/task_arena.h>

#include "common/interrupt.h"
#include "vector/distance.h"
#include "vector/distance_from.h"
#include "vector/hnsw_layer.h"

namespace varnoke {

namespace {

using Pos = std::uint32_t;
using Lock = oneapi::tbb::spin_rw_mutex;

// Marks of a list entry besides the position of the kept entry found nearer to it: kept by the
// last selection of its list, or not known (appended since, or selected where ties made the order
// depend on the list's own order).
inline constexpr Pos kKeptMark = UINT32_MAX;
inline constexpr Pos kUnknownMark = UINT32_MAX - 1;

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

// A list entry: the neighbour, its distance to the list's owner and its mark.
struct Link {
  Pos pos;
  float distance;
  Pos mark;
};

// Per-thread buffers of a build, grown once and reused by every insertion.
struct Scratch {
  // Visited stamps of one byte: a quarter of the cache lines of 32-bit ones, at the price of
  // clearing them every 255 searches.
  std::vector<std::uint8_t> stamps;
  std::uint8_t epoch = 0;
  std::vector<Cand> candidates, results, found, sorted;
  std::vector<Pos> list;
  std::vector<FloatSpan> batch_rows;
  std::vector<Pos> batch_pos;
  std::vector<float> batch_distances, batch_roots;
  std::vector<std::size_t> picked, discarded, dominators;
  std::vector<FloatSpan> kept_rows, fresh_rows;
  std::vector<float> kept_roots, fresh_roots;
  std::vector<Pos> kept_pos, fresh_pos, marks;
  std::vector<Link> row, shrunk, chosen;
  // Per level searched, top down: the level and the end of its entries in `chosen`.
  std::vector<std::pair<std::uint32_t, std::size_t>> chosen_ends;
  std::vector<std::pair<std::size_t, Pos>> dominated;
  std::vector<std::uint64_t> keys, merged, candidate_keys;

  // Starts a search over n positions: a new epoch of the visited stamps.
  void reset_visited(std::size_t n) {
    if (stamps.size() < n) stamps.assign(n, 0);
    if (++epoch == 0) {
      std::fill(stamps.begin(), stamps.end(), 0);
      epoch = 1;
    }
  }
  void visit(Pos p) { stamps[p] = epoch; }
};

// Out of line: inlined, the compiler may find the buffers anew through the thread's storage at each
// use, which in a shared library is a call every time.
[[gnu::noinline]] Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Waits a moment before another try at a list a writer holds: a pause while it is likely about to
// let go, the processor to other threads after that.
inline void back_off(unsigned& spins) {
  if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    return;
  }
  std::this_thread::yield();
}

// The neighbour lists of every node, a block per node and level: the count and the positions side
// by side, which is all a search reads, and apart from them each entry's distance to the owner and
// mark, which only linking reads. With a small m every block has room for its limit (2m on level 0,
// m above) in one array; a larger m would make those arrays too big, and each block grows as needed.
//
// A fixed block also carries a version for the parallel build, odd while a writer changes the list:
// a reader copies the list and keeps the copy when the version was even and unchanged around it, so
// readers never write to a shared cache line (the lists near the entry point are read by every
// insertion) and never wait for each other. Writers hold a list through a lock word of its own,
// apart from the blocks, and move the version only when they change the list: most links leave a
// full list as it was, and then the searches of other threads keep their cached copy of the block.
class ListStore {
 public:
  // `shared`: written by several threads at once (the parallel build).
  ListStore(std::span<const std::uint32_t> levels, std::uint32_t m, std::uint32_t m0, bool shared)
      : m_(m), m0_(m0), fixed_(m0 <= kMaxFixedLimit), shared_(shared) {
    std::size_t upper = 0;
    first_upper_.resize(levels.size());
    for (std::size_t p = 0; p < levels.size(); ++p) {
      first_upper_[p] = upper;
      upper += levels[p];
    }
    if (fixed_) {
      place_heads(0, levels.size(), m0);
      tails_[0].resize(levels.size() * std::size_t{m0});
      place_heads(1, upper, m);
      tails_[1].resize(upper * std::size_t{m});
      if (shared) {
        held_[0].assign(levels.size(), 0);
        held_[1].assign(upper, 0);
      }
    } else {
      grown_[0].resize(levels.size());
      grown_[1].resize(upper);
    }
  }
  // The blocks are found through pointers into the store's own arrays.
  ListStore(const ListStore&) = delete;
  ListStore& operator=(const ListStore&) = delete;

  bool fixed() const { return fixed_; }
  // The longest a list may stay on `level`.
  std::uint32_t limit(std::uint32_t level) const { return level == 0 ? m0_ : m_; }

  // The list of p at `level` (which p must have): the count, then the positions.
  const std::uint32_t* head(Pos p, std::uint32_t level) const {
    return fixed_ ? block(p, level) + 1 : grown_head(p, level);
  }
  std::span<const Link> tail(Pos p, std::uint32_t level) const {
    const std::uint32_t count = head(p, level)[0];
    if (!fixed_) return {grown(p, level).tail.data(), count};
    return {tail_start(p, level), count};
  }

  // Fixed blocks, while writers may be at work: a consistent copy of the positions of p's list.
  std::span<const Pos> read(Pos p, std::uint32_t level, std::vector<Pos>& copy) const {
    const std::uint32_t* b = block(p, level);
    const std::uint32_t cap = limit(level);
    if (copy.size() < cap) copy.resize(cap);
    for (unsigned spins = 0;; back_off(spins)) {
      const std::uint32_t version = __atomic_load_n(b, __ATOMIC_ACQUIRE);
      if ((version & 1) != 0) continue;
      const std::uint32_t count = std::min(__atomic_load_n(b + 1, __ATOMIC_RELAXED), cap);
      for (std::uint32_t k = 0; k < count; ++k) copy[k] = __atomic_load_n(b + 2 + k, __ATOMIC_RELAXED);
      __atomic_thread_fence(__ATOMIC_ACQUIRE);
      if (__atomic_load_n(b, __ATOMIC_RELAXED) == version) return {copy.data(), count};
    }
  }
  // Fixed blocks of a shared store: takes and lets go of p's list at `level` for writing.
  void lock(Pos p, std::uint32_t level) {
    std::uint32_t* word = held(p, level);
    // Straight to the exchange: mostly the list is free, and a load first would fetch the line
    // shared only to fetch it again to write.
    for (unsigned spins = 0;; back_off(spins)) {
      std::uint32_t free = 0;
      if (__atomic_compare_exchange_n(word, &free, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
      while (__atomic_load_n(word, __ATOMIC_RELAXED) != 0) back_off(spins);
    }
  }
  void unlock(Pos p, std::uint32_t level) { __atomic_store_n(held(p, level), 0, __ATOMIC_RELEASE); }

  // Replaces the list of p at `level` with `row` (at most limit(level) entries); in a shared store
  // the caller holds the list.
  void assign(Pos p, std::uint32_t level, std::span<const Link> row) {
    std::uint32_t* head;
    Link* tail;
    std::uint32_t* version = nullptr;
    std::size_t kept = 0;
    if (fixed_) {
      head = block(p, level) + 1;
      tail = tail_start(p, level);
      // The leading entries that stay as they are (all of them when a list only grows) are not
      // stored again: their cache lines stay valid in the other threads' caches.
      const std::size_t old = std::min<std::size_t>(head[0], row.size());
      while (kept < old && same(tail[kept], row[kept])) ++kept;
      if (shared_) {
        // Odd while the list changes; the entries are stored after it turns odd.
        version = head - 1;
        __atomic_store_n(version, *version + 1, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_RELEASE);
      }
    } else {
      Grown& g = level == 0 ? grown_[0][p] : grown_[1][first_upper_[p] + level - 1];
      g.head.resize(row.size() + 1);
      g.tail.resize(row.size());
      head = g.head.data();
      tail = g.tail.data();
    }
    // Stored as atomics: readers may be copying the list meanwhile.
    __atomic_store_n(head, static_cast<std::uint32_t>(row.size()), __ATOMIC_RELAXED);
    for (std::size_t k = kept; k < row.size(); ++k) {
      __atomic_store_n(head + 1 + k, row[k].pos, __ATOMIC_RELAXED);
      tail[k] = row[k];
    }
    if (version != nullptr) __atomic_store_n(version, *version + 1, __ATOMIC_RELEASE);
  }

  // The whole level-0 block of p, which spans up to three cache lines.
  void prefetch(Pos p) const {
    if (!fixed_) return;
    const auto* bytes = reinterpret_cast<const char*>(block(p, 0));
    const std::size_t size = (m0_ + std::size_t{2}) * sizeof(std::uint32_t);
    for (std::size_t at = 0; at < size; at += 64) __builtin_prefetch(bytes + at);
  }
  // What linking to p's list at `level` touches: the count, and the entries it reads whole and
  // may write, with the lock word in a shared store; these two fetched for writing, which only
  // writers do.
  void prefetch_for_link(Pos p, std::uint32_t level) const {
    if (!fixed_) return;
    __builtin_prefetch(block(p, level) + 1);
    const auto* bytes = reinterpret_cast<const char*>(tail_start(p, level));
    for (std::size_t at = 0; at < limit(level) * sizeof(Link); at += 64) __builtin_prefetch(bytes + at, 1);
    if (shared_) __builtin_prefetch(level == 0 ? &held_[0][p] : &held_[1][first_upper_[p] + level - 1], 1);
  }

 private:
  static constexpr std::uint32_t kMaxFixedLimit = 64;
  static constexpr std::uint32_t kEmpty = 0;
  struct Grown {
    std::vector<std::uint32_t> head;
    std::vector<Link> tail;
  };
  const Grown& grown(Pos p, std::uint32_t level) const {
    return level == 0 ? grown_[0][p] : grown_[1][first_upper_[p] + level - 1];
  }
  [[gnu::noinline]] const std::uint32_t* grown_head(Pos p, std::uint32_t level) const {
    const Grown& g = grown(p, level);
    return g.head.empty() ? &kEmpty : g.head.data();
  }
  // The blocks of `count` lists of up to `limit` positions. In a shared store each block starts a
  // cache line of its own, so that a writer changing one list leaves the lines of the next in
  // place in the caches of the threads reading it.
  void place_heads(int which, std::size_t count, std::uint32_t limit) {
    constexpr std::size_t kLine = 64 / sizeof(std::uint32_t);
    const std::size_t size = limit + std::size_t{2};
    stride_[which] = shared_ ? (size + kLine - 1) / kLine * kLine : size;
    heads_[which].assign(count * stride_[which] + (shared_ ? kLine : 0), 0);
    std::uint32_t* start = heads_[which].data();
    while (shared_ && reinterpret_cast<std::uintptr_t>(start) % 64 != 0) ++start;
    heads_start_[which] = start;
  }
  static bool same(const Link& a, const Link& b) {
    return a.pos == b.pos && a.mark == b.mark &&
           std::bit_cast<std::uint32_t>(a.distance) == std::bit_cast<std::uint32_t>(b.distance);
  }
  // A fixed block: the version, the count, then room for the positions.
  const std::uint32_t* block(Pos p, std::uint32_t level) const {
    return level == 0 ? heads_start_[0] + p * stride_[0] : heads_start_[1] + (first_upper_[p] + level - 1) * stride_[1];
  }
  std::uint32_t* block(Pos p, std::uint32_t level) {
    return const_cast<std::uint32_t*>(std::as_const(*this).block(p, level));
  }
  std::uint32_t* held(Pos p, std::uint32_t level) {
    return level == 0 ? &held_[0][p] : &held_[1][first_upper_[p] + level - 1];
  }
  const Link* tail_start(Pos p, std::uint32_t level) const {
    return level == 0 ? &tails_[0][p * std::size_t{m0_}] : &tails_[1][(first_upper_[p] + level - 1) * m_];
  }
  Link* tail_start(Pos p, std::uint32_t level) { return const_cast<Link*>(std::as_const(*this).tail_start(p, level)); }

  std::uint32_t m_, m0_;
  bool fixed_, shared_;
  std::vector<std::size_t> first_upper_;
  std::vector<std::uint32_t> heads_[2];
  std::uint32_t* heads_start_[2] = {nullptr, nullptr};
  std::size_t stride_[2] = {0, 0};
  // The lock words of the fixed blocks of a shared store, 1 while a writer holds the list.
  std::vector<std::uint32_t> held_[2];
  std::vector<Link> tails_[2];
  std::vector<Grown> grown_[2];
};

// The rows of a build. Rows of one length are read from one matrix, found by arithmetic instead of
// through a table of spans (a cache miss of its own per row): in place when they already lie that
// way, otherwise copied there with each row starting on a cache line.
class RowTable {
 public:
  explicit RowTable(std::span<const FloatSpan> rows) : rows_(rows) {
    const std::size_t dim = rows.empty() ? 0 : rows[0].size();
    if (!std::all_of(rows.begin(), rows.end(), [dim](FloatSpan r) { return r.size() == dim; })) return;
    flat_ = true;
    dim_ = dim;
    if (in_place(rows, dim)) {
      base_ = rows.empty() ? nullptr : rows[0].data();
      stride_ = dim;
      return;
    }
    stride_ = (dim + kLineFloats - 1) / kLineFloats * kLineFloats;
    copy_.resize(rows.size() * stride_ + kLineFloats);
    float* base = copy_.data();
    while (reinterpret_cast<std::uintptr_t>(base) % (kLineFloats * sizeof(float)) != 0) ++base;
    for (std::size_t i = 0; i < rows.size(); ++i) std::copy(rows[i].begin(), rows[i].end(), base + i * stride_);
    base_ = base;
  }

  std::size_t size() const { return rows_.size(); }
  // True when every row has the length dim().
  bool flat() const { return flat_; }
  std::size_t dim() const { return dim_; }
  FloatSpan operator[](Pos p) const { return flat_ ? FloatSpan(base_ + std::size_t{p} * stride_, dim_) : rows_[p]; }

 private:
  static constexpr std::size_t kLineFloats = 16;
  static bool in_place(std::span<const FloatSpan> rows, std::size_t dim) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].data() != rows[0].data() + i * dim) return false;
    }
    return true;
  }

  std::span<const FloatSpan> rows_;
  bool flat_ = false;
  const float* base_ = nullptr;
  std::size_t dim_ = 0, stride_ = 0;
  std::vector<float> copy_;
};

// The position in `kept` of the first vector strictly nearer to the candidate than `base_distance`,
// or hnsw_detail::kNone: the first four measured together (a passed-over candidate mostly meets its
// nearer one there), the rest eight at a time.
template <class Dist>
std::size_t first_nearer(const DistanceFrom<Dist>& from, float base_distance, std::span<const FloatSpan> kept,
                         float* roots) {
  float d[8];
  for (std::size_t i = 0; i < kept.size();) {
    const std::size_t count = std::min<std::size_t>(i == 0 ? 4 : 8, kept.size() - i);
    from.measure(kept.subspan(i, count), d, roots + i);
    for (std::size_t k = 0; k < count; ++k) {
      if (d[k] < base_distance) return i + k;
    }
    i += count;
  }
  return hnsw_detail::kNone;
}

template <class Dist, bool kLocked>
class Builder {
 public:
  Builder(std::span<const std::span<const float>> rows, std::span<const NodeId> ids, std::uint64_t m, std::uint64_t ef,
          bool reuse_selections)
      : rows_(rows),
        ids_(ids),
        m_(static_cast<std::uint32_t>(m)),
        m0_(static_cast<std::uint32_t>(2 * m)),
        ef_(std::max<std::uint64_t>(ef, 1)),
        reuse_(reuse_selections),
        levels_(draw_levels(ids, m)),
        lists_(levels_, m_, m0_, kLocked),
        locks_(kLocked && !lists_.fixed() ? std::make_unique<Lock[]>(rows.size()) : nullptr) {
    if constexpr (DistanceFrom<Dist>::kCosine) {
      roots_.resize(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) roots_[i] = DistanceFrom<Dist>(rows[i]).root();
    }
    if (!rows.empty()) entry_.store(pack(0, levels_[0]), std::memory_order_relaxed);
    keyed_ = distances_ordered(rows);
  }

  void insert(Pos p) {
    Scratch& s = thread_scratch();
    const std::uint32_t level = levels_[p];
    const DistanceFrom<Dist> dist(rows_[p], root(p));
    const Entry entry = unpack(entry_.load(std::memory_order_acquire));
    Pos cur = entry.pos;
    float dcur = distance(dist, cur);
    for (std::uint32_t lc = entry.top; lc > level; --lc) {
      for (bool moved = true; moved;) {
        moved = false;
        const std::span<const Pos> list = read_list(cur, lc, s.list);
        measure(dist, list, s);
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (s.batch_distances[i] < dcur) {
            dcur = s.batch_distances[i];
            cur = list[i];
            moved = true;
          }
        }
      }
    }
    // The chosen of every level go to a buffer of their own (linking reuses the selection's
    // buffers), and are linked from level 0 up: a thread that reaches the node on a level then
    // finds its lists below that level set, and does not start a search from an empty list.
    s.chosen.clear();
    s.chosen_ends.clear();
    for (std::uint32_t lc = std::min(level, entry.top) + 1; lc-- > 0;) {
      search_layer(dist, cur, lc, s);
      std::erase_if(s.found, [p](const Cand& c) { return c.pos == p; });
      if (s.found.empty()) continue;
      cur = s.found.front().pos;
      select(s.found, lists_.limit(lc), s);
      for (std::size_t k = 0; k < s.picked.size(); ++k) {
        const Cand& c = s.found[s.picked[k]];
        s.chosen.push_back({c.pos, c.distance, s.marks[k]});
      }
      s.chosen_ends.push_back({lc, s.chosen.size()});
    }
    for (std::size_t i = s.chosen_ends.size(); i-- > 0;) {
      const std::uint32_t lc = s.chosen_ends[i].first;
      const std::size_t end = s.chosen_ends[i].second;
      const std::size_t begin = i > 0 ? s.chosen_ends[i - 1].second : 0;
      const std::span<const Link> chosen(s.chosen.data() + begin, end - begin);
      // The lists linked back to are read whole: a few are fetched ahead.
      constexpr std::size_t kAhead = 4;
      const auto fetch = [&](std::size_t k) {
        if (k < chosen.size() && lc <= levels_[chosen[k].pos]) lists_.prefetch_for_link(chosen[k].pos, lc);
      };
      for (std::size_t k = 0; k < kAhead; ++k) fetch(k);
      link(p, lc, chosen, s);
      for (std::size_t k = 0; k < chosen.size(); ++k) {
        fetch(k + kAhead);
        const Link back{p, chosen[k].distance, kUnknownMark};
        if (lc <= levels_[chosen[k].pos]) link(chosen[k].pos, lc, {&back, 1}, s);
      }
    }
    if (level > entry.top) raise_entry(p, level);
  }

  HnswGraph finish(std::uint64_t m) {
    HnswGraph graph = HnswGraph::with_m(m);
    graph.table.reserve(ids_.size());
    // What set_lists(ids[i], lists of i) would do for every i in order, with each position's slot
    // looked up once instead of once per list naming it: the same slots, taken in the same order.
    std::vector<HnswSlot> slots(ids_.size(), HnswTable::kNoSlot);
    const auto slot = [&](Pos p) {
      if (slots[p] == HnswTable::kNoSlot) slots[p] = graph.table.slot_of(ids_[p]);
      return slots[p];
    };
    std::vector<HnswSlot> list;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      const HnswSlot owner = slot(static_cast<Pos>(i));
      graph.table.reset(owner, levels_[i] + std::uint64_t{1});
      for (std::uint32_t l = 0; l <= levels_[i]; ++l) {
        const std::uint32_t* head = lists_.head(static_cast<Pos>(i), l);
        list.clear();
        for (std::uint32_t k = 0; k < head[0]; ++k) list.push_back(slot(head[1 + k]));
        graph.table.assign(owner, l, list);
      }
    }
    const Entry entry = unpack(entry_.load(std::memory_order_acquire));
    if (!ids_.empty()) graph.entry_point = HnswEntryPoint{ids_[entry.pos], entry.top};
    return graph;
  }

 private:
  // The entry point: the position, and its level, which only grows. One word, so that every
  // insertion reads it without a lock and a raise needs no lock either.
  struct Entry {
    Pos pos = 0;
    std::uint32_t top = 0;
  };
  static std::uint64_t pack(Pos p, std::uint32_t top) { return std::uint64_t{top} << 32 | p; }
  static Entry unpack(std::uint64_t word) { return {static_cast<Pos>(word), static_cast<std::uint32_t>(word >> 32)}; }
  // Makes p the entry unless another insertion has meanwhile raised it to `level` or higher.
  void raise_entry(Pos p, std::uint32_t level) {
    std::uint64_t seen = entry_.load(std::memory_order_relaxed);
    while (level > unpack(seen).top &&
           !entry_.compare_exchange_weak(seen, pack(p, level), std::memory_order_release, std::memory_order_relaxed)) {
    }
  }
  struct ReadLock {
    Lock* lock;
    ReadLock(Lock& l, bool on) : lock(on ? &l : nullptr) {
      if (lock) lock->lock_shared();
    }
    ~ReadLock() {
      if (lock) lock->unlock_shared();
    }
  };
  // Holds p's list at `level` for writing on the parallel path: through its lock word in a fixed
  // block, through p's lock otherwise.
  class ListLock {
   public:
    ListLock(Builder& b, Pos p, std::uint32_t level) : b_(b), p_(p), level_(level) {
      if constexpr (kLocked) b_.lists_.fixed() ? b_.lists_.lock(p_, level_) : b_.locks_[p_].lock();
    }
    ~ListLock() {
      if constexpr (kLocked) b_.lists_.fixed() ? b_.lists_.unlock(p_, level_) : b_.locks_[p_].unlock();
    }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

   private:
    Builder& b_;
    Pos p_;
    std::uint32_t level_;
  };

  // True when no distance between the rows can be NaN or -0: Cosine limits its value, and L2 and L1
  // sum non-negative terms, which finite components keep from NaN.
  static bool distances_ordered(std::span<const FloatSpan> rows) {
    if constexpr (DistanceFrom<Dist>::kCosine) {
      return true;
    } else if constexpr (std::is_same_v<Dist, DotDistance>) {
      return false;
    } else {
      return std::all_of(rows.begin(), rows.end(), [](FloatSpan row) {
        return std::all_of(row.begin(), row.end(), [](float x) { return std::isfinite(x); });
      });
    }
  }

  static std::vector<std::uint32_t> draw_levels(std::span<const NodeId> ids, std::uint64_t m) {
    const double mult = 1.0 / std::log(static_cast<double>(m));
    std::vector<std::uint32_t> levels(ids.size());
    // Levels above 255 cannot be drawn with m >= 2 (u >= 2^-53).
    for (std::size_t i = 0; i < ids.size(); ++i) {
      levels[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(hnsw_node_level(ids[i], i, mult), 255));
    }
    return levels;
  }

  // Cosine: the root of a row's squared norm, taken once per build.
  float root(Pos p) const {
    if constexpr (DistanceFrom<Dist>::kCosine) return roots_[p];
    return kUnknownRoot;
  }
  // The distance from `from` to row x (through a copy of its root: the rows' roots are shared).
  float distance(const DistanceFrom<Dist>& from, Pos x) const {
    float r = root(x);
    return from(rows_[x], DistanceFrom<Dist>::kCosine ? &r : nullptr);
  }

  // The positions in p's list at `level`: in place on the serial path, a consistent copy on the
  // parallel one. Empty when p has no list there.
  std::span<const Pos> read_list(Pos p, std::uint32_t level, std::vector<Pos>& copy) {
    if (level > 0 && level > levels_[p]) return {};
    if constexpr (!kLocked) {
      const std::uint32_t* head = lists_.head(p, level);
      return {head + 1, head[0]};
    }
    if (lists_.fixed()) return lists_.read(p, level, copy);
    ReadLock lock(locks_[p], kLocked);
    // A grown block may move when written: found under the lock.
    const std::uint32_t* head = lists_.head(p, level);
    copy.assign(head + 1, head + 1 + head[0]);
    return copy;
  }

  // s.batch_distances[i] = the distance to row list[i], the rows measured side by side.
  void measure(const DistanceFrom<Dist>& dist, std::span<const Pos> list, Scratch& s) {
    if (s.batch_rows.size() < list.size()) {
      s.batch_rows.resize(list.size());
      s.batch_roots.resize(list.size());
      s.batch_distances.resize(list.size());
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      s.batch_rows[i] = rows_[list[i]];
      hnsw_detail::prefetch_vector(s.batch_rows[i]);
      s.batch_roots[i] = root(list[i]);
    }
    if constexpr (kPlainKernels) {
      if (rows_.flat() && dist.vector().size() == rows_.dim() && use_avx2_fma_kernels()) {
        return measure_rows(dist.vector(), list.size(), s);
      }
    }
    dist.measure({s.batch_rows.data(), list.size()}, s.batch_distances.data(),
                 DistanceFrom<Dist>::kCosine ? s.batch_roots.data() : nullptr);
  }

  static constexpr bool kPlainKernels = std::is_same_v<Dist, L2Distance> || std::is_same_v<Dist, DotDistance>;

  // DistanceFrom::measure for rows all of the query's length, which needs no length checks: the
  // same kernels on the same groups (eight, four, two or three padded to four, one alone).
  void measure_rows(FloatSpan q, std::size_t count, Scratch& s) {
    const std::size_t dim = q.size();
    float* out = s.batch_distances.data();
    const float* b[8];
    const auto group = [&](std::size_t i, std::size_t size) {
      for (std::size_t k = 0; k < size; ++k) b[k] = s.batch_rows[i + k].data();
    };
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
      group(i, 8);
      std::is_same_v<Dist, L2Distance> ? l2_squared_avx2_x8(q.data(), b, dim, out + i)
                                       : dot_product_avx2_x8(q.data(), b, dim, out + i);
    }
    for (; i + 4 <= count; i += 4) {
      group(i, 4);
      std::is_same_v<Dist, L2Distance> ? l2_squared_avx2_x4(q.data(), b, dim, out + i)
                                       : dot_product_avx2_x4(q.data(), b, dim, out + i);
    }
    if (count - i >= 2) {
      float four[4];
      for (std::size_t k = 0; k < 4; ++k) b[k] = s.batch_rows[std::min(i + k, count - 1)].data();
      std::is_same_v<Dist, L2Distance> ? l2_squared_avx2_x4(q.data(), b, dim, four)
                                       : dot_product_avx2_x4(q.data(), b, dim, four);
      std::copy(four, four + (count - i), out + i);
      i = count;
    }
    if (i < count)
      out[i] =
          std::is_same_v<Dist, L2Distance> ? l2_squared_avx2(q, s.batch_rows[i]) : dot_product_avx2(q, s.batch_rows[i]);
    if constexpr (std::is_same_v<Dist, DotDistance>) {
      for (std::size_t k = 0; k < count; ++k) out[k] = -out[k];
    }
  }

  // The best ef positions found from `entry` on `level`, nearest first, in s.found.
  void search_layer(const DistanceFrom<Dist>& dist, Pos entry, std::uint32_t level, Scratch& s) {
    s.reset_visited(rows_.size());
    s.visit(entry);
    if (keyed_) return search_layer_keyed(dist, entry, level, s);
    s.candidates.clear();
    s.results.clear();
    const Cand first{distance(dist, entry), entry};
    push(s.candidates, first, NearerFirst{});
    push(s.results, first, FartherFirst{});
    while (!s.candidates.empty()) {
      const Cand c = pop(s.candidates, NearerFirst{});
      if (s.results.size() >= ef_ && c.distance > s.results.front().distance) break;
      const std::span<const Pos> list = read_list(c.pos, level, s.list);
      if (level == 0 && !s.candidates.empty()) lists_.prefetch(s.candidates.front().pos);
      const std::size_t fresh = measure_unvisited(dist, list, level, s);
      for (std::size_t i = 0; i < fresh; ++i) {
        const float d = s.batch_distances[i];
        if (s.results.size() < ef_ || d < s.results.front().distance) {
          push(s.candidates, {d, s.batch_pos[i]}, NearerFirst{});
          push(s.results, {d, s.batch_pos[i]}, FartherFirst{});
          if (s.results.size() > ef_) pop(s.results, FartherFirst{});
        }
      }
    }
    // Without NaN the order is total (positions differ), and sorting gives the heap's pop order
    // (a -0, equal to 0 but not in its bits, takes the heap's way).
    if (std::all_of(s.results.begin(), s.results.end(), [](const Cand& c) {
          return c.distance == c.distance && std::bit_cast<std::uint32_t>(c.distance) != 0x80000000u;
        })) {
      s.keys.clear();
      for (const Cand& c : s.results) s.keys.push_back(candidate_key(c.distance, c.pos));
      return found_from_keys(s);
    }
    s.found.clear();
    while (!s.results.empty()) s.found.push_back(pop(s.results, FartherFirst{}));
    std::reverse(s.found.begin(), s.found.end());
  }

  // search_layer where every distance is ordered and none is -0: the order is total, so heaps of
  // candidate keys, compared as integers, hold and give up the same candidates.
  void search_layer_keyed(const DistanceFrom<Dist>& dist, Pos entry, std::uint32_t level, Scratch& s) {
    std::vector<std::uint64_t>& candidates = s.candidate_keys;
    std::vector<std::uint64_t>& results = s.keys;
    candidates.clear();
    results.clear();
    const std::uint64_t first = candidate_key(distance(dist, entry), entry);
    candidates.push_back(first);
    results.push_back(first);
    while (!candidates.empty()) {
      std::pop_heap(candidates.begin(), candidates.end(), std::greater<>{});
      const std::uint64_t c = candidates.back();
      candidates.pop_back();
      if (results.size() >= ef_ && (c >> 32) > (results.front() >> 32)) break;
      const std::span<const Pos> list = read_list(key_pos(c), level, s.list);
      if (level == 0 && !candidates.empty()) lists_.prefetch(key_pos(candidates.front()));
      const std::size_t fresh = measure_unvisited(dist, list, level, s);
      for (std::size_t i = 0; i < fresh; ++i) {
        const std::uint64_t key = candidate_key(s.batch_distances[i], s.batch_pos[i]);
        if (results.size() < ef_) {
          results.push_back(key);
          std::push_heap(results.begin(), results.end());
        } else if ((key >> 32) < (results.front() >> 32)) {
          // The farthest leaves for it: one pass down the heap instead of a push and a pop.
          replace_largest(results, key);
        } else {
          continue;
        }
        candidates.push_back(key);
        std::push_heap(candidates.begin(), candidates.end(), std::greater<>{});
      }
    }
    found_from_keys(s);
  }

  // Puts `key`, smaller than the top of the max-heap `heap`, in the top's place.
  static void replace_largest(std::vector<std::uint64_t>& heap, std::uint64_t key) {
    const std::size_t size = heap.size();
    std::size_t i = 0;
    for (std::size_t child = 1; child < size; child = 2 * i + 1) {
      if (child + 1 < size && heap[child + 1] > heap[child]) ++child;
      if (heap[child] <= key) break;
      heap[i] = heap[child];
      i = child;
    }
    heap[i] = key;
  }

  // The candidate order as integers (for distances neither NaN nor -0): the distance's ordered
  // bits above the position's complement, so the smaller key is the nearer candidate.
  static std::uint64_t candidate_key(float distance, Pos p) { return hnsw_detail::order_key(distance, ~p); }
  static Pos key_pos(std::uint64_t key) { return ~static_cast<Pos>(key); }
  // s.found from the candidate keys in s.keys, nearest first.
  static void found_from_keys(Scratch& s) {
    std::sort(s.keys.begin(), s.keys.end());
    s.found.resize(s.keys.size());
    for (std::size_t i = 0; i < s.keys.size(); ++i) {
      const auto bits = static_cast<std::uint32_t>(s.keys[i] >> 32);
      s.found[i] = {std::bit_cast<float>((bits & 0x80000000u) != 0 ? bits & 0x7fffffffu : ~bits), key_pos(s.keys[i])};
    }
  }

  // Marks the positions of `list` not visited yet and measures them: their positions go to
  // s.batch_pos and their distances to s.batch_distances. Returns their count.
  std::size_t measure_unvisited(const DistanceFrom<Dist>& dist, std::span<const Pos> list, std::uint32_t level,
                                Scratch& s) {
    for (Pos x : list) __builtin_prefetch(&s.stamps[x]);
    if (s.batch_pos.size() < list.size()) s.batch_pos.resize(list.size());
    std::size_t fresh = 0;
    std::uint8_t* const stamps = s.stamps.data();
    const std::uint8_t epoch = s.epoch;
    // Without a branch on the stamp, which no predictor guesses.
    for (Pos x : list) {
      s.batch_pos[fresh] = x;
      fresh += stamps[x] != epoch;
      stamps[x] = epoch;
    }
    // Many of them will be expanded: their lists start on the way while the rows are measured.
    if (level == 0) {
      for (std::size_t i = 0; i < fresh; ++i) lists_.prefetch(s.batch_pos[i]);
    }
    measure(dist, {s.batch_pos.data(), fresh}, s);
    return fresh;
  }

  template <class Order>
  static void push(std::vector<Cand>& heap, Cand c, Order order) {
    heap.push_back(c);
    std::push_heap(heap.begin(), heap.end(), order);
  }
  template <class Order>
  static Cand pop(std::vector<Cand>& heap, Order order) {
    std::pop_heap(heap.begin(), heap.end(), order);
    const Cand c = heap.back();
    heap.pop_back();
    return c;
  }

  // The heuristic over `sorted` (ascending distance to the base): a candidate is passed over when a
  // kept one is nearer to it than the base is; the passed-over fill the list up to max_count. Leaves
  // the positions in `sorted` of the result in s.picked and their marks in s.marks.
  void select(const std::vector<Cand>& sorted, std::uint32_t max_count, Scratch& s) {
    s.picked.clear();
    s.marks.clear();
    if (sorted.size() <= max_count) {
      for (std::size_t i = 0; i < sorted.size(); ++i) s.picked.push_back(i);
      s.marks.assign(sorted.size(), kUnknownMark);
      return;
    }
    s.kept_rows.clear();
    s.kept_roots.clear();
    s.discarded.clear();
    s.dominators.clear();
    for (std::size_t i = 0; i < sorted.size() && s.picked.size() < max_count; ++i) {
      const Pos c = sorted[i].pos;
      const DistanceFrom<Dist> from(rows_[c], root(c));
      const std::size_t k = first_nearer(from, sorted[i].distance, s.kept_rows, s.kept_roots.data());
      if (k == hnsw_detail::kNone) {
        s.picked.push_back(i);
        s.kept_rows.push_back(rows_[c]);
        s.kept_roots.push_back(root(c));
      } else {
        s.discarded.push_back(i);
        s.dominators.push_back(sorted[s.picked[k]].pos);
      }
    }
    const bool marked = strictly_ordered(sorted);
    s.marks.assign(s.picked.size(), marked ? kKeptMark : kUnknownMark);
    for (std::size_t j = 0; j < s.discarded.size() && s.picked.size() < max_count; ++j) {
      s.picked.push_back(s.discarded[j]);
      s.marks.push_back(marked ? s.dominators[j] : kUnknownMark);
    }
  }

  static bool strictly_ordered(const std::vector<Cand>& sorted) {
    return hnsw_detail::strictly_ordered(sorted.size(), [&](std::size_t i) { return sorted[i].distance; });
  }

  // Adds `add` to the list of `owner` on `level` (each once, never the owner), re-selecting it past
  // its capacity.
  void link(Pos owner, std::uint32_t level, std::span<const Link> add, Scratch& s) {
    const ListLock lock(*this, owner, level);
    const std::span<const Link> list = lists_.tail(owner, level);
    const std::size_t count = list.size();
    const std::uint32_t max_count = lists_.limit(level);
    if (reuse_ && add.size() == 1 && count == max_count && add[0].pos != owner) {
      switch (add_to_settled(list, add[0], s)) {
        case Settled::kUnchanged: return;
        case Settled::kChanged: return lists_.assign(owner, level, s.row);
        case Settled::kNo: break;
      }
    }
    s.row.assign(list.begin(), list.end());
    for (Link x : add) {
      const bool listed = std::any_of(s.row.begin(), s.row.end(), [&](const Link& e) { return e.pos == x.pos; });
      if (x.pos == owner || listed) continue;
      // Marks of a selection hold only among the entries it chose from.
      if (count > 0) x.mark = kUnknownMark;
      s.row.push_back(x);
    }
    if (s.row.size() > max_count && !(reuse_ && reselect_from_marks(max_count, s))) reselect(owner, max_count, s);
    lists_.assign(owner, level, s.row);
  }

  enum class Settled { kNo, kUnchanged, kChanged };

  // The common over-fill, one entry x added to a full list that a selection left as it was: its kept
  // entries, then those it passed over, each run ascending, every mark known. reselect_from_marks
  // would then decide every entry nearer than x as before; and when x is passed over, or kept
  // after every kept entry, every entry after it as before too. So only x is measured, against the
  // kept entries nearer than it. Gives the list in s.row (kChanged), or kNo, changing nothing, in
  // every other case (x already listed, ties, NaN, unknown marks, x kept before a kept entry).
  Settled add_to_settled(std::span<const Link> list, Link x, Scratch& s) {
    if (!(x.distance == x.distance)) return Settled::kNo;
    // Checked without branches: whether an entry lies nearer than x is anyone's guess.
    std::size_t kept = 0;
    bool settled = true;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Link& e = list[i];
      const bool is_kept = e.mark == kKeptMark;
      const bool distinct = (e.distance < x.distance) | (x.distance < e.distance);
      const bool run_start = i == 0 || (!is_kept && kept == i);
      settled &= (e.mark != kUnknownMark) & (e.pos != x.pos) & distinct & (!is_kept | (kept == i)) &
                 (run_start || list[i - 1].distance < e.distance);
      kept += is_kept;
    }
    if (!settled) return Settled::kNo;
    std::size_t before = 0;
    while (before < kept && list[before].distance < x.distance) ++before;
    if (before == list.size()) return Settled::kUnchanged;
    s.kept_rows.resize(before);
    s.kept_roots.resize(before);
    for (std::size_t i = 0; i < before; ++i) {
      s.kept_rows[i] = rows_[list[i].pos];
      s.kept_roots[i] = root(list[i].pos);
    }
    const DistanceFrom<Dist> from(rows_[x.pos], root(x.pos));
    const std::size_t by = first_nearer(from, x.distance, s.kept_rows, s.kept_roots.data());
    if (by == hnsw_detail::kNone && before < kept) return Settled::kNo;
    // The kept, then x if kept, then the passed over with x among them by distance, up to the cap.
    s.row.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(kept));
    bool placed = by == hnsw_detail::kNone;
    if (placed) s.row.push_back({x.pos, x.distance, kKeptMark});
    x.mark = placed ? kKeptMark : list[by].pos;
    for (std::size_t i = kept; i < list.size() && s.row.size() < list.size(); ++i) {
      if (!placed && x.distance < list[i].distance) {
        s.row.push_back(x);
        placed = true;
        if (s.row.size() == list.size()) break;
      }
      s.row.push_back(list[i]);
    }
    return placed ? Settled::kChanged : Settled::kUnchanged;
  }

  // Re-selects s.row from scratch: the distances to the owner measured again, sorted stably.
  void reselect(Pos owner, std::uint32_t max_count, Scratch& s) {
    const DistanceFrom<Dist> from(rows_[owner], root(owner));
    s.sorted.clear();
    for (const Link& e : s.row) s.sorted.push_back({distance(from, e.pos), e.pos});
    std::stable_sort(s.sorted.begin(), s.sorted.end(),
                     [](const Cand& a, const Cand& b) { return a.distance < b.distance; });
    select(s.sorted, max_count, s);
    s.row.clear();
    for (std::size_t k = 0; k < s.picked.size(); ++k) {
      const Cand& c = s.sorted[s.picked[k]];
      s.row.push_back({c.pos, c.distance, s.marks[k]});
    }
  }

  // Re-selects s.row as reselect would, from the distances and marks the entries carry. The
  // selection's decisions depend only on which entries take part, so those of the marks stand: an
  // entry kept last time was clear of every entry kept then and needs measuring only against the
  // entries kept now that were not; an entry passed over for one kept again stays passed over.
  // Returns false, changing nothing, when the distances are not strictly ordered (ties or NaN,
  // where the list's own order decides).
  bool reselect_from_marks(std::uint32_t max_count, Scratch& s) {
    const std::vector<Link>& row = s.row;
    s.keys.resize(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) s.keys[i] = hnsw_detail::order_key(row[i].distance, i);
    hnsw_detail::sort_ascending_runs(s.keys, s.merged);
    for (std::size_t k = 0; k + 1 < row.size(); ++k) {
      if (!(row[s.keys[k] & UINT32_MAX].distance < row[s.keys[k + 1] & UINT32_MAX].distance)) return false;
    }
    if (!row.empty() && row[0].distance != row[0].distance) return false;
    s.kept_rows.clear();
    s.kept_roots.clear();
    s.kept_pos.clear();
    s.fresh_rows.clear();
    s.fresh_roots.clear();
    s.fresh_pos.clear();
    s.picked.clear();
    s.dominated.clear();
    for (std::uint64_t key : s.keys) {
      if (s.picked.size() >= max_count) break;
      const std::size_t i = key & UINT32_MAX;
      const Link& c = row[i];
      if (c.mark != kKeptMark && c.mark != kUnknownMark &&
          std::find(s.kept_pos.begin(), s.kept_pos.end(), c.mark) != s.kept_pos.end()) {
        s.dominated.push_back({i, c.mark});
        continue;
      }
      const DistanceFrom<Dist> from(rows_[c.pos], root(c.pos));
      const bool was_kept = c.mark == kKeptMark;
      const std::size_t k = was_kept ? first_nearer(from, c.distance, s.fresh_rows, s.fresh_roots.data())
                                     : first_nearer(from, c.distance, s.kept_rows, s.kept_roots.data());
      if (k != hnsw_detail::kNone) {
        s.dominated.push_back({i, was_kept ? s.fresh_pos[k] : s.kept_pos[k]});
        continue;
      }
      s.picked.push_back(i);
      s.kept_rows.push_back(rows_[c.pos]);
      s.kept_roots.push_back(root(c.pos));
      s.kept_pos.push_back(c.pos);
      if (!was_kept) {
        s.fresh_rows.push_back(rows_[c.pos]);
        s.fresh_roots.push_back(root(c.pos));
        s.fresh_pos.push_back(c.pos);
      }
    }
    s.shrunk.clear();
    for (std::size_t i : s.picked) s.shrunk.push_back({row[i].pos, row[i].distance, kKeptMark});
    for (const auto& [i, by] : s.dominated) {
      if (s.shrunk.size() >= max_count) break;
      s.shrunk.push_back({row[i].pos, row[i].distance, by});
    }
    std::swap(s.row, s.shrunk);
    return true;
  }

  RowTable rows_;
  std::span<const NodeId> ids_;
  std::uint32_t m_, m0_;
  std::uint64_t ef_;
  bool reuse_;
  bool keyed_ = false;
  std::vector<std::uint32_t> levels_;
  ListStore lists_;
  std::vector<float> roots_;
  std::unique_ptr<Lock[]> locks_;
  std::atomic<std::uint64_t> entry_{0};
};

// Nodes a parallel build inserts one by one before it spreads the rest over threads.
constexpr std::size_t kSerialSeed = 512;

// An insert weighs as much as many rows read: an interrupt is asked for every 64 inserts.
constexpr std::uint32_t kInsertWork = kInterruptStride / 64;

template <class Dist>
HnswGraph build(std::span<const std::span<const float>> rows, std::span<const NodeId> ids, std::uint64_t m,
                std::uint64_t ef, const BulkBuildOptions& options) {
  const std::size_t n = std::min(rows.size(), ids.size());
  rows = rows.first(n);
  ids = ids.first(n);
  // A pool of one thread (a process held to one processor) would only add the locks.
  const bool one_thread =
      options.threads == 1 || (options.threads == 0 && oneapi::tbb::this_task_arena::max_concurrency() == 1);
  if (n < kParallelBuildMin || one_thread) {
    Builder<Dist, false> builder(rows, ids, m, ef, options.reuse_selections);
    for (Pos p = 1; p < n; ++p) {
      builder.insert(p);
      check_interrupt(kInsertWork);
    }
    return builder.finish(m);
  }
  Builder<Dist, true> builder(rows, ids, m, ef, options.reuse_selections);
  // The first nodes go in one by one: inserted side by side into a graph of a few nodes, each would
  // find little more than the entry point, and one that the entry's full list then drops stays with
  // a list of one that later searches never reach to add to.
  const Pos seeded = static_cast<Pos>(std::min(n, kSerialSeed));
  for (Pos p = 1; p < seeded; ++p) {
    builder.insert(p);
    check_interrupt(kInsertWork);
  }
  auto run = [&] {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<Pos>(seeded, static_cast<Pos>(n), 64),
                              [&](const oneapi::tbb::blocked_range<Pos>& range) {
                                for (Pos p = range.begin(); p != range.end(); ++p) {
                                  builder.insert(p);
                                  check_interrupt(kInsertWork);  // asks on the calling thread only
                                }
                              });
  };
  if (options.threads == 0) {
    run();
  } else {
    oneapi::tbb::task_arena(static_cast<int>(options.threads)).execute(run);
  }
  return builder.finish(m);
}

}  // namespace

HnswGraph hnsw_build_bulk(Metric metric, std::span<const std::span<const float>> rows, std::span<const NodeId> ids,
                          std::uint64_t m, std::uint64_t ef_construction, unsigned threads) {
  return hnsw_build_bulk(metric, rows, ids, m, ef_construction, BulkBuildOptions{threads});
}

HnswGraph hnsw_build_bulk(Metric metric, std::span<const std::span<const float>> rows, std::span<const NodeId> ids,
                          std::uint64_t m, std::uint64_t ef_construction, const BulkBuildOptions& options) {
  m = std::max<std::uint64_t>(m, 2);
  // Positions and marks share 32 bits; list blocks hold 2m entries.
  if (std::min(rows.size(), ids.size()) >= kUnknownMark || m > UINT32_MAX / 4) return HnswGraph::with_m(m);
  return hnsw_detail::with_distance(
      metric, [&](auto dist) { return build<decltype(dist)>(rows, ids, m, ef_construction, options); });
}

}  // namespace varnoke

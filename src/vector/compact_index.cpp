#include "vector/compact_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <utility>

#include "common/coding.h"
#include "common/error.h"
#include "common/file.h"
#include "common/prefetch.h"
#include "common/utf8.h"
#include "storage/vector_file.h"
#include "vector/distance.h"
#include "vector/hnsw.h"
#include "vector/visited_stamps.h"

namespace varnoke {

namespace {

constexpr std::uint64_t kHeader = 28;
constexpr std::uint64_t kMaxNodes = UINT32_MAX;

// a + b and a * b, false on overflow.
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

struct Quantiser {
  float min = 0.0f;
  float step = 1.0f;
};

Quantiser quantiser_of(const std::vector<std::span<const float>>& vectors) {
  float lo = INFINITY;
  float hi = -INFINITY;
  for (std::span<const float> v : vectors) {
    for (float x : v) {
      if (!std::isfinite(x)) continue;
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  }
  if (!(lo <= hi)) return {};
  const float step = (hi - lo) / 255.0f;
  return {lo, step > 0.0f && std::isfinite(step) ? step : 1.0f};
}

std::uint8_t quantise(float x, float min, float step) {
  const float r = 1.0f / step;
  const float scaled = (x - min) * r;
  if (!(scaled > 0.0f)) return 0;  // NaN and everything at or below min
  if (scaled >= 255.0f) return 255;
  return static_cast<std::uint8_t>(std::round(scaled));
}

using NodeList = std::vector<std::uint32_t>;

// The heuristic choice of `cap` entries of `list`, the neighbours of `base`: nearest to the base
// first, an entry passed over when one already kept is nearer to it than the base is; the nearest
// of those passed over fill the list up to `cap`. Filled lists keep a search over codes from losing
// its way in large indexes (at 1M vectors, lists of the heuristic's choice alone, about 11 links,
// cost a tenth of the recall).
NodeList select_lean(Metric metric, std::span<const std::span<const float>> vectors, std::uint32_t base,
                     const NodeList& list, std::size_t cap) {
  std::vector<std::pair<float, std::uint32_t>> sorted;
  for (std::uint32_t n : list) sorted.emplace_back(vector_distance(metric, vectors[base], vectors[n]), n);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  NodeList kept;
  NodeList passed;
  for (const std::pair<float, std::uint32_t>& entry : sorted) {
    const float distance = entry.first;
    const std::uint32_t n = entry.second;
    if (kept.size() >= cap) break;
    const bool covered = std::any_of(kept.begin(), kept.end(), [&](std::uint32_t k) {
      return vector_distance(metric, vectors[n], vectors[k]) < distance;
    });
    (covered ? passed : kept).push_back(n);
  }
  for (std::size_t i = 0; i < passed.size() && kept.size() < cap; ++i) kept.push_back(passed[i]);
  return kept;
}

// The lean list length for a graph of `m`: a quarter more than m. Each link costs four bytes per
// node; m alone loses recall in large indexes, the graph's 2m makes the index a third larger.
std::size_t lean_list_length(std::uint64_t m) { return std::max<std::uint64_t>(m + m / 4, 2); }

// The level-0 lists to write: each of `full` cut to `lean_list_length` entries, plus the links of `full` without
// which a node reached from the entry over `full` and the upper lists would no longer be. A
// breadth-first walk over the cut and the upper lists, whenever it runs dry, keeps a link that only
// `full` has from a reached node to an unreached one (from the earliest reached such node, its first
// such link) and goes on from there.
std::vector<NodeList> lean_level0(Metric metric, std::span<const std::span<const float>> vectors,
                                  const std::vector<NodeList>& full, const std::vector<std::vector<NodeList>>& upper,
                                  std::uint32_t entry, std::uint64_t m) {
  const std::size_t cap = lean_list_length(m);
  std::vector<NodeList> lean(full.size());
  for (std::uint32_t i = 0; i < full.size(); ++i) {
    lean[i] = full[i].size() <= cap ? full[i] : select_lean(metric, vectors, i, full[i], cap);
  }
  if (full.empty()) return lean;
  std::vector<bool> reached(full.size(), false);
  std::deque<std::uint32_t> queue;
  // Reached nodes whose lists in `full` named an unreached node when they were walked.
  std::deque<std::uint32_t> spare;
  auto reach = [&](std::uint32_t n) {
    if (reached[n]) return;
    reached[n] = true;
    queue.push_back(n);
  };
  auto unreached = [&](std::uint32_t n) { return !reached[n]; };
  reach(entry);
  while (!queue.empty() || !spare.empty()) {
    if (queue.empty()) {
      const std::uint32_t from = spare.front();
      auto it = std::find_if(full[from].begin(), full[from].end(), unreached);
      if (it == full[from].end()) {
        spare.pop_front();
      } else {
        lean[from].push_back(*it);
        reach(*it);
      }
      continue;
    }
    const std::uint32_t node = queue.front();
    queue.pop_front();
    for (std::uint32_t n : lean[node]) reach(n);
    for (const NodeList& list : upper[node]) {
      for (std::uint32_t n : list) reach(n);
    }
    if (std::any_of(full[node].begin(), full[node].end(), unreached)) spare.push_back(node);
  }
  return lean;
}

// The level-0 lists in compressed sparse row form, then a record for every node with upper levels.
void put_lists(std::string& out, const std::vector<NodeList>& level0, const std::vector<std::vector<NodeList>>& upper) {
  std::uint64_t t = 0;
  put_u32(out, 0);
  for (const NodeList& list : level0) {
    t += list.size();
    put_u32(out, static_cast<std::uint32_t>(t));
  }
  put_u64(out, t);
  for (const NodeList& list : level0) {
    for (std::uint32_t n : list) put_u32(out, n);
  }
  put_u32(out, static_cast<std::uint32_t>(
                   std::count_if(upper.begin(), upper.end(), [](const auto& levels) { return !levels.empty(); })));
  for (std::uint32_t node = 0; node < upper.size(); ++node) {
    if (upper[node].empty()) continue;
    put_u32(out, node);
    out.push_back(static_cast<char>(upper[node].size()));
    for (const NodeList& list : upper[node]) {
      put_u32(out, static_cast<std::uint32_t>(list.size()));
      for (std::uint32_t n : list) put_u32(out, n);
    }
  }
}

// The level-0 search keeps (code distance, node index) entries as 64-bit keys that compare as
// integers in the order of the pairs: above the node index, the distance's bits made to rise with
// it (-0 as 0, a NaN above every number). Results keep the smallest keys; candidates come nearest
// first, among equal distances the larger node index.
struct SearchKey {
  static std::uint32_t rank(float distance) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(distance + 0.0f);
    if (std::isnan(distance)) return UINT32_MAX;
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
  }
  static std::uint64_t key(float distance, std::uint32_t node) { return std::uint64_t{rank(distance)} << 32 | node; }
  static std::uint32_t rank_of(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }
  static std::uint32_t node(std::uint64_t key) { return static_cast<std::uint32_t>(key); }
  // The heap order of the candidates: the top is the one to expand next.
  static bool later_candidate(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kNodeBits = 0xffffffffu;
    return (a ^ kNodeBits) > (b ^ kNodeBits);
  }
};

// Puts `key` in place of the top of the max-heap `heap`.
void replace_top(std::vector<std::uint64_t>& heap, std::uint64_t key) {
  const std::size_t n = heap.size();
  std::size_t hole = 0;
  for (std::size_t child = 1; child < n; child = 2 * hole + 1) {
    child += static_cast<std::size_t>(child + 1 < n && heap[child + 1] > heap[child]);
    if (heap[child] <= key) break;
    heap[hole] = heap[child];
    hole = child;
  }
  heap[hole] = key;
}

// A candidate of the re-ranking: its id, its key in the code search and its vector.
struct Lent {
  NodeId id = 0;
  std::uint64_t key = 0;
  std::span<const float> vector;
};

// A re-ranked candidate: its exact distance, id and key in the code search.
struct Ranked {
  float distance = 0.0f;
  NodeId id = 0;
  std::uint64_t key = 0;
};

// The answer's order: nearer first, NaN last; equal distances by id, and whatever is still equal
// (NaN distances, an id listed twice) in code order. A total order, so a partial sort gives the
// first k of a stable sort by distance and id of the candidates in code order.
bool ranks_before(const Ranked& a, const Ranked& b) {
  const bool a_nan = std::isnan(a.distance);
  const bool b_nan = std::isnan(b.distance);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan) {
    if (a.distance != b.distance) return a.distance < b.distance;
    if (a.id != b.id) return a.id < b.id;
  }
  return a.key < b.key;
}

}  // namespace

// What a search works in, kept per thread from one search to the next.
struct CompactSearchScratch {
  VisitedStamps visited;
  std::vector<std::uint64_t> candidates;  // keys of the level-0 search (SearchKey)
  std::vector<std::uint64_t> results;
  std::vector<std::uint32_t> list;   // the level-0 list of one candidate
  std::vector<std::uint32_t> fresh;  // its unvisited neighbours
  std::vector<float> distances;      // their code distances
  std::vector<Lent> lent;
  std::vector<Ranked> ranked;
};

namespace {
// The calling thread's scratch. Not inlined: the compiler would work out the address of a
// thread_local again at each use, which in a shared object is a call.
[[gnu::noinline]] CompactSearchScratch& thread_search_scratch() {
  thread_local CompactSearchScratch scratch;
  return scratch;
}
}  // namespace

CompactIndex CompactIndex::build(const HnswGraph& graph, const VectorStore& store, Metric metric) {
  std::vector<NodeId> ids;
  std::vector<std::span<const float>> vectors;
  absl::flat_hash_map<NodeId, std::uint32_t> index_of;
  for (NodeId id : graph.ids()) {
    auto v = store.lend(id);
    if (!v || ids.size() >= kMaxNodes) continue;
    index_of.emplace(id, static_cast<std::uint32_t>(ids.size()));
    ids.push_back(id);
    vectors.push_back(*v);
  }
  std::uint32_t entry = 0;
  std::uint32_t top = 0;
  if (graph.entry_point && index_of.contains(graph.entry_point->id)) {
    entry = index_of.at(graph.entry_point->id);
    top = static_cast<std::uint32_t>(std::min<std::uint64_t>(graph.entry_point->level, 255));
  } else {
    ids.clear();
    vectors.clear();
  }
  const std::uint32_t dim = vectors.empty() ? 0 : static_cast<std::uint32_t>(vectors.front().size());
  const Quantiser q = quantiser_of(vectors);

  auto bytes = std::make_shared<std::string>();
  std::string& out = *bytes;
  put_u32(out, dim);
  put_le(out, q.min);
  put_le(out, q.step);
  put_u32(out, entry);
  put_u32(out, top);
  put_u64(out, ids.size());
  for (std::span<const float> v : vectors) {
    for (std::uint32_t i = 0; i < dim; ++i)
      out.push_back(static_cast<char>(i < v.size() ? quantise(v[i], q.min, q.step) : 0));
  }
  for (NodeId id : ids) put_u64(out, id);
  std::vector<NodeList> level0(ids.size());
  std::vector<std::vector<NodeList>> upper(ids.size());
  auto translate = [&](const std::vector<NodeId>& list) {
    NodeList nodes;
    for (NodeId n : list) {
      if (auto it = index_of.find(n); it != index_of.end()) nodes.push_back(it->second);
    }
    return nodes;
  };
  for (std::uint32_t i = 0; i < ids.size(); ++i) {
    const HnswLists lists = graph.lists(ids[i]);
    if (!lists.empty()) level0[i] = translate(lists[0]);
    for (std::size_t l = 1; l < lists.size() && l <= 255; ++l) upper[i].push_back(translate(lists[l]));
  }
  const std::vector<NodeList> lean = lean_level0(metric, vectors, level0, upper, entry, graph.m);
  put_lists(out, lean, upper);
  std::uint64_t end = 0;
  const std::string_view view(out);
  return *parse(bytes, view, 0, end);
}

std::optional<CompactIndex> CompactIndex::parse(std::shared_ptr<const void> keep, std::string_view bytes,
                                                std::uint64_t offset, std::uint64_t& end) {
  if (offset > bytes.size() || bytes.size() - offset < kHeader) return std::nullopt;
  const std::string_view b = bytes.substr(offset);
  CompactIndex index;
  index.dim_ = read_u32_at(b, 0);
  std::memcpy(&index.min_, b.data() + 4, 4);
  std::memcpy(&index.step_, b.data() + 8, 4);
  index.entry_ = read_u32_at(b, 12);
  index.top_ = read_u32_at(b, 16);
  index.n_ = read_u64_at(b, 20);
  const std::uint64_t n = index.n_;
  std::uint64_t code_bytes = 0, c = 0, id_bytes = 0, o = 0, offset_bytes = 0, t_at = 0;
  if (n > kMaxNodes || !mul(n, index.dim_, code_bytes) || !add(kHeader, code_bytes, c) || !mul(n, 8, id_bytes) ||
      !add(c, id_bytes, o) || !mul(n + 1, 4, offset_bytes) || !add(o, offset_bytes, t_at) ||
      !range_fits(b.size(), t_at, 8)) {
    return std::nullopt;
  }
  const std::uint64_t t = read_u64_at(b, t_at);
  std::uint64_t level0_bytes = 0, u = 0;
  if (!mul(t, 4, level0_bytes) || !add(t_at + 8, level0_bytes, u) || !range_fits(b.size(), u, 4)) return std::nullopt;
  // A node has at most 255 upper levels, so no descent starts higher.
  if ((n > 0 && index.entry_ >= n) || index.top_ > 255) return std::nullopt;
  // Offsets rise from 0 to at most t; every level-0 entry names a node.
  std::uint64_t previous = 0;
  for (std::uint64_t i = 0; i <= n; ++i) {
    const std::uint64_t at = read_u32_at(b, o + 4 * i);
    if (at < previous || at > t || (i == 0 && at != 0)) return std::nullopt;
    previous = at;
  }
  for (std::uint64_t i = 0; i < t; ++i) {
    if (read_u32_at(b, t_at + 8 + 4 * i) >= n) return std::nullopt;
  }
  const std::uint32_t records = read_u32_at(b, u);
  std::uint64_t at = u + 4;
  for (std::uint32_t r = 0; r < records; ++r) {
    if (!range_fits(b.size(), at, 5)) return std::nullopt;
    const std::uint32_t node = read_u32_at(b, at);
    const std::uint8_t levels = static_cast<std::uint8_t>(b[at + 4]);
    at += 5;
    if (node >= n) return std::nullopt;
    const UpperRecord record{static_cast<std::uint32_t>(index.upper_lists_.size()), levels};
    for (std::uint8_t l = 0; l < levels; ++l) {
      if (!range_fits(b.size(), at, 4)) return std::nullopt;
      const std::uint32_t count = read_u32_at(b, at);
      at += 4;
      if (!table_fits(b.size(), at, count, 4)) return std::nullopt;
      index.upper_lists_.emplace_back(b.data() + at, count);
      for (std::uint32_t i = 0; i < count; ++i, at += 4) {
        if (read_u32_at(b, at) >= n) return std::nullopt;
      }
    }
    index.upper_.insert_or_assign(node, record);
  }
  index.keep_ = std::move(keep);
  index.blob_ = b.substr(0, at);
  index.codes_at_ = kHeader;
  index.ids_at_ = c;
  index.offsets_at_ = o;
  index.level0_at_ = t_at + 8;
  end = offset + at;
  return index;
}

NodeId CompactIndex::id(std::uint32_t node) const { return read_u64_at(blob_, ids_at_ + 8 * std::uint64_t{node}); }

std::span<const std::uint8_t> CompactIndex::codes(std::uint32_t node) const {
  return {reinterpret_cast<const std::uint8_t*>(blob_.data()) + codes_at_ + std::uint64_t{node} * dim_, dim_};
}

std::uint8_t CompactIndex::code(float x) const { return quantise(x, min_, step_); }

CompactNodes CompactIndex::neighbors(std::uint32_t node, std::uint32_t level) const {
  if (level > 0) {
    auto it = upper_.find(node);
    if (it == upper_.end() || it->second.levels < level) return {};
    return upper_lists_[it->second.first + level - 1];
  }
  const std::uint32_t from = read_u32_at(blob_, offsets_at_ + 4 * std::uint64_t{node});
  const std::uint32_t to = read_u32_at(blob_, offsets_at_ + 4 * (std::uint64_t{node} + 1));
  return {blob_.data() + level0_at_ + 4 * std::uint64_t{from}, to - from};
}

CodeQuery CompactIndex::code_query(std::span<const float> query, Metric metric) const {
  // A query longer than the rows compares their whole rows only.
  CodeQuery q{query.first(std::min<std::size_t>(query.size(), dim_)), {}, 0.0f, 0.0f, metric};
  q.codes.resize(q.query.size());
  for (std::size_t i = 0; i < q.query.size(); ++i) {
    q.codes[i] = code(q.query[i]);
    q.sum += q.query[i];
    q.norm += q.query[i] * q.query[i];
  }
  return q;
}

float CompactIndex::code_distance(const CodeQuery& q, std::uint32_t node) const {
  const std::span<const std::uint8_t> row = codes(node).first(q.codes.size());
  if (q.metric == Metric::L2) return static_cast<float>(code_l2_squared(q.codes, row));
  if (q.metric == Metric::L1) return static_cast<float>(code_l1(q.codes, row));
  const CodeSums sums = code_sums(q.query, row.data());
  const float dot = min_ * q.sum + step_ * sums.weighted;
  if (q.metric == Metric::Dot) return -dot;
  const float row_norm = static_cast<float>(row.size()) * min_ * min_ +
                         2.0f * min_ * step_ * static_cast<float>(sums.codes) +
                         step_ * step_ * static_cast<float>(sums.squares);
  return cosine_from_sums(dot, q.norm, row_norm);
}

void CompactIndex::code_distances(const CodeQuery& query, std::span<const std::uint32_t> nodes, float* out) const {
  const std::size_t len = query.codes.size();
  for (std::uint32_t node : nodes) prefetch_lines(codes(node).data(), len);
  if (query.metric == Metric::L2 && use_avx2_kernels()) {
    code_l2_squared_rows_avx2(query.codes, reinterpret_cast<const std::uint8_t*>(blob_.data()) + codes_at_, dim_, nodes,
                              out);
    return;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) out[i] = code_distance(query, nodes[i]);
}

void CompactIndex::prefetch_level0(std::uint32_t node) const {
  const std::uint32_t from = read_u32_at(blob_, offsets_at_ + 4 * std::uint64_t{node});
  const std::uint32_t to = read_u32_at(blob_, offsets_at_ + 4 * (std::uint64_t{node} + 1));
  prefetch_lines(blob_.data() + level0_at_ + 4 * std::uint64_t{from}, 4 * std::uint64_t{to - from});
}

std::pair<float, std::uint32_t> CompactIndex::descend(const CodeQuery& query) const {
  std::uint32_t cur = entry_;
  float dcur = code_distance(query, cur);
  for (std::uint32_t level = top_; level >= 1; --level) {
    for (bool moved = true; moved;) {
      moved = false;
      for (std::uint32_t e : neighbors(cur, level)) {
        if (const float d = code_distance(query, e); d < dcur) {
          cur = e;
          dcur = d;
          moved = true;
        }
      }
    }
  }
  return {dcur, cur};
}

void CompactIndex::search_level0(const CodeQuery& query, std::uint64_t pool, CompactSearchScratch& s) const {
  std::vector<std::uint64_t>& candidates = s.candidates;
  std::vector<std::uint64_t>& results = s.results;
  const auto later = [](std::uint64_t a, std::uint64_t b) { return SearchKey::later_candidate(a, b); };
  const auto [dcur, cur] = descend(query);
  candidates.assign(1, SearchKey::key(dcur, cur));
  results.assign(1, candidates.front());
  s.visited.reset(n_);
  s.visited.insert(cur);
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), later);
    const std::uint64_t c = candidates.back();
    candidates.pop_back();
    if (results.size() >= pool && SearchKey::rank_of(c) > SearchKey::rank_of(results.front())) break;
    // The next candidate's list, likely the next one read.
    if (!candidates.empty()) prefetch_level0(SearchKey::node(candidates.front()));
    const CompactNodes list = neighbors(SearchKey::node(c), 0);
    if (s.list.size() < list.size()) {
      s.list.resize(list.size());
      s.fresh.resize(list.size());
      s.distances.resize(list.size());
    }
    std::size_t at = 0;
    for (std::uint32_t e : list) s.list[at++] = e;
    for (std::uint32_t i = 0; i < list.size(); ++i) s.visited.prefetch(s.list[i]);
    const std::size_t fresh =
        s.visited.insert_new(std::span<const std::uint32_t>(s.list.data(), list.size()), s.fresh.data());
    code_distances(query, std::span<const std::uint32_t>(s.fresh.data(), fresh), s.distances.data());
    for (std::size_t i = 0; i < fresh; ++i) {
      const std::uint64_t key = SearchKey::key(s.distances[i], s.fresh[i]);
      const bool full = results.size() >= pool;
      if (full && SearchKey::rank_of(key) >= SearchKey::rank_of(results.front())) continue;
      candidates.push_back(key);
      std::push_heap(candidates.begin(), candidates.end(), later);
      // Now the next candidate: its list is read next.
      if (candidates.front() == key) prefetch_level0(SearchKey::node(key));
      if (full) {
        replace_top(results, key);
      } else {
        results.push_back(key);
        std::push_heap(results.begin(), results.end());
      }
    }
  }
}

std::vector<NodeId> CompactIndex::search(std::span<const float> query, std::uint64_t k, std::uint64_t ef, Metric metric,
                                         const VectorStore& store) const {
  if (k == 0 || n_ == 0) return {};
  CompactSearchScratch& s = thread_search_scratch();
  const CodeQuery cq = code_query(query, metric);
  const std::uint64_t pool = std::max({ef, k, 8 * k});

  std::vector<std::uint64_t>& results = s.results;
  search_level0(cq, pool, s);
  // The 8k nearest by code distance, in no order: the re-ranking orders them.
  if (const std::uint64_t kept = 8 * k; results.size() > kept) {
    std::nth_element(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(kept), results.end());
    results.resize(kept);
  }

  // The candidates are looked up together, then each vector is fetched a few measurements ahead of
  // its own: asking for all of them at once would wait for room among the reads in flight.
  for (std::uint64_t key : results) store.prefetch(id(SearchKey::node(key)));
  s.lent.clear();
  for (std::uint64_t key : results) {
    const NodeId node = id(SearchKey::node(key));
    if (auto v = store.lend(node)) s.lent.push_back({node, key, *v});
  }
  constexpr std::size_t kAhead = 4;
  for (std::size_t i = 0; i < std::min(kAhead, s.lent.size()); ++i) {
    prefetch_lines(s.lent[i].vector.data(), s.lent[i].vector.size_bytes());
  }
  std::vector<Ranked>& ranked = s.ranked;
  ranked.clear();
  for (std::size_t i = 0; i < s.lent.size(); ++i) {
    if (i + kAhead < s.lent.size()) {
      prefetch_lines(s.lent[i + kAhead].vector.data(), s.lent[i + kAhead].vector.size_bytes());
    }
    const Lent& lent = s.lent[i];
    ranked.push_back({vector_distance(metric, query, lent.vector), lent.id, lent.key});
  }
  const std::size_t count = std::min<std::size_t>(k, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(count), ranked.end(), ranks_before);
  std::vector<NodeId> ids(count);
  for (std::size_t i = 0; i < count; ++i) ids[i] = ranked[i].id;
  return ids;
}

const CompactIndex* CompactIndexes::find(const std::string& field) const {
  auto it = indexes_.find(field);
  return it == indexes_.end() ? nullptr : &it->second;
}

std::uint64_t CompactIndexes::memory_bytes() const {
  std::uint64_t bytes = 0;
  for (const auto& [field, index] : indexes_) bytes += index.memory_bytes();
  return bytes;
}

bool CompactIndexes::load(const std::string& path) {
  std::shared_ptr<MappedFile> map;
  try {
    map = std::make_shared<MappedFile>(MappedFile::open(path));
  } catch (const Error&) {
    return false;
  }
  const std::string_view bytes = map->bytes();
  return load_bytes(std::move(map), bytes);
}

bool CompactIndexes::load_bytes(std::shared_ptr<const void> keep, std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 8) != kCompactIndexMagic) return false;
  const std::uint32_t count = read_u32_at(bytes, 8);
  std::vector<std::pair<std::string, CompactIndex>> loaded;
  std::uint64_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!range_fits(bytes.size(), at, 2)) return false;
    const std::uint16_t length = load_u16(bytes.data() + at);
    if (!range_fits(bytes.size(), at + 2, length)) return false;
    std::string name(bytes.substr(at + 2, length));
    if (!is_valid_utf8(name)) return false;
    auto index = CompactIndex::parse(keep, bytes, at + 2 + length, at);
    if (!index) return false;
    loaded.emplace_back(std::move(name), std::move(*index));
  }
  const bool was_empty = indexes_.empty();
  for (auto& [name, index] : loaded) put(name, std::move(index));
  whole_file_ = was_empty && indexes_.size() == loaded.size();
  return true;
}

std::string CompactIndexes::encode(const std::vector<std::pair<std::string, const CompactIndex*>>& indexes) {
  std::string out(kCompactIndexMagic);
  put_u32(out, static_cast<std::uint32_t>(indexes.size()));
  for (const auto& [name, index] : indexes) {
    put_u16(out, static_cast<std::uint16_t>(name.size()));
    out += name;
    out += index->blob();
  }
  return out;
}

}  // namespace varnoke

#include "exec/sort.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/flat_table.h"
#include "core/database.h"
#include "core/index_probes.h"
#include "exec/access_path.h"
#include "exec/frame.h"
#include "exec/index_order.h"
#include "exec/prefix_scan.h"
#include "exec/sort_keys.h"
#include "exec/stable_sort.h"

namespace varnoke {

namespace {

constexpr std::uint32_t kNoPosition = std::numeric_limits<std::uint32_t>::max();

// Lists the set in the value order through the index. Ids of one run keep their order in the set,
// and an id the set holds twice is listed twice. Ids the index does not list (array or object
// values) follow the listed ones ascending and precede them descending, in set order.
void walk_index(EvalFrame& f, std::size_t position, const Step::Sort& sort, const StepMark& mark) {
  const OrderedIndexRef index = mark.index;
  const SortKey& key = sort.keys.front();
  const bool descending = !key.ascending;

  const std::size_t n = f.ids.size();
  FlatMap<NodeId, std::uint32_t> first_at;  // id -> its first position in the set
  first_at.reserve(n);
  std::vector<std::uint32_t> next_at(n, kNoPosition);  // position -> the id's next position
  for (std::size_t i = n; i-- > 0;) {
    auto [it, inserted] = first_at.try_emplace(f.ids[i], static_cast<std::uint32_t>(i));
    if (!inserted) {
      next_at[i] = it->second;
      it->second = static_cast<std::uint32_t>(i);
    }
  }

  const std::uint64_t limit = paging_window_end(f.steps.subspan(position + 1)).value_or(n);
  std::vector<NodeId> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, n)));
  if (limit == 0) {
    f.ids = std::move(out);
    return;
  }
  // Descending, the unlisted ids come first: unless the index lists every member, the walk runs
  // to its end to tell which they are.
  const bool unlisted_first = descending && !mark.lists_every_member;
  const std::uint64_t walk_limit = unlisted_first ? n : limit;
  std::vector<bool> listed(n, false);
  std::vector<std::uint32_t> positions;
  std::vector<NodeId> walked;
  walked.reserve(out.capacity());
  walk_value_order(
      f.db, index, key.column, descending, [&](NodeId id) { return first_at.contains(id); },
      [&](const ScalarKey&, IdRange ids, bool) {
        positions.clear();
        for (NodeId id : ids) {
          auto it = first_at.find(id);
          if (it == first_at.end()) continue;
          for (std::uint32_t p = it->second; p != kNoPosition; p = next_at[p]) positions.push_back(p);
        }
        std::sort(positions.begin(), positions.end());
        for (std::uint32_t p : positions) {
          walked.push_back(f.ids[p]);
          listed[p] = true;
          if (walked.size() >= walk_limit) return false;
        }
        return true;
      });
  auto add_unlisted = [&] {
    for (std::size_t p = 0; p < n && out.size() < limit; ++p) {
      if (!listed[p]) out.push_back(f.ids[p]);
    }
  };
  if (unlisted_first) add_unlisted();
  for (NodeId id : walked) {
    if (out.size() >= limit) break;
    out.push_back(id);
  }
  if (!unlisted_first) add_unlisted();
  f.ids = std::move(out);
}

// Keys of rows held past their reading, strings copied: row r's keys are cells [r * k, r * k + k).
class KeyTable {
 public:
  KeyTable(std::size_t rows, std::size_t k) : keys_(rows * k), k_(k) {}

  void set(std::size_t row, std::span<const SortValue> keys) {
    for (std::size_t j = 0; j < k_; ++j) {
      SortValue& cell = keys_[row * k_ + j];
      cell = keys[j];
      if (cell.kind != SortValue::Kind::String) continue;
      if (texts_.empty()) texts_.resize(keys_.size());  // once: the strings never move
      std::string& text = texts_[row * k_ + j];
      text.assign(cell.text);
      cell.text = text;
    }
  }
  std::span<const SortValue> row(std::size_t r) const { return std::span<const SortValue>(keys_).subspan(r * k_, k_); }

 private:
  std::vector<SortValue> keys_;
  std::vector<std::string> texts_;
  std::size_t k_;
};

// The Sort's comparison of two rows by their keys (false for rows it finds equivalent).
bool keys_before(const Step::Sort& sort, std::span<const SortValue> a, std::span<const SortValue> b) {
  for (std::size_t j = 0; j < sort.keys.size(); ++j) {
    const int c = compare_sort_values(a[j], b[j]);
    if (c != 0) return sort.keys[j].ascending ? c < 0 : c > 0;
  }
  return false;
}

void full_sort(EvalFrame& f, const Step::Sort& sort, SortKeyReader& reader) {
  const std::size_t n = f.ids.size();
  KeyTable table(n, sort.keys.size());
  reader.read_each(f.ids, [&](std::size_t i, std::span<const SortValue> keys) { table.set(i, keys); });
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  stable_sort_by(order,
                 [&](std::uint32_t a, std::uint32_t b) { return keys_before(sort, table.row(a), table.row(b)); });
  std::vector<NodeId> sorted;
  sorted.reserve(n);
  for (std::uint32_t i : order) sorted.push_back(f.ids[i]);
  f.ids = std::move(sorted);
}

// The first `count` rows of the stable sort (count >= 1), kept in a bounded heap while the keys are
// read: the value order is a strict weak order, so the stable sort is the order of (keys, position),
// which the heap keeps.
void sort_leading_rows(EvalFrame& f, const Step::Sort& sort, SortKeyReader& reader, std::size_t count) {
  KeyTable table(count, sort.keys.size());
  std::vector<std::size_t> position(count);  // slot -> the row's position in the set
  std::vector<std::uint32_t> heap;           // slots, the row sorting last on top
  heap.reserve(count);
  auto before = [&](std::uint32_t a, std::uint32_t b) {
    if (keys_before(sort, table.row(a), table.row(b))) return true;
    return !keys_before(sort, table.row(b), table.row(a)) && position[a] < position[b];
  };
  reader.read_each(f.ids, [&](std::size_t i, std::span<const SortValue> keys) {
    if (heap.size() < count) {
      const auto slot = static_cast<std::uint32_t>(heap.size());
      table.set(slot, keys);
      position[slot] = i;
      heap.push_back(slot);
      std::push_heap(heap.begin(), heap.end(), before);
      return;
    }
    // A later row displaces the last kept one only when its keys sort strictly before.
    const std::uint32_t last = heap.front();
    if (!keys_before(sort, keys, table.row(last))) return;
    std::pop_heap(heap.begin(), heap.end(), before);
    table.set(last, keys);
    position[last] = i;
    std::push_heap(heap.begin(), heap.end(), before);
  });
  std::sort(heap.begin(), heap.end(), before);
  std::vector<NodeId> leading;
  leading.reserve(heap.size());
  for (std::uint32_t slot : heap) leading.push_back(f.ids[position[slot]]);
  f.ids = std::move(leading);
}

void general_sort(EvalFrame& f, std::size_t position, const Step::Sort& sort) {
  const std::size_t n = f.ids.size();
  if (n < 2 || sort.keys.empty()) return;
  std::vector<std::string> names;
  names.reserve(sort.keys.size());
  for (const SortKey& key : sort.keys) names.push_back(key.column);
  SortKeyReader reader(f.db, names);
  const std::optional<std::uint64_t> end = paging_window_end(f.steps.subspan(position + 1));
  if (end && *end < n) {
    if (*end == 0) {
      f.ids.clear();
      return;
    }
    return sort_leading_rows(f, sort, reader, static_cast<std::size_t>(*end));
  }
  full_sort(f, sort, reader);
}

}  // namespace

void apply_sort(EvalFrame& f, std::size_t position, const Step::Sort& sort) {
  if (f.ids.empty()) return;
  const StepMark& mark = f.mark(position);
  if (mark.access == StepAccess::IndexSort) {
    const bool walk = mark.sort_walk.walk_pays(f.ids.size());
    IndexUseTrace::note_route(f.plan->query_position(position), walk ? RanRoute::IndexWalk : RanRoute::Sort);
    if (walk) return walk_index(f, position, sort, mark);
  }
  general_sort(f, position, sort);
}

}  // namespace varnoke

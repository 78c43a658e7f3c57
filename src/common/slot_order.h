// A large batch of new keys goes into an Abseil table fastest in the order of the slots they land
// in: the table's memory is then written in one sweep, each part while it is in cache, instead of
// one cache and page miss per key. Abseil starts a key's probe at (hash >> 7) xor a per-table salt,
// masked by the capacity; the salt only swaps aligned runs of slots among themselves, so ordering
// the keys by the top bits of (hash >> 7) & capacity puts each aligned run's keys together. Where
// the table computes its slots otherwise, the order is merely no help: nothing depends on it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace varnoke {

// The run of slots a key of `Table` lands in, at the table's capacity when made.
template <class Table>
class SlotRuns {
 public:
  // Runs of about kRunSlots slots: a run's slots and control bytes stay in the nearest caches while
  // its keys go in, and a batch scattered into this many runs stays in cache as well.
  static constexpr unsigned kRunBits = 11;

  explicit SlotRuns(const Table& table) : hash_(table.hash_function()), mask_(table.capacity()) {
    const auto bits = static_cast<unsigned>(std::bit_width(mask_));
    shift_ = bits > kRunBits ? bits - kRunBits : 0;
  }

  std::size_t count() const { return (mask_ >> shift_) + 1; }
  template <class Key>
  std::size_t of(const Key& key) const {
    return ((hash_(key) >> 7) & mask_) >> shift_;
  }

 private:
  typename Table::hasher hash_;
  std::size_t mask_;
  unsigned shift_ = 0;
};

// make_at(i) of every i below `count`, in the order of the runs their keys (`key_at(i)`) land in;
// those of one run keep their given order (of two of one key, the later still comes later). make_at
// is called in the given order, once each; key_at twice each.
template <class Table, class KeyAt, class MakeAt>
auto in_slot_order(const Table& table, std::size_t count, KeyAt&& key_at, MakeAt&& make_at) {
  using Made = std::remove_cvref_t<decltype(make_at(std::size_t{0}))>;
  const SlotRuns<Table> runs(table);
  std::vector<std::size_t> next(runs.count() + 1);
  for (std::size_t i = 0; i < count; ++i) ++next[runs.of(key_at(i)) + 1];
  for (std::size_t run = 1; run < next.size(); ++run) next[run] += next[run - 1];
  std::vector<Made> ordered(count);
  for (std::size_t i = 0; i < count; ++i) ordered[next[runs.of(key_at(i))]++] = make_at(i);
  return ordered;
}

// The same over the items of a span: make(item) of every item, `key_of(item)` its key.
template <class Table, class Item, class KeyOf, class Make>
auto in_slot_order(const Table& table, std::span<const Item> items, KeyOf&& key_of, Make&& make) {
  return in_slot_order(
      table, items.size(), [&](std::size_t i) { return key_of(items[i]); },
      [&](std::size_t i) { return make(items[i]); });
}

}  // namespace varnoke

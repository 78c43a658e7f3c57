/*
 * Fills and maintains a column of numbers by node id, along with a copy of it laid out by list
 * slot for scans over a whole collection. Adding and forgetting keep the doubles in step with two
 * side tables, which tell the exact number where the double alone cannot. The slot copy lags
 * behind: forgetting a node only queues its id, and lay_out_slots later applies that queue, takes
 * in appended slots and returns those the caller must still read. Slot values may therefore be
 * stale until lay_out_slots has run again.
 */
#include "core/number_columns.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>

#include "common/safe_hash.h"

namespace varnoke {

namespace {

constexpr std::size_t kAhead = 16;  // column slots are requested this many members ahead

// Past this many forgotten nodes a layout is dropped rather than cleared node by node.
std::size_t forget_limit(const NumberColumns::SlotNumbers& slots) { return 64 + slots.values.size() / 4; }

bool is_whole(double x) { return std::trunc(x) == x; }

// A zero layout matches no list that can be laid out, so the next use starts again from slot 0.
void drop_layout(NumberColumns::SlotNumbers& slots) {
  slots.layout = 0;
  slots.values.clear();
  slots.forgotten.clear();
  slots.open.clear();
}

}  // namespace

ExactNumber NumberColumnKind::Column::exact_of(NodeId id, double x) const {
  // Fractions and NaN leave here, as neither equals its own truncation. A float 1.0 is found in
  // whole_floats, while an integer 1 goes on to the next line.
  if (!is_whole(x) || (!whole_floats.empty() && whole_floats.contains(id))) return ExactNumber::floating(x);
  if (!may_round(x)) return ExactNumber::whole(x);
  const auto it = rounded_integers.find(id);
  assert(it != rounded_integers.end() && "a whole number of that size is an integer or a whole float");
  return it != rounded_integers.end() ? it->second : ExactNumber::floating(x);
}

bool NumberColumnKind::add(Column& column, NodeId id, const ExactNumber& number, ColumnEntries& entries) {
  if (entries.full()) return column.find(id) != nullptr;
  const bool whole_float = !number.is_integer() && is_whole(number.approx);
  const bool rounded = number.is_integer() && may_round(number.approx);
  // Room first, so that the node is held with its exact number or not at all.
  if (whole_float) room_for_one(column.whole_floats);
  if (rounded) room_for_one(column.rounded_integers);
  if (!column.insert(id, number.approx)) return true;
  entries.add_one();
  if (whole_float) column.whole_floats.insert(id);
  if (rounded) column.rounded_integers.emplace(id, number);
  return true;
}

bool NumberColumnKind::forget(Column& column, NodeId id) {
  if (!column.erase(id)) return false;
  column.whole_floats.erase(id);
  column.rounded_integers.erase(id);
  SlotNumbers& slots = column.by_slot;
  if (slots.layout == 0) return true;
  // With 1000 slots the limit is 314, so the 315th forgotten node drops the layout.
  if (slots.forgotten.size() >= forget_limit(slots)) {
    drop_layout(slots);
  } else {
    slots.forgotten.push_back(id);
  }
  return true;
}

std::optional<std::span<const std::size_t>> NumberColumns::lay_out_slots(Column& column, std::uint64_t collection,
                                                                         const IdSequence& list) {
  SlotNumbers& slots = column.by_slot;
  if (!lays_out(list)) {
    drop_layout(slots);
    return std::nullopt;
  }
  if (slots.layout != list.layout() || slots.collection != collection) {
    drop_layout(slots);
    slots.layout = list.layout();
    slots.collection = collection;
  }
  // The slots to fill: those left open, those of forgotten nodes and those appended since.
  std::vector<std::size_t> fill = std::move(slots.open);
  // A moved-from vector has unspecified contents, and open is appended to below.
  slots.open.clear();
  const double unknown = std::bit_cast<double>(SlotNumbers::kUnknownBits);
  for (NodeId id : slots.forgotten) {
    list.for_each_slot_of(id, [&](std::size_t slot) {
      // A slot past the laid out values is new, and the loop over appended slots adds it.
      if (slot >= slots.values.size()) return;
      slots.values[slot] = unknown;
      fill.push_back(slot);
    });
  }
  slots.forgotten.clear();
  const std::size_t laid = slots.values.size();
  slots.values.resize(list.slot_count(), unknown);
  // Open slots 3 and 9, forgotten slots 5 and 3 and appended slots 12 and 13 become 3, 5, 9, 12,
  // 13. Appended slots lie past all laid ones, so they need no sorting.
  std::sort(fill.begin(), fill.end());
  fill.erase(std::unique(fill.begin(), fill.end()), fill.end());
  for (std::size_t slot = laid; slot < list.slot_count(); ++slot) fill.push_back(slot);
  // Each takes the column's number, looked up ahead; holes and known slots are passed over.
  for (std::size_t k = 0; k < fill.size(); ++k) {
    if (k + kAhead < fill.size()) column.prefetch(list.at_slot(fill[k + kAhead]));
    const std::size_t slot = fill[k];
    // A slot from the old open list may be known by now, since add_at_slot writes the value
    // without taking the slot off that list.
    if (SlotNumbers::known(slots.values[slot]) || list.hole_at(slot)) continue;
    if (const double* x = column.find(list.at_slot(slot))) {
      slots.values[slot] = *x;
    } else {
      slots.open.push_back(slot);
    }
  }
  assert(std::is_sorted(slots.open.begin(), slots.open.end()) && "slots to read go in ascending order");
  // The span views slots.open itself, so the next layout, or a forget that drops this one,
  // invalidates it.
  return std::span<const std::size_t>(slots.open);
}

}  // namespace varnoke

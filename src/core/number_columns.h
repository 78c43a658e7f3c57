// Numbers of payload members kept between queries, one column per member name (FieldColumns): a
// numeric filter over a large set (`score > 990` over a whole collection) reads each node's number
// from its payload once and later scans from the column; the next scan reads the written nodes
// again. A column holds each number as its double and also tells the exact number it is written as
// (1 or 1.0, an integer beyond 2^53 that the double rounds), which grouping and COUNT(DISTINCT)
// keep apart and exact comparisons read.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/exact_number.h"
#include "common/id_sequence.h"
#include "core/field_columns.h"
#include "core/node_value_map.h"

namespace varnoke {

// The parts of the number columns that are theirs alone (FieldColumns' `Kind`).
struct NumberColumnKind {
  // The numbers of one collection's member list laid out by slot (common/slot_list.h), so that a
  // test over the whole collection reads them in one pass without a lookup per member. A slot's
  // number is known only while the column holds its node: a node the column forgets is listed
  // here and its slots are cleared at the next use. Slots appended since (a re-put moves its node
  // to a new slot) take the column's numbers then.
  struct SlotNumbers {
    static constexpr std::uint64_t kUnknownBits = 0x7FF8'0000'0000'0001ull;  // a NaN no payload gives
    static bool known(double x) { return std::bit_cast<std::uint64_t>(x) != kUnknownBits; }

    std::uint64_t collection = 0;
    std::uint64_t layout = 0;  // of the list the slots are those of; 0: none yet
    std::vector<double> values;
    std::vector<NodeId> forgotten;
    std::vector<std::size_t> open;  // slots left unknown by the last use, ascending
  };

  // Node id -> the member's value as f64; NaN where the payload has no such member or it is not a
  // number.
  struct Column : NodeValueMap<double> {
    SlotNumbers by_slot;
    // The nodes whose number is a float of a whole value (1.0, -0.0, 1e300). A node held with any
    // other whole number holds an integer, so this set is empty unless floats and whole values meet.
    absl::flat_hash_set<NodeId> whole_floats;
    // The integers of 2^53 or more in size, which their doubles may have rounded.
    absl::flat_hash_map<NodeId, ExactNumber> rounded_integers;

    // The exact number the column holds for `id` as the double `x`.
    ExactNumber exact_of(NodeId id, double x) const;
  };

  using Value = const ExactNumber&;
  using Added = bool;
  // Records a node's number (ExactNumber::none() for no number) when the entry budget allows; true
  // when the column holds the node.
  static bool add(Column& column, NodeId id, const ExactNumber& number, ColumnEntries& entries);
  static bool forget(Column& column, NodeId id);
  static void reserve(Column& column, std::size_t count) { column.reserve(count); }
  static bool worn_out(const Column&) { return false; }
};

class NumberColumns : public FieldColumns<NumberColumnKind> {
 public:
  using SlotNumbers = NumberColumnKind::SlotNumbers;

  // Whether a column can be laid out by slot of `list`: it numbers its slots (a long list does) and
  // is within the entry budget.
  static bool lays_out(const IdSequence& list) { return list.layout() != 0 && list.slot_count() <= kMaxEntries; }
  // Lays the column's numbers out by slot of `list`, the members of the collection with hash
  // `collection`: one value per slot (holes too), SlotNumbers::kUnknownBits where the column does
  // not hold the slot's node. Returns those slots of members, ascending (the caller reads them and
  // records their numbers with add_at_slot); none, with nothing laid out, where !lays_out(list).
  std::optional<std::span<const std::size_t>> lay_out_slots(Column& column, std::uint64_t collection,
                                                            const IdSequence& list);
  // add() of the node at `slot` of the list laid out last, keeping the slot's number when added.
  void add_at_slot(Column& column, std::size_t slot, NodeId id, const ExactNumber& number) {
    if (add(column, id, number)) column.by_slot.values[slot] = number.approx;
  }

  // FieldColumns::Filler with the laying out by slot.
  class Filler : public FieldColumns::Filler {
   public:
    explicit Filler(NumberColumns& columns) : FieldColumns::Filler(columns), numbers_(columns) {}
    std::optional<std::span<const std::size_t>> lay_out_slots(Column& column, std::uint64_t collection,
                                                              const IdSequence& list) const {
      return numbers_.lay_out_slots(column, collection, list);
    }
    void add_at_slot(Column& column, std::size_t slot, NodeId id, const ExactNumber& number) const {
      numbers_.add_at_slot(column, slot, id, number);
    }

   private:
    NumberColumns& numbers_;
  };
};

}  // namespace varnoke

// How the nodes under the number keys of one ordered index write their numbers. The index keeps
// one key for 1 and 1.0, for 0 and -0.0 and for the integers a double rounds alike, which
// grouping keeps apart; a record is held only while the nodes under each key write one number one
// way, and then tells that way without reading a payload. Most keys are written plainly (a whole
// key below 2^53 as an integer, or as a float where the index's whole numbers mostly are; any
// other key as the float it is); the record lists the others (1.0 among integers, -0.0, an
// integer of 2^53 or more in size).
//
// A record is taken by one pass over the nodes (Builder), restored from the one compaction wrote,
// and kept by every write after: a node keyed under a key compares its number with the key's way;
// a different number under a key that other nodes hold ends the record, which the next pass takes
// again.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "common/exact_number.h"

namespace varnoke {

class NumberSpellings {
 public:
  // The index key of a number (-0.0 folded into 0.0).
  static double key_of(const ExactNumber& number) { return number.approx == 0 ? 0.0 : number.approx; }

  // The number the nodes under the number key `key` write.
  ExactNumber of(double key) const;
  // A node is being listed under the key of `number`; `key_held` tells whether other nodes are
  // listed under it. False when the nodes under that key no longer write one number one way: the
  // record no longer holds and must be dropped.
  bool note(const ExactNumber& number, absl::FunctionRef<bool()> key_held);

  // The parts a stored record holds.
  bool whole_floats() const { return whole_floats_; }
  // The numbers not written plainly, in no defined order.
  std::vector<ExactNumber> odd() const;
  std::size_t odd_count() const { return odd_.size(); }
  // A record of stored parts; none when a number of `odd` is plain or repeats another's key.
  static std::optional<NumberSpellings> from_parts(bool whole_floats, const std::vector<ExactNumber>& odd);

  // A record taken from every (number) node under the index's number keys, in any order.
  class Builder {
   public:
    void add(const ExactNumber& number);
    // None when the nodes under some key write two numbers.
    std::optional<NumberSpellings> take() const;

   private:
    bool alike_ = true;
    absl::flat_hash_map<std::uint64_t, ExactNumber> first_;  // by key bits: the first number seen
  };

 private:
  ExactNumber plain(double key) const;
  // Makes `number` its key's way; false, changing nothing, when memory runs out.
  bool set(const ExactNumber& number);

  bool whole_floats_ = false;
  absl::flat_hash_map<std::uint64_t, ExactNumber> odd_;  // by key bits
};

}  // namespace varnoke

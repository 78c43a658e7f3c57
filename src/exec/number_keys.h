// The numbers of one member at some positions of a large set, each the exact number its payload
// writes (1 or 1.0, an integer beyond 2^53 as itself), taken from the member's kept number column:
// grouping and COUNT(DISTINCT) key a number by its value and spelling instead of reading its text,
// which gives the same keys. The nodes the column lacks are read once and added, so a repeated
// scan reads only the nodes written since.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/exact_number.h"
#include "common/safe_hash.h"
#include "core/index_probes.h"
#include "core/node_data.h"
#include "core/number_spellings.h"

namespace varnoke {

class Database;

struct NumberKeys {
  // Parallel to the positions asked for: the exact number, ExactNumber::none() for none.
  std::vector<ExactNumber> numbers;
  // The positions (of `ids`, ascending) without a number (another kind, missing, an unreadable
  // payload). The caller reads those.
  std::vector<std::size_t> unkeyed;
};

// The numbers of `member` at the positions `at` (ascending) of `ids`.
NumberKeys number_keys(const Database& db, std::span<const NodeId> ids, std::span<const std::size_t> at,
                       const std::string& member);
// The same at every position of `ids`.
NumberKeys number_keys(const Database& db, std::span<const NodeId> ids, const std::string& member);

// The number of one node's member the same way: none when it holds none.
ExactNumber node_number(const Database& db, NodeId id, const std::string& member);

// How the nodes under the number keys of the ordered index `index` of `member` in the collection
// write their numbers (core/number_spellings.h): the record held, else one taken now by a pass
// over those nodes' numbers through the member's kept number column, and held from then on. Null
// where the nodes under some key write two numbers (grouping keeps 1 apart from 1.0, 0 from -0.0,
// and every two integers) or a node's number cannot be read.
const NumberSpellings* index_number_spellings(const Database& db, std::uint64_t collection_hash, OrderedIndexRef index,
                                              const std::string& member);

// A value per number as written (same_spelling), made on first sight: 1 and 1.0 are two keys, as
// are 0 and -0.0 and every two integers.
template <class T>
class NumberKeyMap {
 public:
  // The value of the number, and whether it was made now (as `fresh`).
  std::pair<T&, bool> get(const ExactNumber& number, T fresh) {
    auto& map = maps_[static_cast<std::size_t>(number.kind)];
    room_for_one(map);
    const std::uint64_t bits = number.is_integer() ? number.bits : std::bit_cast<std::uint64_t>(number.approx);
    auto [it, made] = map.try_emplace(bits, fresh);
    return {it->second, made};
  }

 private:
  std::array<absl::flat_hash_map<std::uint64_t, T>, 3> maps_;  // by kind: the integer, or the double's bits
};

}  // namespace varnoke

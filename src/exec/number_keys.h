// The numbers of one member at some positions of a large set, each with the form its payload
// writes it in (1 or 1.0), taken from the member's kept number column: grouping and COUNT(DISTINCT)
// key a number by its value and form instead of reading its text, which gives the same keys. The
// nodes the column lacks are read once and added, so a repeated scan reads only the nodes written
// since.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/safe_hash.h"
#include "core/index_probes.h"
#include "core/node_data.h"
#include "core/number_columns.h"

namespace varnoke {

class Database;

struct NumberKeys {
  // Parallel to the positions asked for: the number (NaN: none) and its form.
  std::vector<double> numbers;
  std::vector<NumberForm> forms;
  // The positions (of `ids`, ascending) whose member the column cannot key: no number (another
  // kind, missing, an unreadable payload) or one of Unknown form. The caller reads those.
  std::vector<std::size_t> unkeyed;
};

// The numbers of `member` at the positions `at` (ascending) of `ids`.
NumberKeys number_keys(const Database& db, std::span<const NodeId> ids, std::span<const std::size_t> at,
                       const std::string& member);

// Whether the nodes under each number key of the ordered index `index` of `member` write their
// number one way: the same form (1 or 1.0) and, for floats, the same sign of a zero. The index keeps
// one key for 1 and 1.0, and for 0 and -0.0, which grouping keeps apart by their texts. Only keys
// listing two nodes or more can hold two ways; their numbers come from the member's kept number
// column (number_keys). False where a form is not known (an unreadable payload, an integer a double
// may have rounded).
bool index_numbers_written_alike(const Database& db, OrderedIndexRef index, const std::string& member);

// A value per number key (a number and its form, Integer or Float), made on first sight: 1 and 1.0
// are two keys, 0 and -0.0 two floats.
template <class T>
class NumberKeyMap {
 public:
  // The value of the key, and whether it was made now (as `fresh`).
  std::pair<T&, bool> get(double x, NumberForm form, T fresh) {
    auto& map = form == NumberForm::Integer ? integers_ : floats_;
    room_for_one(map);
    auto [it, made] = map.try_emplace(std::bit_cast<std::uint64_t>(x), fresh);
    return {it->second, made};
  }

 private:
  absl::flat_hash_map<std::uint64_t, T> integers_;  // by the double's bits
  absl::flat_hash_map<std::uint64_t, T> floats_;
};

}  // namespace varnoke

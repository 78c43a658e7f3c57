// Members of each node of a large set taken from the kept columns (core/number_columns,
// core/text_columns) rather than from the payloads: the nodes a column lacks are read once for all
// the members wanted and added, so a repeated scan reads only the nodes written since.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/exact_number.h"
#include "core/node_data.h"
#include "core/number_columns.h"
#include "core/text_columns.h"
#include "exec/member_reads.h"

namespace varnoke {

class Database;

struct ColumnValues {
  std::vector<TextColumns::Handle> text_columns;  // parallel to the text members
  // [member][position]: the code of the member's text in its column (kNotText: no string), and the
  // member as f64 (NaN: no number).
  std::vector<std::vector<std::uint32_t>> texts;
  std::vector<std::vector<double>> numbers;
  // Positions the columns do not answer (a payload that could not be read, a text the dictionary
  // had no room for): the caller reads those nodes itself. Empty when there are none.
  std::vector<std::size_t> unanswered;

  // The exact number at a position of a number member whose double is no NaN: how it is written
  // and, beyond 2^53, the integer the double may have rounded.
  ExactNumber exact_number(std::size_t member, std::size_t at) const {
    const auto& unheld = unheld_numbers[member];
    if (!unheld.empty()) {
      if (const auto it = unheld.find(at); it != unheld.end()) return it->second;
    }
    return number_columns[member]->exact_of(ids[at], numbers[member][at]);
  }

  std::span<const NodeId> ids;  // the caller's
  std::vector<NumberColumns::Handle> number_columns;
  // Per number member, the numbers read that its column had no room to hold, by position.
  std::vector<absl::flat_hash_map<std::size_t, ExactNumber>> unheld_numbers;
};

// The members of `ids` (top-level member names), which must outlive the answer: `text_members` as codes,
// `number_members` as numbers. At most as many members of each kind as the columns keep at once. `batch_read` reads the
// payloads of the nodes the columns lack in few large reads first.
ColumnValues column_values(const Database& db, std::span<const NodeId> ids, std::span<const std::string> text_members,
                           std::span<const std::string> number_members, bool batch_read);

// Visits every position of `ids` in order: answered(i) for those not in `reads` (sorted positions),
// read(i, ok) for those in it, right after `members` read node ids[i] (ok: it could), the reads
// taken in runs as MemberReader::read_each takes them.
template <class Answered, class Read>
void visit_in_order(std::span<const NodeId> ids, std::span<const std::size_t> reads, MemberReader& members,
                    Answered&& answered, Read&& read) {
  std::vector<NodeId> read_ids;
  read_ids.reserve(reads.size());
  for (std::size_t at : reads) read_ids.push_back(ids[at]);
  std::size_t next = 0;
  std::size_t k = 0;
  members.read_each(read_ids, [&](NodeId, bool ok) {
    const std::size_t at = reads[k++];
    for (; next < at; ++next) answered(next);
    read(at, ok);
    next = at + 1;
  });
  for (; next < ids.size(); ++next) answered(next);
}

}  // namespace varnoke

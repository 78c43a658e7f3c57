// Members of each node of a large set taken from the kept columns (core/number_columns,
// core/text_columns) rather than from the payloads: the nodes a column lacks are read once for all
// the members wanted and added, so a repeated scan reads only the nodes written since.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/node_data.h"
#include "core/text_columns.h"

namespace varnoke {

class Database;

struct ColumnValues {
  std::vector<TextColumns::Column*> text_columns;  // parallel to the text members
  // [member][position]: the code of the member's text in its column (kNotText: no string), and the
  // member as f64 (NaN: no number).
  std::vector<std::vector<std::uint32_t>> texts;
  std::vector<std::vector<double>> numbers;
  // Positions the columns do not answer (a payload that could not be read, a text the dictionary
  // had no room for): the caller reads those nodes itself. Empty when there are none.
  std::vector<std::size_t> unanswered;
};

// The members of `ids` (top-level member names): `text_members` as codes, `number_members` as
// numbers. At most as many members of each kind as the columns keep at once. `batch_read` reads the
// payloads of the nodes the columns lack in few large reads first.
ColumnValues column_values(const Database& db, std::span<const NodeId> ids, std::span<const std::string> text_members,
                           std::span<const std::string> number_members, bool batch_read);

}  // namespace varnoke

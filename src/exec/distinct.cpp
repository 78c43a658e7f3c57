/*
 * Drops repeats at two stages: on ids, by comparing the column codes of one member, and on
 * finished rows, by comparing their text. The first stage lets repeats other than strings through,
 * so it does not replace the second.
 */
#include "exec/distinct.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "core/text_columns.h"
#include "exec/column_values.h"

namespace varnoke {

bool DistinctFilter::keep(const HitRow& row) {
  key_.clear();
  if (row.value) {
    json::write(*row.value, key_);
  } else if (row.text) {
    // Taken as it stands, so it matches a written value only when the bytes agree.
    key_ = *row.text;
  } else {
    key_ = "null";
  }
  if (seen_.contains(key_)) return false;
  room_for_one(seen_);
  seen_.insert(key_);
  return true;
}

void distinct_rows(std::vector<HitRow>& rows) {
  DistinctFilter filter;
  std::erase_if(rows, [&](const HitRow& row) { return !filter.keep(row); });
}

std::vector<NodeId> distinct_member_candidates(const Database& db, std::vector<NodeId> ids, const std::string& member) {
  if (ids.size() < TextColumns::kMinRows) return ids;
  const ColumnValues values = column_values(db, ids, std::span(&member, 1), {}, false);
  const std::vector<std::uint32_t>& codes = values.texts.front();
  // kNotText is also the code of a position the column does not answer: all such nodes stay.
  std::vector<char> seen(values.text_columns.front()->text_count(), 0);
  std::size_t kept = 0;
  for (std::size_t at = 0; at < ids.size(); ++at) {
    const std::uint32_t code = codes[at];
    if (code != TextColumns::kNotText) {
      if (seen[code] != 0) continue;
      seen[code] = 1;
    }
    // Codes 3, 3, kNotText, 5 keep positions 0, 2 and 3. Writing never passes the position being
    // read.
    ids[kept++] = ids[at];
  }
  ids.resize(kept);
  return ids;
}

}  // namespace varnoke

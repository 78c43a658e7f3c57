// DISTINCT on finished rows: a row is dropped when the compact JSON text of its value (objects in
// key order; "null" without a value) equals that of an earlier row. Slug and node id play no part.
#pragma once

#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/node_id.h"
#include "common/safe_hash.h"
#include "exec/hit_row.h"

namespace varnoke {

class Database;

// Remembers the rows kept so far, for rows that arrive in batches.
class DistinctFilter {
 public:
  // True for the first row of its text.
  bool keep(const HitRow& row);

 private:
  absl::flat_hash_set<std::string> seen_;
  std::string key_;
};

// Removes, in place and keeping order, every row whose text an earlier row has.
void distinct_rows(std::vector<HitRow>& rows);

// The ids of a large set whose rows of the one top-level member `member` may be new, in order: a
// node whose member is a string that an earlier node's member is (as the kept text column tells)
// gives the same row, so it is left out; the others all stay. `ids` itself for a small set.
std::vector<NodeId> distinct_member_candidates(const Database& db, std::vector<NodeId> ids, const std::string& member);

}  // namespace varnoke

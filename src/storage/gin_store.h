// GinStore, one GIN index held in memory: 32-bit trigram key -> Roaring bitmap of dense rows, and
// the row -> node id list. No file holds it: every open builds it from the data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <roaring/roaring.hh>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/node_id.h"

namespace varnoke {

class GinStore {
 public:
  std::string field;
  std::vector<NodeId> rows;  // row i stands for node rows[i]
  absl::flat_hash_map<std::uint32_t, Roaring> postings;

  std::uint64_t row_count() const { return rows.size(); }
  // The row of a node; none when it has none.
  std::optional<std::uint32_t> row_of(NodeId id) const;
  // Upkeep as a node's text changes: the node's row (a new one at the end when it has none) gains
  // or loses each key; a row without keys stays, matching nothing. A text without keys (under three
  // characters) puts the node among the keyless ones instead.
  void add_keys(NodeId id, std::span<const std::uint32_t> keys);
  void remove_keys(NodeId id, std::span<const std::uint32_t> keys);
  // Nodes whose text has no trigram: no key can select them, so a LIKE must test them itself.
  const absl::flat_hash_set<NodeId>& keyless() const { return keyless_; }
  // The node of a row; none out of range.
  std::optional<NodeId> row_id(std::uint64_t row) const;

 private:
  mutable absl::flat_hash_map<NodeId, std::uint32_t> row_index_;  // rebuilt when rows outgrow it
  absl::flat_hash_set<NodeId> keyless_;
};

}  // namespace varnoke

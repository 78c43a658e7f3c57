/*
 * Keeps an in-memory index in step with node texts. Bitmaps hold dense row numbers, rows turns a
 * row into its node id, and row_index_ turns an id back into its row, rebuilt by row_of when the
 * sizes differ.
 */
#include "storage/gin_store.h"

namespace varnoke {

std::optional<std::uint32_t> GinStore::row_of(NodeId id) const {
  if (row_index_.size() != rows.size()) {
    row_index_.clear();
    for (std::size_t row = 0; row < rows.size(); ++row)
      row_index_.try_emplace(rows[row], static_cast<std::uint32_t>(row));
  }
  auto it = row_index_.find(id);
  if (it == row_index_.end()) return std::nullopt;
  return it->second;
}

void GinStore::add_keys(NodeId id, std::span<const std::uint32_t> keys) {
  if (keys.empty()) {
    keyless_.insert(id);
    return;
  }
  std::optional<std::uint32_t> row = row_of(id);
  if (!row) {
    row = static_cast<std::uint32_t>(rows.size());
    rows.push_back(id);
    row_index_.emplace(id, *row);
  }
  // Creates the bitmap for a new key; a repeated key changes nothing, as a bitmap is a set.
  for (std::uint32_t key : keys) postings[key].add(*row);
}

void GinStore::remove_keys(NodeId id, std::span<const std::uint32_t> keys) {
  if (keys.empty()) {
    keyless_.erase(id);
    return;
  }
  const std::optional<std::uint32_t> row = row_of(id);
  // An unknown node has no postings to clear.
  if (!row) return;
  for (std::uint32_t key : keys) {
    auto it = postings.find(key);
    if (it == postings.end()) continue;
    it->second.remove(*row);
    if (it->second.isEmpty()) postings.erase(it);
  }
}

std::optional<NodeId> GinStore::row_id(std::uint64_t row) const {
  if (row >= rows.size()) return std::nullopt;
  return rows[row];
}

}  // namespace varnoke

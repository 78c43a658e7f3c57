/*
 * Gives each id a sort key, its lowest slot in the in-memory member list or else its live row in
 * the topology files, and reorders the caller's vector by that key.
 */
#include "exec/member_places.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/database.h"
#include "core/topology_lookups.h"

namespace varnoke {

namespace {

// Members written since a paged open follow the file members, which are listed in row order.
constexpr std::uint64_t kWrittenSinceOpen = std::uint64_t{1} << 63;
constexpr std::uint64_t kUnplaced = std::numeric_limits<std::uint64_t>::max();

}  // namespace

void order_as_members(const Database& db, std::uint64_t collection_hash, std::vector<NodeId>& ids) {
  if (ids.size() < 2) return;
  const IdSequence* memory = db.nodes().members(collection_hash);
  const bool files = db.topology().files() != nullptr;
  std::vector<std::pair<std::uint64_t, NodeId>> placed;
  placed.reserve(ids.size());
  for (NodeId id : ids) {
    std::uint64_t place = kUnplaced;
    if (memory != nullptr)
      memory->for_each_slot_of(id, [&](std::size_t slot) { place = std::min<std::uint64_t>(place, slot); });
    if (files) {
      // With files open, slot 3 becomes 2^63 + 3 and so sorts after row 900. An id that has a slot
      // is not looked up by row.
      if (place != kUnplaced) {
        place += kWrittenSinceOpen;
      } else if (const std::optional<std::uint64_t> row = topology_live_row(db, id)) {
        place = *row;
      }
    }
    placed.emplace_back(place, id);
  }
  // Ids with neither slot nor row carry the largest key and end up last; stability keeps equal
  // keys in the order given.
  std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = placed[i].second;
}

}  // namespace varnoke

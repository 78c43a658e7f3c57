// Memory estimates of the hash maps the memory report counts.
#pragma once

#include <cstdint>

namespace varnoke {

// Entries a flat hash map holds before it grows (its load factor is 7/8).
template <class Map>
std::uint64_t map_capacity(const Map& map) {
  const std::uint64_t slots = map.capacity();
  return slots - slots / 8;
}

}  // namespace varnoke

// What an HNSW graph is built with: the neighbour count per level and the search breadth of an
// insert.
#pragma once

#include <cstdint>

namespace varnoke {

inline constexpr std::uint64_t kDefaultHnswM = 16;
inline constexpr std::uint64_t kDefaultEfConstruction = 200;

struct HnswSettings {
  std::uint64_t m = kDefaultHnswM;
  std::uint64_t ef_construction = kDefaultEfConstruction;
  bool operator==(const HnswSettings&) const = default;
};

}  // namespace varnoke

// Key tables for the tests of searches over hash-keyed id tables: their file image, the answer of a
// plain scan, and keys packed at one end (nearly all in one run, far from where a spread guess lands).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/coding.h"

namespace varnoke::id_table_keys {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// 16-byte records (key, index) after an 8-byte lead, as the topology id table lays them out.
inline std::string image_of(const std::vector<std::uint64_t>& keys) {
  std::string image(8, '\0');
  for (std::size_t i = 0; i < keys.size(); ++i) {
    put_u64(image, keys[i]);
    put_u64(image, i);
  }
  return image;
}

inline std::optional<std::uint64_t> scan(const std::vector<std::uint64_t>& keys, std::uint64_t key) {
  const auto it = std::find(keys.begin(), keys.end(), key);
  return it == keys.end() ? std::nullopt : std::optional<std::uint64_t>(it - keys.begin());
}

inline std::vector<std::uint64_t> packed_keys() {
  std::vector<std::uint64_t> keys{0};
  for (std::uint64_t i = 1; i <= 3000; ++i) keys.push_back(i * 3);
  keys.push_back(kMax - 1);
  keys.push_back(kMax);
  return keys;
}

}  // namespace varnoke::id_table_keys

// Reproducible bytes of every value for checksum tests (a linear congruential sequence).
#pragma once

#include <cstdint>
#include <string>

namespace varnoke {

inline std::string pseudo_random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::uint32_t seed = 12345;
  for (char& c : bytes) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 16);
  }
  return bytes;
}

}  // namespace varnoke

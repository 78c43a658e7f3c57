// Compact texts of keys laid back to back, and the numbering of equal ones: how the counting
// shortcuts group start nodes and count distinct values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnoke::graph {

// Key texts back to back: key i spans [ends[i], ends[i + 1]) of text.
struct KeyTexts {
  std::string text;
  std::vector<std::size_t> ends{0};

  std::string_view key(std::size_t i) const { return std::string_view(text).substr(ends[i], ends[i + 1] - ends[i]); }
  std::size_t size() const { return ends.size() - 1; }
};

// The group number of each key, groups numbered in the order their keys first occur.
std::vector<std::uint32_t> number_keys(const KeyTexts& keys);

}  // namespace varnoke::graph

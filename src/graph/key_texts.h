// Compact texts of keys laid back to back, and the numbering of equal ones: how the counting
// shortcuts group start nodes and count distinct values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnoke {
class MemberReader;
}

namespace varnoke::graph {

// Key texts back to back: key i spans [ends[i], ends[i + 1]) of text.
struct KeyTexts {
  std::string text;
  std::vector<std::size_t> ends{0};

  std::string_view key(std::size_t i) const { return std::string_view(text).substr(ends[i], ends[i + 1] - ends[i]); }
  std::size_t size() const { return ends.size() - 1; }
};

// Appends the compact texts of the node `reader` stands on (null where it is not `readable`): the
// members `key_fields` names, as group_key_text writes them, read without building the members'
// values where the text allows.
void append_key(const MemberReader& reader, bool readable, std::span<const std::size_t> key_fields, KeyTexts& keys);

// The group number of each key, groups numbered in the order their keys first occur.
std::vector<std::uint32_t> number_keys(const KeyTexts& keys);

}  // namespace varnoke::graph

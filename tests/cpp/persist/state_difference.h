// Comparing two dumps of what a reader observes in a database, one line per fact.
#pragma once

#include <set>
#include <string>

namespace varnoke::testing {

// The lines only one side has, marked "+" (got) or "-" (want); empty when the states agree.
inline std::string difference(const std::set<std::string>& got, const std::set<std::string>& want) {
  std::string out;
  for (const auto& line : got)
    if (!want.contains(line)) out += "+ " + line.substr(0, 200) + "\n";
  for (const auto& line : want)
    if (!got.contains(line)) out += "- " + line.substr(0, 200) + "\n";
  return out;
}

}  // namespace varnoke::testing

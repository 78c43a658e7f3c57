// The budget of rows and frontier entries that one query may create before it is refused: a walk
// of `*1..100000` over a cycle, a large product of hops or of FROM items, or a traversal over a huge
// graph fails instead of exhausting memory.
#pragma once

#include <cstdint>
#include <string_view>

namespace varnoke {

inline constexpr std::uint64_t kExpansionBudget = 5'000'000;

// Throws SqlError (InvalidValue) past kExpansionBudget, naming what ran over ("MATCH expansion" in
// "paths" unless told otherwise) and how to narrow it.
class ExpansionBudget {
 public:
  ExpansionBudget() = default;
  ExpansionBudget(std::string_view subject, std::string_view unit, std::string_view advice)
      : subject_(subject), unit_(unit), advice_(advice) {}
  void spend(std::uint64_t n = 1);

 private:
  std::uint64_t used_ = 0;
  std::string_view subject_ = "MATCH expansion";
  std::string_view unit_ = "paths";
  std::string_view advice_ = "narrow the pattern, its hop ranges or its start nodes";
};

}  // namespace varnoke

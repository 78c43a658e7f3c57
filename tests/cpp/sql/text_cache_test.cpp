#include "sql/text_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <random>
#include <string>
#include <utility>

namespace varnoke::sql {
namespace {

// Against a list of the last `Slots` texts remembered: a text is found, with its value, exactly
// while it is among them, through any run of finds and remembers (texts remembered when not found,
// as the callers do), whose hashes share places in the table and wrap around its end.
template <std::size_t Slots>
void check_against_list(unsigned seed) {
  TextCache<int, Slots> cache;
  std::deque<std::pair<std::string, int>> last;
  std::mt19937 rng(seed);
  for (int step = 0; step < 20000; ++step) {
    const std::string text = "SELECT " + std::to_string(rng() % (3 * Slots + 5));
    const int* found = cache.find(text);
    const auto listed = std::find_if(last.begin(), last.end(), [&](const auto& held) { return held.first == text; });
    ASSERT_EQ(found != nullptr, listed != last.end()) << Slots << " " << step << " " << text;
    if (found != nullptr) {
      ASSERT_EQ(*found, listed->second) << Slots << " " << step;
      continue;
    }
    cache.remember(text, step);
    last.emplace_back(text, step);
    if (last.size() > Slots) last.pop_front();
  }
}

TEST(SqlTextCache, FindsExactlyTheLastTextsRemembered) {
  for (unsigned seed : {1u, 2u, 3u}) {
    check_against_list<1>(seed);
    check_against_list<5>(seed);
    check_against_list<8>(seed);
    check_against_list<256>(seed);
  }
}

}  // namespace
}  // namespace varnoke::sql

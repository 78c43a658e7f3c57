// The stable sort of the result orderings. Not every comparator is a strict weak order (a NaN score
// compares equal to every score), so the algorithm is fixed: insertion for up to 20 elements, a
// merge-based stable sort above.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace varnoke {

inline constexpr std::size_t kInsertionSortMax = 20;

template <class T, class Less>
void stable_sort_by(std::vector<T>& items, Less less) {
  if (items.size() < 2) return;
  if (items.size() > kInsertionSortMax) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    T item = std::move(items[i]);
    std::size_t j = i;
    for (; j > 0 && less(item, items[j - 1]); --j) items[j] = std::move(items[j - 1]);
    items[j] = std::move(item);
  }
}

// Stable order of scored items by `score(item)`, ascending or descending; items whose score is NaN
// (a vector distance of a node without a vector) follow every number in either direction, in their
// input order.
template <class T, class Score>
void stable_sort_by_score(std::vector<T>& items, Score score, bool ascending) {
  std::vector<T> unscored;
  std::erase_if(items, [&](const T& item) {
    if (score(item) == score(item)) return false;
    unscored.push_back(item);
    return true;
  });
  if (ascending) {
    stable_sort_by(items, [&](const T& a, const T& b) { return score(a) < score(b); });
  } else {
    stable_sort_by(items, [&](const T& a, const T& b) { return score(a) > score(b); });
  }
  for (T& item : unscored) items.push_back(std::move(item));
}

}  // namespace varnoke

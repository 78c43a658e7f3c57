#include "exec/distinct.h"

#include <algorithm>

namespace varnoke {

bool DistinctFilter::keep(const HitRow& row) {
  key_.clear();
  if (row.value) {
    json::write(*row.value, key_);
  } else if (row.text) {
    key_ = *row.text;
  } else {
    key_ = "null";
  }
  if (seen_.contains(key_)) return false;
  room_for_one(seen_);
  seen_.insert(key_);
  return true;
}

void distinct_rows(std::vector<HitRow>& rows) {
  DistinctFilter filter;
  std::erase_if(rows, [&](const HitRow& row) { return !filter.keep(row); });
}

}  // namespace varnoke

// A table of fixed-width records inside a file image, read in place: record i, a value at an offset
// within it, and the search of tables sorted by a key stored at the start of each record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/coding.h"
#include "common/spread_search.h"

namespace varnoke {

class FixedTable {
 public:
  // `count` records of `width` bytes from `offset`, which the caller has checked lie within
  // `image` (table_fits).
  FixedTable(std::string_view image, std::uint64_t offset, std::uint64_t count, std::uint64_t width)
      : image_(image.data()), offset_(offset), count_(count), width_(width) {}

  std::uint64_t size() const { return count_; }
  // Record `index`, which must be below size().
  const char* record(std::uint64_t index) const { return image_ + (offset_ + width_ * index); }
  std::uint64_t u64_at(std::uint64_t index, std::uint64_t field_offset = 0) const {
    return load_u64(record(index) + field_offset);
  }

  // The index of the record whose leading little-endian Key equals `key`, in a table sorted by that
  // key; none when no record holds it.
  template <class Key>
  std::optional<std::uint64_t> find(Key key) const {
    std::uint64_t lo = 0, hi = count_;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      const Key found = load_le<Key>(record(mid));
      if (found < key) {
        lo = mid + 1;
      } else if (key < found) {
        hi = mid;
      } else {
        return mid;
      }
    }
    return std::nullopt;
  }

  // find() over a table whose leading u64 keys are hashes: a few probes where find() takes about
  // log2(size()).
  std::optional<std::uint64_t> find_spread(std::uint64_t key) const {
    SpreadSearch search(key, count_);
    while (!search.over()) {
      const std::uint64_t index = search.next();
      search.narrow(index, u64_at(index));
    }
    return search.found;
  }

  // Runs searches over this table (each within its own range of records) to their end, side by
  // side: each round asks the cache for the next record of every open search before reading any,
  // so that their misses overlap.
  void run_spread_all(std::span<SpreadSearch> searches) const {
    for (bool open = true; open;) {
      open = false;
      for (const SpreadSearch& search : searches) {
        if (!search.over()) __builtin_prefetch(record(search.next()));
      }
      for (SpreadSearch& search : searches) {
        if (search.over()) continue;
        const std::uint64_t index = search.next();
        search.narrow(index, u64_at(index));
        open = open || !search.over();
      }
    }
  }

 private:
  const char* image_;
  std::uint64_t offset_;
  std::uint64_t count_;
  std::uint64_t width_;
};

}  // namespace varnoke

// The search of a table sorted by u64 keys that are hashes, spread evenly over the u64 range: the
// key's place between the keys that bound the range still open predicts its record within a few
// probes, where halving takes about log2(count).
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>
#include <optional>

namespace varnoke {

// One search over records [0, count). The caller reads the key of record next() and hands it to
// narrow() until over(). After kGuesses probes the search halves instead, which bounds it on any
// table, spread or not. Every probe lies in [lo, hi) and shrinks it, so the search ends even over
// a table that is not sorted (it then may miss a key that is there).
struct SpreadSearch {
  static constexpr int kGuesses = 6;

  SpreadSearch(std::uint64_t key, std::uint64_t count) : key(key), hi(count) {}
  // A search over records [lo, hi), whose keys the caller knows lie within [lo_key, hi_key].
  SpreadSearch(std::uint64_t key, std::uint64_t lo, std::uint64_t hi, std::uint64_t lo_key, std::uint64_t hi_key)
      : key(key), lo(lo), hi(hi), lo_key(lo_key), hi_key(hi_key) {
    assert(lo_key <= key && key <= hi_key && "next() divides by the key's place between them");
  }

  std::uint64_t key;
  std::uint64_t lo = 0;
  std::uint64_t hi;
  // Keys read so far below and above `key`: lo_key <= key <= hi_key always holds.
  std::uint64_t lo_key = 0;
  std::uint64_t hi_key = std::numeric_limits<std::uint64_t>::max();
  int probe = 0;
  std::optional<std::uint64_t> found;  // the record index, once found

  bool over() const { return found.has_value() || lo >= hi; }

  // The record to read next; in [lo, hi) while the search is not over.
  std::uint64_t next() const {
    const std::uint64_t count = hi - lo;
    if (probe >= kGuesses) return lo + count / 2;
    // A double share of the range: no 128-bit division, and the clamp keeps a rounded-up guess in
    // the range.
    const double share = static_cast<double>(key - lo_key) / (static_cast<double>(hi_key - lo_key) + 1.0);
    return lo + std::min(count - 1, static_cast<std::uint64_t>(share * static_cast<double>(count)));
  }

  // Takes the key read at `index` (= next()).
  void narrow(std::uint64_t index, std::uint64_t at) {
    ++probe;
    if (at == key) {
      found = index;
    } else if (at < key) {
      lo = index + 1;
      lo_key = at;
    } else {
      hi = index;
      hi_key = at;
    }
  }
};

}  // namespace varnoke

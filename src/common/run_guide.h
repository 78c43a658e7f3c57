// The guide to records sorted by leading u64 keys that are spread hashes (node ids): for each run of
// keys sharing their top bits, the index of the run's first record. A search then starts within the
// few records of its key's run, one or two cache lines, instead of over all of them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace varnoke {

class RunGuide {
 public:
  RunGuide() = default;  // guides no records: no runs at all
  // Reads the key of each of `count` records (fewer than 2^32) once, as key_at(index), for about
  // 2^records_per_run_bits records to a run. Keys out of order give runs that may miss keys, never
  // ranges past the records.
  template <class KeyAt>
  RunGuide(std::uint64_t count, int records_per_run_bits, KeyAt&& key_at)
      : bits_(std::max(0, static_cast<int>(std::bit_width(count)) - records_per_run_bits)) {
    const std::uint64_t runs = std::uint64_t{1} << bits_;
    starts_.assign(runs + 1, static_cast<std::uint32_t>(count));
    std::uint64_t next = 0;
    for (std::uint64_t i = 0; i < count && next < runs; ++i) {
      const std::uint64_t run = run_of(key_at(i));
      while (next <= run) starts_[next++] = static_cast<std::uint32_t>(i);
    }
  }

  bool empty() const { return starts_.empty(); }
  // The top bits a run's keys share.
  int bits() const { return bits_; }
  std::uint64_t run_of(std::uint64_t key) const { return bits_ == 0 ? 0 : key >> (64 - bits_); }
  // The records [first(run), end(run)) hold the keys of the run.
  std::uint32_t first(std::uint64_t run) const { return starts_[run]; }
  std::uint32_t end(std::uint64_t run) const { return starts_[run + 1]; }
  // Asks the cache for the guide's entry of the key's run.
  void prefetch(std::uint64_t key) const { __builtin_prefetch(&starts_[run_of(key)]); }

 private:
  // starts_[r]: the first record of run r; starts_[runs]: the record count.
  std::vector<std::uint32_t> starts_;
  int bits_ = 0;
};

}  // namespace varnoke

// The run guide (common/run_guide.h) to a FixedTable sorted by leading u64 keys that are spread
// hashes (node ids): a search starts within the few records of its key's run instead of guessing
// over the whole table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/run_guide.h"
#include "common/spread_search.h"
#include "storage/fixed_table.h"

namespace varnoke {

class IdGuide {
 public:
  IdGuide() = default;  // one run: every search covers the whole table
  // Reads every key of `table` once. About eight records to a run; a table out of order gives
  // runs that may miss keys, never ranges past the table.
  explicit IdGuide(const FixedTable& table);

  // The search of `key` over `table` (the table the guide was built over), within its run.
  SpreadSearch search(const FixedTable& table, std::uint64_t key) const;
  // The record holding `key`, as FixedTable::find_spread.
  std::optional<std::uint64_t> find(const FixedTable& table, std::uint64_t key) const;
  // find() of every key, the searches side by side (FixedTable::run_spread_all).
  void find_all(const FixedTable& table, std::span<const std::uint64_t> keys,
                std::span<std::optional<std::uint64_t>> out) const;

 private:
  // Empty: one run.
  RunGuide runs_;
};

}  // namespace varnoke

/*
 * Narrows lookups in a table sorted by hashed keys. The constructor groups the records into runs,
 * search turns a key into a probe range within its run, and find and find_all drive such searches
 * to their end.
 */
#include "storage/id_guide.h"

#include <limits>

namespace varnoke {

namespace {

constexpr int kRecordsPerRunBits = 3;

}  // namespace

IdGuide::IdGuide(const FixedTable& table) {
  const std::uint64_t count = table.size();
  // Record indices are kept in 32 bits; a larger table is searched whole.
  if (count > std::numeric_limits<std::uint32_t>::max()) return;
  runs_ = RunGuide(count, kRecordsPerRunBits, [&](std::uint64_t i) { return table.u64_at(i); });
}

// With 3 bits, run 5 spans the keys 0xA000000000000000 to 0xBFFFFFFFFFFFFFFF. Zero bits are
// handled apart because shifting a 64-bit value by 64 is undefined.
SpreadSearch IdGuide::search(const FixedTable& table, std::uint64_t key) const {
  if (runs_.empty()) return SpreadSearch(key, table.size());
  const std::uint64_t run = runs_.run_of(key);
  const int bits = runs_.bits();
  const int shift = 64 - bits;
  const std::uint64_t low_key = bits == 0 ? 0 : run << shift;
  const std::uint64_t high_key =
      bits == 0 ? std::numeric_limits<std::uint64_t>::max() : low_key | ((std::uint64_t{1} << shift) - 1);
  return SpreadSearch(key, runs_.first(run), runs_.end(run), low_key, high_key);
}

std::optional<std::uint64_t> IdGuide::find(const FixedTable& table, std::uint64_t key) const {
  SpreadSearch search = this->search(table, key);
  while (!search.over()) {
    const std::uint64_t index = search.next();
    search.narrow(index, table.u64_at(index));
  }
  return search.found;
}

void IdGuide::find_all(const FixedTable& table, std::span<const std::uint64_t> keys,
                       std::span<std::optional<std::uint64_t>> out) const {
  std::vector<SpreadSearch> searches;
  searches.reserve(keys.size());
  for (std::uint64_t key : keys) searches.push_back(search(table, key));
  table.run_spread_all(searches);
  // Results follow the order of keys, so out must be at least as long.
  for (std::size_t i = 0; i < keys.size(); ++i) out[i] = searches[i].found;
}

}  // namespace varnoke

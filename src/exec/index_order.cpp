/*
 * Hands a sort the ids of an ordered index in runs of equal value. The index scan drives the walk
 * key by key: a key of one exact value goes to the visitor whole, while a rounding key with
 * several ids and the Null key are first filtered, then split by reading the members. The
 * visitor's result is returned through each split to the scan, so a refusal inside a key ends the
 * whole walk.
 */
#include "exec/index_order.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "core/database.h"
#include "exec/member_reads.h"
#include "exec/number_keys.h"

namespace varnoke {

bool visit_exact_runs(const Database& db, std::string_view field, const ScalarKey& key, IdRange ids, bool descending,
                      absl::FunctionRef<bool(IdRange ids)> visit) {
  // Nothing to split below two ids; an empty list still reaches visit, as an empty run.
  if (ids.size() < 2 || !key_may_round(key.view())) return visit(ids);
  const std::vector<NodeId> listed(ids.begin(), ids.end());
  const NumberKeys numbers = number_keys(db, listed, std::string(field));
  // A node without a number (one the index lists while its payload cannot be read) goes first.
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    // Swapping the operands, not reversing the sorted result, keeps ids of one number in stored
    // order when descending; it also puts nodes without a number last there.
    const ExactNumber& x = numbers.numbers[descending ? b : a];
    const ExactNumber& y = numbers.numbers[descending ? a : b];
    if (x.is_none() || y.is_none()) return x.is_none() && !y.is_none();
    return compare_numbers(x, y) < 0;
  };
  std::vector<std::uint32_t> order(listed.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), before);
  std::vector<NodeId> run;
  for (std::size_t i = 0; i < order.size(); ++i) {
    run.push_back(listed[order[i]]);
    // Sorted neighbours that do not compare as before are equal, so the run continues. Ids 4, 9, 6
    // holding n+1, n, n give {9, 6} then {4}, descending {4} then {9, 6}.
    if (i + 1 < order.size() && !before(order[i], order[i + 1])) continue;
    if (!visit(IdRange(run))) return false;
    run.clear();
  }
  return true;
}

void walk_value_order(const Database& db, OrderedIndexRef index, std::string_view field, bool descending,
                      absl::FunctionRef<bool(NodeId)> keep,
                      absl::FunctionRef<bool(const ScalarKey& key, IdRange ids, bool present)> visit) {
  ordered_index_scan_all(index, descending, [&](const ScalarKey& key, IdRange ids) {
    if (key_may_round(key.view()) && ids.size() > 1) {
      std::vector<NodeId> kept;
      for (NodeId id : ids) {
        if (keep(id)) kept.push_back(id);
      }
      return visit_exact_runs(db, field, key, IdRange(kept), descending,
                              [&](IdRange run) { return visit(key, run, true); });
    }
    if (key.kind() != ScalarKind::Null) return visit(key, ids, true);
    // Null key: nulls and absent members, apart.
    std::vector<NodeId> kept;
    for (NodeId id : ids) {
      if (keep(id)) kept.push_back(id);
    }
    std::vector<NodeId> absent, nulls;
    MemberReader reader(db, field);
    // A member whose payload cannot be read counts as absent.
    reader.read_each(
        kept, [&](NodeId id, bool read) { (read && reader.value(0) != nullptr ? nulls : absent).push_back(id); });
    std::vector<NodeId>& first = descending ? nulls : absent;
    std::vector<NodeId>& second = descending ? absent : nulls;
    if (!first.empty() && !visit(key, IdRange(first), &first == &nulls)) return false;
    return second.empty() || visit(key, IdRange(second), &second == &nulls);
  });
}

bool index_lists_every_member(const Database& db, std::uint64_t collection, OrderedIndexRef index) {
  return ordered_index_lists_every_member(db, collection, index);
}

}  // namespace varnoke

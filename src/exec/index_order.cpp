#include "exec/index_order.h"

#include <string>
#include <vector>

#include "core/database.h"
#include "exec/member_reads.h"

namespace varnoke {

void walk_value_order(const Database& db, OrderedIndexRef index, std::string_view field, bool descending,
                      absl::FunctionRef<bool(NodeId)> keep,
                      absl::FunctionRef<bool(const ScalarKey& key, IdRange ids, bool present)> visit) {
  ordered_index_scan_all(index, descending, [&](const ScalarKey& key, IdRange ids) {
    if (key.kind() != ScalarKind::Null) return visit(key, ids, true);
    // Null key: nulls and absent members, apart.
    std::vector<NodeId> kept;
    for (NodeId id : ids) {
      if (keep(id)) kept.push_back(id);
    }
    std::vector<NodeId> absent, nulls;
    MemberReader reader(db, field);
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

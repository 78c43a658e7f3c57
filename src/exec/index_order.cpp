#include "exec/index_order.h"

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "core/database.h"
#include "core/payload_reads.h"
#include "exec/frame.h"

namespace varnoke {

namespace {

bool all_lack_field(const Database& db, const std::vector<NodeId>& ids, std::string_view field) {
  std::string scratch;
  for (NodeId id : ids) {
    const auto at = db.payload_location(id);
    if (!at) continue;
    const auto bytes = db.payload_store.bytes(at->offset, at->length, scratch);
    if (bytes && payload_field_value(db, *bytes, field)) return false;
  }
  return true;
}

// What decides whether an index's order is the Sort's, over the whole index: in paged mode the
// in-memory part alone holds only the entries written since the open.
struct IndexSpread {
  std::size_t id_count = 0;
  std::vector<NodeId> null_ids;
  std::optional<ScalarKind> first_kind;  // of the non-null keys
  std::optional<ScalarKind> last_kind;
};

IndexSpread index_spread(OrderedIndexRef index) {
  IndexSpread spread;
  if (index.file == nullptr) {
    const auto& entries = index.btree->entries();
    spread.id_count = index.btree->id_count();
    auto first = entries.begin();
    if (first != entries.end() && first->first.kind() == ScalarKind::Null) {
      spread.null_ids.assign(first->second.begin(), first->second.end());
      ++first;
    }
    if (first != entries.end()) {
      spread.first_kind = first->first.kind();
      spread.last_kind = std::prev(entries.end())->first.kind();
    }
    return spread;
  }
  ordered_index_scan_all(index, false, [&](const ScalarKey& key, IdRange ids) {
    spread.id_count += ids.size();
    if (key.kind() == ScalarKind::Null) {
      spread.null_ids.assign(ids.begin(), ids.end());
    } else {
      if (!spread.first_kind) spread.first_kind = key.kind();
      spread.last_kind = key.kind();
    }
    return true;
  });
  return spread;
}

}  // namespace

bool index_order_is_exact(const Database& db, std::uint64_t collection, OrderedIndexRef index, std::string_view field) {
  if (!reads_top_level_member(field)) return false;
  const IndexSpread spread = index_spread(index);
  if (spread.id_count != db.collection_members_of(collection).ids().size()) return false;
  if (!all_lack_field(db, spread.null_ids, field)) return false;
  return spread.first_kind == spread.last_kind;
}

}  // namespace varnoke

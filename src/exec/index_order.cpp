#include "exec/index_order.h"

#include <iterator>
#include <string>

#include "common/json_value.h"
#include "core/database.h"
#include "core/payload_reads.h"
#include "exec/frame.h"

namespace varnoke {

namespace {

bool all_lack_field(const Database& db, IdRange ids, std::string_view field) {
  std::string scratch;
  for (NodeId id : ids) {
    const auto at = db.payload_location(id);
    if (!at) continue;
    const auto bytes = db.payload_store.bytes(at->offset, at->length, scratch);
    if (bytes && payload_field_value(db, *bytes, field)) return false;
  }
  return true;
}

}  // namespace

bool index_order_is_exact(const Database& db, std::uint64_t collection, OrderedIndexRef index, std::string_view field) {
  if (!reads_top_level_member(field)) return false;
  const BtreeIndex& btree = *index.btree;
  if (btree.id_count() != db.collection_members_of(collection).ids().size()) return false;
  const auto& entries = btree.entries();
  auto first = entries.begin();
  if (first == entries.end()) return true;
  if (first->first.kind() == ScalarKind::Null) {
    if (!all_lack_field(db, first->second, field)) return false;
    ++first;
  }
  return first == entries.end() || first->first.kind() == std::prev(entries.end())->first.kind();
}

}  // namespace varnoke

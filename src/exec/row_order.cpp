#include "exec/row_order.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/index_probes.h"
#include "core/payload_reads.h"
#include "exec/access_path.h"
#include "exec/index_order.h"
#include "exec/member_places.h"
#include "exec/stable_sort.h"
#include "plan/columns.h"
#include "plan/value_order.h"
#include "schema/scalar_key.h"

namespace varnoke {

namespace {

constexpr std::size_t kReserveMax = 4096;

enum class IndexColumn : std::uint8_t { SortField, Id, Key, Collection };

std::optional<IndexColumn> index_column(const Column& column, std::string_view field) {
  const std::string_view name = column.unaliased();
  if (name == field) return IndexColumn::SortField;
  if (name == "_id") return IndexColumn::Id;
  if (name == "_key") return IndexColumn::Key;
  if (name == "_collection") return IndexColumn::Collection;
  return std::nullopt;
}

struct IndexedRow {
  NodeId id;
  std::string slug;
  json::Value key;  // the sort field's value (null for a member that lacks it)
  bool has_key;
};

// The named members as the stored payloads hold them, one object per row.
std::vector<json::Object> stored_members(const Database& db, const std::vector<IndexedRow>& found,
                                         const std::vector<std::string>& names) {
  std::vector<json::Object> out(found.size());
  if (names.empty()) return out;
  std::vector<NodeId> ids;
  ids.reserve(found.size());
  for (const IndexedRow& row : found) ids.push_back(row.id);
  const auto payloads = db.fetch_payloads(ids);
  for (std::size_t i = 0; i < found.size(); ++i) {
    auto it = payloads.find(found[i].id);
    if (it != payloads.end()) {
      out[i] = db.reading_payload_of(found[i].id, [&] { return payload_field_values(db, it->second, names); });
    }
  }
  return out;
}

// The members to read from the payloads: `_id` and `_key` when selected (a payload may carry its
// own), and the sort field when a number or the Null key stands for it: one key holds every
// spelling of a number (1 and 1.0, -0.0 and 0, integers that round to one float), and the Null key
// both null and a missing field, so only the payload tells which the row holds.
std::vector<std::string> payload_member_names(bool system, bool payload_keys, const std::string& field) {
  std::vector<std::string> names;
  if (system) names = {"_id", "_key"};
  if (payload_keys) names.push_back(field);
  return names;
}

// Stable sort of rows through a permutation, with per-row keys built once by `decorate`.
template <class Key, class Decorate, class Compare>
void sort_rows(std::vector<HitRow>& rows, const std::vector<SortKey>& keys, Decorate decorate, Compare compare) {
  if (rows.size() < 2 || keys.empty()) return;
  const std::size_t k = keys.size();
  std::vector<Key> decorated;
  decorated.reserve(rows.size() * k);
  for (const HitRow& row : rows) {
    const json::Value* object = row.value && row.value->is_object() ? &*row.value : nullptr;
    for (const SortKey& key : keys) decorated.push_back(decorate(object ? object->get(key.column) : nullptr));
  }
  std::vector<std::uint32_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0u);
  stable_sort_by(order, [&](std::uint32_t a, std::uint32_t b) {
    for (std::size_t j = 0; j < k; ++j) {
      const int c = compare(decorated[a * k + j], decorated[b * k + j]);
      if (c != 0) return keys[j].ascending ? c < 0 : c > 0;
    }
    return false;
  });
  std::vector<HitRow> sorted;
  sorted.reserve(rows.size());
  for (std::uint32_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

}  // namespace

bool index_gives_columns(const std::vector<Column>& columns, std::string_view field) {
  return std::all_of(columns.begin(), columns.end(),
                     [&](const Column& column) { return index_column(column, field).has_value(); });
}

std::optional<std::vector<HitRow>> index_ordered_rows(const Database& db, const IndexRowsWalk& walk) {
  std::vector<IndexColumn> kinds;
  bool needs_system_members = false;
  bool selects_field = false;
  for (const Column& column : *walk.columns) {
    const IndexColumn kind = *index_column(column, walk.key->column);
    kinds.push_back(kind);
    needs_system_members = needs_system_members || kind == IndexColumn::Id || kind == IndexColumn::Key;
    selects_field = selects_field || kind == IndexColumn::SortField;
  }
  if (walk.limit == 0) return std::vector<HitRow>();

  std::vector<IndexedRow> found;
  found.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(walk.limit, kReserveMax)));
  bool payload_keys = false;  // read only when the field is selected
  const auto held = [&](NodeId id) { return static_cast<bool>(db.node_data(id)); };
  std::vector<NodeId> run;
  walk_value_order(db, walk.index, walk.key->column, !walk.key->ascending, held,
                   [&](const ScalarKey& key, IdRange ids, bool present) {
                     payload_keys = payload_keys || (selects_field && key.kind() == ScalarKind::Number);
                     // Equal values in the order the sort keeps them: the collection's.
                     run.assign(ids.begin(), ids.end());
                     order_as_members(db, walk.collection, run);
                     for (NodeId id : run) {
                       const NodeView node = db.node_data(id);
                       if (!node) continue;
                       found.push_back(IndexedRow{id, std::string(node->slug),
                                                  present ? scalar_key_to_json(key) : json::Value(), present});
                       if (found.size() >= walk.limit) return false;
                     }
                     return true;
                   });
  // Members the index does not list follow the listed ones: the Sort step places them.
  if (found.size() < walk.limit && found.size() < db.collection_members_of(walk.collection).ids().size()) {
    return std::nullopt;
  }
  found.erase(found.begin(),
              found.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(walk.offset, found.size())));

  const std::string collection_name(db.collection_name(walk.collection).value_or(std::string_view()));
  const std::string& field = walk.key->column;
  const std::vector<json::Object> stored =
      stored_members(db, found, payload_member_names(needs_system_members, payload_keys, field));
  if (payload_keys) {
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (!found[i].key.is_number()) continue;
      if (const json::Value* v = stored[i].find(field)) found[i].key = *v;
    }
  }
  std::vector<HitRow> rows;
  rows.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    IndexedRow& row = found[i];
    json::Object out;
    for (std::size_t c = 0; c < kinds.size(); ++c) {
      const std::string& name = (*walk.columns)[c].output_name();
      switch (kinds[c]) {
        case IndexColumn::SortField:
          if (row.has_key) out.set(name, row.key);
          break;
        case IndexColumn::Id:
        case IndexColumn::Key:
          if (const json::Value* v = stored[i].find(kinds[c] == IndexColumn::Id ? "_id" : "_key")) out.set(name, *v);
          break;
        case IndexColumn::Collection: out.set(name, json::Value(collection_name)); break;
      }
    }
    rows.push_back(HitRow{std::move(row.slug), json::Value(std::move(out)), row.id, std::nullopt});
  }
  return rows;
}

void sort_rows_by_value(std::vector<HitRow>& rows, const std::vector<SortKey>& keys) {
  sort_rows<SortValue>(rows, keys, sort_value, compare_sort_values);
}

}  // namespace varnoke

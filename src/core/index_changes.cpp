// The changes other layers make to the schemas and indexes: apply's schema changes, each the
// IndexSet operation of its name.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/database.h"
#include "schema/table_schema.h"

namespace varnoke {

TableSchema* Database::edit_schema(std::string_view collection) {
  if (journal_) note_schema_change(collection);
  return indexes_.schema(collection);
}

TableSchema& Database::set_schema(TableSchema schema) {
  if (journal_) note_schema_change(schema.collection);
  return indexes_.set_schema(std::move(schema));
}

std::optional<TableSchema> Database::take_schema(std::string_view collection) {
  if (journal_) note_schema_change(collection);
  return indexes_.take_schema(collection);
}

void Database::erase_collection_btrees(std::uint64_t collection_hash) {
  indexes_.erase_collection_btrees(collection_hash);
}

void Database::erase_gin(std::string_view field) { indexes_.erase_gin(field); }

void Database::drop_bm25(std::string_view field) { indexes_.bm25().drop(field); }

}  // namespace varnoke

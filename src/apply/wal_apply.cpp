/*
 * Replays one logged change by reading the entry's texts back into values and handing them to the
 * apply function of its kind. apply_wal_entry passes the entry to dispatch, which selects on op()
 * and takes the matching alternative out of entry.value. Kinds that hold plain fields go straight
 * to the database, while those that hold JSON or an index method name are decoded first. Nothing
 * is remembered between calls, so an entry works on whatever the entries before it left in the
 * database.
 */
#include "apply/wal_apply.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "apply/alter_table.h"
#include "apply/drop_table.h"
#include "apply/index_declarations.h"
#include "apply/spliced_update.h"
#include "common/error.h"
#include "common/json_value.h"
#include "core/database.h"
#include "plan/plan_json.h"
#include "schema/alter.h"
#include "schema/table_schema.h"
#include "sql/statements.h"
#include "storage/vector_file.h"
#include "storage/wal_entry.h"

namespace varnoke {

namespace {

void apply_link_meta(Database& db, const wal::LinkMeta& link) {
  // The metadata is parsed as an argument, so a text that fails to parse throws before the edge is
  // touched.
  db.apply_link_meta(link.from, link.to, link.edge_type, json::parse(link.meta));
}

void apply_put_vector(Database& db, wal::PutVector& entry) {
  // The open writes the files of fields without one once the replay is done.
  VectorStore& store = db.memory_vector_store(entry.field);
  // The floats are moved, not copied, which is why the entry comes in as non-const; entry.data
  // must not be read after this call.
  db.apply_put_vector(store, entry.slug, entry.field, std::move(entry.data));
}

// The index method a logged name spells exactly; none for any other spelling.
std::optional<sql::IndexMethod> logged_method(std::string_view name) { return sql::index_method_from_name(name); }

void apply_create_index(Database& db, const wal::CreateIndex& entry) {
  // An unmatched method name ends the entry here without an error, so no index is created.
  if (auto method = logged_method(entry.method)) {
    create_index(db, entry.collection, *method, entry.fields, hnsw_options(entry.options));
  }
}

void apply_drop_index(Database& db, const wal::DropIndex& entry) {
  if (auto method = logged_method(entry.method)) drop_index(db, entry.collection, *method, entry.field);
}

void apply_alter_table(Database& db, const wal::AlterTable& entry) {
  AlterTableOp op;
  try {
    op = deserialize_alter_table_op(entry.op_json);
  } catch (const JsonError&) {
    return;
  }
  // Runs outside the try above: only a failure to read the operation is swallowed there, while an
  // Error from the change itself travels up to apply_wal_entry.
  alter_table(db, entry.collection, op);
}

// The assignments as logged: an array of [name, value] pairs; none when the text is anything else.
std::optional<UpdateAssignments> logged_assignments(std::string_view text) {
  json::Value pairs = json::parse(text);
  if (!pairs.is_array()) return std::nullopt;
  UpdateAssignments assignments;
  for (json::Value& pair : pairs.as_array()) {
    // One malformed pair refuses the whole list: [["age",31],["name"]] gives none, so age is not
    // assigned either.
    if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string()) return std::nullopt;
    // Repeated names are kept in logged order, and build_edits lets the last win:
    // [["a",1],["a",2]] stores 2.
    assignments.emplace_back(pair.as_array()[0].as_string(), std::move(pair.as_array()[1]));
  }
  return assignments;
}

// The spliced route again, at the entry's time.
void apply_update(Database& db, const wal::Update& entry) {
  StepList steps;
  std::optional<UpdateAssignments> assignments;
  try {
    steps = parse_step_list(entry.steps_json);
    assignments = logged_assignments(entry.updates_json);
  } catch (const JsonError&) {
    return;
  }
  if (!assignments) return;
  // The steps are matched afresh against the database as replayed so far, and the logged now_ms,
  // not the current clock, becomes `_updated_unix`.
  apply_spliced_update(db, steps, *assignments, entry.now_ms);
}

void dispatch(Database& db, WalEntry& entry) {
  switch (entry.op()) {
    case WalOp::Put: {
      const auto& put = std::get<wal::Put>(entry.value);
      db.apply_put(put.slug, put.payload);
      return;
    }
    case WalOp::Remove: db.apply_remove(std::get<wal::Remove>(entry.value).slug); return;
    case WalOp::Link: {
      const auto& link = std::get<wal::Link>(entry.value);
      db.apply_link(link.from, link.to, link.edge_type);
      return;
    }
    case WalOp::LinkMeta: apply_link_meta(db, std::get<wal::LinkMeta>(entry.value)); return;
    case WalOp::Unlink: {
      const auto& unlink = std::get<wal::Unlink>(entry.value);
      db.apply_unlink(unlink.from, unlink.to, unlink.edge_type);
      return;
    }
    case WalOp::UnlinkWhere: {
      const auto& unlink = std::get<wal::UnlinkWhere>(entry.value);
      db.apply_unlink_where(unlink.from, unlink.to, unlink.edge_type, unlink.props);
      return;
    }
    case WalOp::UpdateEdge: {
      const auto& update = std::get<wal::UpdateEdge>(entry.value);
      db.apply_update_edge(update.from, update.to, update.edge_type, update.props, update.sets);
      return;
    }
    case WalOp::CreateTable:
      db.set_schema(parse_table_schema(std::get<wal::CreateTable>(entry.value).schema_json));
      return;
    case WalOp::PutVector: apply_put_vector(db, std::get<wal::PutVector>(entry.value)); return;
    case WalOp::CreateIndex: apply_create_index(db, std::get<wal::CreateIndex>(entry.value)); return;
    case WalOp::DropIndex: apply_drop_index(db, std::get<wal::DropIndex>(entry.value)); return;
    case WalOp::DropTable: drop_table(db, std::get<wal::DropTable>(entry.value).collection); return;
    case WalOp::Update: apply_update(db, std::get<wal::Update>(entry.value)); return;
    case WalOp::AlterTable: apply_alter_table(db, std::get<wal::AlterTable>(entry.value)); return;
    case WalOp::TxnBegin:
    case WalOp::TxnEnd:
    case WalOp::Unknown: return;
  }
}

}  // namespace

// Catching Error here confines a refusal to its own entry, so the caller can go on to the next.
// Changes made before the throw are not rolled back here, and exceptions of other types, such as
// std::bad_alloc, pass through.
void apply_wal_entry(Database& db, WalEntry&& entry) {
  try {
    dispatch(db, entry);
  } catch (const Error&) {
  }
}

}  // namespace varnoke

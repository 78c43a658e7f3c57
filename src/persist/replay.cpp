#include "persist/replay.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/hash.h"
#include "core/database.h"
#include "core/write_scope.h"
#include "schema/table_schema.h"
#include "sql/statements.h"
#include "stmt/alter_table.h"
#include "stmt/drop_table.h"
#include "stmt/index_declarations.h"
#include "stmt/update.h"
#include "storage/vector_file.h"
#include "storage/wal.h"

namespace varnoke {

namespace {

bool marks_dirty(WalOp op) {
  return op == WalOp::Put || op == WalOp::Remove || op == WalOp::PutVector || op == WalOp::Update ||
         op == WalOp::DropTable || op == WalOp::AlterTable;
}

void apply_create_table(Database& db, const wal::CreateTable& entry) {
  db.indexes.set_schema(parse_table_schema(entry.schema_json));
}

void apply_put_vector(Database& db, wal::PutVector& entry) {
  db.vectors.memory_store(entry.field).put(seahash(entry.slug), std::move(entry.data));
}

// The index method a logged name spells exactly; none for any other spelling.
std::optional<sql::IndexMethod> logged_method(std::string_view name) { return sql::index_method_from_name(name); }

void apply_create_index(Database& db, const wal::CreateIndex& entry) {
  if (auto method = logged_method(entry.method)) stmt::create_index(db, entry.collection, *method, entry.fields);
}

void apply_drop_index(Database& db, const wal::DropIndex& entry) {
  if (auto method = logged_method(entry.method)) stmt::drop_index(db, entry.collection, *method, entry.field);
}

void dispatch(Database& db, WalEntry& entry) {
  switch (entry.op()) {
    case WalOp::Put: {
      const auto& put = std::get<wal::Put>(entry.value);
      db.apply_put(put.slug, put.payload);
      return;
    }
    case WalOp::Remove:
      db.apply_remove(std::get<wal::Remove>(entry.value).slug);
      return;
    case WalOp::Link: {
      const auto& link = std::get<wal::Link>(entry.value);
      db.edge_store.insert_edge(seahash(link.from), seahash(link.to), seahash(link.edge_type), link.edge_type);
      return;
    }
    case WalOp::LinkMeta: {
      const auto& link = std::get<wal::LinkMeta>(entry.value);
      db.edge_store.insert_edge_with_meta(link.from, link.to, link.edge_type, link.meta);
      return;
    }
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
      apply_create_table(db, std::get<wal::CreateTable>(entry.value));
      return;
    case WalOp::PutVector:
      apply_put_vector(db, std::get<wal::PutVector>(entry.value));
      return;
    case WalOp::CreateIndex:
      apply_create_index(db, std::get<wal::CreateIndex>(entry.value));
      return;
    case WalOp::DropIndex:
      apply_drop_index(db, std::get<wal::DropIndex>(entry.value));
      return;
    case WalOp::DropTable:
      stmt::drop_table(db, std::get<wal::DropTable>(entry.value).collection);
      return;
    case WalOp::Update:
      stmt::replay_update(db, std::get<wal::Update>(entry.value));
      return;
    case WalOp::AlterTable:
      stmt::replay_alter_table(db, std::get<wal::AlterTable>(entry.value));
      return;
    case WalOp::TxnBegin:
    case WalOp::TxnEnd:
    case WalOp::Unknown:
      return;
  }
}

}  // namespace

void apply_wal_entry(Database& db, WalEntry&& entry) {
  try {
    dispatch(db, entry);
  } catch (const Error&) {
  }
}

ReplayOutcome replay_wal(WalReader& reader, Database& db) {
  ReplayOutcome outcome;
  std::optional<std::vector<WalEntry>> transaction;
  std::uint64_t transaction_start = 0;
  auto apply = [&](WalEntry&& entry) {
    if (marks_dirty(entry.op())) outcome.dirty = true;
    apply_wal_entry(db, std::move(entry));
  };

  {
    const ReplayGuard replaying(db);
    WalEntry entry;
    while (reader.next(entry)) {
      switch (entry.op()) {
        case WalOp::Unknown:
          break;
        case WalOp::TxnBegin:
          transaction.emplace();
          transaction_start = reader.frame_start();
          break;
        case WalOp::TxnEnd:
          if (transaction) {
            for (WalEntry& buffered : *transaction) apply(std::move(buffered));
            transaction.reset();
          }
          break;
        default:
          if (transaction) {
            transaction->push_back(std::move(entry));
          } else {
            apply(std::move(entry));
          }
      }
    }
  }

  outcome.last_frame_cut = reader.tail() == WalTail::Cut;
  outcome.damaged = outcome.last_frame_cut || reader.tail() == WalTail::Damaged;
  outcome.open_transaction = transaction.has_value();
  outcome.keep = outcome.open_transaction ? transaction_start : reader.good_end();
  return outcome;
}

}  // namespace varnoke

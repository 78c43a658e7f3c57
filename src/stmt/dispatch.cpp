#include "stmt/dispatch.h"

#include <exception>
#include <optional>

#include "apply/memory_transaction.h"
#include "common/interrupt.h"
#include "core/database.h"
#include "core/log_unit.h"
#include "core/write_scope.h"
#include "persist/compaction.h"
#include "sql/sql_error.h"
#include "stmt/alter_table.h"
#include "stmt/drop_table.h"
#include "stmt/edge_statements.h"
#include "stmt/insert_many.h"
#include "stmt/node_statements.h"
#include "stmt/schema_statements.h"
#include "stmt/session.h"
#include "stmt/update.h"
#include "stmt/views.h"

namespace varnoke::stmt {

namespace {

using sql::Statement;

// A database without a directory has nothing to compact, and a read-only one may not be rewritten.
void compact_files(Database& db, std::string_view failure_prefix) {
  if (db.dir().empty()) return;
  db.require_writable();
  try {
    compact_database(db);
  } catch (const IoError& error) {
    throw sql_error::transaction(std::string(failure_prefix) + error.what());
  }
}

std::uint64_t begin(Session& session) {
  if (session.txn_buffer()) {
    throw sql_error::transaction("BEGIN inside an active transaction (nested BEGIN not supported)");
  }
  session.open_transaction();
  return 0;
}

std::uint64_t rollback(Session& session) {
  if (!session.txn_buffer()) throw sql_error::transaction("ROLLBACK without an active transaction");
  session.close_transaction();
  return 0;
}

// Runs the held statements between txn_begin and txn_end in one write scope: every held statement
// runs in bulk mode with deferred index upkeep (a statement's own scope nests in it), and the end
// brings one sync and one index flush. A COMMIT that fails changes nothing: a memory database takes
// it back here, with the view definitions it made; a directory one is read back from its files by
// the caller (persist/write_call.h).
std::uint64_t commit(Database& db, Session& session) {
  if (!session.txn_buffer()) throw sql_error::transaction("COMMIT without an active transaction");
  std::vector<Statement> held = session.close_transaction();
  const MaterializedViews views = session.views();
  WriteScope scope(db, {.defer_index = true});
  std::uint64_t total = 0;
  const std::exception_ptr failure = run_committed_unit(db, [&] {
    run_memory_transaction(db, [&] {
      for (Statement& statement : held) total += execute_statement(db, session, std::move(statement));
    });
  });
  scope.close();
  if (failure) {
    if (db.dir().empty()) session.views() = views;
    std::rethrow_exception(failure);
  }
  return total;
}

// The statements that act at once, whatever the transaction state; none for the others.
std::optional<std::uint64_t> run_immediate(Database& db, Session& session, Statement& statement) {
  return std::visit(
      [&](auto& s) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Statement::Begin>) {
          return begin(session);
        } else if constexpr (std::is_same_v<T, Statement::Commit>) {
          return commit(db, session);
        } else if constexpr (std::is_same_v<T, Statement::Rollback>) {
          return rollback(session);
        } else if constexpr (std::is_same_v<T, Statement::Compact>) {
          compact_files(db, "COMPACT failed: ");
          return 0;
        } else if constexpr (std::is_same_v<T, Statement::SetWalFormat>) {
          set_log_format(db, s.value);
          compact_files(db, "SET WAL_FORMAT failed: ");
          return 0;
        } else if constexpr (std::is_same_v<T, Statement::SetWalMode>) {
          set_log_mode(db, s.value);
          return 0;
        } else if constexpr (std::is_same_v<T, Statement::SetWalSync>) {
          set_log_sync(db, s.value);
          return 0;
        } else {
          return std::nullopt;
        }
      },
      statement.v);
}

// The statements an interrupt may stop, as they change nothing before their long part is done:
// COMPACT (until it publishes), CREATE INDEX and REINDEX (while they build). Any other one runs to
// its end, as would a transaction's COMMIT.
bool stops_at_interrupt(const Statement& statement) {
  return std::holds_alternative<Statement::Compact>(statement.v) ||
         std::holds_alternative<Statement::CreateIndex>(statement.v) ||
         std::holds_alternative<Statement::Reindex>(statement.v);
}

std::uint64_t run_held_kind(Database& db, Session& session, Statement statement) {
  return std::visit(
      [&](auto& s) -> std::uint64_t {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Statement::Insert>) {
          return execute_insert(db, std::move(s));
        } else if constexpr (std::is_same_v<T, Statement::Delete>) {
          return execute_delete(db, s);
        } else if constexpr (std::is_same_v<T, Statement::CreateTable>) {
          return execute_create_table(db, std::move(s));
        } else if constexpr (std::is_same_v<T, Statement::CreateIndex>) {
          return execute_create_index(db, s);
        } else if constexpr (std::is_same_v<T, Statement::DropIndex>) {
          return execute_drop_index(db, s);
        } else if constexpr (std::is_same_v<T, Statement::Reindex>) {
          return execute_reindex(db, s);
        } else if constexpr (std::is_same_v<T, Statement::Update>) {
          return execute_update(db, std::move(s));
        } else if constexpr (std::is_same_v<T, Statement::AlterTable>) {
          return execute_alter_table(db, s);
        } else if constexpr (std::is_same_v<T, Statement::InsertEdge>) {
          return execute_insert_edge(db, s);
        } else if constexpr (std::is_same_v<T, Statement::DeleteEdge>) {
          return execute_delete_edge(db, s);
        } else if constexpr (std::is_same_v<T, Statement::UpdateEdge>) {
          return execute_update_edge(db, s);
        } else if constexpr (std::is_same_v<T, Statement::MatchInsert>) {
          return execute_match_insert(db, s);
        } else if constexpr (std::is_same_v<T, Statement::InsertMany>) {
          return execute_insert_many(db, std::move(s));
        } else if constexpr (std::is_same_v<T, Statement::DropTable>) {
          return execute_drop_table(db, s);
        } else if constexpr (std::is_same_v<T, Statement::CreateMaterializedView>) {
          return execute_create_view(db, session.views(), s);
        } else if constexpr (std::is_same_v<T, Statement::RefreshMaterializedView>) {
          return execute_refresh_view(db, session.views(), s);
        } else {
          throw InternalAbort("statement kind without an executor");
        }
      },
      statement.v);
}

}  // namespace

std::uint64_t execute_sql(Database& db, Session& session, std::string_view text) {
  return execute_statement(db, session, sql::parse_statement(text, {}));
}

std::uint64_t execute_sql_with_params(Database& db, Session& session, std::string_view text,
                                      std::vector<json::Value> params) {
  return execute_statement(db, session, sql::parse_statement(text, std::move(params)));
}

std::uint64_t execute_statement(Database& db, Session& session, Statement statement) {
  std::optional<InterruptShield> completes;
  if (!stops_at_interrupt(statement)) completes.emplace();
  if (std::optional<std::uint64_t> count = run_immediate(db, session, statement)) return *count;
  // Refused before it is held, so that a read-only transaction fails at its first change.
  db.require_writable();
  if (TxnBuffer* held = session.txn_buffer()) {
    held->statements.push_back(std::move(statement));
    return 0;
  }
  return run_held_kind(db, session, std::move(statement));
}

}  // namespace varnoke::stmt

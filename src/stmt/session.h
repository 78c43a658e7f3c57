// What one database handle keeps between its statements: the statements an open transaction holds
// and the materialized view definitions. The handle (python/) owns it and hands it, with the
// database, to every statement it executes; the database knows of neither.
#pragma once

#include <optional>
#include <vector>

#include "sql/statements.h"
#include "stmt/views.h"

namespace varnoke {

// The statements held between BEGIN and COMMIT, in arrival order, parameters already bound.
struct TxnBuffer {
  std::vector<sql::Statement> statements;
};

namespace stmt {

class Session {
 public:
  // The open transaction's statements; null outside a transaction.
  TxnBuffer* txn_buffer() { return txn_buffer_ ? &*txn_buffer_ : nullptr; }
  const TxnBuffer* txn_buffer() const { return txn_buffer_ ? &*txn_buffer_ : nullptr; }
  // Opens a transaction holding no statements.
  void open_transaction() { txn_buffer_.emplace(); }
  // Closes the transaction, handing over what it held (nothing outside one); nothing is executed.
  std::vector<sql::Statement> close_transaction();

  // The view definitions made through this handle; they live in memory only.
  MaterializedViews& views() { return views_; }
  const MaterializedViews& views() const { return views_; }

 private:
  std::optional<TxnBuffer> txn_buffer_;
  MaterializedViews views_;
};

}  // namespace stmt
}  // namespace varnoke

/*
 * Ends a handle's open transaction and hands its held statements to the caller.
 */
#include "stmt/session.h"

#include <utility>

namespace varnoke::stmt {

std::vector<sql::Statement> Session::close_transaction() {
  if (!txn_buffer_) return {};
  std::vector<sql::Statement> held = std::move(txn_buffer_->statements);
  // Without the reset, the emptied buffer would still count as an open transaction.
  txn_buffer_.reset();
  return held;
}

}  // namespace varnoke::stmt

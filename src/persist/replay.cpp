#include "persist/replay.h"

#include <optional>
#include <utility>
#include <vector>

#include "apply/wal_apply.h"
#include "core/write_scope.h"
#include "storage/wal.h"

namespace varnoke {

namespace {

bool marks_dirty(WalOp op) {
  return op == WalOp::Put || op == WalOp::Remove || op == WalOp::PutVector || op == WalOp::Update ||
         op == WalOp::DropTable || op == WalOp::AlterTable;
}

}  // namespace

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
        case WalOp::Unknown: break;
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

#include "persist/replay.h"

#include <optional>
#include <utility>
#include <vector>

#include "apply/wal_apply.h"
#include "common/hash.h"
#include "core/database.h"
#include "core/write_scope.h"
#include "storage/wal.h"
#include "storage/wal_entry.h"

namespace varnoke {

namespace {

bool marks_dirty(WalOp op) {
  return op == WalOp::Put || op == WalOp::Remove || op == WalOp::PutVector || op == WalOp::Update ||
         op == WalOp::DropTable || op == WalOp::AlterTable;
}

// The node a put entry stores; none for another entry.
std::optional<NodeId> put_node_id(const WalEntry& entry) {
  const auto* put = std::get_if<wal::Put>(&entry.value);
  return put != nullptr ? std::optional<NodeId>(seahash(put->slug)) : std::nullopt;
}

// Applies a unit's entries in order. They are all read before the first is applied, so what a put
// reads first is asked for ahead: its node's record, then, once that is near, the slug and (where
// apply_put looks for a member edit in it) the text of the version it replaces.
template <class Apply>
void apply_unit(const Database& db, std::vector<WalEntry>& entries, Apply&& apply) {
  constexpr std::size_t kRecordAhead = 8;
  constexpr std::size_t kTextAhead = 4;
  std::vector<std::optional<NodeId>> ids;
  ids.reserve(entries.size());
  for (const WalEntry& entry : entries) ids.push_back(put_node_id(entry));
  const bool text_read = db.looks_for_member_edits();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + kRecordAhead < ids.size() && ids[i + kRecordAhead]) db.nodes().prefetch(*ids[i + kRecordAhead]);
    if (i + kTextAhead < ids.size() && ids[i + kTextAhead]) {
      const std::optional<PayloadLocation> at = db.nodes().prefetch_slug(*ids[i + kTextAhead]);
      if (at && text_read) db.payload_store().prefetch(at->offset, at->length);
    }
    apply(std::move(entries[i]));
  }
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
            apply_unit(db, *transaction, apply);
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

// Replaying wal.log at open: frames are read in order, transactions applied only when their end
// was logged, and each entry performed on the Database without logging it again, by the function
// the live operation applies it with (apply/wal_apply.h).
#pragma once

#include <cstdint>

namespace varnoke {

class Database;
class WalReader;

struct ReplayOutcome {
  // The log stopped at a frame with a bad length, a short payload, a bad checksum or an entry that
  // does not decode; nothing after it was read.
  bool damaged = false;
  // Of a damaged log: its last frame runs past the end of the file, as the frame a live writer is
  // appending does.
  bool last_frame_cut = false;
  // A transaction was begun and never ended; its entries were dropped.
  bool open_transaction = false;
  // A put, remove, put-vector or update entry was applied.
  bool dirty = false;
  // Length of the log worth keeping: the end of the last good frame, or the start of the unended
  // transaction's begin entry.
  std::uint64_t keep = 0;
};

// Applies every entry of the log to `db`, which must have no log writer (nothing is logged again).
// Marks the database as replaying (ReplayGuard) for the duration.
ReplayOutcome replay_wal(WalReader& reader, Database& db);

}  // namespace varnoke

// Applying one logged change. Each `WalEntry` kind has one function that makes its change: the
// live operation calls it right after its log append, and log replay calls it through
// apply_wal_entry once it has read the entry's texts back into values.
#pragma once

namespace varnoke {

class Database;
struct WalEntry;

// Performs one logged change, logging nothing. An entry whose texts do not read back is skipped;
// every refusal or failure inside is discarded, and only an abort (a failed write of a data file)
// leaves. Transaction brackets and unknown entries change nothing.
void apply_wal_entry(Database& db, WalEntry&& entry);

}  // namespace varnoke
